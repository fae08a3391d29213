// Drops files from the page cache and counts what of them is still there, so
// that bench/run can start a host as a device starts one at boot: with its
// plugin modules, the three libraries and the executables on storage only.
// The tests' own page-cache helpers do the work.
//
//   bench_page_cache drop FILE...    write back, drop, then count
//   bench_page_cache count FILE...   count only
//
// Prints "files=<n> resident=<pages still in the page cache>" and fails when
// a file cannot be dropped. A page stays while anyone maps it, which the
// count shows.
#include <support/PageCache.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool drop = argc >= 2 && std::strcmp(argv[1], "drop") == 0;
    if (argc < 2 || (!drop && std::strcmp(argv[1], "count") != 0)) {
        std::fprintf(stderr, "usage: bench_page_cache drop|count FILE...\n");
        return 2;
    }
    std::size_t resident = 0;
    for (int index = 2; index < argc; ++index) {
        if (drop && !TestSupport::DropFromPageCache(argv[index])) {
            std::fprintf(stderr, "bench_page_cache: cannot drop %s\n", argv[index]);
            return 1;
        }
        resident += TestSupport::ResidentPages(argv[index]);
    }
    std::printf("files=%d resident=%zu\n", argc - 2, resident);
    return 0;
}
