// Plugin discovery: which file names are plugins and early plugins, and the
// full paths of a real plugin directory, in its listing order, with every
// failing foundation call driven through the fault switch.
#include "LoadingSupport.h"

#include <OrvApi/Object.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qFault.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace LoadingTest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct NameCase {
    const char* name;
    bool expected;
};

class FileNameTest : public ::testing::Test {
protected:
    // The manager is const, so these tests compile only while the name checks and ToLower are
    // const members. No plugin directory is set up, because a name is judged from its text alone.
    const OrvPlugin::PluginManager manager;
};

TEST_F(FileNameTest, IsFileNamePluginDecidesTheWorkedExamples) {
    // The prefix is matched in any case at the very start of the string, so a leading "lib" or
    // directory part is refused. Only the last extension counts: "RuxAppBoot.x.so" ends in "so"
    // and passes, while "RuxAppTool.so.1" ends in "1" and fails.
    const NameCase cases[] = {
        {"RuxAppCamera.so", true},  {"RUXAPPfoo.SO", true},       {"ruxappGrid.Dll", true},
        {"RuxApp.so", true},        {"RuxAppTool.a", true},       {"RuxAppTool.qext", true},
        {"RuxAppBoot.x.so", true},  {"RuxApp", false},            {"RuxAppTool.so.1", false},
        {"RuxAppTool.dylib", false}, {"RuxAppTool.", false},      {"libRuxAppTool.so", false},
        {"RuxAp.so", false},        {"Rux", false},               {"some/dir/RuxAppTool.so", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(manager.IsFileNamePlugin(c.name), c.expected) << c.name;
    }
}

TEST_F(FileNameTest, IsFileNamePluginAcceptsTheBareTableEntriesInAnyCase) {
    // The prefix may be the whole stem, so nothing has to stand between "RuxApp" and the dot.
    for (const char* name : {"RuxApp.dll", "RuxApp.a", "RuxApp.so", "RuxApp.qext", "RUXAPP.QEXT", "RuxApp.A"}) {
        EXPECT_TRUE(manager.IsFileNamePlugin(name)) << name;
    }
    // The extension must match in full: "sox" merely begins with an accepted one and "qex" is
    // merely the beginning of one.
    for (const char* name : {"", "RuxApp.", "RuxApp.x", "RuxApp.sox", "RuxApp.qex", ".so"}) {
        EXPECT_FALSE(manager.IsFileNamePlugin(name)) << name;
    }
}

TEST_F(FileNameTest, IsFileNamePluginKeepsBytesBeyondAsciiUnchanged) {
    // A hex escape takes in every hex digit that follows it, so the character after \x84 must not
    // be one. The dot here and the "u" below both end the escape.
    EXPECT_TRUE(manager.IsFileNamePlugin("RuxApp\xc3\x84.so"));  // RuxAppÄ.so
    // Ä and ä lowered by a locale would make these equal to the prefix.
    EXPECT_FALSE(manager.IsFileNamePlugin("\xc3\x84uxApp.so"));
}

TEST_F(FileNameTest, IsFileNamePluginRefusesANullName) {
    // EXPECT_THROW also accepts classes derived from std::logic_error, such as
    // std::invalid_argument.
    EXPECT_THROW(manager.IsFileNamePlugin(nullptr), std::logic_error);
}

TEST_F(FileNameTest, IsFileNameEarlyPluginDecidesTheWorkedExamples) {
    // Unlike IsFileNamePlugin, this check drops the directory part first. It then needs "x" as the
    // extension left once the last one is stripped: "RuxAppBoot.y.x.so" becomes "RuxAppBoot.y.x"
    // and passes, while "RuxAppBoot.x.y.so" leaves "y" and fails.
    const NameCase cases[] = {
        {"some/dir/RuxAppBoot.x.so", true}, {"RuxAppBoot.X.SO", true},    {"RuxApp.x.so", true},
        {"RuxAppBoot.y.x.so", true},        {"RuxAppBoot.so", false},     {"RuxAppBoot.xx.so", false},
        {"RuxAppBoot.x.y.so", false},       {"RuxAppBoot.x", false},      {"some/dir/Boot.x.so", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(manager.IsFileNameEarlyPlugin(c.name), c.expected) << c.name;
    }
}

TEST_F(FileNameTest, ToLowerChangesOnlyAsciiCapitals) {
    EXPECT_EQ(manager.ToLower(""), "");
    // The bytes 0x40 and 0x5b are the direct neighbours of 'A' and 'Z', so a range that is off by
    // one at either end shows here.
    EXPECT_EQ(manager.ToLower(std::string("\x40\x41\x5a\x5b")), std::string("\x40\x61\x7a\x5b"));

    std::string every;
    for (int byte = 0; byte < 256; ++byte) {
        every.push_back(static_cast<char>(byte));
    }
    const std::string lowered = manager.ToLower(every);
    ASSERT_EQ(lowered.size(), 256u) << "every byte is copied, NUL included";
    for (int byte = 0; byte < 256; ++byte) {
        const int expected = byte >= 'A' && byte <= 'Z' ? byte + 32 : byte;
        // Plain char may be signed, and bytes from 128 up would then compare as negative numbers.
        // The cast brings them back to 0 to 255.
        EXPECT_EQ(static_cast<unsigned char>(lowered[static_cast<std::size_t>(byte)]), expected) << "byte " << byte;
    }
    EXPECT_EQ(every.size(), 256u);
    EXPECT_EQ(every[65], 'A') << "the argument is unchanged";
}

// ---- Listing a real directory ----

// The foundation's own listing of `directory`.
std::vector<std::string> Listing(const std::string& directory) {
    // The || below stops at the first failure, so the directory is listed only into a list that
    // was constructed.
    Orv::Object<void*> list;
    if (qArrayList_Construct(list.Receive(), qItemType_String, 0, qAllocator_Application()) != StatusOk ||
        qDirectory_ListFiles(directory.c_str(), list.Get()) != StatusOk) {
        throw std::runtime_error("cannot list " + directory + ": " + qError_Reason());
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < qArrayList_Count(list.Get()); ++i) {
        // Each name is copied into its own std::string, so the result does not depend on the list,
        // which is local to this function.
        names.emplace_back(qArrayList_StringAt(list.Get(), i));
    }
    return names;
}

// Tests first fill the folder or emplace directory_, then ask the manager. Both orders work,
// because the directory is read again on each call.
class PluginPathsTest : public LoadingTestBase {
protected:
    void Add(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            Folder().AddFile(name, "");
        }
    }
    // Keeps the order of the names given, so comparing with the result checks the order of
    // discovery as well as its content.
    std::vector<std::string> Paths(const std::vector<std::string>& names) {
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            paths.push_back(Folder().PathOf(name));
        }
        return paths;
    }
    // Fills the folder with plugin names and others and points the plugin
    // directory at it.
    void FillMixedFolder() {
        // Six of these ten names are plugins and two of those are early ones. They are added in an
        // order that differs from the listing, so creation order cannot pass for listing order.
        Add({"RuxAppa.so", "Notes.txt", "RuxAppB.so", "libRuxAppTool.so", "RuxAppTool.so.1", "RUXAPP.QEXT",
             "RuxAppBoot.x.so", "ruxappGrid.Dll", "RuxAppTool.dylib", "RuxAppLate.X.SO"});
        directory_.emplace(Folder().Path());
    }

    // Optional, so that each test chooses when the plugin directory is redirected and to what. As
    // a member of the derived fixture it is destroyed before the LoadingTestBase part.
    std::optional<PluginDirectoryScope> directory_;
    LogCapture log;
};

