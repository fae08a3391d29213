// What both benchmark hosts print, one line on standard output, so that
// bench/run can read the two alike:
//   loaded=<modules> plugins=<objects> elapsed_ns=<load to teardown> maxrss_kb=<peak>
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace bench {

// The host information both hosts hand to every plugin.
inline constexpr const char* HostAppVersion = "8.5.62.52";
inline constexpr const char* HostAppReleaseType = "Release";

using Clock = std::chrono::steady_clock;

// The peak resident memory of this process's own address space. getrusage
// would not do: across exec Linux keeps the peak of the process that forked
// this one, so every host would report at least the spawning runner's size.
inline long PeakResidentKiB() {
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        long peak = -1;
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) {
                break;
            }
        }
        std::fclose(status);
        if (peak >= 0) {
            return peak;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline int Report(std::size_t loaded, std::size_t plugins, Clock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    std::printf("loaded=%zu plugins=%zu elapsed_ns=%lld maxrss_kb=%ld\n", loaded, plugins,
                static_cast<long long>(elapsed.count()), PeakResidentKiB());
    return 0;
}

// Failures go to standard output: the runs send standard error to /dev/null.
inline int Fail(const char* what, const char* detail) {
    std::printf("FAILED: %s: %s\n", what, detail != nullptr ? detail : "");
    return 1;
}

}  // namespace bench
