/*
 * Opens a module, filters out what the structure rules are not meant for, and passes the rest to
 * qapi::elfrules::FindInconsistency. That function gets the first bytes in a buffer and reads
 * further ones through DescriptorReader. An empty result therefore means either no inconsistency
 * or a file to which the rules were not applied.
 */
#include "StructureCheck.h"

#include "ElfRules.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Inspect {
namespace {

class DescriptorReader final : public qapi::elfrules::FileReader {
public:
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    explicit DescriptorReader(const std::string& path)
        : descriptor_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {}
    // A copy would close the same descriptor a second time.
    DescriptorReader(const DescriptorReader&) = delete;
    DescriptorReader& operator=(const DescriptorReader&) = delete;
    ~DescriptorReader() {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
    }

    int Descriptor() const { return descriptor_; }

    // Succeeds only with all `size` bytes. pread may return fewer: if 1000 of 4096 arrive, the
    // next turn asks for 3096 at an offset 1000 higher.
    bool ReadAt(void* into, std::size_t size, std::uint64_t offset) const noexcept override {
        auto* bytes = static_cast<unsigned char*>(into);
        while (size > 0) {
            const ssize_t got = pread(descriptor_, bytes, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // An errno of 0 tells end of file from a read error.
                errno = got == 0 ? 0 : errno;
                return false;
            }
            bytes += got;
            size -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return true;
    }

private:
    int descriptor_;
};

}  // namespace

std::string FindStructureProblem(const std::string& path) {
    const DescriptorReader file(path);
    struct stat status {};
    // fstat looks at the open descriptor, so the type and size belong to the file that is read,
    // even if the path is replaced meanwhile.
    if (file.Descriptor() < 0 || fstat(file.Descriptor(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::string();
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    unsigned char start[4096];
    const std::size_t startSize = size < sizeof start ? static_cast<std::size_t>(size) : sizeof start;
    if (startSize < sizeof(Elf64_Ehdr) || !file.ReadAt(start, startSize, 0)) {
        return std::string();
    }
    Elf64_Ehdr header;
    std::memcpy(&header, start, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_type != ET_DYN ||
        !qapi::elfrules::KnowsMachine(header.e_machine)) {
        return std::string();
    }
    return qapi::elfrules::FindInconsistency(file, size, start, startSize);
}

}  // namespace Inspect
