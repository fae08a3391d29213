/*
 * Turns the library's signature verdicts on a plugin and the libraries it needs into problems,
 * which fail the file, or notes, which do not. The options are applied to the process's settings
 * first, because qDynamicLib_Check judges by them. The file's own signature is then judged apart
 * from those of its needed libraries, so that neither is reported twice.
 */
#include "check/SignatureFinding.h"

#include <qApi/qApi.h>

namespace Inspect {

// Returns an empty string on success or when neither option is given. The key directory is set
// first, so a failure there leaves the policy unchanged.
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
    // Taken before the qDynamicLib_Check below, so the text reported is the signature check's own.
    const std::string reason = qError_Reason();
    if (report.signature == CheckReport::Signature::Required) {
        // The reason comes last: it ends in its fix.
        check.problems.push_back("the library refuses it under SignatureRequire (StatusUnsigned): " + reason);
    } else if (qDynamicLib_Check(check.path.c_str()) == StatusUnsigned) {
        // A signature that is there and fails is refused under SignatureWarn too.
        check.problems.push_back("the library refuses it under SignatureWarn and SignatureRequire (StatusUnsigned): " +
                                 reason);
    } else {
        check.notes.push_back("loaded with a warning under SignatureWarn, refused under SignatureRequire: " + reason);
    }
}

void CheckDependencySignatures(FileCheck& check, const CheckReport& report) {
    if (report.signature == CheckReport::Signature::NotChecked) {
        return;
    }
    const qStatus status = qDynamicLib_Check(check.path.c_str());
    if (status == StatusUnsigned) {
        // The module's own refusal is CheckSignature's.
        const std::string reason = qError_Reason();
        // True only when the reason starts with this path and " needs ", that is, when a needed
        // library caused the refusal.
        if (reason.rfind(check.path + " needs ", 0) == 0) {
            check.problems.push_back("the library refuses it under SignatureRequire (StatusUnsigned): " + reason);
        }
        return;
    }
    std::string warning = status == StatusOk ? qDynamicLib_Warning() : "";
    // The module's own warning comes last.
    if (!warning.empty() && qDynamicLib_CheckSignature(check.path.c_str(), nullptr, 0) != StatusOk) {
        const std::string own = qError_Reason();
        if (warning == own) {
            warning.clear();
        } else if (warning.size() > own.size() + 2 && warning.compare(warning.size() - own.size(), own.size(), own) == 0) {
            // Cuts the module's own text and the two characters before it: 50 characters ending in
            // an own text of 20 leave 28. The size test above keeps the subtraction from wrapping.
            warning.resize(warning.size() - own.size() - 2);
        }
    }
    if (!warning.empty()) {
        check.notes.push_back("a library it needs loads with a warning under SignatureWarn, refused under "
                              "SignatureRequire: " + warning);
    }
}

}  // namespace Inspect
