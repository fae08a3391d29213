// The look at a module file before dlopen: a regular file holding an ELF
// shared object for this host, with every segment inside the file and, for
// the machines the structure rules know, everything else the dynamic linker
// reads and trusts consistent (ElfRules.h). The file is read with bounded
// preads, the first of its first page, and never mapped.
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
#include <memory>
#include <new>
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

Error RefuseReadFailure(const char* path, int error, const char* what) {
    return Refused(path, std::string("cannot read ") + what + ": " +
                             (error != 0 ? SystemText(error) : std::string("the file ended")));
}

// The first bytes of the file, read with one call: the whole file when it is
// as small as most plugin modules, so that nothing else is read; else its
// first page, which holds the ELF header and, in every module a linker
// writes, the program header table too. A small file's bytes go to a buffer
// that each thread keeps from one file to the next.
class FileStart {
public:
    explicit FileStart(std::uint64_t fileSize) noexcept {
        if (fileSize > sizeof page_ && fileSize <= wholeFileLimit) {
            thread_local std::unique_ptr<unsigned char[]> kept;
            if (!kept) {
                kept.reset(new (std::nothrow) unsigned char[wholeFileLimit]);
            }
            if (kept) {
                bytes = kept.get();
                capacity = static_cast<std::size_t>(fileSize);
                return;
            }
        }
        capacity = fileSize < sizeof page_ ? static_cast<std::size_t>(fileSize) : sizeof page_;
    }
    FileStart(const FileStart&) = delete;
    FileStart& operator=(const FileStart&) = delete;

    static constexpr std::size_t wholeFileLimit = 64 * 1024;

    unsigned char* bytes = page_;
    std::size_t capacity = 0;  // what the one call reads
    std::size_t size = 0;      // 0 when they could not be read in one go

private:
    unsigned char page_[4096];
};

// Everything the dynamic linker reads and trusts before the module's code
// runs, for the machines whose loaders the rules know; elsewhere the header
// and that the segments lie within the file.
bool StructureRulesApply() {
    return elfrules::KnowsMachine(hostMachine) && hostClass == ELFCLASS64 && hostByteOrder == ELFDATA2LSB;
}

// The rules for this host's machine; where they do not know it, the header
// and that the segments lie within the file.
Outcome CheckContents(const ReadOnlyFile& file, std::uint64_t fileSize, const unsigned char* start,
                      std::size_t startSize, elfrules::ModuleFacts* facts) {
    if (!StructureRulesApply()) {
        if (facts != nullptr) {
            *facts = elfrules::ModuleFacts();  // nothing known of what it needs
        }
        return elfrules::CheckHeaderAndSegments(file, fileSize, start, startSize, elfrules::BuiltFor::ThisHost);
    }
    // The check before dlopen wants only what the dependency walk needs.
    elfrules::CheckOptions options;
    options.wanted = elfrules::FactsWanted::Search;
    options.builtFor = elfrules::BuiltFor::ThisHost;
    return elfrules::FindInconsistency(file, fileSize, start, startSize, facts, options);
}

Outcome CheckOpenedModule(const char* path, const ReadOnlyFile& file, const struct stat& opened,
                          elfrules::ModuleFacts* facts) {
    if (!S_ISREG(opened.st_mode)) {
        return RefuseNotRegular(path, opened.st_mode);
    }
    const auto fileSize = static_cast<std::uint64_t>(opened.st_size);

    // One read for the header and, mostly, the program headers; should it
    // come up short, the header is read on its own as if it had not been
    // tried, so that a failure names the part it hit.
    FileStart start(fileSize);
    if (start.capacity > 0 && file.ReadAt(start.bytes, start.capacity, 0)) {
        start.size = start.capacity;
    }
    unsigned char header[sizeof(ElfW(Ehdr))];
    const std::size_t headerBytes = fileSize < sizeof header ? static_cast<std::size_t>(fileSize) : sizeof header;
    const unsigned char* bytes = start.bytes;
    std::size_t size = start.size;
    if (size < headerBytes) {
        if (!file.ReadAt(header, headerBytes, 0)) {
            return RefuseReadFailure(path, errno, "the ELF header");
        }
        bytes = header;
        size = headerBytes;
    }
    const Outcome checked = CheckContents(file, fileSize, bytes, size, facts);
    if (!checked) {
        return Refused(path, checked.Reason());
    }
    return {};
}

}  // namespace

qStatus CheckLoadableModule(const char* path) {
    struct stat target {};
    if (stat(path, &target) != 0) {
        return Keep(Outcome(RefuseUnreachable(path, errno)));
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

qStatus CheckLoadableModule(const char* path, const struct stat& target) {
    if (!S_ISREG(target.st_mode)) {
        return Keep(Outcome(RefuseNotRegular(path, target.st_mode)));
    }
    const ReadOnlyFile file(path);
    if (!file.IsOpen()) {
        return Keep(Outcome(Refused(path, SystemText(errno))));
    }
    struct stat opened {};
    if (fstat(file.Descriptor(), &opened) != 0) {
        return Keep(Outcome(Refused(path, SystemText(errno))));
    }
    return Keep(CheckOpenedModule(path, file, opened, nullptr));
}

qStatus CheckLoadableModule(const char* path, int descriptor, const struct stat& opened,
                            elfrules::ModuleFacts* facts) {
    return Keep(CheckOpenedModule(path, ReadOnlyFile(descriptor), opened, facts));
}

}  // namespace qapi
