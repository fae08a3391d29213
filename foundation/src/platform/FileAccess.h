// Files read with preads of a known size and never mapped: a file that
// shrinks meanwhile gives a short read, not SIGBUS. Header-only, standard
// library and system calls, for the tools and the plugin manager as much as
// the foundation.
#pragma once

#include "platform/Descriptor.h"
#include "platform/Result.h"
#include "platform/SystemText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qapi {

// The file at `path` open for reading, with `flags` besides (O_NOFOLLOW);
// not open, with errno, when it cannot be. O_NONBLOCK: a FIFO put in a
// file's place must not make the open wait for a writer.
inline Descriptor OpenForReading(const char* path, int flags = 0) noexcept {
    return Descriptor(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags));
}

// Reads up to `size` bytes at `offset`, fewer only at the end of the file;
// -1 with errno on a failed read.
inline ssize_t ReadUpTo(int descriptor, void* into, std::size_t size, std::uint64_t offset) noexcept {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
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

// Writes all `size` bytes at `offset`; false with errno when a write fails
// (EIO for one that writes nothing).
inline bool WriteAllAt(int descriptor, const void* from, std::size_t size, std::uint64_t offset) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(from);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = pwrite(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The start of a small file, at most `limit` + 1 bytes of it, so that one
// larger than `limit` shows as such; a failed read in the system's words.
inline Result<std::string> ReadSmallFile(int descriptor, std::size_t limit) {
    std::string text(limit + 1, '\0');
    const ssize_t got = ReadUpTo(descriptor, text.data(), text.size(), 0);
    if (got < 0) {
        return Refuse(StatusError, SystemText(errno));
    }
    text.resize(static_cast<std::size_t>(got));
    return text;
}

// The same for a file whose status `status` says how much it holds, so
// that a small file costs what it holds, not the room of the largest; one
// that grew since is read again as it is now.
inline Result<std::string> ReadSmallFile(int descriptor, std::size_t limit, const struct stat& status) {
    const auto held = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size > 0 ? status.st_size : 0), limit));
    Result<std::string> text = ReadSmallFile(descriptor, held);
    if (text && held < limit && text->size() > held) {
        return ReadSmallFile(descriptor, limit);
    }
    return text;
}

}  // namespace qapi
