// The plugin file-name rule written plainly, for the hosts and benchmarks
// that do without the manager: "RuxApp<anything>.<dll|a|so|qext>", ASCII
// letter case ignored.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace bench {

inline bool EqualsIgnoringAsciiCase(const char* text, const char* lower, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

inline bool IsPluginName(const char* name) {
    if (std::strlen(name) < 6 || !EqualsIgnoringAsciiCase(name, "ruxapp", 6)) {
        return false;
    }
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) {
        return false;
    }
    const char* extension = dot + 1;
    const std::size_t length = std::strlen(extension);
    for (const char* supported : {"dll", "a", "so", "qext"}) {
        if (length == std::strlen(supported) && EqualsIgnoringAsciiCase(extension, supported, length)) {
            return true;
        }
    }
    return false;
}

}  // namespace bench
