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

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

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

qStatus RefuseReadFailure(const char* path, int error, const char* what) {
    return Refuse(path, std::string("cannot read ") + what + ": " +
                            (error != 0 ? SystemText(error) : std::string("the file ended")));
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

// Program header tables up to this many entries are checked on the stack.
constexpr std::size_t stackSegments = 32;

// Only used where the structure rules do not know the host's machine.
[[maybe_unused]] qStatus CheckSegments(const char* path, const ReadOnlyFile& file, const ElfHeader& header,
                                       std::uint64_t fileSize, const FileStart& start) {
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
    ProgramHeader stackTable[stackSegments];
    std::vector<ProgramHeader> heapTable;
    ProgramHeader* segments = stackTable;
    if (header.e_phnum > stackSegments) {
        heapTable.resize(header.e_phnum);
        segments = heapTable.data();
    }
    if (header.e_phoff + tableSize <= start.size) {
        std::memcpy(segments, start.bytes + header.e_phoff, static_cast<std::size_t>(tableSize));
    } else if (!file.ReadAt(segments, tableSize, header.e_phoff)) {
        return RefuseReadFailure(path, errno, "the program headers");
    }
    bool loadable = false;
    for (std::size_t index = 0; index < header.e_phnum; ++index) {
        const ProgramHeader& segment = segments[index];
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
qStatus CheckStructure(const char* path, const ReadOnlyFile& file, std::uint64_t fileSize, const FileStart& start,
                       const ElfHeader& header, elfrules::ModuleFacts* facts) {
    // The check before dlopen wants only what the dependency walk needs.
    constexpr auto wanted = elfrules::FactsWanted::Search;
    const Outcome consistent =
        start.size >= sizeof header
            ? elfrules::FindInconsistency(file, fileSize, start.bytes, start.size, facts, wanted)
            : elfrules::FindInconsistency(file, fileSize, reinterpret_cast<const unsigned char*>(&header),
                                          sizeof header, facts, wanted);
    return consistent ? StatusOk : Refuse(path, consistent.Reason());
}

qStatus CheckOpenedModule(const char* path, const ReadOnlyFile& file, const struct stat& opened,
                          elfrules::ModuleFacts* facts) {
    if (!S_ISREG(opened.st_mode)) {
        return RefuseNotRegular(path, opened.st_mode);
    }
    const auto fileSize = static_cast<std::uint64_t>(opened.st_size);

    // One read for the header and, mostly, the program headers; should it
    // come up short, each part is read on its own as if it had not been
    // tried, so that a failure names the part it hit.
    FileStart start(fileSize);
    if (start.capacity > 0 && file.ReadAt(start.bytes, start.capacity, 0)) {
        start.size = start.capacity;
    }
    ElfHeader header{};
    const std::size_t headerBytes = fileSize < sizeof header ? static_cast<std::size_t>(fileSize) : sizeof header;
    if (start.size >= headerBytes) {
        std::memcpy(&header, start.bytes, headerBytes);
    } else if (!file.ReadAt(&header, headerBytes, 0)) {
        return RefuseReadFailure(path, errno, "the ELF header");
    }
    if (const qStatus status = CheckHeader(path, reinterpret_cast<const unsigned char*>(&header), fileSize);
        status != StatusOk) {
        return status;
    }
    if (!StructureRulesApply()) {
        if (facts != nullptr) {
            *facts = elfrules::ModuleFacts();  // nothing known of what it needs
        }
        return CheckSegments(path, file, header, fileSize, start);
    }
    return CheckStructure(path, file, fileSize, start, header, facts);
}

}  // namespace

qStatus CheckLoadableModule(const char* path) {
    struct stat target {};
    if (stat(path, &target) != 0) {
        return RefuseUnreachable(path, errno);
    }
    return CheckLoadableModule(path, target);
}

Result<OpenedFile> OpenForCheck(const char* path) {
    struct stat target {};
    if (stat(path, &target) != 0) {
        RefuseUnreachable(path, errno);
        return KeptFailure();
    }
    if (!S_ISREG(target.st_mode)) {
        RefuseNotRegular(path, target.st_mode);
        return KeptFailure();
    }
    OpenedFile opened{Descriptor(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)), {}};
    if (!opened.descriptor.IsOpen() || fstat(opened.descriptor.Get(), &opened.status) != 0) {
        Refuse(path, SystemText(errno));
        return KeptFailure();
    }
    return opened;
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
    return CheckOpenedModule(path, file, opened, nullptr);
}

qStatus CheckLoadableModule(const char* path, int descriptor, const struct stat& opened,
                            elfrules::ModuleFacts* facts) {
    return CheckOpenedModule(path, ReadOnlyFile(descriptor), opened, facts);
}

}  // namespace qapi
