// The real orvplugin-inspect over the example plugins and over broken
// fixtures: exit statuses, the text report, and the JSON document parsed.
#include "ElfFixture.h"
#include "JsonValue.h"
#include "RunInspector.h"
#include "TestSupport.h"

#include <qApi/qApi.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using InspectorTest::Result;
using InspectorTest::Inspector;
using JsonTest::Value;

// Expected paths and messages are built from this text plus "/" and a file name, so these tests
// also hold the inspector to printing a directory as it was given with --dir, neither shortened
// nor resolved.
const std::string Examples = ORVPLUGIN_EXAMPLE_PLUGIN_DIR;
// The number of plugin files in this folder is pinned below: a run over it must report 2 loaded, 3
// failed and 0 skipped. A new file whose name discovery accepts changes those counts.
const std::string Broken = ORVPLUGIN_BROKEN_PLUGIN_DIR;

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The length test has to come first. With the text "a.so" and the suffix "/a.so", 4 - 5 would
    // wrap around as an unsigned number and compare would throw std::out_of_range. An empty suffix
    // matches any text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
    // An empty part is found at position 0, so it counts as contained; a caller whose expected
    // text came out empty would pass without checking anything.
    return text.find(part) != std::string::npos;
}

// Runs the inspector with --json added and returns the parsed report, checking the exit status and
// stderr on the way. Usage errors don't go through here, since they write to stderr and leave
// stdout empty with nothing to parse.
Value RunJson(const std::vector<std::string>& arguments, int expectedExit) {
    std::vector<std::string> withJson = arguments;
    withJson.push_back("--json");
    const Result result = Inspector(withJson);
    // An EXPECT and not an ASSERT, because googletest's ASSERT macros return without a value and
    // can't be used in a function that returns one. After a wrong exit status the report is still
    // parsed and handed back.
    EXPECT_EQ(result.exitCode, expectedExit) << result.out << result.err;
    // Holds for runs that exit with 1 as well: a refused plugin belongs in the report, so any text
    // on stderr fails the calling test.
    EXPECT_EQ(result.err, "");
    return JsonTest::Parse(result.out);
}

// The entry of `list` whose `key` ends in `suffix`.
const Value& Find(const Value& list, const std::string& key, const std::string& suffix) {
    // The first match wins, and the result is a reference into the list, so the report it came
    // from must stay alive in a variable of the caller. Callers pass suffixes that start with "/",
    // which makes the whole file name match: "/RuxAppA.x.so" doesn't match "/MyRuxAppA.x.so".
    for (const Value& item : list.items) {
        if (EndsWith(item[key].Str(), suffix)) {
            return item;
        }
    }
    // There is no entry to return a reference to, so the search throws. Googletest reports an
    // exception that leaves a test body as a failure of that test, with this text naming the key
    // and suffix.
    throw std::runtime_error("no entry whose " + key + " ends in " + suffix);
}

// Turns a JSON object of numbers into a map, so that one comparison covers the whole object: an
// extra or absent key fails a test just as a wrong number does. The map sorts its keys, so their
// order in the report doesn't matter.
std::map<std::string, long long> Counts(const Value& object) {
    std::map<std::string, long long> counts;
    for (const auto& [key, value] : object.members) {
        counts[key] = value.Int();
    }
    return counts;
}

// ---- The example plugins ----

TEST(InspectExamples, TextReportShowsLoadedLibrariesAndTheRefusedOne) {
    // One refused plugin is enough for exit status 1, although the other two load and are
    // reported.
    const Result result = Inspector({"--dir", Examples});
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_EQ(result.err, "");
    // The elements are all spelled as std::string because a braced list in a range-for needs one
    // common type; a bare literal beside the concatenated strings would not compile. Each text is
    // searched for by itself, so the order of the lines and whatever stands between them are left
    // open.
    for (const std::string& expected : {
             "Plugin directory: " + Examples + " (LoadAll)",
             std::string("Policy: Check Minimum; host version 8.5.62.52"),
             std::string("Weather station, version 1.2.0.0"),
             std::string("plugins: 3 (sensor: 2, exporter: 1)"),
             std::string("Boot clock, version 1.0.0.0"),
             std::string("declared host version: 8.5.62.52"),
             std::string("Failed files: 1"),
             "message: Failed to load plugin: '" + Examples +
                 "/RuxAppFuture.so' (StatusVersion). Version unknown or mismatched.",
             std::string("nested: Orv::Exception StatusVersion (-989) in Load: Policy = Check Minimum, plugin "
                         "version '9.0.0.0' > host version '8.5.62.52'."),
             std::string("Result: 2 loaded, 1 failed, 0 skipped."),
         }) {
        EXPECT_TRUE(Contains(result.out, expected)) << "missing: " << expected << "\n" << result.out;
    }
}

