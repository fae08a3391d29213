// orvplugin-probe [--early] [--no-trust-check] [--keys DIR]
// [--signature-policy N] PATH: what the crash journal
// starts, in a process of its own, to see whether a file that a host was in
// when it died of an unknown cause kills the process that loads it. It loads
// the file as a host would (or opens it as an early plugin), with the trust
// check off when the host has it off, prints "survived" and ends at once,
// running no unload: a death while unloading never quarantines.
#include <OrvApi/Logging.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    bool early = false;
    bool trustCheck = true;
    const char* keys = nullptr;
    int policy = SignatureOff;
    int at = 1;
    for (; at < argc - 1; ++at) {
        if (std::strcmp(argv[at], "--early") == 0) {
            early = true;
        } else if (std::strcmp(argv[at], "--no-trust-check") == 0) {
            trustCheck = false;
        } else if (std::strcmp(argv[at], "--keys") == 0 && at + 2 < argc) {
            keys = argv[++at];
        } else if (std::strcmp(argv[at], "--signature-policy") == 0 && at + 2 < argc) {
            policy = std::atoi(argv[++at]);
        } else {
            break;
        }
    }
    if (at != argc - 1) {
        std::fprintf(stderr,
                     "usage: orvplugin-probe [--early] [--no-trust-check] [--keys DIR] [--signature-policy N] PATH\n");
        return 2;
    }
    const char* path = argv[at];
    // A host killed while it waits for the probe (a service manager's stop)
    // takes the probe with it, rather than leave a hanging plugin running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    qDynamicLib_SetTrustCheck(trustCheck ? 1 : 0);
    if (keys != nullptr) {
        qDynamicLib_SetKeyDirectory(keys);
    }
    if (policy != SignatureOff) {
        // Failing to load libcrypto fails every check: the file is then
        // refused here, as the host would refuse it.
        qDynamicLib_SetSignaturePolicy(policy);
    }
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
