// A capture of the log records written while a test runs, and the check
// of one record.
#pragma once

#include <OrvApi/Logging.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// Keeps every record written while it lives, in order; the sink that was
// installed before comes back on destruction. Keeping a record allocates,
// so this is no sink for code that runs out of memory on purpose.
class LogCapture {
public:
    // Runs for each record as it arrives, after the record is kept: to note
    // the record elsewhere, or what else held at the moment it was written.
    using Observer = std::function<void(const Orv::Logging::Record&)>;

    explicit LogCapture(Observer observer = nullptr);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<Orv::Logging::Record>& Records() const { return state_->records; }
    std::vector<std::string> Messages() const;
    // The messages of the records written under `operation`, in order.
    std::vector<std::string> MessagesOf(const std::string& operation) const;
    // Index of the first record from `from` on whose message is `message`, or npos.
    std::size_t Find(const std::string& message, std::size_t from = 0) const;
    void Clear() { state_->records.clear(); }

private:
    // Shared with the installed sink, so that a copy of the sink that is
    // still running as the capture goes never writes into freed memory.
    struct State {
        std::vector<Orv::Logging::Record> records;
        Observer observer;
    };
    std::shared_ptr<State> state_;
    Orv::Logging::Sink previous_;
};

// The label of the records the plugin manager writes.
inline constexpr const char* ManagerLabel = "OrvPlugin/PluginManager";

// Expects `record` to be exactly this record of the plugin manager.
void ExpectRecord(const Orv::Logging::Record& record, std::uint64_t flags, const std::string& operation,
                  const std::string& message);

}  // namespace TestSupport
