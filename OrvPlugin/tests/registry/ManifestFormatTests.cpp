// The manifest note's byte format, as the README lays it out: what the
// header's writer makes, and each damage the reader refuses, with where it
// lies. The reader never reads past the bytes it is given (every prefix of a
// note is tried; the sanitizer build watches the reads).
#include <ManifestFormat.h>

#include <OrvPlugin/PluginManifest.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The layout, written out by hand: the layout word, the count of offers, two
// reserved bytes, then each text as a 16-bit length, its bytes and a NUL,
// every number little-endian.
Bytes Manifest(const std::vector<std::string>& texts, std::uint32_t layout = 1, int count = -1,
               std::uint16_t reserved = 0) {
    // With no count given, the count follows from the texts: three belong to the library and each
    // offer adds two, so the seven texts of Good give (7 - 3) / 2 = 2. An explicit count, 0
    // included, is written as it stands, which lets a case contradict its own texts.
    const auto offers = static_cast<std::uint32_t>(count >= 0 ? count : (static_cast<int>(texts.size()) - 3) / 2);
    Bytes bytes;
    // Appends the low `size` bytes of the value, lowest first, and drops the higher ones: put(200,
    // 2) gives C8 00. The shift, not a memory copy, makes the result the same on a host of either
    // byte order.
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
    };
    put(layout, 4);
    put(offers, 2);
    put(reserved, 2);
    for (const std::string& text : texts) {
        // The length leaves out the NUL, so an empty text still takes three bytes: 00 00 for the
        // length and 00 for the terminator.
        put(static_cast<std::uint32_t>(text.size()), 2);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    return bytes;
}

// Returns the reader's message, where an empty string means the bytes were accepted. The view is
// handed over even after a refusal, so a caller checks the message before using it.
std::string Decoded(const Bytes& bytes, OrvPlugin::manifest::ManifestView* into = nullptr) {
    OrvPlugin::manifest::ManifestView view;
    std::string problem = OrvPlugin::manifest::Decode(bytes.data(), bytes.size(), view);
    if (into != nullptr) {
        *into = view;
    }
    return problem;
}

// Encodes to 73 bytes: 8 for the head, 3 of framing for each of the seven texts, and 44 of text.
// The damage cases below patch fixed offsets in it, so a change to the library name moves them.
const std::vector<std::string> Good = {"Weather", "1.2.0", "Readings", "sensor", "Station", "exporter", "CSV"};

constexpr const char* const FittingTexts[] = {"Weather", "1.2.0", "", "sensor", "Station"};
constexpr const char* const BadVersion[] = {"Weather", "1.256", ""};
constexpr const char* const HalfAnOffer[] = {"Weather", "1.2", "", "sensor"};
constexpr const char* const ControlCharacter[] = {"Weather", "1.2", "two\nlines"};
// These run at compile time, so a wrong answer stops the build. The refused sets each break one
// rule: 256 is above the largest component, four texts leave a type without its name, and a
// newline is a control character.
static_assert(OrvPlugin::detail::ManifestTextsFit(FittingTexts));
static_assert(!OrvPlugin::detail::ManifestTextsFit(BadVersion));
static_assert(!OrvPlugin::detail::ManifestTextsFit(HalfAnOffer));
static_assert(!OrvPlugin::detail::ManifestTextsFit(ControlCharacter));

