#include "modulecheck/signature/KeyRing.h"

#include "modulecheck/trust/TrustCheck.h"
#include "platform/Failure.h"
#include "platform/FileAccess.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace qapi {
namespace {

namespace sig = signature;

// A key directory holds a few keys; one with far more entries is not read
// whole.
constexpr std::size_t keyFileCountLimit = 256;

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

// The key in the file at `path`. A key that others could have written
// proves nothing, so it passes the plugin files' trust check, whether or not
// that check is on for the plugins themselves.
Result<KnownKey> ReadKeyFile(const std::string& path, const std::string& name, const crypto::Library& crypto) {
    const Result<TrustedFile> trusted = OpenTrustedModule(path.c_str());
    if (!trusted) {
        return trusted.Failure();
    }
    // The very file judged, already open.
    const Result<std::string> text = ReadSmallFile(trusted->descriptor.Get(), sig::keyFileLimit);
    if (!text) {
        return Refuse(StatusError, path + ": " + text.Reason());
    }
    if (text->size() > sig::keyFileLimit) {
        return Refuse(StatusError,
                      Format("%s is larger than a key file (%zu bytes at most)", path.c_str(), sig::keyFileLimit));
    }
    const Result<sig::Key> key = sig::ReadPublicKey(*text);
    if (!key) {
        return Refuse(key.Status(), path + ": " + key.Reason());
    }
    return KnownKey{name, *key, crypto::KeyIdOf(crypto, *key)};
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
    return ring;
}

}  // namespace

const KnownKey* KeyRing::Find(const sig::KeyId& id) const noexcept {
    const auto found = std::find_if(keys.begin(), keys.end(), [&](const KnownKey& key) { return key.id == id; });
    return found != keys.end() ? &*found : nullptr;
}

void KeyDirectory::Choose(const char* path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    chosen_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    ring_.reset();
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
