// The look at a module file before dlopen: a regular file holding an ELF
// shared object for this host, with every segment inside the file and, for
// the machines the structure rules know, everything else the dynamic linker
// reads and trusts consistent (ElfRules.h). The file is read as
// ReadModuleBytes reads it: whole, mapped, or piece by piece.
#include "modulecheck/elf/ElfCheck.h"

#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/elf/ElfRules.h"
#include "platform/Failure.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace qapi {
namespace {

using ElfHeader = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);

// "AArch64", or "AArch64 (32-bit, big-endian)" where the file's class or
// byte order differs from this host's, so that both sides of a mismatch read
// as what they are.
std::string Describe(unsigned machine, unsigned char elfClass, unsigned char byteOrder) {
    std::string qualifiers;
    if (elfClass != hostClass) {
        qualifiers = elfClass == ELFCLASS64 ? "64-bit" : elfClass == ELFCLASS32 ? "32-bit" : "unknown class";
    }
    if (byteOrder != hostByteOrder) {
        qualifiers += qualifiers.empty() ? "" : ", ";
        qualifiers += byteOrder == ELFDATA2MSB ? "big-endian" : byteOrder == ELFDATA2LSB ? "little-endian"
                                                                                         : "unknown byte order";
    }
    return qualifiers.empty() ? MachineName(machine) : MachineName(machine) + " (" + qualifiers + ")";
}

std::string DescribeHost(unsigned char fileClass, unsigned char fileByteOrder) {
    std::string qualifiers;
    if (fileClass != hostClass) {
        qualifiers = hostClass == ELFCLASS64 ? "64-bit" : "32-bit";
    }
    if (fileByteOrder != hostByteOrder) {
        qualifiers += qualifiers.empty() ? "" : ", ";
        qualifiers += hostByteOrder == ELFDATA2MSB ? "big-endian" : "little-endian";
    }
    return qualifiers.empty() ? MachineName(hostMachine) : MachineName(hostMachine) + " (" + qualifiers + ")";
}

// ---- The file ----

qStatus Refuse(const char* path, const std::string& reason) {
    return Fail(StatusNotFound, std::string(path) + ": " + reason);
}

using ReadOnlyFile = elfrules::ModuleFile;

const char* FileTypeName(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

qStatus RefuseNotRegular(const char* path, mode_t mode) {
    return Refuse(path, std::string("is ") + FileTypeName(mode) + ", not a regular file");
}

qStatus RefuseUnreachable(const char* path, int error) {
    struct stat link {};
    if (error == ENOENT && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        return Refuse(path, "a dangling symbolic link: its target does not exist");
    }
    return Refuse(path, SystemText(error));
}

qStatus RefuseReadFailure(const char* path, const char* what, const std::string& why) {
    return Refuse(path, std::string("cannot read ") + what + ": " + why);
}

// ---- The ELF checks ----

std::uint16_t Half(const unsigned char* bytes, unsigned char byteOrder) {
    return byteOrder == ELFDATA2MSB ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1])
                                    : static_cast<std::uint16_t>(bytes[1] << 8 | bytes[0]);
}

const char* TypeName(unsigned type) {
    switch (type) {
        case ET_EXEC: return "an executable";
        case ET_REL: return "a relocatable object file";
        case ET_CORE: return "a core dump";
        default: return "of an unknown type";
    }
}

// Identification, class, byte order, machine and type. The machine and type
// sit at the same place in every class, so a foreign file is named by what
// it was built for.
qStatus CheckHeader(const char* path, const unsigned char* bytes, std::uint64_t fileSize) {
    if (fileSize < SELFMAG || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) {
        return Refuse(path, "not an ELF file");
    }
    constexpr std::size_t machineEnd = offsetof(Elf32_Ehdr, e_machine) + sizeof(Elf32_Half);
    static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
    static_assert(offsetof(Elf32_Ehdr, e_type) == offsetof(Elf64_Ehdr, e_type));
    if (fileSize < machineEnd) {
        return Refuse(path, Format("truncated: the ELF header ends at byte %zu of a file of %llu bytes",
                                   sizeof(ElfHeader), static_cast<unsigned long long>(fileSize)));
    }
    const unsigned char fileClass = bytes[EI_CLASS];
    const unsigned char byteOrder = bytes[EI_DATA];
    const unsigned machine = Half(bytes + offsetof(Elf64_Ehdr, e_machine), byteOrder);
    if (machine != hostMachine || fileClass != hostClass || byteOrder != hostByteOrder) {
        return Refuse(path, "built for " + Describe(machine, fileClass, byteOrder) + ", this host runs " +
                                DescribeHost(fileClass, byteOrder));
    }
    if (bytes[EI_VERSION] != EV_CURRENT) {
        return Refuse(path, Format("unknown ELF version %u", bytes[EI_VERSION]));
    }
    if (fileSize < sizeof(ElfHeader)) {
        return Refuse(path, Format("truncated: the ELF header ends at byte %zu of a file of %llu bytes",
                                   sizeof(ElfHeader), static_cast<unsigned long long>(fileSize)));
    }
    const unsigned type = Half(bytes + offsetof(Elf64_Ehdr, e_type), byteOrder);
    if (type != ET_DYN) {
        return Refuse(path, std::string("not a shared object: ") + TypeName(type));
    }
    return StatusOk;
}

