// Versions on any text: qVersion_Parse accepts exactly one to four dotted
// decimal components of 0 to 255 each (missing trailing components are 0)
// and packs them one byte each, the first highest; nothing above 255 ever
// packs. qVersion_Format writes any packed value as "a.b.c.d", into buffers
// of every size without a write beyond them, and what it writes parses back
// to the same value.
#include "FuzzCheck.h"

#include <qApi/qApi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The rules stated apart from the library: split at every '.', then judge
// each piece on its own.
std::optional<std::uint32_t> ExpectedPack(const std::string& text) {
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == '.') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    if (pieces.size() > 4) {
        return std::nullopt;
    }
    std::uint32_t packed = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        unsigned value = 0;
        if (i < pieces.size()) {
            const std::string& piece = pieces[i];
            if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) {
                return std::nullopt;
            }
            // Leading zeros say nothing; more than three digits after them
            // are above 255 whatever they are.
            const std::string digits = piece.substr(std::min(piece.find_first_not_of('0'), piece.size()));
            if (digits.size() > 3 || std::stoul(digits.empty() ? "0" : digits) > 255) {
                return std::nullopt;
            }
            value = static_cast<unsigned>(std::stoul(digits.empty() ? "0" : digits));
        }
        packed = packed << 8 | value;
    }
    return packed;
}

std::string ExpectedText(std::uint32_t version) {
    return std::to_string(version >> 24) + '.' + std::to_string(version >> 16 & 0xFFu) + '.' +
           std::to_string(version >> 8 & 0xFFu) + '.' + std::to_string(version & 0xFFu);
}

void CheckParse(const std::string& text) {
    constexpr std::uint32_t untouched = 0xDEADBEEFu;
    std::uint32_t version = untouched;
    const qStatus status = qVersion_Parse(&version, text.c_str());
    const std::optional<std::uint32_t> expected = ExpectedPack(text);
    if (!expected) {
        FUZZ_CHECK(status == StatusVersion, "qVersion_Parse(\"%s\") gave %d and 0x%08x; the text is no version",
                   text.c_str(), status, version);
        FUZZ_CHECK(version == untouched, "a refused text wrote 0x%08x", version);
        return;
    }
    FUZZ_CHECK(status == StatusOk && version == *expected, "qVersion_Parse(\"%s\") gave %d and 0x%08x, expected 0x%08x",
               text.c_str(), status, version, *expected);

    // A parsed text formats back to the same value.
    char formatted[64];
    FUZZ_CHECK(qVersion_Format(version, formatted, sizeof formatted) == StatusOk, "qVersion_Format(0x%08x)", version);
    std::uint32_t again = 0;
    FUZZ_CHECK(qVersion_Parse(&again, formatted) == StatusOk && again == version,
               "\"%s\" formatted from 0x%08x parses to 0x%08x", formatted, version, again);
}

void CheckFormat(std::uint32_t version) {
    const std::string expected = ExpectedText(version);
    Fuzz::ForEveryCapacity(expected.size() + 1, [&](std::size_t capacity) {
        Fuzz::TightBuffer buffer(capacity);
        const qStatus status = qVersion_Format(version, buffer.Data(), capacity);
        if (capacity > expected.size()) {
            FUZZ_CHECK(status == StatusOk && expected == buffer.Data(), "qVersion_Format(0x%08x) at %zu: %d \"%s\"",
                       version, capacity, status, buffer.Data());
        } else {
            FUZZ_CHECK(status == StatusBufferTooSmall && (capacity == 0 || buffer.Data()[0] == '\0'),
                       "qVersion_Format(0x%08x) at %zu: %d, a cut text reported or left", version, capacity, status);
        }
    });
    std::uint32_t parsed = 0;
    FUZZ_CHECK(qVersion_Parse(&parsed, expected.c_str()) == StatusOk && parsed == version, "\"%s\" parses to 0x%08x",
               expected.c_str(), parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckParse(Fuzz::SplitAtNul(data, size).first);
    if (size >= 4) {
        std::uint32_t version = 0;
        std::memcpy(&version, data, sizeof version);
        CheckFormat(version);
    }
    return 0;
}
