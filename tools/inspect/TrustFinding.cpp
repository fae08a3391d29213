/*
 * Asks the library for its verdict on the file's path and turns nothing but an untrusted status
 * into a finding, which opens with the library's own reason.
 */
#include "TrustFinding.h"

#include <qApi/qApi.h>

namespace Inspect {

void CheckTrust(FileCheck& check, bool enforced) {
    if (qDynamicLib_CheckTrust(check.path.c_str()) != StatusUntrusted) {
        return;
    }
    const std::string reason = qError_Reason();
    if (enforced) {
        check.problems.push_back(reason + ": the library refuses to load code that others could have written "
                                          "(StatusUntrusted)");
    } else {
        check.notes.push_back(reason + ": loaded only because the trust check is off (--no-trust-check)");
    }
}

}  // namespace Inspect
