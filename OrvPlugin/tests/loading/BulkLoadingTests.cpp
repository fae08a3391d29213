// Loading a whole plugin directory, and early plugins held open apart from
// the registry, on real temporary directories of real modules.
#include "LoadingSupport.h"

#include <LoadingFixtures.h>
#include <support/PageCache.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qFault.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace LoadingTest {
namespace {

using Orv::Logging::LogError;
using Orv::Logging::LogInfo;
using Orv::Logging::LogWarning;
using OrvPlugin::AllowAll;
using OrvPlugin::BlockAll;
using OrvPlugin::CheckExact;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Fixture for tests that work on a plugin directory of their own. A test first fills the temporary
// folder with Add, or calls UseEmptyFolder, then runs LoadAll or LoadEarlyPlugins through the base
// class's Manager(). Results are read from three places: the registry, the captured log records,
// and the trace that the modules and the listener write.
class BulkTest : public LoadingTestBase {
protected:
    // Copies `fixture` into the plugin directory as `name`.
    std::string Add(const char* fixture, const std::string& name) {
        // Only the first Add of a test points the plugin directory at the folder. Later copies
        // land in the folder already in use, so the scope object is not rebuilt for each file.
        if (!directory_) {
            directory_.emplace(Folder().Path());
        }
        return Folder().AddCopy(fixture, name);
    }
    // For tests that need the directory in place but no file in it. Without this call or an Add,
    // directory_ stays empty and the plugin directory is not redirected to the folder.
    void UseEmptyFolder() { directory_.emplace(Folder().Path()); }

    // Picks the messages of one operation and keeps the order in which they were written. Needed
    // where a test cares about the records of one manager method and not about what else was
    // logged in between.
    std::vector<std::string> MessagesOf(const std::string& operation) const {
        std::vector<std::string> messages;
        for (const auto& record : log.Records()) {
            if (record.operation == operation) {
                messages.push_back(record.message);
            }
        }
        return messages;
    }

    std::vector<std::string> ListenerEvents() const { return EventsOf("listener"); }

