// Drops files from the page cache and counts what of them is still there, so
// that bench/run can start a host as a device starts one at boot: with its
// plugin modules, the three libraries and the executables on storage only.
//
//   bench_page_cache drop FILE...    write back, drop, then count
//   bench_page_cache count FILE...   count only
//
// Prints "files=<n> pages=<pages in the cache> resident=<of them>" and fails
// when a file cannot be opened. A page stays while anyone maps it, which the
// count shows.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

class OpenFile {
public:
    explicit OpenFile(const char* path) : descriptor_(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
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

struct Count {
    std::size_t pages = 0;
    std::size_t resident = 0;
};

bool CountResident(int descriptor, Count& count) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size == 0) {
        return true;
    }
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((size + pageSize - 1) / pageSize);
    const bool counted = mincore(mapped, size, pages.data()) == 0;
    munmap(mapped, size);
    count.pages += pages.size();
    for (const unsigned char page : pages) {
        count.resident += page & 1u;
    }
    return counted;
}

bool Drop(int descriptor) {
    // Dirty pages are not dropped: a freshly built file is written back first.
    return fdatasync(descriptor) == 0 && posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool drop = argc >= 2 && std::strcmp(argv[1], "drop") == 0;
    if (argc < 2 || (!drop && std::strcmp(argv[1], "count") != 0)) {
        std::fprintf(stderr, "usage: bench_page_cache drop|count FILE...\n");
        return 2;
    }
    Count count;
    for (int index = 2; index < argc; ++index) {
        const OpenFile file(argv[index]);
        if (file.Descriptor() < 0 || (drop && !Drop(file.Descriptor())) || !CountResident(file.Descriptor(), count)) {
            std::fprintf(stderr, "bench_page_cache: %s: %s\n", argv[index], std::strerror(errno));
            return 1;
        }
    }
    std::printf("files=%d pages=%zu resident=%zu\n", argc - 2, count.pages, count.resident);
    return 0;
}
