// The reading of a signature block and of key files on any bytes, against
// these rules:
// - it never crashes, hangs or reads outside the input;
// - a block is taken only as the last 192 bytes of a file at least that
//   long, and what is taken, written again, gives exactly those bytes;
// - a block that is not taken says why, unless the file simply carries none;
// - a key is taken only from a PEM text of its kind, and the key taken,
//   written as PEM again, reads back as the same key;
// - a list of revoked digests gives no more digests than it has lines, the
//   digests taken, written one a line, read back as the same, and a list
//   refused names the line.
//
// The first byte chooses what the rest is: 0 a file's end (four bytes of
// the length before it, then the bytes), 1 a public key file, 2 a private
// one, 3 a list of revoked digests.
#include "FuzzCheck.h"

#include "modulecheck/signature/SignatureFormat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace sig = qapi::signature;

void CheckTail(const std::uint8_t* data, std::size_t size) {
    std::uint32_t before = 0;
    const std::size_t lengthBytes = std::min<std::size_t>(size, sizeof before);
    for (std::size_t i = 0; i < lengthBytes; ++i) {
        before = (before << 8) | data[i];
    }
    data += lengthBytes;
    size -= lengthBytes;
    // As the library reads it: all of a short file, else its last block's worth.
    const std::size_t tailSize = std::min(size, sig::blockSize);
    const std::vector<unsigned char> tail(data + size - tailSize, data + size);
    const std::uint64_t fileSize = tailSize < sig::blockSize ? tailSize : tailSize + before;

    const qapi::Result<std::optional<sig::FoundBlock>> reading = sig::ReadTail(tail.data(), tail.size(), fileSize);
    if (!reading) {
        FUZZ_CHECK(!reading.Reason().empty(), "a block refused without a reason");
    } else if (const std::optional<sig::FoundBlock>& found = *reading) {
        FUZZ_CHECK(tail.size() == sig::blockSize, "a block taken from %zu bytes", tail.size());
        FUZZ_CHECK(found->signedLength == fileSize - sig::blockSize, "signed length %llu of a %llu-byte file",
                   static_cast<unsigned long long>(found->signedLength), static_cast<unsigned long long>(fileSize));
        const sig::Block again = sig::MakeBlock(found->fields, found->signature);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), tail.begin()), "a block taken is not written again as it was");
        const sig::Record record = sig::MakeRecord(found->fields);
        FUZZ_CHECK(record == found->record, "the signed record is not the one the fields make");
    } else {
        FUZZ_CHECK(tail.size() < sig::endMarker.size() ||
                       std::memcmp(tail.data() + tail.size() - sig::endMarker.size(), sig::endMarker.data(),
                                   sig::endMarker.size()) != 0,
                   "a file that ends with the marker taken as unsigned");
    }
}

std::string Base64(const unsigned char* bytes, std::size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (i + 1 < size ? bytes[i + 1] << 8 : 0) |
                                    (i + 2 < size ? bytes[i + 2] : 0);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += i + 1 < size ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < size ? alphabet[group & 63] : '=';
    }
    return text;
}

template <std::size_t prefixSize>
void CheckKey(const std::string& text, const char* label, const unsigned char (&prefix)[prefixSize],
              qapi::Result<sig::Key> (*read)(std::string_view)) {
    const qapi::Result<sig::Key> reading = read(text);
    if (!reading) {
        return;
    }
    const std::string begin = std::string("-----BEGIN ") + label + "-----";
    FUZZ_CHECK(text.find(begin) != std::string::npos, "a key taken from a text without \"%s\"", begin.c_str());
    std::vector<unsigned char> der(prefix, prefix + prefixSize);
    der.insert(der.end(), reading->begin(), reading->end());
    const std::string again =
        begin + "\n" + Base64(der.data(), der.size()) + "\n-----END " + label + "-----\n";
    const qapi::Result<sig::Key> reread = read(again);
    FUZZ_CHECK(reread && *reread == *reading, "a key written again reads back otherwise: %s", reread.Reason().c_str());
}

void CheckRevokedList(const std::string& text) {
    const qapi::Result<std::vector<sig::Digest>> reading = sig::ReadRevokedDigests(text);
    if (!reading) {
        FUZZ_CHECK(reading.Reason().rfind("line ", 0) == 0, "a list refused without its line: %s",
                   reading.Reason().c_str());
        return;
    }
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(reading->size() <= lines, "%zu digests from %zu lines", reading->size(), lines);
    std::string again;
    for (const sig::Digest& digest : *reading) {
        again += sig::Hex(digest) + "\n";
    }
    const qapi::Result<std::vector<sig::Digest>> reread = sig::ReadRevokedDigests(again);
    FUZZ_CHECK(reread && *reread == *reading, "the digests written again read back otherwise");
}

constexpr unsigned char publicPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr unsigned char privatePrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t mode = data[0] % 4;
    ++data;
    --size;
    if (mode == 0) {
        CheckTail(data, size);
        return 0;
    }
    if (mode == 3) {
        CheckRevokedList(std::string(reinterpret_cast<const char*>(data), std::min(size, sig::revokedFileLimit)));
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), std::min(size, sig::keyFileLimit));
    if (mode == 1) {
        CheckKey(text, "PUBLIC KEY", publicPrefix, sig::ReadPublicKey);
    } else {
        CheckKey(text, "PRIVATE KEY", privatePrefix, sig::ReadPrivateKey);
    }
    return 0;
}
