// Collects every log record while it lives, instead of letting the default
// sink write them to standard error: the report shows them where they
// belong, and --verbose shows them all.
#pragma once

#include "ExceptionChain.h"

#include <OrvApi/Logging.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace Inspect {

using Records = std::vector<Orv::Logging::Record>;

class LogCapture {
public:
    LogCapture();
    // Puts the previous sink back.
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const Records& All() const { return captured_->records; }
    std::size_t Size() const { return captured_->records.size(); }
    // The exception that was being handled when error record `index` was
    // written, read at once: a failure that the library catches and logs
    // (LoadEarlyPlugins goes on after one) reaches the report whole. Empty
    // for other records.
    const ExceptionChain& HandlingAt(std::size_t index) const { return captured_->handling[index]; }

private:
    struct Captured {
        Records records;
        std::vector<ExceptionChain> handling;  // one per record
    };
    // Shared with the installed sink, which may be copied by the library.
    std::shared_ptr<Captured> captured_;
    Orv::Logging::Sink previous_;
};

// "info", "warning", "error", "user error" or the flags in hexadecimal.
const char* LevelName(std::uint64_t flags);

}  // namespace Inspect
