// Tells a plugin's death from an outside kill when nothing was recorded:
// the file is opened once more in a separate process, started with
// posix_spawn (a fork of a host with threads could hang on a lock another
// thread held), and the death counts only when that process dies too.
#pragma once

#include <cstdint>
#include <string>

namespace OrvPlugin::journal {

struct ProbeResult {
    enum class Outcome {
        Survived,
        Died,
        // The probe could not run: missing, not executable, refused, no
        // process or pipe to be had, or its end taken by another waiter.
        Unavailable,
        // Still running when `limit` ran out, short of the probe's own limit:
        // it was ended, and tells nothing.
        CutShort,
    };
    Outcome outcome = Outcome::Unavailable;
    std::uint32_t signal = 0;  // what ended a probe that died by a signal
    std::string description;   // how it ended, or why there was no probe
};

// How long one probe may run before it counts as dead: a good plugin loads
// in milliseconds, and one that takes this long, even on a loaded machine,
// would have stopped the host's start as well.
inline constexpr std::int64_t ProbeLimitMilliseconds = 5000;

// Loads `path` in the probe program as a plugin (or, `early`, opens it as
// an early plugin) and waits for it to end, up to `limitMilliseconds` (at
// most ProbeLimitMilliseconds). The probe runs in a process group of its
// own, and the whole group is killed when it ends or at the limit, so that
// no process a plugin started in it is left behind; its answer is what it
// wrote before it ended, whoever still holds the pipe.
ProbeResult ProbeFile(const std::string& path, bool early, std::int64_t limitMilliseconds);

}  // namespace OrvPlugin::journal