    // Held in an optional so that a test that adds no file can leave the plugin directory alone.
    // Members are destroyed in reverse order and before the base class, so the log capture ends
    // first, then this scope, and only then whatever the base fixture owns.
    std::optional<PluginDirectoryScope> directory_;
    LogCapture log;
};

// Expects, from `from` on, the record LoadAll or LoadEarlyPlugins writes for
// a caught exception: "EXCEPTION THROWN: ", the exception (the first record
// containing `exceptionText`), then its back trace. Returns the index after.
std::size_t ExpectCaughtRecords(const std::vector<Orv::Logging::Record>& records, std::size_t from,
                                const std::string& operation, const std::string& exceptionText) {
    // EXPECT rather than ASSERT, because the function returns a value and gtest's ASSERT macros
    // only work in functions returning void. The plain if below does the stopping, so a log that
    // is too short gives a failed expectation and not a read past the end.
    EXPECT_LT(from, records.size());
    if (from >= records.size()) {
        return from;
    }
    ExpectRecord(records[from], LogError, operation, "EXCEPTION THROWN: ");
    std::size_t next = from + 1;
    EXPECT_LT(next, records.size());
    // Only the first exception record is searched for the text. With `from` 1, the header is
    // records[1] and the text must be in records[2], which is why callers read records[2] for
    // further details.
    if (next < records.size()) {
        EXPECT_EQ(records[next].operation, "LogException");
        EXPECT_NE(records[next].message.find(exceptionText), std::string::npos)
            << "'" << exceptionText << "' not in: " << records[next].message;
    }
    // One caught exception may take several records, since nested exceptions are logged one by one
    // after the outer one. All of them are passed over, however deep the nesting.
    while (next < records.size() && records[next].operation == "LogException") {
        ++next;
    }
    // At least one back trace record is required, while the loop after it accepts any further
    // number. For a header at 1, an exception at 2 and back traces at 3 to 5, the function returns
    // 6, the first record that belongs to something else.
    EXPECT_LT(next, records.size());
    if (next < records.size()) {
        EXPECT_EQ(records[next].operation, "LogBackTrace");
    }
    while (next < records.size() && records[next].operation == "LogBackTrace") {
        ++next;
    }
    return next;
}

TEST_F(BulkTest, AnEmptyDirectoryUnloadsEverythingAndLoadsNothing) {
    UseEmptyFolder();
    // This module is loaded from its own path outside the plugin directory. LoadAll must unload it
    // all the same, although its listing will not find it again.
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    // Added after the load, so the listener's trace starts with the unload and holds no "Loaded"
    // event.
    Manager().LoadEvent().push_back(TracingListener());

    EXPECT_TRUE(Manager().LoadAll(CheckExact));
    EXPECT_EQ(Manager().Count(), 0u);
    EXPECT_THAT(ListenerEvents(), ElementsAre("listener: Unloading Fixture AllEntryPoints"));
    EXPECT_FALSE(IsMapped(Fixtures::AllEntryPoints));

    log.Clear();
    // The same empty directory gives success here too: finding no early plugin is not a failure,
    // and the unload that follows has no entry to log.
    EXPECT_TRUE(Manager().LoadEarlyPlugins());
    Manager().UnloadEarlyPlugins();
    EXPECT_THAT(log.Messages(), IsEmpty()) << "no early plugin, no record";
}

TEST_F(BulkTest, LoadAllTwiceUnloadsWhatTheFirstLoadedAndLoadsAgain) {
    const std::string a = Add(Fixtures::AllEntryPoints, "RuxAppA.so");
    const std::string b = Add(Fixtures::WithoutDestroy, "RuxAppB.so");
    Manager().LoadEvent().push_back(TracingListener());

    EXPECT_TRUE(Manager().LoadAll(CheckExact));
    ASSERT_EQ(Manager().Count(), 2u);
    // The registry follows the directory listing, so the index of an entry tells its place in the
    // listing: RuxAppA.so is 0 and RuxAppB.so is 1.
    EXPECT_EQ(Manager().InfoAt(0).path, a);
    EXPECT_EQ(Manager().InfoAt(1).path, b);
    EXPECT_THAT(ListenerEvents(),
                ElementsAre("listener: Loaded Fixture AllEntryPoints", "listener: Loaded Fixture WithoutDestroy"));

    // Drops the events of the first round, so that the next check sees the second LoadAll alone.
    Trace().clear();
    EXPECT_TRUE(Manager().LoadAll(CheckExact));
    // Unloading runs backwards through the registry, B before A, and is complete before the first
    // file is loaded again. Loading then runs forwards, A before B.
    EXPECT_THAT(ListenerEvents(),
                ElementsAre("listener: Unloading Fixture WithoutDestroy", "listener: Unloading Fixture AllEntryPoints",
                            "listener: Loaded Fixture AllEntryPoints", "listener: Loaded Fixture WithoutDestroy"));
    ASSERT_EQ(Manager().Count(), 2u);
    EXPECT_EQ(Manager().InfoAt(0).path, a);
    EXPECT_EQ(Manager().InfoAt(1).path, b);
}

// The parameter says whether the good file comes first in the listing. Running both orders shows
// that a failure neither stops the files after it nor undoes those before it.
class GoodAndBrokenTest : public BulkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GoodAndBrokenTest, BothAreAttemptedInListingOrderAndTheGoodOneRegistered) {
    const bool goodFirst = GetParam();
    // The file names decide the order. With goodFirst true the good module is RuxAppA.so and the
    // broken one RuxAppB.so; with false the names are swapped.
    const std::string good = Add(Fixtures::AllEntryPoints, goodFirst ? "RuxAppA.so" : "RuxAppB.so");
    const std::string broken = Add(Fixtures::NotALibrary, goodFirst ? "RuxAppB.so" : "RuxAppA.so");

    // A single failed file makes the result false, yet the files that did load stay registered.
    // The return value therefore says "all loaded", not "something loaded".
    EXPECT_FALSE(Manager().LoadAll(CheckExact));
    ASSERT_EQ(Manager().Count(), 1u);
    EXPECT_EQ(Manager().InfoAt(0).path, good);

    // `first` is the record of whichever file is named RuxAppA.so, `second` that of RuxAppB.so.
    // Both must exist, which shows that both files were attempted, and their positions give the
    // order.
    const std::size_t first = log.Find("Loading plugin at " + (goodFirst ? good : broken));
    const std::size_t second = log.Find("Loading plugin at " + (goodFirst ? broken : good));
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);

    const auto records = log.Records();
    // The user-facing record is written while Load reports the failure; LoadAll's own report of
    // the rethrown exception follows directly. That is why the caught records are expected from
    // user + 1.
    const std::size_t user = log.Find(UserMessage(StatusNotFound, broken));
    ASSERT_NE(user, std::string::npos);
    const std::size_t after = ExpectCaughtRecords(records, user + 1, "LoadAll", FinalMessage(broken));
    // The nested exception is logged one level deeper, with its reason.
    bool nestedLogged = false;
    // user + 1 is the header and user + 2 the outer exception. The outer record does not count as
    // nested, because a match must start with two spaces, which rfind with position 0 tests.
    // `after` is exclusive, so records of the next file are not searched.
    for (std::size_t i = user + 2; i < after; ++i) {
        if (records[i].operation == "LogException" && records[i].message.rfind("  ", 0) == 0 &&
            records[i].message.find("not an ELF file") != std::string::npos) {
            nestedLogged = true;
        }
    }
    EXPECT_TRUE(nestedLogged);
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, GoodAndBrokenTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& cell) {
                             return cell.param ? "GoodFirst" : "BrokenFirst";
                         });