TEST(ManifestFormat, TheHeadersWriterWritesTheDocumentedLayout) {
    static constexpr const char* const texts[] = {"Weather", "1.2.0", "Readings", "sensor", "Station", "exporter", "CSV"};
    // The note's size is a template argument, so ManifestSizeOf has to work it out from the texts
    // during compilation, before the writer fills the note.
    constexpr auto note =
        OrvPlugin::detail::MakeManifestNote<OrvPlugin::detail::ManifestSizeOf(texts)>(texts);
    const Bytes expected = Manifest(Good);
    // Asserted first, so that the comparison below runs over a description of the expected length.
    ASSERT_EQ(note.descriptionSize, expected.size());
    EXPECT_EQ(Bytes(note.description, note.description + note.descriptionSize), expected);
    EXPECT_EQ(note.type, OrvPlugin::ManifestNoteType);
    EXPECT_STREQ(note.name, "OrvPlugin");

    OrvPlugin::manifest::ManifestView view;
    // Decodes the handwritten bytes, not the writer's note, so the reader is held to the layout
    // independently of the writer.
    ASSERT_EQ(Decoded(expected, &view), "");
    const OrvPlugin::PluginManifest manifest = OrvPlugin::manifest::ToManifest(view);
    EXPECT_EQ(manifest.libraryName, "Weather");
    EXPECT_EQ(manifest.libraryVersion, "1.2.0");
    EXPECT_EQ(manifest.description, "Readings");
    ASSERT_EQ(manifest.plugins.size(), 2u);
    EXPECT_EQ(manifest.plugins[1].type, "exporter");
    EXPECT_EQ(manifest.plugins[1].name, "CSV");
}

// The README's example, byte for byte.
TEST(ManifestFormat, TheReadmesExampleIsWhatTheWriterWrites) {
    // Comes to 29 bytes: the 8-byte head, then 4, 6, 3, 4 and 4 for the texts. The empty
    // description is the run of three zero bytes after the version's own NUL.
    static constexpr const char* const texts[] = {"A", "1.0", "", "t", "n"};
    constexpr auto note = OrvPlugin::detail::MakeManifestNote<OrvPlugin::detail::ManifestSizeOf(texts)>(texts);
    const Bytes readme = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x41, 0x00, 0x03, 0x00, 0x31,
                          0x2e, 0x30, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x74, 0x00, 0x01, 0x00, 0x6e, 0x00};
    EXPECT_EQ(Bytes(note.description, note.description + note.descriptionSize), readme);
    // As in any ELF note, the name size counts the terminator, 9 + 1 = 10, while the field itself
    // is padded to a multiple of four, 12.
    EXPECT_EQ(note.nameSize, 10u);
    EXPECT_EQ(sizeof note.name, 12u);
}

