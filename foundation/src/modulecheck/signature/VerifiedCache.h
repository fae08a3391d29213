// The cache of verified files.
//
// Hashing and verifying dominate the signature check's cost, and a start-up
// checks the same unchanged files as the one before it. So a file once
// verified is taken again without reading it, as long as it is unchanged
// (FileStamp) and its key is still in the key directory; a changed file is
// always hashed again. The cache file, like a key, counts only when it passes
// the trust check of plugin files, since whoever can write it chooses what
// passes.
#pragma once

#include "modulecheck/signature/SignatureFormat.h"
#include "platform/FileStatus.h"
#include "platform/Result.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qapi {

struct CacheEntry {
    FileStamp file;
    signature::KeyId keyId{};
    signature::Digest digest{};
};

// Thread-safe.
class VerifiedCache {
public:
    // Null: no cache. StatusUntrusted with why when the file at `path`
    // cannot be used; a missing one is made at the first entry.
    Outcome Choose(const char* path);

    // The key id of the entry for a file of exactly this stamp, if any.
    std::optional<signature::KeyId> Find(const FileStamp& file);

    // Kept, and written at the file's end, once the file has settled.
    void Add(const CacheEntry& entry);

private:
    Outcome Read();
    bool Append(const CacheEntry& entry);

    std::mutex mutex_;
    std::optional<std::string> path_;
    bool usable_ = false;
    std::map<std::pair<std::uint64_t, std::uint64_t>, CacheEntry> entries_;
};

// The process's cache.
VerifiedCache& Cache();

}  // namespace qapi