TEST_F(PluginPathsTest, KeepsTheListingsOrderAndOnlyPluginNames) {
    FillMixedFolder();
    const std::vector<std::string> listing = Listing(Folder().Path());
    // The foundation lists byte-wise, which puts B before a: a discovery
    // that sorted by lowered names would give another order.
    const auto b = std::find(listing.begin(), listing.end(), "RuxAppB.so");
    const auto a = std::find(listing.begin(), listing.end(), "RuxAppa.so");
    // Stops the test if the listing would not tell the two orders apart, since the comparisons
    // below would then prove less than they claim.
    ASSERT_TRUE(b != listing.end() && a != listing.end() && b < a) << ::testing::PrintToString(listing);

    std::vector<std::string> expected;
    for (const std::string& name : listing) {
        // The four other names are excluded literally instead of through IsFileNamePlugin, so an
        // error in that check cannot also slip into the expectation.
        if (name != "Notes.txt" && name != "libRuxAppTool.so" && name != "RuxAppTool.so.1" &&
            name != "RuxAppTool.dylib") {
            expected.push_back(Folder().PathOf(name));
        }
    }
    EXPECT_EQ(Manager().GetAllPluginPaths(), expected);
    // The same result spelled out in byte order: 'U' sorts before 'u', '.' before 'o' (RuxAppB.so,
    // then RuxAppBoot.x.so), 'B' before 'a', and the lower-case 'r' comes last.
    EXPECT_EQ(Manager().GetAllPluginPaths(),
              Paths({"RUXAPP.QEXT", "RuxAppB.so", "RuxAppBoot.x.so", "RuxAppLate.X.SO", "RuxAppa.so",
                     "ruxappGrid.Dll"}));
    EXPECT_EQ(Manager().GetEarlyPluginPaths(), Paths({"RuxAppBoot.x.so", "RuxAppLate.X.SO"}));
    EXPECT_THAT(log.Messages(), IsEmpty()) << "discovery writes no record";
}

