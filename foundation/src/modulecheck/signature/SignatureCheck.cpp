// The signature check before dlopen: the block at the file's end names a key
// by its id; the key must be in the key directory, the file's bytes before
// the block must hash to the signed digest, and the signature over the
// record must verify with the key.
#include "modulecheck/signature/SignatureCheck.h"

#include "platform/FileAccess.h"
#include "modulecheck/signature/Crypto.h"
#include "platform/Failure.h"
#include "modulecheck/signature/SignatureFormat.h"
#include "platform/Text.h"
#include "modulecheck/trust/TrustCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qapi {
namespace {

namespace sig = signature;

std::atomic<int> policy{SignatureOff};
thread_local std::string warning;

// A key directory holds a few keys; one with far more entries is not read
// whole.
constexpr std::size_t keyFileCountLimit = 256;

// O_NONBLOCK: a FIFO put in a file's place must not make the open wait.
Descriptor OpenForReading(const char* path) noexcept {
    return Descriptor(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

// ---- The key directory ----

struct KnownKey {
    std::string name;
    sig::Key key{};
    sig::KeyId id{};
};

struct KeyRing {
    std::string directory;
    std::vector<KnownKey> keys;
    std::vector<std::string> problems;  // why a file or the directory does not count
};

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { closedir(directory); }
};

// The names in `directory` that may be keys (no hidden files), sorted; at
// most keyFileCountLimit of them.
std::vector<std::string> KeyFileNames(const std::string& directory, KeyRing& ring) {
    const std::unique_ptr<DIR, DirectoryCloser> listing(opendir(directory.c_str()));
    if (!listing) {
        ring.problems.push_back("the key directory " + directory + " cannot be read: " + SystemText(errno));
        return {};
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        if (names.size() == keyFileCountLimit) {
            ring.problems.push_back(Format("the key directory %s holds more than %zu files; the rest are not read",
                                           directory.c_str(), keyFileCountLimit));
            break;
        }
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The key in the file at `path`, or why it is none. A key that others could
// have written proves nothing, so it passes the plugin files' trust check,
// whether or not that check is on for the plugins themselves.
std::string ReadKeyFile(const std::string& path, const crypto::Library& crypto, KnownKey& known) {
    const TrustVerdict trust = JudgeModule(path.c_str());
    if (trust.status != StatusOk) {
        return trust.reason;
    }
    const Descriptor file = OpenForReading(path.c_str());
    if (!file.IsOpen()) {
        return path + ": " + SystemText(errno);
    }
    std::string text;
    if (!ReadSmallFile(file.Get(), sig::keyFileLimit, text)) {
        return path + ": " + SystemText(errno);
    }
    if (text.size() > sig::keyFileLimit) {
        return Format("%s is larger than a key file (%zu bytes at most)", path.c_str(), sig::keyFileLimit);
    }
    const sig::KeyReading reading = sig::ReadPublicKey(text);
    if (!reading.problem.empty()) {
        return path + ": " + reading.problem;
    }
    known.key = reading.key;
    known.id = crypto::KeyIdOf(crypto, reading.key);
    return {};
}

KeyRing ReadKeyRing(const std::string& directory, const crypto::Library& crypto) {
    KeyRing ring;
    ring.directory = directory;
    for (const std::string& name : KeyFileNames(directory, ring)) {
        KnownKey known;
        known.name = name;
        if (std::string problem = ReadKeyFile(directory + "/" + name, crypto, known); !problem.empty()) {
            ring.problems.push_back(std::move(problem));
        } else {
            ring.keys.push_back(std::move(known));
        }
    }
    return ring;
}

// The keys are read at the first check after the directory or the policy
// was set, and kept until either is set again.
class KeyDirectory {
public:
    void Choose(const char* path) {
        const std::lock_guard<std::mutex> lock(mutex_);
        chosen_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
        ring_.reset();
    }
    void Forget() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ring_.reset();
    }
    std::shared_ptr<const KeyRing> Ring(const crypto::Library& crypto) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!ring_) {
            ring_ = std::make_shared<const KeyRing>(ReadKeyRing(chosen_.value_or(QAPI_DEFAULT_KEY_DIR), crypto));
        }
        return ring_;
    }

private:
    std::mutex mutex_;
    std::optional<std::string> chosen_;
    std::shared_ptr<const KeyRing> ring_;
};

KeyDirectory& Keys() {
    static KeyDirectory keys;
    return keys;
}

// ---- The cache of verified files ----
//
// Hashing and verifying dominate the check's cost, and a start-up checks the
// same unchanged files as the one before it. A file is known unchanged when
// its device, inode, size, modification and status-change times are: every
// write moves the status-change time, which only root can set back. So a
// file once verified is taken again without reading it, as long as its key
// is still in the key directory; a changed file is always hashed again. The
// cache file, like a key, counts only when it passes the trust check of
// plugin files, since whoever can write it chooses what passes.
//
// File times come from a coarse clock: two writes within one of its ticks
// leave the same times. A file is therefore kept only once its last change
// is older than any tick, so that a change after the check moves its time.
//
// The file: the 16-byte tag "OrvPluginCache1\n", then entries of 120 bytes:
// device, inode, size, modification seconds and nanoseconds, status-change
// seconds and nanoseconds (8 bytes each, little-endian), the key id, the
// digest. A cut last entry is left out.

constexpr std::string_view cacheTag = "OrvPluginCache1\n";
constexpr std::size_t cacheEntrySize = 7 * 8 + sig::keyIdSize + sig::digestSize;
constexpr std::size_t cacheEntryLimit = 65536;
constexpr std::int64_t settledNanoseconds = 1'000'000'000;

struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified = 0, modifiedNano = 0, changed = 0, changedNano = 0;

