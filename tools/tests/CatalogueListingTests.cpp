// What the inspector shows of the modules' manifests: --list, the plugin
// directory's catalogue run by nothing; --check, the manifest of each file;
// and a load, each difference between a record and its manifest.
#include "JsonValue.h"
#include "RunInspector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using InspectorTest::Inspector;
using InspectorTest::Result;
using JsonTest::Value;

const std::string Examples = ORVPLUGIN_EXAMPLE_PLUGIN_DIR;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const Value& FileNamed(const Value& files, const std::string& name) {
    for (const Value& file : files.items) {
        const std::string& path = file["path"].Str();
        if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0) {
            return file;
        }
    }
    ADD_FAILURE() << name << " not listed";
    static const Value none;
    return none;
}

TEST(InspectList, ListsEachFilesManifestAndWhetherALoadWouldTakeIt) {
    const Result json = Inspector({"--list", "--dir", Examples, "--json"});
    ASSERT_EQ(json.exitCode, 1) << "the future plugin is not loadable\n" << json.out << json.err;
    const Value report = JsonTest::Parse(json.out);
    EXPECT_EQ(report["mode"].Str(), "list");
    EXPECT_EQ(report["policy"].Str(), "Check Minimum");
    ASSERT_EQ(report["files"].Size(), 3u);
    const Value& weather = FileNamed(report["files"], "/RuxAppWeather.so");
    EXPECT_TRUE(weather["loadable"].Bool());
    EXPECT_EQ(weather["manifest"]["libraryName"].Str(), "Weather station");
    EXPECT_EQ(weather["manifest"]["hostVersion"].Str(), "8.5.62.52");
    ASSERT_EQ(weather["manifest"]["plugins"].Size(), 3u);
    EXPECT_EQ(weather["manifest"]["plugins"][2]["type"].Str(), "exporter");
    EXPECT_EQ(weather["manifest"]["plugins"][2]["name"].Str(), "CSV");
    const Value& future = FileNamed(report["files"], "/RuxAppFuture.so");
    EXPECT_FALSE(future["loadable"].Bool());
    EXPECT_EQ(future["reason"].Str(), "Policy = Check Minimum, plugin version '9.0.0.0' > host version '8.5.62.52'.");
    EXPECT_EQ(future["manifest"]["libraryName"].Str(), "Lightning detector");

    const Result allowed = Inspector({"--list", "--dir", Examples, "--policy", "all"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.out << allowed.err;
    EXPECT_TRUE(Contains(allowed.out, "RuxAppFuture.so: loadable")) << allowed.out;
    EXPECT_TRUE(Contains(allowed.out, "offers: sensor \"outdoor temperature\", sensor \"relative humidity\", "
                                      "exporter \"CSV\"")) << allowed.out;
    EXPECT_TRUE(Contains(allowed.out, "3 file(s), 3 loadable")) << allowed.out;
}

TEST(InspectList, TakesNoFileAndNoLoadingOption) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--list", Examples + "/RuxAppWeather.so"}, {"--list", "--check"}, {"--list", "--early"}}) {
        const Result result = Inspector(arguments);
        EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
        EXPECT_TRUE(Contains(result.err, "option '--list'")) << result.err;
    }
}

TEST(InspectCheck, ShowsTheManifest) {
    const Result result = Inspector({"--check", Examples + "/RuxAppWeather.so", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const Value report = JsonTest::Parse(result.out);
    const Value& file = report["files"][0];
    EXPECT_EQ(file["manifest"]["libraryVersion"].Str(), "1.2.0.0");
    EXPECT_EQ(file["manifest"]["plugins"][0]["name"].Str(), "outdoor temperature");

    const Result bare = Inspector({"--check", INSPECT_MANIFEST_NONE, "--json"});
    const Value bareReport = JsonTest::Parse(bare.out);
    const Value& none = bareReport["files"][0];
    EXPECT_TRUE(none["manifest"].IsNull());
    bool said = false;
    for (const Value& note : none["notes"].items) {
        said = said || Contains(note.Str(), "no manifest");
    }
    EXPECT_TRUE(said) << bare.out;
}

TEST(InspectLoad, ReportsEachDifferenceBetweenTheRecordAndItsManifest) {
    const Result result = Inspector({INSPECT_MANIFEST_MISMATCHED});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    for (const char* difference : {"its manifest names the library \"Declared name\", its record \"Actual name\"",
                                   "its manifest gives the version 1.0, its record 2.0.0.0",
                                   "its record holds a plugin of type \"delta\"",
                                   "its manifest lists a plugin of type \"gamma\" (\"Missing\")"}) {
        EXPECT_TRUE(Contains(result.out, std::string("warning: Plugin ") + INSPECT_MANIFEST_MISMATCHED + ": " +
                                             difference))
            << difference << "\n" << result.out;
    }
}

}  // namespace