// Checks the same run as the text report, but field by field, with the refusal taken apart into
// its chain of nested exceptions.
TEST(InspectExamples, JsonDescribesEveryLibraryAndTheWholeReason) {
    const Value report = RunJson({"--dir", Examples}, 1);
    EXPECT_EQ(report["mode"].Str(), "directory");
    EXPECT_EQ(report["directory"].Str(), Examples);
    EXPECT_FALSE(report["success"].Bool());
    EXPECT_EQ(report["policy"]["name"].Str(), "Check Minimum");
    EXPECT_EQ(report["policy"]["value"].Int(), 1);
    // No --policy was passed, so "given" is null while "name" and "value" still show the policy in
    // force. With the option, "given" holds the text that was typed.
    EXPECT_TRUE(report["policy"]["given"].IsNull());
    EXPECT_EQ(report["hostVersion"].Str(), "8.5.62.52");

    const Value& libraries = report["libraries"];
    ASSERT_EQ(libraries.Size(), 2u);
    const Value& weather = Find(libraries, "path", "/RuxAppWeather.so");
    EXPECT_EQ(weather["name"].Str(), "Weather station");
    EXPECT_EQ(weather["version"].Str(), "1.2.0.0");
    EXPECT_EQ(weather["packedVersion"].Int(), 0x01020000);
    EXPECT_EQ(weather["declaredHostVersion"].Str(), "8.5.62.52");
    EXPECT_EQ(weather["pluginCount"].Int(), 3);
    // The counts by type must add up to pluginCount: 2 sensors and 1 exporter make the 3 above.
    EXPECT_EQ(Counts(weather["pluginsByType"]), (std::map<std::string, long long>{{"sensor", 2}, {"exporter", 1}}));
    const Value& clock = Find(libraries, "path", "/RuxAppClock.x.so");
    EXPECT_EQ(clock["name"].Str(), "Boot clock");
    // Indexes are the registry's, in listing order.
    EXPECT_EQ(libraries[0]["index"].Int(), 0);
    // Together with the line above, this pins numbering from 0 in the order of the list. The
    // libraries themselves are looked up by path, so the test doesn't depend on which of the two
    // comes first.
    EXPECT_EQ(libraries[1]["index"].Int(), 1);

    const Value& failures = report["failures"];
    ASSERT_EQ(failures.Size(), 1u);
    const Value& future = failures[0];
    EXPECT_EQ(future["path"].Str(), Examples + "/RuxAppFuture.so");
    EXPECT_EQ(future["message"].Str(), "Failed to load plugin: '" + Examples +
                                           "/RuxAppFuture.so' (StatusVersion). Version unknown or mismatched.");
    const Value& chain = future["exceptions"];
    // Depth 0 says which file failed, depth 1 why the policy refused it, and depth 2 what to do
    // about it. An ASSERT, since the lines below index up to 2.
    ASSERT_EQ(chain.Size(), 3u);
    EXPECT_EQ(chain[0]["depth"].Int(), 0);
    EXPECT_EQ(chain[0]["status"].Int(), -989);
    EXPECT_EQ(chain[0]["statusName"].Str(), "StatusVersion");
    // The exception's own text, without the "(StatusVersion)" and the description of that status
    // which the failure's "message" carries for the user.
    EXPECT_EQ(chain[0]["text"].Str(), "Failed to load plugin: '" + Examples + "/RuxAppFuture.so'.");
    EXPECT_EQ(chain[1]["depth"].Int(), 1);
    EXPECT_EQ(chain[1]["status"].Int(), -989);
    EXPECT_EQ(chain[1]["operation"].Str(), "Load");
    EXPECT_EQ(chain[1]["text"].Str(),
              "Policy = Check Minimum, plugin version '9.0.0.0' > host version '8.5.62.52'.");
    // The refusal's fix, nested in it, with both versions.
    EXPECT_EQ(chain[2]["depth"].Int(), 2);
    EXPECT_EQ(chain[2]["status"].Int(), -989);
    EXPECT_EQ(chain[2]["text"].Str(), Examples + "/RuxAppFuture.so declares host version 9.0.0.0, newer than this "
                                                 "host's 8.5.62.52. Fix: build it for host version 8.5.62.52 or an "
                                                 "older one (ORVPLUGIN_HOST_VERSION), or run it on a host of version "
                                                 "9.0.0.0 or newer");
    // The version gate refused this file, and its words are already in the chain. A file that
    // can't be opened has a reason here, as the tests over the broken fixtures show.
    EXPECT_TRUE(future["reason"].IsNull());
    EXPECT_EQ(Counts(report["summary"]),
              (std::map<std::string, long long>{{"loaded", 2}, {"failed", 1}, {"skipped", 0}, {"leftAlone", 0}}));
    // Without --verbose the key itself is left out, which is not the same as an empty list; a
    // reader of the JSON has to test for its presence.
    EXPECT_FALSE(report.Has("log"));
}

// Runs the same three example files under each spelling of a policy, so loaded, failed and skipped
// add up to 3 in every row.
TEST(InspectExamples, EachPolicyDecidesWhatLoads) {
    struct Case {
        std::string policy;
        int exitCode;
        long long loaded, failed, skipped;
        std::string name;
        long long value;
    };
    // Names are taken in any letter case, and the numbers 2 and 3 stand for the same policies as
    // "All" and "block". Exact still loads two files, whose declared version equals the host's.
    // Under block all three are skipped, and the exit status is 0 because a skipped file is not a
    // failed one.
    for (const Case& c : std::vector<Case>{
             {"minimum", 1, 2, 1, 0, "Check Minimum", 1},
             {"MINIMUM", 1, 2, 1, 0, "Check Minimum", 1},
             {"exact", 1, 2, 1, 0, "Check Exact", 0},
             {"All", 0, 3, 0, 0, "Allow All", 2},
             {"block", 0, 0, 0, 3, "Block All", 3},
             {"2", 0, 3, 0, 0, "Allow All", 2},
             {"3", 0, 0, 0, 3, "Block All", 3},
         }) {
        SCOPED_TRACE("--policy " + c.policy);
        const Value report = RunJson({"--dir", Examples, "--policy", c.policy}, c.exitCode);
        EXPECT_EQ(report["policy"]["name"].Str(), c.name);
        EXPECT_EQ(report["policy"]["value"].Int(), c.value);
        // The text comes back as typed: "MINIMUM" stays in capitals and "2" stays a number, while
        // "name" and "value" hold what it was understood as.
        EXPECT_EQ(report["policy"]["given"].Str(), c.policy);
        EXPECT_EQ(Counts(report["summary"]),
                  (std::map<std::string, long long>{
                      {"loaded", c.loaded}, {"failed", c.failed}, {"skipped", c.skipped}, {"leftAlone", 0}}));
        // The list and the count in the summary are separate parts of the report and have to
        // agree. The cast keeps the comparison between unsigned values.
        EXPECT_EQ(report["skipped"].Size(), static_cast<std::size_t>(c.skipped));
    }
}

// A small number that names no policy is not a usage error: 7 falls back to Check Exact, value 0,
// and not to the Check Minimum that a run without --policy uses. The exit status is 1 because
// RuxAppFuture.so is then refused. Contrast 99999999999, which the command line rejects.
TEST(InspectExamples, AnUnknownPolicyNumberFallsBackAsTheLibraryDoes) {
    const Value report = RunJson({"--dir", Examples, "--policy", "7"}, 1);
    EXPECT_EQ(report["policy"]["name"].Str(), "Check Exact");
    ASSERT_EQ(report["warnings"].Size(), 1u);
    EXPECT_EQ(report["warnings"][0].Str(), "Unrecognized PluginLoadPolicy 7, using default 0 (Check Exact)");
}

TEST(InspectExamples, EarlyPluginsAreOpenedFirstAndReported) {
    const Value report = RunJson({"--early", "--dir", Examples}, 1);
    EXPECT_TRUE(report["early"].Bool());
    const Value& early = report["earlyPlugins"];
    // Of the three example files just the one ending in .x.so is an early plugin. It then shows up
    // a second time among the libraries, because the early step does not take it out of the later
    // load.
    ASSERT_EQ(early.Size(), 1u);
    EXPECT_EQ(early[0]["path"].Str(), Examples + "/RuxAppClock.x.so");
    EXPECT_TRUE(early[0]["opened"].Bool());
    EXPECT_EQ(early[0]["exceptions"].Size(), 0u);
    // LoadAll loads the early plugin file like any other.
    EXPECT_EQ(report["libraries"].Size(), 2u);

    const Result text = Inspector({"--early", "--dir", Examples});
    EXPECT_TRUE(Contains(text.out, "Early plugins: 1 opened, 0 failed\n  opened " + Examples + "/RuxAppClock.x.so"))
        << text.out;
}

