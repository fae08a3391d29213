// The user-facing record of a failed load in the user's language: a real
// catalogue for domain "BE" (German, built from BE.po) is bound, and each
// status's message comes out translated, arguments in the translation's
// order. The rethrown exception stays untranslated.
#include "LoadingSupport.h"

#include <LoadingFixtures.h>
#include <OrvApi/OrvGetText.h>
#include <OrvPlugin/PluginManager.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace LoadingTest {
namespace {

struct TranslatedCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string label;
    const char* path;
    qStatus status;
    std::string message;  // the translation, filled with the path and the status name
};

// Each row pairs a fixture with the status its entry function is expected to fail with and the
// full German text. The first three have their own sentence, NotFound also swaps the arguments,
// putting the status before the path, and StatusError stands for statuses that get the plain head
// only.
std::vector<TranslatedCase> TranslatedCases() {
    const std::string version = Fixtures::CreateStatusVersion;
    const std::string incomplete = Fixtures::CreateStatusIncomplete;
    const std::string memory = Fixtures::CreateStatusOutOfMemory;
    const std::string notFound = Fixtures::CreateStatusNotFound;
    const std::string error = Fixtures::CreateStatusError;
    return {
        {"Version", Fixtures::CreateStatusVersion, StatusVersion,
         "Erweiterung '" + version + "' nicht geladen (StatusVersion). Version unbekannt oder unpassend."},
        {"Incomplete", Fixtures::CreateStatusIncomplete, StatusIncomplete,
         "Erweiterung '" + incomplete + "' nicht geladen (StatusIncomplete). Das Laden blieb unvollständig."},
        {"OutOfMemory", Fixtures::CreateStatusOutOfMemory, StatusOutOfMemory,
         "Erweiterung '" + memory + "' nicht geladen (StatusOutOfMemory). Dem Sensor fehlt womöglich Speicher."},
        {"NotFoundWithItsArgumentsReordered", Fixtures::CreateStatusNotFound, StatusNotFound,
         "(StatusNotFound) Erweiterung '" + notFound + "' nicht geladen. Falsche Architektur oder fehlende Abhängigkeiten."},
        {"AnyOtherStatus", Fixtures::CreateStatusError, StatusError,
         "Erweiterung '" + error + "' nicht geladen (StatusError)."},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const TranslatedCase& c, std::ostream* out) {
    *out << c.label;
}

class TranslatedTest : public LoadingTestBase {
protected:
    // Runs once per test suite, before its first test. TranslatedRecordTest is a suite of its own
    // and inherits this, so the domain is bound for it as well.
    static void SetUpTestSuite() { Orv::OrvGetText::GetInstance().BindDomain("BE", LOADING_LOCALE_DIR); }

    void SetUp() override {
        // The base must run first, as it creates the manager. If the assertion after it fails,
        // GoogleTest skips the test body.
        LoadingTestBase::SetUp();
        // Without this the test could pass on untranslated texts.
        ASSERT_STREQ(Orv::OrvGetText::GetInstance().DPGetText("BE", "beApp", "PluginManager"),
                     "Erweiterungsverwaltung");
    }

    // Constructed with the test object, so it already collects before SetUp runs. The tests
    // therefore search for the start of the report instead of assuming an index.
    LogCapture log;
};

class TranslatedRecordTest : public TranslatedTest, public ::testing::WithParamInterface<TranslatedCase> {};

TEST_P(TranslatedRecordTest, NamesTheCallersPathAndTheStatusInTheTranslation) {
    const TranslatedCase& c = GetParam();
    const NestedFailure failure = CatchNested([&] { Manager().Load(c.path, OrvPlugin::CheckExact); });

    // The inner exception is expected in English and exactly, even though the user record is
    // German. For StatusVersion its text is "Plugin entry function failed (StatusVersion)".
    const InnerFailure inner{c.status, "ConstructPluginLib",
                             std::string("Plugin entry function failed (") + qStatus_Name(c.status) + ")", {}};
    ExpectLoadFailure(failure, c.path, inner);
    const std::size_t report = log.Find("EXCEPTION THROWN: ");
    ASSERT_NE(report, std::string::npos);
    ExpectFailureReport(log.Records(), report, inner, "Erweiterungsverwaltung", c.message);
}

INSTANTIATE_TEST_SUITE_P(EachMessage, TranslatedRecordTest, ::testing::ValuesIn(TranslatedCases()),
                         [](const ::testing::TestParamInfo<TranslatedCase>& cell) { return cell.param.label; });

// The path in the translated record is the caller's, without ".so".
TEST_F(TranslatedTest, ShowsThePathAsPassed) {
    // The test puts no file at this path, so the load has to fail before any entry function can
    // run. That is why the inner operation expected below is "Load" and not "ConstructPluginLib".
    const std::string passed = Folder().PathOf("RuxAppAbsent");
    const NestedFailure failure = CatchNested([&] { Manager().Load(passed.c_str(), OrvPlugin::CheckExact); });
    // The inner text is left unchecked; its status and operation are still compared.
    const InnerFailure inner{StatusNotFound, "Load", std::nullopt, {}};
    ExpectLoadFailure(failure, passed, inner);
    const std::size_t report = log.Find("EXCEPTION THROWN: ");
    ASSERT_NE(report, std::string::npos);
    ExpectFailureReport(log.Records(), report, inner, "Erweiterungsverwaltung",
                        "(StatusNotFound) Erweiterung '" + passed +
                            "' nicht geladen. Falsche Architektur oder fehlende Abhängigkeiten.");
}

}  // namespace
}  // namespace LoadingTest
