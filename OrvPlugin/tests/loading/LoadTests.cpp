// Loading one plugin module from a file: every step of Load in its order,
// seen through the log records, the trace the module writes and the entry
// it leaves in the registry.
#include "LoadingSupport.h"

#include <LoadingFixtures.h>
#include <OrvPlugin/PluginManager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace LoadingTest {
namespace {

using Orv::Logging::LogInfo;
using Orv::Logging::LogWarning;
using OrvPlugin::AllowAll;
using OrvPlugin::BlockAll;
using OrvPlugin::CheckExact;
using OrvPlugin::CheckMinimum;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Cuts three characters off the end without looking at them, so the path must end in ".so":
// "/x/Foo.so" gives "/x/Foo".
std::string WithoutExtension(const std::string& path) {
    return path.substr(0, path.size() - std::strlen(".so"));
}

// The whole message, compared exactly, so the space after the version belongs to it. The version
// is the fixtures' 0x01020304 read one byte at a time: 1.2.3.4.
std::string LoadedRecord(const std::string& fixture) {
    return "Loaded Tamber plugin: \"Fixture " + fixture + "\"; version 1.2.3.4 ";
}

class LoadTest : public LoadingTestBase {
protected:
    // Built before SetUp makes the manager and destroyed after TearDown has unloaded it, so the
    // capture covers the manager's whole life.
    LogCapture log;
};

TEST_F(LoadTest, RefusesANullPathWithALogicErrorAndNoRecord) {
    // Null is refused before the policy is looked at: BlockAll, which skips a missing file with a
    // warning, throws here like CheckExact. The exception is a plain std::logic_error, and even
    // the "Loading plugin at" record is not written yet.
    EXPECT_THROW(Manager().Load(nullptr, CheckExact), std::logic_error);
    EXPECT_THROW(Manager().Load(nullptr, BlockAll), std::logic_error);
    EXPECT_THAT(log.Messages(), IsEmpty());
    EXPECT_EQ(Manager().Count(), 0u);
}

TEST_F(LoadTest, CompletesAPathWithoutExtensionWithSo) {
    const std::string path = Fixtures::AllEntryPoints;
    Manager().Load(WithoutExtension(path).c_str(), CheckExact);

    const auto records = log.Records();
    // An ASSERT, because the lines below index into the records; with fewer than two, they would
    // read past the end.
    ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(log.Messages());
    ExpectRecord(records[0], LogInfo, "Load", "Loading plugin at " + path);
    ExpectRecord(records[1], LogInfo, "LogPluginLibLoaded", LoadedRecord("AllEntryPoints"));

    ASSERT_EQ(Manager().Count(), 1u);
    EXPECT_STREQ(Manager().At(0)->Name(), "Fixture AllEntryPoints");
    EXPECT_EQ(Manager().At(0)->Version(), 0x01020304u);
    const OrvPlugin::PluginInfo& info = Manager().InfoAt(0);
    // The entry keeps the completed path and not the one passed in, so a caller that compares
    // paths must expect the ".so".
    EXPECT_EQ(info.path, path);
    EXPECT_EQ(info.versionText, "8.5.62.52");
    ASSERT_NE(info.destroyFunction, nullptr);
    // The stored pointer must be the module's own export. The cast is needed because dlsym gives a
    // void pointer, while the entry holds a function pointer.
    EXPECT_EQ(reinterpret_cast<void*>(info.destroyFunction), SymbolOfLoadedModule(path, "OrvPlugin_Destroy"));
}

// Any extension of the last path component, plugin-like or not, is kept;
// a dot in a directory name is no extension.
TEST_F(LoadTest, OpensAPathWithAnyExtensionExactlyAsPassed) {
    struct Case {
        std::string file;    // what is on disk
        std::string passed;  // what Load is given
    };
    // For the last case: the extension is looked for after the last slash, so
    // "with.dot/RuxAppPlain" still becomes "with.dot/RuxAppPlain.so". A search of the whole path
    // would take ".dot/RuxAppPlain" for an extension and open a file that is not there.
    Folder().AddDirectory("with.dot");
    const std::vector<Case> cases = {
        {"RuxAppCopy.qext", "RuxAppCopy.qext"},
        {"RuxAppCopy.bin", "RuxAppCopy.bin"},
        {"RuxAppCopy.so.1", "RuxAppCopy.so.1"},
        {"NotEvenAPluginName.dll", "NotEvenAPluginName.dll"},
        {"with.dot/RuxAppPlain.so", "with.dot/RuxAppPlain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passed);
        const std::string file = Folder().AddCopy(Fixtures::AllEntryPoints, c.file);
        // Drops what the previous round wrote, so that record 0 below is the first of this round's
        // load.
        log.Clear();
        Manager().Load(Folder().PathOf(c.passed).c_str(), CheckExact);
        ASSERT_FALSE(log.Records().empty());
        ExpectRecord(log.Records()[0], LogInfo, "Load", "Loading plugin at " + file);
        ASSERT_EQ(Manager().Count(), 1u);
        EXPECT_EQ(Manager().InfoAt(0).path, file);
        EXPECT_TRUE(IsMapped(file));
        // Empties the registry for the next round, which again expects a count of 1 and its own
        // entry at index 0. It also shows that the copy was mapped through this one entry.
        Manager().Unload(0);
        EXPECT_FALSE(IsMapped(file));
    }
}

TEST_F(LoadTest, AFileThatIsMissingIsReportedUnderThePathAsPassed) {
    // No file of this name is made. Load completes the name to "RuxAppAbsent.so" and fails to open
    // that, so two spellings appear below: the first record and the inner exception have the
    // completed one, the outer exception and the user record the one passed.
    const std::string passed = Folder().PathOf("RuxAppAbsent");
    const NestedFailure failure = CatchNested([&] { Manager().Load(passed.c_str(), CheckExact); });

    // The inner text is not compared as a whole; it has to contain the completed file name.
    const InnerFailure inner{StatusNotFound, "Load", std::nullopt, {"RuxAppAbsent.so"}};
    ExpectLoadFailure(failure, passed, inner);
    const auto records = log.Records();
    ASSERT_FALSE(records.empty());
    ExpectRecord(records[0], LogInfo, "Load", "Loading plugin at " + passed + ".so");
    ExpectFailureReport(records, 1, inner, "PluginManager", UserMessage(StatusNotFound, passed));
    EXPECT_EQ(Manager().Count(), 0u);
}

TEST_F(LoadTest, BlockAllSkipsWithOneWarningEvenForAMissingPath) {
    struct Case {
        std::string passed;
        std::string normalized;
    };
    // In turn: a file that does not exist, an existing one by its full name, and the same one
    // without its extension. The skip comes after the name is completed but before the file is
    // touched, so the first case gives the same single warning as the others and no failure.
    const std::vector<Case> cases = {
        {Folder().PathOf("RuxAppGhost"), Folder().PathOf("RuxAppGhost.so")},
        {Fixtures::AllEntryPoints, Fixtures::AllEntryPoints},
        {WithoutExtension(Fixtures::AllEntryPoints), Fixtures::AllEntryPoints},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passed);
        log.Clear();
        Manager().Load(c.passed.c_str(), BlockAll);
        const auto records = log.Records();
        ASSERT_EQ(records.size(), 1u);
        ExpectRecord(records[0], LogWarning, "Load", "Policy = Block All, load plugin " + c.normalized + " skipped.");
        EXPECT_EQ(Manager().Count(), 0u);
        EXPECT_FALSE(IsMapped(Fixtures::AllEntryPoints));
    }
    // Looked at once after the loop, since nothing clears the trace between the rounds: a module
    // opened in one of them would have left its "loaded" event here.
    EXPECT_THAT(Trace(), IsEmpty()) << "no module code may run under BlockAll";
}

// The signature itself is the foundation's to check; here, what Load makes
// of its verdict: one warning record, or a refusal reported as any other.
class UnsignedLoadTest : public LoadTest {
protected:
    void SetUp() override {
        LoadTest::SetUp();
        // Points the check at this test's own directory, into which no key is put, so that the
        // outcome does not depend on keys installed on the machine. If this assertion fails, the
        // test body does not run, but TearDown still does.
        ASSERT_EQ(qDynamicLib_SetKeyDirectory(keys.Path().c_str()), StatusOk);
    }
    void TearDown() override {
        // Policy and key directory are set through free functions and not on the manager, so they
        // would outlast the test and change the loads of later ones. They are put back while the
        // directory of `keys` still exists, as members are destroyed after TearDown.
        qDynamicLib_SetSignaturePolicy(SignatureOff);
        qDynamicLib_SetKeyDirectory(nullptr);
        LoadTest::TearDown();
    }
    TempDirectory keys;
};

TEST_F(UnsignedLoadTest, UnderSignatureWarnAnUnsignedModuleLoadsAfterOneWarningNamingTheFile) {
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureWarn), StatusOk);
    const std::string path = Fixtures::WithoutSetHostInfo;
    Manager().Load(path.c_str(), CheckExact);

    const auto records = log.Records();
    // The fourth record is the usual "Loaded" one. A module without SetHostInfo is used so that a
    // second optional record shows the order: the signature warning is written before the entry
    // points are looked up.
    ASSERT_EQ(records.size(), 4u) << ::testing::PrintToString(log.Messages());
    ExpectRecord(records[0], LogInfo, "Load", "Loading plugin at " + path);
    ExpectRecord(records[1], LogWarning, "Load", "Opened without a valid signature: " + path + ": " + NoSignatureReason);
    ExpectRecord(records[2], LogInfo, "Load", "No plugin SetHostInfo function found -- skipped.");
    EXPECT_EQ(Manager().Count(), 1u);
}

