// A plugin directory is outside input: next to good plugins it may hold
// anything named like a plugin. LoadAll attempts each file; none may hang
// or crash the host, each failure names its reason, the good ones load.
#include "LoadingSupport.h"

#include <LoadingFixtures.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace LoadingTest {
namespace {

using OrvPlugin::CheckExact;
using ::testing::IsEmpty;

// One row of the directory: a file that must fail to load, the status shown to the user, and the
// words that explain it.
struct HostileFile {
    std::string path;
    qStatus status;
    std::vector<std::string> reason;  // words the log of its failure must hold
};

// A file that anyone may replace is code that anyone may have written.
std::string WritableByAll(const std::string& path) {
    // Gives read and write to everyone and execute to nobody: 0777 without 0111 is 0666, the mode
    // quoted in the expected reason. Setting the permissions explicitly makes the result
    // independent of the umask.
    std::filesystem::permissions(path, std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                           ~std::filesystem::perms::group_exec & ~std::filesystem::perms::others_exec);
    // Returned so that the call can wrap AddCopy inside the table below.
    return path;
}

class HostileDirectoryTest : public LoadingTestBase {
protected:
    LogCapture log;
};

// The records written between "Loading plugin at <path>" and the next
// "Loading plugin at", or the end.
std::string RecordsOfOneLoad(const std::vector<Orv::Logging::Record>& records, const std::string& path) {
    // Gives one string with a newline after each record, beginning with the announcement itself.
    // It is empty if the path was never announced, which the caller takes as "not attempted".
    const std::string start = "Loading plugin at " + path;
    std::string text;
    bool inside = false;
    for (const auto& record : records) {
        // rfind with position 0 tests for a prefix. Each announcement switches the collection on
        // or off; the comparison uses the whole message, so a path that merely begins like another
        // does not match.
        if (record.message.rfind("Loading plugin at ", 0) == 0) {
            inside = record.message == start;
        }
        if (inside) {
            text += record.message + "\n";
        }
    }
    return text;
}

TEST_F(HostileDirectoryTest, LoadAllAttemptsEachFileAndRegistersOnlyTheGoodOnes) {
    TempDirectory& folder = Folder();
    const std::string goodOne = folder.AddCopy(Fixtures::AllEntryPoints, "RuxAppGoodOne.so");
    const std::string goodTwo = folder.AddCopy(Fixtures::WithoutDestroy, "RuxAppGoodTwo.so");

    // Operation and status as they appear in the log, up to the point where the reason starts. The
    // reason check below depends on this ending exactly there.
    const std::string openFailure = "Load: StatusNotFound: ";
    const std::vector<HostileFile> hostile = {
        {folder.AddDirectory("RuxAppDirectory.so"), StatusNotFound, {openFailure}},
        {folder.AddFifo("RuxAppFifo.so"), StatusNotFound, {openFailure}},
        {folder.AddSymlink("RuxAppDangling.so", folder.PathOf("nowhere/RuxAppMissing.so")), StatusNotFound,
         {openFailure}},
        {folder.AddSymlink("RuxAppLoop.so", folder.PathOf("RuxAppLoop.so")), StatusNotFound, {openFailure}},
        {folder.AddFile("RuxAppEmpty.so", ""), StatusNotFound, {openFailure}},
        {folder.AddFile("RuxAppText.so", "#!/bin/sh\necho I am no library\n"), StatusNotFound,
         {openFailure, "not an ELF file"}},
        {folder.AddTruncatedModule(Fixtures::AllEntryPoints, "RuxAppTruncated.so"), StatusNotFound,
         {openFailure, "truncated"}},
        {AddForeignArchModule(folder, "RuxAppForeign.so"), StatusNotFound,
         {openFailure, ForeignMachineName(), HostMachineName()}},
        {folder.AddCopy(Fixtures::NeedsAbsentDependency, "RuxAppNeedsAbsent.so"), StatusNotFound,
         {openFailure, Fixtures::AbsentDependencyName}},
        {folder.AddCopy(Fixtures::NoEntryPoints, "RuxAppNoEntryPoints.so"), StatusVersion,
         {"Failed to find plugin version function (StatusNotFound)."}},
        {WritableByAll(folder.AddCopy(Fixtures::AllEntryPoints, "RuxAppWritableByAll.so")), StatusUntrusted,
         {"Load: StatusUntrusted: ", folder.PathOf("RuxAppWritableByAll.so") + " is writable by others (mode 0666)"}},
    };
    const PluginDirectoryScope directory(folder.Path());
    // Eleven hostile entries and two good ones make 13. The directory, the fifo and the dangling
    // links count as well, so listing goes by name and leaves it to the load to refuse them.
    ASSERT_EQ(Manager().GetAllPluginPaths().size(), hostile.size() + 2) << "every file is named like a plugin";

    // False reports that at least one file failed; no exception comes out, and the good files must
    // be registered all the same.
    EXPECT_FALSE(Manager().LoadAll(CheckExact));

    // Collected only for the failure message, so that a wrong count shows which files were
    // registered.
    std::vector<std::string> registered;
    for (unsigned long long i = 0; i < Manager().Count(); ++i) {
        registered.push_back(Manager().InfoAt(i).path);
    }
    ASSERT_EQ(Manager().Count(), 2u) << ::testing::PrintToString(registered);
    EXPECT_EQ(Manager().InfoAt(0).path, goodOne);
    EXPECT_EQ(Manager().InfoAt(1).path, goodTwo);

    const auto records = log.Records();
    std::size_t caughtByLoadAll = 0;
    for (const auto& record : records) {
        // The report of a single failed load uses the same message, so the operation is needed to
        // count just the exceptions that LoadAll caught, one for each hostile file.
        if (record.operation == "LoadAll" && record.message == "EXCEPTION THROWN: ") {
            ++caughtByLoadAll;
        }
    }
    EXPECT_EQ(caughtByLoadAll, hostile.size());

    for (const HostileFile& file : hostile) {
        // Adds the path to each failure reported in this pass; otherwise it would be unclear which
        // file was meant.
        SCOPED_TRACE(file.path);
        const std::string text = RecordsOfOneLoad(records, file.path);
        ASSERT_FALSE(text.empty()) << "not attempted";
        EXPECT_NE(text.find(UserMessage(file.status, file.path)), std::string::npos) << text;
        for (const std::string& word : file.reason) {
            EXPECT_NE(text.find(word), std::string::npos) << "'" << word << "' not in:\n" << text;
        }
        // A reason follows the operation and status, not just the status.
        const std::size_t at = text.find(openFailure);
        // Files refused for another cause, such as a version function that is not found, do not
        // contain this prefix and skip the check.
        if (at != std::string::npos) {
            // The index stays in range because each collected record ends with a newline. Finding
            // that newline directly after the prefix means that the reason was empty.
            EXPECT_NE(text[at + openFailure.size()], '\n') << "no reason given:\n" << text;
        }
        EXPECT_FALSE(IsMapped(file.path));
    }
    EXPECT_TRUE(IsMapped(goodOne));
    EXPECT_TRUE(IsMapped(goodTwo));
}

// Loads the file directly, without LoadAll, so the nested exception can be examined too. The
// reason has to name both machines, the module's and the host's.
TEST_F(HostileDirectoryTest, AWrongArchitectureModuleFailsWithTheArchitectureMessageAndItsReason) {
    const std::string foreign = AddForeignArchModule(Folder(), "RuxAppForeign.so");
    const NestedFailure failure = CatchNested([&] { Manager().Load(foreign.c_str(), CheckExact); });
    const InnerFailure inner{StatusNotFound, "Load", std::nullopt, {ForeignMachineName(), HostMachineName()}};
    ExpectLoadFailure(failure, foreign, inner);
    const std::size_t report = log.Find("EXCEPTION THROWN: ");
    ASSERT_NE(report, std::string::npos);
    ExpectFailureReport(log.Records(), report, inner, "PluginManager", UserMessage(StatusNotFound, foreign));
    EXPECT_EQ(Manager().Count(), 0u);
}

TEST_F(HostileDirectoryTest, AnUntrustedModuleIsRefusedWithTheTrustChecksReasonInTheUserRecord) {
    const std::string exposed = WritableByAll(Folder().AddCopy(Fixtures::AllEntryPoints, "RuxAppExposed.so"));
    // The check is called on its own first to obtain its reason, which is copied at once, before
    // the load below can set another. The load must then carry that same text.
    ASSERT_EQ(qDynamicLib_CheckTrust(exposed.c_str()), StatusUntrusted);
    const std::string reason = qError_Reason();
    ASSERT_NE(reason.find(exposed), std::string::npos) << reason;

    const NestedFailure failure = CatchNested([&] { Manager().Load(exposed.c_str(), CheckExact); });
    const InnerFailure inner{StatusUntrusted, "Load", std::nullopt, {reason}};
    ExpectLoadFailure(failure, exposed, inner);
    const std::size_t report = log.Find("EXCEPTION THROWN: ");
    ASSERT_NE(report, std::string::npos);
    // Unlike the other failures, a refusal repeats the reason in the record meant for the user, so
    // the expected message takes it as a third argument.
    ExpectFailureReport(log.Records(), report, inner, "PluginManager", RefusalUserMessage(StatusUntrusted, exposed, reason));
    // Other modules trace "loaded" as soon as they are opened; an empty trace shows that the
    // refusal comes before that.
    EXPECT_THAT(Trace(), IsEmpty()) << "none of its code ran";
    EXPECT_EQ(Manager().Count(), 0u);
}

// Joined with the directory, this name needs more than the 512 characters
// that paths are built in. Listing the directory fails with a clear status
// instead of cutting it to some other path; loading the directory reports
// that file and still loads the others.
TEST_F(HostileDirectoryTest, ANameWhoseFullPathDoesNotFitFailsWithAClearStatus) {
    std::string deep = Folder().Path();
    // Each pass adds 41 characters, so from a short starting path the result is between 300 and
    // 340 long. Several short directories are used because a single name is limited in length by
    // the file system.
    while (deep.size() < 300) {
        deep += "/" + std::string(40, 'd');
    }
    std::filesystem::create_directories(deep);
    // 6 + 220 + 3 = 229 characters, which is within the usual limit of 255 for one name. With the
    // directory and a slash the full path has at least 300 + 1 + 229 = 530.
    const std::string name = "RuxApp" + std::string(220, 'n') + ".so";
    const std::string full = deep + "/" + name;
    // 511 characters and the terminating null fill a buffer of 512, so only a longer path shows
    // the failure.
    ASSERT_GT(full.size(), 511u);
    ASSERT_LT(deep.size(), 512u) << "the directory itself must fit";
    std::filesystem::copy_file(Fixtures::AllEntryPoints, full);
    const std::string good = deep + "/RuxAppGood.so";
    std::filesystem::copy_file(Fixtures::WithoutDestroy, good);
    const PluginDirectoryScope directory(deep);

    // Both listings are tried through member pointers. Both must report "GetAllPluginPaths" as the
    // operation, the early one included.
    for (const auto& list : {&OrvPlugin::PluginManager::GetAllPluginPaths,
                             &OrvPlugin::PluginManager::GetEarlyPluginPaths}) {
        try {
            (Manager().*list)();
            ADD_FAILURE() << "no exception";
        } catch (const Orv::Exception& e) {
            EXPECT_EQ(e.Status(), StatusBufferTooSmall) << qStatus_Name(e.Status());
            EXPECT_STREQ(e.Operation(), "GetAllPluginPaths");
        }
    }

    // The same name that makes the listings throw costs LoadAll only that one file.
    EXPECT_FALSE(Manager().LoadAll(CheckExact));
    ASSERT_EQ(Manager().Count(), 1u);
    EXPECT_EQ(Manager().InfoAt(0).path, good);
    const auto records = log.Records();
    const std::size_t caught = log.Find("EXCEPTION THROWN: ");
    ASSERT_NE(caught, std::string::npos);
    EXPECT_EQ(records[caught].operation, "LoadAll");
    // The status and the file's name stand in the record after the caught one, so that record must
    // exist before it is read.
    ASSERT_LT(caught + 1, records.size());
    EXPECT_NE(records[caught + 1].message.find("StatusBufferTooSmall"), std::string::npos) << records[caught + 1].message;
    EXPECT_NE(records[caught + 1].message.find(name), std::string::npos) << records[caught + 1].message;
    // Only the good file may be announced. An announcement with any other path would mean that the
    // long one was cut short and then tried.
    for (const std::string& message : log.Messages()) {
        if (message.rfind("Loading plugin at ", 0) == 0) {
            EXPECT_EQ(message, "Loading plugin at " + good);
        }
    }
}

}  // namespace
}  // namespace LoadingTest
