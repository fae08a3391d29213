/*
 * Signs a module file in place: it finds how many leading bytes count as the module, hashes them,
 * signs a record of that digest and the key id, and writes the block right behind them.
 * ReadSigningKey supplies the seed and key id that SignFile uses. SignedDigest follows the same
 * path as far as the hash and leaves the file unchanged. Failures name the file in their reason.
 */
#include "modulecheck/signature/Signing.h"

#include "platform/Descriptor.h"
#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace qapi::signature {
namespace {

// `what` failed on the file at `path`.
Error Failed(const std::string& path, const std::string& what) { return Refuse(StatusError, path + ": " + what); }

// The length of the file's bytes to sign: all of them, or those before a
// well-formed block that is to be replaced.
std::uint64_t SignedLength(int descriptor, std::uint64_t fileSize, Existing existing) {
    // An existing block then counts as content: it is hashed with the rest and the new one goes
    // behind it.
    if (existing == Existing::Keep) {
        return fileSize;
    }
    Block tail{};
    // A file shorter than a block is read whole, which ReadTail expects, and the read offset
    // cannot wrap.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, tail.size()));
    if (ReadUpTo(descriptor, tail.data(), size, fileSize - size) != static_cast<ssize_t>(size)) {
        return fileSize;
    }
    const Result<std::optional<FoundBlock>> found = ReadTail(tail.data(), size, fileSize);
    // A block that cannot be read counts as content, just as no block does.
    return found && *found ? (*found)->signedLength : fileSize;
}

// SignedLength of the regular file `file`, opened from `path`.
Result<std::uint64_t> LengthToSign(const std::string& path, const Descriptor& file, Existing existing) {
    struct stat status {};
    // Callers pass the descriptor without testing it, so a failed open is reported here, from the
    // errno it left.
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0) {
        return Failed(path, SystemText(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return Failed(path, "not a regular file");
    }
    return SignedLength(file.Get(), static_cast<std::uint64_t>(status.st_size), existing);
}

}  // namespace

Result<SigningKey> ReadSigningKey(const std::string& path, const crypto::Library& crypto) {
    const Descriptor file = OpenForReading(path.c_str());
    if (!file.IsOpen()) {
        return Failed(path, SystemText(errno));
    }
    const Result<std::string> text = ReadSmallFile(file.Get(), keyFileLimit);
    if (!text) {
        return Failed(path, text.Reason());
    }
    if (text->size() > keyFileLimit) {
        return Refuse(StatusError,
                      path + " is larger than a key file (" + std::to_string(keyFileLimit) + " bytes at most)");
    }
    const Result<Key> seed = ReadPrivateKey(*text);
    if (!seed) {
        return Failed(path, seed.Reason() + " (make one with: openssl genpkey -algorithm ed25519)");
    }
    // Deriving the public key and its id from the seed means the three cannot disagree.
    const Result<Key> publicKey = crypto::PublicKeyOf(crypto, *seed);
    if (!publicKey) {
        return Failed(path, publicKey.Reason());
    }
    return SigningKey{*seed, *publicKey, crypto::KeyIdOf(crypto, *publicKey)};
}

Outcome SignFile(const std::string& path, const SigningKey& key, const crypto::Library& crypto, Existing existing) {
    // The flags matter for paths that are no regular file: a terminal does not become the
    // controlling one, and opening does not wait before LengthToSign refuses.
    const Descriptor file(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const Result<std::uint64_t> length = LengthToSign(path, file, existing);
    if (!length) {
        return length.Failure();
    }
    const Result<Digest> digest = crypto::DigestOfFile(crypto, file.Get(), *length);
    if (!digest) {
        return Failed(path, digest.Reason());
    }
    const SignedRecord fields{*digest, key.id};
    const Result<Signature> signature = crypto::Sign(crypto, key.seed, MakeRecord(fields));
    if (!signature) {
        return Failed(path, signature.Reason());
    }
    // Nothing has been written up to here, so earlier failures leave the file as it was. A module
    // of 1000 bytes gets its block at 1000 and ends at 1192; signed again with Replace it has the
    // same length, with Keep it grows to 1384.
    const Block block = MakeBlock(fields, *signature);
    if (!WriteAllAt(file.Get(), block.data(), block.size(), *length) ||
        ftruncate(file.Get(), static_cast<off_t>(*length + block.size())) != 0) {
        return Failed(path, "cannot write the signature: " + SystemText(errno));
    }
    return {};
}

Result<Digest> SignedDigest(const std::string& path, const crypto::Library& crypto) {
    const Descriptor file = OpenForReading(path.c_str());
    // Leaving out a well-formed block gives the same digest before and after signing.
    const Result<std::uint64_t> length = LengthToSign(path, file, Existing::Replace);
    if (!length) {
        return length.Failure();
    }
    Result<Digest> digest = crypto::DigestOfFile(crypto, file.Get(), *length);
    if (!digest) {
        return Failed(path, digest.Reason());
    }
    return digest;
}

}  // namespace qapi::signature
