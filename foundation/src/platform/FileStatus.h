// What a file's status tells: what kind of file it is, and whether it is
// still the file seen before, and unchanged. Header-only, for the tools and the
// plugin manager as much as the foundation.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace qapi {

// "a directory", "a FIFO", ... for what is not a regular file.
inline const char* FileTypeName(mode_t mode) noexcept {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// A file is the one seen before, unchanged, when its device, inode, size,
// modification and status-change times all are. The device and inode alone
// do not tell a file rewritten in place; the modification time can be set
// back by the file's owner, so a rewrite that keeps the size and the time
// would pass. Every write, and every change of owner or mode, moves
// the status-change time, which only root can set back.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t modifiedNano = 0;
    std::int64_t changed = 0;
    std::int64_t changedNano = 0;

    static FileStamp Of(const struct stat& status) noexcept {
        return {static_cast<std::uint64_t>(status.st_dev),  static_cast<std::uint64_t>(status.st_ino),
                static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec,
                status.st_mtim.tv_nsec,                     status.st_ctim.tv_sec,
                status.st_ctim.tv_nsec};
    }

    bool operator==(const FileStamp& other) const noexcept {
        return device == other.device && inode == other.inode && size == other.size && modified == other.modified &&
               modifiedNano == other.modifiedNano && changed == other.changed && changedNano == other.changedNano;
    }
    bool operator!=(const FileStamp& other) const noexcept { return !(*this == other); }
};

// Whether two looks saw the same file, whatever was written to it in
// between: not replaced by another under the same name.
inline bool SameInode(const struct stat& first, const struct stat& second) noexcept {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace qapi
