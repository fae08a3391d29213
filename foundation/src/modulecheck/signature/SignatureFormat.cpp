/*
 * Turns the fields of a signature into the fixed block and back, and parses PEM keys and the list
 * of revoked digests, working on bytes in memory without verifying a signature. MakeBlock builds
 * on MakeRecord; ReadTail looks for the end marker, then hands the last block's worth of bytes to
 * ReadBlock, which checks length, tag and hash name before it copies the fields out. Key text
 * passes through ReadPem and DecodeBase64 to ReadKey, which matches a fixed prefix. Refusals are
 * StatusUnsigned for blocks and StatusInvalidArgument for keys and lists.
 */
#include "modulecheck/signature/SignatureFormat.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace qapi::signature {
namespace {

// Each offset adds the size of the field before it, giving 16, 32, 64, 160 and 168; writer and
// reader share them, so a changed size moves both.
constexpr std::size_t hashNameOffset = tagSize;
constexpr std::size_t digestOffset = hashNameOffset + hashNameSize;
constexpr std::size_t keyIdOffset = digestOffset + digestSize;
constexpr std::size_t lengthOffset = recordSize + signatureSize;
constexpr std::size_t markerOffset = lengthOffset + lengthSize;

// A text in a NUL-padded field of `size` bytes.
void PutPadded(unsigned char* field, std::size_t size, std::string_view text) {
    // Clearing first makes the bytes after a short text NUL; a text longer than the field is cut,
    // without a closing NUL.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Compares the padding too, so the right name followed by stray bytes instead of NULs does not
// match.
bool HoldsPadded(const unsigned char* field, std::size_t size, std::string_view text) {
    // Room for the larger of the two padded fields; `size` must not exceed it.
    unsigned char expected[hashNameSize > tagSize ? hashNameSize : tagSize] = {};
    PutPadded(expected, size, text);
    return std::memcmp(field, expected, size) == 0;
}

// A field's text up to its first NUL (a padded field's end) or, with
// `wholly`, all of it, unprintable bytes as \xNN.
std::string Shown(const unsigned char* field, std::size_t size, bool wholly = false) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (std::size_t i = 0; i < size && (wholly || field[i] != 0); ++i) {
        const unsigned char byte = field[i];
        // Backslash and quote are escaped as well, so a shown \x0a can only mean the byte 0x0a and
        // the quotes around the text stay unambiguous.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
            shown += static_cast<char>(byte);
        } else {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xf];
        }
    }
    return shown;
}

std::uint64_t LittleEndian64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    // Goes from the highest byte down, so the result does not depend on the host's byte order: c0
    // followed by seven zero bytes gives 192.
    for (std::size_t i = lengthSize; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

bool EndsWithMarker(const unsigned char* tail, std::size_t size) {
    // The size is tested first because the subtraction would wrap for a tail shorter than the
    // marker.
    return size >= endMarker.size() &&
           std::memcmp(tail + size - endMarker.size(), endMarker.data(), endMarker.size()) == 0;
}

// Where the tag that opens a block stands in `tail`, if anywhere: a block
// whose end was cut off still shows its start.
std::optional<std::size_t> FindTag(const unsigned char* tail, std::size_t size) {
    // The search takes in the padding: the 15 characters of the tag and its one NUL must all be
    // there.
    unsigned char tag[tagSize] = {};
    PutPadded(tag, tagSize, recordTag);
    const unsigned char* found = std::search(tail, tail + size, tag, tag + tagSize);
    if (found == tail + size) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - tail);
}

Error Unreadable(std::string reason) { return Refuse(StatusUnsigned, std::move(reason)); }

