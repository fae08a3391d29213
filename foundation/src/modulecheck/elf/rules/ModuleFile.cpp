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


Result<ModuleReading> ReadModule(const char* path) {
    const ModuleFile file(path);
    struct stat opened {};
    if (!file.IsOpen() || fstat(file.Descriptor(), &opened) != 0) {
        return Refusal(SystemText(errno));
    }
    if (S_ISDIR(opened.st_mode) || !S_ISREG(opened.st_mode)) {
        return Refusal(S_ISDIR(opened.st_mode) ? "a directory, not a file" : "not a regular file");
    }
    const auto fileSize = static_cast<std::uint64_t>(opened.st_size);
    unsigned char start[4096];
    const std::size_t startSize = fileSize < sizeof start ? static_cast<std::size_t>(fileSize) : sizeof start;
    if (startSize > 0 && !file.ReadAt(start, startSize, 0)) {
        return Refusal(ReadFailure("the ELF header", errno));
    }
    Result<ElfIdentity> identity = ReadIdentity(start, startSize, fileSize);
    if (!identity) {
        return identity.TakeFailure();
    }
    ModuleReading reading;
    reading.identity = *identity;
    reading.structureChecked = identity->elfClass == ELFCLASS64 && identity->byteOrder == ELFDATA2LSB &&
                               KnowsMachine(identity->machine);
    if (reading.structureChecked) {
        reading.problems = FindInconsistencies(file, fileSize, start, startSize, &reading.facts);
    } else {
        reading.problems =
            FindHeaderAndSegmentProblems(file, fileSize, start, startSize, BuiltFor::ItsOwnMachine);
    }
    return reading;
}

}  // namespace elfrules
}  // namespace qapi
