// The cache of verified files.
//
// Hashing and verifying dominate the signature check's cost, and a start-up
// checks the same unchanged files as the one before it. So a file once
// verified is taken again without reading it, as long as it is unchanged
// (FileStamp), on the same mount of its file system in the same boot, and
// its key is still in the key directory; a changed file is always hashed
// again. A file system changed elsewhere and mounted again, or a device
// changed while it was off, can show a file with the very stamp it had:
// only the boot and the mount tell, so a verdict lasts no longer than
// both. The cache file, like a key, counts only when it passes the trust
// check of plugin files, and its directory that of a directory a search
// looks in, since whoever can write it, or put it there first, chooses what
// passes.
#pragma once

#include "modulecheck/signature/SignatureFormat.h"
#include "platform/Descriptor.h"
#include "platform/FileStatus.h"
#include "platform/Result.h"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qapi {

// A file as the cache knows it: its stamp, and the mount it is on.
struct CachedFile {
    FileStamp file;
    std::uint64_t mount = 0;  // never reused, unlike the device number

    bool operator==(const CachedFile& other) const noexcept { return file == other.file && mount == other.mount; }
    bool operator!=(const CachedFile& other) const noexcept { return !(*this == other); }
};

// The open file `descriptor` of status `status` as the cache knows it;
// nothing when the system does not say which mount it is on: a kernel
// before Linux 6.8 gives no id that a mount never shares with one before it.
std::optional<CachedFile> CachedFileOf(int descriptor, const struct stat& status);

struct CacheEntry {
    CachedFile file;
    signature::KeyId keyId{};
    signature::Digest digest{};
};

// Thread-safe.
class VerifiedCache {
public:
    // Null: no cache. StatusUntrusted with why when the file at `path` or
    // its directory cannot be used, StatusNotFound when the system cannot
    // tell this boot or a mount from another; a missing file is made at the
    // first entry.
    Outcome Choose(const char* path);

    // The entry for a file of exactly this stamp on this mount, if any.
    std::optional<CacheEntry> Find(const CachedFile& file);

    // Kept, and written to the file, once the file has settled.
    void Add(const CacheEntry& entry);

private:
    Outcome Open();
    bool Append(const CacheEntry& entry);
    bool Rewrite();

    std::mutex mutex_;
    std::optional<std::string> path_;
    bool usable_ = false;
    // The file judged, open for reading and writing; not open while there
    // is none yet.
    Descriptor file_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, CacheEntry> entries_;
};

// The process's cache.
VerifiedCache& Cache();

}  // namespace qapi
