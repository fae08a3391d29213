// The signature check before dlopen: the block at the file's end names a key
// by its id; the key must be in the key directory, the file's bytes before
// the block must hash to the signed digest, and the signature over the
// record must verify with the key.
#include "modulecheck/signature/SignatureCheck.h"

#include "modulecheck/signature/Crypto.h"
#include "modulecheck/signature/KeyRing.h"
#include "modulecheck/signature/SignatureFormat.h"
#include "modulecheck/signature/VerifiedCache.h"
#include "platform/Descriptor.h"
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

}  // namespace

Result<std::string> VerifySignature(const char* path, int descriptor) {
    const Result<const crypto::Library*> loaded = crypto::Load();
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
    const std::shared_ptr<const KeyRing> ring = Keys().Ring(crypto);
    const FileStamp stamp = FileStamp::Of(status);
    if (const std::optional<sig::KeyId> cached = Cache().Find(stamp)) {
        if (const KnownKey* key = ring->Find(*cached)) {
            return key->name;
        }
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    const Result<std::optional<sig::FoundBlock>> read = ReadBlockOf(file, fileSize);
    if (!read) {
        return Refused(path, "the signature block cannot be read: " + read.Reason());
    }
    if (!*read) {
        return Refused(path, "no signature. Fix: sign it as the last step of its build, after anything that rewrites "
                             "it: orvplugin-sign KEY FILE");
    }
    const sig::FoundBlock& block = **read;
    const KnownKey* key = ring->Find(block.fields.keyId);
    if (key == nullptr) {
        return Refused(path, UnknownKey(block.fields.keyId, *ring));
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
    Cache().Add({stamp, key->id, *digest});
    return key->name;
}

}  // namespace qapi
