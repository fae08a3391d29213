#include "LogCapture.h"

#include <utility>

namespace Inspect {

LogCapture::LogCapture() : records_(std::make_shared<Records>()) {
    std::shared_ptr<Records> records = records_;
    previous_ = Orv::Logging::SetSink([records](const Orv::Logging::Record& record) { records->push_back(record); });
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
