// Path texts: the last component's extension, base name and strip, joining,
// and the buffer limits every text result obeys.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <cstring>
#include <functional>

using testing::HasSubstr;

namespace {

// Larger than the result of every table row, so the size never decides those cases; the test with
// a 600-character name goes past it on purpose.
constexpr std::size_t bufferSize = 512;

// One input and what three calls must make of it. A null extension and an empty one are different
// answers: "plugins.d/" has no dot in its last component and gives null, while "RuxAppTool." ends
// in one and gives "" with StatusOk.
struct PathCase {
    const char* path;
    const char* extension;  // null: StatusNotFound
    const char* baseName;
    const char* stripped;
};

// A dot belongs to the last component only; a trailing dot is an empty
// extension, so that strip, "." and extension give the path back.
const PathCase pathCases[] = {
    {"RuxAppA.so", "so", "RuxAppA.so", "RuxAppA"},
    {"/usr/lib/plugins/RuxAppA.x.so", "so", "RuxAppA.x.so", "/usr/lib/plugins/RuxAppA.x"},
    {"plugins.d/RuxAppA", nullptr, "RuxAppA", "plugins.d/RuxAppA"},
    {"plugins.d/", nullptr, "", "plugins.d/"},
    {"RuxAppTool.", "", "RuxAppTool.", "RuxAppTool"},
    {"archive.tar.gz", "gz", "archive.tar.gz", "archive.tar"},
    {".hidden", "hidden", ".hidden", ""},
    {"", nullptr, "", ""},
    {"/", nullptr, "", "/"},
    {"a/b.c/d", nullptr, "d", "a/b.c/d"},
    {"dir/.so", "so", ".so", "dir/"},
    {"UPPER.SO", "SO", "UPPER.SO", "UPPER"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase. Without it a failing case is shown as the raw bytes of its pointers.
void PrintTo(const PathCase& c, std::ostream* out) { *out << '"' << c.path << '"'; }

class PathTable : public testing::TestWithParam<PathCase> {};

}  // namespace

// The three calls share one buffer that starts uninitialized. The ASSERT on each status therefore
// comes before the compare: after a failed call the buffer could still hold the text of the call
// before.
TEST_P(PathTable, ExtensionBaseNameAndStripReadTheLastComponent) {
    const PathCase& c = GetParam();
    char buffer[bufferSize];
    if (c.extension == nullptr) {
        EXPECT_EQ(qPath_Extension(c.path, buffer, sizeof buffer), StatusNotFound);
        EXPECT_EQ(qError_Status(), StatusNotFound);
        // Nothing has written to the buffer before this call, so the empty text must come from the
        // failing call itself.
        EXPECT_STREQ(buffer, "");
    } else {
        ASSERT_EQ(qPath_Extension(c.path, buffer, sizeof buffer), StatusOk);
        EXPECT_STREQ(buffer, c.extension);
    }
    ASSERT_EQ(qPath_BaseName(c.path, buffer, sizeof buffer), StatusOk);
    EXPECT_STREQ(buffer, c.baseName);
    ASSERT_EQ(qPath_StripExtension(c.path, buffer, sizeof buffer), StatusOk);
    EXPECT_STREQ(buffer, c.stripped);
}

// Source and destination are the same pointer here, so the result must be right even though
// writing it changes the input. The copy by strcpy relies on every table path being shorter than
// bufferSize.
TEST_P(PathTable, StripWorksInPlace) {
    const PathCase& c = GetParam();
    char buffer[bufferSize];
    std::strcpy(buffer, c.path);
    ASSERT_EQ(qPath_StripExtension(buffer, buffer, sizeof buffer), StatusOk);
    EXPECT_STREQ(buffer, c.stripped);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathTable, testing::ValuesIn(pathCases));

// Slashes on both sides of the seam collapse into one: "/plugins/" and "//RuxAppA.so" hold three
// and give one. The empty parts differ: an empty directory adds no slash, so "a" stays relative,
// while an empty name still leaves "dir/".
TEST(PathCombine, JoinsWithExactlyOneSlash) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/plugins", "RuxAppA.so", "/plugins/RuxAppA.so"},
        {"/plugins/", "RuxAppA.so", "/plugins/RuxAppA.so"},
        {"/plugins", "/RuxAppA.so", "/plugins/RuxAppA.so"},
        {"/plugins/", "//RuxAppA.so", "/plugins/RuxAppA.so"},
        {"/", "RuxAppA.so", "/RuxAppA.so"},
        {"relative", "a", "relative/a"},
        {"", "a", "a"},
        {"dir", "", "dir/"},
    };
    for (const auto& [directory, name, joined] : cases) {
        char buffer[bufferSize];
        ASSERT_EQ(qPath_Combine(directory, name, buffer, sizeof buffer), StatusOk) << directory << " + " << name;
        EXPECT_STREQ(buffer, joined);
    }
}

