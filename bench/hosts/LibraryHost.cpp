// The library's start-up over the same modules as the floor: the plugin
// directory set, LoadAll under CheckMinimum, each record asked for its
// plugins once, and the manager destroyed. Records go to the default sink
// (standard error, which the runs send to /dev/null). With the environment
// variable BENCH_CRASH_JOURNAL set, the manager keeps its crash journal in
// that file, as a host that asks for one does (bench/journal-cost). With
// BENCH_SIGNATURE_KEYS set, it requires every module to be signed by a key
// in that directory, with BENCH_SIGNATURE_CACHE too keeping the verified
// files in that cache (bench/signature-cost). With BENCH_REFRESHES=K, it
// then calls Refresh K times over the unchanged directory and adds to its
// report the LoadAll's time, the median Refresh's, and what the Refreshes
// did that they must not: objects the dynamic linker added or removed,
// listeners told, entries not kept (bench/run --refresh-cost).
#include "HostReport.h"

#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// The dynamic linker's count of objects ever added and removed.
unsigned long long LinkerChanges() {
    unsigned long long changes = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            *static_cast<unsigned long long*>(out) = info->dlpi_adds + info->dlpi_subs;
            return 1;
        },
        &changes);
    return changes;
}

long long Nanoseconds(bench::Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// Refreshes the unchanged directory `count` times and prints what they cost.
int ReportRefreshes(OrvPlugin::PluginManager& manager, int count, long long loadAllNs) {
    std::size_t told = 0;
    manager.LoadEvent().push_back([&](const OrvPlugin::PluginLib&, OrvPlugin::PluginLibEvent) { ++told; });
    const unsigned long long linkerBefore = LinkerChanges();
    std::vector<long long> times;
    std::size_t notKept = 0;
    for (int round = 0; round < count; ++round) {
        const auto start = bench::Clock::now();
        const OrvPlugin::PluginRefresh refresh = manager.Refresh(OrvPlugin::CheckMinimum);
        times.push_back(Nanoseconds(bench::Clock::now() - start));
        notKept += refresh.added.size() + refresh.updated.size() + refresh.removed.size() + refresh.failed.size() +
                   (manager.Count() - refresh.kept.size());
    }
    std::sort(times.begin(), times.end());
    std::printf("loadall_ns=%lld refresh_ns=%lld refresh_linker=%llu refresh_told=%zu refresh_not_kept=%zu ",
                loadAllNs, times.empty() ? 0 : times[times.size() / 2], LinkerChanges() - linkerBefore, told,
                notKept);
    return 0;
}

}  // namespace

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
        const auto loadStart = bench::Clock::now();
        if (!manager.LoadAll(OrvPlugin::CheckMinimum)) {
            return bench::Fail("LoadAll", "a plugin failed to load");
        }
        if (const char* refreshes = std::getenv("BENCH_REFRESHES")) {
            ReportRefreshes(manager, std::atoi(refreshes), Nanoseconds(bench::Clock::now() - loadStart));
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
