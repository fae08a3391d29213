// Result texts into caller buffers, and text equality.
#include "platform/Text.h"

#include <cstring>

namespace qapi {

Error BufferTooSmall(std::size_t needed) {
    return Refuse(StatusBufferTooSmall, Format("buffer too small for %zu bytes", needed));
}

Outcome WriteText(std::string_view text, char* buffer, std::size_t capacity) {
    if (buffer == nullptr && capacity > 0) {
        return Refuse(StatusInvalidArgument, "no buffer");
    }
    // The NUL counts: "abc" needs 4 bytes, so a capacity of 3 is refused.
    const std::size_t needed = text.size() + 1;
    if (needed > capacity) {
        if (capacity > 0) {
            buffer[0] = '\0';
        }
        return BufferTooSmall(needed);
    }
    // The NUL goes in after the move, since in an overlapping buffer it could overwrite a byte of
    // `text` not yet copied.
    std::memmove(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return {};
}

}  // namespace qapi

extern "C" int qStrEquals(const char* first, const char* second) {
    if (first == nullptr || second == nullptr) {
        // Two nulls are equal, but null differs from "".
        return first == second ? 1 : 0;
    }
    return std::strcmp(first, second) == 0 ? 1 : 0;
}
