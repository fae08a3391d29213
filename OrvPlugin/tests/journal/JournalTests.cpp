// The crash journal with real modules that end their host: each host runs
// as a child process beside a healthy module, and the test checks how it
// ended, and what the next start with the same journal did.
#include "ChildProcess.h"

#include <support/LogCapture.h>
#include <support/TempDirectory.h>

#include <OrvApi/Exception.h>
#include <OrvPlugin/PluginManager.h>
#include <journal/JournalFormat.h>
#include <qApi/qApi.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using JournalTest::Ending;
using JournalTest::RunChild;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Counts lines equal to `line` as a whole, so "Dying" does not match inside a longer name. A file
// that does not exist gives 0, which is the marker's state before a module has run.
std::size_t LinesOf(const std::string& path, const std::string& line) {
    std::ifstream file(path);
    std::size_t count = 0;
    for (std::string read; std::getline(file, read);) {
        count += read == line ? 1 : 0;
    }
    return count;
}

// An aggregate, so a table row can write {true, 3} for exit status 3; BySignal fills in the other
// form.
struct Expected {
    bool exits;
    int codeOrSignal;  // exit code, or signal number
};

constexpr Expected BySignal(int signal) {
    return {false, signal};
}

// With byTimeLimit, `expected` is not looked at: the child must have been ended by RunChild's own
// SIGKILL. Otherwise a kill by the time limit fails the check even when the signal number matches,
// so a plugin that raises SIGKILL itself is told apart from a host that hung.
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
    // Whatever module is passed in gets the same file name, even a healthy or slow one, so
    // DyingPath() names the module under test and not its behaviour. The journal and the marker
    // are only named here, not created.
    explicit Scene(const std::string& dying) {
        plugins_ = scratch_.AddDirectory("dying-plugins");
        dyingPath_ = plugins_ + "/RuxAppDying.so";
        healthyPath_ = plugins_ + "/RuxAppHealthy.so";
        std::filesystem::copy_file(dying, dyingPath_);
        std::filesystem::copy_file(JOURNAL_HEALTHY_MODULE, healthyPath_);
        journal_ = scratch_.PathOf("host.journal");
        marker_ = scratch_.PathOf("marker");
    }

    JournalTest::ChildOptions Options(unsigned strikes, const std::vector<std::string>& extra = {}) const {
        JournalTest::ChildOptions options;
        // The order is that of journal_host's arguments: program, journal, strikes, directory,
        // then options. StartWithJournal relies on the journal being at index 1.
        options.arguments = {JOURNAL_HOST, journal_, std::to_string(strikes), plugins_};
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        options.extraEnvironment["ORV_DYING_MARKER"] = marker_;
        return options;
    }

    // Each call is one run of the host. The journal and the marker stay in the scene, so a later
    // Start sees what the earlier ones left behind.
    Ending Start(unsigned strikes, std::vector<std::string> extra = {}, bool stopOnceLooping = false) const {
        JournalTest::ChildOptions options = Options(strikes, extra);
        if (stopOnceLooping) {
            // The loop begins after the constructor notes that it ran: the
            // test's time limit starts there, however slow the start.
            const std::size_t before = DyingRuns();
            // The count is taken before the start and captured by value, because the marker keeps
            // the lines of earlier runs. With one line already there, the condition holds once a
            // second appears.
            options.stopWhen = [this, before] { return DyingRuns() > before; };
            options.graceSeconds = 0.5;
        }
        return RunChild(options);
    }

    const std::string& PluginDirectory() const { return plugins_; }
    // Counts the name a module was built with, not its file name. Code that a probe process runs
    // adds a line too, as the probed case in DiesWhileLoading expects.
    std::size_t DyingRuns() const { return LinesOf(marker_, "Dying"); }
    std::size_t HealthyRuns() const { return LinesOf(marker_, "Healthy"); }
    std::size_t SlowRuns() const { return LinesOf(marker_, "Slow"); }
    // Waits until the module named `name` has run `runs` times in all.
    bool WaitForRuns(const std::string& name, std::size_t runs, double limitSeconds) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // At least, not exactly: several runs may be noted between two polls.
            if (LinesOf(marker_, name) >= runs) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    const std::string& Journal() const { return journal_; }
    const std::string& Marker() const { return marker_; }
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
    // Nothing recorded how it ended: the next start runs it once in a probe
    // process before it counts the death.
    bool probed = false;
};
void PrintTo(const DyingCase& c, std::ostream* out) { *out << c.name; }

// The looping constructor is the one row ended by the time limit. SIGKILL cannot be caught, so the
// host has no chance to record its own end, and the row sets `probed`.
const DyingCase DyingInLoad[] = {
    {"ConstructorSegfault", JOURNAL_DYING_CONSTRUCTOR_SEGFAULT, BySignal(SIGSEGV), false, "opening the module"},
    {"ConstructorAbort", JOURNAL_DYING_CONSTRUCTOR_ABORT, BySignal(SIGABRT), false, "opening the module"},
    {"ConstructorExit", JOURNAL_DYING_CONSTRUCTOR_EXIT, {true, 3}, false, "opening the module"},
    // std::terminate, with nobody to catch the throw inside dlopen.
    {"ConstructorThrow", JOURNAL_DYING_CONSTRUCTOR_THROW, BySignal(SIGABRT), false, "opening the module"},
    {"ConstructorLoop", JOURNAL_DYING_CONSTRUCTOR_LOOP, BySignal(SIGKILL), true, "opening the module", true},
    {"HostVersionAbort", JOURNAL_DYING_HOST_VERSION_ABORT, BySignal(SIGABRT), false,
     "calling its host-version entry point"},
    {"CreateSegfault", JOURNAL_DYING_CREATE_SEGFAULT, BySignal(SIGSEGV), false, "calling its create entry point"},
};

class DiesWhileLoading : public testing::TestWithParam<DyingCase> {};

