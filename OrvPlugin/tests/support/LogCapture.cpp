/*
 * Swaps the process's log sink for one that records, and answers questions about what was
 * recorded. The sink and the capture share one state: the sink appends to it, and the query
 * methods scan it in order of arrival. Captures can nest if they end in reverse order, since each
 * puts back the sink it found.
 */
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <utility>

namespace TestSupport {

LogCapture::LogCapture(Observer observer) : state_(std::make_shared<State>()) {
    // Set before the sink goes in, because a record may arrive as soon as it is installed.
    state_->observer = std::move(observer);
    previous_ = Orv::Logging::SetSink([state = state_](const Orv::Logging::Record& record) {
        state->records.push_back(record);
        if (state->observer) {
            state->observer(record);
        }
    });
}

LogCapture::~LogCapture() {
    Orv::Logging::SetSink(std::move(previous_));
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> messages;
    for (const Orv::Logging::Record& record : state_->records) {
        messages.push_back(record.message);
    }
    return messages;
}

std::vector<std::string> LogCapture::MessagesOf(const std::string& operation) const {
    std::vector<std::string> messages;
    for (const Orv::Logging::Record& record : state_->records) {
        if (record.operation == operation) {
            messages.push_back(record.message);
        }
    }
    return messages;
}

// Passing the last result plus one finds the next match; a start past the end gives npos.
std::size_t LogCapture::Find(const std::string& message, std::size_t from) const {
    for (std::size_t i = from; i < state_->records.size(); ++i) {
        if (state_->records[i].message == message) {
            return i;
        }
    }
    return std::string::npos;
}

void ExpectRecord(const Orv::Logging::Record& record, std::uint64_t flags, const std::string& operation,
                  const std::string& message) {
    EXPECT_EQ(record.label, ManagerLabel) << "record: " << record.message;
    EXPECT_EQ(record.flags, flags) << "record: " << record.message;
    EXPECT_EQ(record.operation, operation) << "record: " << record.message;
    EXPECT_EQ(record.message, message);
}

}  // namespace TestSupport
