// Everything a module file goes through before the dynamic linker sees it,
// in the one order every way of opening a module takes (a load, an early
// plugin, the crash journal's probe, the inspector's check):
//
//   trust        the file and the way to it: who could have written it
//   structure    what the dynamic linker reads and trusts is consistent
//   dependencies what else the load would map, and where the linker looks
//   signature    the process's signature policy
//
// One open of the file goes from the first step to the last, so that each
// step reads the file the one before judged.
#pragma once

#include "platform/OpenedFile.h"
#include "platform/Result.h"

namespace qapi {

struct ModuleCheckSettings {
    // The trust check of the file, its way and what else the load maps; the
    // process's setting unless a caller says otherwise.
    bool trust = true;
};

// The process's settings: the trust check as qDynamicLib_SetTrustCheck left it.
ModuleCheckSettings CurrentModuleCheckSettings() noexcept;

// The file that passed every check, still open: the very file judged. The
// refusal names the file, the step and the rule; its status is the
// step's own: StatusUntrusted, StatusNotFound (no module, or no consistent
// one) or StatusUnsigned. Under SignatureWarn a file without a valid
// signature passes, with the warning kept for qDynamicLib_Warning.
Result<OpenedFile> CheckModule(const char* path, const ModuleCheckSettings& settings);

}  // namespace qapi
