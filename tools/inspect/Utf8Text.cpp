/*
 * Decodes text of unknown origin one UTF-8 sequence at a time and writes it out escaped, for JSON
 * or for a terminal. Both public functions run the same loop: NextStep classifies the bytes at the
 * position, the loop appends an escape or the original bytes, and the position moves on by the
 * step's length. That length is at least 1 even for invalid bytes, so the loops end.
 */
#include "Utf8Text.h"

#include <cstdint>
#include <cstdio>

namespace Inspect {
namespace {

// One step through a UTF-8 text: `length` bytes starting at the position,
// and whether they form a valid sequence. An invalid step covers the maximal
// subpart: the bytes that began a sequence before it went wrong (at least 1).
struct Utf8Step {
    std::size_t length;
    bool valid;
    std::uint32_t codePoint;
};

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Needs position < text.size(), since the lead byte is read unchecked.
Utf8Step NextStep(std::string_view text, std::size_t position) {
    // char may be signed, and without the cast bytes from 0x80 up would compare as negative
    // numbers.
    const auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(text[position + offset]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {1, true, lead};
    }
    std::size_t length = 0;
    // The second byte's range is narrowed for four lead bytes, which rejects overlong forms,
    // surrogates and values beyond U+10FFFF without a check on the finished code point.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    std::uint32_t codePoint = 0;
    if (InRange(lead, 0xC2, 0xDF)) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (InRange(lead, 0xE0, 0xEF)) {
        length = 3;
        codePoint = lead & 0x0Fu;
        if (lead == 0xE0) {
            secondLow = 0xA0;  // shorter forms are overlong
        } else if (lead == 0xED) {
            secondHigh = 0x9F;  // U+D800..U+DFFF are surrogates, not characters
        }
    } else if (InRange(lead, 0xF0, 0xF4)) {
        length = 4;
        codePoint = lead & 0x07u;
        if (lead == 0xF0) {
            secondLow = 0x90;  // overlong
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;  // beyond U+10FFFF
        }
    } else {
        return {1, false, 0};  // a stray continuation byte, C0, C1 or F5..FF
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        if (position + offset >= text.size()) {
            // The text ends inside a sequence: a final E2 82 gives one invalid step of length 2.
            return {offset, false, 0};
        }
        const unsigned char next = byte(offset);
        const bool fits = offset == 1 ? InRange(next, secondLow, secondHigh) : InRange(next, 0x80, 0xBF);
        if (!fits) {
            // The byte that does not fit is left for the next step, so in E2 41 the E2 is invalid
            // alone and the 41 is still read as 'A'.
            return {offset, false, 0};
        }
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) |
        // 0x29 = 0xE9.
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    return {length, true, codePoint};
}

// `format` must take exactly one unsigned value; snprintf cuts off whatever would overrun the
// buffer.
void AppendHexEscape(std::string& out, const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

}  // namespace

std::string JsonQuoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t position = 0; position < text.size();) {
        const Utf8Step step = NextStep(text, position);
        if (!step.valid) {
            out += "\\ufffd";
        } else if (step.codePoint == '"') {
            out += "\\\"";
        } else if (step.codePoint == '\\') {
            out += "\\\\";
        } else if (step.codePoint == '\n') {
            out += "\\n";
        } else if (step.codePoint == '\t') {
            out += "\\t";
        } else if (step.codePoint == '\r') {
            out += "\\r";
        } else if (step.codePoint == '\b') {
            out += "\\b";
        } else if (step.codePoint == '\f') {
            // JSON requires escapes below 0x20. U+2028 and U+2029 are legal in it, but count as
            // line ends in older JavaScript.
            out += "\\f";
        } else if (step.codePoint < 0x20 || step.codePoint == 0x7F || step.codePoint == 0x2028 ||
                   step.codePoint == 0x2029) {
            AppendHexEscape(out, "\\u%04x", step.codePoint);
        } else {
            out.append(text.substr(position, step.length));
        }
        position += step.length;
    }
    out += '"';
    return out;
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
        const Utf8Step step = NextStep(text, position);
        if (!step.valid) {
            // JsonQuoted writes one replacement for the whole step, while here each byte stays
            // readable: a cut-off E2 82 is shown as \xe2\x82.
            for (std::size_t offset = 0; offset < step.length; ++offset) {
                AppendHexEscape(out, "\\x%02x", static_cast<unsigned char>(text[position + offset]));
            }
        } else if (step.codePoint == '\n') {
            out += "\\n";
        } else if (step.codePoint == '\t') {
            out += "\\t";
        } else if (step.codePoint == '\r') {
            out += "\\r";
        } else if (step.codePoint < 0x20 || step.codePoint == 0x7F) {
            AppendHexEscape(out, "\\x%02x", step.codePoint);
        } else if (step.codePoint >= 0x80 && step.codePoint <= 0x9F) {
            AppendHexEscape(out, "\\u%04x", step.codePoint);
        } else {
            out.append(text.substr(position, step.length));
        }
        position += step.length;
    }
    return out;
}

}  // namespace Inspect
