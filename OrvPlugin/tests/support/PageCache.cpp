#include "PageCache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace TestSupport {

namespace {

class OpenFile {
public:
    explicit OpenFile(const std::string& path) : descriptor_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
    }
    int Descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

}  // namespace

bool DropFromPageCache(const std::string& path) {
    const OpenFile file(path);
    // Dirty pages are not dropped: a fresh copy is written back first.
    return file.Descriptor() >= 0 && fdatasync(file.Descriptor()) == 0 &&
           posix_fadvise(file.Descriptor(), 0, 0, POSIX_FADV_DONTNEED) == 0;
}

// qemu-user backs a mapping that allows no access with no file at all, so
// mincore sees none of its pages; under emulation, where valgrind does not
// run, the mapping may be read.
constexpr int ResidencyProtection() {
#ifdef ORVPLUGIN_TESTS_UNDER_EMULATOR
    return PROT_READ;
#else
    return PROT_NONE;
#endif
}

std::size_t ResidentPages(const std::string& path) {
    const OpenFile file(path);
    struct stat status {};
    if (file.Descriptor() < 0 || fstat(file.Descriptor(), &status) != 0 || status.st_size == 0) {
        return 0;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // Mapping does not bring pages in; only touching them would. Nor can
    // this one be read: under valgrind, a readable mapping makes it read the
    // file's first pages to look for debugging information.
    void* mapped = mmap(nullptr, size, ResidencyProtection(), MAP_SHARED, file.Descriptor(), 0);
    if (mapped == MAP_FAILED) {
        return 0;
    }
    const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((size + pageSize - 1) / pageSize);
    std::size_t resident = 0;
    if (mincore(mapped, size, pages.data()) == 0) {
        for (const unsigned char page : pages) {
            resident += page & 1u;
        }
    }
    munmap(mapped, size);
    return resident;
}

}  // namespace TestSupport
