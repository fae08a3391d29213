// The module file as the rules read it, and what a tool reads of it.
#include "modulecheck/elf/ElfRules.h"
#include "modulecheck/elf/rules/Reading.h"
#include "platform/FileAccess.h"
#include "platform/SystemText.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

ModuleFile::ModuleFile(const char* path) noexcept
    : owned_(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)), descriptor_(owned_.Get()) {}

bool ModuleFile::ReadAt(void* into, std::size_t size, std::uint64_t offset) const noexcept {
    const ssize_t got = ReadUpTo(descriptor_, into, size, offset);
    if (got >= 0 && static_cast<std::size_t>(got) != size) {
        errno = 0;
    }
    return got >= 0 && static_cast<std::size_t>(got) == size;
}

namespace {

std::uint16_t Half(const unsigned char* bytes, unsigned char byteOrder) {
    return byteOrder == ELFDATA2MSB ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1])
                                    : static_cast<std::uint16_t>(bytes[1] << 8 | bytes[0]);
}

// The machine and type sit at the same place in every class.
bool ReadIdentity(const unsigned char* bytes, std::size_t size, ModuleReading& reading) {
    if (size < SELFMAG || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) {
        reading.error = "not an ELF file";
        return false;
    }
    static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
    static_assert(offsetof(Elf32_Ehdr, e_type) == offsetof(Elf64_Ehdr, e_type));
    if (size < offsetof(Elf64_Ehdr, e_machine) + sizeof(Elf64_Half)) {
        reading.error = Text("truncated: the ELF header ends at byte %zu of a file of %zu bytes",
                             sizeof(Elf64_Ehdr), size);
        return false;
    }
    reading.elfClass = bytes[EI_CLASS];
    reading.byteOrder = bytes[EI_DATA];
    reading.machine = Half(bytes + offsetof(Elf64_Ehdr, e_machine), reading.byteOrder);
    reading.type = Half(bytes + offsetof(Elf64_Ehdr, e_type), reading.byteOrder);
    return true;
}

// The identification the dynamic linker demands before it maps anything,
// worded as it refuses a file.
std::string FindHeaderProblem(const Elf64_Ehdr& header) {
    if (header.e_ident[EI_VERSION] != EV_CURRENT) {
        return Text("unknown ELF version %u", header.e_ident[EI_VERSION]);
    }
    const unsigned char abi = header.e_ident[EI_OSABI];
    if (abi != ELFOSABI_SYSV && abi != ELFOSABI_GNU) {
        return "ELF file OS ABI invalid";
    }
    if (header.e_ident[EI_ABIVERSION] != 0) {
        return "ELF file ABI version invalid";
    }
    for (std::size_t i = EI_PAD; i < EI_NIDENT; ++i) {
        if (header.e_ident[i] != 0) {
            return "nonzero padding in e_ident";
        }
    }
    if (header.e_version != EV_CURRENT) {
        return "ELF file version does not match current one";
    }
    return std::string();
}

}  // namespace

ModuleReading ReadModule(const char* path) {
    ModuleReading reading;
    const ModuleFile file(path);
    struct stat opened {};
    if (!file.IsOpen() || fstat(file.Descriptor(), &opened) != 0) {
        reading.error = SystemText(errno);
        return reading;
    }
    if (S_ISDIR(opened.st_mode) || !S_ISREG(opened.st_mode)) {
        reading.error = S_ISDIR(opened.st_mode) ? "a directory, not a file" : "not a regular file";
        return reading;
    }
    const auto fileSize = static_cast<std::uint64_t>(opened.st_size);
    unsigned char start[4096];
    const std::size_t startSize = fileSize < sizeof start ? static_cast<std::size_t>(fileSize) : sizeof start;
    if (startSize > 0 && !file.ReadAt(start, startSize, 0)) {
        reading.error = ReadFailure("the ELF header", errno);
        return reading;
    }
    if (!ReadIdentity(start, startSize, reading)) {
        return reading;
    }
    reading.structureChecked = reading.elfClass == ELFCLASS64 && reading.byteOrder == ELFDATA2LSB &&
                               KnowsMachine(reading.machine) && startSize >= sizeof(Elf64_Ehdr);
    if (reading.structureChecked) {
        reading.problems = FindInconsistencies(file, fileSize, start, startSize, &reading.facts);
        Elf64_Ehdr header;
        std::memcpy(&header, start, sizeof header);
        reading.headerProblem = FindHeaderProblem(header);
    }
    return reading;
}

}  // namespace elfrules
}  // namespace qapi
