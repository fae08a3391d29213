// The look at a module file before dlopen: a regular file holding an ELF
// shared object for this host, with every segment inside the file and, for
// the machines the structure rules know, everything else the dynamic linker
// reads and trusts consistent (ElfRules.h). The file is read as
// ReadModuleBytes reads it: whole, mapped, or piece by piece.
#include "modulecheck/elf/ElfCheck.h"

#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/elf/ElfRules.h"
#include "platform/Failure.h"
#include "platform/FileStatus.h"
#include "platform/Result.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace qapi {
namespace {

// ---- The file ----

Error Refused(const char* path, const std::string& reason) {
    return Refuse(StatusNotFound, std::string(path) + ": " + reason);
}

using ReadOnlyFile = elfrules::ModuleFile;

Error RefuseNotRegular(const char* path, mode_t mode) {
    return Refused(path, std::string("is ") + FileTypeName(mode) + ", not a regular file");
}

Error RefuseUnreachable(const char* path, int error) {
    struct stat link {};
    if (error == ENOENT && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        return Refused(path, "a dangling symbolic link: its target does not exist");
    }
    return Refused(path, SystemText(error));
}

// Everything the dynamic linker reads and trusts before the module's code
// runs, for the machines whose loaders the rules know; elsewhere the header
// and that the segments lie within the file.
bool StructureRulesApply() {
    return elfrules::KnowsMachine(hostMachine) && hostClass == ELFCLASS64 && hostByteOrder == ELFDATA2LSB;
}

// The rules for this host's machine; where they do not know it, the header
// and that the segments lie within the file.
Outcome CheckContents(elfrules::ModuleBytes& file, elfrules::ModuleFacts* facts) {
    if (!StructureRulesApply()) {
        if (facts != nullptr) {
            *facts = elfrules::ModuleFacts();  // nothing known of what it needs
        }
        return elfrules::CheckHeaderAndSegments(file, elfrules::BuiltFor::ThisHost);
    }
    // The check before dlopen wants only what the dependency walk needs.
    elfrules::CheckOptions options;
    options.wanted = elfrules::FactsWanted::Search;
    options.builtFor = elfrules::BuiltFor::ThisHost;
    return elfrules::FindInconsistency(file, facts, options);
}

Outcome CheckOpenedModule(const char* path, int descriptor, const struct stat& opened,
                          elfrules::ModuleFacts* facts) {
    if (!S_ISREG(opened.st_mode)) {
        return RefuseNotRegular(path, opened.st_mode);
    }
    elfrules::ModuleBytes file = elfrules::ReadModuleBytes(descriptor, opened);
    const Outcome checked = CheckContents(file, facts);
    if (!checked) {
        return Refused(path, checked.Reason());
    }
    return {};
}

}  // namespace

Outcome CheckLoadableModule(const char* path) {
    struct stat target {};
    if (stat(path, &target) != 0) {
        return RefuseUnreachable(path, errno);
    }
    return CheckLoadableModule(path, target);
}

Result<OpenedFile> OpenForCheck(const char* path) {
    struct stat target {};
    if (stat(path, &target) != 0) {
        return RefuseUnreachable(path, errno);
    }
    if (!S_ISREG(target.st_mode)) {
        return RefuseNotRegular(path, target.st_mode);
    }
    OpenedFile opened{Descriptor(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)), {}};
    if (!opened.descriptor.IsOpen() || fstat(opened.descriptor.Get(), &opened.status) != 0) {
        return Refused(path, SystemText(errno));
    }
    return opened;
}

Outcome CheckLoadableModule(const char* path, const struct stat& target) {
    if (!S_ISREG(target.st_mode)) {
        return RefuseNotRegular(path, target.st_mode);
    }
    const ReadOnlyFile file(path);
    if (!file.IsOpen()) {
        return Refused(path, SystemText(errno));
    }
    struct stat opened {};
    if (fstat(file.Descriptor(), &opened) != 0) {
        return Refused(path, SystemText(errno));
    }
    return CheckOpenedModule(path, file.Descriptor(), opened, nullptr);
}

Outcome CheckLoadableModule(const char* path, int descriptor, const struct stat& opened,
                            elfrules::ModuleFacts* facts) {
    return CheckOpenedModule(path, descriptor, opened, facts);
}

}  // namespace qapi
