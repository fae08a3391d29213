// Plugin references that a host keeps past an unload. The plugin's code,
// down to its destructor, lives in its module: the module must stay mapped
// while such a reference lives, and close once the last one is dropped.
#include "LoadingSupport.h"

#include <LoadingFixtures.h>
#include <OrvPlugin/PluginManager.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace LoadingTest {
namespace {

using Orv::Logging::LogInfo;
using Orv::Logging::LogWarning;
using OrvPlugin::CheckExact;
using OrvPlugin::IPlugin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string& TracedModule() {
    static const std::string path = Fixtures::TracedType;
    return path;
}

std::string PutOffWarning(const std::string& path) {
    return "Closing " + path +
           " put off: its plugin of type \"fixture\" is still referenced from outside the plugin library "
           "(outside references: 2); the module stays loaded until the last of them is dropped";
}

std::string KeptForProcessWarning(const std::string& path) {
    return path +
           " stays loaded for the rest of the process: its plugin of type \"fixture\" is still referenced from "
           "outside the plugin library (outside references: 2)";
}

std::vector<Orv::Logging::Record> RecordsWithFlags(const std::vector<Orv::Logging::Record>& records,
                                                   std::uint64_t flags) {
    std::vector<Orv::Logging::Record> matching;
    for (const Orv::Logging::Record& record : records) {
        if (record.flags == flags) {
            matching.push_back(record);
        }
    }
    return matching;
}

class KeptReferenceTest : public LoadingTestBase {
public:
    // For the table's rows.
    using LoadingTestBase::DestroyManager;
    using LoadingTestBase::Manager;

    // An empty plugin directory, for LoadAll to unload everything and load nothing.
    void UseEmptyPluginDirectory() { directory_.emplace(Folder().Path()); }

    // Loads the traced module and keeps two references to its plugin, as a
    // host that ignores the advice to drop them would.
    std::vector<std::shared_ptr<IPlugin>> LoadAndKeep() {
        Manager().Load(TracedModule().c_str(), CheckExact);
        std::vector<std::shared_ptr<IPlugin>> kept = Manager().At(0)->PluginsByType("fixture");
        if (kept.size() == 1) {
            kept.push_back(kept.front());
        }
        return kept;
    }

    LogCapture log;

private:
    std::optional<PluginDirectoryScope> directory_;
};

enum class Closed { AtNextRegistryOperation, AtDestruction, Never };

struct KeptCase {
    const char* name;
    void (*unload)(KeptReferenceTest& test);
    Closed closed;
    // The registry operation after the drop that closes the module, and the
    // operation its record names (the destructor's is its UnloadAll).
    void (*registryOperation)(KeptReferenceTest& test);
    const char* closingOperation;
    // Run while the references still live, for an operation that needs an
    // entry to work on.
    void (*beforeDrop)(KeptReferenceTest& test) = nullptr;
};

int CreateLinkedRecord(const OrvPlugin::PluginLib** record) {
    *record = OrvPlugin::PluginLib::Create("Linked into the test", 0x01000000);
    return StatusOk;
}

void PrintTo(const KeptCase& c, std::ostream* out) {
    *out << c.name;
}

const KeptCase KeptCases[] = {
    {"Unload", [](KeptReferenceTest& t) { t.Manager().Unload(0); }, Closed::AtNextRegistryOperation,
     [](KeptReferenceTest& t) { t.Manager().UnloadAll(""); }, "UnloadAll"},
    // Each registry operation closes it.
    {"UnloadThenLoad", [](KeptReferenceTest& t) { t.Manager().Unload(0); }, Closed::AtNextRegistryOperation,
     [](KeptReferenceTest& t) { t.Manager().Load(Fixtures::AllEntryPoints, CheckExact); }, "Load"},
    {"UnloadThenLoadByFunction", [](KeptReferenceTest& t) { t.Manager().Unload(0); },
     Closed::AtNextRegistryOperation, [](KeptReferenceTest& t) { t.Manager().LoadByFunction(CreateLinkedRecord); },
     "ConstructPluginLib"},
    {"UnloadThenUnload", [](KeptReferenceTest& t) { t.Manager().Unload(0); }, Closed::AtNextRegistryOperation,
     [](KeptReferenceTest& t) { t.Manager().Unload(0); }, "Unload",
     [](KeptReferenceTest& t) { t.Manager().LoadByFunction(CreateLinkedRecord); }},
    {"UnloadAllOfItsType", [](KeptReferenceTest& t) { t.Manager().UnloadAll("fixture"); }, Closed::AtDestruction,
     nullptr, "UnloadAll"},
    {"LoadAll",
     [](KeptReferenceTest& t) {
         t.UseEmptyPluginDirectory();
         EXPECT_TRUE(t.Manager().LoadAll(CheckExact));
     },
     Closed::AtNextRegistryOperation, [](KeptReferenceTest& t) { EXPECT_TRUE(t.Manager().LoadAll(CheckExact)); },
     "LoadAll"},
    {"ManagerDestroyed", [](KeptReferenceTest& t) { t.DestroyManager(); }, Closed::Never, nullptr, nullptr},
};

class KeptReferenceTableTest : public KeptReferenceTest, public ::testing::WithParamInterface<KeptCase> {
public:
    void Run(const KeptCase& c);
};

void KeptReferenceTableTest::Run(const KeptCase& c) {
    const std::string& path = TracedModule();
    std::vector<std::shared_ptr<IPlugin>> kept = LoadAndKeep();
    ASSERT_EQ(kept.size(), 2u);
    log.Clear();
    Trace().clear();

    c.unload(*this);
    EXPECT_EQ(Manager().Count(), 0u);
    // The unload ran as always up to the module's close, which was put off.
    const std::vector<std::string> unloading = EventsOf("TracedType");
    EXPECT_NE(std::find(unloading.begin(), unloading.end(), "TracedType: Destroy"), unloading.end());
    EXPECT_EQ(std::find(unloading.begin(), unloading.end(), "TracedType: plugin destroyed"), unloading.end());
    EXPECT_EQ(std::find(unloading.begin(), unloading.end(), "TracedType: unloaded"), unloading.end());
    ASSERT_TRUE(IsMapped(path));
    const auto warnings = RecordsWithFlags(log.Records(), LogWarning);
    ASSERT_EQ(warnings.size(), c.closed == Closed::Never ? 2u : 1u) << ::testing::PrintToString(log.Messages());
    ExpectRecord(warnings[0], LogWarning, "Unload", PutOffWarning(path));
    if (c.closed == Closed::Never) {
        ExpectRecord(warnings[1], LogWarning, "~PluginManager", KeptForProcessWarning(path));
    }

    // Asked again while the references live, the manager leaves the module be.
    log.Clear();
    Manager().UnloadAll("");
    EXPECT_TRUE(IsMapped(path));
    EXPECT_THAT(log.Messages(), IsEmpty());

    if (c.beforeDrop != nullptr) {
        c.beforeDrop(*this);
        EXPECT_TRUE(IsMapped(path));
    }
    Trace().clear();
    EXPECT_STREQ(kept[0]->Type(), "fixture");
    kept.pop_back();
    EXPECT_THAT(Trace(), ElementsAre("TracedType: Type"));
    // The last reference runs the plugin's destructor, in the module, which
    // is still mapped and stays so until the manager is next asked.
    kept.clear();
    EXPECT_THAT(Trace(), ElementsAre("TracedType: Type", "TracedType: plugin destroyed"));
    EXPECT_TRUE(IsMapped(path));

    log.Clear();
    switch (c.closed) {
    case Closed::AtNextRegistryOperation:
        c.registryOperation(*this);
        break;
    case Closed::AtDestruction:
        DestroyManager();
        break;
    case Closed::Never:
        // The manager that put the module off is gone; another one's
        // operations do not close it.
        Manager().UnloadAll("");
        EXPECT_TRUE(IsMapped(path));
        EXPECT_THAT(log.Messages(), IsEmpty());
        return;
    }
    EXPECT_FALSE(IsMapped(path));
    EXPECT_THAT(EventsOf("TracedType"),
                ElementsAre("TracedType: Type", "TracedType: plugin destroyed", "TracedType: unloaded"));
    ASSERT_FALSE(log.Records().empty());
    ExpectRecord(log.Records()[0], LogInfo, c.closingOperation,
                 "Closing " + path + ", put off until its plugins were no longer referenced");
}

// Runs `c` in this process and exits, with 1 and each failed expectation's
// text on standard error if any failed.
[[noreturn]] void RunAndExit(KeptReferenceTableTest& test, const KeptCase& c) {
    ::testing::TestPartResultArray failures;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        test.Run(c);
    }
    for (int index = 0; index < failures.size(); ++index) {
        const ::testing::TestPartResult& failure = failures.GetTestPartResult(index);
        std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() != nullptr ? failure.file_name() : "?",
                     failure.line_number(), failure.message());
    }
    std::exit(failures.size() == 0 ? 0 : 1);
}

