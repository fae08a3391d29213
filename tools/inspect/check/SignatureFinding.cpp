#include "check/SignatureFinding.h"

#include <qApi/qApi.h>

namespace Inspect {

std::string ApplySignatureOptions(const Options& options) {
    if (!options.keys && !options.requireSignature) {
        return {};
    }
    if (options.keys && qDynamicLib_SetKeyDirectory(options.keys->c_str()) != StatusOk) {
        return std::string("cannot use the key directory: ") + qError_Reason();
    }
    if (qDynamicLib_SetSignaturePolicy(options.requireSignature ? SignatureRequire : SignatureWarn) != StatusOk) {
        return qError_Reason();
    }
    return {};
}

void CheckSignature(FileCheck& check, const CheckReport& report) {
    if (report.signature == CheckReport::Signature::NotChecked) {
        return;
    }
    char signer[256];
    if (qDynamicLib_CheckSignature(check.path.c_str(), signer, sizeof signer) == StatusOk) {
        check.notes.push_back(std::string("signed by the key ") + signer);
        return;
    }
    const std::string reason = qError_Reason();
    if (report.signature == CheckReport::Signature::Required) {
        // The reason comes last: it ends in its fix.
        check.problems.push_back("the library refuses it under SignatureRequire (StatusUnsigned): " + reason);
    } else {
        check.notes.push_back("loaded with a warning under SignatureWarn, refused under SignatureRequire: " + reason);
    }
}

}  // namespace Inspect
