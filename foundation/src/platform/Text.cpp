// Result texts into caller buffers, and text equality.
#include "platform/Text.h"

#include "platform/Failure.h"

#include <cstring>

namespace qapi {

qStatus WriteText(std::string_view text, char* buffer, std::size_t capacity) noexcept {
    if (buffer == nullptr && capacity > 0) {
        return Fail(StatusInvalidArgument, "no buffer");
    }
    const std::size_t needed = text.size() + 1;
    if (needed > capacity) {
        if (capacity > 0) {
            buffer[0] = '\0';
        }
        return FailBufferTooSmall(needed);
    }
    std::memmove(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return StatusOk;
}

}  // namespace qapi

extern "C" int qStrEquals(const char* first, const char* second) {
    if (first == nullptr || second == nullptr) {
        return first == second ? 1 : 0;
    }
    return std::strcmp(first, second) == 0 ? 1 : 0;
}