// The result may be written over either part, as when a folder is extended
// in its own buffer.
TEST(PathCombine, JoinsIntoTheBufferThatHoldsAPart) {
    char folder[bufferSize] = "/plugins";
    ASSERT_EQ(qPath_Combine(folder, "RuxAppA.so", folder, sizeof folder), StatusOk);
    EXPECT_STREQ(folder, "/plugins/RuxAppA.so");

    // The harder direction: the name must move 9 bytes to the right, past "/plugins" and the
    // slash, before the front is written. Copying the directory first would destroy the name.
    char name[bufferSize] = "RuxAppA.so";
    ASSERT_EQ(qPath_Combine("/plugins", name, name, sizeof name), StatusOk);
    EXPECT_STREQ(name, "/plugins/RuxAppA.so");

    char both[bufferSize] = "/plugins/RuxAppA.so";
    // "/plugins/" is 9 characters, so both + 9 points at "RuxAppA.so" inside the directory text.
    // The two parts share one terminating NUL at index 19, which is just where the joining slash
    // goes, so both lengths must be known before anything is written.
    ASSERT_EQ(qPath_Combine(both, both + 9, both, sizeof both), StatusOk);
    EXPECT_STREQ(both, "/plugins/RuxAppA.so/RuxAppA.so");
}

TEST(PathArguments, NullTextsAreInvalidArguments) {
    char buffer[bufferSize];
    EXPECT_EQ(qPath_Extension(nullptr, buffer, sizeof buffer), StatusInvalidArgument);
    EXPECT_EQ(qPath_BaseName(nullptr, buffer, sizeof buffer), StatusInvalidArgument);
    EXPECT_EQ(qPath_StripExtension(nullptr, buffer, sizeof buffer), StatusInvalidArgument);
    EXPECT_EQ(qPath_Combine(nullptr, "a", buffer, sizeof buffer), StatusInvalidArgument);
    EXPECT_EQ(qPath_Combine("a", nullptr, buffer, sizeof buffer), StatusInvalidArgument);
    // A null buffer is an error only together with a capacity above 0; null with 0 asks for the
    // size and gives StatusBufferTooSmall instead.
    EXPECT_EQ(qPath_BaseName("a", nullptr, 8), StatusInvalidArgument);
    EXPECT_THAT(qError_Reason(), HasSubstr("no buffer"));
}

// Every call that writes a text into a caller's buffer, with the text it
// writes for its input.
struct TextResult {
    // Also used as the suffix of the generated test's name, so it must be unique among the values
    // and hold only letters, digits and underscores.
    const char* name;
    // The input is fixed inside the lambda, leaving just buffer and capacity open, so one test
    // body can drive functions with different parameters.
    std::function<qStatus(char*, std::size_t)> call;
    std::string expected;
};

void PrintTo(const TextResult& result, std::ostream* out) { *out << result.name; }

class BufferLimits : public testing::TestWithParam<TextResult> {};

