// Collects every log record while it lives, instead of letting the default
// sink write them to standard error: the report shows them where they
// belong, and --verbose shows them all.
#pragma once

#include "ExceptionChain.h"

#include <OrvApi/Logging.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Inspect {

using Records = std::vector<Orv::Logging::Record>;

// A record, and the exception that was being handled when it was written:
// a failure that the library catches and logs (LoadEarlyPlugins goes on
// after one) reaches the report whole. Empty but for error records.
struct CapturedRecord {
    Orv::Logging::Record record;
    ExceptionChain handling;
};

// Plugins may log from threads of their own, so every reading is a copy
// taken under the capture's lock.
class LogCapture {
public:
    LogCapture();
    // Puts the previous sink back.
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::size_t Size() const;
    // The records from index `first` on.
    std::vector<CapturedRecord> Since(std::size_t first) const;
    Records All() const;

private:
    struct Captured {
        mutable std::mutex mutex;
        std::vector<CapturedRecord> records;
    };
    // Shared with the installed sink, which may be copied by the library.
    std::shared_ptr<Captured> captured_;
    Orv::Logging::Sink previous_;
};

// "info", "warning", "error", "user error" or the flags in hexadecimal.
const char* LevelName(std::uint64_t flags);

}  // namespace Inspect