TEST_F(UnsignedLoadTest, UnderSignatureRequireAnUnsignedModuleIsRefusedBeforeAnyOfItsCodeRuns) {
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    const std::string path = Fixtures::AllEntryPoints;
    const NestedFailure failure = CatchNested([&] { Manager().Load(path.c_str(), CheckExact); });

    // The full text is known here, so it is compared exactly: operation, status name, path and
    // reason, joined by ": ".
    const InnerFailure inner{StatusUnsigned, "Load", "Load: StatusUnsigned: " + path + ": " + NoSignatureReason, {}};
    ExpectLoadFailure(failure, path, inner);
    const auto records = log.Records();
    ASSERT_FALSE(records.empty());
    ExpectRecord(records[0], LogInfo, "Load", "Loading plugin at " + path);
    // The user is told what is wrong with the signature, not only the status.
    ExpectFailureReport(records, 1, inner, "PluginManager",
                        RefusalUserMessage(StatusUnsigned, path, path + ": " + NoSignatureReason));
    // The fixture notes "loaded" as soon as it is mapped in, before an entry point is called. An
    // empty trace therefore shows that the refusal came before the module was opened for running.
    EXPECT_THAT(Trace(), IsEmpty());
    EXPECT_EQ(Manager().Count(), 0u);
}

