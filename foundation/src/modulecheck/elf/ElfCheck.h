// The look at a module file before the dynamic linker sees it.
#pragma once

#include "modulecheck/elf/ElfRules.h"
#include "platform/OpenedFile.h"
#include "platform/Result.h"

#include <qApi/qApi.h>

#include <sys/stat.h>

namespace qapi {

// StatusOk when `path` is a regular file (after following links) holding an
// ELF shared object for this host, with a header glibc's loader takes,
// whose program headers and segments lie within the file, and whose
// structure is consistent where the structure rules know the machine
// (x86-64, AArch64). Otherwise StatusNotFound with the reason.
//
// glibc's loader blocks for ever on a FIFO, dies of SIGBUS on a library
// whose segments reach past the end of the file and trusts every table it
// reads, so none of those may reach dlopen. That dlopen then maps the file
// checked is the pipeline's to make sure (ModuleCheck.h).
Outcome CheckLoadableModule(const char* path);
// Opens the file at `path` for reading as the check does, refusing (with
// StatusNotFound and the check's own words) what is not there or is no
// regular file after following links. Opening never blocks, on a FIFO
// either.
Result<OpenedFile> OpenForCheck(const char* path);
// The same for a file whose stat (links followed) the caller has just taken,
// so that it is not asked for twice.
Outcome CheckLoadableModule(const char* path, const struct stat& target);
// The same for a file the caller holds open for reading, with its fstat, so
// that the check reads the very file judged before. `facts`, when given,
// receives what the structure pass reads of the module's needs (only where
// the structure rules know the machine; left empty elsewhere).
Outcome CheckLoadableModule(const char* path, int descriptor, const struct stat& opened,
                            elfrules::ModuleFacts* facts);

}  // namespace qapi
