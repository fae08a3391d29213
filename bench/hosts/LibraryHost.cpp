// The library's start-up over the same modules as the floor: the plugin
// directory set, LoadAll under CheckMinimum, each record asked for its
// plugins once, and the manager destroyed. Records go to the default sink
// (standard error, which the runs send to /dev/null). With the environment
// variable BENCH_CRASH_JOURNAL set, the manager keeps its crash journal in
// that file, as a host that asks for one does (bench/journal-cost). With
// BENCH_SIGNATURE_KEYS set, it requires every module to be signed by a key
// in that directory, with BENCH_SIGNATURE_CACHE too keeping the verified
// files in that cache (bench/signature-cost).
#include "HostReport.h"

#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        return bench::Fail("usage", "bench_library <plugin directory>");
    }
    // bench/run --trust-cost compares the same start-up with the library's
    // trust check turned off.
    const char* trust = std::getenv("ORVPLUGIN_BENCH_TRUST_CHECK");
    if (trust != nullptr && std::string(trust) == "off") {
        qDynamicLib_SetTrustCheck(0);
    }
    if (const char* cache = std::getenv("BENCH_SIGNATURE_CACHE")) {
        if (qDynamicLib_SetSignatureCache(cache) != StatusOk) {
            return bench::Fail("signature cache", qError_Reason());
        }
    }
    if (const char* keys = std::getenv("BENCH_SIGNATURE_KEYS")) {
        if (qDynamicLib_SetKeyDirectory(keys) != StatusOk ||
            qDynamicLib_SetSignaturePolicy(SignatureRequire) != StatusOk) {
            return bench::Fail("signature policy", qError_Reason());
        }
    }
    const auto start = bench::Clock::now();
    if (qDirectory_SetPlugin(argv[1]) != StatusOk) {
        return bench::Fail("qDirectory_SetPlugin", qError_Reason());
    }
    std::size_t loaded = 0;
    std::size_t plugins = 0;
    try {
        OrvPlugin::PluginManager manager;
        if (const char* journal = std::getenv("BENCH_CRASH_JOURNAL")) {
            manager.SetCrashJournal(journal);
        }
        manager.SetHostAppVersion(bench::HostAppVersion);
        manager.SetHostAppReleaseType(bench::HostAppReleaseType);
        if (!manager.LoadAll(OrvPlugin::CheckMinimum)) {
            return bench::Fail("LoadAll", "a plugin failed to load");
        }
        const std::string type = "BenchPlugin";
        loaded = manager.Count();
        for (std::uint64_t index = 0; index < manager.Count(); ++index) {
            plugins += manager.At(index)->PluginsByType(type).size();
        }
    } catch (const std::exception& e) {
        return bench::Fail("exception", e.what());
    }
    return bench::Report(loaded, plugins, start);
}
