// The trust check before a module is opened: a file, or a directory on its
// way, that someone other than root or the effective user could change is
// refused before any of the file's code runs. Giving files away needs root,
// as CI runs; the rules for another user run in a child switched to it.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

using qapitest::nobody;
using qapitest::TemporaryDirectory;
using testing::HasSubstr;

namespace {

constexpr const char* ranMark = "QAPI_TEST_MODULE_RAN";
// A user and group without a name on any usual system, shown by number.
constexpr uid_t otherUser = 48879;
constexpr uid_t sameOwner = static_cast<uid_t>(-1);  // chown's "leave it"

// root/tree/plugins/RuxAppA.so with the modes and owners of one case; the
// temporary root itself is 0700 and root's.
struct Layout {
    const char* name;
    mode_t treeMode;
    uid_t treeOwner;
    mode_t holderMode;
    uid_t holderOwner;
    mode_t fileMode;
    uid_t fileOwner;
    // Where the refusal points, and its rule; no rule: the file loads.
    enum Part { Tree, Holder, File } brokenPart;
    std::string rule;
};

class TrustTest : public testing::Test {
protected:
    void SetUp() override { unsetenv(ranMark); }
    void TearDown() override { qDynamicLib_SetTrustCheck(1); }

    std::string MakeDirectory(const std::string& path, mode_t mode, uid_t owner) {
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        Own(path, mode, owner);
        return path;
    }
    std::string CopyModule(const std::string& path, mode_t mode, uid_t owner) {
        std::filesystem::copy_file(QAPI_TEST_MODULE, path);
        Own(path, mode, owner);
        return path;
    }
    static void Own(const std::string& path, mode_t mode, uid_t owner) {
        if (owner != sameOwner) {
            ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
        }
        // After chown, which clears the set-ID bits; chmod sets the sticky bit.
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    // The module at `path` opens, and its code ran.
    static void ExpectLoads(const std::string& path) {
        unsetenv(ranMark);
        void* library = nullptr;
        ASSERT_EQ(qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application()), StatusOk)
            << qError_Reason();
        EXPECT_NE(getenv(ranMark), nullptr);
        EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
    }

    // The module at `path` is refused as untrusted, without running; returns
    // the reason, which qDynamicLib_CheckTrust gives alike.
    static std::string Refusal(const std::string& path) {
        unsetenv(ranMark);
        void* library = &library;
        EXPECT_EQ(qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application()), StatusUntrusted)
            << path;
        EXPECT_EQ(library, nullptr);
        EXPECT_EQ(getenv(ranMark), nullptr) << "code of a refused file ran: " << path;
        const std::string reason = qError_Reason();
        EXPECT_EQ(qDynamicLib_CheckTrust(path.c_str()), StatusUntrusted);
        EXPECT_EQ(qError_Reason(), reason);
        return reason;
    }

    TemporaryDirectory root;
};

bool IsRoot() { return geteuid() == 0; }

// What a refusal of one part ends with, for root.
std::string FixFor(const std::string& rule, const std::string& path) {
    return rule.find("owned") != std::string::npos ? "chown root " + path
                                                   : "chmod go-w " + path + " (or build with umask 022)";
}

std::string WritableFix(const std::string& path) { return ". Fix: chmod go-w " + path + " (or build with umask 022)"; }

