// File times come from a coarse clock: two writes within one of its ticks
// leave the same times. A file is therefore kept only once its last change
// is older than any tick, so that a change after the check moves its time.
//
// The file: the 16-byte tag "OrvPluginCache1\n", then entries of 120 bytes:
// device, inode, size, modification seconds and nanoseconds, status-change
// seconds and nanoseconds (8 bytes each, little-endian), the key id, the
// digest. A cut last entry is left out.
#include "modulecheck/signature/VerifiedCache.h"

#include "modulecheck/trust/TrustCheck.h"
#include "platform/Descriptor.h"
#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

namespace qapi {
namespace {

namespace sig = signature;

constexpr std::string_view cacheTag = "OrvPluginCache1\n";
constexpr std::size_t fieldCount = 7;
constexpr std::size_t cacheEntrySize = fieldCount * 8 + sig::keyIdSize + sig::digestSize;
constexpr std::size_t cacheEntryLimit = 65536;
constexpr std::int64_t settledNanoseconds = 1'000'000'000;

std::array<std::uint64_t, fieldCount> FieldsOf(const FileStamp& file) {
    return {file.device,
            file.inode,
            file.size,
            static_cast<std::uint64_t>(file.modified),
            static_cast<std::uint64_t>(file.modifiedNano),
            static_cast<std::uint64_t>(file.changed),
            static_cast<std::uint64_t>(file.changedNano)};
}

std::array<unsigned char, cacheEntrySize> Encode(const CacheEntry& entry) {
    std::array<unsigned char, cacheEntrySize> bytes{};
    std::size_t at = 0;
    for (std::uint64_t field : FieldsOf(entry.file)) {
        for (int i = 0; i < 8; ++i, field >>= 8) {
            bytes[at++] = static_cast<unsigned char>(field & 0xff);
        }
    }
    std::copy(entry.keyId.begin(), entry.keyId.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(entry.digest.begin(), entry.digest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + sig::keyIdSize));
    return bytes;
}

CacheEntry Decode(const unsigned char* bytes) {
    std::array<std::uint64_t, fieldCount> fields{};
    for (std::size_t f = 0; f < fields.size(); ++f) {
        for (std::size_t i = 8; i > 0; --i) {
            fields[f] = (fields[f] << 8) | bytes[f * 8 + i - 1];
        }
    }
    CacheEntry entry;
    entry.file = {fields[0], fields[1], fields[2], static_cast<std::int64_t>(fields[3]),
                  static_cast<std::int64_t>(fields[4]), static_cast<std::int64_t>(fields[5]),
                  static_cast<std::int64_t>(fields[6])};
    std::copy_n(bytes + fieldCount * 8, sig::keyIdSize, entry.keyId.begin());
    std::copy_n(bytes + fieldCount * 8 + sig::keyIdSize, sig::digestSize, entry.digest.begin());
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

Error Unusable(std::string reason) { return Refuse(StatusUntrusted, std::move(reason)); }

}  // namespace

Outcome VerifiedCache::Choose(const char* path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    path_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    usable_ = path_.has_value();
    if (!usable_) {
        return {};
    }
    Outcome read = Read();
    usable_ = read.Ok();
    return read;
}

std::optional<sig::KeyId> VerifiedCache::Find(const FileStamp& file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!usable_) {
        return std::nullopt;
    }
    const auto found = entries_.find({file.device, file.inode});
    if (found == entries_.end() || found->second.file != file) {
        return std::nullopt;
    }
    return found->second.keyId;
}

void VerifiedCache::Add(const CacheEntry& entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!usable_ || entries_.size() >= cacheEntryLimit || !Settled(entry.file)) {
        return;
    }
    entries_[{entry.file.device, entry.file.inode}] = entry;
    usable_ = Append(entry);
}

Outcome VerifiedCache::Read() {
    const Descriptor file = OpenForReading(path_->c_str());
    if (!file.IsOpen()) {
        return errno == ENOENT ? Outcome() : Unusable(*path_ + ": " + SystemText(errno));
    }
    if (const Result<TrustedFile> trusted = OpenTrustedModule(path_->c_str()); !trusted) {
        return Unusable(trusted.Reason());
    }
    const std::size_t limit = cacheTag.size() + cacheEntryLimit * cacheEntrySize;
    const Result<std::string> bytes = ReadSmallFile(file.Get(), limit);
    if (!bytes) {
        return Unusable(*path_ + ": " + bytes.Reason());
    }
    if (bytes->size() > limit || bytes->compare(0, cacheTag.size(), cacheTag) != 0) {
        return Unusable(*path_ + " is no signature cache");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    for (std::size_t at = cacheTag.size(); at + cacheEntrySize <= bytes->size(); at += cacheEntrySize) {
        const CacheEntry entry = Decode(data + at);
        entries_[{entry.file.device, entry.file.inode}] = entry;
    }
    return {};
}

// One entry at the end of the file, made with its tag when missing; the new
// file must pass the trust check before anything is written to it. A cache
// that cannot be written is given up for the run: the checks it would have
// saved are made in full.
bool VerifiedCache::Append(const CacheEntry& entry) {
    const Descriptor file(open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    struct stat status {};
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0 || !OpenTrustedModule(path_->c_str())) {
        return false;
    }
    const auto encoded = Encode(entry);
    std::string record = status.st_size == 0 ? std::string(cacheTag) : std::string();
    record.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    return write(file.Get(), record.data(), record.size()) == static_cast<ssize_t>(record.size());
}

VerifiedCache& Cache() {
    static VerifiedCache cache;
    return cache;
}

}  // namespace qapi
