// Naming and parsing load policies, and the compiled-in host version.
#include "TestSupport.h"

#include <OrvPlugin/PluginManager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>

using namespace RegistryTest;
using Orv::Logging::LogWarning;
using OrvPlugin::PluginLoadPolicy;
using testing::IsEmpty;

// The signed type matters to the tests below, which pass negative values such as -1 and INT_MIN
// through the enumeration.
static_assert(std::is_same_v<std::underlying_type_t<PluginLoadPolicy>, std::int32_t>,
              "a policy travels as a signed 32-bit value");
static_assert(std::is_same_v<std::underlying_type_t<OrvPlugin::PluginLibEvent>, std::uint32_t>,
              "an event travels as a 32-bit value");

TEST(LoadPolicy, EnumeratorsAndHostVersionHaveTheirFixedValues) {
    EXPECT_EQ(OrvPlugin::CheckExact, 0);
    EXPECT_EQ(OrvPlugin::CheckMinimum, 1);
    EXPECT_EQ(OrvPlugin::AllowAll, 2);
    EXPECT_EQ(OrvPlugin::BlockAll, 3);
    EXPECT_EQ(OrvPlugin::Loaded, 0u);
    EXPECT_EQ(OrvPlugin::Unloading, 1u);
    EXPECT_STREQ(OrvPlugin::HostVersionText, "8.5.62.52");
    // One byte for each part of the text, highest first: 8 is 0x08, 5 is 0x05, 62 is 0x3E and 52
    // is 0x34. The text and the number are separate constants, so parsing the text below ties them
    // together; a version change must touch both.
    EXPECT_EQ(OrvPlugin::HostVersionValue, 0x08053E34u);
    std::uint32_t parsed = 0;
    ASSERT_EQ(qVersion_Parse(&parsed, OrvPlugin::HostVersionText), StatusOk);
    EXPECT_EQ(parsed, OrvPlugin::HostVersionValue);
}

TEST(LoadPolicy, NameOfEachValue) {
    const struct {
        std::int32_t value;
        const char* name;
    } cases[] = {
        {0, "Check Exact"}, {1, "Check Minimum"}, {2, "Allow All"}, {3, "Block All"},
        {4, "Unknown"},     {-1, "Unknown"},      {7, "Unknown"},   {INT_MIN, "Unknown"},
    };
    // One capture spans the whole table, so an unknown value must be named as silently as a known
    // one. Only parsing warns.
    const LogCapture log;
    for (const auto& c : cases) {
        EXPECT_EQ(OrvPlugin::PluginLoadPolicy_Name(static_cast<PluginLoadPolicy>(c.value)), c.name) << c.value;
    }
    EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST(LoadPolicy, ParseKeepsTheFourPoliciesWithoutARecord) {
    const LogCapture log;
    for (const int value : {0, 1, 2, 3}) {
        EXPECT_EQ(OrvPlugin::PluginLoadPolicy_Parse(value), static_cast<PluginLoadPolicy>(value));
    }
    EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST(LoadPolicy, ParseFallsBackToCheckExactWithOneWarning) {
    // 4 and -1 are the nearest values outside the valid range 0 to 3, and INT_MIN and INT_MAX are
    // the farthest.
    for (const int value : {4, -1, INT_MIN, 7, INT_MAX}) {
        SCOPED_TRACE(value);
        // Created inside the loop, so exactly one warning is required for each value and not
        // merely five in total.
        const LogCapture log;
        EXPECT_EQ(OrvPlugin::PluginLoadPolicy_Parse(value), OrvPlugin::CheckExact);
        ASSERT_EQ(log.Records().size(), 1u);
        // The message carries the rejected number, not the policy that replaced it: for -1 it
        // reads "Unrecognized PluginLoadPolicy -1", followed by the default.
        ExpectRecord(log.Records()[0], LogWarning, "PluginLoadPolicy_Parse",
                     "Unrecognized PluginLoadPolicy " + std::to_string(value) + ", using default 0 (Check Exact)");
    }
}