TEST_F(BulkTest, BlockAllUnloadsEverythingAndSkipsEveryFile) {
    const std::string a = Add(Fixtures::AllEntryPoints, "RuxAppA.so");
    const std::string b = Add(Fixtures::WithoutDestroy, "RuxAppB.so");
    // Registers a module from outside the directory before the log and trace are cleared, so that
    // LoadAll has something to unload and the checks below see only what LoadAll did.
    Manager().Load(Fixtures::WithoutSetHostInfo, CheckExact);
    log.Clear();
    Trace().clear();

    // A file skipped by policy is not a failed file, so the result is true although nothing was
    // loaded.
    EXPECT_TRUE(Manager().LoadAll(BlockAll));
    EXPECT_EQ(Manager().Count(), 0u);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(log.Messages());
    ExpectRecord(records[0], LogWarning, "Load", "Policy = Block All, load plugin " + a + " skipped.");
    ExpectRecord(records[1], LogWarning, "Load", "Policy = Block All, load plugin " + b + " skipped.");
    // The trace holds nothing but the unloading of the earlier module. No event of either file in
    // the directory appears, so skipping happens without running any of their code.
    EXPECT_THAT(Trace(), ElementsAre("WithoutSetHostInfo: Destroy", "WithoutSetHostInfo: plugin destroyed",
                                     "WithoutSetHostInfo: unloaded"));
}

TEST_F(BulkTest, AnEarlyPluginWithoutEntryPointsIsHeldOpenButFailsInLoadAll) {
    // Both files lie in the same directory, but only the one ending in .x.so is picked up by
    // LoadEarlyPlugins. LoadAll attempts both.
    const std::string boot = Add(Fixtures::EarlyOnly, "RuxAppBoot.x.so");
    const std::string good = Add(Fixtures::AllEntryPoints, "RuxAppGood.so");

    EXPECT_TRUE(Manager().LoadEarlyPlugins());
    EXPECT_THAT(MessagesOf("LoadEarlyPlugins"), ElementsAre("Loading early plugin at " + boot));
    ExpectRecord(log.Records().at(0), LogInfo, "LoadEarlyPlugins", "Loading early plugin at " + boot);
    EXPECT_TRUE(IsMapped(boot));
    EXPECT_EQ(Manager().Count(), 0u) << "an early plugin is no registry entry";
    EXPECT_THAT(Trace(), ElementsAre("EarlyOnly: loaded")) << "no entry point of an early plugin is called";

    struct Attempt {
        OrvPlugin::PluginLoadPolicy policy;
        InnerFailure inner;
    };
    // The same file fails at a different step under each policy. CheckExact asks for the version
    // function first and ends with StatusVersion; AllowAll gets past that and fails on the entry
    // function with StatusNotFound. The status in turn selects the user-facing message.
    for (const Attempt& attempt :
         {Attempt{CheckExact, {StatusVersion, "Load", "Failed to find plugin version function (StatusNotFound).", {}}},
          Attempt{AllowAll, {StatusNotFound, "Load", "Failed to find plugin entry function (StatusNotFound)", {}}}}) {
        SCOPED_TRACE(OrvPlugin::PluginLoadPolicy_Name(attempt.policy));
        log.Clear();
        EXPECT_FALSE(Manager().LoadAll(attempt.policy));
        // Still one entry in the second round, because each LoadAll empties the registry before it
        // loads RuxAppGood.so again.
        ASSERT_EQ(Manager().Count(), 1u);
        EXPECT_EQ(Manager().InfoAt(0).path, good);
        EXPECT_NE(log.Find(UserMessage(attempt.inner.status, boot)), std::string::npos)
            << ::testing::PrintToString(log.Messages());
        EXPECT_TRUE(IsMapped(boot)) << "Load closes only its own handle";
    }

    log.Clear();
    Manager().UnloadEarlyPlugins();
    EXPECT_THAT(log.Messages(), ElementsAre("Unloading early plugin at " + boot));
    ExpectRecord(log.Records().at(0), LogInfo, "UnloadEarlyPlugins", "Unloading early plugin at " + boot);
    EXPECT_FALSE(IsMapped(boot));
    // Closing the early handles leaves the registered plugin alone, so the count is the same as
    // before the call.
    EXPECT_EQ(Manager().Count(), 1u);
}

TEST_F(BulkTest, AnEarlyPluginThatIsAlsoAFullPluginIsInBoth) {
    const std::string boot = Add(Fixtures::EarlyFull, "RuxAppBoot.x.so");
    // Opening the file as an early plugin only maps it. LoadAll then opens the same file a second
    // time and calls its entry points, so from there on two handles keep the module mapped.
    EXPECT_TRUE(Manager().LoadEarlyPlugins());
    EXPECT_THAT(Trace(), ElementsAre("EarlyFull: loaded"));
    EXPECT_TRUE(Manager().LoadAll(CheckExact));
    ASSERT_EQ(Manager().Count(), 1u);
    EXPECT_EQ(Manager().InfoAt(0).path, boot);
    EXPECT_STREQ(Manager().At(0)->Name(), "Fixture EarlyFull");

    Manager().UnloadEarlyPlugins();
    EXPECT_TRUE(IsMapped(boot)) << "the registry entry still holds the module";
    EXPECT_EQ(Manager().Count(), 1u);
    // The early handle is already closed, so this unload gives up the last handle and the module
    // leaves the process.
    Manager().Unload(0);
    EXPECT_FALSE(IsMapped(boot));
}