TEST_F(LoadTest, CallsTheEntryPointsInTheirOrderAtLoadAndAtUnload) {
    // Must come before Load, which hands both values to the module between HostVersion and Create.
    // The fixture notes them joined by a bar: "7.1.0|beta".
    Manager().SetHostAppVersion("7.1.0");
    Manager().SetHostAppReleaseType("beta");
    Manager().LoadEvent().push_back(TracingListener());

    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    EXPECT_THAT(Trace(), ElementsAre("AllEntryPoints: loaded", "AllEntryPoints: HostVersion",
                                     "AllEntryPoints: SetHostInfo 7.1.0|beta", "AllEntryPoints: Create",
                                     "listener: Loaded Fixture AllEntryPoints"));

    // Leaves the unload's events alone in the trace. The listener comes first there, while the
    // plugin it asks for its name still exists; Destroy comes before the module's "unloaded",
    // because its code lies in that module.
    Trace().clear();
    Manager().Unload(0);
    EXPECT_THAT(Trace(), ElementsAre("listener: Unloading Fixture AllEntryPoints", "AllEntryPoints: Destroy",
                                     "AllEntryPoints: plugin destroyed", "AllEntryPoints: unloaded"));
}

TEST_F(LoadTest, HandsEmptyHostInformationBeforeTheHostSetsIt) {
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    // Both values are empty strings, so nothing but the bar between them is left.
    EXPECT_THAT(EventsOf("AllEntryPoints"), ::testing::Contains("AllEntryPoints: SetHostInfo |"));
}

