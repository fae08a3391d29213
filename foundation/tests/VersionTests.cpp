// Packed versions: the parsing rules as a table, and formatting.
#include "TestSupport.h"

#include <gmock/gmock.h>

using testing::HasSubstr;

namespace {

struct ParseCase {
    const char* text;
    bool accepted;
    std::uint32_t packed;
};

// Components left out count as zero, so "1.2" packs to 0x01020000. Leading zeros are accepted at
// any length shown, as the limit of 255 applies to the value and not to the number of digits.
const ParseCase parseCases[] = {
    {"8.5.62.52", true, 0x08053E34u},
    {"1", true, 0x01000000u},
    {"1.2", true, 0x01020000u},
    {"1.2.3", true, 0x01020300u},
    {"0.0.0.0", true, 0u},
    {"255.255.255.255", true, 0xFFFFFFFFu},
    {"007.0.1", true, 0x07000100u},
    {"0000000000000000000000001", true, 0x01000000u},
    {"", false, 0},
    {"256", false, 0},
    {"1.256", false, 0},
    {"1.2.3.4.5", false, 0},
    {"1.2.3.4.", false, 0},
    {"1.2.3.", false, 0},
    {".1", false, 0},
    {"1..2", false, 0},
    {".", false, 0},
    {"a", false, 0},
    {"1.a", false, 0},
    {"1.2b", false, 0},
    {"0x10", false, 0},
    {"+1", false, 0},
    {"-1", false, 0},
    {"1.-2", false, 0},
    {" 1.2", false, 0},
    {"1.2 ", false, 0},
    {"1. 2", false, 0},
    {"1,2", false, 0},
    {"4294967297", false, 0},                  // wraps to 1 in 32 bits
    {"18446744073709551617", false, 0},        // wraps to 1 in 64 bits
    {"1.99999999999999999999999999999", false, 0},
    {"\xd9\xa1", false, 0},                     // a digit, but not a decimal ASCII one
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class VersionParse : public testing::TestWithParam<ParseCase> {};

}  // namespace

TEST_P(VersionParse, AcceptsOneToFourComponentsOfZeroTo255AndNothingElse) {
    const ParseCase& c = GetParam();
    // A marker that no row packs to, so a write on refusal would be noticed.
    std::uint32_t version = 0xDEADBEEFu;
    const qStatus status = qVersion_Parse(&version, c.text);
    if (c.accepted) {
        ASSERT_EQ(status, StatusOk);
        EXPECT_EQ(version, c.packed);
    } else {
        ASSERT_EQ(status, StatusVersion);
        EXPECT_EQ(qError_Status(), StatusVersion);
        // The reason quotes the whole text; for the empty row this looks for a pair of quotes.
        EXPECT_THAT(qError_Reason(), HasSubstr(std::string("\"") + c.text + "\""));
        EXPECT_EQ(version, 0xDEADBEEFu) << "a refused text leaves the version alone";
    }
}

// Turns each row into a test of its own, so one failing text does not hide the others.
INSTANTIATE_TEST_SUITE_P(Texts, VersionParse, testing::ValuesIn(parseCases));

TEST(VersionParse, ReasonsNameTheRuleBroken) {
    std::uint32_t version = 0;
    // Each text breaks a single rule, so the reason can be tied to it: 300 is a proper decimal
    // number but too large.
    const std::pair<const char*, const char*> cases[] = {
        {"1.300", "above 255"},
        {"1.2.3.4.5", "more than four"},
        {"1..2", "empty component"},
        {"v1", "not a decimal number"},
    };
    for (const auto& [text, words] : cases) {
        ASSERT_EQ(qVersion_Parse(&version, text), StatusVersion) << text;
        EXPECT_THAT(qError_Reason(), HasSubstr(words)) << text;
    }
}

TEST(VersionParse, ANullTextIsNoVersionAndANullOutputAnInvalidArgument) {
    std::uint32_t version = 0;
    // A null text counts as a bad version, like the empty one, while a null output is the caller's
    // error.
    EXPECT_EQ(qVersion_Parse(&version, nullptr), StatusVersion);
    EXPECT_EQ(qVersion_Parse(nullptr, "1.2"), StatusInvalidArgument);
}

TEST(VersionFormat, WritesFourComponentsThatParseBack) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x08053E34u, "8.5.62.52"},
        {0u, "0.0.0.0"},
        {0x01000000u, "1.0.0.0"},
        {0xFFFFFFFFu, "255.255.255.255"},
        {0x000000FFu, "0.0.0.255"},
        {0x64690A09u, "100.105.10.9"},  // a zero inside a component stays
    };
    for (const auto& [packed, text] : cases) {
        char buffer[64];
        ASSERT_EQ(qVersion_Format(packed, buffer, sizeof buffer), StatusOk);
        EXPECT_STREQ(buffer, text);
        std::uint32_t parsed = 0;
        ASSERT_EQ(qVersion_Parse(&parsed, buffer), StatusOk);
        EXPECT_EQ(parsed, packed);
    }
}

TEST(VersionFormat, ANullBufferWithRoomIsAnInvalidArgument) {
    // The size claims 64 bytes, so the refusal can't come from a lack of room.
    EXPECT_EQ(qVersion_Format(1u, nullptr, 64), StatusInvalidArgument);
}