const std::vector<Layout>& Layouts() {
    static const std::vector<Layout> layouts = {
        {"safe", 0755, sameOwner, 0755, sameOwner, 0644, sameOwner, Layout::File, ""},
        {"file readable by the owner only", 0755, sameOwner, 0755, sameOwner, 0600, sameOwner, Layout::File, ""},
        {"file writable by others", 0755, sameOwner, 0755, sameOwner, 0666, sameOwner, Layout::File,
         "is writable by others (mode 0666)"},
        {"file writable by its group", 0755, sameOwner, 0755, sameOwner, 0664, sameOwner, Layout::File,
         "is writable by group root (0) (mode 0664)"},
        {"file owned by another user", 0755, sameOwner, 0755, sameOwner, 0644, nobody, Layout::File,
         "is owned by user nobody (65534), not by root"},
        {"directory writable by others", 0755, sameOwner, 0777, sameOwner, 0644, sameOwner, Layout::Holder,
         "is writable by others (mode 0777)"},
        {"directory writable by its group", 0755, sameOwner, 0775, sameOwner, 0644, sameOwner, Layout::Holder,
         "is writable by group root (0) (mode 0775)"},
        {"directory owned by another user", 0755, sameOwner, 0755, nobody, 0644, sameOwner, Layout::Holder,
         "is owned by user nobody (65534), not by root"},
        {"sticky directory writable by all", 0755, sameOwner, 01777, sameOwner, 0644, sameOwner, Layout::File, ""},
        // The sticky bit does not bind the directory's owner.
        {"sticky directory of another user", 0755, sameOwner, 01777, nobody, 0644, sameOwner, Layout::Holder,
         "is owned by user nobody (65534), not by root"},
        {"directory above writable by others", 0777, sameOwner, 0755, sameOwner, 0644, sameOwner, Layout::Tree,
         "is writable by others (mode 0777)"},
        {"directory above owned by another user", 0755, nobody, 0755, sameOwner, 0644, sameOwner, Layout::Tree,
         "is owned by user nobody (65534), not by root"},
        {"safe tree under a sticky directory", 01777, sameOwner, 0755, sameOwner, 0644, sameOwner, Layout::File, ""},
    };
    return layouts;
}

}  // namespace

TEST_F(TrustTest, EachUnsafeFileOrDirectoryIsRefusedNamingItAndTheSafeOnesLoad) {
    ASSERT_TRUE(IsRoot()) << "giving files away needs root";
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.name);
        const TemporaryDirectory base;
        const std::string tree = MakeDirectory(base / "tree", layout.treeMode, layout.treeOwner);
        const std::string holder = MakeDirectory(tree + "/plugins", layout.holderMode, layout.holderOwner);
        const std::string file = CopyModule(holder + "/RuxAppA.so", layout.fileMode, layout.fileOwner);
        if (layout.rule.empty()) {
            ExpectLoads(file);
            EXPECT_EQ(qDynamicLib_CheckTrust(file.c_str()), StatusOk) << qError_Reason();
            continue;
        }
        const std::string& broken = layout.brokenPart == Layout::Tree     ? tree
                                    : layout.brokenPart == Layout::Holder ? holder
                                                                          : file;
        EXPECT_EQ(Refusal(file), broken + " " + layout.rule + ". Fix: " + FixFor(layout.rule, broken));

        qDynamicLib_SetTrustCheck(0);
        ExpectLoads(file);
        EXPECT_EQ(qDynamicLib_CheckTrust(file.c_str()), StatusUntrusted) << "judged whether the check is on or off";
        qDynamicLib_SetTrustCheck(1);
    }
}

TEST_F(TrustTest, ALinkIsJudgedWhereItLeadsAndWhereItLies) {
    const std::string safe = MakeDirectory(root / "safe", 0755, sameOwner);
    const std::string unsafe = MakeDirectory(root / "unsafe", 0777, sameOwner);
    const std::string safeFile = CopyModule(safe + "/RuxAppSafe.so", 0644, sameOwner);
    const std::string unsafeFile = CopyModule(unsafe + "/RuxAppUnsafe.so", 0644, sameOwner);

    const std::string intoUnsafe = safe + "/RuxAppIntoUnsafe.so";
    std::filesystem::create_symlink(unsafeFile, intoUnsafe);
    EXPECT_EQ(Refusal(intoUnsafe), unsafe + " is writable by others (mode 0777)" + WritableFix(unsafe));

    // A link that others could replace leads wherever they want.
    const std::string fromUnsafe = unsafe + "/RuxAppFromUnsafe.so";
    std::filesystem::create_symlink(safeFile, fromUnsafe);
    EXPECT_EQ(Refusal(fromUnsafe), unsafe + " is writable by others (mode 0777)" + WritableFix(unsafe));

    // Relative, through a second link and "..".
    const std::string relative = safe + "/RuxAppRelative.so";
    std::filesystem::create_symlink("../safe/RuxAppSafe.so", relative);
    const std::string twice = safe + "/RuxAppTwice.so";
    std::filesystem::create_symlink("RuxAppRelative.so", twice);
    ExpectLoads(twice);

    // The file reached through a link is named where it is.
    ASSERT_EQ(chmod(safeFile.c_str(), 0666), 0);
    EXPECT_EQ(Refusal(twice), safeFile + " is writable by others (mode 0666)" + WritableFix(safeFile));
}

