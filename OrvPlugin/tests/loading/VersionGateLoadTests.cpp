// The version gate's whole decision table, each cell a real module that
// declares its host version, loaded under each policy (and under values
// outside the four that a host may pass as a number).
#include "LoadingSupport.h"

#include <LoadingFixtures.h>
#include <OrvPlugin/PluginManager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace LoadingTest {
namespace {

using Orv::Logging::LogInfo;
using Orv::Logging::LogWarning;
using OrvPlugin::PluginLoadPolicy;

// What a module declares, against the host's 8.5.62.52.
enum class Declaration { NoEntryPoint, NullText, Unparseable, Older, Equal, Newer };

struct Declared {
    const char* fixture;  // module name, as in its trace
    const char* path;
    Declaration declaration;
    std::string text;  // what its version entry point returns, when it returns a text
};

const Declared Missing{"WithoutHostVersion", Fixtures::WithoutHostVersion, Declaration::NoEntryPoint, ""};
const Declared Null{"VersionNull", Fixtures::VersionNull, Declaration::NullText, ""};
const Declared Unparseable{"VersionUnparseable", Fixtures::VersionUnparseable, Declaration::Unparseable,
                           "not a version"};
const Declared Older{"VersionOlder", Fixtures::VersionOlder, Declaration::Older, "8.5.62.51"};
const Declared Equal{"AllEntryPoints", Fixtures::AllEntryPoints, Declaration::Equal, "8.5.62.52"};
const Declared Newer{"VersionNewer", Fixtures::VersionNewer, Declaration::Newer, "8.5.62.53"};
// Newer by the first component; 200 also has the top bit of the packed value set.
const Declared Nine{"VersionNine", Fixtures::VersionNine, Declaration::Newer, "9.0.0.0"};
// 200 is 0xC8, so a signed comparison of packed versions would rank it below 8 and CheckMinimum
// would merely warn. This row expects a refusal there.
const Declared TwoHundred{"VersionTwoHundred", Fixtures::VersionTwoHundred, Declaration::Newer, "200.0.0.0"};

// Warns means that the module is loaded all the same, with one warning record before the usual
// one.
enum class Outcome { Loads, Warns, Refuses };

struct GateCase {
    Declared declared;
    std::int32_t policy;
    Outcome outcome;
    std::optional<std::string> message;  // the warning or the refusal; unchecked when empty
};

std::string PolicyLabel(std::int32_t policy) {
    switch (policy) {
    case OrvPlugin::CheckExact:
        return "CheckExact";
    case OrvPlugin::CheckMinimum:
        return "CheckMinimum";
    case OrvPlugin::AllowAll:
        return "AllowAll";
    default:
        // Labels end up in test names, which may not contain a minus sign: -1 becomes "Minus1" and
        // 7 becomes "Value7".
        return policy < 0 ? "Minus" + std::to_string(-policy) : "Value" + std::to_string(policy);
    }
}

// One row of the decision table per declaration, one cell per policy.
GateCase Decide(const Declared& d, std::int32_t policy) {
    const std::string& text = d.text;
    const std::string host = "8.5.62.52";
    // The switch settles the declarations where the order of versions plays no part. A null or
    // unparseable text is refused under every policy, AllowAll included, whereas a missing entry
    // point is tolerated by AllowAll alone. Only Older and Newer go on to the policy checks below.
    switch (d.declaration) {
    case Declaration::NoEntryPoint:
        if (policy == OrvPlugin::AllowAll) {
            return {d, policy, Outcome::Warns,
                    "Policy = Allow All, Failed to find plugin version function (StatusNotFound) but continuing..."};
        }
        return {d, policy, Outcome::Refuses, "Failed to find plugin version function (StatusNotFound)."};
    case Declaration::NullText:
        return {d, policy, Outcome::Refuses, std::nullopt};
    case Declaration::Unparseable:
        return {d, policy, Outcome::Refuses,
                "Failed to parse plugin version '" + text + "' in dynamic library (StatusVersion)."};
    case Declaration::Equal:
        return {d, policy, Outcome::Loads, std::nullopt};
    case Declaration::Older:
    case Declaration::Newer:
        break;
    }
    if (policy == OrvPlugin::CheckExact) {
        return {d, policy, Outcome::Refuses,
                "Policy = Check Exact, plugin version '" + text + "' != host version '" + host + "'."};
    }
    if (policy == OrvPlugin::CheckMinimum && d.declaration == Declaration::Newer) {
        return {d, policy, Outcome::Refuses,
                "Policy = Check Minimum, plugin version '" + text + "' > host version '" + host + "'."};
    }
    if (policy == OrvPlugin::CheckMinimum) {
        return {d, policy, Outcome::Warns,
                "Policy = Check Minimum, plugin version '" + text + "' < (host '" + host + "') but continuing..."};
    }
    // AllowAll and the values outside the enumeration load an older or newer plugin without a
    // warning. Such values are not the same as AllowAll throughout: with policy 7 a missing entry
    // point is still refused.
    return {d, policy, Outcome::Loads, std::nullopt};
}

std::vector<GateCase> DecisionTable() {
    std::vector<GateCase> table;
    // 4 and -1 lie outside the four policies; 7 too. BlockAll never reaches the gate.
    for (const std::int32_t policy : {0, 1, 2, 4, 7, -1}) {
        // Six policies times eight declarations give 48 cells, each a test of its own.
        for (const Declared& d : {Missing, Null, Unparseable, Older, Equal, Newer, Nine, TwoHundred}) {
            table.push_back(Decide(d, policy));
        }
    }
    return table;
}

void PrintTo(const GateCase& c, std::ostream* out) {
    *out << PolicyLabel(c.policy) << " " << c.declared.fixture;
}

class VersionGateLoadTest : public LoadingTestBase, public ::testing::WithParamInterface<GateCase> {
protected:
    LogCapture log;
};

TEST_P(VersionGateLoadTest, DecidesAsTheTableSays) {
    const GateCase& c = GetParam();
    const std::string path = c.declared.path;
    const std::string name = c.declared.fixture;
    const auto policy = static_cast<PluginLoadPolicy>(c.policy);
    // Set before any load; the Clear below drops the records but keeps the watched path.
    log.Watch(path);

    // The registry holds one entry already, which no failure may touch.
    Manager().Load(Fixtures::WithoutSetHostInfoOrDestroy, OrvPlugin::CheckExact);
    // Kept to show later that slot 0 still holds the very same object, not merely an equal one.
    const OrvPlugin::PluginLib* const existing = Manager().At(0);
    // Removes what the first load wrote, so that record 0 and event 0 below belong to the load
    // under test.
    log.Clear();
    Trace().clear();

    const NestedFailure failure = CatchNested([&] { Manager().Load(path.c_str(), policy); });
    const auto records = log.Records();
    ASSERT_FALSE(records.empty());
    ExpectRecord(records[0], LogInfo, "Load", "Loading plugin at " + path);
    for (const auto& record : records) {
        EXPECT_EQ(record.message.find("Unknown"), std::string::npos) << record.message;
    }

    // The expected trace is built up as the outcome becomes known and then compared whole, so an
    // extra or misplaced call fails the test too. A module without the version entry point cannot
    // report HostVersion.
    std::vector<std::string> openingEvents = {name + ": loaded"};
    if (c.declared.declaration != Declaration::NoEntryPoint) {
        openingEvents.push_back(name + ": HostVersion");
    }

    if (c.outcome == Outcome::Refuses) {
        // Every refusal by the gate carries StatusVersion, even for a missing entry point, where
        // StatusNotFound appears only inside the message.
        InnerFailure inner{StatusVersion, "Load", c.message, {}};
        ExpectLoadFailure(failure, path, inner);
        // For a null version text the wording is left open, but there must be one, and it may not
        // contain "(null)", which is what glibc's printf family prints for a null string.
        if (!c.message) {
            EXPECT_FALSE(failure.innerWhat.empty());
            EXPECT_EQ(failure.innerWhat.find("(null)"), std::string::npos) << failure.innerWhat;
        }
        // Record 0 is the "Loading plugin at" line, so the failure report starts at 1.
        ExpectFailureReport(records, 1, inner, "PluginManager", UserMessage(StatusVersion, path));
        // From the first record of the report on, the module must already be unmapped: it is
        // unloaded before the failure is logged, not after.
        for (std::size_t i = 1; i < log.Captured().size(); ++i) {
            EXPECT_FALSE(log.Captured()[i].watchedMapped) << "mapped at: " << records[i].message;
        }
        // Nothing stands between the version query and the unload, which proves that a refused
        // module never had SetHostInfo or Create called.
        openingEvents.push_back(name + ": unloaded");
        EXPECT_EQ(Trace(), openingEvents);
        ASSERT_EQ(Manager().Count(), 1u);
        EXPECT_EQ(Manager().At(0), existing);
        return;
    }

    ASSERT_FALSE(failure.thrown) << failure.what << " / " << failure.innerWhat;
    const std::string loaded = "Loaded Tamber plugin: \"Fixture " + name + "\"; version 1.2.3.4 ";
    if (c.outcome == Outcome::Warns) {
        // The exact count rules out further records. A plain load has two, and a tolerated one has
        // the warning between them.
        ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(log.Messages());
        ExpectRecord(records[1], LogWarning, "Load", *c.message);
        ExpectRecord(records[2], LogInfo, "LogPluginLibLoaded", loaded);
    } else {
        ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(log.Messages());
        ExpectRecord(records[1], LogInfo, "LogPluginLibLoaded", loaded);
    }
    openingEvents.push_back(name + ": SetHostInfo |");
    openingEvents.push_back(name + ": Create");
    EXPECT_EQ(Trace(), openingEvents);
    ASSERT_EQ(Manager().Count(), 2u);
    EXPECT_EQ(Manager().At(0), existing);
    // For a module without the entry point, loaded under AllowAll, the expected text is empty.
    EXPECT_EQ(Manager().InfoAt(1).versionText, c.declared.text);
}

INSTANTIATE_TEST_SUITE_P(EveryCell, VersionGateLoadTest, ::testing::ValuesIn(DecisionTable()),
                         [](const ::testing::TestParamInfo<GateCase>& cell) {
                             // Gives names such as "CheckExact_VersionNine". They are unique
                             // because each policy meets each fixture once.
                             return PolicyLabel(cell.param.policy) + "_" + cell.param.declared.fixture;
                         });

class HostAppVersionTest : public LoadingTestBase {};

TEST_F(HostAppVersionTest, PlaysNoPartInTheGate) {
    Manager().SetHostAppVersion("8.5.62.53");
    const NestedFailure failure =
        CatchNested([&] { Manager().Load(Fixtures::VersionNewer, OrvPlugin::CheckExact); });
    ExpectLoadFailure(failure, Fixtures::VersionNewer,
                      {StatusVersion, "Load",
                       "Policy = Check Exact, plugin version '8.5.62.53' != host version '8.5.62.52'.", {}});
    EXPECT_EQ(Manager().Count(), 0u);
}

}  // namespace
}  // namespace LoadingTest
