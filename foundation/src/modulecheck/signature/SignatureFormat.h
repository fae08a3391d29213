// The signature block appended to a signed module file, and the key files,
// read and written without any cryptography: standard library and Result
// only, every length bounded, so that the same code serves the library, orvplugin-sign
// and the fuzzer.
//
// A signed file is the module's bytes followed by one block of 192 bytes,
// found from the end of the file with one read:
//
//   offset size  field
//        0   16  record tag "OrvPluginSig v1", NUL-padded  -+
//       16   16  hash name "SHA-256", NUL-padded             | the signed record
//       32   32  digest of every byte before the block       |
//       64   32  key id: SHA-256 of the raw Ed25519 key     -+
//       96   64  Ed25519 signature over the 96-byte record
//      160    8  length of the whole block, little-endian (192)
//      168   24  end marker "~OrvPlugin signature v1~"
//
// The signature covers the small record, not the file: the file is hashed
// once, and the record binds the hash, the digest and the key together.
// Everything the dynamic linker reads lies before the block, so a signed
// file loads as it is.
#pragma once

#include "platform/Result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qapi::signature {

constexpr std::size_t digestSize = 32;
constexpr std::size_t keyIdSize = 32;
constexpr std::size_t keySize = 32;
constexpr std::size_t signatureSize = 64;
constexpr std::size_t tagSize = 16;
constexpr std::size_t hashNameSize = 16;
constexpr std::size_t recordSize = tagSize + hashNameSize + digestSize + keyIdSize;
constexpr std::size_t lengthSize = 8;
constexpr std::string_view endMarker = "~OrvPlugin signature v1~";
constexpr std::size_t blockSize = recordSize + signatureSize + lengthSize + endMarker.size();
static_assert(recordSize == 96 && blockSize == 192, "the block's layout is fixed");

constexpr std::string_view recordTag = "OrvPluginSig v1";
constexpr std::string_view hashName = "SHA-256";
// Key files are a few lines of text; anything longer is no key.
constexpr std::size_t keyFileLimit = 4096;
// The list of revoked digests: the file `revoked` in the key directory.
constexpr std::string_view revokedFileName = "revoked";
// A line a digest: room for some fifteen thousand, far more than the
// builds of a product ever withdrawn, and a read of the list that stays
// small next to the hashing it guards.
constexpr std::size_t revokedFileLimit = 1 << 20;

using Digest = std::array<unsigned char, digestSize>;
using KeyId = std::array<unsigned char, keyIdSize>;
using Key = std::array<unsigned char, keySize>;
using Signature = std::array<unsigned char, signatureSize>;
using Record = std::array<unsigned char, recordSize>;
using Block = std::array<unsigned char, blockSize>;

struct SignedRecord {
    Digest digest{};
    KeyId keyId{};
};

// The 96 bytes that the signature covers.
Record MakeRecord(const SignedRecord& fields);
Block MakeBlock(const SignedRecord& fields, const Signature& signature);

// A block as it is stored at the end of a file.
struct FoundBlock {
    SignedRecord fields;
    Record record{};  // the signed bytes
    Signature signature{};
    std::uint64_t signedLength = 0;  // the bytes before the block
};

// Reads the block from `tail`, the last `size` bytes of a file of
// `fileSize` bytes (all of it when shorter than a block, else at least
// blockSize bytes): nothing when the file carries no block, StatusUnsigned
// with why when it carries one that cannot be read.
Result<std::optional<FoundBlock>> ReadTail(const unsigned char* tail, std::size_t size, std::uint64_t fileSize);

// An Ed25519 public key in PEM form ("-----BEGIN PUBLIC KEY-----", as
// `openssl pkey -pubout` writes it); StatusInvalidArgument with why not.
Result<Key> ReadPublicKey(std::string_view text);
// An unencrypted Ed25519 private key in PEM form ("-----BEGIN PRIVATE
// KEY-----", as `openssl genpkey -algorithm ed25519` writes it): its seed.
Result<Key> ReadPrivateKey(std::string_view text);

// The digests of a list of revoked files: one SHA-256 digest in
// hexadecimal (either case) a line; `#` starts a comment, and blank lines
// and the spaces around a digest do not count. StatusInvalidArgument naming
// the first line that is neither.
Result<std::vector<Digest>> ReadRevokedDigests(std::string_view text);

// Lower-case hexadecimal, two digits a byte.
std::string Hex(const unsigned char* bytes, std::size_t size);
template <std::size_t size>
std::string Hex(const std::array<unsigned char, size>& bytes) {
    return Hex(bytes.data(), size);
}

}  // namespace qapi::signature