TEST_F(BulkTest, TeardownClosesEarlyPluginsAfterTheRegistry) {
    Add(Fixtures::EarlyOnly, "RuxAppBoot.x.so");
    Add(Fixtures::AllEntryPoints, "RuxAppGood.so");
    EXPECT_TRUE(Manager().LoadEarlyPlugins());
    // False because the early file has no entry points. RuxAppGood.so is registered nevertheless,
    // which gives the teardown one registry entry and one early handle to put in order.
    EXPECT_FALSE(Manager().LoadAll(CheckExact));
    ASSERT_EQ(Manager().Count(), 1u);

    Trace().clear();
    DestroyManager();
    EXPECT_THAT(Trace(), ElementsAre("AllEntryPoints: Destroy", "AllEntryPoints: plugin destroyed",
                                     "AllEntryPoints: unloaded", "EarlyOnly: unloaded"));
}

TEST_F(BulkTest, LoadEarlyPluginsTwiceHoldsTwoHandlesAndUnloadClosesBoth) {
    const std::string boot = Add(Fixtures::EarlyOnly, "RuxAppBoot.x.so");
    EXPECT_TRUE(Manager().LoadEarlyPlugins());
    EXPECT_TRUE(Manager().LoadEarlyPlugins());
    EXPECT_THAT(MessagesOf("LoadEarlyPlugins"),
                ElementsAre("Loading early plugin at " + boot, "Loading early plugin at " + boot));

    log.Clear();
    // From here each captured record also notes whether this file was mapped at the moment the
    // record was written. That makes the state between the two closes visible.
    log.Watch(boot);
    Manager().UnloadEarlyPlugins();
    EXPECT_THAT(log.Messages(), ElementsAre("Unloading early plugin at " + boot, "Unloading early plugin at " + boot));
    // The record for an entry comes before its close. When the second record is written, the first
    // handle is already closed, so the module can only be mapped through the second one.
    ASSERT_EQ(log.Captured().size(), 2u);
    EXPECT_TRUE(log.Captured()[1].watchedMapped) << "the second handle was still open";
    EXPECT_FALSE(IsMapped(boot));

    // The entries stay, emptied: logged again, nothing closed again.
    log.Clear();
    Trace().clear();
    Manager().UnloadEarlyPlugins();
    EXPECT_THAT(log.Messages(), ElementsAre("Unloading early plugin at " + boot, "Unloading early plugin at " + boot));
    EXPECT_THAT(Trace(), IsEmpty());
}