TEST_F(PluginPathsTest, AnEmptyDirectoryOrOneWithoutPluginsGivesNothing) {
    directory_.emplace(Folder().Path());
    EXPECT_THAT(Manager().GetAllPluginPaths(), IsEmpty());
    EXPECT_THAT(Manager().GetEarlyPluginPaths(), IsEmpty());

    // Added after the directory was set and already queried, so the next calls have to look at the
    // folder again.
    Add({"Notes.txt", "RuxAppTool.so.1", "libRuxAppTool.so", "RuxApp", "RuxAp.so"});
    EXPECT_THAT(Manager().GetAllPluginPaths(), IsEmpty());
    EXPECT_THAT(Manager().GetEarlyPluginPaths(), IsEmpty());
    EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(PluginPathsTest, SeesFilesAddedAndRemovedBetweenCalls) {
    directory_.emplace(Folder().Path());
    Add({"RuxAppOne.so"});
    EXPECT_THAT(Manager().GetAllPluginPaths(), ElementsAre(Folder().PathOf("RuxAppOne.so")));
    Add({"RuxAppTwo.x.so"});
    // With one file added and the other removed, a result kept from the first call would be wrong
    // in both directions.
    std::filesystem::remove(Folder().PathOf("RuxAppOne.so"));
    EXPECT_THAT(Manager().GetAllPluginPaths(), ElementsAre(Folder().PathOf("RuxAppTwo.x.so")));
    EXPECT_THAT(Manager().GetEarlyPluginPaths(), ElementsAre(Folder().PathOf("RuxAppTwo.x.so")));
}

TEST_F(PluginPathsTest, AMissingPluginDirectoryFailsUnderGetAllPluginPaths) {
    directory_.emplace(Folder().PathOf("does-not-exist"));
    // Both listings are expected to name GetAllPluginPaths as the failing operation, because the
    // early one gets its paths through it.
    for (const auto& list : {&OrvPlugin::PluginManager::GetAllPluginPaths,
                             &OrvPlugin::PluginManager::GetEarlyPluginPaths}) {
        try {
            (Manager().*list)();
            ADD_FAILURE() << "no exception";
        } catch (const Orv::Exception& e) {
            EXPECT_NE(e.Status(), StatusOk);
            EXPECT_STREQ(e.Operation(), "GetAllPluginPaths");
        }
    }
}

// ---- Each failing foundation call ----

struct DiscoveryFault {
    const char* function;
    // Counted from 1, starting at the qFault_Set call: the first test below already makes an
    // undisturbed listing before it sets the fault.
    int nth;
    qStatus status;
    const char* throwingOperation;          // null: no exception
    std::vector<std::string> expectedNames;  // the result when nothing is thrown
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DiscoveryFault.
void PrintTo(const DiscoveryFault& fault, std::ostream* out) {
    *out << fault.function << " call " << fault.nth << " returns " << qStatus_Name(fault.status);
}

// WithParamInterface adds the parameter to an existing fixture. Every row runs through both TEST_P
// bodies below.
class DiscoveryFaultTest : public PluginPathsTest, public ::testing::WithParamInterface<DiscoveryFault> {};

TEST_P(DiscoveryFaultTest, GetAllPluginPathsBehavesAsItsFailureTableSays) {
    const DiscoveryFault& fault = GetParam();
    Add({"RuxAppA.so", "RuxAppB.x.so", "Readme.txt"});
    directory_.emplace(Folder().Path());
    // Shows that the listing works without a fault, so a failure further down comes from the
    // injected status.
    ASSERT_EQ(Manager().GetAllPluginPaths().size(), 2u);

    qFault_Set(fault.function, fault.nth, fault.status);
    if (fault.throwingOperation == nullptr) {
        EXPECT_EQ(Manager().GetAllPluginPaths(), Paths(fault.expectedNames));
        return;
    }
    try {
        Manager().GetAllPluginPaths();
        ADD_FAILURE() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), fault.status) << qStatus_Name(e.Status());
        EXPECT_STREQ(e.Operation(), fault.throwingOperation);
    }
}

