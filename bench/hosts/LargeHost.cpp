// One open of the large module, timed: with a bare dlopen (RTLD_NOW |
// RTLD_LOCAL) or with qDynamicLib_Construct, which checks the file's trust
// and structure first. Both run in this one executable, which links the
// foundation either way, so only the open itself differs.
//   bench_large dlopen|construct <module>
#include "HostReport.h"

#include <qApi/qApi.h>

#include <dlfcn.h>

#include <cstring>

int main(int argc, char** argv) {
    const bool construct = argc == 3 && std::strcmp(argv[1], "construct") == 0;
    if (argc != 3 || (!construct && std::strcmp(argv[1], "dlopen") != 0)) {
        return bench::Fail("usage", "bench_large dlopen|construct <module>");
    }
    const char* path = argv[2];
    const auto start = bench::Clock::now();
    if (construct) {
        void* library = nullptr;
        if (qDynamicLib_Construct(&library, path, qAllocator_Application()) != StatusOk) {
            return bench::Fail("qDynamicLib_Construct", qError_Reason());
        }
        const int reported = bench::Report(1, 0, start);
        xqObject_DestroyImpl(library, 1);
        return reported;
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return bench::Fail("dlopen", dlerror());
    }
    const int reported = bench::Report(1, 0, start);
    dlclose(handle);
    return reported;
}