// `block` must point to blockSize readable bytes whose end marker ReadTail has already matched.
// The signature is copied out, not verified.
Result<std::optional<FoundBlock>> ReadBlock(const unsigned char* block, std::uint64_t fileSize) {
    const std::uint64_t length = LittleEndian64(block + lengthOffset);
    // Splits the reason, not the verdict: in a file of 300 bytes a length of 500 is refused here,
    // one of 200 by the next test.
    if (length > fileSize) {
        return Unreadable("its length field of " + std::to_string(length) + " bytes reaches past the file's start (" +
                          std::to_string(fileSize) + " bytes)");
    }
    if (length != blockSize) {
        return Unreadable("its length field says " + std::to_string(length) + " bytes, not the " +
                          std::to_string(blockSize) + " of a version 1 block");
    }
    if (!HoldsPadded(block, tagSize, recordTag)) {
        return Unreadable("its record does not begin with the tag \"" + std::string(recordTag) + "\" but with \"" +
                          Shown(block, tagSize) + "\"");
    }
    if (!HoldsPadded(block + hashNameOffset, hashNameSize, hashName)) {
        return Unreadable("its hash is \"" + Shown(block + hashNameOffset, hashNameSize) + "\", not " +
                          std::string(hashName));
    }
    FoundBlock found;
    // The record is kept as stored, besides its separate fields, because the signature covers
    // exactly these bytes.
    std::copy_n(block, recordSize, found.record.begin());
    std::copy_n(block + digestOffset, digestSize, found.fields.digest.begin());
    std::copy_n(block + keyIdOffset, keyIdSize, found.fields.keyId.begin());
    std::copy_n(block + recordSize, signatureSize, found.signature.begin());
    // Cannot wrap: the length equals blockSize and is not above fileSize, so the file holds at
    // least one block.
    found.signedLength = fileSize - blockSize;
    return std::optional<FoundBlock>(found);
}

// ---- PEM ----

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with '=' padding; whitespace between the characters.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
    std::vector<unsigned char> bytes;
    // Collects six bits a character and emits a byte once eight are pending. "TWE=" has the values
    // 19, 22 and 4: after the second, 12 bits give 77 ('M') and leave 4; after the third, 10 bits
    // give 97 ('a') and leave 2 zero bits.
    std::uint32_t bits = 0;
    int pending = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (IsSpace(c)) {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = Base64Value(c);
        // Once a '=' was seen, a further value character is refused, so padding can stand only at
        // the end.
        if (value < 0 || padding > 0) {
            return std::nullopt;
        }
        // Old bits shifted out at the top of the 32 were emitted long before, as fewer than eight
        // are pending between characters.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            bytes.push_back(static_cast<unsigned char>((bits >> pending) & 0xff));
        }
    }
    // What remains must be the zero bits of a padded last group.
    if (padding > 2 || (bits & ((1u << pending) - 1)) != 0) {
        return std::nullopt;
    }
    return bytes;
}

// The DER bytes between the BEGIN and END lines of `label`.
Result<std::vector<unsigned char>> ReadPem(std::string_view text, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const std::size_t start = text.find(begin);
    if (start == std::string_view::npos) {
        return Refuse(StatusInvalidArgument, "no \"" + begin + "\" line");
    }
    const std::size_t bodyStart = start + begin.size();
    // Searching from behind the BEGIN line keeps an END line that stands earlier in the text from
    // matching.
    const std::size_t stop = text.find(end, bodyStart);
    if (stop == std::string_view::npos) {
        return Refuse(StatusInvalidArgument, "no \"" + end + "\" line");
    }
    std::optional<std::vector<unsigned char>> der = DecodeBase64(text.substr(bodyStart, stop - bodyStart));
    if (!der) {
        return Refuse(StatusInvalidArgument, "its body is not base64");
    }
    return std::move(*der);
}

// The DER encodings that OpenSSL writes for Ed25519 keys: a fixed prefix
// naming the algorithm (1.3.101.112), then the 32 key bytes.
constexpr unsigned char publicPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr unsigned char privatePrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