    static FileIdentity Of(const struct stat& status) {
        return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
                status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
    }
    std::array<std::uint64_t, 7> Fields() const {
        return {device, inode, size, static_cast<std::uint64_t>(modified), static_cast<std::uint64_t>(modifiedNano),
                static_cast<std::uint64_t>(changed), static_cast<std::uint64_t>(changedNano)};
    }
    bool operator==(const FileIdentity& other) const { return Fields() == other.Fields(); }
};

struct CacheEntry {
    FileIdentity file;
    sig::KeyId keyId{};
    sig::Digest digest{};
};

std::array<unsigned char, cacheEntrySize> Encode(const CacheEntry& entry) {
    std::array<unsigned char, cacheEntrySize> bytes{};
    std::size_t at = 0;
    for (std::uint64_t field : entry.file.Fields()) {
        for (int i = 0; i < 8; ++i, field >>= 8) {
            bytes[at++] = static_cast<unsigned char>(field & 0xff);
        }
    }
    std::copy(entry.keyId.begin(), entry.keyId.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(entry.digest.begin(), entry.digest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + sig::keyIdSize));
    return bytes;
}

CacheEntry Decode(const unsigned char* bytes) {
    std::array<std::uint64_t, 7> fields{};
    for (std::size_t f = 0; f < fields.size(); ++f) {
        for (std::size_t i = 8; i > 0; --i) {
            fields[f] = (fields[f] << 8) | bytes[f * 8 + i - 1];
        }
    }
    CacheEntry entry;
    entry.file = {fields[0], fields[1], fields[2], static_cast<std::int64_t>(fields[3]),
                  static_cast<std::int64_t>(fields[4]), static_cast<std::int64_t>(fields[5]),
                  static_cast<std::int64_t>(fields[6])};
    std::copy_n(bytes + 56, sig::keyIdSize, entry.keyId.begin());
    std::copy_n(bytes + 56 + sig::keyIdSize, sig::digestSize, entry.digest.begin());
    return entry;
}

class VerifiedCache {
public:
    // Empty on success, else why the cache cannot be used.
    std::string Choose(const char* path) {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        path_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
        usable_ = path_.has_value();
        if (!usable_) {
            return {};
        }
        std::string problem = Read();
        usable_ = problem.empty();
        return problem;
    }

    // The key id of the entry for a file of exactly this identity, if any.
    std::optional<sig::KeyId> Find(const FileIdentity& file) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!usable_) {
            return std::nullopt;
        }
        const auto found = entries_.find({file.device, file.inode});
        if (found == entries_.end() || !(found->second.file == file)) {
            return std::nullopt;
        }
        return found->second.keyId;
    }

    void Add(const CacheEntry& entry) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!usable_ || entries_.size() >= cacheEntryLimit || !Settled(entry.file)) {
            return;
        }
        entries_[{entry.file.device, entry.file.inode}] = entry;
        usable_ = Append(entry);
    }

