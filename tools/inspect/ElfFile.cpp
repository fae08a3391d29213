/*
 * Opens a file with libelf and condenses it into one ElfFacts value. ReadElf turns away whatever
 * is not a regular ELF file, copies the header fields, then walks the sections and hands the
 * dynamic section and any wanted symbol tables to helpers. The helpers copy strings out of
 * libelf's memory, so the result outlives the handle and descriptor that close on return. Describe
 * and Compatible work on those facts without the file.
 */
#include "ElfFile.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace Inspect {
namespace {

// Closes the descriptor on every return path of ReadElf. Copying is deleted because two owners
// would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

struct ElfEnd {
    void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfEnd>;

std::string LibelfError() {
    const char* message = elf_errmsg(-1);
    return message != nullptr ? message : "unknown libelf error";
}

// Keeps empty entries: "/a::/b" gives "/a", "" and "/b", and an empty text gives one empty entry.
std::vector<std::string> SplitPathList(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t colon = text.find(':', begin);
        parts.push_back(text.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin));
        if (colon == std::string::npos) {
            return parts;
        }
        begin = colon + 1;
    }
}

// The table argument is the string table's section index, which both callers take from sh_link.
// Where elf_strptr finds no string, the result is empty, so one broken entry does not stop the
// reading.
std::string StringAt(Elf* elf, std::size_t table, std::uint64_t offset) {
    const char* text = elf_strptr(elf, table, offset);
    return text != nullptr ? text : "";
}

void ReadDynamic(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, ElfFacts& facts) {
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) {
        return;
    }
    facts.hasDynamicSection = true;
    // When sh_entsize is 0, libelf's entry size for the file's class stands in: 16 bytes for a
    // 64-bit file, so a section of 480 bytes makes 30 entries.
    const std::size_t entrySize = header.sh_entsize != 0 ? header.sh_entsize : gelf_fsize(elf, ELF_T_DYN, 1, EV_CURRENT);
    const std::size_t count = entrySize != 0 ? header.sh_size / entrySize : 0;
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Dyn entry;
        // DT_NULL ends the table, and the section can hold padding entries behind it, so the count
        // is an upper limit.
        if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr || entry.d_tag == DT_NULL) {
            break;
        }
        switch (entry.d_tag) {
        case DT_NEEDED:
            facts.needed.push_back(StringAt(elf, header.sh_link, entry.d_un.d_val));
            break;
        case DT_SONAME:
            facts.soname = StringAt(elf, header.sh_link, entry.d_un.d_val);
            break;
        case DT_RPATH:
            facts.rpath = SplitPathList(StringAt(elf, header.sh_link, entry.d_un.d_val));
            break;
        case DT_RUNPATH:
            facts.runpath = SplitPathList(StringAt(elf, header.sh_link, entry.d_un.d_val));
            break;
        case DT_FLAGS_1:
            // Both flags sit in the one DT_FLAGS_1 word. The PIE bit is kept because such an
            // executable has file type ET_DYN, just like a shared object.
            facts.positionIndependentExecutable = (entry.d_un.d_val & DF_1_PIE) != 0;
            facts.noDelete = (entry.d_un.d_val & DF_1_NODELETE) != 0;
            break;
        default:
            break;
        }
    }
}

// Serves the dynamic and the static symbol table alike, since they share one entry layout. A zero
// entry size is refused because it is the divisor below.
void ReadSymbols(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, std::vector<ElfSymbol>& symbols) {
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || header.sh_entsize == 0) {
        return;
    }
    const std::size_t count = header.sh_size / header.sh_entsize;
    for (std::size_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
        GElf_Sym symbol;
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) {
            break;
        }
        ElfSymbol read;
        read.name = StringAt(elf, header.sh_link, symbol.st_name);
        read.defined = symbol.st_shndx != SHN_UNDEF;
        read.binding = GELF_ST_BIND(symbol.st_info);
        read.type = GELF_ST_TYPE(symbol.st_info);
        read.visibility = GELF_ST_VISIBILITY(symbol.st_other);
        symbols.push_back(std::move(read));
    }
}

}  // namespace

