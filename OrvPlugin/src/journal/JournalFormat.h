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

// The steps the journal marks. Numbers are stored in the file.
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
    // The library's own work on a file, which runs none of its code.
    Checking = 9,
    Probing = 10,
};
inline constexpr std::uint32_t LastStep = 10;

// Deaths in these steps are reported, never quarantined.
bool IsUnloadStep(Step step);
// Deaths in these steps are the library's, never the plugin's.
bool IsLibraryStep(Step step);
// "opening the module", "calling its create entry point", ...
const char* Step_Text(Step step);

// What ended a process inside a step, as far as it could tell. Numbers are
// stored in the file.
enum class Cause : std::uint32_t {
    None = 0,      // nothing recorded: a SIGKILL, a power cut, a reset
    Signal = 1,    // a signal the handlers caught (the number beside it)
    Exit = 2,      // exit() called while the step ran
    Probed = 3,    // nothing recorded, and a probe process died in the file too
};
inline constexpr std::uint32_t LastCause = 3;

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

// How one death ended: the cause, and the signal that goes with Signal (or
// with Probed: the probe's signal, 0 when it exited or hung).
struct Death {
    Step step = Step::None;
    Cause cause = Cause::None;
    std::uint32_t signal = 0;
};

// "signal SIGSEGV", "exit called", ...
std::string Cause_Text(const Death& death);

// A stretch of time that is unknown when the machine restarted in between.
inline constexpr std::uint64_t UnknownDuration = ~std::uint64_t{0};

struct Entry {
    std::string path;
    FileIdentity identity;
    std::uint32_t loadDeaths = 0;  // in a row
    Death load;                    // the last of them
    std::uint32_t unloadDeaths = 0;
    Death unload;
    // A death of unknown cause while loading, to be probed before the next
    // load: its step (None when there is none) and how long it could have run.
    Step probeStep = Step::None;
    std::uint64_t probeRunFor = 0;  // nanoseconds, or UnknownDuration
    // Deaths of unknown cause in a row that no probe could tell (none
    // installed, or none could run): they count from a stated number on.
    std::uint32_t unprobedDeaths = 0;
};

// A mark still set: the process ended inside `step` with `path`.
struct Mark {
    Step step = Step::None;
    std::string path;
    std::uint64_t stepStart = 0;  // CLOCK_BOOTTIME, nanoseconds
    Cause cause = Cause::None;
    std::uint32_t signal = 0;
    std::uint64_t causeTime = 0;  // CLOCK_BOOTTIME, nanoseconds
    std::string boot;             // the boot it was set in, "" when unknown
};

struct Contents {
    std::vector<Entry> entries;
    std::optional<Mark> pending;
};

struct Reading {
    Contents contents;
    std::string problem;  // why the bytes were not taken; "" when they were (or were empty)
    // What was dropped from bytes otherwise taken: a damaged record or mark.
    std::vector<std::string> dropped;
};

// The longest path a record or the mark holds, without its NUL.
inline constexpr std::size_t MaxPathLength = 511;
// The most records a journal keeps; more is a damaged count.
inline constexpr std::uint32_t MaxRecords = 1024;
// The longest boot id kept, without its NUL.
inline constexpr std::size_t MaxBootLength = 39;

// Every check the file gets; an empty file reads as empty contents.
Reading Read(const unsigned char* bytes, std::size_t size);
// The size of the header alone, which tells the size of the whole.
std::size_t HeaderSize();

// The size of a journal of `records` records.
std::size_t FileSize(std::size_t records);
// Header, an empty mark and the entries (at most MaxRecords, none with an
// over-long path).
std::vector<unsigned char> Write(const std::vector<Entry>& entries);

// The mark at the head of a mapped journal, stored with plain and release
// stores only, so that a signal handler may call them and a kill between
// any two leaves a mark that reads as before or is dropped as damaged.
// SetMarkPath once per file (it clears the step), SetMarkStep for each step,
// SetMarkStep(None) after it.
std::size_t MarkOffset();
std::size_t MarkEnd();
void SetMarkBoot(unsigned char* journal, const std::string& boot);
void SetMarkPath(unsigned char* journal, const std::string& path);
void SetMarkStep(unsigned char* journal, Step step, std::uint64_t start);
// Records what ends the process in the step under way; nothing when no step is.
bool SetMarkCause(unsigned char* journal, Cause cause, std::uint32_t signal, std::uint64_t time);
Step MarkStep(const unsigned char* journal);
std::string MarkPath(const unsigned char* journal);

}  // namespace OrvPlugin::journal