// LoadEarlyPlugins catches a file's failure and goes on: the report still
// holds that file's whole exception, and the files after it opened.
TEST(InspectExamples, AnEarlyPluginThatCannotBeOpenedIsReportedWithItsException) {
    const qapitest::TemporaryDirectory directory;
    ASSERT_EQ(chmod(directory.Path().c_str(), 0755), 0);
    // Both copies get a name ending in .x.so, which makes them early plugins. RuxAppA.x.so sorts
    // ahead of RuxAppB.x.so, so in name order the file that can't be opened comes before the one
    // that can.
    std::filesystem::copy_file(Broken + "/RuxAppNotALibrary.so", directory / "RuxAppA.x.so");
    std::filesystem::copy_file(Examples + "/RuxAppClock.x.so", directory / "RuxAppB.x.so");

    const Value report = RunJson({"--early", "--dir", directory.Path().string()}, 1);
    const Value& early = report["earlyPlugins"];
    ASSERT_EQ(early.Size(), 2u);
    const Value& text = Find(early, "path", "/RuxAppA.x.so");
    EXPECT_FALSE(text["opened"].Bool());
    // Guards the index 0 used below; the chain may be longer.
    ASSERT_GE(text["exceptions"].Size(), 1u);
    EXPECT_EQ(text["exceptions"][0]["status"].Int(), -999);
    // Here the exception of the early step stands first in the chain. In a LoadAll failure the
    // first entry is the "Failed to load plugin" wrapper and the cause comes at index 1.
    EXPECT_EQ(text["exceptions"][0]["operation"].Str(), "LoadEarlyPlugins");
    EXPECT_FALSE(text["reason"].Str().empty());
    EXPECT_TRUE(Find(early, "path", "/RuxAppB.x.so")["opened"].Bool());
}

TEST(InspectExamples, VerboseShowsEveryLogRecord) {
    const Value report = RunJson({"--verbose", "--dir", Examples}, 1);
    const Value& log = report["log"];
    // The checks on the record sit inside the loop, so they would be skipped without a word if no
    // record matched. This flag turns that case into a failure.
    bool announced = false;
    for (const Value& record : log.items) {
        if (record["message"].Str() == "Loading plugin at " + Examples + "/RuxAppWeather.so") {
            announced = true;
            EXPECT_EQ(record["level"].Str(), "info");
            // The flags are written as hexadecimal text because the value has its top bit set: it
            // exceeds the largest long long, 9223372036854775807, and a reader that keeps JSON
            // numbers as doubles would lose its low bit.
            EXPECT_EQ(record["flags"].Str(), "0x8000000000000008");
            EXPECT_EQ(record["label"].Str(), "OrvPlugin/PluginManager");
            EXPECT_EQ(record["operation"].Str(), "Load");
        }
    }
    EXPECT_TRUE(announced);

    const Result text = Inspector({"--verbose", "--dir", Examples});
    EXPECT_TRUE(Contains(text.out, "[info] OrvPlugin/PluginManager Load: Loading plugin at " + Examples +
                                       "/RuxAppWeather.so"))
        << text.out;
    // Looks for the level tag alone, which leaves the wording and the number of such records open.
    EXPECT_TRUE(Contains(text.out, "[user error] "));
}

// ---- Broken fixtures ----

TEST(InspectBroken, EveryFailureCarriesItsWholeReason) {
    const Value report = RunJson({"--dir", Broken}, 1);
    const Value& failures = report["failures"];
    // Also guards the run against files that should load: the other two files of the folder must
    // not turn up here.
    ASSERT_EQ(failures.Size(), 3u);

    const Value& gone = Find(failures, "path", "/RuxAppNeedsGone.so");
    EXPECT_TRUE(Contains(gone["message"].Str(), "(StatusNotFound). The extension may be the incorrect "
                                                "architecture, or missing one or more dependencies."));
    // The loader's own words, which name the library it could not open. The message above has the
    // general advice only, so without this field the user would not learn which dependency is
    // absent.
    EXPECT_TRUE(Contains(gone["reason"].Str(), "libOrvInspectGone.so.7")) << gone["reason"].Str();
    const Value& goneChain = gone["exceptions"];
    // Two entries, the wrapper and the cause; the version refusal of RuxAppFuture.so has a third
    // with its advice.
    ASSERT_EQ(goneChain.Size(), 2u);
    EXPECT_EQ(goneChain[1]["status"].Int(), -999);
    EXPECT_TRUE(Contains(goneChain[1]["reason"].Str(), "libOrvInspectGone.so.7"));

    const Value& text = Find(failures, "path", "/RuxAppNotALibrary.so");
    EXPECT_EQ(text["exceptions"][1]["status"].Int(), -999);
    // The wording is the dynamic loader's, so the test asks just that there is some.
    EXPECT_FALSE(text["reason"].Str().empty());

    const Value& hidden = Find(failures, "path", "/RuxAppHiddenEntryPoints.so");
    // A version function that can't be found is reported as a version failure: the status is -989,
    // as for a plugin that is too new, even though the text names StatusNotFound.
    EXPECT_EQ(hidden["exceptions"][1]["status"].Int(), -989);
    EXPECT_EQ(hidden["exceptions"][1]["text"].Str(), "Failed to find plugin version function (StatusNotFound).");
}

TEST(InspectBroken, OddTextsSurviveInJsonAndAreEscapedInText) {
    const Value report = RunJson({"--dir", Broken}, 1);
    const Value& odd = Find(report["libraries"], "path", "/RuxAppOddName.so");
    // JSON text has to be valid Unicode, so bad bytes become U+FFFD, written EF BF BD in UTF-8.
    // The byte FF gives one, and the cut-off sequence E2 82 at the end also gives one for its two
    // bytes. Tab and bell come back unchanged after parsing.
    EXPECT_EQ(odd["name"].Str(), "Odd \"name\" \\ tab\t bell\a bad\xEF\xBF\xBD end\xEF\xBF\xBD");
    EXPECT_EQ(Counts(odd["pluginsByType"]), (std::map<std::string, long long>{{"odd\ttype\xEF\xBF\xBD", 1}}));

    const Result text = Inspector({"--dir", Broken});
    // The text report keeps the bad bytes readable instead of replacing them: FF prints as \xff
    // and the cut-off sequence as \xe2\x82, so nothing is lost. The plugin's own backslash before
    // " tab" is printed as it is, not doubled.
    EXPECT_TRUE(Contains(text.out, "Odd \"name\" \\ tab\\t bell\\x07 bad\\xff end\\xe2\\x82, version 1.0.0.0"))
        << text.out;
    // A raw bell in the output would reach the user's terminal, and so would other control
    // characters a plugin puts in its name.
    EXPECT_FALSE(Contains(text.out, "\a"));
}

TEST(InspectBroken, TextReportNamesTheMissingLibrary) {
    const Result result = Inspector({"--dir", Broken});
    EXPECT_EQ(result.exitCode, 1);
    // The two leading spaces and the line break are part of the check: the path stands on a line
    // of its own, with the details below it.
    EXPECT_TRUE(Contains(result.out, "  " + Broken + "/RuxAppNeedsGone.so\n")) << result.out;
    EXPECT_TRUE(Contains(result.out, "reason: libOrvInspectGone.so.7: cannot open shared object file")) << result.out;
    EXPECT_TRUE(Contains(result.out, "Result: 2 loaded, 3 failed, 0 skipped.")) << result.out;
}

