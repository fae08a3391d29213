// Whether a module file carries a signature by a known key over exactly its
// bytes, judged before the dynamic linker runs any of its code.
#pragma once

#include "modulecheck/signature/SignaturePolicy.h"
#include "platform/Result.h"

#include <qApi/qApi.h>

#include <string>

namespace qapi {

// Judges the file at `path` against the keys of the key directory, whatever
// the policy; `descriptor`, when not -1, is the file already open for reading
// (the trust check's), so that it is not opened again. Gives the name of the
// signer's key file, or StatusUnsigned with a reason naming the file and
// what failed.
Result<std::string> VerifySignature(const char* path, int descriptor = -1);

}  // namespace qapi
