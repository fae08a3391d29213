// What else a dlopen of a module would map: the libraries it needs that the
// process does not have yet, found where the dynamic linker would find them.
#pragma once

#include "modulecheck/elf/ElfRules.h"
#include "platform/Result.h"

#include <qApi/qApi.h>

#include <string>

namespace qapi {

// Judges every library a dlopen of the module at `path` (with `facts`, as
// the structure pass read them) would map besides the module, and the
// directories the search for them looks in: each must pass the trust check
// and the structure check, recursively through their own needs. A library
// the process has mapped already (by a name the linker matches) is not
// looked at and costs no system call. StatusOk, or a refusal with the kept
// failure naming the library, the route and the rule: StatusUntrusted for
// the trust check, the structure check's status for a broken library; then
// `refusedNeed`, when given, holds the DT_NEEDED name of the library refused.
qStatus JudgeDependencies(const char* path, const elfrules::ModuleFacts& facts, std::string* refusedNeed = nullptr);

// Judges the library that a dlopen of `name` from this library would map,
// with what it needs, as a module's needs are judged, and gives the path
// (with a slash) of the file the search took, to open by that path; or
// `name` itself when the process has that library already. The refusal
// names the library, the route and the rule, as JudgeDependencies' does;
// StatusNotFound when the search finds no such library.
Result<std::string> JudgeLibraryToOpen(const std::string& name);

}  // namespace qapi