TEST_F(LoadTest, AModuleWithoutSetHostInfoIsLoadedAfterOneInformationRecord) {
    const std::string path = Fixtures::WithoutSetHostInfo;
    Manager().Load(path.c_str(), CheckExact);

    const auto records = log.Records();
    ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(log.Messages());
    ExpectRecord(records[0], LogInfo, "Load", "Loading plugin at " + path);
    ExpectRecord(records[1], LogInfo, "Load", "No plugin SetHostInfo function found -- skipped.");
    ExpectRecord(records[2], LogInfo, "LogPluginLibLoaded", LoadedRecord("WithoutSetHostInfo"));
    // The sequence of a full module with the SetHostInfo step left out; the missing function does
    // not stop Load from going on to Create.
    EXPECT_THAT(Trace(), ElementsAre("WithoutSetHostInfo: loaded", "WithoutSetHostInfo: HostVersion",
                                     "WithoutSetHostInfo: Create"));
    ASSERT_EQ(Manager().Count(), 1u);
    EXPECT_NE(Manager().InfoAt(0).destroyFunction, nullptr);
}

TEST_F(LoadTest, AModuleWithoutDestroyIsLoadedSilentlyAndUnloadedWithoutIt) {
    const std::string path = Fixtures::WithoutDestroy;
    Manager().Load(path.c_str(), CheckExact);

    const auto records = log.Records();
    ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(log.Messages());
    ExpectRecord(records[0], LogInfo, "Load", "Loading plugin at " + path);
    ExpectRecord(records[1], LogInfo, "LogPluginLibLoaded", LoadedRecord("WithoutDestroy"));
    ASSERT_EQ(Manager().Count(), 1u);
    // A null pointer in the entry is how a missing Destroy is remembered. Unlike a missing
    // SetHostInfo, it gets no record.
    EXPECT_EQ(Manager().InfoAt(0).destroyFunction, nullptr);

    Trace().clear();
    Manager().Unload(0);
    // The plugin object is destroyed all the same, without a "Destroy" event before it, and still
    // ahead of the module's unmapping.
    EXPECT_THAT(Trace(), ElementsAre("WithoutDestroy: plugin destroyed", "WithoutDestroy: unloaded"));
}

TEST_F(LoadTest, AModuleWithoutSetHostInfoOrDestroyLoadsAndUnloadsNormally) {
    const std::string path = Fixtures::WithoutSetHostInfoOrDestroy;
    Manager().Load(path.c_str(), CheckExact);
    EXPECT_THAT(log.Messages(), ElementsAre("Loading plugin at " + path,
                                            "No plugin SetHostInfo function found -- skipped.",
                                            LoadedRecord("WithoutSetHostInfoOrDestroy")));
    ASSERT_EQ(Manager().Count(), 1u);
    Manager().Unload(0);
    EXPECT_FALSE(IsMapped(path));
    EXPECT_EQ(Manager().Count(), 0u);
}