TEST_F(TrustTest, TheDirectoryThatHoldsTheFileIsLookedAtOnEveryCall) {
    const std::string holder = MakeDirectory(root / "plugins", 0755, sameOwner);
    const std::string file = CopyModule(holder + "/RuxAppA.so", 0644, sameOwner);
    ExpectLoads(file);
    ASSERT_EQ(chmod(holder.c_str(), 0777), 0);
    EXPECT_EQ(Refusal(file), holder + " is writable by others (mode 0777)" + WritableFix(holder));
    ASSERT_EQ(chmod(holder.c_str(), 0755), 0);
    ExpectLoads(file);
}

TEST_F(TrustTest, WhatCannotBeLookedAtIsNotFoundAndLeftToTheModuleCheck) {
    const std::string missing = root / "RuxAppMissing.so";
    EXPECT_EQ(qDynamicLib_CheckTrust(missing.c_str()), StatusNotFound);
    EXPECT_THAT(qError_Reason(), HasSubstr("No such file or directory"));
    EXPECT_EQ(qDynamicLib_CheckTrust("/dev/null"), StatusNotFound);
    EXPECT_THAT(qError_Reason(), HasSubstr("not a regular file"));
    EXPECT_EQ(qDynamicLib_CheckTrust(nullptr), StatusInvalidArgument);

    // A world-writable device is no module: the module check names it.
    void* library = nullptr;
    EXPECT_EQ(qDynamicLib_Construct(&library, "/dev/null", qAllocator_Application()), StatusNotFound);
    EXPECT_THAT(qError_Reason(), HasSubstr("is a character device"));
}

// For a user other than root, that user's own files and directories are
// trusted beside root's, and everyone else's are not.
TEST_F(TrustTest, AnotherEffectiveUserTrustsRootAndItselfOnly) {
    ASSERT_TRUE(IsRoot()) << "switching users needs root";
    ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
    const std::string own = MakeDirectory(root / "own", 0755, nobody);
    const std::string mine = CopyModule(own + "/RuxAppMine.so", 0644, nobody);
    const std::string roots = CopyModule(own + "/RuxAppRoots.so", 0644, 0);
    const std::string others = CopyModule(own + "/RuxAppOthers.so", 0644, otherUser);
    const std::string foreign = MakeDirectory(root / "foreign", 0755, otherUser);
    const std::string inForeign = CopyModule(foreign + "/RuxAppA.so", 0644, nobody);

    const std::string failures = qapitest::RunAsUser(nobody, [&] {
        qapitest::ChildChecks checks;
        for (const std::string& path : {mine, roots}) {
            void* library = nullptr;
            const qStatus status = qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application());
            checks.Expect(status == StatusOk, path + ": " + qError_Reason());
            if (status == StatusOk) {
                xqObject_DestroyImpl(library, 1);
            }
        }
        const std::pair<std::string, std::string> refused[] = {
            {others, others + " is owned by uid 48879, not by root or user nobody (65534). Fix: chown nobody " + others},
            {inForeign,
             foreign + " is owned by uid 48879, not by root or user nobody (65534). Fix: chown nobody " + foreign},
        };
        for (const auto& [path, reason] : refused) {
            void* library = nullptr;
            const qStatus status = qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application());
            checks.Expect(status == StatusUntrusted && qError_Reason() == reason,
                          path + ": " + qStatus_Name(status) + ", " + qError_Reason());
        }
        return checks.Failures();
    });
    EXPECT_EQ(failures, "");
}