template <std::size_t prefixSize>
Result<Key> ReadKey(std::string_view text, std::string_view label, const unsigned char (&prefix)[prefixSize],
                    const char* what) {
    const Result<std::vector<unsigned char>> der = ReadPem(text, label);
    if (!der) {
        return Refuse(StatusInvalidArgument, "not " + std::string(what) + " in PEM form: " + der.Reason());
    }
    // The size is compared first, which keeps std::equal and the copy below within the decoded
    // bytes: 12 + 32 = 44 for a public key, 16 + 32 = 48 for a private one.
    if (der->size() != prefixSize + keySize || !std::equal(prefix, prefix + prefixSize, der->begin())) {
        return Refuse(StatusInvalidArgument, "not " + std::string(what) + ": its " + std::to_string(der->size()) +
                                                 " bytes are another algorithm's key or no key");
    }
    Key key{};
    std::copy_n(der->begin() + static_cast<std::ptrdiff_t>(prefixSize), keySize, key.begin());
    return key;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Digest> ReadHexDigest(std::string_view text) {
    Digest digest{};
    // The exact length makes every index below valid and refuses a digest with anything after it.
    if (text.size() != digest.size() * 2) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // The first digit is the high half: "a0" gives 10 << 4 | 0 = 160.
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

// A line as a reason quotes it: at most its first 80 bytes, said to be cut.
std::string Quoted(std::string_view line) {
    constexpr std::size_t shownLimit = 80;
    const std::size_t shown = std::min(line.size(), shownLimit);
    // Shown is asked for the whole piece, so a NUL inside the line appears as \x00 instead of
    // ending the quote. The limit counts bytes of the line, which may take four characters each
    // once escaped.
    std::string text = "\"" + Shown(reinterpret_cast<const unsigned char*>(line.data()), shown, true) + "\"";
    return shown < line.size() ? text + " (its first " + std::to_string(shown) + " of " +
                                     std::to_string(line.size()) + " bytes)"
                               : text;
}

std::string_view Trimmed(std::string_view text) {
    // '\r' is among the blanks so that lists with CRLF line ends read the same.
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

// The four fields fill the record without a gap, so equal fields give identical bytes, as a
// signature over them needs.
Record MakeRecord(const SignedRecord& fields) {
    Record record{};
    PutPadded(record.data(), tagSize, recordTag);
    PutPadded(record.data() + hashNameOffset, hashNameSize, hashName);
    std::copy(fields.digest.begin(), fields.digest.end(), record.begin() + digestOffset);
    std::copy(fields.keyId.begin(), fields.keyId.end(), record.begin() + keyIdOffset);
    return record;
}

Block MakeBlock(const SignedRecord& fields, const Signature& signature) {
    Block block{};
    const Record record = MakeRecord(fields);
    std::copy(record.begin(), record.end(), block.begin());
    std::copy(signature.begin(), signature.end(), block.begin() + recordSize);
    std::uint64_t length = blockSize;
    // Writes the lowest byte first, the reverse of LittleEndian64: 192 becomes c0 and seven zeros.
    for (std::size_t i = 0; i < lengthSize; ++i, length >>= 8) {
        block[lengthOffset + i] = static_cast<unsigned char>(length & 0xff);
    }
    std::copy(endMarker.begin(), endMarker.end(), block.begin() + markerOffset);
    return block;
}

Result<std::optional<FoundBlock>> ReadTail(const unsigned char* tail, std::size_t size, std::uint64_t fileSize) {
    if (!EndsWithMarker(tail, size)) {
        if (const std::optional<std::size_t> tag = FindTag(tail, size)) {
            // With 10 bytes cut from the end of a signed file, a tail of 192 bytes shows the tag
            // at 10, and 192 - 10 = 182 are left.
            return Unreadable("the block is cut off: " + std::to_string(size - *tag) + " of its " +
                              std::to_string(blockSize) + " bytes are left");
        }
        // A success holding nothing: the caller can tell a file without a block from one whose
        // block is damaged.
        return std::optional<FoundBlock>();
    }
    if (size < blockSize) {
        return Unreadable("the file of " + std::to_string(fileSize) + " bytes is shorter than a block (" +
                          std::to_string(blockSize) + " bytes)");
    }
    // A longer tail is allowed; the block is its last blockSize bytes.
    return ReadBlock(tail + size - blockSize, fileSize);
}

Result<Key> ReadPublicKey(std::string_view text) {
    return ReadKey(text, "PUBLIC KEY", publicPrefix, "an Ed25519 public key");
}

Result<Key> ReadPrivateKey(std::string_view text) {
    // An encrypted key has another BEGIN label, so ReadPem does not find this one and refuses it.
    return ReadKey(text, "PRIVATE KEY", privatePrefix, "an unencrypted Ed25519 private key");
}

Result<std::vector<Digest>> ReadRevokedDigests(std::string_view text) {
    std::vector<Digest> digests;
    std::size_t number = 0;
    // `<=` lets an empty text or one ending in a newline yield a last empty line, which is
    // skipped; start then passes the size and the loop ends. The count rises on skipped lines too,
    // so the reason names the line's place in the file.
    for (std::size_t start = 0; start <= text.size(); ++number) {
        // Without a further newline find gives npos, and the minimum turns that into the end of
        // the text.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The comment is cut before trimming, so blanks between a digest and its '#' go as well.
        const std::string_view entry = Trimmed(line.substr(0, line.find('#')));
        if (entry.empty()) {
            continue;
        }
        const std::optional<Digest> digest = ReadHexDigest(entry);
        if (!digest) {
            return Refuse(StatusInvalidArgument, "line " + std::to_string(number + 1) +
                                                     " is no SHA-256 digest (64 hexadecimal digits): " +
                                                     Quoted(entry));
        }
        digests.push_back(*digest);
    }
    return digests;
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

}  // namespace qapi::signature
