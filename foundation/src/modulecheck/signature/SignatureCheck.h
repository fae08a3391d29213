// Whether a module file carries a signature by a known key over exactly its
// bytes, judged before the dynamic linker runs any of its code.
#pragma once

#include "modulecheck/signature/Crypto.h"
#include "modulecheck/signature/SignaturePolicy.h"
#include "platform/Result.h"

#include <qApi/qApi.h>

#include <string>

namespace qapi {

// libcrypto for the checks: found where the dynamic linker would find it
// for a dlopen from this library, judged as a module's dependency is (the
// trust check of every directory the search looks in and of the file, the
// structure check, its own needs), whether or not the trust check is on
// for modules, and opened by the path that passed. A library that can
// forge a verdict must be one nobody else could have put there.
Result<const crypto::Library*> TrustedCrypto();

// Whether the cache of verified files may answer for the file: only for
// one the trust check passed, with every directory on its way, since the
// cache knows a file by where it is.
enum class CacheUse { Never, TrustedFile };

// A file whose signature, as far as it goes, is sound: signed by a key of
// the key directory, or else, which only SignatureWarn lets load, carrying
// no signature or one by a key the directory lacks.
struct SignatureFinding {
    std::string signer;  // the key file's name; "" when not signed by a known key
    std::string unsignedReason;  // then why not: "<path>: no signature", ...
};

// Judges the file at `path`; `descriptor`, when not -1, is the file already
// open for reading (the trust check's), so that it is not opened again.
// StatusUnsigned, with a reason naming the file and what failed, for what
// no policy lets load: a block that cannot be read, a digest that does not
// match, a signature that does not verify, a revoked digest, a file too
// large to hash, and no libcrypto to check with.
Result<SignatureFinding> JudgeSignature(const char* path, int descriptor, CacheUse cache);

// The signer's key file, or StatusUnsigned with why: the verdict of
// SignatureRequire, checked in full.
Result<std::string> VerifySignature(const char* path);

}  // namespace qapi
