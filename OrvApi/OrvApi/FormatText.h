// Private to libOrvApi (not installed): printf-style formatting of a whole
// text, whatever its length.
#pragma once

#include <cstdarg>
#include <string>

namespace Orv::detail {

// Formats `format` with `args` whole, in two passes when the text is long;
// `args` itself is left unconsumed. A null format gives "". A format that
// the C library cannot format (an invalid multibyte sequence, a text above
// INT_MAX bytes) gives a text saying so and naming the format, never a
// silently cut or empty one. Throws std::bad_alloc.
std::string FormatText(const char* format, std::va_list args);

}  // namespace Orv::detail
