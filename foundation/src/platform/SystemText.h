// The system's words for an errno value. Header-only, for the tools and the
// plugin manager as much as the foundation.
#pragma once

#include <string.h>

#include <string>

namespace qapi {
namespace systemtext {

// strerror_r comes in two kinds: GNU's returns the text, which may or may
// not be the buffer; the XSI one returns 0 and writes the buffer. These
// take whichever the C library gave.
inline const char* TextOf(const char* text, const char*) noexcept { return text; }
inline const char* TextOf(int failed, const char* buffer) noexcept { return failed == 0 ? buffer : "unknown error"; }

}  // namespace systemtext

// Thread-safe, unlike strerror.
inline std::string SystemText(int error) {
    char buffer[256] = "";
    return systemtext::TextOf(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace qapi