private:
    static bool Settled(const FileIdentity& file) {
        timespec now{};
        if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
            return false;
        }
        const std::int64_t age = (now.tv_sec - file.changed) * 1'000'000'000 + (now.tv_nsec - file.changedNano);
        return age > settledNanoseconds;
    }

    std::string Read() {
        const Descriptor file = OpenForReading(path_->c_str());
        if (!file.IsOpen()) {
            return errno == ENOENT ? std::string() : *path_ + ": " + SystemText(errno);
        }
        if (const TrustVerdict trust = JudgeModule(path_->c_str()); trust.status != StatusOk) {
            return trust.reason;
        }
        std::string bytes;
        const std::size_t limit = cacheTag.size() + cacheEntryLimit * cacheEntrySize;
        if (!ReadSmallFile(file.Get(), limit, bytes)) {
            return *path_ + ": " + SystemText(errno);
        }
        if (bytes.size() > limit || bytes.compare(0, cacheTag.size(), cacheTag) != 0) {
            return *path_ + " is no signature cache";
        }
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::size_t at = cacheTag.size(); at + cacheEntrySize <= bytes.size(); at += cacheEntrySize) {
            const CacheEntry entry = Decode(data + at);
            entries_[{entry.file.device, entry.file.inode}] = entry;
        }
        return {};
    }

    // One entry at the end of the file, made with its tag when missing; the
    // new file must pass the trust check before anything is written to it.
    bool Append(const CacheEntry& entry) {
        const Descriptor file(open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
        struct stat status {};
        if (!file.IsOpen() || fstat(file.Get(), &status) != 0 || JudgeModule(path_->c_str()).status != StatusOk) {
            return false;
        }
        const auto encoded = Encode(entry);
        std::string record = status.st_size == 0 ? std::string(cacheTag) : std::string();
        record.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
        return write(file.Get(), record.data(), record.size()) == static_cast<ssize_t>(record.size());
    }

    std::mutex mutex_;
    std::optional<std::string> path_;
    bool usable_ = false;
    std::map<std::pair<std::uint64_t, std::uint64_t>, CacheEntry> entries_;
};

VerifiedCache& Cache() {
    static VerifiedCache cache;
    return cache;
}

// ---- The verdict ----

// Several key files refused for one reason (the directory's own, with its
// Fix: sentence) name it once.
std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (std::find(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i), parts[i]) ==
            parts.begin() + static_cast<std::ptrdiff_t>(i)) {
            text += text.empty() ? parts[i] : "; " + parts[i];
        }
    }
    return text;
}

SignatureVerdict Refused(const char* path, const std::string& what) {
    return {StatusUnsigned, std::string(path) + ": " + what, {}};
}

std::string UnknownKey(const sig::KeyId& id, const KeyRing& ring) {
    std::string text = "signed by an unknown key (id " + sig::Hex(id) + ")";
    const std::string fix = ". Fix: put the public key of the key that signed it (openssl pkey -in KEY -pubout) "
                            "into " + ring.directory + ", or sign the file with a key whose public key is there "
                            "(orvplugin-sign KEY FILE)";
    if (ring.keys.empty()) {
        if (ring.problems.empty()) {
            return text + "; no key counts: the key directory " + ring.directory + " holds no key" + fix;
        }
        // The problems say why no key counts, each with its own fix.
        return text + "; no key counts: " + Joined(ring.problems);
    }
    return (ring.problems.empty() ? text : text + "; not counted as keys: " + Joined(ring.problems)) + fix;
}

const KnownKey* FindKey(const KeyRing& ring, const sig::KeyId& id) {
    const auto found =
        std::find_if(ring.keys.begin(), ring.keys.end(), [&](const KnownKey& key) { return key.id == id; });
    return found != ring.keys.end() ? &*found : nullptr;
}

sig::TailReading ReadBlockOf(int descriptor, std::uint64_t fileSize, std::string& failure) {
    sig::Block tail{};
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, tail.size()));
    const ssize_t got = ReadUpTo(descriptor, tail.data(), size, fileSize - size);
    if (got < 0 || static_cast<std::size_t>(got) != size) {
        failure = got < 0 ? SystemText(errno) : "the file became shorter while it was read";
        return {};
    }
    return sig::ReadTail(tail.data(), size, fileSize);
}

}  // namespace

