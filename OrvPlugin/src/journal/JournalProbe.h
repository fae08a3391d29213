// Tells a plugin's death from an outside kill when nothing was recorded:
// the file is opened once more in a separate process, started with
// posix_spawn (a fork of a host with threads could hang on a lock another
// thread held), and the death counts only when that process dies too.
#pragma once

#include <cstdint>
#include <string>

namespace OrvPlugin::journal {

struct ProbeResult {
    enum class Outcome { Survived, Died, Unavailable };
    Outcome outcome = Outcome::Unavailable;
    std::uint32_t signal = 0;  // what ended a probe that died by a signal
    std::string description;   // how it ended, or why there was no probe
};

// Loads `path` in the probe program as a plugin (or, `early`, opens it as
// an early plugin) and waits for it a bounded time; a probe that gives no
// answer in time is killed and counts as dead.
ProbeResult ProbeFile(const std::string& path, bool early);

}  // namespace OrvPlugin::journal
