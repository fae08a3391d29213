// The crash journal with real modules that end their host: each host runs
// as a child process beside a healthy module, and the test checks how it
// ended, and what the next start with the same journal did.
#include "ChildProcess.h"

#include <support/LogCapture.h>
#include <support/TempDirectory.h>

#include <OrvApi/Exception.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using JournalTest::Ending;
using JournalTest::RunChild;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t LinesOf(const std::string& path, const std::string& line) {
    std::ifstream file(path);
    std::size_t count = 0;
    for (std::string read; std::getline(file, read);) {
        count += read == line ? 1 : 0;
    }
    return count;
}

struct Expected {
    bool exits;
    int codeOrSignal;  // exit code, or signal number
};

constexpr Expected BySignal(int signal) {
    return {false, signal};
}

void ExpectEnding(const Ending& ending, Expected expected, bool byTimeLimit = false) {
    if (byTimeLimit) {
        EXPECT_TRUE(ending.killed) << JournalTest::Describe(ending);
        EXPECT_EQ(ending.signal, SIGKILL) << JournalTest::Describe(ending);
        return;
    }
    EXPECT_FALSE(ending.killed) << ending.out;
    if (expected.exits) {
        EXPECT_TRUE(ending.exited && ending.exitCode == expected.codeOrSignal)
            << JournalTest::Describe(ending) << "\n" << ending.out;
    } else {
        EXPECT_EQ(ending.signal, expected.codeOrSignal) << JournalTest::Describe(ending) << "\n" << ending.out;
    }
}

// A plugin directory with one dying module and one healthy one, a journal
// and a marker file beside it (not in it), in a directory of their own.
// The plugin directory's name keeps memcheck out of the hosts started on
// it: they die of faults on purpose.
class Scene {
public:
    explicit Scene(const std::string& dying) {
        plugins_ = scratch_.AddDirectory("dying-plugins");
        dyingPath_ = plugins_ + "/RuxAppDying.so";
        healthyPath_ = plugins_ + "/RuxAppHealthy.so";
        std::filesystem::copy_file(dying, dyingPath_);
        std::filesystem::copy_file(JOURNAL_HEALTHY_MODULE, healthyPath_);
        journal_ = scratch_.PathOf("host.journal");
        marker_ = scratch_.PathOf("marker");
    }

    Ending Start(unsigned strikes, std::vector<std::string> extra = {}, bool stopOnceLooping = false) const {
        JournalTest::ChildOptions options;
        options.arguments = {JOURNAL_HOST, journal_, std::to_string(strikes), plugins_};
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        options.extraEnvironment["ORV_DYING_MARKER"] = marker_;
        if (stopOnceLooping) {
            // The loop begins after the constructor notes that it ran: the
            // test's time limit starts there, however slow the start.
            options.stopWhen = [this] { return DyingRuns() > 0; };
            options.graceSeconds = 0.5;
        }
        return RunChild(options);
    }

    std::size_t DyingRuns() const { return LinesOf(marker_, "Dying"); }
    std::size_t HealthyRuns() const { return LinesOf(marker_, "Healthy"); }

    const std::string& Journal() const { return journal_; }
    const std::string& Plugins() const { return plugins_; }
    const std::string& DyingPath() const { return dyingPath_; }
    const std::string& HealthyPath() const { return healthyPath_; }
    TestSupport::TempDirectory& Scratch() { return scratch_; }

private:
    TestSupport::TempDirectory scratch_;
    std::string plugins_;
    std::string dyingPath_;
    std::string healthyPath_;
    std::string journal_;
    std::string marker_;
};

struct DyingCase {
    const char* name;
    const char* module;
    Expected ending;
    bool byTimeLimit;
    const char* step;
};

const DyingCase DyingInLoad[] = {
    {"ConstructorSegfault", JOURNAL_DYING_CONSTRUCTOR_SEGFAULT, BySignal(SIGSEGV), false, "opening the module"},
    {"ConstructorAbort", JOURNAL_DYING_CONSTRUCTOR_ABORT, BySignal(SIGABRT), false, "opening the module"},
    {"ConstructorExit", JOURNAL_DYING_CONSTRUCTOR_EXIT, {true, 3}, false, "opening the module"},
    // std::terminate, with nobody to catch the throw inside dlopen.
    {"ConstructorThrow", JOURNAL_DYING_CONSTRUCTOR_THROW, BySignal(SIGABRT), false, "opening the module"},
    {"ConstructorLoop", JOURNAL_DYING_CONSTRUCTOR_LOOP, BySignal(SIGKILL), true, "opening the module"},
    {"HostVersionAbort", JOURNAL_DYING_HOST_VERSION_ABORT, BySignal(SIGABRT), false,
     "calling its host-version entry point"},
    {"CreateSegfault", JOURNAL_DYING_CREATE_SEGFAULT, BySignal(SIGSEGV), false, "calling its create entry point"},
};

