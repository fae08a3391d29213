// orvplugin-probe [--early] PATH: what the crash journal starts, in a process
// of its own, to see whether a file that a host was in when it died of an
// unknown cause kills the process that loads it. It loads the file as a host
// would (or opens it as an early plugin), prints "survived" and ends at once,
// running no unload: a death while unloading never quarantines.
#include <OrvApi/Logging.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Ends before any destructor could unload what was loaded.
[[noreturn]] void Survived() {
    std::fputs("survived\n", stdout);
    std::fflush(stdout);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool early = argc == 3 && std::strcmp(argv[1], "--early") == 0;
    if (argc != (early ? 3 : 2)) {
        std::fprintf(stderr, "usage: orvplugin-probe [--early] PATH\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    Orv::Logging::SetSink([](const Orv::Logging::Record&) {});
    if (early) {
        void* library = nullptr;
        static_cast<void>(qDynamicLib_Construct(&library, path, qAllocator_Application()));
        Survived();
    }
    OrvPlugin::PluginManager manager;
    try {
        manager.Load(path, OrvPlugin::AllowAll);
    } catch (const std::exception&) {
        // A refusal is no death.
    }
    Survived();
}