// No plugin directory is set up here, since unloading works from the manager's own entries and has
// no need to list files.
TEST_F(BulkTest, UnloadEarlyPluginsWithoutEntriesWritesNothing) {
    Manager().UnloadEarlyPlugins();
    EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(BulkTest, EarlyPluginsAndTheRegistryLeaveEachOtherAlone) {
    const std::string boot = Add(Fixtures::EarlyOnly, "RuxAppBoot.x.so");
    EXPECT_TRUE(Manager().LoadEarlyPlugins());
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    Manager().LoadEvent().push_back(TracingListener());

    Manager().UnloadAll("");
    EXPECT_TRUE(IsMapped(boot)) << "UnloadAll closed an early plugin";
    EXPECT_FALSE(IsMapped(Fixtures::AllEntryPoints));

    // UnloadAll removed the registry entry, so the module is loaded again to have something that
    // must survive UnloadEarlyPlugins. The trace is cleared only afterwards, because the listener
    // hears of this load.
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    Trace().clear();
    Manager().UnloadEarlyPlugins();
    EXPECT_FALSE(IsMapped(boot));
    EXPECT_EQ(Manager().Count(), 1u);
    EXPECT_TRUE(IsMapped(Fixtures::AllEntryPoints));
    EXPECT_THAT(Trace(), ElementsAre("EarlyOnly: unloaded")) << "no listener hears of early plugins";
}

TEST_F(BulkTest, AnEarlyPluginThatCannotBeOpenedIsCountedAndTheNextStillOpened) {
    // The names put the broken file first, so that opening the second one proves the loop went on
    // after the failure.
    const std::string broken = Add(Fixtures::NotALibrary, "RuxAppA.x.so");
    const std::string boot = Add(Fixtures::EarlyOnly, "RuxAppB.x.so");

    EXPECT_FALSE(Manager().LoadEarlyPlugins());
    const auto records = log.Records();
    ASSERT_FALSE(records.empty());
    ExpectRecord(records[0], LogInfo, "LoadEarlyPlugins", "Loading early plugin at " + broken);
    const std::size_t next = ExpectCaughtRecords(records, 1, "LoadEarlyPlugins", "in LoadEarlyPlugins");
    // The search started at 1, so a result above 2 guarantees that records[2], the exception
    // itself, exists and can be read below.
    ASSERT_GT(next, 2u);
    // The status and the reason are both expected in this one record. It differs from a failure in
    // LoadAll, where the reason stands in a nested exception logged on its own.
    EXPECT_NE(records[2].message.find("StatusNotFound (-999)"), std::string::npos) << records[2].message;
    EXPECT_NE(records[2].message.find("not an ELF file"), std::string::npos) << records[2].message;
    ASSERT_LT(next, records.size());
    ExpectRecord(records[next], LogInfo, "LoadEarlyPlugins", "Loading early plugin at " + boot);
    // A successful open writes its "Loading" record and nothing more, so that record must be the
    // last one.
    EXPECT_EQ(next + 1, records.size());
    EXPECT_TRUE(IsMapped(boot));

    log.Clear();
    Manager().UnloadEarlyPlugins();
    EXPECT_THAT(log.Messages(), ElementsAre("Unloading early plugin at " + boot)) << "no entry for the broken file";
}

TEST_F(BulkTest, AnUnsignedEarlyPluginUnderSignatureWarnOpensAfterOneWarning) {
    const std::string boot = Add(Fixtures::EarlyOnly, "RuxAppBoot.x.so");
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureWarn), StatusOk);
    // The result is kept and the policy put back to SignatureOff before anything is checked. A
    // failing ASSERT leaves the test at once and would otherwise carry the warning policy into the
    // tests after it.
    const bool opened = Manager().LoadEarlyPlugins();
    qDynamicLib_SetSignaturePolicy(SignatureOff);

    EXPECT_TRUE(opened);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(log.Messages());
    ExpectRecord(records[0], LogInfo, "LoadEarlyPlugins", "Loading early plugin at " + boot);
    ExpectRecord(records[1], LogWarning, "LoadEarlyPlugins",
                 "Opened without a valid signature: " + boot + ": " + NoSignatureReason);
    EXPECT_TRUE(IsMapped(boot));
    Manager().UnloadEarlyPlugins();
}

TEST_F(BulkTest, AnEarlyPluginInADirectoryOthersMayWriteToIsNeverOpened) {
    const std::string boot = Add(Fixtures::EarlyOnly, "RuxAppBoot.x.so");
    // The plugin file itself is unchanged; only the directory around it is opened up for writing
    // by others. That alone has to be enough to refuse the file.
    ASSERT_EQ(chmod(Folder().Path().c_str(), 0777), 0);

    EXPECT_FALSE(Manager().LoadEarlyPlugins());
    EXPECT_THAT(Trace(), IsEmpty()) << "none of its code ran";
    EXPECT_FALSE(IsMapped(boot));
    const auto records = log.Records();
    // Record 0 announces the file, 1 is the exception header and 2 the exception. All three must
    // exist before they are indexed.
    ASSERT_GT(records.size(), 2u);
    ExpectRecord(records[0], LogInfo, "LoadEarlyPlugins", "Loading early plugin at " + boot);
    ExpectCaughtRecords(records, 1, "LoadEarlyPlugins", "in LoadEarlyPlugins");
    EXPECT_NE(records[2].message.find("StatusUntrusted (-998)"), std::string::npos) << records[2].message;
    EXPECT_NE(records[2].message.find(Folder().Path() + " is writable by others (mode 0777)"), std::string::npos)
        << records[2].message;

    log.Clear();
    Manager().UnloadEarlyPlugins();
    EXPECT_THAT(log.Messages(), IsEmpty());
    // Gives the folder back to its owner alone after the refusal has been checked.
    ASSERT_EQ(chmod(Folder().Path().c_str(), 0700), 0);
}

