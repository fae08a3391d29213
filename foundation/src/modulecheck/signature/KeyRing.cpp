#include "modulecheck/signature/KeyRing.h"

#include "modulecheck/trust/TrustCheck.h"
#include "platform/Failure.h"
#include "platform/FileAccess.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace qapi {
namespace {

namespace sig = signature;

// A key directory holds a few keys. One with far more files is refused
// whole: which of them a cut would keep depends on the order the file
// system lists them in.
constexpr std::size_t keyFileCountLimit = 256;

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { closedir(directory); }
};

// The names in `directory` that may be keys (no hidden files, not the list
// of revoked digests), sorted; none when there are more than
// keyFileCountLimit.
std::vector<std::string> KeyFileNames(const std::string& directory, KeyRing& ring) {
    const std::unique_ptr<DIR, DirectoryCloser> listing(opendir(directory.c_str()));
    if (!listing) {
        ring.problems.push_back("the key directory " + directory + " cannot be read: " + SystemText(errno));
        return {};
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing.get())) {
        if (entry->d_name[0] == '.' || entry->d_name == sig::revokedFileName) {
            continue;
        }
        if (names.size() == keyFileCountLimit) {
            ring.problems.push_back(Format("the key directory %s holds more than %zu files, more than a key "
                                           "directory may: none of them is read",
                                           directory.c_str(), keyFileCountLimit));
            return {};
        }
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The text of the file at `path`, `what` of at most `limit` bytes. Whoever
// could have written a key or the list of revoked digests decides what
// passes, so the file passes the plugin files' trust check, whether or not
// that check is on for the plugins themselves, and is read through the very
// descriptor it opened.
Result<std::string> ReadTrustedText(const std::string& path, std::size_t limit, const char* what) {
    const Result<TrustedFile> trusted = OpenTrustedModule(path.c_str());
    if (!trusted) {
        return trusted.Failure();
    }
    Result<std::string> text = ReadSmallFile(trusted->descriptor.Get(), limit, trusted->status);
    if (!text) {
        return Refuse(StatusError, path + ": " + text.Reason());
    }
    if (text->size() > limit) {
        return Refuse(StatusError, Format("%s is larger than %s (%zu bytes at most)", path.c_str(), what, limit));
    }
    return text;
}

Result<KnownKey> ReadKeyFile(const std::string& path, const std::string& name, const crypto::Library& crypto) {
    const Result<std::string> text = ReadTrustedText(path, sig::keyFileLimit, "a key file");
    if (!text) {
        return text.Failure();
    }
    const Result<sig::Key> key = sig::ReadPublicKey(*text);
    if (!key) {
        return Refuse(key.Status(), path + ": " + key.Reason());
    }
    return KnownKey{name, *key, crypto::KeyIdOf(crypto, *key)};
}

// The revoked digests listed at `path`, none when there is no such file.
Result<std::vector<sig::Digest>> ReadRevokedFile(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
        return std::vector<sig::Digest>();
    }
    const Result<std::string> text = ReadTrustedText(path, sig::revokedFileLimit, "a list of revoked digests");
    if (!text) {
        return text.Failure();
    }
    Result<std::vector<sig::Digest>> digests = sig::ReadRevokedDigests(*text);
    if (!digests) {
        return Refuse(digests.Status(), path + ": " + digests.Reason());
    }
    std::sort(digests->begin(), digests->end());
    return digests;
}

KeyRing ReadKeyRing(const std::string& directory, const crypto::Library& crypto) {
    KeyRing ring;
    ring.directory = directory;
    for (const std::string& name : KeyFileNames(directory, ring)) {
        Result<KnownKey> known = ReadKeyFile(directory + "/" + name, name, crypto);
        if (known) {
            ring.keys.push_back(std::move(known).Value());
        } else {
            ring.problems.push_back(known.TakeFailure().reason);
        }
    }
    Result<std::vector<sig::Digest>> revoked = ReadRevokedFile(directory + "/" + std::string(sig::revokedFileName));
    if (revoked) {
        ring.revoked = std::move(revoked).Value();
    } else {
        ring.revocationProblem = revoked.TakeFailure().reason;
    }
    return ring;
}

}  // namespace

const KnownKey* KeyRing::Find(const sig::KeyId& id) const noexcept {
    const auto found = std::find_if(keys.begin(), keys.end(), [&](const KnownKey& key) { return key.id == id; });
    return found != keys.end() ? &*found : nullptr;
}

bool KeyRing::IsRevoked(const sig::Digest& digest) const noexcept {
    return std::binary_search(revoked.begin(), revoked.end(), digest);
}

void KeyDirectory::Choose(const char* path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    chosen_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    ring_.reset();
}

std::string KeyDirectory::Chosen() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return chosen_.value_or(QAPI_DEFAULT_KEY_DIR);
}

void KeyDirectory::Forget() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ring_.reset();
}

std::shared_ptr<const KeyRing> KeyDirectory::Ring(const crypto::Library& crypto) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!ring_) {
        ring_ = std::make_shared<const KeyRing>(ReadKeyRing(chosen_.value_or(QAPI_DEFAULT_KEY_DIR), crypto));
    }
    return ring_;
}

KeyDirectory& Keys() {
    static KeyDirectory keys;
    return keys;
}

}  // namespace qapi
