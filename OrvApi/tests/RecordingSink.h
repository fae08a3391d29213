// Collects the log records written while it lives, then puts back the sink
// that was installed before.
#pragma once

#include <OrvApi/Logging.h>

#include <string>
#include <utility>
#include <vector>

namespace OrvApiTest {

class RecordingSink {
public:
    RecordingSink()
        : previous_(Orv::Logging::SetSink([this](const Orv::Logging::Record& record) { records_.push_back(record); })) {}
    ~RecordingSink() { Orv::Logging::SetSink(std::move(previous_)); }
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    const std::vector<Orv::Logging::Record>& Records() const { return records_; }

    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const auto& record : records_) {
            messages.push_back(record.message);
        }
        return messages;
    }

private:
    std::vector<Orv::Logging::Record> records_;
    Orv::Logging::Sink previous_;
};

}  // namespace OrvApiTest
