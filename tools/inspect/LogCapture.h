// Collects every log record while it lives, instead of letting the default
// sink write them to standard error: the report shows them where they
// belong, and --verbose shows them all.
#pragma once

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

    const Records& All() const { return *records_; }
    std::size_t Size() const { return records_->size(); }

private:
    // Shared with the installed sink, which may be copied by the library.
    std::shared_ptr<Records> records_;
    Orv::Logging::Sink previous_;
};

// "info", "warning", "error", "user error" or the flags in hexadecimal.
const char* LevelName(std::uint64_t flags);

}  // namespace Inspect
