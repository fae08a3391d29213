// The trust check covers what else a load maps: each route by which the
// dynamic linker finds a library a module needs, with the library written by
// another user (a child switched to it), is refused naming the library, the
// route and the rule, before any code runs; with the library root's, in
// root's directory, the module loads. Giving files away needs root.
#include "TestSupport.h"

#include "modulecheck/signature/Crypto.h"

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

using qapitest::nobody;
using qapitest::TemporaryDirectory;
using testing::HasSubstr;

namespace {

constexpr const char* moduleMark = "QAPI_TEST_MODULE_RAN";
constexpr const char* dependencyMark = "QAPI_TEST_DEPENDENCY_RAN";
const std::string dependencyName = "libqApiTrustDependency.so";

bool IsRoot() { return geteuid() == 0; }

void MakeDirectory(const std::string& path, mode_t mode, uid_t owner = 0) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), owner, owner) != 0 || chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    }
}

// Writes `source`'s bytes to `destination` as root (mode 0644), or as the
// other user in a child switched to it.
void Place(const std::string& source, const std::string& destination, bool byOtherUser) {
    const std::vector<char> bytes = qapitest::ReadFile(source);
    if (!byOtherUser) {
        qapitest::WriteFile(destination, bytes);
        if (chmod(destination.c_str(), 0644) != 0) {
            throw std::runtime_error("cannot chmod " + destination);
        }
        return;
    }
    const std::string failure = qapitest::RunAsUser(nobody, [&] {
        try {
            qapitest::WriteFile(destination, bytes);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    });
    if (!failure.empty()) {
        throw std::runtime_error("the other user cannot write " + destination + ": " + failure);
    }
}

void PlaceLink(const std::string& target, const std::string& link, bool byOtherUser) {
    if (!byOtherUser) {
        std::filesystem::create_symlink(target, link);
        return;
    }
    const std::string failure = qapitest::RunAsUser(nobody, [&] {
        return symlink(target.c_str(), link.c_str()) == 0 ? std::string() : std::string(std::strerror(errno));
    });
    if (!failure.empty()) {
        throw std::runtime_error("the other user cannot link " + link + ": " + failure);
    }
}

struct Outcome {
    std::string status;
    bool moduleRan = false;
    bool dependencyRan = false;
    std::string reason;
};

Outcome LoadHere(const std::string& path) {
    unsetenv(moduleMark);
    unsetenv(dependencyMark);
    void* library = nullptr;
    const qStatus status = qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application());
    Outcome outcome{qStatus_Name(status), getenv(moduleMark) != nullptr, getenv(dependencyMark) != nullptr,
                    status == StatusOk ? "" : qError_Reason()};
    if (status == StatusOk) {
        EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
    }
    return outcome;
}

