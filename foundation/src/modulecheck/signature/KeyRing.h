// The keys a signature may be made with: the public key files of the key
// directory, each of which counts only when it passes the plugin files'
// trust check; and the digests of files that must not load though a key
// signed them, from the file `revoked` there, held to the same check.
#pragma once

#include "modulecheck/signature/Crypto.h"
#include "modulecheck/signature/SignatureFormat.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qapi {

struct KnownKey {
    std::string name;  // its file's name
    signature::Key key{};
    signature::KeyId id{};
};

struct KeyRing {
    std::string directory;
    std::vector<KnownKey> keys;
    std::vector<std::string> problems;  // why a file or the directory does not count
    std::vector<signature::Digest> revoked;  // sorted
    // Why the list of revoked digests is there but does not count; then
    // no signature can be taken, since any might be revoked.
    std::string revocationProblem;

    const KnownKey* Find(const signature::KeyId& id) const noexcept;
    bool IsRevoked(const signature::Digest& digest) const noexcept;
};

// The keys are read at the first check after the directory or the policy
// was set, and kept until either is set again. Thread-safe.
class KeyDirectory {
public:
    // Null: the built-in directory.
    void Choose(const char* path);
    void Forget();
    // The directory chosen, or the built-in one.
    std::string Chosen();
    std::shared_ptr<const KeyRing> Ring(const crypto::Library& crypto);

private:
    std::mutex mutex_;
    std::optional<std::string> chosen_;
    std::shared_ptr<const KeyRing> ring_;
};

// The process's key directory.
KeyDirectory& Keys();

}  // namespace qapi