// A directory run lists the files as LoadAll does; files named on the
// command line are loaded as given. Both must tell the same story.
TEST(InspectBroken, FileArgumentsReportWhatTheDirectoryRunReports) {
    const std::vector<std::string> names{"RuxAppNeedsGone.so", "RuxAppNotALibrary.so", "RuxAppHiddenEntryPoints.so"};
    std::vector<std::string> files;
    for (const std::string& name : names) {
        files.push_back(Broken + "/" + name);
    }
    // The three files are named in another order than a directory listing need have, so the
    // failures of the two runs are matched by file name and not by index.
    const Value single = RunJson(files, 1);
    const Value all = RunJson({"--dir", Broken}, 1);
    EXPECT_EQ(single["mode"].Str(), "files");
    ASSERT_EQ(single["failures"].Size(), names.size());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Value& one = Find(single["failures"], "path", "/" + name);
        const Value& other = Find(all["failures"], "path", "/" + name);
        EXPECT_EQ(one["message"].Str(), other["message"].Str());
        // Compares just whether the file has a reason; its wording is compared below through the
        // "reason" of the exceptions.
        EXPECT_EQ(one["reason"].IsNull(), other["reason"].IsNull());
        // Stops the test when the lengths differ, because the loop indexes both chains by the
        // length of the first.
        ASSERT_EQ(one["exceptions"].Size(), other["exceptions"].Size());
        for (std::size_t i = 0; i < one["exceptions"].Size(); ++i) {
            for (const char* key : {"type", "statusName", "operation", "text", "reason"}) {
                EXPECT_EQ(one["exceptions"][i][key].Str(), other["exceptions"][i][key].Str()) << key;
            }
            // Status and depth are numbers in the report, so they are read with Int and can't join
            // the loop over the text keys.
            EXPECT_EQ(one["exceptions"][i]["status"].Int(), other["exceptions"][i]["status"].Int());
            EXPECT_EQ(one["exceptions"][i]["depth"].Int(), other["exceptions"][i]["depth"].Int());
        }
    }
}

TEST(InspectBroken, AFileThatDoesNotExistIsAFailureNotAUsageError) {
    // A FILE that is absent gives exit status 1 and an entry under failures. An absent --dir
    // folder is treated otherwise: that is a usage error with exit status 2 and no report.
    const Value report = RunJson({Broken + "/RuxAppAbsent.so"}, 1);
    ASSERT_EQ(report["failures"].Size(), 1u);
    EXPECT_EQ(report["failures"][0]["exceptions"][0]["status"].Int(), -999);
    EXPECT_FALSE(report["failures"][0]["reason"].Str().empty());
}

TEST(InspectBroken, HostInformationReachesThePlugins) {
    const Value report =
        RunJson({"--host-version", "2.4.0", "--release-type", "beta", Broken + "/RuxAppHostInfo.so"}, 0);
    EXPECT_TRUE(report["success"].Bool());
    EXPECT_EQ(report["hostAppVersion"].Str(), "2.4.0");
    EXPECT_EQ(report["hostAppReleaseType"].Str(), "beta");
    ASSERT_EQ(report["libraries"].Size(), 1u);
    // The two report fields above would be right even if the values were never passed on. This
    // name is the plugin's answer, put together from the version and release type it was given, so
    // it shows that they arrived before the name was read.
    EXPECT_EQ(report["libraries"][0]["name"].Str(), "host 2.4.0 / beta");
}

TEST(InspectBroken, ADestroyFunctionThatThrowsIsAProblem) {
    // The load itself succeeds, so the library stays in the list and failures stays empty. The
    // exception comes later, at unloading, and is kept under problems, which alone is enough for
    // success to be false and the exit status to be 1.
    const Value report = RunJson({ORVPLUGIN_THROWING_DESTROY}, 1);
    EXPECT_FALSE(report["success"].Bool());
    EXPECT_EQ(report["libraries"].Size(), 1u);
    EXPECT_EQ(report["failures"].Size(), 0u);
    ASSERT_EQ(report["problems"].Size(), 1u);
    const Value& problem = report["problems"][0];
    EXPECT_EQ(problem["what"].Str(), "unloading the plugin libraries failed");
    EXPECT_EQ(problem["exceptions"][0]["type"].Str(), "std::runtime_error");
    EXPECT_EQ(problem["exceptions"][0]["text"].Str(), "destroy refused to finish");
}

// ---- Command line ----

TEST(InspectCommandLine, UsageErrorsExitTwoWithAClearMessage) {
    // Pairs of arguments and the start of the expected message. A value that looks like an option
    // is not taken as one, so "--dir --json" lacks its value. " 1" is refused although "1" would
    // be a policy, because spaces are not trimmed. Options that don't go together, such as --early
    // with --check, are refused and not ignored.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--dir"}, "option '--dir' needs a value"},
        {{"--dir", "--json"}, "option '--dir' needs a value"},
        {{"--dir="}, "option '--dir' needs a non-empty value"},
        {{"--policy"}, "option '--policy' needs a value"},
        {{"--dir", Broken + "/no-such-folder"}, "plugin directory '" + Broken + "/no-such-folder' does not exist"},
        {{"--dir", Broken + "/RuxAppNotALibrary.so"},
         "plugin directory '" + Broken + "/RuxAppNotALibrary.so' is not a directory"},
        {{"--policy", "strict"}, "unknown policy 'strict'"},
        {{"--policy", "99999999999"}, "unknown policy '99999999999'"},
        {{"--policy", " 1"}, "unknown policy ' 1'"},
        {{"--json=yes"}, "option '--json' takes no value"},
        {{"--check", "--early"}, "option '--early' does not apply to --check"},
        {{"--check", "--host-version", "1"}, "option '--host-version' does not apply to --check"},
        {{""}, "an empty FILE argument"},
        {{"--timeout", "0"}, "option '--timeout' needs a number of seconds above 0"},
        {{"--timeout", "soon"}, "option '--timeout' needs a number of seconds above 0"},
        {{"--forgive", "/x/RuxAppA.so"}, "option '--forgive' needs '--journal FILE'"},
        {{"--journal", "j", "--check"}, "option '--journal' only shows"},
        {{"--journal", "j", "--strikes", "0"}, "option '--strikes' needs a whole number of at least 1"},
    };
    for (const auto& [arguments, message] : cases) {
        // Called directly and not through RunJson, which would insist on an empty stderr and try
        // to parse the empty output.
        const Result result = Inspector(arguments);
        SCOPED_TRACE(arguments.empty() ? std::string() : arguments[0]);
        EXPECT_EQ(result.exitCode, 2);
        // Nothing may reach stdout, not even with --json, so a script reading it never gets the
        // start of a report from a run that was refused.
        EXPECT_EQ(result.out, "");
        // A substring search, so a row may hold just the beginning of a long message, as the one
        // for "--journal" does.
        EXPECT_TRUE(Contains(result.err, "orvplugin-inspect: " + message)) << result.err;
        EXPECT_TRUE(Contains(result.err, "Try 'orvplugin-inspect --help'")) << result.err;
    }
}