// An early plugin is judged with what else it maps: a library its run path
// finds in a directory others may write to keeps it from being opened.
TEST_F(BulkTest, AnEarlyPluginWhoseRunPathLeadsWhereOthersMayWriteIsNeverOpened) {
    const std::string boot = Add(Fixtures::EarlyRunPath, "RuxAppRunPath.x.so");
    const std::string ww = Folder().Path() + "/ww";
    ASSERT_EQ(mkdir(ww.c_str(), 0777), 0);
    // mkdir applies the process umask to its mode, so 0777 may come out as 0755, for instance
    // under umask 022. The separate chmod makes the directory really writable by others.
    ASSERT_EQ(chmod(ww.c_str(), 0777), 0);
    std::filesystem::copy_file(Fixtures::RunPathDependency, ww + "/" + Fixtures::RunPathDependencyName);

    EXPECT_FALSE(Manager().LoadEarlyPlugins());
    EXPECT_THAT(Trace(), IsEmpty()) << "none of its code ran";
    EXPECT_FALSE(IsMapped(boot));
    const auto records = log.Records();
    ASSERT_GT(records.size(), 2u);
    ExpectCaughtRecords(records, 1, "LoadEarlyPlugins", "in LoadEarlyPlugins");
    const std::string& reason = records[2].message;
    // The message has to lead from the plugin to the cause: which library is needed, through which
    // run path entry it was found, and which directory on that path is writable by others.
    EXPECT_NE(reason.find("StatusUntrusted (-998)"), std::string::npos) << reason;
    EXPECT_NE(reason.find(boot + " needs " + Fixtures::RunPathDependencyName), std::string::npos) << reason;
    EXPECT_NE(reason.find("(DT_RUNPATH of " + boot + ")"), std::string::npos) << reason;
    EXPECT_NE(reason.find(ww + " is writable by others (mode 0777)"), std::string::npos) << reason;

    // Nothing but the mode of the directory changes between the two attempts. The second one
    // succeeds, so the mode was the only reason for the refusal, and a refused file can be tried
    // again later.
    ASSERT_EQ(chmod(ww.c_str(), 0755), 0);
    EXPECT_TRUE(Manager().LoadEarlyPlugins());
    EXPECT_TRUE(IsMapped(boot));
    Manager().UnloadEarlyPlugins();
    EXPECT_FALSE(IsMapped(boot));
}

// ---- The failure tables of LoadAll, LoadEarlyPlugins and UnloadEarlyPlugins ----

TEST_F(BulkTest, LoadAllLetsAFailingUnloadOutBeforeListingAnything) {
    Add(Fixtures::WithoutDestroy, "RuxAppGood.so");
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    // Refuses only the Unloading event and is installed after the load, so the entry is registered
    // normally and the first step of LoadAll, unloading it, is the one that fails.
    Manager().LoadEvent().push_back([](const OrvPlugin::PluginLib&, OrvPlugin::PluginLibEvent event) {
        if (event == OrvPlugin::Unloading) {
            throw Orv::Exception(1, "Test/Listener", StatusError, "Listener", "the listener refuses");
        }
    });
    log.Clear();
    try {
        Manager().LoadAll(CheckExact);
        ADD_FAILURE() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_STREQ(e.what(), "the listener refuses");
    }
    EXPECT_THAT(log.Messages(), IsEmpty());
    // The refused entry stays registered, and the file in the directory was neither logged nor
    // opened. LoadAll got no further than its first unload.
    EXPECT_EQ(Manager().Count(), 1u);
    EXPECT_FALSE(IsMapped(Folder().PathOf("RuxAppGood.so")));
    // The entry is still there at the end of the test, so the refusing listener is taken out
    // before anything unloads it again.
    Manager().LoadEvent().clear();
}

TEST_F(BulkTest, LoadAllLetsAFailingListingOutWithTheRegistryEmptied) {
    Add(Fixtures::WithoutDestroy, "RuxAppGood.so");
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    log.Clear();
    // Makes the directory listing fail. By then LoadAll has already unloaded the old entries, so
    // here, unlike with a refusing listener, the registry ends up empty.
    qFault_Set("qDirectory_ListFiles", 1, StatusOutOfMemory);
    try {
        Manager().LoadAll(CheckExact);
        ADD_FAILURE() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), StatusOutOfMemory);
        EXPECT_STREQ(e.Operation(), "GetAllPluginPaths");
    }
    EXPECT_EQ(Manager().Count(), 0u);
    EXPECT_EQ(log.Find("Loading plugin at " + Folder().PathOf("RuxAppGood.so")), std::string::npos);
}

TEST_F(BulkTest, LoadAllStopsAtAnExceptionThatIsNoStdException) {
    const std::string thrower = Add(Fixtures::ThrowCreateInteger, "RuxAppA.so");
    const std::string good = Add(Fixtures::AllEntryPoints, "RuxAppB.so");
    try {
        // The first file's entry point throws an int. LoadAll only goes on after exceptions
        // derived from std::exception, so the int leaves it, and the module is closed on the way
        // out.
        Manager().LoadAll(CheckExact);
        ADD_FAILURE() << "no exception";
    } catch (int value) {
        EXPECT_EQ(value, 42);
    }
    EXPECT_EQ(Manager().Count(), 0u);
    EXPECT_NE(log.Find("Loading plugin at " + thrower), std::string::npos);
    EXPECT_EQ(log.Find("Loading plugin at " + good), std::string::npos) << "later paths are not attempted";
    EXPECT_FALSE(IsMapped(thrower));
}

