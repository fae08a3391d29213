// Whether a module file carries a signature by a known key over exactly its
// bytes, judged before the dynamic linker runs any of its code.
#pragma once

#include <qApi/qApi.h>

#include <string>

namespace qapi {

struct SignatureVerdict {
    // StatusOk: signed by the key `signer` names (its file name). Otherwise
    // StatusUnsigned with `reason` naming the file and what failed.
    qStatus status = StatusOk;
    std::string reason;
    std::string signer;
};

// Judges the file at `path` against the keys of the key directory, whatever
// the policy; `descriptor`, when not -1, is the file already open for reading
// (the trust check's), so that it is not opened again.
SignatureVerdict JudgeSignature(const char* path, int descriptor = -1);

// What qDynamicLib_Construct does under the policy: StatusOk to go on (with
// the warning kept for qDynamicLib_Warning under SignatureWarn), or
// StatusUnsigned with the reason kept.
qStatus ApplySignaturePolicy(const char* path, int descriptor);
// Forgets the calling thread's warning, at the start of every construction.
void ForgetSignatureWarning() noexcept;

}  // namespace qapi
