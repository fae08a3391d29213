#include "FormatText.h"

#include <cstdio>

namespace Orv::detail {

namespace {

// Most texts fit here, so they need a single pass.
constexpr std::size_t FirstPassSize = 256;

std::string UnformattableText(const char* format) {
    return std::string("unformattable message (format \"") + format + "\")";
}

}  // namespace

std::string FormatText(const char* format, std::va_list args) {
    if (format == nullptr) {
        return std::string();
    }
    char firstPass[FirstPassSize];
    std::va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(firstPass, sizeof firstPass, format, copy);
    va_end(copy);
    if (needed < 0) {
        return UnformattableText(format);
    }
    const auto length = static_cast<std::size_t>(needed);
    if (length < sizeof firstPass) {
        return std::string(firstPass, length);
    }

    std::string text(length, '\0');
    va_copy(copy, args);
    // Writing the terminator over text[length] is allowed: it is '\0' already.
    const int written = std::vsnprintf(text.data(), length + 1, format, copy);
    va_end(copy);
    if (written != needed) {
        return UnformattableText(format);
    }
    return text;
}

}  // namespace Orv::detail