TEST_P(DiscoveryFaultTest, GetEarlyPluginPathsPassesTheSameFailuresOn) {
    const DiscoveryFault& fault = GetParam();
    Add({"RuxAppA.so", "RuxAppB.x.so", "Readme.txt"});
    directory_.emplace(Folder().Path());
    qFault_Set(fault.function, fault.nth, fault.status);
    if (fault.throwingOperation == nullptr) {
        // expectedNames describes GetAllPluginPaths, so the early result is written out here: of
        // the two plugins only RuxAppB.x.so has the inner extension.
        EXPECT_EQ(Manager().GetEarlyPluginPaths(), Paths({"RuxAppB.x.so"}));
        return;
    }
    try {
        Manager().GetEarlyPluginPaths();
        ADD_FAILURE() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), fault.status) << qStatus_Name(e.Status());
        EXPECT_STREQ(e.Operation(), fault.throwingOperation);
    }
}

// The second qPath_Combine row fails after one path was already joined, and still expects an
// exception instead of a partial list.
INSTANTIATE_TEST_SUITE_P(
    EachCall, DiscoveryFaultTest,
    ::testing::Values(DiscoveryFault{"qDirectory_Plugin", 1, StatusBufferTooSmall, "GetAllPluginPaths", {}},
                      DiscoveryFault{"qArrayList_Construct", 1, StatusOutOfMemory, "GetAllPluginPaths", {}},
                      DiscoveryFault{"qDirectory_ListFiles", 1, StatusNotFound, "GetAllPluginPaths", {}},
                      DiscoveryFault{"qPath_Combine", 1, StatusBufferTooSmall, "GetAllPluginPaths", {}},
                      DiscoveryFault{"qPath_Combine", 2, StatusError, "GetAllPluginPaths", {}},
                      // Releasing the list: ignored, the result comes back whole.
                      DiscoveryFault{"xqObject_DestroyImpl", 1, StatusError, nullptr, {"RuxAppA.so", "RuxAppB.x.so"}}),
    [](const ::testing::TestParamInfo<DiscoveryFault>& cell) {
        // Test names must be unique within the suite. Function and call number are enough for
        // these rows, but two rows that differ only in status would clash.
        return std::string(cell.param.function) + "_" + std::to_string(cell.param.nth);
    });

class EarlyNameFaultTest : public LoadingTestBase {};

TEST_F(EarlyNameFaultTest, EachFailingPathQueryOfIsFileNameEarlyPlugin) {
    const char* const early = "some/dir/RuxAppBoot.x.so";
    ASSERT_TRUE(Manager().IsFileNameEarlyPlugin(early));

    qFault_Set("qPath_BaseName", 1, StatusBufferTooSmall);
    try {
        Manager().IsFileNameEarlyPlugin(early);
        ADD_FAILURE() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), StatusBufferTooSmall);
        EXPECT_STREQ(e.Operation(), "IsFileNameEarlyPlugin");
    }

    // The library extension, the strip and the inner extension: each makes it no early plugin.
    for (const auto& [function, nth] : {std::pair<const char*, int>{"qPath_Extension", 1},
                                        {"qPath_StripExtension", 1}, {"qPath_Extension", 2}}) {
        // Removes the fault of the previous round so that only one is active. Call 1 of
        // qPath_Extension reads "so" from the base name, and call 2 reads "x" after the strip has
        // left "RuxAppBoot.x".
        qFault_Clear();
        qFault_Set(function, nth, StatusError);
        EXPECT_FALSE(Manager().IsFileNameEarlyPlugin(early)) << function << " " << nth;
    }
    qFault_Clear();
    qFault_Set("qPath_Extension", 1, StatusError);
    // This name is a plugin when the query works, so a failed extension query reads as "no plugin"
    // here too and is not thrown.
    EXPECT_FALSE(Manager().IsFileNamePlugin("RuxAppBoot.so"));
}

TEST_F(EarlyNameFaultTest, AFailingBaseNameQueryLeavesGetEarlyPluginPaths) {
    TempDirectory& folder = Folder();
    folder.AddFile("RuxAppB.x.so", "");
    const PluginDirectoryScope directory(folder.Path());
    // Set after the folder and directory are ready, so the setup cannot use up the fault. The
    // listing itself succeeds and the exception comes from the early filter, which is why the
    // operation is not GetAllPluginPaths.
    qFault_Set("qPath_BaseName", 1, StatusBufferTooSmall);
    try {
        Manager().GetEarlyPluginPaths();
        ADD_FAILURE() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), StatusBufferTooSmall);
        EXPECT_STREQ(e.Operation(), "IsFileNameEarlyPlugin");
    }
}

}  // namespace
}  // namespace LoadingTest
