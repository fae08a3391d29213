// What the exhaustion and long-run tests share beyond the common test
// support: the process's view of which modules are open, and logging that
// is silenced without allocating.
#pragma once

#include <OrvApi/Logging.h>

#include <string>

namespace Exhaustion {

// Whether the dynamic linker has the module at `path` loaded, asked without
// loading it.
bool IsModuleOpen(const std::string& path);

// Discards every log record while it lives. The sink it installs neither
// allocates nor writes, so that it stays out of the allocations these tests
// count and fail; a capturing sink would allocate for every record.
class SilentLog {
public:
    SilentLog();
    ~SilentLog();
    SilentLog(const SilentLog&) = delete;
    SilentLog& operator=(const SilentLog&) = delete;

private:
    Orv::Logging::Sink previous_;
};

}  // namespace Exhaustion
