// The head of the journal's file (its header and mark) mapped shared, so
// that the marks are plain stores that outlive the process, and published
// to the signal handlers through a MarkSlot.
#pragma once

#include "journal/JournalSignals.h"

#include <cstddef>
#include <string>

namespace OrvPlugin::journal {

// Owns the mapping: it goes, and the handlers stop seeing it, when the
// owner does, on every path out of the journal's opening too (a mapping
// keeps the file and so its lock alive).
class MarkMapping {
public:
    explicit MarkMapping(MarkSlot& slot) : slot_(slot) {}
    ~MarkMapping() { Release(); }
    MarkMapping(const MarkMapping&) = delete;
    MarkMapping& operator=(const MarkMapping&) = delete;

    // Maps the head of `fd` in place of what was mapped, its blocks reserved
    // first: a store into a hole the file system cannot fill would raise
    // SIGBUS. "" on success; otherwise why not, with nothing mapped.
    std::string Map(int fd);
    void Release();

    unsigned char* Head() const { return head_; }
    explicit operator bool() const { return head_ != nullptr; }

private:
    MarkSlot& slot_;
    unsigned char* head_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace OrvPlugin::journal
