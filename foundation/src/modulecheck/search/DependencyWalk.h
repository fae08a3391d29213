// What else a dlopen of a module would map: the libraries it needs that the
// process does not have yet, found where the dynamic linker would find them.
#pragma once

#include "modulecheck/elf/ElfRules.h"
#include "platform/OpenedFile.h"
#include "platform/Result.h"

#include <string>
#include <vector>

namespace qapi {

// What the walk judges of each library it meets.
struct DependencyChecks {
    // The trust check of each library, of every directory a search looks
    // in (each capability subdirectory of one that exists too) and of
    // every directory the run paths name.
    bool trust = true;
    // The process's signature policy, for each library outside the
    // system's own library directories (the default directories and the
    // ld.so cache's files).
    bool signatures = false;
    // Each library the signature policy judges is copied into sealed
    // memory first, and the copy is what is judged and then loaded: for a
    // route others may change between the check and the load. What no copy
    // can stand in for is refused.
    bool sealedCopies = false;
    // Whether those copies are made, or only their rules kept (for a check
    // that loads nothing).
    bool makeCopies = true;
};

// A library judged from its sealed copy, to be loaded from it before the
// module, under the name the module's needs find it by.
struct SealedLibrary {
    std::string path;    // where the search found it
    std::string soname;  // what the linker matches a need against
    OpenedFile copy;
};

// Judges every library a dlopen of the module at `path` (with `facts`, as
// the structure pass read them) would map besides the module, recursively
// through their own needs: each must pass the structure check and the
// `checks` asked for. A library the process has mapped already (by a name
// the linker matches) is not looked at and costs no system call. A refusal
// names the library, the route and the rule, with the status of the check
// that failed: StatusUntrusted, the structure check's, or StatusUnsigned;
// then `refusedNeed`, when given, holds the name of the library refused as
// the needing object writes it. With `checks.sealedCopies`, `sealed` gets
// the copies in an order to load them: each after the sealed ones it needs.
Outcome JudgeDependencies(const char* path, const elfrules::ModuleFacts& facts, const DependencyChecks& checks,
                          std::string* refusedNeed = nullptr, std::vector<SealedLibrary>* sealed = nullptr);

// Judges the library that a dlopen of `name` from this library would map,
// with what it needs, as a module's needs are judged, and gives the path
// (with a slash) of the file the search took, to open by that path; or
// `name` itself when the process has that library already. The refusal
// names the library, the route and the rule, as JudgeDependencies' does;
// StatusNotFound when the search finds no such library.
Result<std::string> JudgeLibraryToOpen(const std::string& name);

}  // namespace qapi
