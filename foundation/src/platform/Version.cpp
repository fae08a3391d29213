// Packed versions: one byte per dotted component, the first one highest.
#include "platform/Failure.h"
#include "platform/Text.h"

#include <string_view>

namespace {

using qapi::Fail;
using qapi::Format;
using qapi::Keep;

constexpr int maxComponents = 4;
constexpr unsigned maxComponent = 255;

qapi::Error NotAVersion(const char* text, const char* why) {
    return qapi::Refuse(StatusVersion, Format("not a version: \"%s\" (%s)", text, why));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" qStatus qVersion_Parse(std::uint32_t* version, const char* text) {
    return qapi::Call("qVersion_Parse", [&] {
        if (version == nullptr) {
            return Fail(StatusInvalidArgument, "no place for the version");
        }
        // A missing text gets the same status as a malformed one, unlike a missing `version`.
        if (text == nullptr) {
            return Fail(StatusVersion, "no version text");
        }
        // Gathered in a local, so a text refused halfway leaves `*version` as it was.
        std::uint32_t packed = 0;
        int components = 0;
        const char* cursor = text;
        for (;;) {
            // Reached with four components only after another dot, so "1.2.3.4." is refused here
            // too, not as an empty component.
            if (components == maxComponents) {
                return Keep(NotAVersion(text, "more than four components"));
            }
            // Each component must start with a digit, which refuses "", "1..2" and "1." as empty,
            // and "-1" or "v1" as not decimal.
            if (!IsDigit(*cursor)) {
                return Keep(NotAVersion(text, *cursor == '\0' || *cursor == '.'
                                                  ? "an empty component"
                                                  : "a component that is not a decimal number"));
            }
            unsigned value = 0;
            // Stops at the first digit past 255, so no length of digits wraps.
            for (; IsDigit(*cursor); ++cursor) {
                value = value * 10 + static_cast<unsigned>(*cursor - '0');
                // Leading zeros pass: "007" gives 7.
                if (value > maxComponent) {
                    return Keep(NotAVersion(text, "a component above 255"));
                }
            }
            packed |= value << (8 * (maxComponents - 1 - components));
            ++components;
            if (*cursor == '\0') {
                break;
            }
            if (*cursor != '.') {
                return Keep(NotAVersion(text, "a component that is not a decimal number"));
            }
            ++cursor;
        }
        *version = packed;
        return StatusOk;
    });
}

extern "C" qStatus qVersion_Format(std::uint32_t version, char* buffer, std::size_t capacity) {
    return qapi::Call("qVersion_Format", [&] {
        // "255.255.255.255" at most; written by hand, since this runs for
        // every plugin loaded.
        char text[16];
        char* out = text;
        for (int component = 0; component < maxComponents; ++component) {
            if (component > 0) {
                *out++ = '.';
            }
            const unsigned value = (version >> (8 * (maxComponents - 1 - component))) & 0xFFu;
            if (value >= 100) {
                *out++ = static_cast<char>('0' + value / 100);
            }
            // Tests the whole value, not the tens digit, so the inner zero of 205 is kept: 205 /
            // 10 % 10 is 0.
            if (value >= 10) {
                *out++ = static_cast<char>('0' + value / 10 % 10);
            }
            *out++ = static_cast<char>('0' + value % 10);
        }
        // `text` holds no NUL, so its length comes from `out`; WriteText adds the NUL.
        return Keep(qapi::WriteText(std::string_view(text, static_cast<std::size_t>(out - text)), buffer, capacity));
    });
}
