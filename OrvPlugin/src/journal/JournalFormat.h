// The crash journal's file: a header, one mark, and a record for each file
// that ended the process. Reading it takes outside input (a file that may be
// damaged, cut short, or written by another build or machine), so the
// reader checks everything and never trusts a length it has not bounded.
// Standard library only: the fuzz target builds this file on its own.
//
// Every number is in the byte order of the machine that wrote it. A text is
// as many bytes as its length says, none of them NUL; the rest of its field
// is not read. A journal of n records is 640 + 608 n bytes, and the
// compiler holds the structs that read and write it to these offsets:
//
//   The header, at 0 (40 bytes)
//     offset size
//          0    8  magic, "OrvCrash"
//          8    4  version, 2
//         12    4  machine: its ELF machine number | its pointer size << 16
//         16    4  byte order: 0x01020304, as written
//         20    4  header size, 40
//         24    4  mark size, 600
//         28    4  record size, 608
//         32    4  record count n, at most MaxRecords
//         36    4  checksum: FNV-1a (32 bits) of bytes 0 to 35
//
//   The mark, at 40 (600 bytes), stored in place while a step runs
//     offset size
//          0    4  step (Step); 0 while no step runs
//          4    4  check of the path hash, the step and its start, stored after them
//          8    4  path hash
//         12    4  path length, 1 to MaxPathLength
//         16    8  step start, CLOCK_BOOTTIME nanoseconds
//         24    4  cause (Cause) of the end inside the step
//         28    4  signal
//         32    8  cause time, CLOCK_BOOTTIME nanoseconds
//         40    4  cause check of the step's check, the cause, the signal and
//                  the time, stored after them
//         44    4  boot id length, at most MaxBootLength
//         48   40  boot id
//         88  512  path
//
//   Record i, at 640 + 608 i (608 bytes), one plugin file
//     offset size
//          0    8  device of the file when it was counted
//          8    8  inode
//         16    8  size
//         24    8  modification time, seconds
//         32    8  modification time, nanoseconds
//         40    8  probe run-for, nanoseconds (UnknownDuration when unknown)
//         48    4  load deaths in a row
//         52    4  load step (Step) of the last of them
//         56    4  load cause (Cause)
//         60    4  load signal
//         64    4  unload deaths
//         68    4  unload step of the last of them
//         72    4  unload cause
//         76    4  unload signal
//         80    4  probe step, 0 when no probe is due
//         84    4  path length, 1 to MaxPathLength
//         88  512  path
//        600    4  checksum: FNV-1a of bytes 0 to 87, continued over the
//                  path's bytes
//        604    4  unprobed deaths in a row (0 in journals of older builds;
//                  the checksum covers it only when it is not 0)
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
