// File times come from a coarse clock: two writes within one of its ticks
// leave the same times. A file is therefore kept only once its last change
// is older than any tick, so that a change after the check moves its time.
//
// The file, version 2: the 16-byte tag "OrvPluginCache2\n", then entries of
// 144 bytes: the boot id (16 bytes, as the kernel gives it), the unique id
// of the mount, device, inode, size, modification seconds and nanoseconds,
// status-change seconds and nanoseconds (8 bytes each, little-endian), the
// key id, the digest. A cut last entry is left out, and written over by the
// next. Entries of another boot can never be taken again: as the file is
// read they are dropped, and the file is written anew without them.
//
// A file of version 1 ("OrvPluginCache1\n") named no boot and no mount, so
// none of its entries is taken; it is written anew as version 2.
//
// Processes that share the cache write it under an exclusive flock, so that
// a rewrite and an append never interleave.
#include "modulecheck/signature/VerifiedCache.h"

#include "modulecheck/trust/TrustCheck.h"
#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace qapi {
namespace {

namespace sig = signature;

constexpr std::string_view cacheTag = "OrvPluginCache2\n";
constexpr std::string_view oldCacheTag = "OrvPluginCache1\n";
constexpr std::size_t bootIdSize = 16;
constexpr std::size_t fieldCount = 8;
constexpr std::size_t cacheEntrySize = bootIdSize + fieldCount * 8 + sig::keyIdSize + sig::digestSize;
static_assert(cacheTag.size() == oldCacheTag.size() && cacheEntrySize == 144, "the file's layout is fixed");
constexpr std::size_t cacheEntryLimit = 65536;
constexpr std::size_t cacheFileLimit = cacheTag.size() + cacheEntryLimit * cacheEntrySize;
constexpr std::int64_t settledNanoseconds = 1'000'000'000;

using BootId = std::array<unsigned char, bootIdSize>;
using EntryBytes = std::array<unsigned char, cacheEntrySize>;

Error Unusable(std::string reason) { return Refuse(StatusUntrusted, std::move(reason)); }

// This boot's id, which the kernel makes anew at every start: 32
// hexadecimal digits and dashes.
Result<BootId> ReadBootId() {
    constexpr const char* path = "/proc/sys/kernel/random/boot_id";
    const auto unknown = [&](const std::string& why) {
        return Refuse(StatusNotFound, std::string("this boot cannot be told from another: ") + path + ": " + why);
    };
    const Descriptor file = OpenForReading(path);
    if (!file.IsOpen()) {
        return unknown(SystemText(errno));
    }
    const Result<std::string> text = ReadSmallFile(file.Get(), 64);
    if (!text) {
        return unknown(text.Reason());
    }
    BootId id{};
    std::size_t digits = 0;
    for (const char c : *text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (hex && digits < 2 * bootIdSize) {
            id[digits / 2] = static_cast<unsigned char>(id[digits / 2] << 4 | (c <= '9' ? c - '0' : c - 'a' + 10));
            ++digits;
        } else if (c != '-' && c != '\n') {
            return unknown("no boot id");
        }
    }
    if (digits != 2 * bootIdSize) {
        return unknown("no boot id");
    }
    return id;
}

const Result<BootId>& ThisBoot() {
    static const Result<BootId> boot = ReadBootId();
    return boot;
}

std::optional<std::uint64_t> UniqueMountId(int directory, const char* path, int flags) {
    struct statx status {};
    if (statx(directory, path, flags | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID_UNIQUE, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID_UNIQUE) == 0 || status.stx_mnt_id == 0) {
        return std::nullopt;
    }
    return status.stx_mnt_id;
}

void PutLittleEndian(std::uint64_t value, unsigned char* bytes) {
    for (std::size_t i = 0; i < 8; ++i, value >>= 8) {
        bytes[i] = static_cast<unsigned char>(value & 0xff);
    }
}

std::uint64_t LittleEndian(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 8; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

std::array<std::uint64_t, fieldCount> FieldsOf(const CachedFile& cached) {
    const FileStamp& file = cached.file;
    return {cached.mount,
            file.device,
            file.inode,
            file.size,
            static_cast<std::uint64_t>(file.modified),
            static_cast<std::uint64_t>(file.modifiedNano),
            static_cast<std::uint64_t>(file.changed),
            static_cast<std::uint64_t>(file.changedNano)};
}

EntryBytes Encode(const BootId& boot, const CacheEntry& entry) {
    EntryBytes bytes{};
    std::copy(boot.begin(), boot.end(), bytes.begin());
    std::size_t at = bootIdSize;
    for (const std::uint64_t field : FieldsOf(entry.file)) {
        PutLittleEndian(field, bytes.data() + at);
        at += 8;
    }
    std::copy(entry.keyId.begin(), entry.keyId.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(entry.digest.begin(), entry.digest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + sig::keyIdSize));
    return bytes;
}

// The entry, when it was written in this boot.
std::optional<CacheEntry> Decode(const unsigned char* bytes, const BootId& boot) {
    if (!std::equal(boot.begin(), boot.end(), bytes)) {
        return std::nullopt;
    }
    std::array<std::uint64_t, fieldCount> fields{};
    for (std::size_t f = 0; f < fields.size(); ++f) {
        fields[f] = LittleEndian(bytes + bootIdSize + f * 8);
    }
    CacheEntry entry;
    entry.file.mount = fields[0];
    entry.file.file = {fields[1],
                       fields[2],
                       fields[3],
                       static_cast<std::int64_t>(fields[4]),
                       static_cast<std::int64_t>(fields[5]),
                       static_cast<std::int64_t>(fields[6]),
                       static_cast<std::int64_t>(fields[7])};
    const unsigned char* ids = bytes + bootIdSize + fieldCount * 8;
    std::copy_n(ids, sig::keyIdSize, entry.keyId.begin());
    std::copy_n(ids + sig::keyIdSize, sig::digestSize, entry.digest.begin());
    return entry;
}

bool Settled(const FileStamp& file) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    const std::int64_t age = (now.tv_sec - file.changed) * 1'000'000'000 + (now.tv_nsec - file.changedNano);
    return age > settledNanoseconds;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether this system tells this boot and a mount from others, without
// which no verdict can be kept.
Outcome TellsBootAndMount() {
    if (!ThisBoot()) {
        return ThisBoot().Failure();
    }
    if (!UniqueMountId(AT_FDCWD, "/", 0)) {
        return Refuse(StatusNotFound, "this system gives no unique id of a mount (Linux 6.8 and later do), so a "
                                      "file system mounted again cannot be told from the one a verdict was kept for");
    }
    return {};
}

// The file the trust check opened for reading, opened again for writing
// through the descriptor itself, so that it is the very file judged.
Descriptor OpenForWriting(const TrustedFile& judged) {
    Descriptor file(open(("/proc/self/fd/" + std::to_string(judged.descriptor.Get())).c_str(),
                         O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0 || !SameInode(status, judged.status)) {
        return Descriptor();
    }
    return file;
}

// Holds the file's exclusive flock while it lives.
class WriteLock {
public:
    explicit WriteLock(int descriptor) : descriptor_(descriptor) {
        int result = 0;
        do {
            result = flock(descriptor_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        locked_ = result == 0;
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    ~WriteLock() {
        if (locked_) {
            flock(descriptor_, LOCK_UN);
        }
    }
    bool Held() const noexcept { return locked_; }

private:
    int descriptor_;
    bool locked_ = false;
};

}  // namespace

std::optional<CachedFile> CachedFileOf(int descriptor, const struct stat& status) {
    const std::optional<std::uint64_t> mount = UniqueMountId(descriptor, "", AT_EMPTY_PATH);
    if (!mount) {
        return std::nullopt;
    }
    return CachedFile{FileStamp::Of(status), *mount};
}

Outcome VerifiedCache::Choose(const char* path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    file_ = Descriptor();
    path_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    usable_ = false;
    if (!path_) {
        return {};
    }
    Outcome opened = Open();
    usable_ = opened.Ok();
    return opened;
}

std::optional<CacheEntry> VerifiedCache::Find(const CachedFile& file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!usable_) {
        return std::nullopt;
    }
    const auto found = entries_.find({file.file.device, file.file.inode});
    if (found == entries_.end() || found->second.file != file) {
        return std::nullopt;
    }
    return found->second;
}

void VerifiedCache::Add(const CacheEntry& entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!usable_ || entries_.size() >= cacheEntryLimit || !Settled(entry.file.file)) {
        return;
    }
    entries_[{entry.file.file.device, entry.file.file.inode}] = entry;
    usable_ = Append(entry);
}

// The directory is judged before anything in it is looked at, and the file
// is read through the descriptor the trust check opened; a missing file is
// made at the first entry, in a directory only trusted users can add to.
// Only then does it matter whether the system can tell this boot and a
// mount from others.
Outcome VerifiedCache::Open() {
    if (const Outcome directory = CheckSearchDirectory(DirectoryOf(*path_)); !directory) {
        return Unusable(directory.Reason());
    }
    struct stat seen {};
    const bool missing = lstat(path_->c_str(), &seen) != 0 && errno == ENOENT;
    Result<TrustedFile> trusted = missing ? Result<TrustedFile>(TrustedFile{}) : OpenTrustedModule(path_->c_str());
    if (!trusted) {
        return Unusable(trusted.Reason());
    }
    if (missing) {
        return TellsBootAndMount();
    }
    const Result<std::string> bytes = ReadSmallFile(trusted->descriptor.Get(), cacheFileLimit, trusted->status);
    if (!bytes) {
        return Unusable(*path_ + ": " + bytes.Reason());
    }
    const bool current = bytes->compare(0, cacheTag.size(), cacheTag) == 0;
    if (bytes->size() > cacheFileLimit || (!current && bytes->compare(0, oldCacheTag.size(), oldCacheTag) != 0)) {
        return Unusable(*path_ + " is no signature cache");
    }
    if (Outcome tells = TellsBootAndMount(); !tells) {
        return tells;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    const std::size_t stored = current ? (bytes->size() - cacheTag.size()) / cacheEntrySize : 0;
    for (std::size_t i = 0; i < stored; ++i) {
        if (const std::optional<CacheEntry> entry = Decode(data + cacheTag.size() + i * cacheEntrySize, *ThisBoot())) {
            entries_[{entry->file.file.device, entry->file.file.inode}] = *entry;
        }
    }
    file_ = OpenForWriting(*trusted);
    // Entries that no check can take again go, so that the file holds
    // this boot's only and does not grow from one boot to the next.
    if (file_.IsOpen() && (!current || entries_.size() != stored)) {
        const WriteLock held(file_.Get());
        if (held.Held()) {
            Rewrite();
        }
    }
    return {};
}

// One entry after the last whole one, the file made with its tag when
// missing: created, never opened through a link or over another's file.
// A cache that cannot be written is given up for the run: the checks it
// would have saved are made in full.
bool VerifiedCache::Append(const CacheEntry& entry) {
    if (!file_.IsOpen()) {
        file_ = Descriptor(open(path_->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
        if (!file_.IsOpen()) {
            return false;
        }
    }
    const WriteLock held(file_.Get());
    struct stat status {};
    if (!held.Held() || fstat(file_.Get(), &status) != 0) {
        return false;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    char tag[cacheTag.size()] = {};
    if (size < cacheTag.size() || ReadUpTo(file_.Get(), tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag) ||
        cacheTag != std::string_view(tag, sizeof tag)) {
        // Empty, or written meanwhile by a library that writes version 1.
        return Rewrite();
    }
    const std::size_t end = cacheTag.size() + (size - cacheTag.size()) / cacheEntrySize * cacheEntrySize;
    const EntryBytes bytes = Encode(*ThisBoot(), entry);
    return WriteAllAt(file_.Get(), bytes.data(), bytes.size(), end);
}

// The tag and every entry kept, over what the file held; under the lock.
bool VerifiedCache::Rewrite() {
    std::string bytes(cacheTag);
    bytes.reserve(cacheTag.size() + entries_.size() * cacheEntrySize);
    for (const auto& kept : entries_) {
        const EntryBytes entry = Encode(*ThisBoot(), kept.second);
        bytes.append(reinterpret_cast<const char*>(entry.data()), entry.size());
    }
    return WriteAllAt(file_.Get(), bytes.data(), bytes.size(), 0) &&
           ftruncate(file_.Get(), static_cast<off_t>(bytes.size())) == 0;
}

VerifiedCache& Cache() {
    static VerifiedCache cache;
    return cache;
}

}  // namespace qapi