TEST(ManifestFormat, EachDamageIsRefusedWithWhereItLies) {
    Bytes unterminated = Manifest(Good);
    // The name's length sits at byte 8 and its text at byte 10, so seven letters put the NUL at 8
    // + 2 + 7 = 17. 'X' is 88, the value the expected message quotes.
    unterminated[8 + 2 + 7] = 'X';  // the library name's NUL
    Bytes longName = Manifest(Good);
    // Changes only the low byte of the length; the high byte is already 0, so the length reads as
    // 200 in a note of 73 bytes.
    longName[8] = 200;
    Bytes trailing = Manifest(Good);
    trailing.push_back(0);
    // Its layout word is 0 as well, yet the expected reason is the size, so the size has to be
    // judged before the layout.
    const Bytes tooLarge(OrvPlugin::detail::ManifestMaxSize + 1, 0);
    struct Case {
        const char* what;
        Bytes bytes;
        const char* reason;
    };
    // Offsets in the reasons point at a text's first byte, after its length. For "W" and "1.2" the
    // name takes bytes 8 to 11 and the version 12 to 17, so the description's text starts at 20.
    // Bad characters are placed both inside and beyond a text's first eight bytes. A reason may be
    // just a part of the message.
    const std::vector<Case> cases = {
        {"shorter than its head", Bytes{1, 0, 0, 0}, "a manifest of 4 bytes, shorter than its 8-byte head"},
        {"larger than the format allows", tooLarge, "more than the"},
        {"another layout", Manifest(Good, 2), "layout 2, not the 1 this library reads"},
        {"too many offers", Manifest(Good, 1, 33), "33 offers, more than the 32 the format allows"},
        {"reserved bytes set", Manifest(Good, 1, -1, 1), "the reserved bytes 6 and 7 are not 0"},
        {"a length past the note", longName, "the library name: its length of 200 bytes at byte 8 runs past the note's end"},
        {"a missing terminator", unterminated, "the library name: no terminator: byte 17 is 88, not 0"},
        {"a count that does not fit", Manifest(Good, 1, 3), "the manifest counts 3 offers, but its bytes end after 2"},
        {"bytes after the last text", trailing, "1 bytes after the last text"},
        {"a control character", Manifest({"Weather", "1.2", "two\nlines"}), "the description (at byte 26): a control character"},
        {"not UTF-8", Manifest({"Wea\xc0\x80ther", "1.2", ""}), "the library name (at byte 10): not UTF-8"},
        {"a surrogate", Manifest({"W\xed\xa0\x80", "1.2", ""}), "not UTF-8"},
        {"a delete past eight bytes", Manifest({"W", "1.2", "abcdefghij\x7fk"}), "the description (at byte 20): a control"},
        {"a tab in the first eight bytes", Manifest({"W", "1.2", "ab\tcdefghijk"}), "the description (at byte 20): a control"},
        {"a lone continuation byte past eight", Manifest({"Weatherstation\x80", "1.2", ""}), "the library name (at byte 10): not UTF-8"},
        {"an empty name", Manifest({"", "1.2", ""}), "the library name (at byte 10): empty"},
        {"an empty type", Manifest({"W", "1.2", "", "", "n"}), "the type of offer 1 of 1 (at byte 23): empty"},
        {"a version with a letter", Manifest({"W", "1.2.x", ""}), "the library version '1.2.x': not a dotted version"},
        {"a component above 255", Manifest({"W", "1.256", ""}), "the library version '1.256': a component above 255"},
        {"five components", Manifest({"W", "1.2.3.4.5", ""}), "more than four components"},
        {"a version too long", Manifest({"W", "1.2.3.4000000000000", ""}), "the library version (at byte 14): longer than"},
        {"a name too long", Manifest({std::string(OrvPlugin::ManifestMaxLibraryName + 1, 'n'), "1", ""}),
         "the library name (at byte 10): longer than the format allows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(Decoded(c.bytes), ::testing::HasSubstr(c.reason));
    }
}

TEST(ManifestFormat, EveryPrefixOfANoteIsRefusedAndNothingPastItIsRead) {
    const Bytes whole = Manifest(Good);
    ASSERT_EQ(Decoded(whole), "");
    // Starts at 0, where the vector's data pointer may be null, and stops one short of the whole
    // note, which was accepted above.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        // A copy of exactly `size` bytes, so that a read past it is one past the allocation.
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_NE(Decoded(prefix), "") << size << " bytes";
    }
}

TEST(ManifestFormat, TheLongestTextsAndMostOffersFit) {
    // The version is the longest that four components of at most 255 can make without leading
    // zeros.
    std::vector<std::string> texts = {std::string(OrvPlugin::ManifestMaxLibraryName, 'n'), "255.255.255.255",
                                      std::string(OrvPlugin::ManifestMaxDescription, 'd')};
    for (std::size_t i = 0; i < OrvPlugin::ManifestMaxOffers; ++i) {
        texts.push_back(std::string(OrvPlugin::ManifestMaxType, 't'));
        texts.push_back(std::string(OrvPlugin::ManifestMaxObjectName, 'o'));
    }
    const Bytes largest = Manifest(texts);
    // Ties the size limit to the separate text limits: with 32 offers there are 3 + 64 = 67 texts,
    // so the head and framing take 8 + 67 * 3 = 209 bytes and the texts the rest. Raising one
    // limit without the other fails here.
    EXPECT_EQ(largest.size(), OrvPlugin::detail::ManifestMaxSize);
    EXPECT_EQ(Decoded(largest), "");
}

}  // namespace
