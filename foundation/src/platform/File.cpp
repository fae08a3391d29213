// Hints to the kernel about files the process is about to read.
#include "modulecheck/trust/TrustCheck.h"
#include "platform/Failure.h"
#include "platform/FileAccess.h"
#include "platform/Result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

using qapi::Fail;
using qapi::Keep;
using qapi::Refuse;

qapi::Error LookingAtError(const char* path, int error) {
    const qStatus status = error == ENOENT || error == ENOTDIR || error == ELOOP ? StatusNotFound : StatusError;
    return Refuse(status, qapi::Format("%s: %s", path, qapi::SystemText(error).c_str()));
}

// Only what the trust check could let through is opened: a regular file,
// the path's own entry (a link is not followed), and, while the check is on,
// one that only root or this user could have written. Opening a device
// node can have side effects, and a FIFO would wait for a writer.
qapi::Outcome MayOpen(const char* path, const struct stat& entry) {
    if (!S_ISREG(entry.st_mode)) {
        return Refuse(StatusNotFound, qapi::Format("%s: not a regular file (a link is not followed)", path));
    }
    const bool ownerTrusted = entry.st_uid == 0 || entry.st_uid == geteuid();
    const bool othersMayWrite = (entry.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (qapi::TrustCheckIsOn() && (!ownerTrusted || othersMayWrite)) {
        return Refuse(StatusUntrusted, qapi::Format("%s: others could have written it", path));
    }
    return {};
}

// cachestat(2), Linux 6.5 on, where the C library's headers may not name it
// yet; its number is the same on every architecture this library builds for.
#if defined(SYS_cachestat)
constexpr long cacheStatCall = SYS_cachestat;
#elif defined(__linux__)
constexpr long cacheStatCall = 451;
#else
constexpr long cacheStatCall = -1;
#endif

struct CacheStatRange {
    std::uint64_t offset;
    std::uint64_t length;  // 0: to the end of the file
};

struct CacheStat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recentlyEvicted;
};

// Whether every page of the open file is in the page cache already, as on
// every start but the first after boot; false when the kernel cannot say.
bool WholeInPageCache(int descriptor, std::uint64_t size) {
    if (cacheStatCall < 0) {
        return false;
    }
    CacheStatRange range{0, 0};
    CacheStat status{};
    if (syscall(cacheStatCall, descriptor, &range, &status, 0u) != 0) {
        return false;
    }
    const auto pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return status.cached >= (size + pageSize - 1) / pageSize;
}


}  // namespace

extern "C" qStatus qFile_ReadAhead(const char* path, std::uint64_t* bytes) {
    if (bytes != nullptr) {
        *bytes = 0;
    }
    return qapi::Call("qFile_ReadAhead", [&] {
        if (path == nullptr) {
            return Fail(StatusInvalidArgument, "no path");
        }
        struct stat entry {};
        if (fstatat(AT_FDCWD, path, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            return Keep(LookingAtError(path, errno));
        }
        if (const qapi::Outcome allowed = MayOpen(path, entry); !allowed) {
            return Keep(allowed);
        }
        if (entry.st_size == 0) {
            return StatusOk;
        }
        // Should the path have become a link since it was looked at, it is
        // not followed.
        const qapi::Descriptor file = qapi::OpenForReading(path, O_NOFOLLOW);
        if (!file.IsOpen()) {
            return Keep(LookingAtError(path, errno));
        }
        const auto size = static_cast<std::uint64_t>(entry.st_size);
        if (WholeInPageCache(file.Get(), size)) {
            return StatusOk;
        }
        // Queues the reads and returns; the pages arrive while the caller
        // works on earlier files.
        if (const int error = posix_fadvise(file.Get(), 0, 0, POSIX_FADV_WILLNEED); error != 0) {
            return Fail(StatusError, qapi::Format("%s: %s", path, qapi::SystemText(error).c_str()));
        }
        if (bytes != nullptr) {
            *bytes = size;
        }
        return StatusOk;
    });
}
