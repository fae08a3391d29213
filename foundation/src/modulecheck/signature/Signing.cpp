#include "modulecheck/signature/Signing.h"

#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace qapi::signature {
namespace {

bool WriteAll(int descriptor, const unsigned char* bytes, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t written = pwrite(descriptor, bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

// The length of the file's bytes to sign: all of them, or those before a
// well-formed block that is to be replaced.
std::uint64_t SignedLength(int descriptor, std::uint64_t fileSize, Existing existing) {
    if (existing == Existing::Keep) {
        return fileSize;
    }
    Block tail{};
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, tail.size()));
    if (ReadUpTo(descriptor, tail.data(), size, fileSize - size) != static_cast<ssize_t>(size)) {
        return fileSize;
    }
    const TailReading reading = ReadTail(tail.data(), size, fileSize);
    return reading.state == TailState::Found ? reading.signedLength : fileSize;
}

}  // namespace

std::string ReadSigningKey(const std::string& path, const crypto::Library& crypto, SigningKey& key) {
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.IsOpen()) {
        return path + ": " + ErrnoText(errno);
    }
    std::string text;
    if (!ReadSmallFile(file.Get(), keyFileLimit, text)) {
        return path + ": " + ErrnoText(errno);
    }
    if (text.size() > keyFileLimit) {
        return path + " is larger than a key file (" + std::to_string(keyFileLimit) + " bytes at most)";
    }
    const KeyReading reading = ReadPrivateKey(text);
    if (!reading.problem.empty()) {
        return path + ": " + reading.problem + " (make one with: openssl genpkey -algorithm ed25519)";
    }
    key.seed = reading.key;
    std::string reason;
    if (!crypto::PublicKeyOf(crypto, key.seed, key.publicKey, reason)) {
        return path + ": " + reason;
    }
    key.id = crypto::KeyIdOf(crypto, key.publicKey);
    return {};
}

std::string SignFile(const std::string& path, const SigningKey& key, const crypto::Library& crypto,
                     Existing existing) {
    const Descriptor file(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0) {
        return path + ": " + ErrnoText(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return path + ": not a regular file";
    }
    const std::uint64_t length = SignedLength(file.Get(), static_cast<std::uint64_t>(status.st_size), existing);
    SignedRecord fields;
    fields.keyId = key.id;
    std::string reason;
    if (!crypto::DigestOfFile(crypto, file.Get(), length, fields.digest, reason)) {
        return path + ": " + reason;
    }
    Signature signature{};
    if (!crypto::Sign(crypto, key.seed, MakeRecord(fields), signature, reason)) {
        return path + ": " + reason;
    }
    const Block block = MakeBlock(fields, signature);
    if (!WriteAll(file.Get(), block.data(), block.size(), length) ||
        ftruncate(file.Get(), static_cast<off_t>(length + block.size())) != 0) {
        return path + ": cannot write the signature: " + ErrnoText(errno);
    }
    return {};
}

}  // namespace qapi::signature
