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

inline int Report(std::size_t loaded, std::size_t plugins, Clock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("loaded=%zu plugins=%zu elapsed_ns=%lld maxrss_kb=%ld\n", loaded, plugins,
                static_cast<long long>(elapsed.count()), usage.ru_maxrss);
    return 0;
}

// Failures go to standard output: the runs send standard error to /dev/null.
inline int Fail(const char* what, const char* detail) {
    std::printf("FAILED: %s: %s\n", what, detail != nullptr ? detail : "");
    return 1;
}

}  // namespace bench
