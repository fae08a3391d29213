/*
 * Turns the library's StatusUntrusted answers into findings on a FileCheck, for the file itself
 * and for what loading it would map; another status adds nothing. Each reason is fetched right
 * after the call it explains, before the next library call.
 */
#include "check/TrustFinding.h"

#include <qApi/qApi.h>

namespace Inspect {

namespace {

void Report(FileCheck& check, const std::string& reason, bool enforced) {
    if (enforced) {
        check.problems.push_back(reason + ": the library refuses to load code that others could have written "
                                          "(StatusUntrusted)");
    } else {
        check.notes.push_back(reason + ": loaded only because the trust check is off (--no-trust-check)");
    }
}

}  // namespace

void CheckTrust(FileCheck& check, bool enforced) {
    if (qDynamicLib_CheckTrust(check.path.c_str()) == StatusUntrusted) {
        Report(check, qError_Reason(), enforced);
    }
}

void CheckDependencyTrust(FileCheck& check, bool enforced) {
    // Runs before the wider walk below, so that a library whose own file fails already holds its
    // own reason. One without a path has no file to ask about and is passed over.
    for (DependencyReport& dependency : check.dependencies) {
        if (dependency.path && qDynamicLib_CheckTrust(dependency.path->c_str()) == StatusUntrusted) {
            dependency.trustProblem = qError_Reason();
        }
    }
    char refused[4096];
    if (qDynamicLib_CheckDependencies(check.path.c_str(), refused, sizeof refused) != StatusUntrusted) {
        return;
    }
    const std::string reason = qError_Reason();
    Report(check, reason, enforced);
    for (DependencyReport& dependency : check.dependencies) {
        // Only a dependency still without a reason takes the walk's, matched by the name written
        // to `refused`.
        if (dependency.trustProblem.empty() && dependency.name == refused) {
            dependency.trustProblem = reason;
        }
    }
}

}  // namespace Inspect
