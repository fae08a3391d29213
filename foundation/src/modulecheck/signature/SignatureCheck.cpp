// The signature check before dlopen: the block at the file's end names a key
// by its id; the key must be in the key directory, the file's bytes before
// the block must hash to the signed digest, the signature over the record
// must verify with the key, and the digest must not be one the key
// directory lists as revoked.
#include "modulecheck/signature/SignatureCheck.h"

#include "modulecheck/search/DependencyWalk.h"
#include "modulecheck/signature/Crypto.h"
#include "modulecheck/signature/KeyRing.h"
#include "modulecheck/signature/SignatureFormat.h"
#include "modulecheck/signature/VerifiedCache.h"
#include "platform/Descriptor.h"
#include "platform/Failure.h"
#include "platform/FileAccess.h"
#include "platform/FileStatus.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace qapi {
namespace {

namespace sig = signature;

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

Error Refused(const char* path, const std::string& what) {
    return Refuse(StatusUnsigned, std::string(path) + ": " + what);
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

// The block at the end of the open file of `fileSize` bytes; a failure says
// why it cannot be read.
Result<std::optional<sig::FoundBlock>> ReadBlockOf(int descriptor, std::uint64_t fileSize) {
    sig::Block tail{};
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, tail.size()));
    const ssize_t got = ReadUpTo(descriptor, tail.data(), size, fileSize - size);
    if (got < 0) {
        return Refuse(StatusUnsigned, SystemText(errno));
    }
    if (static_cast<std::size_t>(got) != size) {
        return Refuse(StatusUnsigned, "the file became shorter while it was read");
    }
    return sig::ReadTail(tail.data(), size, fileSize);
}

// More than a plugin module has any need of, and about two seconds of
// hashing on a small Arm core without SHA instructions: the longest one
// check may hold a load. Anything larger is refused before it is read.
constexpr std::uint64_t signedFileLimit = std::uint64_t{256} << 20;

// The finding for a file whose signature by `key` over `digest` verified,
// unless the digest is revoked, or the list that would say so does not
// count.
Result<SignatureFinding> Signed(const char* path, const KeyRing& ring, const KnownKey& key, const sig::Digest& digest) {
    if (!ring.revocationProblem.empty()) {
        return Refused(path, "no signature is taken while the list of revoked digests does not count: " +
                                 ring.revocationProblem);
    }
    if (ring.IsRevoked(digest)) {
        return Refused(path, "revoked: its digest " + sig::Hex(digest) + " is listed in " + ring.directory + "/" +
                                 std::string(sig::revokedFileName) + ", though its signature by the key " + key.name +
                                 " verifies");
    }
    return SignatureFinding{key.name, {}};
}

Result<crypto::Location> JudgedCryptoLibrary() {
    Result<std::string> file = JudgeLibraryToOpen(crypto::libraryName);
    if (!file) {
        return file.TakeFailure();
    }
    const bool mapped = *file == crypto::libraryName;
    return crypto::Location{std::move(file).Value(), mapped};
}

}  // namespace

Result<const crypto::Library*> TrustedCrypto() { return crypto::Load(JudgedCryptoLibrary); }

Result<SignatureFinding> JudgeSignature(const char* path, int descriptor, CacheUse cache) {
    const Result<const crypto::Library*> loaded = TrustedCrypto();
    if (!loaded) {
        return Refused(path, "its signature cannot be checked: " + loaded.Reason());
    }
    const crypto::Library& crypto = **loaded;
    const Descriptor opened = descriptor < 0 ? OpenForReading(path) : Descriptor();
    const int file = descriptor < 0 ? opened.Get() : descriptor;
    struct stat status {};
    if (file < 0 || fstat(file, &status) != 0) {
        return Refused(path, "cannot be opened to check its signature: " + SystemText(errno));
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    if (fileSize > signedFileLimit) {
        return Refused(path, Format("it is %llu bytes, more than the %llu (256 MiB) a signed module may be: it is "
                                    "not hashed",
                                    static_cast<unsigned long long>(fileSize),
                                    static_cast<unsigned long long>(signedFileLimit)));
    }
    const std::shared_ptr<const KeyRing> ring = Keys().Ring(crypto);
    const std::optional<CachedFile> cached =
        cache == CacheUse::TrustedFile ? CachedFileOf(file, status) : std::nullopt;
    if (const std::optional<CacheEntry> entry = cached ? Cache().Find(*cached) : std::nullopt) {
        if (const KnownKey* key = ring->Find(entry->keyId)) {
            return Signed(path, *ring, *key, entry->digest);
        }
    }
    const Result<std::optional<sig::FoundBlock>> read = ReadBlockOf(file, fileSize);
    if (!read) {
        return Refused(path, "the signature block cannot be read: " + read.Reason());
    }
    if (!*read) {
        return SignatureFinding{{}, std::string(path) + ": no signature. Fix: sign it as the last step of its build, "
                                                        "after anything that rewrites it: orvplugin-sign KEY FILE"};
    }
    const sig::FoundBlock& block = **read;
    const KnownKey* key = ring->Find(block.fields.keyId);
    if (key == nullptr) {
        return SignatureFinding{{}, std::string(path) + ": " + UnknownKey(block.fields.keyId, *ring)};
    }
    const Result<sig::Digest> digest = crypto::DigestOfFile(crypto, file, block.signedLength);
    if (!digest) {
        return Refused(path, "its signed bytes cannot be read: " + digest.Reason());
    }
    if (*digest != block.fields.digest) {
        return Refused(path, "the digest does not match the signed one: its bytes changed after signing");
    }
    if (!crypto::Verify(crypto, key->key, block.record, block.signature)) {
        return Refused(path, "the signature does not verify with the key " + key->name + " (id " + sig::Hex(key->id) +
                                 ")");
    }
    if (cached) {
        Cache().Add({*cached, key->id, *digest});
    }
    return Signed(path, *ring, *key, *digest);
}

Result<std::string> VerifySignature(const char* path) {
    Result<SignatureFinding> finding = JudgeSignature(path, -1, CacheUse::Never);
    if (!finding) {
        return finding.TakeFailure();
    }
    if (finding->signer.empty()) {
        return Refuse(StatusUnsigned, std::move(finding->unsignedReason));
    }
    return std::move(finding->signer);
}

}  // namespace qapi
