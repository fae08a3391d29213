// The crash journal's file: a header, one mark, and a record for each file
// that ended the process. Reading it takes outside input (a file that may be
// damaged, cut short, or written by another build or machine), so the
// reader checks everything and never trusts a length it has not bounded.
// Standard library only: the fuzz target builds this file on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OrvPlugin::journal {

// The steps that run module code. Numbers are stored in the file.
enum class Step : std::uint32_t {
    None = 0,
    OpeningModule = 1,
    HostVersion = 2,
    HostInfo = 3,
    Create = 4,
    OpeningEarlyPlugin = 5,
    Destroy = 6,
    DestroyingRecord = 7,
    ClosingModule = 8,
};
inline constexpr std::uint32_t LastStep = 8;

// Deaths in these steps are reported, never quarantined.
bool IsUnloadStep(Step step);
// "opening the module", "calling its create entry point", ...
const char* Step_Text(Step step);

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;

    bool Known() const { return inode != 0 || device != 0 || size != 0; }
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

struct Entry {
    std::string path;
    FileIdentity identity;
    std::uint32_t loadDeaths = 0;  // in a row
    Step loadStep = Step::None;    // where the last of them happened
    std::uint32_t unloadDeaths = 0;
    Step unloadStep = Step::None;
};

// A mark still set: the process ended inside `step` with `path`.
struct Mark {
    Step step = Step::None;
    std::string path;
};

struct Contents {
    std::vector<Entry> entries;
    std::optional<Mark> pending;
};

struct Reading {
    Contents contents;
    std::string problem;  // why the bytes were not taken; "" when they were (or were empty)
};

// The longest path a record or the mark holds, without its NUL.
inline constexpr std::size_t MaxPathLength = 511;
// More records than this is a damaged count, not a real journal.
inline constexpr std::uint32_t MaxRecords = 65536;

// Every check the file gets; an empty file reads as empty contents.
Reading Read(const unsigned char* bytes, std::size_t size);

// The size of a journal of `records` records.
std::size_t FileSize(std::size_t records);
// Writes header, an empty mark and the entries into `into`, which holds
// FileSize(contents.entries.size()) bytes. Entries with an over-long path
// must have been left out by the caller.
void Write(const std::vector<Entry>& entries, unsigned char* into);

// The mark at the head of a mapped journal. SetPath once per file, then
// SetStep for each step and Clear after it: plain stores, no system call.
std::size_t MarkOffset();
void SetMarkPath(unsigned char* journal, const std::string& path);
void SetMarkStep(unsigned char* journal, Step step);

}  // namespace OrvPlugin::journal
