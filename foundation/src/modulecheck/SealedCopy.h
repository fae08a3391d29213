// A module's bytes copied into memory that nobody can change any more: what
// the checks judge and the dynamic linker maps when the file itself could be
// swapped or rewritten by others between the two.
#pragma once

#include "modulecheck/elf/ElfRules.h"
#include "platform/OpenedFile.h"
#include "platform/Result.h"

#include <string>

namespace qapi {

// A sealed copy (a memfd sealed against writing, growing and shrinking, and
// against further seals) of the whole of `file`, whose status was taken at
// its opening. Refused when the file's size changes during the copy.
Result<OpenedFile> SealedCopyOf(const char* path, const OpenedFile& file);

// The name under which the dynamic linker opens what `copy` holds.
std::string LinkerPathOf(const OpenedFile& copy);

// Whether an object finds libraries through $ORIGIN (in its run paths or
// its needs), which a copy loaded in its place cannot keep: the linker would
// expand it to /proc/self/fd and look for them there, or further down its
// search, where the checks never looked.
bool FindsLibrariesThroughOrigin(const elfrules::ModuleFacts& facts);

}  // namespace qapi
