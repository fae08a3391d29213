// Files of the signature code, read with preads of a known size and never
// mapped: a file that shrinks meanwhile gives a short read, not SIGBUS.
// Standard library and system calls only, for the tools that share the code.
#pragma once

#include "platform/Descriptor.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qapi {

// Reads up to `size` bytes at `offset`, fewer only at the end of the file;
// -1 with errno on a failed read.
inline ssize_t ReadUpTo(int descriptor, unsigned char* into, std::size_t size, std::uint64_t offset) noexcept {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(descriptor, into + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// The start of a small file, at most `limit` + 1 bytes of it, so that one
// larger than `limit` shows as such; false with errno on a failed read.
inline bool ReadSmallFile(int descriptor, std::size_t limit, std::string& text) {
    text.assign(limit + 1, '\0');
    const ssize_t got = ReadUpTo(descriptor, reinterpret_cast<unsigned char*>(text.data()), text.size(), 0);
    if (got < 0) {
        return false;
    }
    text.resize(static_cast<std::size_t>(got));
    return true;
}

// The system's words for an errno value.
inline std::string ErrnoText(int error) {
    char buffer[128];
    return strerror_r(error, buffer, sizeof buffer);  // GNU's: returns the text
}

}  // namespace qapi
