// The few primitives of OpenSSL's libcrypto that signatures need, reached
// through dlopen: a process that never asks for a signature never loads the
// library, and so pays nothing for it at start-up.
#pragma once

#include "modulecheck/signature/SignatureFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qapi::crypto {

class Library;

// libcrypto, loaded at the first call and kept for the process; null, with
// the dynamic linker's words or the missing function in `reason`, when it
// cannot be loaded. Thread-safe.
const Library* Load(std::string& reason);

// SHA-256 of `size` bytes at `offset` of the open file `descriptor`, read
// with bounded preads. False, with the reason, when a read fails or the
// file ends first.
bool DigestOfFile(const Library& crypto, int descriptor, std::uint64_t size, signature::Digest& digest,
                  std::string& reason);
signature::Digest DigestOf(const Library& crypto, const unsigned char* bytes, std::size_t size);

// The key id: SHA-256 of the raw public key.
signature::KeyId KeyIdOf(const Library& crypto, const signature::Key& publicKey);

bool Verify(const Library& crypto, const signature::Key& publicKey, const signature::Record& record,
            const signature::Signature& signature);

// Signs with the key whose 32-byte seed is `privateKey`, and gives its public
// key. False with the reason when libcrypto refuses.
bool Sign(const Library& crypto, const signature::Key& privateKey, const signature::Record& record,
          signature::Signature& signature, std::string& reason);
bool PublicKeyOf(const Library& crypto, const signature::Key& privateKey, signature::Key& publicKey,
                 std::string& reason);

}  // namespace qapi::crypto