TEST_F(BulkTest, LoadAllLogsAStdExceptionThatIsNoOrvExceptionAndGoesOn) {
    const std::string thrower = Add(Fixtures::ThrowCreateRuntimeError, "RuxAppA.so");
    const std::string good = Add(Fixtures::AllEntryPoints, "RuxAppB.so");
    EXPECT_FALSE(Manager().LoadAll(CheckExact));
    ASSERT_EQ(Manager().Count(), 1u);
    EXPECT_EQ(Manager().InfoAt(0).path, good);

    const auto records = log.Records();
    // Find gives the first header in the log. Had Load reported the exception itself, its header
    // would come earlier and be found here instead of LoadAll's.
    const std::size_t caught = log.Find("EXCEPTION THROWN: ");
    ASSERT_NE(caught, std::string::npos);
    EXPECT_EQ(records[caught].operation, "LoadAll") << "Load itself translates no std::runtime_error";
    ExpectCaughtRecords(records, caught, "LoadAll", "ThrowCreateRuntimeError: OrvPlugin_Create threw a std::runtime_error");
    EXPECT_FALSE(IsMapped(thrower));
}

TEST_F(BulkTest, LoadEarlyPluginsLetsAFailingDiscoveryOutWithNothingOpened) {
    const std::string boot = Add(Fixtures::EarlyOnly, "RuxAppBoot.x.so");
    // The failure strikes while the paths are being collected, before the first file is announced
    // or opened. It leaves the method as an exception and is not counted as a failed file.
    qFault_Set("qDirectory_Plugin", 1, StatusBufferTooSmall);
    try {
        Manager().LoadEarlyPlugins();
        ADD_FAILURE() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), StatusBufferTooSmall);
        EXPECT_STREQ(e.Operation(), "GetAllPluginPaths");
    }
    EXPECT_THAT(log.Messages(), IsEmpty());
    EXPECT_FALSE(IsMapped(boot));
    // Logs nothing, which shows that the failed call left no half-made entry behind.
    Manager().UnloadEarlyPlugins();
    EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(BulkTest, AFailingCloseLeavesUnloadEarlyPluginsAndTheLaterEntriesOpen) {
    // Two copies of one fixture under different file names count as two modules, so each can be
    // checked for being mapped on its own.
    const std::string first = Add(Fixtures::EarlyOnly, "RuxAppE1.x.so");
    const std::string second = Add(Fixtures::EarlyOnly, "RuxAppE2.x.so");
    EXPECT_TRUE(Manager().LoadEarlyPlugins());
    ASSERT_TRUE(IsMapped(first));
    ASSERT_TRUE(IsMapped(second));

    log.Clear();
    // Makes the close of the first handle fail. The exception comes out of the handle's Reset and
    // ends the loop, so the second entry is not reached in this call.
    qFault_Set("xqObject_DestroyImpl", 1, StatusError);
    try {
        Manager().UnloadEarlyPlugins();
        ADD_FAILURE() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), StatusError);
        EXPECT_STREQ(e.Operation(), "Reset");
    }
    EXPECT_THAT(log.Messages(), ElementsAre("Unloading early plugin at " + first));
    EXPECT_TRUE(IsMapped(second));

    log.Clear();
    // A second call starts again at the first entry, which is why both are logged, and this time
    // both modules are closed. After a failed close the caller can simply repeat the call.
    Manager().UnloadEarlyPlugins();
    EXPECT_THAT(log.Messages(), ElementsAre("Unloading early plugin at " + first, "Unloading early plugin at " + second));
    EXPECT_FALSE(IsMapped(first));
    EXPECT_FALSE(IsMapped(second));
}

// What a LoadAll and a LoadEarlyPlugins over one directory gave.
struct BulkOutcome {
    bool allLoaded = false;
    bool allEarlyOpened = false;
    std::vector<std::string> loadedPaths;
    // "<operation> <flags> <message>" of every record but the back traces,
    // which name addresses, and the unloading of early plugins, which are
    // held until the manager goes and so are unloaded once more each time.
    std::vector<std::string> records;
};

