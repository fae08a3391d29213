// Signing a module file in place: what orvplugin-sign and the tests do. Not
// part of the library, which only verifies.
#pragma once

#include "modulecheck/signature/Crypto.h"
#include "modulecheck/signature/SignatureFormat.h"
#include "platform/Result.h"

#include <string>

namespace qapi::signature {

struct SigningKey {
    Key seed{};
    Key publicKey{};
    KeyId id{};
};

// Reads the private key file at `path` (bounded); the failure names the file.
Result<SigningKey> ReadSigningKey(const std::string& path, const crypto::Library& crypto);

enum class Existing { Replace, Keep };

// Appends a signature block over every byte of the file at `path`. With
// Existing::Replace a well-formed block already at its end is cut off first,
// so that signing again does not stack signatures. The failure names the
// file.
Outcome SignFile(const std::string& path, const SigningKey& key, const crypto::Library& crypto,
                 Existing existing = Existing::Replace);

// The digest that a signature of the file at `path` covers, as a list of
// revoked digests names it: of the bytes before a well-formed block at its
// end, or of every byte of a file not signed yet, which signing it would
// cover. The failure names the file.
Result<Digest> SignedDigest(const std::string& path, const crypto::Library& crypto);

}  // namespace qapi::signature