std::optional<ElfFacts> ReadElf(const std::string& path, bool symbols, ElfReadError& error) {
    // libelf requires this version handshake before elf_begin, which fails without it.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error.message = "libelf is out of date: " + LibelfError();
        return std::nullopt;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        error.message = std::strerror(errno);
        return std::nullopt;
    }
    // Checked before the open, because opening a FIFO for reading would block until a writer
    // appears. stat follows symbolic links, so a link to a regular file passes.
    if (!S_ISREG(status.st_mode)) {
        error.message = S_ISDIR(status.st_mode) ? "a directory, not a file" : "not a regular file";
        return std::nullopt;
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        error.message = std::strerror(errno);
        return std::nullopt;
    }
    // Declared after fd, so it is destroyed first and elf_end runs while the descriptor is still
    // open.
    ElfHandle elf(elf_begin(fd.Get(), ELF_C_READ, nullptr));
    if (!elf) {
        error.message = "cannot be read as ELF: " + LibelfError();
        return std::nullopt;
    }
    // elf_begin also yields a handle for an archive or for unrecognised content, so the kind is
    // settled before the header is read.
    switch (elf_kind(elf.get())) {
    case ELF_K_ELF:
        break;
    case ELF_K_AR:
        error.message = "a static archive (ar), not a shared object: it cannot be loaded";
        return std::nullopt;
    default:
        error.message = "not an ELF file";
        return std::nullopt;
    }
    GElf_Ehdr header;
    if (gelf_getehdr(elf.get(), &header) == nullptr) {
        error.message = "a damaged ELF header: " + LibelfError();
        return std::nullopt;
    }
    ElfFacts facts;
    facts.elfClass = gelf_getclass(elf.get()) == ELFCLASS32 ? 32 : 64;
    facts.littleEndian = header.e_ident[EI_DATA] == ELFDATA2LSB;
    facts.machine = header.e_machine;
    facts.fileType = header.e_type;
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
         section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr sectionHeader;
        // An unreadable section header costs that section alone; the facts from the others are
        // kept.
        if (gelf_getshdr(section, &sectionHeader) == nullptr) {
            continue;
        }
        if (sectionHeader.sh_type == SHT_DYNAMIC) {
            ReadDynamic(elf.get(), section, sectionHeader, facts);
        } else if (symbols && sectionHeader.sh_type == SHT_DYNSYM) {
            ReadSymbols(elf.get(), section, sectionHeader, facts.dynamicSymbols);
        } else if (symbols && sectionHeader.sh_type == SHT_SYMTAB) {
            ReadSymbols(elf.get(), section, sectionHeader, facts.staticSymbols);
        }
    }
    return facts;
}

std::string MachineName(unsigned machine) {
    switch (machine) {
    case EM_X86_64:
        return "x86-64";
    case EM_AARCH64:
        return "AArch64";
    case EM_ARM:
        return "ARM";
    case EM_386:
        return "i386";
    case EM_RISCV:
        return "RISC-V";
    case EM_PPC64:
        return "PowerPC64";
    case EM_PPC:
        return "PowerPC";
    case EM_S390:
        return "S/390";
    case EM_MIPS:
        return "MIPS";
#ifdef EM_LOONGARCH
    case EM_LOONGARCH:
        return "LoongArch";
#endif
    default:
        return "machine " + std::to_string(machine);
    }
}

std::string Describe(const ElfFacts& facts) {
    std::string kind;
    switch (facts.fileType) {
    // The PIE flag stays false without a DT_FLAGS_1 entry, so an ET_DYN file lacking that entry is
    // described as a shared object.
    case ET_DYN:
        kind = facts.positionIndependentExecutable ? "position-independent executable" : "shared object";
        break;
    case ET_EXEC:
        kind = "executable";
        break;
    case ET_REL:
        kind = "relocatable object";
        break;
    case ET_CORE:
        kind = "core dump";
        break;
    default:
        kind = "file of type " + std::to_string(facts.fileType);
        break;
    }
    return "ELF " + std::to_string(facts.elfClass) + "-bit " + (facts.littleEndian ? "little" : "big") +
           "-endian " + kind + ", " + MachineName(facts.machine);
}

// The file type is not compared here; LibrarySearch::Usable tests for ET_DYN on its own.
bool Compatible(const ElfFacts& object, const ElfFacts& candidate) {
    return object.elfClass == candidate.elfClass && object.littleEndian == candidate.littleEndian &&
           object.machine == candidate.machine;
}

}  // namespace Inspect
