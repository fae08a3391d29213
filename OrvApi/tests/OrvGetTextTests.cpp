/*
 * Checks OrvGetText against a real compiled catalogue: lookups with and without a context, the
 * fallback to the caller's own pointer, and the arguments BindDomain refuses. The suite sets
 * locale, language and binding once, and the tests share them through the single instance. One
 * test passes a translated format on to Orv_Log, to show that the two work together when a
 * translation changes the word order.
 */
#include "RecordingSink.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <OrvApi/OrvGetText.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

using Orv::OrvGetText;

// Names both the catalogue file, OrvApiTest.mo, and the domain passed to each lookup.
constexpr const char* Domain = "OrvApiTest";

// gettext translates nothing in the "C" locale; C.UTF-8 is built into the
// C library, so the tests need no generated locale, and LANGUAGE picks the
// catalogue's language.
class OrvGetTextTest : public ::testing::Test {
protected:
    // Runs once before the first test. An assertion failing here stops the later steps, as lookups
    // without a usable locale would merely return their messages untranslated.
    static void SetUpTestSuite() {
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        // The final 1 overwrites a LANGUAGE inherited from the environment, which would otherwise
        // choose the catalogue.
        ASSERT_EQ(setenv("LANGUAGE", "de", 1), 0);
        OrvGetText::GetInstance().BindDomain(Domain, ORVAPI_TEST_LOCALE_DIR);
    }
    // Locale is process state, so later tests in the same program get "C" back. LANGUAGE stays set
    // but has no effect under "C".
    static void TearDownTestSuite() { std::setlocale(LC_ALL, "C"); }

    // Const, because lookups change nothing; the one test that calls BindDomain has to fetch the
    // instance itself.
    const OrvGetText& catalogue = OrvGetText::GetInstance();
};

TEST_F(OrvGetTextTest, IsOneInstance) {
    EXPECT_EQ(&OrvGetText::GetInstance(), &OrvGetText::GetInstance());
}

TEST_F(OrvGetTextTest, TranslatesEachContextApart) {
    // The catalogue holds this message three times: under "beApp", under "other" and without a
    // context. Each key has its own text, so a context that was dropped or mixed up shows at once.
    EXPECT_STREQ(catalogue.DPGetText(Domain, "beApp", "PluginManager"), "Erweiterungsverwaltung");
    EXPECT_STREQ(catalogue.DPGetText(Domain, "other", "PluginManager"), "Verwaltung in anderem Zusammenhang");
    EXPECT_STREQ(catalogue.DPGetText(Domain, nullptr, "PluginManager"), "Verwaltung ohne Zusammenhang");
}

TEST_F(OrvGetTextTest, GivesTheVeryMessageWhereNoTranslationExists) {
    const char* const unknownMessage = "Not in the catalogue";
    const char* const known = "PluginManager";
    // EXPECT_EQ on two char pointers compares addresses, not text. With a context, gettext returns
    // the temporary joined key when it finds nothing, and DPGetText must swap that for the
    // caller's pointer.
    EXPECT_EQ(catalogue.DPGetText(Domain, "beApp", unknownMessage), unknownMessage);
    EXPECT_EQ(catalogue.DPGetText(Domain, "no such context", known), known);
    EXPECT_EQ(catalogue.DPGetText("NoSuchDomain", "beApp", known), known);
    EXPECT_EQ(catalogue.DPGetText(Domain, nullptr, unknownMessage), unknownMessage);
    const char* const empty = "";
    // The empty message is returned before gettext is asked, which would answer with the
    // catalogue's header.
    EXPECT_EQ(catalogue.DPGetText(Domain, nullptr, empty), empty);
}

TEST_F(OrvGetTextTest, ATranslationMayReorderPositionalArguments) {
    const char* format = catalogue.DPGetText(Domain, "beApp", "Failed to load plugin: '%1$s' (%2$s).");
    OrvApiTest::RecordingSink sink;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The arguments keep the order of the English format, path first and status second, while the
    // German text prints the status first by way of its numbered conversions.
    Orv::Logging::Orv_Log(1, "L", Orv::Logging::LogUserError, "Load", format, "/plugins/RuxAppA", "StatusNotFound");
#pragma GCC diagnostic pop
    ASSERT_EQ(sink.Records().size(), 1u);
    EXPECT_EQ(sink.Records()[0].message, "Status StatusNotFound: Erweiterung „/plugins/RuxAppA“ ließ sich nicht laden.");
}

TEST_F(OrvGetTextTest, BindDomainRefusesAMissingNameOrDirectory) {
    // A null name, an empty name and a null directory, each paired with an otherwise valid
    // argument so that one defect alone causes the refusal.
    for (const auto& [domain, directory] : {std::pair<const char*, const char*>{nullptr, "/tmp"}, {"", "/tmp"},
                                            {Domain, nullptr}}) {
        try {
            OrvGetText::GetInstance().BindDomain(domain, directory);
            // Does not leave the test as FAIL would, so the remaining pairs are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const Orv::Exception& e) {
            EXPECT_EQ(e.Status(), StatusInvalidArgument);
            EXPECT_STREQ(e.Operation(), "BindDomain");
        }
    }
    // The refused calls left the binding alone.
    EXPECT_STREQ(catalogue.DPGetText(Domain, "beApp", "PluginManager"), "Erweiterungsverwaltung");
}

}  // namespace
