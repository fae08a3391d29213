// The trust check covers what else a load maps: each route by which the
// dynamic linker finds a library a module needs, with the library written by
// another user (a child switched to it), is refused naming the library, the
// route and the rule, before any code runs; with the library root's, in
// root's directory, the module loads. Giving files away needs root.
#include "TestSupport.h"
#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/search/LinkerSearch.h"

#include "modulecheck/signature/Crypto.h"

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
    const std::string failure = qapitest::WriteFileAsUser(nobody, destination, bytes);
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
    bool secure = false;  // the loading process ran with AT_SECURE
    int ended = 0;        // the loading process's wait status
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

// Runs the loading program `loader` in this (child) process. Under an
// emulator the program is its argument, and the emulator's own setting of
// the variable for the target is overridden by one more.
[[noreturn]] void ExecLoader(const std::string& loader, const std::string& path, const std::string& libraryPath) {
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
    words.insert(words.end(), {loader, path});
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// The load in a process of its own running `loader`, started with
// `libraryPath` as its LD_LIBRARY_PATH, since the linker reads that only as
// a process starts, and with `environment` besides.
Outcome LoadInChild(const std::string& path, const std::string& libraryPath, const std::string& loader = QAPI_TEST_LOAD,
                    const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(channel[1], STDOUT_FILENO);
        setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        unsetenv(moduleMark);
        unsetenv(dependencyMark);
        ExecLoader(loader, path, libraryPath);
    }
    close(channel[1]);
    std::string text;
    const bool answered = qapitest::ReadUntilClosed(channel[0], std::chrono::seconds(60), text);
    close(channel[0]);
    kill(child, SIGKILL);
    int ended = 0;
    waitpid(child, &ended, 0);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (lines.size() < 5) {
        return {std::string(answered ? "" : "no answer within 60 s: ") + "the loader " + loader +
                    " gave no report (wait status " + std::to_string(ended) + "): " + text,
                false, false, ""};
    }
    return {lines[0], lines[1] == "module ran", lines[2] == "dependency ran", lines[3], lines[4] == "secure", ended};
}

// One route: what to load once the layout is made, and what a refusal
// must name.
struct RouteSetup {
    RouteSetup(std::string loaded, std::vector<std::string> parts, std::optional<std::string> path = std::nullopt)
        : module(std::move(loaded)), named(std::move(parts)), libraryPath(std::move(path)) {}