// Files met as a device meets them at boot, their pages on storage only:
// reading them ahead of their loads changes nothing in what is loaded, in
// which order, or in the records.
TEST_F(BulkTest, ModulesWhosePagesWereDroppedLoadAllInOrderWithTheSameRecords) {
    // More files than the read-ahead window, of kinds whose records differ.
    const char* const kinds[] = {Fixtures::AllEntryPoints, Fixtures::WithoutSetHostInfo, Fixtures::WithoutDestroy,
                                 Fixtures::NotALibrary};
    std::vector<std::string> files;
    for (int index = 0; index < 40; ++index) {
        char name[32];
        // The two-digit number keeps the order of the names equal to the order of creation.
        // Without the padding, 10 would sort before 2 and the paths expected at the end would not
        // match.
        std::snprintf(name, sizeof name, "RuxAppCold%02d.so", index);
        files.push_back(Add(kinds[index % 4], name));
    }
    files.push_back(Add(Fixtures::EarlyOnly, "RuxAppColdBoot.x.so"));

    // Runs one full round and leaves nothing mapped at its end, so that the same steps can be run
    // once with the pages in memory and once without, and their outcomes compared.
    const auto loadEverything = [&] {
        log.Clear();
        BulkOutcome outcome;
        outcome.allLoaded = Manager().LoadAll(CheckExact);
        for (std::uint64_t index = 0; index < Manager().Count(); ++index) {
            outcome.loadedPaths.push_back(Manager().InfoAt(index).path);
        }
        outcome.allEarlyOpened = Manager().LoadEarlyPlugins();
        Manager().UnloadEarlyPlugins();
        Manager().UnloadAll(std::string());
        for (const auto& record : log.Records()) {
            if (record.operation != "LogBackTrace" && record.operation != "UnloadEarlyPlugins") {
                outcome.records.push_back(record.operation + " " + std::to_string(record.flags) + " " +
                                          record.message);
            }
        }
        return outcome;
    };
    const BulkOutcome warm = loadEverything();
    // Of the 40 numbered files, those with index 3, 7 and so on up to 39 are no libraries. That is
    // 10, which leaves 30 to load; the early file fails in LoadAll and adds none.
    ASSERT_EQ(warm.loadedPaths.size(), 30u);
    EXPECT_FALSE(warm.allLoaded) << "every fourth file is no library, and the early one has no entry points";
    EXPECT_TRUE(warm.allEarlyOpened);

    for (const std::string& file : files) {
        // Pages that are still mapped are not dropped from the page cache, so each file must be
        // unmapped before its pages can go.
        ASSERT_FALSE(IsMapped(file)) << file;
        ASSERT_TRUE(TestSupport::DropFromPageCache(file)) << file;
    }
    // The first file serves as a probe. If its pages are still there, the file system cannot show
    // a cold start, and the test is skipped rather than failed.
    if (TestSupport::ResidentPages(files.front()) != 0) {
        GTEST_SKIP() << "the file system of " << Folder().Path() << " keeps dropped pages (tmpfs?)";
    }
    for (const std::string& file : files) {
        EXPECT_EQ(TestSupport::ResidentPages(file), 0u) << file;
    }

    const BulkOutcome cold = loadEverything();
    EXPECT_EQ(cold.allLoaded, warm.allLoaded);
    EXPECT_EQ(cold.allEarlyOpened, warm.allEarlyOpened);
    EXPECT_EQ(cold.loadedPaths, warm.loadedPaths);
    EXPECT_THAT(cold.records, ElementsAreArray(warm.records));
    std::vector<std::string> expectedPaths;
    // Rebuilds the expected order from the file list, leaving out each fourth file. Comparing only
    // the two rounds would not notice if both had the same wrong order.
    for (std::size_t index = 0; index < 40; ++index) {
        if (index % 4 != 3) {
            expectedPaths.push_back(files[index]);
        }
    }
    EXPECT_EQ(cold.loadedPaths, expectedPaths) << "in listing order";
}

// Files on storage only are asked for ahead of their loads: while the first
// and the twentieth file load, files a few places further on, which nothing
// else reads yet, arrive in the page cache.
TEST_F(BulkTest, ColdModulesAreReadAheadOfTheirLoads) {
    std::vector<std::string> files;
    for (int index = 0; index < 40; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "RuxAppAhead%02d.so", index);
        // One loadable kind for all files, so each load succeeds and the running number of a load
        // is also the index of its file.
        files.push_back(Add(Fixtures::AllEntryPoints, name));
    }
    for (const std::string& file : files) {
        ASSERT_TRUE(TestSupport::DropFromPageCache(file)) << file;
    }
    if (TestSupport::ResidentPages(files.front()) != 0) {
        GTEST_SKIP() << "the file system of " << Folder().Path() << " keeps dropped pages (tmpfs?)";
    }

    std::vector<std::string> notReadAhead;
    std::size_t loads = 0;
    // The listener runs inside LoadAll, so waiting in it holds up the loads that follow. It
    // captures locals of this test by reference and returns before using them on any event but
    // Loaded, which matters if an unload happens after the test body has ended.
    Manager().LoadEvent().push_back([&](const OrvPlugin::PluginLib&, OrvPlugin::PluginLibEvent event) {
        if (event != OrvPlugin::Loaded) {
            return;
        }
        // Counts from zero, so 0 is the first file and 19 the twentieth. They look at files[4] and
        // files[23], both within the 40 files and not yet loaded at that moment.
        const std::size_t loading = loads++;
        if (loading != 0 && loading != 19) {
            return;
        }
        const std::string& ahead = files[loading + 4];
        // The reads finish after they are asked for; a loaded machine may take a while.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (TestSupport::ResidentPages(ahead) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The wait ends either with pages present or at the deadline, so the state is asked once
        // more. A late file is collected and reported after LoadAll instead of throwing through
        // it.
        if (TestSupport::ResidentPages(ahead) == 0) {
            notReadAhead.push_back(ahead);
        }
    });
    EXPECT_TRUE(Manager().LoadAll(CheckExact));
    // Without this count an empty notReadAhead could also mean that the listener never reached its
    // two check points.
    EXPECT_EQ(loads, files.size());
    EXPECT_THAT(notReadAhead, IsEmpty()) << "while loading the first and the twentieth file";
}

}  // namespace
}  // namespace LoadingTest
