#include "LogCapture.h"

#include <utility>

namespace Inspect {

LogCapture::LogCapture() : captured_(std::make_shared<Captured>()) {
    std::shared_ptr<Captured> captured = captured_;
    previous_ = Orv::Logging::SetSink([captured](const Orv::Logging::Record& record) {
        // The exception is turned into text here: kept as an exception_ptr,
        // it could outlive the module whose code would destroy it.
        ExceptionChain handling = record.flags == Orv::Logging::LogError ? ChainOfCurrent() : ExceptionChain();
        captured->records.push_back(record);
        try {
            captured->handling.push_back(std::move(handling));
        } catch (...) {
            captured->records.pop_back();
            throw;
        }
    });
}

LogCapture::~LogCapture() {
    Orv::Logging::SetSink(std::move(previous_));
}

const char* LevelName(std::uint64_t flags) {
    switch (flags) {
    case Orv::Logging::LogInfo:
        return "info";
    case Orv::Logging::LogWarning:
        return "warning";
    case Orv::Logging::LogError:
        return "error";
    case Orv::Logging::LogUserError:
        return "user error";
    default:
        break;
    }
    switch (flags & 0xFFu) {
    case 1:
        return "warning";
    case 2:
        return "error";
    case 8:
        return "info";
    default:
        return "other";
    }
}

}  // namespace Inspect