    std::string module;
    std::vector<std::string> named;
    std::optional<std::string> libraryPath;  // set: load in a child started with it
    std::string loader = QAPI_TEST_LOAD;     // the program that child runs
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

// Makes the linker's first capability subdirectory of `directory` (such as
// glibc-hwcaps/x86-64-v4), root's, its last part with `mode`; gives its path.
std::string MakeCapability(const std::string& directory, mode_t mode) {
    const std::string capability =
        qapi::modulesearch::ThisProcess(qapi::hostMachine, nullptr).capabilities.at(0);
    std::string path = directory;
    for (std::size_t begin = 0; begin < capability.size();) {
        const std::size_t slash = std::min(capability.find('/', begin), capability.size());
        path += "/" + capability.substr(begin, slash - begin);
        MakeDirectory(path, slash == capability.size() ? mode : 0755);
        begin = slash + 1;
    }
    return path;
}

// A module whose filtee (DT_AUXILIARY or DT_FILTER) its run path,
// $ORIGIN/../deps, finds.
RouteSetup FilteeRoute(const std::string& base, const std::string& built, bool hostile) {
    MakeDirectory(base + "/plugins", 0755);
    MakeDirectory(base + "/deps", hostile ? 0777 : 0755);
    Place(QAPI_TEST_DEPENDENCY, base + "/deps/" + dependencyName, hostile);
    const std::string module = Copy(built, base + "/plugins/RuxAppFiltered.so");
    return RouteSetup{module, {module + " needs " + dependencyName, "(DT_RUNPATH of " + module + ")",
                               Writable(base + "/deps", "0777"), "Fix: chmod go-w " + base + "/deps"}};
}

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
        {"a DT_NEEDED from $ORIGIN into a directory another user owns",
         [](const std::string& base, bool hostile) {
             MakeDirectory(base + "/plugins", 0755);
             MakeDirectory(base + "/deps", 0755, hostile ? nobody : 0);
             Place(QAPI_TEST_ORIGIN_NAMED, base + "/deps/libqApiTrustOriginNamed.so", hostile);
             const std::string module = Copy(QAPI_TEST_ROUTE_NEEDED_ORIGIN, base + "/plugins/RuxAppNeededOrigin.so");
             const std::string need = "$ORIGIN/../deps/libqApiTrustOriginNamed.so";
             RouteSetup setup{module,
                              {module + " needs " + need + ", which the dynamic linker looks for in " + base +
                                   "/plugins/../deps (DT_NEEDED)",
                               base + "/deps is owned by user nobody (65534), not by root",
                               "Fix: chown root " + base + "/deps"}};
             setup.refusedNeed = need;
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
        // The library is found in a trusted first directory; the run path
        // names another after it, where the linker looks for whatever it
        // seeks next, and a name someone else adds there wins.
        {"a DT_RUNPATH whose later directory others may write",
         [](const std::string&, bool hostile) {
             const std::string first = routes + "/runpath-first";
             const std::string later = routes + "/runpath-later";
             MakeDirectory(first, 0755);
             MakeDirectory(later, hostile ? 0777 : 0755);
             Place(QAPI_TEST_DEPENDENCY, first + "/" + dependencyName, false);
             const std::string module = QAPI_TEST_ROUTE_RUNPATH_TWO;
             return RouteSetup{module,
                               {module + " needs " + dependencyName + ", which the dynamic linker looks for in " +
                                    later + " (DT_RUNPATH of " + module + ")",
                                Writable(later, "0777")}};
         }},
        {"a DT_RPATH whose later directory another user owns",
         [](const std::string&, bool hostile) {
             const std::string first = routes + "/rpath-first";
             const std::string later = routes + "/rpath-later";
             MakeDirectory(first, 0755);
             MakeDirectory(later, 0755, hostile ? nobody : 0);
             Place(QAPI_TEST_DEPENDENCY, first + "/" + dependencyName, false);
             const std::string module = QAPI_TEST_ROUTE_RPATH_TWO;
             return RouteSetup{module,
                               {module + " needs " + dependencyName + ", which the dynamic linker looks for in " +
                                    later + " (DT_RPATH of " + module + ")",
                                later + " is owned by user nobody (65534), not by root"}};
         }},
        // A module without a DT_RUNPATH also takes the DT_RPATH of the
        // program that loads it.
        {"the loading program's DT_RPATH, whose later directory others may write",
         [](const std::string& base, bool hostile) {
             const std::string first = routes + "/loader-first";
             const std::string later = routes + "/loader-later";
             MakeDirectory(first, 0755);
             MakeDirectory(later, hostile ? 0777 : 0755);
             Place(QAPI_TEST_DEPENDENCY, first + "/" + dependencyName, false);
             MakeDirectory(base + "/plugins", 0755);
             const std::string module = Copy(QAPI_TEST_ROUTE_NO_PATH, base + "/plugins/RuxAppNoPath.so");
             RouteSetup setup{module,
                              {module + " needs " + dependencyName + ", which the dynamic linker looks for in " +
                                   later + " (DT_RPATH of " + QAPI_TEST_LOAD_RPATH + ")",
                               Writable(later, "0777")},
                              ""};
             setup.loader = QAPI_TEST_LOAD_RPATH;
             return setup;
         }},
        // The linker maps a filtee as it maps a needed library.
        {"a DT_AUXILIARY filtee in a directory others may write",
         [](const std::string& base, bool hostile) { return FilteeRoute(base, QAPI_TEST_ROUTE_AUXILIARY, hostile); }},
        {"a DT_FILTER filtee in a directory others may write",
         [](const std::string& base, bool hostile) { return FilteeRoute(base, QAPI_TEST_ROUTE_FILTER, hostile); }},
        // A capability subdirectory is searched before its directory: one
        // that is there is a search directory of its own.
        {"a capability subdirectory of a trusted run path, sticky and writable by others",
         [](const std::string&, bool hostile) {
             const std::string directory = routes + "/runpath";
             MakeDirectory(directory, 0755);
             Place(QAPI_TEST_DEPENDENCY, directory + "/" + dependencyName, false);
             const std::string capability = MakeCapability(directory, hostile ? 01777 : 0755);
             const std::string module = QAPI_TEST_ROUTE_RUNPATH;
             return RouteSetup{module,
                               {module + " needs " + dependencyName + ", which the dynamic linker looks for in " +
                                    capability + " (DT_RUNPATH of " + module + ")",
                                Writable(capability, "1777")}};
         }},
        {"a capability subdirectory of a trusted LD_LIBRARY_PATH directory, sticky and writable by others",
         [](const std::string& base, bool hostile) {
             MakeDirectory(base + "/plugins", 0755);
             MakeDirectory(base + "/lib", 0755);
             Place(QAPI_TEST_DEPENDENCY, base + "/lib/" + dependencyName, false);
             const std::string capability = MakeCapability(base + "/lib", hostile ? 01777 : 0755);
             const std::string module = Copy(QAPI_TEST_ROUTE_NO_PATH, base + "/plugins/RuxAppNoPath.so");
             return RouteSetup{module,
                               {module + " needs " + dependencyName + ", which the dynamic linker looks for in " +
                                    capability + " (LD_LIBRARY_PATH)",
                                Writable(capability, "1777")},
                               base + "/lib"};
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
        for (const char* made : {"/runpath", "/rpath", "/runpath-first", "/runpath-later", "/rpath-first",
                                 "/rpath-later", "/loader-first", "/loader-later"}) {
            std::filesystem::remove_all(routes + made, ignored);
        }
        try {
            MakeDirectory(routes + "/needed", 0755);
            Place(QAPI_TEST_AT_PATH, routes + "/needed/libqApiTrustAtPath.so", false);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
};

Outcome Load(const RouteSetup& setup) {
    return setup.libraryPath ? LoadInChild(setup.module, *setup.libraryPath, setup.loader) : LoadHere(setup.module);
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
        // Flips until the test kills it, or dies with the test; the limit
        // only bounds a flipper whose test hangs.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
            setuid(nobody) != 0) {
            _exit(1);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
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
    // The flipper must have flipped throughout: one that failed (or
    // stopped) before the loads were done left a link that held still.
    int flipperEnded = 0;
    const pid_t stillRunning = waitpid(flipper, &flipperEnded, WNOHANG);
    kill(flipper, SIGKILL);
    if (stillRunning == 0) {
        waitpid(flipper, &flipperEnded, 0);
    }
    EXPECT_EQ(stillRunning, 0) << "the flipper ended before the loads did, wait status " << flipperEnded
                               << " (exit 1: it could not switch users; exit 2: a flip failed)";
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

// A set-user-ID process runs in secure mode, where the dynamic linker
// searches no LD_LIBRARY_PATH (and takes it out of the environment). The
// walk must not look there either: a directory there that others may write
// does not refuse a load whose libraries the linker finds elsewhere, even
// when the program has put the variable back before opening the library.
TEST(DependencyTrust, ASetUserIDProcessSearchesNoLD_LIBRARY_PATH) {
    ASSERT_TRUE(IsRoot()) << "a set-user-ID copy for another user needs root";
    if (!std::string(QAPI_TEST_EMULATOR).empty()) {
        GTEST_SKIP() << "under the emulator a set-user-ID program is the emulator's argument and runs without AT_SECURE";
    }
    const TemporaryDirectory base;
    ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
    struct statvfs mounted {};
    ASSERT_EQ(statvfs(base.Path().c_str(), &mounted), 0);
    if ((mounted.f_flag & ST_NOSUID) != 0) {
        GTEST_SKIP() << base.Path() << " is on a file system mounted nosuid";
    }
    struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(routes + "/secure", ignored);
        }
    } cleanup;
    // The library where the module's own run path leads, root's ...
    MakeDirectory(routes + "/secure", 0755);
    Place(QAPI_TEST_DEPENDENCY, routes + "/secure/" + dependencyName, false);
    // ... and one another user put in a directory others may write.
    MakeDirectory(base / "ww", 0777);
    Place(QAPI_TEST_DEPENDENCY, base / "ww" + "/" + dependencyName, true);
    // The loading program, set-user-ID to that other user.
    MakeDirectory(base / "bin", 0755);
    // (valgrind-suite leaves a program of this name untraced: valgrind
    // cannot run a set-user-ID one.)
    const std::string program = Copy(QAPI_TEST_LOAD_LATE, base / "bin" + "/qApiTestLoadSetUserID");
    ASSERT_EQ(chown(program.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    const std::string module = QAPI_TEST_ROUTE_SECURE;
    const std::string hostile = base / "ww";

    // As it is, the program is refused for the directory LD_LIBRARY_PATH names.
    const Outcome plain = LoadInChild(module, hostile, QAPI_TEST_LOAD_LATE, {{"QAPI_TEST_PUT_BACK_LIBRARY_PATH", hostile}});
    EXPECT_FALSE(plain.secure);
    EXPECT_EQ(plain.status, "StatusUntrusted") << plain.reason;
    EXPECT_THAT(plain.reason, HasSubstr("(LD_LIBRARY_PATH): " + Writable(hostile, "0777")));

    // Set-user-ID, it loads, with the library its run path names. (Under
    // AddressSanitizer, leak detection cannot stop the threads of a process
    // that may not be traced, as a set-user-ID one may not: it is off there.)
    const char* sanitizerOptions = getenv("ASAN_OPTIONS");
    const Outcome secure =
        LoadInChild(module, hostile, program,
                    {{"QAPI_TEST_PUT_BACK_LIBRARY_PATH", hostile},
                     {"ASAN_OPTIONS", std::string(sanitizerOptions != nullptr ? sanitizerOptions : "") + ":detect_leaks=0"}});
    EXPECT_TRUE(secure.secure) << "the set-user-ID copy did not run in secure mode";
    EXPECT_EQ(secure.status, "StatusOk") << secure.reason;
    EXPECT_TRUE(secure.moduleRan);
    EXPECT_TRUE(secure.dependencyRan);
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

// The load in a child started with `libraryPath` as its LD_LIBRARY_PATH,
// under the signature policy `policy`.
Outcome LoadUnderPolicy(const std::string& module, const std::string& libraryPath, const std::string& policy) {
    return LoadInChild(module, libraryPath, QAPI_TEST_LOAD, {{"QAPI_TEST_SIGNATURE_POLICY", policy}});
}

struct CryptoRoute {
    const char* name;
    // Makes `directory`, which the loader's LD_LIBRARY_PATH names, and puts
    // a libcrypto there; gives what the reason must name, none when it is
    // taken.
    std::function<std::vector<std::string>(const std::string& directory)> prepare;
};

}  // namespace

// libcrypto stays mapped for the process once loaded, and calls back into
// the foundation for its memory to its very end (its clean-up at exit): a
// host that unloads the library it loaded late still exits cleanly.
TEST(DependencyTrust, AHostThatUnloadsTheLibraryAfterSettingAPolicyExitsCleanly) {
    const Outcome unloaded = LoadInChild(QAPI_TEST_MODULE, "", QAPI_TEST_LOAD_LATE,
                                         {{"QAPI_TEST_SIGNATURE_POLICY", "2"}, {"QAPI_TEST_UNLOAD_LIBRARY", "1"}});
    EXPECT_EQ(unloaded.status, "StatusUnsigned") << unloaded.reason;
    EXPECT_TRUE(WIFEXITED(unloaded.ended) && WEXITSTATUS(unloaded.ended) == 0)
        << "the host ended with wait status " << unloaded.ended;
}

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
            const Outcome refused = LoadUnderPolicy(module, base / "lib", policy);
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
    const Outcome warned = LoadUnderPolicy(module, base / "lib", "1");
    EXPECT_EQ(warned.status, "StatusOk") << warned.reason;
    EXPECT_TRUE(warned.moduleRan);
    const Outcome required = LoadUnderPolicy(module, base / "lib", "2");
    EXPECT_THAT(required.reason, testing::StartsWith(module + ": no signature. Fix: "));

    // Root's file that is no libcrypto: the one judged is the one opened, by
    // the path that passed.
    std::filesystem::remove(base / "lib" + "/" + crypto);
    Place(QAPI_TEST_DEPENDENCY, base / "lib" + "/" + crypto, false);
    const Outcome opened = LoadUnderPolicy(module, base / "lib", "1");
    EXPECT_EQ(opened.status, "StatusUnsigned");
    EXPECT_THAT(opened.reason, HasSubstr(module + ": its signature cannot be checked: " + base / "lib" + "/" + crypto +
                                         " lacks EVP_MD_CTX_new"));
    EXPECT_TRUE(opened.dependencyRan);
}
