// The inspector over plugins that end the process that loads them: by
// default it survives each one and names it, with the step and the signal,
// exit status or time limit; --in-process dies with the first; --journal
// shows (and --forgive changes) a host's crash journal.
#include "JsonValue.h"
#include "RunInspector.h"

#include <journal/JournalFormat.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using InspectorTest::Inspector;
using InspectorTest::Result;
using JsonTest::Value;

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Faults must end the inspector's children by their signals, as they would
// without sanitizers; leaks of a child that dies are not the child's.
std::vector<std::string> ChildFriendlyEnvironment() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : std::string()) +
            "handle_segv=0:handle_abort=0:detect_leaks=0"};
}

// A scratch directory holding a plugin folder named dying-plugins (a name
// that keeps memcheck out of the programs run on it: they die on purpose).
class DyingFolder {
public:
    explicit DyingFolder(const std::vector<std::string>& modules) {
        root_ = fs::temp_directory_path() / ("orvplugin-dying-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "dying-plugins");
        for (const std::string& module : modules) {
            fs::copy_file(module, root_ / "dying-plugins" / fs::path(module).filename());
        }
    }
    ~DyingFolder() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    DyingFolder(const DyingFolder&) = delete;
    DyingFolder& operator=(const DyingFolder&) = delete;

    std::string Plugins() const { return (root_ / "dying-plugins").string(); }
    std::string PathOf(const std::string& module) const {
        return (root_ / "dying-plugins" / fs::path(module).filename()).string();
    }
    std::string Scratch(const std::string& name) const { return (root_ / name).string(); }

private:
    fs::path root_;
    static inline int counter_ = 0;
};

struct Dying {
    const char* module;
    const char* step;
    const char* ending;
};

const Dying Deaths[] = {
    {INSPECT_DYING_CONSTRUCTOR_SEGFAULT, "opening the module (its static constructors)",
     "signal SIGSEGV (Segmentation fault)"},
    {INSPECT_DYING_CONSTRUCTOR_ABORT, "opening the module (its static constructors)", "signal SIGABRT (Aborted)"},
    {INSPECT_DYING_CONSTRUCTOR_EXIT, "opening the module (its static constructors)", "exit status 3"},
    {INSPECT_DYING_CONSTRUCTOR_THROW, "opening the module (its static constructors)", "signal SIGABRT (Aborted)"},
    {INSPECT_DYING_CONSTRUCTOR_LOOP, "opening the module (its static constructors)", "no answer in 2 seconds"},
    {INSPECT_DYING_HOST_VERSION_ABORT, "calling its host-version entry point", "signal SIGABRT (Aborted)"},
    {INSPECT_DYING_CREATE_SEGFAULT, "calling its create entry point", "signal SIGSEGV (Segmentation fault)"},
    {INSPECT_DYING_DESTROY_SEGFAULT, "calling its destroy entry point", "signal SIGSEGV (Segmentation fault)"},
};

TEST(InspectDying, EveryFileThatEndsTheInspectionIsAFailedFileWithItsStepAndEnding) {
    std::vector<std::string> modules = {ORVPLUGIN_EXAMPLE_PLUGIN_DIR "/RuxAppWeather.so"};
    for (const Dying& dying : Deaths) {
        modules.push_back(dying.module);
    }
    const DyingFolder folder(modules);

    const Result result = Inspector({"--dir", folder.Plugins(), "--timeout", "2", "--json"}, ChildFriendlyEnvironment());
    ASSERT_EQ(result.exitCode, 1) << result.out << result.err;
    const Value report = JsonTest::Parse(result.out);
    EXPECT_FALSE(report["success"].Bool());
    EXPECT_EQ(report["summary"]["failed"].Int(), 8);
    const Value& failures = report["failures"];
    for (const Dying& dying : Deaths) {
        SCOPED_TRACE(dying.module);
        bool found = false;
        for (const Value& failure : failures.items) {
            if (failure["path"].Str() == folder.PathOf(dying.module)) {
                found = true;
                EXPECT_EQ(failure["death"]["step"].Str(), dying.step);
                EXPECT_EQ(failure["death"]["ending"].Str(), dying.ending);
            }
        }
        EXPECT_TRUE(found) << result.out;
    }
    // The healthy plugin beside them is registered; so is the one that only
    // dies while unloading, and it is reported with the warning that says so.
    bool weatherLoaded = false;
    for (const Value& library : report["libraries"].items) {
        weatherLoaded = weatherLoaded || library["name"].Str() == "Weather station";
    }
    EXPECT_TRUE(weatherLoaded) << result.out;
    EXPECT_EQ(report["libraries"].Size(), 2u) << result.out;

    // The text report, without the hang this time, says the same.
    const Result text = Inspector({"--dir", folder.Plugins(), "--timeout", "2"}, ChildFriendlyEnvironment());
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_TRUE(Contains(text.out, "Failed files: 8")) << text.out;
    EXPECT_TRUE(Contains(text.out, "  " + folder.PathOf(INSPECT_DYING_CREATE_SEGFAULT) +
                                       "\n      ended the inspection: signal SIGSEGV (Segmentation fault) while "
                                       "calling its create entry point\n"))
        << text.out;
    EXPECT_TRUE(Contains(text.out, "ended the inspection: no answer in 2 seconds while opening the module")) << text.out;
    EXPECT_TRUE(Contains(text.out, "Weather station, version 1.2.0.0")) << text.out;
}

// The child after the one a module's static destructors ended keeps that
// module loaded, and its exit must not run them either.
TEST(InspectDying, AModuleThatDiesInItsStaticDestructorsIsReportedNotDiedInAgainAtExit) {
    const DyingFolder folder({ORVPLUGIN_EXAMPLE_PLUGIN_DIR "/RuxAppWeather.so", INSPECT_DYING_CLOSE_SEGFAULT});
    const Result result = Inspector({"--dir", folder.Plugins(), "--json"}, ChildFriendlyEnvironment());
    ASSERT_EQ(result.exitCode, 1) << result.out << result.err;
    const Value report = JsonTest::Parse(result.out);
    const Value& failures = report["failures"];
    ASSERT_EQ(failures.Size(), 1u) << result.out;
    EXPECT_EQ(failures[0]["path"].Str(), folder.PathOf(INSPECT_DYING_CLOSE_SEGFAULT));
    EXPECT_EQ(failures[0]["death"]["step"].Str(), "closing the module (its static destructors)");
    EXPECT_EQ(failures[0]["death"]["ending"].Str(), "signal SIGSEGV (Segmentation fault)");
    EXPECT_EQ(report["libraries"].Size(), 2u) << result.out;
}

// A plugin that loads and unloads cleanly but leaves an on_exit handler in
// its unmapped code: a host would die at its exit, after every check.
TEST(InspectDying, CodeLeftToRunAtExitIsAProblemAndTheReportIsKept) {
    const DyingFolder folder({ORVPLUGIN_EXIT_HANDLER});
    const Result result = Inspector({"--json", folder.PathOf(ORVPLUGIN_EXIT_HANDLER)}, ChildFriendlyEnvironment());
    ASSERT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    const Value report = JsonTest::Parse(result.out);
    EXPECT_EQ(report["libraries"].Size(), 1u);
    ASSERT_EQ(report["problems"].Size(), 1u);
    const std::string what = report["problems"][0]["what"].Str();
    EXPECT_TRUE(Contains(what, "ending the process after the plugins were unloaded ended it with signal SIGSEGV"))
        << what;
}

TEST(InspectDying, InProcessDiesWithTheFirstAsBefore) {
    const DyingFolder folder({INSPECT_DYING_CONSTRUCTOR_THROW});
    const Result result = Inspector({"--dir", folder.Plugins(), "--in-process"}, ChildFriendlyEnvironment());
    EXPECT_EQ(result.exitCode, -1) << "the in-process inspector survived: " << result.out;
    EXPECT_EQ(result.out, "");
}

TEST(InspectDying, JournalShowsAHostsQuarantineAndForgiveLiftsIt) {
    const DyingFolder folder({INSPECT_DYING_CREATE_SEGFAULT});
    const std::string journal = folder.Scratch("host.journal");
    const std::string dying = folder.PathOf(INSPECT_DYING_CREATE_SEGFAULT);
    // Two starts of a host that die, each counted by the next opening.
    for (int start = 0; start < 2; ++start) {
        const Result host =
            InspectorTest::RunProgram(INSPECT_JOURNAL_HOST, {journal, "2", folder.Plugins()}, ChildFriendlyEnvironment());
        ASSERT_EQ(host.exitCode, -1) << "precondition: the host did not die";
    }

    const Result notYet = Inspector({"--journal", journal, "--strikes", "3"});
    EXPECT_EQ(notYet.exitCode, 0) << notYet.out << notYet.err;
    EXPECT_TRUE(Contains(notYet.out, "Quarantined files: 0")) << notYet.out;
    EXPECT_TRUE(Contains(notYet.out, "ended the host 2 time(s) in a row while calling its create entry point (not "
                                     "yet quarantined)"))
        << notYet.out;

    const Result shown = Inspector({"--journal", journal});
    EXPECT_EQ(shown.exitCode, 1) << shown.out << shown.err;
    EXPECT_TRUE(Contains(shown.out, "Quarantined files: 1\n  " + dying +
                                        "\n      ended the host 2 time(s) in a row while calling its create entry "
                                        "point\n"))
        << shown.out;
    const Value json = JsonTest::Parse(Inspector({"--journal", journal, "--json"}).out);
    ASSERT_EQ(json["files"].Size(), 1u);
    EXPECT_TRUE(json["files"][0]["quarantined"].Bool());
    EXPECT_EQ(json["files"][0]["loadDeaths"].Int(), 2);
    EXPECT_EQ(json["files"][0]["loadCause"].Str(), "signal SIGSEGV");
    EXPECT_TRUE(Contains(shown.out, "point\n      the last time: signal SIGSEGV\n")) << shown.out;

    const Result forgiven = Inspector({"--journal", journal, "--forgive", dying});
    EXPECT_EQ(forgiven.exitCode, 0) << forgiven.out << forgiven.err;
    EXPECT_TRUE(Contains(forgiven.out, "Forgiven: " + dying)) << forgiven.out;
    EXPECT_TRUE(Contains(forgiven.out, "Quarantined files: 0")) << forgiven.out;

    const Result again = Inspector({"--journal", journal, "--forgive", dying});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(Contains(again.err, "'" + dying + "' is not quarantined in the crash journal '" + journal + "'"))
        << again.err;
}

// A host without a probe leaves deaths of unknown cause that no probe
// could tell, counted toward three in a row: the report says how many.
TEST(InspectDying, JournalShowsDeathsNoProbeCouldTell) {
    const DyingFolder folder({INSPECT_DYING_CREATE_SEGFAULT});
    const std::string journal = folder.Scratch("host.journal");
    OrvPlugin::journal::Entry entry;
    entry.path = folder.PathOf(INSPECT_DYING_CREATE_SEGFAULT);
    entry.unprobedDeaths = 2;
    const std::vector<unsigned char> bytes = OrvPlugin::journal::Write({entry});
    std::ofstream(journal, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);

    const Result shown = Inspector({"--journal", journal});
    EXPECT_EQ(shown.exitCode, 0) << shown.out << shown.err;
    EXPECT_TRUE(Contains(shown.out, "Other files that ended the host:\n  " + entry.path +
                                        "\n      ended the host 2 time(s) in a row of an unknown cause that no probe "
                                        "could tell (they count once 3 come in a row)\n"))
        << shown.out;
    const Value json = JsonTest::Parse(Inspector({"--journal", journal, "--json"}).out);
    ASSERT_EQ(json["files"].Size(), 1u);
    EXPECT_EQ(json["files"][0]["unprobedDeaths"].Int(), 2);
    EXPECT_FALSE(json["files"][0]["quarantined"].Bool());
}

}  // namespace