// The directories above a file's own are remembered once judged, but one
// that passed for being the effective user's holds for that user only: the
// same process, back as root, judges the way again and refuses it.
TEST_F(TrustTest, ADirectoryThatPassedForOneEffectiveUserIsJudgedAgainForAnother) {
    ASSERT_TRUE(IsRoot()) << "switching users needs root";
    ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
    const std::string own = MakeDirectory(root / "own", 0755, nobody);
    const std::string holder = MakeDirectory(own + "/plugins", 0755, 0);
    const std::string file = CopyModule(holder + "/RuxAppA.so", 0644, 0);

    // In a child that keeps root as its real user, to switch back.
    const std::string failures = qapitest::RunAsUser(0, [&] {
        qapitest::ChildChecks checks;
        if (seteuid(nobody) != 0) {
            return std::string("cannot switch the effective user to nobody");
        }
        checks.Expect(qDynamicLib_CheckTrust(file.c_str()) == StatusOk, "as nobody: " + std::string(qError_Reason()));
        if (seteuid(0) != 0) {
            return std::string("cannot switch the effective user back to root");
        }
        const std::string reason = own + " is owned by user nobody (65534), not by root. Fix: chown root " + own;
        checks.Expect(qDynamicLib_CheckTrust(file.c_str()) == StatusUntrusted && qError_Reason() == reason,
                      "checked as root again: " + std::string(qError_Reason()));
        void* library = nullptr;
        const qStatus status = qDynamicLib_Construct(&library, file.c_str(), qAllocator_Application());
        checks.Expect(status == StatusUntrusted && library == nullptr && getenv(ranMark) == nullptr,
                      std::string("opened as root again: ") + qStatus_Name(status) + ", " + qError_Reason());
        return checks.Failures();
    });
    EXPECT_EQ(failures, "");
}

// What a refusal says: every part of the way that breaks a rule, users and
// groups by name with the number, then the commands that fix them all.
TEST_F(TrustTest, ARefusalNamesEveryOffenderByNameAndEndsWithTheFix) {
    ASSERT_TRUE(IsRoot()) << "giving files away needs root";
    constexpr gid_t users = 100;  // Debian's "users" group
    struct Case {
        const char* name;
        mode_t holderMode;
        uid_t holderOwner;
        mode_t fileMode;
        uid_t fileOwner;
        // The reason, with HOLDER and FILE standing for the two paths.
        std::string reason;
    };
    const Case cases[] = {
        {"a file its group may write", 0755, 0, 0664, 0,
         "FILE is writable by group users (100) (mode 0664). Fix: chmod go-w FILE (or build with umask 022)"},
        {"a file and its directory that their group may write", 0775, 0, 0664, 0,
         "HOLDER is writable by group users (100) (mode 0775); FILE is writable by group users (100) (mode 0664). "
         "Fix: chmod go-w HOLDER FILE (or build with umask 022)"},
        {"a file of another user", 0755, 0, 0644, nobody,
         "FILE is owned by user nobody (65534), not by root. Fix: chown root FILE"},
        {"a directory of another user that all may write, and a file all may write", 0777, nobody, 0666, 0,
         "HOLDER is writable by others (mode 0777); HOLDER is owned by user nobody (65534), not by root; "
         "FILE is writable by others (mode 0666). Fix: chmod go-w HOLDER FILE (or build with umask 022); "
         "chown root HOLDER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryDirectory base;
        const std::string holder = base / "build";
        ASSERT_EQ(mkdir(holder.c_str(), 0700), 0);
        ASSERT_EQ(chown(holder.c_str(), c.holderOwner, users), 0);
        ASSERT_EQ(chmod(holder.c_str(), c.holderMode), 0);
        const std::string file = holder + "/RuxAppHello.so";
        std::filesystem::copy_file(QAPI_TEST_MODULE, file);
        ASSERT_EQ(chown(file.c_str(), c.fileOwner, users), 0);
        ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);

        std::string expected = c.reason;
        for (const auto& [placeholder, path] : {std::pair<std::string, std::string>{"HOLDER", holder}, {"FILE", file}}) {
            for (std::size_t at = expected.find(placeholder); at != std::string::npos;
                 at = expected.find(placeholder, at + path.size())) {
                expected.replace(at, placeholder.size(), path);
            }
        }
        EXPECT_EQ(Refusal(file), expected);
    }
}
