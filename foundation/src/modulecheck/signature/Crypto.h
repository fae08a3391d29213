// The few primitives of OpenSSL's libcrypto that signatures need, reached
// through dlopen: a process that never asks for a signature never loads the
// library, and so pays nothing for it at start-up.
#pragma once

#include "modulecheck/signature/SignatureFormat.h"
#include "platform/Result.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qapi::crypto {

class Library;

// The name the headers this was built with give the library's ABI.
extern const char* const libraryName;

// Where to open libcrypto from: a path, or a name for dlopen to find; with
// `mapped`, the name of one the process has already, which is taken as it
// is: should it have gone meanwhile, nothing is mapped in its place.
struct Location {
    std::string file;
    bool mapped = false;
};
using Locate = Result<Location> (*)();

// libraryName, for the dynamic linker to search as it would for any
// program: what the tools do, which a developer runs as a program links
// libcrypto.
Result<Location> ByName();

// libcrypto, from where `locate` says, set up and kept for the process.
// Its failure is kept too when it is what the library is: StatusNotFound
// with why it was not taken or the functions it lacks. A failure that
// memory explains (StatusOutOfMemory) or the dynamic linker's (StatusError,
// with its words) keeps nothing: the next call tries again from the start.
// Thread-safe.
Result<const Library*> Load(Locate locate);

// SHA-256 of the first `size` bytes of the open file `descriptor`, read
// with bounded preads; StatusError with why when a read fails or the file
// ends first.
Result<signature::Digest> DigestOfFile(const Library& crypto, int descriptor, std::uint64_t size);
signature::Digest DigestOf(const Library& crypto, const unsigned char* bytes, std::size_t size);

// The key id: SHA-256 of the raw public key.
signature::KeyId KeyIdOf(const Library& crypto, const signature::Key& publicKey);

bool Verify(const Library& crypto, const signature::Key& publicKey, const signature::Record& record,
            const signature::Signature& signature);

// Signs with the key whose 32-byte seed is `privateKey`, and gives its public
// key; StatusError when libcrypto refuses.
Result<signature::Signature> Sign(const Library& crypto, const signature::Key& privateKey,
                                  const signature::Record& record);
Result<signature::Key> PublicKeyOf(const Library& crypto, const signature::Key& privateKey);

}  // namespace qapi::crypto
