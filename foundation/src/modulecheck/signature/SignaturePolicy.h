// What the construction of a dynamic library does with the signature
// check, under the policy the process chose.
#pragma once

#include "platform/Result.h"

#include <qApi/qApi.h>

namespace qapi {

// StatusOk to go on (with the warning kept for qDynamicLib_Warning under
// SignatureWarn, for a file without a signature or signed by a key not in
// the key directory), or StatusUnsigned with why. `trusted`: the trust
// check passed the file and its way, so that the cache of verified files
// may answer for it.
Outcome ObeySignaturePolicy(const char* path, int descriptor, bool trusted);
// Whether a signature policy other than SignatureOff is set.
bool SignaturePolicyIsOn() noexcept;
// Forgets the calling thread's warning, at the start of every construction.
void ForgetSignatureWarning() noexcept;

}  // namespace qapi