TEST_F(LoadTest, AModuleWithoutCreateFailsWithTheLookupsStatusAfterItHadTheHostInformation) {
    const std::string path = Fixtures::WithoutCreate;
    log.Watch(path);
    const NestedFailure failure = CatchNested([&] { Manager().Load(path.c_str(), CheckExact); });

    const InnerFailure inner{StatusNotFound, "Load", "Failed to find plugin entry function (StatusNotFound)", {}};
    ExpectLoadFailure(failure, path, inner);
    // Create is looked up after SetHostInfo has been called, so the module has already run code
    // when Load fails. The closing "unloaded" shows that the failure path releases the module;
    // there is no "Destroy", as no plugin was made.
    EXPECT_THAT(Trace(), ElementsAre("WithoutCreate: loaded", "WithoutCreate: HostVersion",
                                     "WithoutCreate: SetHostInfo |", "WithoutCreate: unloaded"));
    const auto records = log.Records();
    ASSERT_FALSE(records.empty());
    ExpectRecord(records[0], LogInfo, "Load", "Loading plugin at " + path);
    ExpectFailureReport(records, 1, inner, "PluginManager", UserMessage(StatusNotFound, path));
    EXPECT_FALSE(IsMapped(path));
    EXPECT_EQ(Manager().Count(), 0u);
}

TEST_F(LoadTest, TheSameFileLoadedTwiceGivesTwoEntries) {
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    ASSERT_EQ(Manager().Count(), 2u);
    // Both entries share one mapped module, but Create ran for each load, so the plugin objects
    // differ.
    EXPECT_NE(Manager().At(0), Manager().At(1));
    EXPECT_EQ(Manager().InfoAt(0).path, Manager().InfoAt(1).path);

    // The dynamic linker counts the opens of a file: two after the loads, one after this call,
    // none after the next, and then the file is unmapped. Taking index 1 first leaves the other
    // entry at index 0.
    Manager().Unload(1);
    EXPECT_TRUE(IsMapped(Fixtures::AllEntryPoints)) << "the other entry still holds the module";
    Manager().Unload(0);
    EXPECT_FALSE(IsMapped(Fixtures::AllEntryPoints));
}

TEST_F(LoadTest, TheModuleIsMappedWhileItsLoadIsAnnouncedAndOnlyThen) {
    // The probe that the failure tests rely on: it sees the module while
    // the manager holds it.
    const std::string path = Fixtures::AllEntryPoints;
    // Set before Load, because the mapping is looked up as each record arrives and cannot be found
    // out afterwards. Record 0 is written before the file is opened, record 1 once the plugin is
    // registered.
    log.Watch(path);
    Manager().Load(path.c_str(), CheckExact);
    const auto& captured = log.Captured();
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_FALSE(captured[0].watchedMapped) << "mapped before it was opened";
    EXPECT_TRUE(captured[1].watchedMapped) << "not mapped while its record was announced";
}

TEST_F(LoadTest, ManagerTeardownUnloadsEveryEntryNewestFirst) {
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    Manager().Load(Fixtures::WithoutSetHostInfo, CheckMinimum);
    Manager().Load(Fixtures::WithoutHostVersion, AllowAll);
    // Added after the three loads, and the trace is cleared next, so the list below holds the
    // teardown alone. Each plugin goes through listener, Destroy and unmapping completely before
    // the next older one starts.
    Manager().LoadEvent().push_back(TracingListener());
    Trace().clear();
    DestroyManager();
    EXPECT_THAT(Trace(), ElementsAre("listener: Unloading Fixture WithoutHostVersion", "WithoutHostVersion: Destroy",
                                     "WithoutHostVersion: plugin destroyed", "WithoutHostVersion: unloaded",
                                     "listener: Unloading Fixture WithoutSetHostInfo", "WithoutSetHostInfo: Destroy",
                                     "WithoutSetHostInfo: plugin destroyed", "WithoutSetHostInfo: unloaded",
                                     "listener: Unloading Fixture AllEntryPoints", "AllEntryPoints: Destroy",
                                     "AllEntryPoints: plugin destroyed", "AllEntryPoints: unloaded"));
}

}  // namespace
}  // namespace LoadingTest
