/*
 * Replaces the process's log sink with one that stores records, and puts the old sink back at the
 * end. The sink and the LogCapture object share the store, so a copy of the sink that outlives the
 * object still writes to valid memory. Reads and writes of the store take its mutex.
 */
#include "LogCapture.h"

#include <algorithm>
#include <utility>

namespace Inspect {

LogCapture::LogCapture() : captured_(std::make_shared<Captured>()) {
    std::shared_ptr<Captured> captured = captured_;
    previous_ = Orv::Logging::SetSink([captured](const Orv::Logging::Record& record) {
        // The exception is turned into text here, before the lock (what()
        // may be a plugin's code): kept as an exception_ptr, it could
        // outlive the module whose code would destroy it.
        CapturedRecord entry{record,
                             record.flags == Orv::Logging::LogError ? ChainOfCurrent() : ExceptionChain()};
        const std::lock_guard<std::mutex> lock(captured->mutex);
        captured->records.push_back(std::move(entry));
    });
}

LogCapture::~LogCapture() {
    // Captures that overlap must end in reverse order of their start, or an older sink would
    // replace a newer one.
    Orv::Logging::SetSink(std::move(previous_));
}

std::size_t LogCapture::Size() const {
    const std::lock_guard<std::mutex> lock(captured_->mutex);
    return captured_->records.size();
}

std::vector<CapturedRecord> LogCapture::Since(std::size_t first) const {
    const std::lock_guard<std::mutex> lock(captured_->mutex);
    const auto& records = captured_->records;
    // The index is clamped, so a value past the end gives an empty result. Calling Size before a
    // step and Since after it yields that step's records.
    return {records.begin() + static_cast<std::ptrdiff_t>(std::min(first, records.size())), records.end()};
}

Records LogCapture::All() const {
    const std::lock_guard<std::mutex> lock(captured_->mutex);
    Records records;
    records.reserve(captured_->records.size());
    for (const CapturedRecord& entry : captured_->records) {
        records.push_back(entry.record);
    }
    return records;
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
    // Flags that equal no named set are judged by their low byte alone; 0x102, for instance, then
    // counts as 2.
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