// A module kept for the rest of the process cannot be unmapped again: that
// case runs in a forked child (not executed again: that works under
// user-mode emulation too).
TEST_P(KeptReferenceTableTest, KeepsTheModuleMappedUntilTheReferenceIsDropped) {
    const KeptCase& c = GetParam();
    if (c.closed != Closed::Never) {
        Run(c);
        return;
    }
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(RunAndExit(*this, c), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(EachUnload, KeptReferenceTableTest, ::testing::ValuesIn(KeptCases),
                         [](const ::testing::TestParamInfo<KeptCase>& row) { return std::string(row.param.name); });

// Only a reference held besides the record defers the close: one dropped
// before the unload leaves the specified order, without a word in the log
// and without a call of Type().
TEST_F(KeptReferenceTest, ClosesTheModuleAtOnceWhenNoReferenceIsKept) {
    const std::string& path = TracedModule();
    LoadAndKeep().clear();
    log.Clear();
    Trace().clear();

    Manager().Unload(0);
    EXPECT_THAT(Trace(), ElementsAre("TracedType: Destroy", "TracedType: plugin destroyed", "TracedType: unloaded"));
    EXPECT_FALSE(IsMapped(path));
    EXPECT_THAT(log.Messages(), IsEmpty());
}

// An unload that stops at a throwing destroy function leaves the entry to the
// manager's member destruction: its module, whose plugin the host still
// holds, stays mapped all the same.
TEST_F(KeptReferenceTest, KeepsTheModuleOfAnEntryLeftByAFailedTeardown) {
    const std::string path = Fixtures::ThrowDestroyRuntimeError;
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            std::shared_ptr<IPlugin> kept;
            {
                OrvPlugin::PluginManager manager;
                manager.Load(path.c_str(), CheckExact);
                kept = manager.At(0)->PluginsByType("fixture").at(0);
            }
            const bool typeRead = std::string(kept->Type()) == "fixture";
            kept.reset();
            const bool warned = log.Find(path + " stays loaded for the rest of the process: its plugin of type "
                                                "\"fixture\" is still referenced from outside the plugin library "
                                                "(outside references: 1)") != std::string::npos;
            std::exit(typeRead && warned && IsMapped(path) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace LoadingTest