SignatureVerdict JudgeSignature(const char* path, int descriptor) {
    std::string failure;
    const crypto::Library* crypto = crypto::Load(failure);
    if (crypto == nullptr) {
        return Refused(path, "its signature cannot be checked: " + failure);
    }
    const Descriptor opened = descriptor < 0 ? OpenForReading(path) : Descriptor();
    const int file = descriptor < 0 ? opened.Get() : descriptor;
    struct stat status {};
    if (file < 0 || fstat(file, &status) != 0) {
        return Refused(path, "cannot be opened to check its signature: " + SystemText(errno));
    }
    const std::shared_ptr<const KeyRing> ring = Keys().Ring(*crypto);
    const FileIdentity identity = FileIdentity::Of(status);
    if (const std::optional<sig::KeyId> cached = Cache().Find(identity)) {
        if (const KnownKey* key = FindKey(*ring, *cached)) {
            return {StatusOk, {}, key->name};
        }
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    const sig::TailReading block = ReadBlockOf(file, fileSize, failure);
    if (!failure.empty()) {
        return Refused(path, "the signature block cannot be read: " + failure);
    }
    if (block.state == sig::TailState::Unsigned) {
        return Refused(path, "no signature. Fix: sign it as the last step of its build, after anything that rewrites "
                             "it: orvplugin-sign KEY FILE");
    }
    if (block.state == sig::TailState::Unreadable) {
        return Refused(path, "the signature block cannot be read: " + block.reason);
    }
    const KnownKey* key = FindKey(*ring, block.fields.keyId);
    if (key == nullptr) {
        return Refused(path, UnknownKey(block.fields.keyId, *ring));
    }
    sig::Digest digest{};
    if (!crypto::DigestOfFile(*crypto, file, block.signedLength, digest, failure)) {
        return Refused(path, "its signed bytes cannot be read: " + failure);
    }
    if (digest != block.fields.digest) {
        return Refused(path, "the digest does not match the signed one: its bytes changed after signing");
    }
    if (!crypto::Verify(*crypto, key->key, block.record, block.signature)) {
        return Refused(path, "the signature does not verify with the key " + key->name + " (id " + sig::Hex(key->id) +
                                 ")");
    }
    Cache().Add({identity, key->id, digest});
    return {StatusOk, {}, key->name};
}

qStatus ApplySignaturePolicy(const char* path, int descriptor) {
    const int chosen = policy.load(std::memory_order_relaxed);
    if (chosen == SignatureOff) {
        return StatusOk;
    }
    SignatureVerdict verdict = JudgeSignature(path, descriptor);
    if (verdict.status == StatusOk) {
        return StatusOk;
    }
    if (chosen == SignatureWarn) {
        warning = std::move(verdict.reason);
        return StatusOk;
    }
    return Fail(StatusUnsigned, verdict.reason);
}

void ForgetSignatureWarning() noexcept {
    if (!warning.empty()) {
        warning.clear();
    }
}

}  // namespace qapi

extern "C" qStatus qDynamicLib_SetSignaturePolicy(int chosen) {
    return qapi::Call("qDynamicLib_SetSignaturePolicy", [&] {
        if (chosen != SignatureOff && chosen != SignatureWarn && chosen != SignatureRequire) {
            return qapi::Fail(StatusInvalidArgument, qapi::Format("no signature policy %d: 0, 1 or 2", chosen));
        }
        qapi::policy.store(chosen, std::memory_order_relaxed);
        qapi::Keys().Forget();
        if (chosen == SignatureOff) {
            return StatusOk;
        }
        std::string failure;
        if (qapi::crypto::Load(failure) == nullptr) {
            return qapi::Fail(StatusNotFound, "no signature can be checked: " + failure);
        }
        return StatusOk;
    });
}

extern "C" qStatus qDynamicLib_SetKeyDirectory(const char* path) {
    return qapi::Call("qDynamicLib_SetKeyDirectory", [&] {
        if (path != nullptr && *path == '\0') {
            return qapi::Fail(StatusInvalidArgument, "an empty key directory");
        }
        qapi::Keys().Choose(path);
        return StatusOk;
    });
}

extern "C" qStatus qDynamicLib_SetSignatureCache(const char* path) {
    return qapi::Call("qDynamicLib_SetSignatureCache", [&] {
        if (path != nullptr && *path == '\0') {
            return qapi::Fail(StatusInvalidArgument, "an empty signature cache path");
        }
        if (const std::string problem = qapi::Cache().Choose(path); !problem.empty()) {
            return qapi::Fail(StatusUntrusted, "the signature cache is not used: " + problem);
        }
        return StatusOk;
    });
}

extern "C" qStatus qDynamicLib_CheckSignature(const char* path, char* signer, std::size_t capacity) {
    return qapi::Call("qDynamicLib_CheckSignature", [&] {
        if (path == nullptr) {
            return qapi::Fail(StatusInvalidArgument, "no path");
        }
        const qapi::SignatureVerdict verdict = qapi::JudgeSignature(path);
        if (verdict.status != StatusOk) {
            return qapi::Fail(verdict.status, verdict.reason);
        }
        return signer == nullptr && capacity == 0 ? StatusOk : qapi::WriteText(verdict.signer, signer, capacity);
    });
}

extern "C" const char* qDynamicLib_Warning(void) { return qapi::warning.c_str(); }