// Tries every capacity from 0 to one above the exact fit. For "qext" needed is 5: capacities 0 to
// 4 must fail, 5 and 6 must succeed.
TEST_P(BufferLimits, FitsExactlyWithItsNulAndFailsOneByteShortWithoutACutText) {
    const TextResult& result = GetParam();
    const std::size_t needed = result.expected.size() + 1;
    for (std::size_t capacity = 0; capacity <= needed + 1; ++capacity) {
        // Two bytes more than the text needs leave a byte behind even the largest capacity tried,
        // and '#' can be told from a written NUL. A new buffer for each capacity keeps one round's
        // output out of the next.
        std::vector<char> buffer(needed + 2, '#');
        const qStatus status = result.call(buffer.data(), capacity);
        if (capacity >= needed) {
            ASSERT_EQ(status, StatusOk) << "capacity " << capacity;
            EXPECT_EQ(std::string(buffer.data()), result.expected);
        } else {
            ASSERT_EQ(status, StatusBufferTooSmall) << "capacity " << capacity;
            // The number is the full size with the NUL and does not depend on the capacity given,
            // so a caller can allocate it and call again.
            EXPECT_EQ(qError_Reason(), "buffer too small for " + std::to_string(needed) + " bytes");
            // With a capacity of 0 there is no room even for the NUL, so the first byte must stay
            // as it was.
            EXPECT_EQ(buffer[0], capacity > 0 ? '\0' : '#');
            // Nothing past the capacity is touched.
            for (std::size_t i = std::max<std::size_t>(capacity, 1); i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], '#') << "byte " << i << " at capacity " << capacity;
            }
        }
    }
}

TEST(BufferLimits, ANullBufferOfNoCapacityTellsTheSizeNeeded) {
    // 8 characters of "/plugins", 1 slash, 10 of "RuxAppA.so" and the NUL make 20.
    EXPECT_EQ(qPath_Combine("/plugins", "RuxAppA.so", nullptr, 0), StatusBufferTooSmall);
    EXPECT_STREQ(qError_Reason(), "buffer too small for 20 bytes");
}

TEST(BufferLimits, InPlaceStripThatCannotFitLeavesNoCutText) {
    char buffer[] = "name.so";
    // The array has 8 bytes but the call is told 4, and "name" needs 5. Since input and output are
    // one buffer, the failure costs the caller the input too.
    EXPECT_EQ(qPath_StripExtension(buffer, buffer, 4), StatusBufferTooSmall);
    EXPECT_STREQ(buffer, "");
}

// The version rows show one byte per part, highest first: 0x08053E34 is 08, 05, 3E, 34 and so
// 8.5.62.52. Four parts of 255 give the longest text, 15 characters and the NUL.
INSTANTIATE_TEST_SUITE_P(
    TextResults, BufferLimits,
    testing::Values(
        TextResult{"Extension", [](char* b, std::size_t c) { return qPath_Extension("dir.d/name.qext", b, c); },
                   "qext"},
        TextResult{"BaseName", [](char* b, std::size_t c) { return qPath_BaseName("/plugins/RuxAppA.so", b, c); },
                   "RuxAppA.so"},
        TextResult{"StripExtension",
                   [](char* b, std::size_t c) { return qPath_StripExtension("/plugins/RuxAppA.so", b, c); },
                   "/plugins/RuxAppA"},
        TextResult{"Combine", [](char* b, std::size_t c) { return qPath_Combine("/plugins", "RuxAppA.so", b, c); },
                   "/plugins/RuxAppA.so"},
        TextResult{"VersionFormat", [](char* b, std::size_t c) { return qVersion_Format(0x08053E34u, b, c); },
                   "8.5.62.52"},
        TextResult{"VersionFormatWidest", [](char* b, std::size_t c) { return qVersion_Format(0xFFFFFFFFu, b, c); },
                   "255.255.255.255"}),
    [](const testing::TestParamInfo<TextResult>& param) { return std::string(param.param.name); });

TEST(BufferLimits, AJoinedPathLongerThanTheBufferFailsInsteadOfNamingAnotherFile) {
    const std::string name(600, 'n');
    char buffer[bufferSize];
    // 8 characters, a slash, 600 characters and the NUL make 610, against a buffer of 512.
    EXPECT_EQ(qPath_Combine("/plugins", name.c_str(), buffer, sizeof buffer), StatusBufferTooSmall);
    EXPECT_STREQ(qError_Reason(), "buffer too small for 610 bytes");
    EXPECT_STREQ(buffer, "");
}
