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

#include "modulecheck/search/DependencyWalk.h"
#include "platform/OpenedFile.h"
#include "platform/Result.h"

#include <vector>

namespace qapi {

struct ModuleCheckSettings {
    // The trust check of the file, its way and what else the load maps; the
    // process's setting unless a caller says otherwise.
    bool trust = true;
    // Judge, and then load, a sealed copy of the file's bytes instead of the
    // file, and so of each library it needs that the policy judges: for a
    // file others may swap or rewrite between its check and its opening
    // while a signature policy promises what runs.
    bool sealedCopy = false;
    // Whether the copies are made: a check that loads nothing judges by the
    // rules of copies (what no copy can stand in for is refused) and reads
    // the files themselves.
    bool makeCopies = true;
};

// The process's settings: the trust check as qDynamicLib_SetTrustCheck left
// it, and a sealed copy while it is off under a signature policy (with it on,
// only root or this user can change a file that passed, so the same inode
// under the same path is the file judged).
ModuleCheckSettings CurrentModuleCheckSettings() noexcept;

// What passed every check, still open: the very file judged, or the sealed
// copy of it that was judged in its place.
struct JudgedModule {
    OpenedFile file;
    bool sealedCopy = false;
    // With a sealed copy, those of the libraries it needs that the policy
    // judged, in the order to load them before it.
    std::vector<SealedLibrary> libraries;
};

// The names the file, the step and the rule; its status is the
// step's own: StatusUntrusted, StatusNotFound (no module, or no consistent
// one) or StatusUnsigned. Under SignatureWarn a file without a valid
// signature passes, with the warning kept for qDynamicLib_Warning.
Result<JudgedModule> CheckModule(const char* path, const ModuleCheckSettings& settings);

}  // namespace qapi