// Two starts with one strike. The first dies in the module under test; the second must count that
// death from the journal, hold the file out and still load the healthy module.
TEST_P(DiesWhileLoading, TheNextStartQuarantinesTheFileAndLoadsTheHealthyOne) {
    const DyingCase& c = GetParam();
    const Scene scene(c.module);

    const Ending first = scene.Start(1, {}, c.byTimeLimit);
    ExpectEnding(first, c.ending, c.byTimeLimit);
    // Fatal, because the later counts mean something only if the module's code ran exactly once in
    // the first start.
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
    // A recorded death is counted without running the module, so the count stays at 1. For the
    // loop, the probe runs the constructor once more, which makes 2, and the host itself still
    // does not load the file.
    EXPECT_EQ(scene.DyingRuns(), c.probed ? 2u : 1u) << "the quarantined module's code ran again";
    // Compared with the flag instead of merely expected, so the test also fails when a probe runs
    // for a death whose cause was recorded.
    EXPECT_EQ(Contains(second.out, "was opened in a probe process, which gave no answer"), c.probed) << second.out;
    EXPECT_EQ(scene.HealthyRuns(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Journal, DiesWhileLoading, testing::ValuesIn(DyingInLoad),
                         [](const testing::TestParamInfo<DyingCase>& param) { return std::string(param.param.name); });

// The second start counts one death, which is below the limit of two, so it loads the file again
// and dies. The third counts two and holds the file out, so the module's code has run twice in
// three starts.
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

// A plugin that dies only now and then: a load that succeeds in between
// ends its count, so two deaths with a good start between them are one
// strike each, not two in a row.
TEST(Journal, ASuccessfulLoadEndsTheCount) {
    const Scene scene(JOURNAL_DYING_CONSTRUCTOR_SEGFAULT);
    ExpectEnding(scene.Start(2), BySignal(SIGSEGV));
    JournalTest::ChildOptions spared = scene.Options(2);
    spared.extraEnvironment["ORV_DYING_SPARED"] = "1";
    const Ending lived = RunChild(spared);
    ExpectEnding(lived, {true, 0});
    EXPECT_TRUE(Contains(lived.out, "loaded " + scene.DyingPath() + "\n")) << lived.out;

    ExpectEnding(scene.Start(2), BySignal(SIGSEGV));
    const Ending next = scene.Start(2);
    ExpectEnding(next, BySignal(SIGSEGV));
    EXPECT_FALSE(Contains(next.out, "quarantined")) << next.out;
    EXPECT_EQ(scene.DyingRuns(), 4u);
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

// Even with one strike, a death while unloading must not hold the file out. Both starts therefore
// load the module and die, and the second reports the first's death as it loads the file.
TEST_P(DiesWhileUnloading, IsReportedAtTheNextLoadAndNeverQuarantined) {
    const DyingInUnloadCase& c = GetParam();
    const Scene scene(c.module);
    const Ending first = scene.Start(1, c.options);
    ExpectEnding(first, BySignal(SIGSEGV));
    EXPECT_TRUE(Contains(first.out, "loaded " + scene.DyingPath() + "\n")) << first.out;
    // The row with --keep is the only one with options, so non-empty options stand for a plugin
    // held across the unload. Only then may the host say that the module is still referenced.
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

// The path stays the same while the file behind it changes, so a quarantine tied to the path alone
// would fail this test.
TEST(Journal, AReplacedFileStartsFromZero) {
    Scene scene(JOURNAL_DYING_CREATE_SEGFAULT);
    ExpectEnding(scene.Start(1), BySignal(SIGSEGV));
    ASSERT_TRUE(Contains(scene.Start(1).out, "quarantined " + scene.DyingPath())) << "precondition";

    // A fixed plugin installed as a new file under the same name.
    std::filesystem::remove(scene.DyingPath());
    // copy_file without options fails when the target exists, so the old file has to be removed
    // first.
    std::filesystem::copy_file(JOURNAL_FIXED_MODULE, scene.DyingPath());
    const Ending fixed = scene.Start(1);
    ExpectEnding(fixed, {true, 0});
    EXPECT_TRUE(Contains(fixed.out, "loaded " + scene.DyingPath() + "\n")) << fixed.out;
    EXPECT_FALSE(Contains(fixed.out, "quarantined")) << fixed.out;
}

// With two strikes, the death of a file and that of the module installed
// over it are one each, not two in a row: the replacement, which dies once
// too, is loaded again at the next start, and only its own second death
// quarantines it. Whether the file was replaced before or after the next
// start counted the first death.
TEST(Journal, AReplacementsDeathsAreCountedApartFromThoseOfTheFileItReplaced) {
    for (const bool countedBeforeReplacing : {false, true}) {
        SCOPED_TRACE(countedBeforeReplacing ? "replaced after its death was counted"
                                            : "replaced before its death was counted");
        Scene scene(JOURNAL_DYING_CONSTRUCTOR_SEGFAULT);
        ExpectEnding(scene.Start(2), BySignal(SIGSEGV));
        if (countedBeforeReplacing) {
            // Opened without loading anything, the journal counts the death.
            OrvPlugin::PluginManager reader;
            reader.SetCrashJournal(scene.Journal(), 2);
            const auto entries = reader.CrashJournalEntries();
            ASSERT_EQ(entries.size(), 1u);
            ASSERT_EQ(entries[0].loadDeaths, 1u);
        }
        // File times come from a coarse clock, a tick behind: a file replaced
        // within the tick after the death would look older than it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::filesystem::remove(scene.DyingPath());
        std::filesystem::copy_file(JOURNAL_DYING_CREATE_SEGFAULT, scene.DyingPath());

        const Ending second = scene.Start(2);
        ExpectEnding(second, BySignal(SIGSEGV));
        ASSERT_EQ(scene.DyingRuns(), 2u) << "the replacement did not run";
        EXPECT_EQ(Contains(second.out, "[warning] SetCrashJournal: Plugin " + scene.DyingPath() +
                                           " ended the previous run of the host while opening the module (its "
                                           "static constructors): signal SIGSEGV; the file has been replaced since, "
                                           "and the new one is not counted for it."),
                  !countedBeforeReplacing)
            << second.out;

        const Ending third = scene.Start(2);
        ExpectEnding(third, BySignal(SIGSEGV));
        EXPECT_FALSE(Contains(third.out, "quarantined")) << third.out;
        EXPECT_EQ(scene.DyingRuns(), 3u);

        const Ending fourth = scene.Start(2);
        ExpectEnding(fourth, {true, 0});
        EXPECT_TRUE(Contains(fourth.out, "quarantined " + scene.DyingPath() + "\n")) << fourth.out;
        EXPECT_TRUE(Contains(fourth.out, "the host ended 2 time(s) in a row while calling its create entry point"))
            << fourth.out;
        EXPECT_EQ(scene.DyingRuns(), 3u);
    }
}

// The second start shows the quarantine and leaves the count at 1. The third passes --forgive,
// which journal_host handles before it loads the directory, so the module runs again and the count
// becomes 2.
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
    // The host unloads only after all loading is done, so this first death comes from the module
    // that dies in its create function, whichever file is loaded first. That leaves it quarantined
    // and the other one free to die while unloading in the next start.
    ExpectEnding(scene.Start(1), BySignal(SIGSEGV));

    const Ending forgiving = scene.Start(1, {"--forgive-when-unloading", quarantined});
    ExpectEnding(forgiving, BySignal(SIGSEGV));
    EXPECT_TRUE(Contains(forgiving.out, "quarantined " + quarantined + "\n")) << "precondition\n" << forgiving.out;
    EXPECT_TRUE(Contains(forgiving.out, "forgive refused: PluginManager::ForgivePlugin refused: the crash journal "
                                        "cannot change while a plugin is being loaded or unloaded"))
        << forgiving.out;

    // This start finds both facts in one journal: the older quarantine and the mark of the death
    // in the destroy function.
    const Ending next = scene.Start(1);
    EXPECT_FALSE(Contains(next.out, "started afresh")) << next.out;
    EXPECT_TRUE(Contains(next.out, "quarantined " + quarantined + "\n")) << next.out;
    EXPECT_TRUE(Contains(next.out, "[warning] Load: Plugin " + scene.DyingPath() +
                                       " ended the host 1 time(s) while calling its destroy entry point"))
        << next.out;
}

// The healthy module fills both of the scene's usual places, and the early plugin is added as a
// third file. The lines counted by DyingRuns therefore come from the early plugin alone.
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

// The size is unsigned, so the sum is made in signed long to let a negative delta shorten the
// file: 100 bytes with a delta of -40 leave 60.
void Resize(const std::string& path, long delta) {
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(
                                           static_cast<long>(std::filesystem::file_size(path)) + delta));
}

// fromEnd is negative or zero, as seeking from the end needs. To reach offset 8 from the start,
// the version case passes 8 minus the size: for 100 bytes that is -92, and 100 - 92 is 8.
void FlipByteFromEnd(const std::string& path, long fromEnd) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(fromEnd, std::ios::end);
    const char byte = static_cast<char>(file.get());
    // Reading moved the position on by one, so it is set back to the same byte. A file stream also
    // needs a seek between a read and a write. The XOR flips one bit, so the byte is sure to
    // change.
    file.seekp(fromEnd, std::ios::end);
    file.put(static_cast<char>(byte ^ 0x20));
}

const Damage Damages[] = {
    {"Truncated", [](const std::string& path) { Resize(path, -40); }, "it is truncated: "},
    {"CutInsideTheHeader", [](const std::string& path) { std::filesystem::resize_file(path, 12); },
     "it is truncated: 12 bytes, shorter than its header"},
    {"NotAJournal",
     [](const std::string& path) {
         // Long enough not to be taken for a truncated file, so it is the content that gets it
         // turned down.
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
     },
     "it is not a crash journal"},
    {"AnotherVersion",
     [](const std::string& path) { FlipByteFromEnd(path, 8 - static_cast<long>(std::filesystem::file_size(path))); },
     "it has another version"},
};

class DamagedJournal : public testing::TestWithParam<Damage> {};

// A real death first puts a quarantine into the journal, so the empty list after the damage shows
// that the old contents were dropped, not that there were none.
TEST_P(DamagedJournal, IsStartedAfreshWithAWarning) {
    const Scene scene(JOURNAL_DYING_CREATE_SEGFAULT);
    ExpectEnding(scene.Start(1), BySignal(SIGSEGV));
    {
        // This manager counts the mark that the dead host left. Its block ends before the damage
        // is done, so the file is not open here while it is being changed.
        OrvPlugin::PluginManager manager;
        manager.SetCrashJournal(scene.Journal(), 1);
        ASSERT_EQ(manager.QuarantinedPlugins(), std::vector<std::string>{scene.DyingPath()}) << "precondition";
    }
    GetParam().apply(scene.Journal());

    // Made before the manager opens the journal, so that the warning given while opening is
    // captured.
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

// Gives the message of an Orv::Exception, or a fixed text when the action returns normally, so one
// comparison covers both outcomes. An exception of another type passes through and fails the test.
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
    // --hold stands where the directory would be: journal_host reads its third argument as the
    // mode and loads no plugins in this case.
    options.arguments = {JOURNAL_HOST, journal, "2", "--hold"};
    JournalTest::RunningChild holder(options);
    // The host prints "holding" only after it has opened the journal. Without this wait the
    // manager below could open the journal first.
    ASSERT_TRUE(holder.WaitForOutput("holding", 60)) << "the holder never opened the journal";

    OrvPlugin::PluginManager manager;
    const std::string refusal = ThrownText([&] { manager.SetCrashJournal(journal); });
    EXPECT_TRUE(Contains(refusal, "Crash journal '" + journal + "' is in use by another process")) << refusal;

    // Kill returns only after the child has been reaped, so the process is gone when the same
    // manager tries again. That second try also shows that the refusal did not leave the manager
    // unusable.
    holder.Kill();
    EXPECT_EQ(ThrownText([&] { manager.SetCrashJournal(journal); }), "(nothing thrown)");
}

// The parent directory "missing" does not exist and is not made for the journal. The checks after
// it show that the failed open left no journal behind: nothing is quarantined and ForgivePlugin
// has nothing to work on. Zero strikes are refused with a message of their own.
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

// ---- How the host died ----

struct SignalCase {
    const char* name;
    const char* module;
    int signal;
    const char* step;
};
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

#define JOURNAL_SIGNAL_ROWS(where, step)                                                            \
    {#where "SIGSEGV", JOURNAL_DYING_##where##_SIGSEGV, SIGSEGV, step},                              \
        {#where "SIGBUS", JOURNAL_DYING_##where##_SIGBUS, SIGBUS, step},                             \
        {#where "SIGILL", JOURNAL_DYING_##where##_SIGILL, SIGILL, step},                             \
        {#where "SIGFPE", JOURNAL_DYING_##where##_SIGFPE, SIGFPE, step},                             \
        {#where "SIGABRT", JOURNAL_DYING_##where##_SIGABRT, SIGABRT, step},                          \
        {#where "SIGTRAP", JOURNAL_DYING_##where##_SIGTRAP, SIGTRAP, step},                          \
        {#where "SIGSYS", JOURNAL_DYING_##where##_SIGSYS, SIGSYS, step}

const SignalCase FatalSignals[] = {
    JOURNAL_SIGNAL_ROWS(CONSTRUCTOR, "opening the module (its static constructors)"),
    JOURNAL_SIGNAL_ROWS(CREATE, "calling its create entry point"),
};

class DiesOfASignal : public testing::TestWithParam<SignalCase> {};

TEST_P(DiesOfASignal, IsAStrikeWithTheSignalNamed) {
    const SignalCase& c = GetParam();
    const Scene scene(c.module);
    ExpectEnding(scene.Start(1), BySignal(c.signal));

    const Ending second = scene.Start(1);
    ExpectEnding(second, {true, 0});
    const std::string name = std::string("SIG") + sigabbrev_np(c.signal);
    EXPECT_TRUE(Contains(second.out, "[warning] SetCrashJournal: Plugin " + scene.DyingPath() +
                                         " ended the previous run of the host while " + c.step + ": signal " + name +
                                         "; strike 1 of 1: it is kept out (quarantined). Fix: install a fixed "
                                         "plugin under that name, or lift the quarantine with ForgivePlugin or "
                                         "orvplugin-inspect --journal " + scene.Journal() + " --forgive " +
                                         scene.DyingPath() + ".\n"))
        << second.out;
    EXPECT_TRUE(Contains(second.out, "quarantined " + scene.DyingPath() + "\n")) << second.out;
    EXPECT_FALSE(Contains(second.out, "probe")) << "a recorded death needs no probe\n" << second.out;
    EXPECT_EQ(scene.DyingRuns(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Journal, DiesOfASignal, testing::ValuesIn(FatalSignals),
                         [](const testing::TestParamInfo<SignalCase>& param) { return std::string(param.param.name); });

TEST(Journal, AHostHandlerInstalledBeforeTheJournalStillRuns) {
    const Scene scene(JOURNAL_DYING_CREATE_SEGFAULT);
    const Ending first = scene.Start(1, {"--host-handler"});
    ExpectEnding(first, BySignal(SIGSEGV));
    EXPECT_TRUE(Contains(first.out, "host handler ran\n")) << first.out;

    const Ending second = scene.Start(1);
    EXPECT_TRUE(Contains(second.out, "while calling its create entry point: signal SIGSEGV; strike 1 of 1: it is kept out")) << second.out;
    EXPECT_TRUE(Contains(second.out, "quarantined " + scene.DyingPath() + "\n")) << second.out;
}

TEST(Journal, SigtermAtTheEndOfALongHangIsAStrike) {
    const Scene scene(JOURNAL_DYING_CONSTRUCTOR_LOOP);
    JournalTest::RunningChild host(scene.Options(1));
    ASSERT_TRUE(scene.WaitForRuns("Dying", 1, 60)) << "the hanging module never ran";
    // Longer than the journal's long step (5 s), as a service manager's stop timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    const Ending first = host.SignalAndWait(SIGTERM, 30);
    EXPECT_EQ(first.signal, SIGTERM) << JournalTest::Describe(first);

    const Ending second = scene.Start(1);
    ExpectEnding(second, {true, 0});
    EXPECT_TRUE(Contains(second.out, "while opening the module (its static constructors): signal SIGTERM; strike 1 of 1: it is kept out")) << second.out;
    EXPECT_TRUE(Contains(second.out, "quarantined " + scene.DyingPath() + "\n")) << second.out;
    EXPECT_EQ(scene.DyingRuns(), 1u) << "a recorded death needs no probe";
}

// The same hang and the same signal as in the test before, but without the long pause. Only the
// time spent in the step differs, and with it the verdict: not a strike, even though one strike
// would be enough.
TEST(Journal, ASigtermSoonAfterAStepBeganIsAStopFromOutside) {
    const Scene scene(JOURNAL_DYING_CONSTRUCTOR_LOOP);
    JournalTest::RunningChild host(scene.Options(1));
    ASSERT_TRUE(scene.WaitForRuns("Dying", 1, 60)) << "the hanging module never ran";
    const Ending first = host.SignalAndWait(SIGTERM, 30);
    EXPECT_EQ(first.signal, SIGTERM) << JournalTest::Describe(first);

    // Not counted, so the next start opens it again, and hangs again.
    const Ending second = scene.Start(1, {}, true);
    EXPECT_TRUE(Contains(second.out, "The previous run of the host was stopped by SIGTERM after ")) << second.out;
    EXPECT_TRUE(Contains(second.out, "a stop from outside, not counted against the plugin.")) << second.out;
    EXPECT_FALSE(Contains(second.out, "quarantined")) << second.out;
    EXPECT_EQ(scene.DyingRuns(), 2u);
}

void ExpectKeptOutWithinThreeStarts(const Scene& scene, const std::vector<std::string>& extra) {
    ExpectEnding(scene.Start(2, extra), BySignal(SIGKILL));
    // The probe dies too and the death counts; one strike of two, so the
    // host loads it again.
    const Ending second = scene.Start(2, extra);
    ExpectEnding(second, BySignal(SIGKILL));
    EXPECT_TRUE(Contains(second.out, "which died of signal SIGKILL: the death is counted; strike 1 of 2; at 2 it is "
                                     "kept out.\n"))
        << second.out;

    const Ending third = scene.Start(2, extra);
    ExpectEnding(third, {true, 0});
    EXPECT_TRUE(Contains(third.out, "quarantined " + scene.DyingPath() + "\n")) << third.out;
    EXPECT_TRUE(Contains(third.out, "loaded " + scene.HealthyPath() + "\n")) << third.out;
    EXPECT_TRUE(Contains(third.out, "the host ended 2 time(s) in a row while opening the module")) << third.out;
}

TEST(Journal, APluginThatKillsItselfIsKeptOutWithinThreeStarts) {
    ExpectKeptOutWithinThreeStarts(Scene(JOURNAL_DYING_CONSTRUCTOR_SIGKILL), {});
}

// Plugins on a card without owners, where the host turns the trust check
// off: the probe must load the file as the host did, not refuse it.
TEST(Journal, WithTheTrustCheckOffAPluginThatKillsItselfIsKeptOutAllTheSame) {
    const Scene scene(JOURNAL_DYING_CONSTRUCTOR_SIGKILL);
    // Only the plugin directory is opened to others. The journal lies beside it, not in it, and so
    // is not refused for a directory that others may write to.
    ASSERT_EQ(::chmod(scene.PluginDirectory().c_str(), 0777), 0);
    ExpectKeptOutWithinThreeStarts(scene, {"--no-trust-check"});
}

// Kills from outside (a watchdog, the OOM killer choosing the host, a power
// cut) at random moments and at the moment a good, slow plugin's code runs,
// in a bounded loop of starts with the default strikes: none is counted.
TEST(Journal, OutsideKillsQuarantineNoGoodPlugin) {
    const Scene scene(JOURNAL_SLOW_MODULE);
    // A fixed seed repeats the same sequence of moments in each run, though where a kill lands
    // still depends on the machine's speed.
    std::mt19937 random(20261226);
    std::uniform_real_distribution<double> moment(0.0, 0.6);
    // What the starts after the kills said: deaths of unknown cause (a kill
    // that landed in a step) and probes that cleared them.
    std::size_t landed = 0;
    std::size_t probes = 0;
    // Counts each mention of an unknown cause in one start's output, moving on by one character
    // after a hit to find the next. Probes that cleared the plugin are counted at most once for
    // each start.
    const auto tally = [&](const std::string& out) {
        for (std::size_t at = out.find("unknown cause (no signal or exit recorded"); at != std::string::npos;
             at = out.find("unknown cause (no signal or exit recorded", at + 1)) {
            ++landed;
        }
        probes += Contains(out, "was opened in a probe process, which loaded it and ended normally") ? 1 : 0;
    };
    constexpr int Kills = 16;
    for (int kill = 0; kill < Kills; ++kill) {
        JournalTest::ChildOptions options = scene.Options(2);
        // Even rounds kill at a random moment within 0.6 s of the start. Odd rounds wait until the
        // marker has a new line, so the slow module's code has begun, and kill about 10 ms later.
        if (kill % 2 == 0) {
            options.limitSeconds = moment(random);
        } else {
            const std::size_t runs = scene.SlowRuns();
            options.stopWhen = [&scene, runs] { return scene.SlowRuns() > runs; };
            options.graceSeconds = 0.01;
        }
        const Ending ending = RunChild(options);
        // A start reports on the kill before it, not on its own, which is why one more start after
        // the loop is tallied too. The ending itself is not checked, because a host may finish
        // before its random moment comes.
        tally(ending.out);
        EXPECT_FALSE(Contains(ending.out, "quarantined")) << "kill " << kill << "\n" << ending.out;
    }
    const Ending last = scene.Start(2);
    ExpectEnding(last, {true, 0});
    tally(last.out);
    EXPECT_FALSE(Contains(last.out, "quarantined")) << last.out;
    EXPECT_TRUE(Contains(last.out, "loaded " + scene.DyingPath() + "\n")) << last.out;
    EXPECT_TRUE(Contains(last.out, "loaded " + scene.HealthyPath() + "\n")) << last.out;
    // Kills at the slow plugin's own moment land in its code: probed, not counted.
    EXPECT_GE(landed, static_cast<std::size_t>(Kills / 4)) << "too few kills landed in a plugin's step";
    EXPECT_GE(probes, 1u) << "no death was probed";
}

// ---- The journal's file is guarded ----

struct GuardCase {
    const char* name;
    // Makes the journal's path in the scratch directory; `victim` is a file
    // that the journal must leave as it is.
    std::string (*make)(TestSupport::TempDirectory& scratch, const std::string& victim);
    const char* reason;
};

// The mode is set by chmod after the directory is made, because the umask does not apply to chmod;
// the expected message names mode 0777 exactly.
std::string OthersMayWriteDirectory(TestSupport::TempDirectory& scratch) {
    const std::string open = scratch.AddDirectory("open");
    ::chmod(open.c_str(), 0777);
    return open;
}

const GuardCase Guarded[] = {
    {"Symlink", [](TestSupport::TempDirectory& scratch, const std::string& victim) {
         return scratch.AddSymlink("host.journal", victim);
     }, "is refused: it is a symbolic link, not a regular file"},
    {"HardLink", [](TestSupport::TempDirectory& scratch, const std::string& victim) {
         const std::string link = scratch.PathOf("host.journal");
         // The victim's own name and this one make the 2 links that the reason speaks of.
         std::filesystem::create_hard_link(victim, link);
         return link;
     }, "is refused: it has 2 hard links"},
    {"Fifo", [](TestSupport::TempDirectory& scratch, const std::string&) { return scratch.AddFifo("host.journal"); },
     "is refused: it is a FIFO, not a regular file"},
    {"Directory", [](TestSupport::TempDirectory& scratch, const std::string&) {
         return scratch.AddDirectory("host.journal");
     }, "is refused: it is a directory, not a regular file"},
    {"Device", [](TestSupport::TempDirectory&, const std::string&) { return std::string("/dev/null"); },
     "is refused: it is a character device, not a regular file"},
    {"NewInADirectoryOthersMayWrite", [](TestSupport::TempDirectory& scratch, const std::string&) {
         return OthersMayWriteDirectory(scratch) + "/host.journal";
     }, "is writable by others (mode 0777)"},
    {"OldInADirectoryOthersMayWrite", [](TestSupport::TempDirectory& scratch, const std::string&) {
         const std::string journal = OthersMayWriteDirectory(scratch) + "/host.journal";
         // The file exists beforehand with mode 0600, so it gives no cause for refusal itself and
         // only its directory is left to object to.
         std::ofstream(journal) << "";
         ::chmod(journal.c_str(), 0600);
         return journal;
     }, "is writable by others (mode 0777)"},
    {"OwnedByAnotherUser", [](TestSupport::TempDirectory& scratch, const std::string&) {
         const std::string journal = scratch.PathOf("host.journal");
         std::ofstream(journal) << "";
         ::chmod(journal.c_str(), 0600);
         // Giving a file away needs root. The result is dropped because the test skips this case
         // for other users before it calls `make`.
         static_cast<void>(::chown(journal.c_str(), 65534, 65534));
         return journal;
     }, "is owned by user nobody (65534)"},
};

class GuardedJournal : public testing::TestWithParam<GuardCase> {};

// Every file in the scratch directory with its contents.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& directory) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        std::string contents;
        // is_regular_file follows links, so links are excluded on their own. A FIFO must not be
        // opened here, since reading it would wait for a writer. Such entries are still listed
        // with empty contents, so one that appears or vanishes is noticed.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            std::ifstream file(entry.path(), std::ios::binary);
            std::ostringstream read;
            read << file.rdbuf();
            contents = read.str();
        }
        files.emplace_back(entry.path().string(), contents);
    }
    // The order of a directory walk is not specified, so the lists are sorted to make two
    // snapshots comparable.
    std::sort(files.begin(), files.end());
    return files;
}

TEST_P(GuardedJournal, IsRefusedWithItsReasonAndNothingWritten) {
    const GuardCase& c = GetParam();
    if (std::string(c.name) == "OwnedByAnotherUser" && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    TestSupport::TempDirectory scratch;
    const std::string victim = scratch.AddFile("victim", "a file the host must not touch\n");
    const std::string journal = c.make(scratch, victim);
    // Taken after `make`, so that the case's own link, file or directory is part of the state that
    // must stay unchanged.
    const auto before = Snapshot(scratch.Path());

    OrvPlugin::PluginManager manager;
    const std::string refusal = ThrownText([&] { manager.SetCrashJournal(journal, 1); });
    EXPECT_TRUE(Contains(refusal, "Crash journal '" + journal + "'")) << refusal;
    EXPECT_TRUE(Contains(refusal, c.reason)) << refusal;
    EXPECT_EQ(Snapshot(scratch.Path()), before) << "the refused journal changed a file";
    EXPECT_TRUE(manager.QuarantinedPlugins().empty());
}

INSTANTIATE_TEST_SUITE_P(Journal, GuardedJournal, testing::ValuesIn(Guarded),
                         [](const testing::TestParamInfo<GuardCase>& param) { return std::string(param.param.name); });

TEST(Journal, ANewJournalIsMadeOnlyForItsOwner) {
    TestSupport::TempDirectory scratch;
    const std::string journal = scratch.PathOf("host.journal");
    {
        OrvPlugin::PluginManager manager;
        manager.SetCrashJournal(journal, 1);
    }
    struct stat made {};
    // lstat looks at the path itself, so a symbolic link would fail the check for a regular file
    // instead of being followed.
    ASSERT_EQ(::lstat(journal.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the mode must
    // be 0600 and nothing more.
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_FALSE(std::filesystem::exists(journal + ".new"));
}

// ---- A journal that cannot be written ----

// A 64 KiB tmpfs filled to the last block, mounted for the test (root only).
class FullFileSystem {
public:
    FullFileSystem() : mountPoint_(scratch_.AddDirectory("full")) {
        // A tmpfs is writable by all unless told otherwise, and the journal refuses a directory
        // that others may write to, hence mode=0755. Without the right to mount, mounted_ stays
        // false and the tests skip themselves.
        mounted_ = ::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    }
    ~FullFileSystem() {
        // Runs before the members are destroyed, so the mount is detached before scratch_ goes.
        if (mounted_) {
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same mount point a second time.
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    std::string PathOf(const std::string& name) const { return mountPoint_ + "/" + name; }
    // Takes every block that is left with a filler file.
    void Fill() const {
        const int filler = ::open(PathOf("filler").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Tries the full 64 KiB first and then 4 KiB less each time, until a size fits: with one 4
        // KiB block in use, 65536 fails and 61440 is the next try. posix_fallocate returns 0 on
        // success and takes real blocks, where merely setting the length would leave a hole.
        for (off_t size = 64 * 1024; filler >= 0 && size > 0; size -= 4096) {
            if (::posix_fallocate(filler, 0, size) == 0) {
                break;
            }
        }
        ::close(filler);
    }

private:
    TestSupport::TempDirectory scratch_;
    std::string mountPoint_;
    bool mounted_ = false;
};

// Puts the journal at another place while the plugins and the marker stay the scene's own. Index 1
// is the journal's place in the list that Scene::Options builds.
Ending StartWithJournal(const Scene& scene, const std::string& journal, unsigned strikes) {
    JournalTest::ChildOptions options = scene.Options(strikes);
    options.arguments[1] = journal;
    return RunChild(options);
}

TEST(Journal, ANewJournalOnAFullFileSystemLeavesTheHostLoadingWarnedOnEveryStart) {
    FullFileSystem full;
    if (!full.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    // Filled before the first start, so the journal cannot be set up at all. The plugins lie in
    // the scene's own directory and are not affected.
    full.Fill();
    const Scene scene(JOURNAL_SLOW_MODULE);
    // Repeated because the warning has to come on each start, not just the first, and the host
    // must load both modules and exit with 0 each time.
    for (int start = 0; start < 3; ++start) {
        const Ending ending = StartWithJournal(scene, full.PathOf("host.journal"), 2);
        ExpectEnding(ending, {true, 0});
        EXPECT_TRUE(Contains(ending.out, "is off for the rest of this run: it cannot be written")) << ending.out;
        EXPECT_TRUE(Contains(ending.out, "No space left on device")) << ending.out;
        EXPECT_TRUE(Contains(ending.out, "loaded " + scene.DyingPath() + "\n")) << ending.out;
        EXPECT_TRUE(Contains(ending.out, "loaded " + scene.HealthyPath() + "\n")) << ending.out;
    }
}

TEST(Journal, AJournalThatMustGrowOnAFullFileSystemStillKeepsTheDeadPluginOut) {
    FullFileSystem full;
    if (!full.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    const Scene scene(JOURNAL_DYING_CREATE_SEGFAULT);
    const std::string journal = full.PathOf("host.journal");
    ExpectEnding(StartWithJournal(scene, journal, 1), BySignal(SIGSEGV));
    // Filled only after the first death, so the journal already holds that death's mark when there
    // is no room left to rewrite it.
    full.Fill();
    // The death cannot be written down as counted, so each start has to work it out again from the
    // same mark. The file must be held out each time even though the journal is then turned off.
    for (int start = 0; start < 3; ++start) {
        const Ending ending = StartWithJournal(scene, journal, 1);
        ExpectEnding(ending, {true, 0});
        EXPECT_TRUE(Contains(ending.out, "is off for the rest of this run: it cannot be written")) << ending.out;
        EXPECT_TRUE(Contains(ending.out, "loaded " + scene.HealthyPath() + "\n")) << ending.out;
        EXPECT_TRUE(Contains(ending.out, "quarantined " + scene.DyingPath() + "\n")) << ending.out;
    }
    EXPECT_EQ(scene.DyingRuns(), 1u);
}

TEST(Journal, AJournalCutShortByAnotherProcessTurnsOffWithoutAFault) {
    // Both of the scene's files are copies of the healthy module, because this test loads them
    // into its own process and not into a child.
    const Scene scene(JOURNAL_HEALTHY_MODULE);
    TestSupport::LogCapture log;
    OrvPlugin::PluginManager manager;
    manager.SetCrashJournal(scene.Journal(), 1);
    ASSERT_EQ(::truncate(scene.Journal().c_str(), 0), 0);
    // The first load's mark meets the cut, the second finds the journal off.
    manager.Load(scene.HealthyPath().c_str(), OrvPlugin::AllowAll);
    manager.Load(scene.DyingPath().c_str(), OrvPlugin::AllowAll);
    // Two paths give two entries: losing the journal must not stop either load.
    EXPECT_EQ(manager.Count(), 2u);
    bool warned = false;
    for (const std::string& message : log.MessagesOf("CrashJournal")) {
        warned = warned || Contains(message, "another process cut the file short while it was in use");
    }
    EXPECT_TRUE(warned);
}


// ---- Beside the host's own handlers ----

struct CrashReporterCase {
    std::string style;  // as journal_host's --crash-reporter takes it
    std::string when;
    const char* module;
    int signal;
    const char* step;
};

// Named by its fields: printed as bytes, its padding would be read unset.
void PrintTo(const CrashReporterCase& c, std::ostream* out) {
    *out << c.style << ' ' << c.when << ' ' << c.step << " (signal " << c.signal << ')';
}

std::vector<CrashReporterCase> CrashReporterCases() {
    const struct {
        const char* module;
        int signal;
        const char* step;
    } dyings[] = {{JOURNAL_DYING_CREATE_SEGFAULT, SIGSEGV, "calling its create entry point"},
                  {JOURNAL_DYING_HOST_VERSION_ABORT, SIGABRT, "calling its host-version entry point"}};
    std::vector<CrashReporterCase> cases;
    for (const auto& dying : dyings) {
        for (const char* style : {"siginfo-chaining", "siginfo-alone", "signal-chaining", "signal-alone"}) {
            const bool chaining = Contains(style, "-chaining");
            // Installed after the journal and left so, a handler that does
            // not chain never lets the journal see the signal.
            for (const char* when : {"before", "after", "reopened", "second-manager"}) {
                if (chaining || std::string(when) != "after") {
                    cases.push_back({style, when, dying.module, dying.signal, dying.step});
                }
            }
        }
    }
    return cases;
}

class BesideACrashReporter : public testing::TestWithParam<CrashReporterCase> {};

// Every way the host's handler and the journal's meet: the host's runs
// once, the host dies of the plugin's signal, and the strike is recorded.
TEST_P(BesideACrashReporter, TheHostsHandlerRunsOnceAndTheHostDiesOfThePluginsSignal) {
    const CrashReporterCase& c = GetParam();
    const Scene scene(c.module);
    JournalTest::ChildOptions options = scene.Options(1, {"--crash-reporter", c.style, c.when});
    // A loop between two handlers would spin until the limit.
    options.limitSeconds = 60;
    const Ending first = RunChild(options);
    ExpectEnding(first, BySignal(c.signal));
    std::size_t runs = 0;
    for (std::size_t at = first.out.find("host handler ran\n"); at != std::string::npos;
         at = first.out.find("host handler ran\n", at + 1)) {
        ++runs;
    }
    EXPECT_EQ(runs, 1u) << first.out;

    const Ending second = scene.Start(1);
    ExpectEnding(second, {true, 0});
    const std::string name = std::string("SIG") + sigabbrev_np(c.signal);
    EXPECT_TRUE(Contains(second.out, std::string("while ") + c.step + ": signal " + name + "; strike 1 of 1")) << second.out;
    EXPECT_TRUE(Contains(second.out, "quarantined " + scene.DyingPath() + "\n")) << second.out;
}

INSTANTIATE_TEST_SUITE_P(Journal, BesideACrashReporter, testing::ValuesIn(CrashReporterCases()),
                         [](const testing::TestParamInfo<CrashReporterCase>& param) {
                             std::string name = std::string(sigabbrev_np(param.param.signal)) + "_" +
                                                param.param.style + "_" + param.param.when;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The first field of /proc/PID/syscall: the number of the system call the
// process waits in, or -1 while it runs or cannot be read.
long WaitingInSystemCall(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return file >> number ? number : -1;
}

TEST(Journal, ASigtermHandlerWithSaRestartStillRestartsABlockingRead) {
    if (!std::string(JOURNAL_EMULATOR).empty()) {
        GTEST_SKIP() << "under qemu-user the host's system calls are the emulator's: which read it waits in "
                        "cannot be seen from outside";
    }
    TestSupport::TempDirectory scratch;
    const std::string fifo = scratch.AddFifo("lines");
    JournalTest::ChildOptions options;
    options.arguments = {JOURNAL_HOST, scratch.PathOf("host.journal"), "2", scratch.Path(), "--restart-read", fifo};
    JournalTest::RunningChild host(options);
    ASSERT_TRUE(host.WaitForOutput("reading\n", 60)) << "the host never began to read";
    // Only a signal that comes while the read waits can interrupt it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (WaitingInSystemCall(host.Pid()) != SYS_read && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(WaitingInSystemCall(host.Pid()), SYS_read) << "the host never waited in its read";
    ::kill(host.Pid(), SIGTERM);
    ASSERT_TRUE(host.WaitForOutput("term handled\n", 60));
    // Opened for reading too, so that the open never waits for a reader.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(::write(writer, "line\n", 5), 5);
    const Ending ended = host.WaitForEnd(60);
    ::close(writer);
    ExpectEnding(ended, {true, 0});
    EXPECT_TRUE(Contains(ended.out, "read line\n")) << ended.out;
}

// ---- When the probe cannot tell, or takes its time ----

// The children that the fixture's plugins fork, noted in the marker file:
// those in a process group other than this test's were forked in a probe.
struct Forked {
    int pid;
    int group;
};

std::vector<Forked> ForkedChildren(const std::string& marker) {
    std::ifstream file(marker);
    std::vector<Forked> children;
    for (std::string word; file >> word;) {
        Forked child{};
        if (word == "child" && file >> child.pid >> child.group) {
            children.push_back(child);
        }
    }
    return children;
}

bool IsGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// A process ends a moment after its SIGKILL: waits for it, a bounded time.
bool EndsSoon(int pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!IsGone(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return IsGone(pid);
}

// Ends, at the test's end, the children that the hosts' own plugins forked:
// only the probes' were to be ended by the library.
class ForkedChildrenOfHosts {
public:
    explicit ForkedChildrenOfHosts(std::string marker) : marker_(std::move(marker)) {}
    ~ForkedChildrenOfHosts() {
        for (const Forked& child : ForkedChildren(marker_)) {
            if (child.group == ::getpgrp()) {
                ::kill(child.pid, SIGKILL);
            }
        }
    }
    ForkedChildrenOfHosts(const ForkedChildrenOfHosts&) = delete;
    ForkedChildrenOfHosts& operator=(const ForkedChildrenOfHosts&) = delete;

    std::vector<Forked> OfProbes() const {
        std::vector<Forked> probes;
        for (const Forked& child : ForkedChildren(marker_)) {
            if (child.group != ::getpgrp()) {
                probes.push_back(child);
            }
        }
        return probes;
    }

private:
    std::string marker_;
};

// Leaves a death of unknown cause of the dying module: the host is killed
// once the module's code runs.
void KillInTheDyingModule(const Scene& scene, unsigned strikes) {
    JournalTest::ChildOptions options = scene.Options(strikes);
    const std::size_t runs = scene.DyingRuns();
    options.stopWhen = [&scene, runs] { return scene.DyingRuns() > runs; };
    options.graceSeconds = 0.05;
    ExpectEnding(RunChild(options), BySignal(SIGKILL), true);
}

// A plugin that forks a process inside the probe: a good one whose helper
// holds the probe's output open, judged by the probe's exit at once; and
// one that hangs beside a child of its own, ended with it at the limit.
struct ForkingCase {
    const char* name;
    const char* module;
    const char* verdict;   // what the start after the kill says of the probe
    const char* outcome;   // what becomes of the file
};

const ForkingCase Forkings[] = {
    {"AHelperHoldingTheProbesOutput", JOURNAL_HELPER_MODULE,
     "was opened in a probe process, which loaded it and ended normally: the host was ended from outside; "
     "not counted.",
     "loaded "},
    {"AChildBesideAHang", JOURNAL_FORKING_LOOP_MODULE,
     "was opened in a probe process, which gave no answer in 5.0 s and was killed: the death is counted; strike 1 of 1",
     "quarantined "},
};

class ProbeOfAForkingPlugin : public testing::TestWithParam<ForkingCase> {};

TEST_P(ProbeOfAForkingPlugin, IsJudgedByTheProbesExitAndLeavesNothingRunning) {
    const ForkingCase& c = GetParam();
    const Scene scene(c.module);
    const ForkedChildrenOfHosts cleanUp(scene.Marker());
    KillInTheDyingModule(scene, 1);

    const Ending second = scene.Start(1);
    ExpectEnding(second, {true, 0});
    EXPECT_TRUE(Contains(second.out, c.verdict)) << second.out;
    EXPECT_TRUE(Contains(second.out, c.outcome + scene.DyingPath() + "\n")) << second.out;
    const std::vector<Forked> probes = cleanUp.OfProbes();
    ASSERT_EQ(probes.size(), 1u) << "the plugin's child in the probe was not seen";
    EXPECT_TRUE(EndsSoon(probes[0].pid)) << "the probe's child " << probes[0].pid << " was left running";
}

INSTANTIATE_TEST_SUITE_P(Journal, ProbeOfAForkingPlugin, testing::ValuesIn(Forkings),
                         [](const testing::TestParamInfo<ForkingCase>& param) { return std::string(param.param.name); });

// After a death of unknown cause the file becomes one the host's own checks
// refuse (here its directory is opened to others): it is refused as the host
// refuses it, and never loaded in a probe first.
TEST(Journal, AFileTheHostsChecksRefuseIsNotProbed) {
    const Scene scene(JOURNAL_FORKING_LOOP_MODULE);
    const ForkedChildrenOfHosts cleanUp(scene.Marker());
    KillInTheDyingModule(scene, 1);
    const std::size_t runs = scene.DyingRuns();
    ASSERT_EQ(::chmod(scene.PluginDirectory().c_str(), 0777), 0);

    const Ending second = scene.Start(1);
    ExpectEnding(second, {true, 0});
    EXPECT_TRUE(Contains(second.out, "is not probed, since the host's own checks refuse it: " +
                                         scene.PluginDirectory() + " is writable by others"))
        << second.out;
    EXPECT_TRUE(Contains(second.out, "(StatusUntrusted)")) << second.out;
    EXPECT_EQ(scene.DyingRuns(), runs) << "the refused file's code ran in a probe";
    EXPECT_TRUE(cleanUp.OfProbes().empty());
}

// The probe takes the host's signature policy and keys: an unsigned file that
// took the place of the one the host judged is refused in the probe too,
// and none of its code runs there.
TEST(Journal, TheProbeLoadsUnderTheHostsSignaturePolicy) {
    const Scene scene(JOURNAL_DYING_CONSTRUCTOR_SIGKILL);
    TestSupport::TempDirectory keys;
    JournalTest::ChildOptions options;
    options.arguments = {JOURNAL_PROBE, "--keys", keys.Path(), "--signature-policy",
                         std::to_string(SignatureRequire), scene.DyingPath()};
    options.extraEnvironment["ORV_DYING_MARKER"] = scene.Marker();
    const Ending ended = RunChild(options);
    ExpectEnding(ended, {true, 0});
    EXPECT_EQ(scene.DyingRuns(), 0u) << "the unsigned file's code ran in the probe";

    options.arguments = {JOURNAL_PROBE, scene.DyingPath()};
    ExpectEnding(RunChild(options), BySignal(SIGKILL));
    EXPECT_EQ(scene.DyingRuns(), 1u) << "without a policy the probe loads it";
}

// A host whose library has no working probe beside it: a copy of the
// library in a folder of its own, which the host finds first.
struct NoProbeCase {
    const char* name;
    bool installed;  // a copy of the probe that is not executable
    const char* why;
};
void PrintTo(const NoProbeCase& c, std::ostream* out) { *out << c.name; }

const NoProbeCase NoProbes[] = {
    {"Missing", false, "is not installed beside the library (No such file or directory)"},
    {"NotExecutable", true, "is not executable (Permission denied)"},
};

class WithoutAProbe : public testing::TestWithParam<NoProbeCase> {};

TEST_P(WithoutAProbe, APluginThatKillsItsHostIsKeptOutAfterThreeDeaths) {
    const NoProbeCase& c = GetParam();
    if (!std::string(JOURNAL_EMULATOR).empty()) {
        GTEST_SKIP() << "under qemu-user the host loads the library of the build tree, beside its probe, and not "
                        "the copy that LD_LIBRARY_PATH names: no host without a probe can be made this way there";
    }
    Scene scene(JOURNAL_DYING_CONSTRUCTOR_SIGKILL);
    const std::string library = scene.Scratch().AddDirectory("lib");
    scene.Scratch().AddCopy(JOURNAL_LIBRARY, "lib/libOrvPlugin.so.1");
    const std::string probe = library + "/orvplugin/orvplugin-probe";
    if (c.installed) {
        scene.Scratch().AddDirectory("lib/orvplugin");
        scene.Scratch().AddCopy(JOURNAL_PROBE, "lib/orvplugin/orvplugin-probe");
        ASSERT_EQ(::chmod(probe.c_str(), 0644), 0);
    }
    const auto start = [&] {
        JournalTest::ChildOptions options = scene.Options(2);
        options.extraEnvironment["LD_LIBRARY_PATH"] = library;
        return RunChild(options);
    };
    ExpectEnding(start(), BySignal(SIGKILL));
    for (int row = 1; row < 3; ++row) {
        const Ending next = start();
        ExpectEnding(next, BySignal(SIGKILL));
        EXPECT_TRUE(Contains(next.out, "cannot be probed (the probe program " + probe + " " + c.why +
                                           "): not counted; deaths of unknown cause that no probe can tell count "
                                           "once 3 come in a row (" + std::to_string(row) + " so far)."))
            << next.out;
    }
    const Ending kept = start();
    ExpectEnding(kept, {true, 0});
    EXPECT_TRUE(Contains(kept.out, "): counted, as the 3 deaths of unknown cause in a row that no probe could tell; "
                                   "3 strike(s) in a row."))
        << kept.out;
    EXPECT_TRUE(Contains(kept.out, "quarantined " + scene.DyingPath() + "\n")) << kept.out;
    EXPECT_TRUE(Contains(kept.out, "loaded " + scene.HealthyPath() + "\n")) << kept.out;
    EXPECT_EQ(scene.DyingRuns(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Journal, WithoutAProbe, testing::ValuesIn(NoProbes),
                         [](const testing::TestParamInfo<NoProbeCase>& param) { return std::string(param.param.name); });

// Twenty files with a death of unknown cause each, whose probes all hang:
// the start gives its probes 10 s in all, holds back the files it could not
// probe, and probes them at a later start.
TEST(Journal, ManyPendingProbesShareOneStartsTime) {
    Scene scene(JOURNAL_HEALTHY_MODULE);
    constexpr int Pending = 20;
    std::vector<OrvPlugin::journal::Entry> entries;
    for (int file = 0; file < Pending; ++file) {
        OrvPlugin::journal::Entry entry;
        entry.path = scene.Scratch().AddCopy(JOURNAL_DYING_CONSTRUCTOR_LOOP,
                                             "dying-plugins/RuxAppHangs" + std::to_string(file) + ".so");
        entry.probeStep = OrvPlugin::journal::Step::OpeningModule;
        entries.push_back(entry);
    }
    const std::vector<unsigned char> bytes = OrvPlugin::journal::Write(entries);
    std::ofstream(scene.Journal(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(::chmod(scene.Journal().c_str(), 0600), 0);

    JournalTest::ChildOptions options = scene.Options(1);
    options.limitSeconds = 60;  // twenty probes of 5 s one after another would take 100 s
    const Ending first = RunChild(options);
    ExpectEnding(first, {true, 0});
    std::size_t counted = 0;
    std::size_t heldBack = 0;
    for (std::size_t at = first.out.find("[warning] CrashJournal: Plugin "); at != std::string::npos;
         at = first.out.find("[warning] CrashJournal: Plugin ", at + 1)) {
        const std::string line = first.out.substr(at, first.out.find('\n', at) - at);
        counted += Contains(line, "gave no answer in 5.0 s and was killed: the death is counted; strike ") ? 1 : 0;
        heldBack += Contains(line, "is held back for this start: ") &&
                            Contains(line, "; it stays pending, to be probed at the next start.")
                        ? 1
                        : 0;
    }
    // The first probe takes its whole 5 s; the second what is left of the
    // 10 s, which the first may have left whole to the millisecond.
    EXPECT_GE(counted, 1u) << first.out;
    EXPECT_LE(counted, 2u) << first.out;
    EXPECT_EQ(counted + heldBack, static_cast<std::size_t>(Pending)) << first.out;
    EXPECT_TRUE(Contains(first.out, "(10 s in all)")) << first.out;
    EXPECT_TRUE(Contains(first.out, "loaded " + scene.HealthyPath() + "\n")) << first.out;
    EXPECT_TRUE(Contains(first.out, "(StatusQuarantined). Held back for this start, to be probed at the next: ")) << first.out;
    EXPECT_LE(scene.DyingRuns(), 2u) << "more probes ran than the start had time for";
}

// ---- The journal's file is the one at its path ----

struct TakenAwayCase {
    const char* name;
    bool anotherHolder;  // another process opens the path anew and holds it
};
void PrintTo(const TakenAwayCase& c, std::ostream* out) { *out << c.name; }

const TakenAwayCase TakenAway[] = {{"Removed", false}, {"RemovedAndOpenedAnewByAnotherProcess", true}};

class JournalTakenAway : public testing::TestWithParam<TakenAwayCase> {};

// A clean-up job removes the journal while the host holds it: the host
// makes it again at its path before its next load, and the death that load
// ends in is in the file the next start reads. Where another process made a
// journal of its own there first, that one stays the only one, and this
// host's turns off, saying so.
TEST_P(JournalTakenAway, BeforeTheNextLoadTheHostMakesItAgainOrTurnsItOff) {
    const TakenAwayCase& c = GetParam();
    Scene scene(JOURNAL_DYING_CREATE_SEGFAULT);
    const std::string go = scene.Scratch().PathOf("go");
    JournalTest::RunningChild host(scene.Options(1, {"--wait-for", go}));
    ASSERT_TRUE(host.WaitForOutput("journal open\n", 60)) << "the host never opened its journal";
    ASSERT_EQ(::unlink(scene.Journal().c_str()), 0);
    std::optional<JournalTest::RunningChild> other;
    if (c.anotherHolder) {
        JournalTest::ChildOptions holding;
        holding.arguments = {JOURNAL_HOST, scene.Journal(), "1", "--hold"};
        other.emplace(holding);
        ASSERT_TRUE(other->WaitForOutput("holding\n", 60));
    }
    std::ofstream(go) << "";
    const Ending first = host.WaitForEnd(60);
    ExpectEnding(first, BySignal(SIGSEGV));
    if (c.anotherHolder) {
        EXPECT_TRUE(Contains(first.out, "is off for the rest of this run: another file took its place at the path, "
                                        "and a journal is kept in one file only."))
            << first.out;
        other->Kill();
        return;
    }
    EXPECT_TRUE(Contains(first.out, "[warning] CrashJournal: Crash journal " + scene.Journal() +
                                        " was removed while it was in use; it is made again at its path with the 0 "
                                        "record(s) it held."))
        << first.out;
    const Ending second = scene.Start(1);
    ExpectEnding(second, {true, 0});
    EXPECT_TRUE(Contains(second.out, "quarantined " + scene.DyingPath() + "\n")) << second.out;
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalTakenAway, testing::ValuesIn(TakenAway),
                         [](const testing::TestParamInfo<TakenAwayCase>& param) { return std::string(param.param.name); });

TEST(Journal, ASecondManagerOfTheSameProcessIsRefusedWithWordsThatSaySo) {
    TestSupport::TempDirectory scratch;
    const std::string journal = scratch.PathOf("host.journal");
    OrvPlugin::PluginManager first;
    first.SetCrashJournal(journal);
    OrvPlugin::PluginManager second;
    EXPECT_EQ(ThrownText([&] { second.SetCrashJournal(journal); }),
              "Crash journal '" + journal + "' is already open in this process: another PluginManager holds it, and "
              "a journal serves one manager at a time");
    first.SetCrashJournal("");
    EXPECT_EQ(ThrownText([&] { second.SetCrashJournal(journal); }), "(nothing thrown)");
}

}  // namespace