// Runs the loading program in this (child) process. Under an emulator the
// program is its argument, and the emulator's own setting of the variable
// for the target is overridden by one more.
[[noreturn]] void ExecLoader(const std::string& path, const std::string& libraryPath, const std::string& policy) {
    std::vector<std::string> words;
    const std::string emulator = QAPI_TEST_EMULATOR;
    for (std::size_t begin = 0; begin < emulator.size();) {
        const std::size_t bar = std::min(emulator.find('|', begin), emulator.size());
        words.push_back(emulator.substr(begin, bar - begin));
        begin = bar + 1;
    }
    if (!words.empty()) {
        words.insert(words.end(), {"-E", "LD_LIBRARY_PATH=" + libraryPath});
    }
    words.insert(words.end(), {QAPI_TEST_LOAD, path});
    if (!policy.empty()) {
        words.push_back(policy);
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// The load in a process of its own, started with `libraryPath` as its
// LD_LIBRARY_PATH, since the linker reads that only as a process starts;
// with `policy`, the signature policy set first.
Outcome LoadInChild(const std::string& path, const std::string& libraryPath, const std::string& policy = "") {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(channel[1], STDOUT_FILENO);
        setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
        unsetenv(moduleMark);
        unsetenv(dependencyMark);
        ExecLoader(path, libraryPath, policy);
    }
    close(channel[1]);
    std::string text;
    qapitest::ReadUntilClosed(channel[0], std::chrono::seconds(60), text);
    close(channel[0]);
    kill(child, SIGKILL);
    int ended = 0;
    waitpid(child, &ended, 0);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (lines.size() < 4) {
        return {"the loader gave no report: " + text, false, false, ""};
    }
    return {lines[0], lines[1] == "module ran", lines[2] == "dependency ran", lines[3]};
}

// One route: what to load once the layout is made, and what a refusal
// must name.
struct RouteSetup {
    RouteSetup(std::string loaded, std::vector<std::string> parts, std::optional<std::string> path = std::nullopt)
        : module(std::move(loaded)), named(std::move(parts)), libraryPath(std::move(path)) {}

    std::string module;
    std::vector<std::string> named;
    std::optional<std::string> libraryPath;  // set: load in a child started with it
    bool needsDependency = true;
    std::string refusedNeed = dependencyName;  // the DT_NEEDED name a refusal names
};

struct Route {
    const char* name;
    // Makes the layout under `base`, with the library another user's in a
    // directory they may write to (`hostile`) or root's in root's.
    std::function<RouteSetup(const std::string& base, bool hostile)> prepare;
};

std::string Writable(const std::string& path, const char* mode) {
    return path + " is writable by others (mode " + mode + ")";
}

std::string Copy(const std::string& source, const std::string& destination) {
    Place(source, destination, false);
    return destination;
}

const std::string routes = QAPI_TEST_ROUTES;

const std::vector<Route>& Routes() {
    static const std::vector<Route> table = {
        {"an absolute DT_RUNPATH into a directory others may write",
         [](const std::string&, bool hostile) {
             const std::string directory = routes + "/runpath";
             MakeDirectory(directory, hostile ? 0777 : 0755);
             Place(QAPI_TEST_DEPENDENCY, directory + "/" + dependencyName, hostile);
             const std::string module = QAPI_TEST_ROUTE_RUNPATH;
             return RouteSetup{module,
                          {module + " needs " + dependencyName, "(DT_RUNPATH of " + module + ")",
                           Writable(directory, "0777"), "Fix: chmod go-w " + directory}};
         }},
        {"a DT_RPATH into a sticky directory",
         [](const std::string&, bool hostile) {
             const std::string directory = routes + "/rpath";
             MakeDirectory(directory, hostile ? 01777 : 0755);
             Place(QAPI_TEST_DEPENDENCY, directory + "/" + dependencyName, hostile);
             const std::string module = QAPI_TEST_ROUTE_RPATH;
             return RouteSetup{module, {module + " needs " + dependencyName, "(DT_RPATH of " + module + ")",
                                   Writable(directory, "1777")}};
         }},
        {"$ORIGIN into a directory another user owns",
         [](const std::string& base, bool hostile) {
             MakeDirectory(base + "/plugins", 0755);
             MakeDirectory(base + "/deps", 0755, hostile ? nobody : 0);
             Place(QAPI_TEST_DEPENDENCY, base + "/deps/" + dependencyName, hostile);
             const std::string module = Copy(QAPI_TEST_ROUTE_ORIGIN, base + "/plugins/RuxAppOrigin.so");
             return RouteSetup{module,
                          {"(DT_RUNPATH of " + module + ")",
                           base + "/deps is owned by user nobody (65534), not by root", "Fix: chown root " + base + "/deps"}};
         }},
        {"LD_LIBRARY_PATH naming a directory others may write",
         [](const std::string& base, bool hostile) {
             MakeDirectory(base + "/plugins", 0755);
             MakeDirectory(base + "/ww", hostile ? 0777 : 0755);
             Place(QAPI_TEST_DEPENDENCY, base + "/ww/" + dependencyName, hostile);
             const std::string module = Copy(QAPI_TEST_ROUTE_NO_PATH, base + "/plugins/RuxAppNoPath.so");
             return RouteSetup{module, {module + " needs " + dependencyName, "(LD_LIBRARY_PATH)",
                                   Writable(base + "/ww", "0777")},
                          base + "/ww"};
         }},
        {"an absolute DT_NEEDED into a sticky directory",
         [](const std::string&, bool hostile) {
             const std::string directory = routes + "/needed";
             MakeDirectory(directory, hostile ? 01777 : 0755);
             Place(QAPI_TEST_AT_PATH, directory + "/libqApiTrustAtPath.so", hostile);
             const std::string module = QAPI_TEST_ROUTE_NEEDED_PATH;
             RouteSetup setup{module, {module + " needs " + directory + "/libqApiTrustAtPath.so", "(DT_NEEDED)",
                                  Writable(directory, "1777")}};
             setup.refusedNeed = directory + "/libqApiTrustAtPath.so";
             return setup;
         }},
        {"a trusted library's own DT_RUNPATH into a directory others may write",
         [](const std::string& base, bool hostile) {
             MakeDirectory(base + "/plugins", 0755);
             MakeDirectory(base + "/deps", 0755);
             MakeDirectory(base + "/ww", hostile ? 0777 : 0755);
             Place(QAPI_TEST_CHAINED, base + "/deps/libqApiTrustChained.so", false);
             Place(QAPI_TEST_DEPENDENCY, base + "/ww/" + dependencyName, hostile);
             const std::string module = Copy(QAPI_TEST_ROUTE_CHAINED, base + "/plugins/RuxAppChained.so");
             return RouteSetup{module, {"libqApiTrustChained.so needs " + dependencyName, "(DT_RUNPATH of ",
                                   Writable(base + "/ww", "0777")}};
         }},
        {"a link another user planted in a sticky plugin directory",
         [](const std::string& base, bool hostile) {
             MakeDirectory(base + "/safe", 0755);
             MakeDirectory(base + "/sticky", 01777);
             Copy(QAPI_TEST_MODULE, base + "/safe/RuxAppA.so");
             const std::string link = base + "/sticky/RuxAppLinked.so";
             PlaceLink(base + "/safe/RuxAppA.so", link, hostile);
             RouteSetup setup{link,
                         {link + " is a link owned by user nobody (65534), not by root, in a directory that others "
                                 "may write to",
                          "Fix: rm " + link}};
             setup.needsDependency = false;
             return setup;
         }},
    };
    return table;
}

// The fixed directories the absolute routes name are made by the test and
// left as the build made them.
class RouteDirectories {
public:
    ~RouteDirectories() {
        std::error_code ignored;
        std::filesystem::remove_all(routes + "/runpath", ignored);
        std::filesystem::remove_all(routes + "/rpath", ignored);
        try {
            MakeDirectory(routes + "/needed", 0755);
            Place(QAPI_TEST_AT_PATH, routes + "/needed/libqApiTrustAtPath.so", false);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
};

Outcome Load(const RouteSetup& setup) {
    return setup.libraryPath ? LoadInChild(setup.module, *setup.libraryPath) : LoadHere(setup.module);
}

}  // namespace

TEST(DependencyTrust, EveryRouteToALibraryAnotherUserWroteIsRefusedAndRootsLoads) {
    ASSERT_TRUE(IsRoot()) << "giving files away needs root";
    const RouteDirectories restore;
    for (const Route& route : Routes()) {
        SCOPED_TRACE(route.name);
        const TemporaryDirectory base;
        ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
        const RouteSetup hostile = route.prepare(base.Path().string(), true);
        const Outcome refused = Load(hostile);
        EXPECT_EQ(refused.status, "StatusUntrusted") << refused.reason;
        EXPECT_FALSE(refused.moduleRan);
        EXPECT_FALSE(refused.dependencyRan);
        for (const std::string& part : hostile.named) {
            EXPECT_THAT(refused.reason, HasSubstr(part));
        }
        if (hostile.needsDependency && !hostile.libraryPath) {
            // The walk alone says the same, and which need it refused.
            char need[4096];
            EXPECT_EQ(qDynamicLib_CheckDependencies(hostile.module.c_str(), need, sizeof need), StatusUntrusted);
            EXPECT_EQ(std::string(need), hostile.refusedNeed);
        }

        const TemporaryDirectory trustedBase;
        ASSERT_EQ(chmod(trustedBase.Path().c_str(), 0755), 0);
        const RouteSetup trusted = route.prepare(trustedBase.Path().string(), false);
        const Outcome loaded = Load(trusted);
        EXPECT_EQ(loaded.status, "StatusOk") << loaded.reason;
        EXPECT_TRUE(loaded.moduleRan);
        EXPECT_EQ(loaded.dependencyRan, trusted.needsDependency);
    }
}

// A library the process has already mapped is the one the linker takes, so
// it is not looked for again: nothing another user writes on a route counts.
TEST(DependencyTrust, ALibraryAlreadyMappedIsNotLookedFor) {
    ASSERT_TRUE(IsRoot()) << "giving files away needs root";
    const TemporaryDirectory base;
    ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
    MakeDirectory(base / "plugins", 0755);
    MakeDirectory(base / "deps", 0755);
    Place(QAPI_TEST_DEPENDENCY, base / "deps" + "/" + dependencyName, false);
    const std::string module = Copy(QAPI_TEST_ROUTE_ORIGIN, base / "plugins" + "/RuxAppOrigin.so");
    void* held = nullptr;
    ASSERT_EQ(qDynamicLib_Construct(&held, module.c_str(), qAllocator_Application()), StatusOk) << qError_Reason();

    // Now the same name sits in a directory others may write.
    ASSERT_EQ(chmod((base / "deps").c_str(), 0777), 0);
    const std::string second = Copy(QAPI_TEST_ROUTE_ORIGIN, base / "plugins" + "/RuxAppSecond.so");
    EXPECT_EQ(LoadHere(second).status, "StatusOk");
    EXPECT_EQ(xqObject_DestroyImpl(held, 1), StatusOk);

    // Once it is gone, it is looked for again.
    EXPECT_EQ(LoadHere(second).status, "StatusUntrusted");
}

// After a chdir, a relative path leads through a link that another user
// owns in a sticky directory and flips between a trusted directory and
// their own: every load is refused, primed or not.
TEST(DependencyTrust, ARelativePathThroughALinkAnotherUserFlipsIsRefusedEveryTime) {
    ASSERT_TRUE(IsRoot()) << "switching users needs root";
    const TemporaryDirectory base;
    ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
    MakeDirectory(base / "safe", 0755);
    MakeDirectory(base / "own", 0755, nobody);
    MakeDirectory(base / "sticky", 01777);
    Copy(QAPI_TEST_MODULE, base / "safe" + "/RuxAppA.so");
    Place(QAPI_TEST_MODULE, base / "own" + "/RuxAppA.so", true);
    // Primed: the trusted directory judged by its absolute path.
    ASSERT_EQ(LoadHere(base / "safe" + "/RuxAppA.so").status, "StatusOk");

    const std::string link = base / "sticky" + "/plugins";
    const std::string flipping = base / "sticky" + "/flipping";
    PlaceLink(base / "safe", link, true);
    const pid_t flipper = fork();
    if (flipper == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(1);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < end; ++i) {
            const std::string target = base / (i % 2 == 0 ? "own" : "safe");
            unlink(flipping.c_str());
            if (symlink(target.c_str(), flipping.c_str()) != 0 || rename(flipping.c_str(), link.c_str()) != 0) {
                _exit(2);
            }
        }
        _exit(0);
    }
    ASSERT_GT(flipper, 0);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(base / "sticky");
    int refused = 0;
    int ran = 0;
    constexpr int loads = 300;
    for (int i = 0; i < loads; ++i) {
        const Outcome outcome = LoadHere("plugins/RuxAppA.so");
        refused += outcome.status == "StatusUntrusted" &&
                   outcome.reason.find("is a link owned by user nobody (65534)") != std::string::npos;
        ran += outcome.moduleRan;
    }
    std::filesystem::current_path(before);
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);
    EXPECT_EQ(refused, loads);
    EXPECT_EQ(ran, 0);

    // The same path through root's own link loads.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(base / "safe", link);
    std::filesystem::current_path(base / "sticky");
    const Outcome trusted = LoadHere("plugins/RuxAppA.so");
    std::filesystem::current_path(before);
    EXPECT_EQ(trusted.status, "StatusOk") << trusted.reason;
}

