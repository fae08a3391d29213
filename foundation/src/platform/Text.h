// Handing a result text to a caller's buffer.
#pragma once

#include "platform/Result.h"

#include <cstddef>
#include <string_view>

namespace qapi {

// Copies `text` and its NUL into `buffer` (which may overlap `text`). A text
// that does not fit fails with StatusBufferTooSmall and leaves "" behind, so
// no cut text can be taken for a result.
Outcome WriteText(std::string_view text, char* buffer, std::size_t capacity);
// "buffer too small for N bytes", for a result of `needed` bytes.
Error BufferTooSmall(std::size_t needed);

}  // namespace qapi