TEST(InspectCommandLine, HelpAndVersion) {
    const Result help = Inspector({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // The options are listed with the names of their values, so renaming a placeholder in the help
    // text fails here too. "Exit status" stands for the section on exit codes.
    for (const char* option : {"--dir DIR", "--policy POLICY", "--host-version TEXT", "--release-type TEXT",
                               "--early", "--check", "--json", "--verbose", "--version", "--timeout SECONDS",
                               "--in-process", "--journal FILE", "--forgive PATH", "--strikes N", "Exit status"}) {
        EXPECT_TRUE(Contains(help.out, option)) << option;
    }
    EXPECT_EQ(Inspector({"-h"}).out, help.out);

    const Result version = Inspector({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The directories the build compiled in, and the probe beside the library.
    EXPECT_EQ(version.out, "orvplugin-inspect " ORVPLUGIN_PROJECT_VERSION " (host version 8.5.62.52)\n"
                           "plugin directory: " INSPECT_DEFAULT_PLUGIN_DIR "\n"
                           "key directory: " INSPECT_DEFAULT_KEY_DIR "\n"
                           "probe: " INSPECT_PROBE "\n");
}

// ---- --check ----

TEST(InspectCheck, ExamplePluginsPass) {
    // Under Allow All, as they load: the future one declares a newer host.
    const Value report = RunJson({"--check", "--policy", "all", "--dir", Examples}, 0);
    EXPECT_EQ(report["mode"].Str(), "check");
    EXPECT_TRUE(report["success"].Bool());
    const Value& files = report["files"];
    ASSERT_EQ(files.Size(), 3u);
    for (const Value& file : files.items) {
        SCOPED_TRACE(file["path"].Str());
        EXPECT_TRUE(file["passed"].Bool());
        EXPECT_TRUE(file["architectureMatches"].Bool());
        EXPECT_TRUE(file["pluginName"].Bool());
        EXPECT_EQ(file["elf"]["type"].Str(), "shared object");
        EXPECT_EQ(file["missing"].Size(), 0u);
        EXPECT_EQ(file["uniqueSymbols"].Int(), 0);
        EXPECT_TRUE(file["entryPoints"]["OrvPlugin_HostVersion"]["exported"].Bool());
        EXPECT_TRUE(file["entryPoints"]["OrvPlugin_Create"]["exported"].Bool());
        // Set when the plugin library is listed as both found and direct. The flag is needed
        // because a list without that entry would otherwise pass the loop unnoticed.
        bool needsTheLibrary = false;
        for (const Value& dependency : file["dependencies"].items) {
            if (dependency["name"].Str() == "libOrvPlugin.so.1") {
                needsTheLibrary = dependency["found"].Bool() && dependency["direct"].Bool();
            }
        }
        EXPECT_TRUE(needsTheLibrary);
    }
    const Value& weather = Find(files, "path", "/RuxAppWeather.so");
    EXPECT_TRUE(weather["entryPoints"]["OrvPlugin_SetHostInfo"]["exported"].Bool());
    EXPECT_TRUE(weather["entryPoints"]["OrvPlugin_Destroy"]["exported"].Bool());
    EXPECT_FALSE(weather["earlyPluginName"].Bool());
    const Value& clock = Find(files, "path", "/RuxAppClock.x.so");
    EXPECT_TRUE(clock["earlyPluginName"].Bool());
    // The clock plugin has no destroy function and still passed above: that entry point is
    // optional, and its "problem" text explains the absence without counting against the file.
    EXPECT_FALSE(clock["entryPoints"]["OrvPlugin_Destroy"]["exported"].Bool());
    EXPECT_TRUE(clock["entryPoints"]["OrvPlugin_Destroy"]["problem"].Str() == "not defined");
}

TEST(InspectCheck, BrokenFilesFailWithTheirReasons) {
    // The results come back in the order of the arguments, which is what lets the checks below use
    // the indexes 0 to 3.
    const Value report = RunJson({"--check", Broken + "/RuxAppNeedsGone.so", Broken + "/RuxAppNotALibrary.so",
                                  Broken + "/RuxAppHiddenEntryPoints.so", Broken + "/RuxAppOddName.so"},
                                 1);
    const Value& files = report["files"];
    ASSERT_EQ(files.Size(), 4u);

    const Value& gone = files[0];
    EXPECT_FALSE(gone["passed"].Bool());
    ASSERT_EQ(gone["missing"].Size(), 1u);
    EXPECT_EQ(gone["missing"][0].Str(), "libOrvInspectGone.so.7");
    // The entry points are read from the file itself, so they are reported even for a module that
    // could not be loaded because its dependency is absent.
    EXPECT_TRUE(gone["entryPoints"]["OrvPlugin_Create"]["exported"].Bool());

    const Value& text = files[1];
    EXPECT_FALSE(text["passed"].Bool());
    EXPECT_EQ(text["error"].Str(), "not an ELF file (rule HD1)");
    // The first header rule already failed, so there are no ELF details to show; the value is null
    // and a reader must test for that before going into it.
    EXPECT_TRUE(text["elf"].IsNull());

    const Value& hidden = files[2];
    EXPECT_FALSE(hidden["passed"].Bool());
    EXPECT_TRUE(Contains(hidden["entryPoints"]["OrvPlugin_HostVersion"]["problem"].Str(), "hidden visibility"));
    EXPECT_TRUE(Contains(hidden["entryPoints"]["OrvPlugin_Create"]["problem"].Str(), "C++ name _Z"));
    // Both faults of one function are told in one text. In the C++ name, 17 is the length of
    // "OrvPlugin_Destroy" and the final v means that it takes no parameters. HostVersion above has
    // the hidden visibility, and Create the C++ name.
    EXPECT_EQ(hidden["entryPoints"]["OrvPlugin_Destroy"]["problem"].Str(),
              "defined only under the C++ name _Z17OrvPlugin_Destroyv, and not exported (hidden visibility): declare "
              "it with ORVPLUGIN_ENTRY, which makes it extern \"C\" and exported");

    EXPECT_TRUE(files[3]["passed"].Bool());

    const Result plain = Inspector({"--check", Broken + "/RuxAppNeedsGone.so"});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_TRUE(Contains(plain.out, "libOrvInspectGone.so.7 => NOT FOUND")) << plain.out;
    EXPECT_TRUE(Contains(plain.out, "problem: needs libOrvInspectGone.so.7, which cannot be found")) << plain.out;
}

// A module in <dir>/plugins whose run path, $ORIGIN/../deps, finds the
// marking library in <dir>/deps.
struct OriginLayout {
    // The initialiser of module reads plugins, which works because members are built in the order
    // of their declaration, not in the order written here: directory, then plugins and deps from
    // it, then module.
    OriginLayout(const std::string& built, const std::string& name) : module(plugins + "/" + name) {
        if (chmod(directory.Path().c_str(), 0755) != 0) {
            throw std::runtime_error("cannot open " + directory.Path().string() + " to others");
        }
        std::filesystem::create_directory(plugins);
        std::filesystem::create_directory(deps);
        std::filesystem::copy_file(built, module);
        // The name is fixed because the module asks for the library by it; under another name the
        // run path would lead to the folder but not to the file.
        std::filesystem::copy_file(INSPECT_TRUST_DEPENDENCY, deps + "/libqApiTrustDependency.so");
    }
    // Must stay the first member: the paths below are made from it when the object is built.
    qapitest::TemporaryDirectory directory;
    std::string plugins = directory / "plugins";
    std::string deps = directory / "deps";
    std::string module;
};

// A dependency's route into a directory others may write: --check lists the
// dependency with where the search finds it and why the trust check refuses
// it, and fails; the same layout with the directory closed passes it.
TEST(InspectCheck, EveryDependencyIsListedWithWhereItIsFoundAndWhetherItPassesTheTrustCheck) {
    const OriginLayout layout(INSPECT_ROUTE_ORIGIN, "RuxAppOrigin.so");
    const std::string& plugins = layout.plugins;
    const std::string& deps = layout.deps;
    const std::string& module = layout.module;
    // Set with chmod because the mode given at creation would be cut down by the umask. Only the
    // folder is opened to others, not the library in it, so the refusal has to come from checking
    // the route.
    ASSERT_EQ(chmod(deps.c_str(), 0777), 0);

    // The return type is spelled out because a lambda's deduced type would drop the reference and
    // copy the value. The reference points into the report, so each report below is kept in a
    // variable of its own.
    const auto dependency = [](const Value& report) -> const Value& {
        for (const Value& item : report["files"][0]["dependencies"].items) {
            if (item["name"].Str() == "libqApiTrustDependency.so") {
                return item;
            }
        }
        throw std::runtime_error("libqApiTrustDependency.so is not listed");
    };
    const Value refused = RunJson({"--check", module}, 1);
    const Value& untrusted = dependency(refused);
    // $ORIGIN is replaced by the module's folder and the rest of the run path is kept, so the ".."
    // stays in the path. A cleaned-up path would hide the route that the dynamic linker takes.
    EXPECT_EQ(untrusted["path"].Str(), plugins + "/../deps/libqApiTrustDependency.so");
    EXPECT_EQ(untrusted["via"].Str(), "DT_RUNPATH of " + module);
    EXPECT_FALSE(untrusted["trusted"].Bool());
    EXPECT_TRUE(Contains(untrusted["trustProblem"].Str(), deps + " is writable by others (mode 0777)"))
        << untrusted["trustProblem"].Str();
    // The refusal must also stand among the file's problems, with the module that needs the
    // library; the mark on the dependency alone would not say why the file fails.
    bool named = false;
    for (const Value& problem : refused["files"][0]["problems"].items) {
        named = named || Contains(problem.Str(), module + " needs libqApiTrustDependency.so");
    }
    EXPECT_TRUE(named);
    const Result text = Inspector({"--check", module});
    EXPECT_TRUE(Contains(text.out, "libqApiTrustDependency.so => " + plugins +
                                       "/../deps/libqApiTrustDependency.so (DT_RUNPATH of " + module +
                                       "), UNTRUSTED: "))
        << text.out;

    ASSERT_EQ(chmod(deps.c_str(), 0755), 0);
    // The expected exit status is 1 here too, so it can't tell the two layouts apart. The
    // difference is in the dependency's own entry, which is now trusted and has no problem text.
    const Value passed = RunJson({"--check", module}, 1);
    const Value& trusted = dependency(passed);
    EXPECT_TRUE(trusted["trusted"].Bool());
    EXPECT_TRUE(trusted["trustProblem"].IsNull());
}

// Each route by which a load maps a library that it refuses: --check fails
// with the library's own refusal, and drops it once the route is made right
// (the directory closed, the library signed).
TEST(InspectCheck, EachRouteToALibraryALoadRefusesIsTheRefusalAndPassesWhenMadeRight) {
    // One way for a load to reach a library it refuses: the module that takes it, extra options, a
    // function that sets up the layout either refused or made right, and the text by which the
    // refusal is known.
    struct Route {
        const char* name;
        const char* module;
        std::vector<std::string> options;
        // Makes the layout under `deps` as the route leaves it (`right`: made right).
        std::function<void(const std::string& deps, const std::string& module, bool right)> make;
        std::string refusal;  // in the problem, after the module's path
    };
    const std::string library = "libqApiTrustDependency.so";
    const std::vector<Route> routes = {
        {"a DT_AUXILIARY filtee", INSPECT_ROUTE_AUXILIARY, {},
         [](const std::string& deps, const std::string&, bool right) { chmod(deps.c_str(), right ? 0755 : 0777); },
         " needs " + library},
        {"a DT_FILTER filtee", INSPECT_ROUTE_FILTER, {},
         [](const std::string& deps, const std::string&, bool right) { chmod(deps.c_str(), right ? 0755 : 0777); },
         " needs " + library},
        {"a capability subdirectory others may write", INSPECT_ROUTE_ORIGIN, {},
         [](const std::string& deps, const std::string&, bool right) {
             // The folder is created in both cases, and just its mode differs. 01777 is the mode
             // of a shared temporary folder: the sticky bit keeps others from deleting files, but
             // they can still add a library, so it is refused as well. The deps folder above it
             // keeps its own mode.
             std::filesystem::create_directories(deps + "/tls");
             chmod((deps + "/tls").c_str(), right ? 0755 : 01777);
         },
         " needs " + library + ", which the dynamic linker looks for in "},
        {"an unsigned library under --require-signature", INSPECT_ROUTE_ORIGIN,
         {"--keys", ORVPLUGIN_SIGNING_KEYS, "--require-signature"},
         [](const std::string& deps, const std::string& module, bool right) {
             const std::string key = ORVPLUGIN_SIGNING_KEY;
             // The module is signed in both cases, so the layout differs in one thing alone, the
             // library's signature. Without this step the module itself would be unsigned under
             // --require-signature too.
             EXPECT_EQ(InspectorTest::RunProgram(ORVPLUGIN_SIGNER, {key, module}, {}).exitCode, 0);
             if (right) {
                 EXPECT_EQ(InspectorTest::RunProgram(ORVPLUGIN_SIGNER, {key, deps + "/libqApiTrustDependency.so"}, {})
                               .exitCode,
                           0);
             }
         },
         " needs " + library + ", which the dynamic linker finds at "},
    };
    for (const Route& route : routes) {
        for (const bool right : {false, true}) {
            SCOPED_TRACE(std::string(route.name) + (right ? ", made right" : ""));
            // Built anew for each pass, so that modes and signatures from the refused case don't
            // carry over into the one made right.
            const OriginLayout layout(route.module, "RuxAppRoute.so");
            const std::string& module = layout.module;
            route.make(layout.deps, module, right);
            std::vector<std::string> arguments = route.options;
            arguments.insert(arguments.end(), {"--check", "--json", module});
            const Value report = RunJson(arguments, 1);
            bool refused = false;
            for (const Value& problem : report["files"][0]["problems"].items) {
                // The module's path is put in front of the refusal, so a problem that merely
                // mentions the library somewhere else doesn't count.
                refused = refused || Contains(problem.Str(), module + route.refusal);
            }
            // One check for both cases: with right false the refusal must be among the problems,
            // with right true it must be gone. Other problems may remain, which is why the exit
            // status above is 1 either way.
            EXPECT_EQ(refused, !right) << report["files"][0]["problems"].Size() << " problems";
        }
    }
}

// A DT_NEEDED that names its library from the module's own directory, as a
// Python installation's libpython3.so does: --check finds it where the
// dynamic linker does, by the route it takes.
TEST(InspectCheck, ADependencyNamedFromTheModulesOwnDirectoryIsFoundThere) {
    const qapitest::TemporaryDirectory directory;
    ASSERT_EQ(chmod(directory.Path().c_str(), 0755), 0);
    const std::string plugins = directory / "plugins";
    std::filesystem::create_directory(plugins);
    std::filesystem::create_directory(directory / "deps");
    const std::string module = plugins + "/RuxAppNeededOrigin.so";
    std::filesystem::copy_file(INSPECT_ROUTE_NEEDED_ORIGIN, module);
    // The "/" is applied before the "+", so the text after the plus is appended to the path of the
    // deps folder.
    std::filesystem::copy_file(INSPECT_ORIGIN_NAMED, directory / "deps" + "/libqApiTrustOriginNamed.so");

    const Value report = RunJson({"--check", module}, 1);
    const Value& file = report["files"][0];
    // The dependency is listed under the text that stands in the module, with $ORIGIN not
    // replaced; the "path" field has the place it leads to.
    const std::string need = "$ORIGIN/../deps/libqApiTrustOriginNamed.so";
    const auto listed = std::find_if(file["dependencies"].items.begin(), file["dependencies"].items.end(),
                                     [&](const Value& item) { return item["name"].Str() == need; });
    // Has to stop the test, since the lines below read through the iterator and the end of the
    // list must not be read.
    ASSERT_NE(listed, file["dependencies"].items.end()) << need << " is not listed";
    EXPECT_EQ((*listed)["path"].Str(), plugins + "/../deps/libqApiTrustOriginNamed.so");
    // A needed name that contains a slash is opened as a path and not searched for, so the route
    // is the entry itself and no run path is named.
    EXPECT_EQ((*listed)["via"].Str(), "DT_NEEDED");
    EXPECT_TRUE((*listed)["trusted"].Bool());
    for (const Value& problem : file["problems"].items) {
        EXPECT_FALSE(Contains(problem.Str(), "cannot be found")) << problem.Str();
    }
}

// A structure the dynamic linker would trust: --check reports what the
// library gives as its reason for refusing the file, for a module of either
// machine.
TEST(InspectCheck, AnInconsistentStructureIsTheProblemTheLibraryRefusesTheFileFor) {
    const qapitest::TemporaryDirectory directory;
    qapitest::ElfFixture weather(qapitest::ReadFile(Examples + "/RuxAppWeather.so"));
    // An entry of a 64-bit relocation table with addends has three fields of 8 bytes, so its size
    // must be 24. Setting it to 0 leaves the rest of the module as it was built.
    weather.SetDynamic(DT_RELAENT, 0);
    const std::string path = directory / "RuxAppBrokenWeather.so";
    qapitest::WriteFile(path, weather.Bytes());

    void* library = nullptr;
    ASSERT_EQ(qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application()), StatusNotFound);
    // Cuts the path and the two characters after it off the front, because --check gives the
    // reason without the path. A reason shorter than that would make substr throw and so fail the
    // test.
    const std::string reason = std::string(qError_Reason()).substr(path.size() + 2);
    EXPECT_EQ(reason, "DT_RELAENT is 0, not 24 (rule DY4)");

    const Value report = RunJson({"--check", path}, 1);
    const Value& problems = report["files"][0]["problems"];
    ASSERT_EQ(problems.Size(), 1u);
    // Compares the whole text and allows no second problem, so the library and --check can't drift
    // apart in their wording.
    EXPECT_EQ(problems[0].Str(), reason);

    const std::string foreignModule = ORVPLUGIN_FOREIGN_ARCH_MODULE;
    // The module for the other machine is optional. Where the build has none, the test ends here
    // and has covered just the host's machine.
    if (foreignModule.empty() || !std::filesystem::exists(foreignModule)) {
        return;
    }
    qapitest::ElfFixture foreign(qapitest::ReadFile(foreignModule));
    foreign.SetDynamic(DT_INIT, 0x7fff0000);
    const std::string foreignPath = directory / "RuxAppBrokenForeign.so";
    qapitest::WriteFile(foreignPath, foreign.Bytes());
    // A module of the other machine can't be loaded here to compare with, so the expected text is
    // written out. It is looked for among the problems and need not be the only one.
    const Value foreignReport = RunJson({"--check", foreignPath}, 1);
    bool found = false;
    for (const Value& problem : foreignReport["files"][0]["problems"].items) {
        found = found || problem.Str() == "DT_INIT 0x7fff0000 is outside every executable segment (rule IF1)";
    }
    EXPECT_TRUE(found) << "the other machine's module is checked by the same rules";
}

TEST(InspectCheck, TheDeclaredHostVersionGoesThroughTheLoadsVersionGate) {
    const std::string future = Examples + "/RuxAppFuture.so";
    const Value minimum = RunJson({"--check", future}, 1);
    const Value& file = minimum["files"][0];
    EXPECT_EQ(file["declaredHostVersion"].Str(), "9.0.0.0");
    ASSERT_EQ(file["problems"].Size(), 1u);
    // The same words as the nested Load exception of a real load of this file, with a prefix that
    // says where the version came from.
    EXPECT_EQ(file["problems"][0].Str(),
              "declared host version: Policy = Check Minimum, plugin version '9.0.0.0' > host version '8.5.62.52'.");
    const Value exact = RunJson({"--check", "--policy", "exact", Examples + "/RuxAppWeather.so"}, 0);
    EXPECT_EQ(exact["files"][0]["declaredHostVersion"].Str(), "8.5.62.52");

    // Without the note the version is not known until the module runs.
    const Value hidden = RunJson({"--check", "--policy", "all", Broken + "/RuxAppHostInfo.so"}, 0);
    EXPECT_TRUE(hidden["files"][0]["declaredHostVersion"].IsNull());
    bool said = false;
    for (const Value& note : hidden["files"][0]["notes"].items) {
        said = said || Contains(note.Str(), "can only be read by running it");
    }
    EXPECT_TRUE(said);
}

TEST(InspectCheck, AllowAllMakesTheVersionEntryPointOptional) {
    const std::string hidden = Broken + "/RuxAppHiddenEntryPoints.so";
    const Value strict = RunJson({"--check", hidden}, 1);
    EXPECT_TRUE(strict["files"][0]["entryPoints"]["OrvPlugin_HostVersion"]["required"].Bool());
    const Value lenient = RunJson({"--check", "--policy", "all", hidden}, 1);
    EXPECT_FALSE(lenient["files"][0]["entryPoints"]["OrvPlugin_HostVersion"]["required"].Bool());
    // The create entry point is still required, and still only mangled.
    EXPECT_TRUE(lenient["files"][0]["entryPoints"]["OrvPlugin_Create"]["required"].Bool());
    // With the version function no longer required, the problem of the create function is the one
    // left. The destroy function of this file is hidden too, but it is optional and so adds none.
    EXPECT_EQ(lenient["files"][0]["problems"].Size(), 1u);
}

// ---- The trust check ----

// A copy of the weather example that anyone may write to, in a directory of
// its own.
// A fresh folder of its own, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        // The six X are overwritten in place by mkdtemp, so the text must be a string that can be
        // changed and not a literal. The folder it makes is open to its owner alone.
        std::string pattern = (std::filesystem::temp_directory_path() / "inspect-scratch.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            // Thrown before anything was created. The destructor doesn't run for an object whose
            // constructor throws, and here it has nothing to remove.
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        directory = pattern;
    }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // folder under the other.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() {
        std::error_code ignored;
        // The form with an error code doesn't throw on a failed removal; an exception leaving a
        // destructor would end the test program. A folder that can't be removed is left behind.
        std::filesystem::remove_all(directory, ignored);
    }

    // A copy of `source` named `name` in the folder; its path.
    std::string Copy(const std::string& source, const std::string& name) const {
        const std::string path = directory + "/" + name;
        // Throws when the source is absent or the name is already taken, so a test can't go on
        // with a file it didn't mean to use.
        std::filesystem::copy_file(source, path);
        return path;
    }

    std::string directory;
};

class WritableCopy : public ScratchDirectory {
public:
    // The base class has made the folder by the time Copy runs. If chmod fails and this
    // constructor throws, the finished base is still destroyed and takes the folder with it.
    WritableCopy() : file(Copy(Examples + "/RuxAppWeather.so", "RuxAppWeather.so")) {
        // The mode is set explicitly because the copy takes over that of the built file; the
        // expected messages quote 0666.
        if (chmod(file.c_str(), 0666) != 0) {
            throw std::runtime_error("chmod failed for " + file);
        }
    }

    std::string file;
};

TEST(InspectTrust, AFileOthersMayWriteIsRefusedAndLoadsOnlyWithoutTheCheck) {
    const WritableCopy copy;
    const std::string rule = copy.file + " is writable by others (mode 0666)";

    const Value refused = RunJson({copy.file}, 1);
    ASSERT_EQ(refused["failures"].Size(), 1u);
    const Value& failure = refused["failures"][0];
    const std::string reason = rule + ". Fix: chmod go-w " + copy.file + " (or build with umask 022)";
    // The user is told the rule and the fix, not only the status.
    EXPECT_EQ(failure["message"].Str(),
              "Failed to load plugin: '" + copy.file + "' (StatusUntrusted). Refused as untrusted: " + reason);
    EXPECT_EQ(failure["exceptions"][1]["statusName"].Str(), "StatusUntrusted");
    EXPECT_EQ(failure["exceptions"][1]["reason"].Str(), reason);

    // The same file, unchanged, loads once the check is off, which shows that its mode was the one
    // thing in the way.
    const Value loaded = RunJson({"--no-trust-check", copy.file}, 0);
    EXPECT_EQ(loaded["libraries"].Size(), 1u);

    const Value checked = RunJson({"--check", copy.file}, 1);
    const Value& problems = checked["files"][0]["problems"];
    ASSERT_EQ(problems.Size(), 1u);
    EXPECT_TRUE(Contains(problems[0].Str(), rule)) << problems[0].Str();

    // Turning the check off does not silence it: the finding moves from problems to notes, and the
    // exit status becomes 0.
    const Value lenient = RunJson({"--check", "--no-trust-check", copy.file}, 0);
    EXPECT_EQ(lenient["files"][0]["problems"].Size(), 0u);
    bool noted = false;
    for (const Value& note : lenient["files"][0]["notes"].items) {
        noted = noted || Contains(note.Str(), rule);
    }
    EXPECT_TRUE(noted);

    const Result text = Inspector({"--check", copy.file});
    EXPECT_TRUE(Contains(text.out, "problem: " + rule)) << text.out;
}

// ---- The plugin directory itself ----

// The whole rule, every extension discovery takes.
const std::string LeftAloneReason = "not a plugin file name: a plugin file's name begins with \"RuxApp\" and ends "
                                    "in .so, .dll, .a or .qext (any letter case)";

TEST(InspectDirectory, FilesThatAreNoPluginFilesAreListedWithTheReason) {
    const ScratchDirectory folder;
    folder.Copy(Examples + "/RuxAppWeather.so", "RuxAppWeather.so");
    // Both files have the same contents, so the name alone decides which of them is loaded.
    folder.Copy(Examples + "/RuxAppWeather.so", "libhello.so");
    const std::string line = "libhello.so: " + LeftAloneReason;

    // A load and a --check of the same folder must list the same files and give the same reason,
    // so both go through one set of expectations.
    for (const std::vector<std::string>& run : {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
        std::vector<std::string> arguments = run;
        arguments.insert(arguments.end(), {"--dir", folder.directory});
        SCOPED_TRACE(run.empty() ? "LoadAll" : "--check");
        const Result text = Inspector(arguments);
        // A file left alone is not a failure, so the exit status stays 0.
        EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
        EXPECT_TRUE(Contains(text.out, "Files left alone: 1\n  " + line + "\n")) << text.out;
        // The result line counts them apart from files a policy skipped.
        EXPECT_TRUE(Contains(text.out, ", 1 left alone.\n")) << text.out;

        const Value report = RunJson(arguments, 0);
        ASSERT_EQ(report["leftAlone"].Size(), 1u);
        EXPECT_EQ(report["leftAlone"][0]["name"].Str(), "libhello.so");
        EXPECT_EQ(report["leftAlone"][0]["reason"].Str(), LeftAloneReason);
    }
}

// A module that loads by its path but that LoadAll never lists passes, and
// is said to be outside the rule, with the name to give it.
TEST(InspectCheck, AFileThatDiscoveryWouldNotListPassesWithAWarning) {
    const ScratchDirectory folder;
    folder.Copy(Examples + "/RuxAppWeather.so", "libweather.so");
    const std::string path = folder.directory + "/libweather.so";
    // Spelled out in full, since the text has to tell the user both that the file is never
    // discovered and which name would change that.
    const std::string warning =
        "not a plugin file name, so LoadAll and discovery never list it (only Load of its path opens it): a plugin "
        "file's name begins with \"RuxApp\" and ends in .so, .dll, .a or .qext (any letter case). Fix: name it "
        "RuxApp<name>.so (RuxApp<name>.x.so for an early plugin), as orvplugin_add_plugin does";

    const Result text = Inspector({"--check", path});
    EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
    EXPECT_TRUE(Contains(text.out, path + ": passed, with 1 warning(s)\n  warning: " + warning + "\n")) << text.out;
    // A file with warnings is counted among the passed ones and again in the brackets, not as a
    // third kind: 1 checked is 1 passed plus 0 failed.
    EXPECT_TRUE(Contains(text.out, "Result: 1 checked, 1 passed (1 with warnings), 0 failed.\n")) << text.out;

    const Value report = RunJson({"--check", path}, 0);
    const Value& file = report["files"][0];
    EXPECT_TRUE(file["passed"].Bool());
    EXPECT_FALSE(file["listedByDiscovery"].Bool());
    ASSERT_EQ(file["warnings"].Size(), 1u);
    EXPECT_EQ(file["warnings"][0].Str(), warning);
}

}  // namespace