// Only used where the structure rules do not know the host's machine.
[[maybe_unused]] qStatus CheckSegments(const char* path, elfrules::ModuleBytes& file, const ElfHeader& header) {
    const std::uint64_t fileSize = file.Size();
    if (header.e_phnum == 0 || header.e_phnum == PN_XNUM) {
        return Refuse(path, header.e_phnum == 0 ? "no program headers" : "too many program headers");
    }
    if (header.e_phentsize != sizeof(ProgramHeader)) {
        return Refuse(path, Format("program headers of %u bytes, expected %zu", header.e_phentsize,
                                   sizeof(ProgramHeader)));
    }
    // e_phnum < 0xffff, so the table's size cannot overflow, but its offset
    // is the file's word.
    const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(ProgramHeader);
    if (header.e_phoff > fileSize || tableSize > fileSize - header.e_phoff) {
        return Refuse(path, Format("truncated: the program headers end at byte %llu of a file of %llu bytes",
                                   static_cast<unsigned long long>(header.e_phoff) +
                                       static_cast<unsigned long long>(tableSize),
                                   static_cast<unsigned long long>(fileSize)));
    }
    const Result<const unsigned char*> table = file.At(header.e_phoff, tableSize);
    if (!table) {
        return RefuseReadFailure(path, "the program headers", table.Reason());
    }
    bool loadable = false;
    for (std::size_t index = 0; index < header.e_phnum; ++index) {
        ProgramHeader segment;
        std::memcpy(&segment, *table + index * sizeof segment, sizeof segment);
        loadable = loadable || segment.p_type == PT_LOAD;
        // The loader maps every segment's file range; a page of it past the
        // end of the file faults when touched.
        if (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset) {
            return Refuse(path, Format("truncated: a segment ends at byte %llu of a file of %llu bytes",
                                       static_cast<unsigned long long>(segment.p_offset) +
                                           static_cast<unsigned long long>(segment.p_filesz),
                                       static_cast<unsigned long long>(fileSize)));
        }
    }
    return loadable ? StatusOk : Refuse(path, "no loadable segment");
}

// Everything the dynamic linker reads and trusts before the module's code
// runs, for the machines whose loaders the rules know; elsewhere only that
// the segments lie within the file.
bool StructureRulesApply() {
    return elfrules::KnowsMachine(hostMachine) && hostClass == ELFCLASS64 && hostByteOrder == ELFDATA2LSB;
}

// The program headers and segments too, with the same reasons as
// CheckSegments for what it checks.
qStatus CheckStructure(const char* path, elfrules::ModuleBytes& file, elfrules::ModuleFacts* facts) {
    // The check before dlopen wants only what the dependency walk needs.
    const std::string problem = elfrules::FindInconsistency(file, facts, elfrules::FactsWanted::Search);
    return problem.empty() ? StatusOk : Refuse(path, problem);
}

qStatus CheckOpenedModule(const char* path, int descriptor, const struct stat& opened,
                          elfrules::ModuleFacts* facts) {
    if (!S_ISREG(opened.st_mode)) {
        return RefuseNotRegular(path, opened.st_mode);
    }
    elfrules::ModuleBytes file = elfrules::ReadModuleBytes(descriptor, opened);
    const std::uint64_t fileSize = file.Size();
    ElfHeader header{};
    const std::size_t headerBytes = fileSize < sizeof header ? static_cast<std::size_t>(fileSize) : sizeof header;
    const Result<const unsigned char*> start = file.At(0, headerBytes);
    if (!start) {
        return RefuseReadFailure(path, "the ELF header", start.Reason());
    }
    std::memcpy(&header, *start, headerBytes);
    if (const qStatus status = CheckHeader(path, reinterpret_cast<const unsigned char*>(&header), fileSize);
        status != StatusOk) {
        return status;
    }
    if (!StructureRulesApply()) {
        if (facts != nullptr) {
            *facts = elfrules::ModuleFacts();  // nothing known of what it needs
        }
        return CheckSegments(path, file, header);
    }
    return CheckStructure(path, file, facts);
}

}  // namespace

qStatus CheckLoadableModule(const char* path) {
    struct stat target {};
    if (stat(path, &target) != 0) {
        return RefuseUnreachable(path, errno);
    }
    return CheckLoadableModule(path, target);
}

qStatus CheckLoadableModule(const char* path, const struct stat& target) {
    if (!S_ISREG(target.st_mode)) {
        return RefuseNotRegular(path, target.st_mode);
    }
    const ReadOnlyFile file(path);
    if (!file.IsOpen()) {
        return Refuse(path, SystemText(errno));
    }
    struct stat opened {};
    if (fstat(file.Descriptor(), &opened) != 0) {
        return Refuse(path, SystemText(errno));
    }
    return CheckOpenedModule(path, file.Descriptor(), opened, nullptr);
}

qStatus CheckLoadableModule(const char* path, int descriptor, const struct stat& opened,
                            elfrules::ModuleFacts* facts) {
    return CheckOpenedModule(path, descriptor, opened, facts);
}

}  // namespace qapi