class DiesWhileLoading : public testing::TestWithParam<DyingCase> {};

TEST_P(DiesWhileLoading, TheNextStartQuarantinesTheFileAndLoadsTheHealthyOne) {
    const DyingCase& c = GetParam();
    const Scene scene(c.module);

    const Ending first = scene.Start(1, {}, c.byTimeLimit);
    ExpectEnding(first, c.ending, c.byTimeLimit);
    ASSERT_EQ(scene.DyingRuns(), 1u) << "the dying module's constructor did not run once";

    const Ending second = scene.Start(1);
    ExpectEnding(second, {true, 0});
    EXPECT_TRUE(Contains(second.out, "quarantined " + scene.DyingPath() + "\n")) << second.out;
    EXPECT_TRUE(Contains(second.out, "loaded " + scene.HealthyPath() + "\n")) << second.out;
    EXPECT_FALSE(Contains(second.out, "loaded " + scene.DyingPath())) << second.out;
    const std::string userError = "[user error] PluginManager: Failed to load plugin: '" + scene.DyingPath() +
                                  "' (StatusQuarantined). The plugin is quarantined: the host ended 1 time(s) in a "
                                  "row while " + c.step;
    EXPECT_TRUE(Contains(second.out, userError)) << second.out;
    EXPECT_TRUE(Contains(second.out, "[warning] SetCrashJournal: Plugin " + scene.DyingPath() +
                                         " ended the previous run of the host while " + c.step))
        << second.out;
    EXPECT_EQ(scene.DyingRuns(), 1u) << "the quarantined module's code ran again";
    EXPECT_EQ(scene.HealthyRuns(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Journal, DiesWhileLoading, testing::ValuesIn(DyingInLoad),
                         [](const testing::TestParamInfo<DyingCase>& param) { return std::string(param.param.name); });

TEST(Journal, TwoStrikesNeedTwoDeathsInARow) {
    const Scene scene(JOURNAL_DYING_CONSTRUCTOR_SEGFAULT);
    ExpectEnding(scene.Start(2), BySignal(SIGSEGV));
    ExpectEnding(scene.Start(2), BySignal(SIGSEGV));
    const Ending third = scene.Start(2);
    ExpectEnding(third, {true, 0});
    EXPECT_TRUE(Contains(third.out, "quarantined " + scene.DyingPath() + "\n")) << third.out;
    EXPECT_TRUE(Contains(third.out, "the host ended 2 time(s) in a row while opening the module")) << third.out;
    EXPECT_TRUE(Contains(third.out, "loaded " + scene.HealthyPath() + "\n")) << third.out;
    EXPECT_EQ(scene.DyingRuns(), 2u);
}

// A module that ends the host while it is unloaded: in its destroy
// function, or in a static destructor as its module is closed, whether at
// once or, with its plugin kept past the unload, when the close that was put
// off comes.
struct DyingInUnloadCase {
    const char* name;
    const char* module;
    std::vector<std::string> options;
    const char* step;
};

const DyingInUnloadCase DyingInUnload[] = {
    {"Destroy", JOURNAL_DYING_DESTROY_SEGFAULT, {}, "calling its destroy entry point"},
    {"CloseAtTheUnload", JOURNAL_DYING_CLOSE_SEGFAULT, {}, "closing the module (its static destructors)"},
    {"CloseWhenThePutOffCloseComes", JOURNAL_DYING_CLOSE_SEGFAULT, {"--keep"},
     "closing the module (its static destructors)"},
};

class DiesWhileUnloading : public testing::TestWithParam<DyingInUnloadCase> {};

TEST_P(DiesWhileUnloading, IsReportedAtTheNextLoadAndNeverQuarantined) {
    const DyingInUnloadCase& c = GetParam();
    const Scene scene(c.module);
    const Ending first = scene.Start(1, c.options);
    ExpectEnding(first, BySignal(SIGSEGV));
    EXPECT_TRUE(Contains(first.out, "loaded " + scene.DyingPath() + "\n")) << first.out;
    EXPECT_EQ(Contains(first.out, "still referenced"), !c.options.empty()) << first.out;

    // Loaded again, and so it dies again as it is unloaded.
    const Ending second = scene.Start(1, c.options);
    ExpectEnding(second, BySignal(SIGSEGV));
    const std::string warning = "[warning] Load: Plugin " + scene.DyingPath() + " ended the host 1 time(s) while " +
                                c.step + "; it is loaded again, since deaths while unloading do not quarantine.";
    EXPECT_TRUE(Contains(second.out, warning)) << second.out;
    EXPECT_TRUE(Contains(second.out, "loaded " + scene.DyingPath() + "\n")) << second.out;
    EXPECT_FALSE(Contains(second.out, "quarantined")) << second.out;
    EXPECT_EQ(scene.DyingRuns(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Journal, DiesWhileUnloading, testing::ValuesIn(DyingInUnload),
                         [](const testing::TestParamInfo<DyingInUnloadCase>& unloading) {
                             return std::string(unloading.param.name);
                         });

TEST(Journal, AReplacedFileStartsFromZero) {
    Scene scene(JOURNAL_DYING_CREATE_SEGFAULT);
    ExpectEnding(scene.Start(1), BySignal(SIGSEGV));
    ASSERT_TRUE(Contains(scene.Start(1).out, "quarantined " + scene.DyingPath())) << "precondition";

    // A fixed plugin installed as a new file under the same name.
    std::filesystem::remove(scene.DyingPath());
    std::filesystem::copy_file(JOURNAL_FIXED_MODULE, scene.DyingPath());
    const Ending fixed = scene.Start(1);
    ExpectEnding(fixed, {true, 0});
    EXPECT_TRUE(Contains(fixed.out, "loaded " + scene.DyingPath() + "\n")) << fixed.out;
    EXPECT_FALSE(Contains(fixed.out, "quarantined")) << fixed.out;
}

TEST(Journal, AForgivenFileLoadsAgain) {
    const Scene scene(JOURNAL_DYING_HOST_VERSION_ABORT);
    ExpectEnding(scene.Start(1), BySignal(SIGABRT));
    ASSERT_TRUE(Contains(scene.Start(1).out, "quarantined " + scene.DyingPath())) << "precondition";
    ASSERT_EQ(scene.DyingRuns(), 1u);

    // Forgiven, it runs (and dies) again: its code is let in.
    ExpectEnding(scene.Start(1, {"--forgive", scene.DyingPath()}), BySignal(SIGABRT));
    EXPECT_EQ(scene.DyingRuns(), 2u);
}

// A listener's ForgivePlugin during an unload is refused: it would rewrite
// the journal under the unload's marks. So when the destroy function then
// ends the host, the next start reads its mark whole, and the journal with
// every quarantine in it is kept, not started afresh.
TEST(Journal, ForgivingFromAnUnloadingListenerKeepsTheJournalWhole) {
    Scene scene(JOURNAL_DYING_DESTROY_SEGFAULT);
    const std::string quarantined =
        scene.Scratch().AddCopy(JOURNAL_DYING_CREATE_SEGFAULT, "dying-plugins/RuxAppCreateDies.so");
    ExpectEnding(scene.Start(1), BySignal(SIGSEGV));

    const Ending forgiving = scene.Start(1, {"--forgive-when-unloading", quarantined});
    ExpectEnding(forgiving, BySignal(SIGSEGV));
    EXPECT_TRUE(Contains(forgiving.out, "quarantined " + quarantined + "\n")) << "precondition\n" << forgiving.out;
    EXPECT_TRUE(Contains(forgiving.out, "forgive refused: PluginManager::ForgivePlugin refused: the crash journal "
                                        "cannot change while a plugin is being loaded or unloaded"))
        << forgiving.out;

    const Ending next = scene.Start(1);
    EXPECT_FALSE(Contains(next.out, "started afresh")) << next.out;
    EXPECT_TRUE(Contains(next.out, "quarantined " + quarantined + "\n")) << next.out;
    EXPECT_TRUE(Contains(next.out, "[warning] Load: Plugin " + scene.DyingPath() +
                                       " ended the host 1 time(s) while calling its destroy entry point"))
        << next.out;
}

TEST(Journal, AnEarlyPluginThatEndsTheHostIsQuarantinedToo) {
    Scene scene(JOURNAL_HEALTHY_MODULE);
    const std::string early = scene.Plugins() + "/RuxAppDying.x.so";
    std::filesystem::copy_file(JOURNAL_DYING_EARLY_SEGFAULT, early);
    ExpectEnding(scene.Start(1, {"--early"}), BySignal(SIGSEGV));

    const Ending second = scene.Start(1, {"--early"});
    ExpectEnding(second, {true, 0});
    EXPECT_TRUE(Contains(second.out, "quarantined " + early + "\n")) << second.out;
    EXPECT_TRUE(Contains(second.out, "Early plugin '" + early + "' is quarantined: the host ended 1 time(s) in a row "
                                     "while opening it as an early plugin"))
        << second.out;
    EXPECT_EQ(scene.DyingRuns(), 1u);
}

// ---- The journal file ----

struct Damage {
    const char* name;
    void (*apply)(const std::string& path);
    const char* reason;
};

void Resize(const std::string& path, long delta) {
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(
                                           static_cast<long>(std::filesystem::file_size(path)) + delta));
}

void FlipByteFromEnd(const std::string& path, long fromEnd) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(fromEnd, std::ios::end);
    const char byte = static_cast<char>(file.get());
    file.seekp(fromEnd, std::ios::end);
    file.put(static_cast<char>(byte ^ 0x20));
}

const Damage Damages[] = {
    {"Truncated", [](const std::string& path) { Resize(path, -40); }, "it is truncated: "},
    {"CutInsideTheHeader", [](const std::string& path) { std::filesystem::resize_file(path, 12); },
     "it is truncated: 12 bytes, shorter than its header"},
    // The size field of the one record, which is the file's last 576 bytes.
    {"RecordChecksum", [](const std::string& path) { FlipByteFromEnd(path, -576 + 16); }, "its record 0 is damaged"},
    {"NotAJournal",
     [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
     },
     "it is not a crash journal"},
    {"AnotherVersion",
     [](const std::string& path) { FlipByteFromEnd(path, 8 - static_cast<long>(std::filesystem::file_size(path))); },
     "it has another version"},
};

class DamagedJournal : public testing::TestWithParam<Damage> {};

TEST_P(DamagedJournal, IsStartedAfreshWithAWarning) {
    const Scene scene(JOURNAL_DYING_CREATE_SEGFAULT);
    ExpectEnding(scene.Start(1), BySignal(SIGSEGV));
    {
        OrvPlugin::PluginManager manager;
        manager.SetCrashJournal(scene.Journal(), 1);
        ASSERT_EQ(manager.QuarantinedPlugins(), std::vector<std::string>{scene.DyingPath()}) << "precondition";
    }
    GetParam().apply(scene.Journal());

    TestSupport::LogCapture log;
    OrvPlugin::PluginManager manager;
    manager.SetCrashJournal(scene.Journal(), 1);
    EXPECT_TRUE(manager.QuarantinedPlugins().empty());
    const std::vector<std::string> warnings = log.MessagesOf("SetCrashJournal");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(log.Records().front().flags, Orv::Logging::LogWarning);
    EXPECT_TRUE(Contains(warnings[0], "Crash journal " + scene.Journal() + " started afresh: " + GetParam().reason))
        << warnings[0];

    // What was written afresh reads back without a word.
    manager.SetCrashJournal("");
    log.Clear();
    manager.SetCrashJournal(scene.Journal(), 1);
    EXPECT_TRUE(log.Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Journal, DamagedJournal, testing::ValuesIn(Damages),
                         [](const testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

std::string ThrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const Orv::Exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(Journal, ASecondProcessIsRefusedUntilTheHolderDies) {
    TestSupport::TempDirectory scratch;
    const std::string journal = scratch.PathOf("held.journal");
    JournalTest::ChildOptions options;
    options.arguments = {JOURNAL_HOST, journal, "2", "--hold"};
    JournalTest::RunningChild holder(options);
    ASSERT_TRUE(holder.WaitForOutput("holding", 60)) << "the holder never opened the journal";

    OrvPlugin::PluginManager manager;
    const std::string refusal = ThrownText([&] { manager.SetCrashJournal(journal); });
    EXPECT_TRUE(Contains(refusal, "Crash journal '" + journal + "' is in use by another process")) << refusal;

    holder.Kill();
    EXPECT_EQ(ThrownText([&] { manager.SetCrashJournal(journal); }), "(nothing thrown)");
}

TEST(Journal, AJournalThatCannotBeCreatedThrowsNamingThePathAndTheReason) {
    TestSupport::TempDirectory scratch;
    const std::string journal = scratch.PathOf("missing/host.journal");
    OrvPlugin::PluginManager manager;
    EXPECT_EQ(ThrownText([&] { manager.SetCrashJournal(journal); }),
              "Crash journal '" + journal + "' cannot be opened or created: No such file or directory");
    EXPECT_TRUE(manager.QuarantinedPlugins().empty());
    EXPECT_TRUE(Contains(ThrownText([&] { manager.ForgivePlugin("x"); }), "No crash journal is open"));
    EXPECT_EQ(ThrownText([&] { manager.SetCrashJournal(scratch.PathOf("j"), 0); }),
              "Crash journal '" + scratch.PathOf("j") + "': strikes must be at least 1");
}

}  // namespace