namespace {

// Where this process's dynamic linker finds libcrypto.
std::string SystemCrypto() {
    void* handle = dlopen(qapi::crypto::libraryName, RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        throw std::runtime_error(std::string("no ") + qapi::crypto::libraryName + " here");
    }
    std::string path = map->l_name;
    dlclose(handle);
    return path;
}

struct CryptoRoute {
    const char* name;
    // Makes `directory`, which the loader's LD_LIBRARY_PATH names, and puts
    // a libcrypto there; gives what the reason must name, none when it is
    // taken.
    std::function<std::vector<std::string>(const std::string& directory)> prepare;
};

}  // namespace

// libcrypto decides which signatures verify, so it is found as the linker
// would find it and judged as a plugin's dependency: under either policy,
// every file is refused (even one Warn would let load unsigned) rather than
// have a libcrypto taken from a route others can write to, whose code would
// run as soon as it is opened. Root's is taken, by the path that passed.
TEST(DependencyTrust, TheCryptoLibraryIsTakenOnlyFromARouteTheCheckPasses) {
    ASSERT_TRUE(IsRoot()) << "giving files away needs root";
    const std::string crypto = qapi::crypto::libraryName;
    const std::vector<CryptoRoute> hostile = {
        {"a directory others may write",
         [&](const std::string& directory) {
             MakeDirectory(directory, 0777);
             Place(QAPI_TEST_DEPENDENCY, directory + "/" + crypto, true);
             return std::vector<std::string>{Writable(directory, "0777"), "Fix: chmod go-w " + directory};
         }},
        {"a sticky directory others may write",
         [&](const std::string& directory) {
             MakeDirectory(directory, 01777);
             Place(QAPI_TEST_DEPENDENCY, directory + "/" + crypto, true);
             return std::vector<std::string>{Writable(directory, "1777")};
         }},
        {"another user's file in root's directory",
         [&](const std::string& directory) {
             MakeDirectory(directory, 0755);
             Place(QAPI_TEST_DEPENDENCY, directory + "/" + crypto, false);
             if (chown((directory + "/" + crypto).c_str(), nobody, nobody) != 0) {
                 throw std::runtime_error("cannot give the file away");
             }
             return std::vector<std::string>{directory + "/" + crypto + " is owned by user nobody (65534)"};
         }},
    };
    for (const CryptoRoute& route : hostile) {
        SCOPED_TRACE(route.name);
        const TemporaryDirectory base;
        ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
        const std::vector<std::string> named = route.prepare(base / "lib");
        const std::string module = Copy(QAPI_TEST_MODULE, base / "RuxAppUnsigned.so");
        for (const char* policy : {"1", "2"}) {
            SCOPED_TRACE(std::string("policy ") + policy);
            const Outcome refused = LoadInChild(module, base / "lib", policy);
            EXPECT_EQ(refused.status, "StatusUnsigned") << refused.reason;
            EXPECT_FALSE(refused.dependencyRan) << "the planted library's constructor ran";
            EXPECT_FALSE(refused.moduleRan);
            EXPECT_THAT(refused.reason, HasSubstr(module + ": its signature cannot be checked: cannot load " + crypto +
                                                  ": "));
            EXPECT_THAT(refused.reason, HasSubstr("needs " + crypto + ", which the dynamic linker looks for "));
            EXPECT_THAT(refused.reason, HasSubstr("(LD_LIBRARY_PATH)"));
            for (const std::string& part : named) {
                EXPECT_THAT(refused.reason, HasSubstr(part));
            }
        }
    }

    // Root's link to the system's libcrypto, on the same route: taken, so
    // that Warn loads the unsigned module and Require names its signature.
    const TemporaryDirectory base;
    ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
    MakeDirectory(base / "lib", 0755);
    std::filesystem::create_symlink(SystemCrypto(), base / "lib" + "/" + crypto);
    const std::string module = Copy(QAPI_TEST_MODULE, base / "RuxAppUnsigned.so");
    const Outcome warned = LoadInChild(module, base / "lib", "1");
    EXPECT_EQ(warned.status, "StatusOk") << warned.reason;
    EXPECT_TRUE(warned.moduleRan);
    const Outcome required = LoadInChild(module, base / "lib", "2");
    EXPECT_EQ(required.reason, module + ": no signature");

    // Root's file that is no libcrypto: the one judged is the one opened, by
    // the path that passed.
    std::filesystem::remove(base / "lib" + "/" + crypto);
    Place(QAPI_TEST_DEPENDENCY, base / "lib" + "/" + crypto, false);
    const Outcome opened = LoadInChild(module, base / "lib", "1");
    EXPECT_EQ(opened.status, "StatusUnsigned");
    EXPECT_THAT(opened.reason, HasSubstr(module + ": its signature cannot be checked: " + base / "lib" + "/" + crypto +
                                         " lacks EVP_MD_CTX_new"));
    EXPECT_TRUE(opened.dependencyRan);
}
