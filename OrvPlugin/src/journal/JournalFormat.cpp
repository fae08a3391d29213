/*
 * Turns the crash journal's entries into a fixed binary image and back, and edits that image's
 * single mark in place. Read checks the header first, then the mark and each record on its own, so
 * a bad header refuses the whole journal while a damaged mark or record is only dropped and
 * reported. Write builds a whole new image from entries, with an empty mark. The SetMark functions
 * work directly on the bytes of an existing image: SetMarkPath comes before SetMarkStep, whose
 * check covers the path's hash, and SetMarkCause needs a step already set. The order of their
 * stores decides what a later Read makes of an image left half changed.
 */
#include "journal/JournalFormat.h"

#include <signal.h>
#include <string.h>

#include <cstddef>
#include <cstring>

namespace OrvPlugin::journal {
namespace {

// Eight bytes with no terminating NUL, so it is compared and copied by sizeof, not as a string.
constexpr char Magic[8] = {'O', 'r', 'v', 'C', 'r', 'a', 's', 'h'};
// 1 kept no cause, no times and no boot, and was rewritten in place.
constexpr std::uint32_t Version = 2;
// Stored in native order: a machine of the opposite byte order reads it back as 0x04030201, and
// CheckHeader refuses the journal.
constexpr std::uint32_t ByteOrder = 0x01020304;

// The machine the journal's numbers were written on: its ELF machine number
// and pointer size. Another machine's journal is started afresh.
constexpr std::uint32_t ThisMachine() {
#if defined(__aarch64__)
    constexpr std::uint32_t machine = 183;
#elif defined(__x86_64__)
    constexpr std::uint32_t machine = 62;
#elif defined(__arm__)
    constexpr std::uint32_t machine = 40;
#elif defined(__i386__)
    constexpr std::uint32_t machine = 3;
#else
    // Other architectures share this 0 and are told apart only by pointer size and, in the header,
    // by byte order.
    constexpr std::uint32_t machine = 0;
#endif
    // The pointer size goes in the upper half: x86_64 with 8-byte pointers gives 62 | 8 << 16 =
    // 524350, while the same processor with 4-byte pointers gives 262206.
    return machine | static_cast<std::uint32_t>(sizeof(void*)) << 16;
}

// Comes first in the image. The three sizes repeat what this build's structs measure, so a journal
// laid out differently is refused before a record is read.
struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t machine;
    std::uint32_t byteOrder;
    std::uint32_t headerSize;
    std::uint32_t markSize;
    std::uint32_t recordSize;
    std::uint32_t recordCount;
    std::uint32_t checksum;  // over every field before it
};

// The one part of the image that is changed in place; records are only written whole by Write. It
// needs no checksum over all its bytes: `check` and `causeCheck` each cover their own group of
// fields, so one group can be updated without the other.
struct MarkArea {
    std::uint32_t step;
    std::uint32_t check;  // ties the step to the path and the start; stored last
    // Lets SetMarkStep tie the step to the path without hashing the path again.
    std::uint32_t pathHash;
    std::uint32_t pathLength;
    std::uint64_t stepStart;
    // 0 means no cause yet; any other value makes SetMarkCause leave the mark as it is.
    std::uint32_t cause;
    std::uint32_t signal;
    std::uint64_t causeTime;
    std::uint32_t causeCheck;  // ties the cause to the step's check; stored last
    // Neither check covers the boot; ReadMark tests only its length and that it holds no NUL.
    std::uint32_t bootLength;
    char boot[MaxBootLength + 1];
    char path[MaxPathLength + 1];
};

// One plugin file's history, always 608 bytes, so a damaged record does not hide where the next
// one starts.
struct Record {
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
    std::int64_t mtimeSeconds;
    std::int64_t mtimeNanoseconds;
    std::uint64_t probeRunFor;
    std::uint32_t loadDeaths;
    std::uint32_t loadStep;
    std::uint32_t loadCause;
    std::uint32_t loadSignal;
    std::uint32_t unloadDeaths;
    std::uint32_t unloadStep;
    std::uint32_t unloadCause;
    std::uint32_t unloadSignal;
    std::uint32_t probeStep;
    std::uint32_t pathLength;
    // Only the first `pathLength` bytes count; the bytes after them are outside the checksum.
    char path[MaxPathLength + 1];
    std::uint32_t checksum;  // over the fields before the path, then the path's bytes, then a count below not 0
    // Was reserved, always 0; a record that holds 0 reads as before.
    std::uint32_t unprobedDeaths;
};

// The byte table of JournalFormat.h, which a journal written by an earlier
// build follows: a field moved or resized here fails the build instead of
// starting every journal afresh, or misreading one of the same size.
static_assert(sizeof(Header) == 40);
static_assert(offsetof(Header, magic) == 0 && offsetof(Header, version) == 8 && offsetof(Header, machine) == 12);
static_assert(offsetof(Header, byteOrder) == 16 && offsetof(Header, headerSize) == 20);
static_assert(offsetof(Header, markSize) == 24 && offsetof(Header, recordSize) == 28);
static_assert(offsetof(Header, recordCount) == 32 && offsetof(Header, checksum) == 36);

static_assert(sizeof(MarkArea) == 600);
static_assert(offsetof(MarkArea, step) == 0 && offsetof(MarkArea, check) == 4 && offsetof(MarkArea, pathHash) == 8);
static_assert(offsetof(MarkArea, pathLength) == 12 && offsetof(MarkArea, stepStart) == 16);
static_assert(offsetof(MarkArea, cause) == 24 && offsetof(MarkArea, signal) == 28);
static_assert(offsetof(MarkArea, causeTime) == 32 && offsetof(MarkArea, causeCheck) == 40);
static_assert(offsetof(MarkArea, bootLength) == 44 && offsetof(MarkArea, boot) == 48 && sizeof MarkArea::boot == 40);
// Holds MaxPathLength to 511, as the line above holds MaxBootLength to 39: raising either limit
// changes the layout of journals already on disk. 88 + 512 is the full 600 bytes, so there is no
// padding at the end.
static_assert(offsetof(MarkArea, path) == 88 && sizeof MarkArea::path == 512);

static_assert(sizeof(Record) == 608);
static_assert(offsetof(Record, device) == 0 && offsetof(Record, inode) == 8 && offsetof(Record, size) == 16);
static_assert(offsetof(Record, mtimeSeconds) == 24 && offsetof(Record, mtimeNanoseconds) == 32);
static_assert(offsetof(Record, probeRunFor) == 40 && offsetof(Record, loadDeaths) == 48);
static_assert(offsetof(Record, loadStep) == 52 && offsetof(Record, loadCause) == 56 && offsetof(Record, loadSignal) == 60);
static_assert(offsetof(Record, unloadDeaths) == 64 && offsetof(Record, unloadStep) == 68);
static_assert(offsetof(Record, unloadCause) == 72 && offsetof(Record, unloadSignal) == 76);
static_assert(offsetof(Record, probeStep) == 80 && offsetof(Record, pathLength) == 84);
static_assert(offsetof(Record, path) == 88 && sizeof Record::path == 512);
static_assert(offsetof(Record, checksum) == 600 && offsetof(Record, unprobedDeaths) == 604);

// The 88 bytes before the path, hashed as one block. They hold no padding, so equal fields give
// equal checksums.
constexpr std::size_t RecordFixedPart = offsetof(Record, path);

// FNV-1a over bytes. Passing an earlier result as `hash` goes on from it, so hashing two pieces in
// a chain gives the same value as hashing them joined.
std::uint32_t Fnv1a(const void* data, std::size_t size, std::uint32_t hash = 2166136261u) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

// The mark's path is hashed at every file a host loads: eight bytes a step.
std::uint32_t PathHash(const char* path, std::size_t size) {
    // A 19-byte path takes two whole words (bytes 0 to 15) and then three single bytes. The words
    // are read in native byte order, so the result holds only between machines of one byte order,
    // which CheckHeader ensures before a mark is read.
    std::uint64_t hash = 14695981039346656037ull;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        // memcpy lets the word be read from any address, aligned or not.
        std::memcpy(&word, path + at, sizeof word);
        hash = (hash ^ word) * 1099511628211ull;
    }
    for (; at < size; ++at) {
        hash = (hash ^ static_cast<unsigned char>(path[at])) * 1099511628211ull;
    }
    // Folds the upper half into the lower, so that both halves affect the 32 bits that are kept.
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// Takes the value's low 32 bits, then its high 32. A 32-bit value has a zero high half, so its
// second round is only a multiplication.
std::uint32_t Mix(std::uint32_t hash, std::uint64_t value) {
    hash = (hash ^ static_cast<std::uint32_t>(value)) * 16777619u;
    return (hash ^ static_cast<std::uint32_t>(value >> 32)) * 16777619u;
}

// Seeded with the path's hash: changing the path, the step or the start makes the stored check
// fail.
std::uint32_t MarkCheck(std::uint32_t pathHash, std::uint32_t step, std::uint64_t start) {
    return Mix(Mix(pathHash ^ 0x5A17C0DEu, step), start);
}

// Seeded with the mark's check, so a cause left over from an earlier step does not match once a
// new step has its own check. The constant differs from MarkCheck's, which keeps the two kinds of
// check apart.
std::uint32_t CauseCheck(std::uint32_t check, std::uint32_t cause, std::uint32_t signal, std::uint64_t time) {
    return Mix(Mix(Mix(check ^ 0xC0FFEE11u, cause), signal), time);
}

// Covers the 36 bytes before the checksum; Write must fill in all the other fields before calling
// it.
std::uint32_t HeaderChecksum(const Header& header) {
    return Fnv1a(&header, offsetof(Header, checksum));
}

// The count after the checksum is covered only when it is not 0, so that
// the records written before it was kept check as they did.
std::uint32_t RecordChecksum(const Record& record) {
    // Reads `pathLength` bytes of the path, so the length must be known to be within MaxPathLength
    // before the call; ReadRecord tests it first.
    const std::uint32_t hash = Fnv1a(record.path, record.pathLength, Fnv1a(&record, RecordFixedPart));
    return record.unprobedDeaths == 0 ? hash : Fnv1a(&record.unprobedDeaths, sizeof record.unprobedDeaths, hash);
}

// 0 passes, since a record may have no step for a kind of death. ReadMark handles step 0 before it
// asks.
bool ValidStep(std::uint32_t step) {
    return step <= LastStep;
}

bool ValidCause(std::uint32_t cause) {
    return cause <= LastCause;
}

std::string Numbered(const char* what, std::size_t number, const char* rest) {
    return std::string(what) + std::to_string(number) + rest;
}

// A refused journal yields the problem alone: its contents stay as a default Reading has them.
Reading Refused(std::string problem) {
    Reading reading;
    reading.problem = std::move(problem);
    return reading;
}

// Returns "" for a good header. The order matters: numbers from a machine of another byte order
// would be misread, so byte order and machine are tested before the version, and the version
// before the sizes it governs.
std::string CheckHeader(const Header& header, std::size_t size) {
    if (std::memcmp(header.magic, Magic, sizeof Magic) != 0) {
        return "it is not a crash journal (its first bytes are not the journal's magic)";
    }
    if (header.byteOrder != ByteOrder || header.machine != ThisMachine()) {
        return "it was written on another kind of machine";
    }
    if (header.version != Version) {
        return Numbered("it has another version (", header.version, ")");
    }
    if (header.headerSize != sizeof(Header) || header.markSize != sizeof(MarkArea) ||
        header.recordSize != sizeof(Record)) {
        return "it has another layout";
    }
    if (header.checksum != HeaderChecksum(header)) {
        return "its header's checksum does not match";
    }
    // Bounds the count before FileSize multiplies by it.
    if (header.recordCount > MaxRecords) {
        return Numbered("its header counts ", header.recordCount, " records, more than a journal holds");
    }
    // The size must match exactly. This is what lets Read step through `recordCount` records
    // without testing the bounds of each.
    const std::size_t expected = FileSize(header.recordCount);
    if (size != expected) {
        return (size < expected ? std::string("it is truncated: ") : std::string("it is too long: ")) +
               std::to_string(size) + " bytes for " + std::to_string(header.recordCount) + " records (" +
               std::to_string(expected) + " bytes)";
    }
    return "";
}

Death DeathOf(std::uint32_t step, std::uint32_t cause, std::uint32_t signal) {
    return {static_cast<Step>(step), static_cast<Cause>(cause), signal};
}

// Nothing when the record cannot be relied on; the caller then drops it and goes on with the next.
std::optional<Entry> ReadRecord(const unsigned char* at) {
    Record record;
    // Copied out because the bytes come from a plain buffer that need not be aligned for a Record.
    std::memcpy(&record, at, sizeof record);
    // The length tests must stay ahead of the checksum and memchr, which both read that many
    // bytes. The checksum shows the bytes are as written; the step and cause tests still keep out
    // numbers this build does not know before they are cast to enums.
    if (record.pathLength == 0 || record.pathLength > MaxPathLength || record.checksum != RecordChecksum(record) ||
        !ValidStep(record.loadStep) || !ValidStep(record.unloadStep) || !ValidStep(record.probeStep) ||
        !ValidCause(record.loadCause) || !ValidCause(record.unloadCause) ||
        std::memchr(record.path, '\0', record.pathLength) != nullptr) {
        return std::nullopt;
    }
    Entry entry;
    entry.path.assign(record.path, record.pathLength);
    entry.identity = {record.device, record.inode, record.size, record.mtimeSeconds, record.mtimeNanoseconds};
    entry.loadDeaths = record.loadDeaths;
    entry.load = DeathOf(record.loadStep, record.loadCause, record.loadSignal);
    entry.unloadDeaths = record.unloadDeaths;
    entry.unload = DeathOf(record.unloadStep, record.unloadCause, record.unloadSignal);
    entry.probeStep = static_cast<Step>(record.probeStep);
    entry.probeRunFor = record.probeRunFor;
    entry.unprobedDeaths = record.unprobedDeaths;
    return entry;
}

// A mark with no step is no mark; one with a step must hold together, and
// a cause that does not is no cause.
bool ReadMark(const unsigned char* at, std::optional<Mark>& pending) {
    MarkArea mark;
    std::memcpy(&mark, at, sizeof mark);
    if (mark.step == 0) {
        return true;
    }
    // The length is bounded before PathHash and memchr use it. The check is compared through the
    // stored hash, and the stored hash with one computed anew, so a path changed after the step
    // was set fails too.
    if (!ValidStep(mark.step) || mark.pathLength == 0 || mark.pathLength > MaxPathLength ||
        mark.check != MarkCheck(mark.pathHash, mark.step, mark.stepStart) ||
        mark.pathHash != PathHash(mark.path, mark.pathLength) || std::memchr(mark.path, '\0', mark.pathLength) != nullptr) {
        return false;
    }
    Mark read;
    read.step = static_cast<Step>(mark.step);
    read.path.assign(mark.path, mark.pathLength);
    read.stepStart = mark.stepStart;
    // A kill between the stores of the cause and its check ends here: the mark is kept and its
    // cause left out.
    if (mark.cause != 0 && ValidCause(mark.cause) &&
        mark.causeCheck == CauseCheck(mark.check, mark.cause, mark.signal, mark.causeTime)) {
        read.cause = static_cast<Cause>(mark.cause);
        read.signal = mark.signal;
        read.causeTime = mark.causeTime;
    }
    // An unusable boot leaves `read.boot` unset but does not cost the mark.
    if (mark.bootLength <= MaxBootLength && std::memchr(mark.boot, '\0', mark.bootLength) == nullptr) {
        read.boot.assign(mark.boot, mark.bootLength);
    }
    pending = std::move(read);
    return true;
}

MarkArea* MarkAt(unsigned char* journal) {
    return reinterpret_cast<MarkArea*>(journal + MarkOffset());
}

// An atomic store into a plain field, so MarkArea keeps its on-disk layout. Writes made before it
// are not moved after it, which the check-last order in the SetMark functions depends on.
template <typename T>
void StoreRelease(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// The reading side of StoreRelease: whoever sees a stored value also sees the writes made before
// it.
template <typename T>
T LoadAcquire(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

}  // namespace

// A file counts as the same only when all five values agree; one rewritten in place at the same
// size still differs by its modification time.
bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           mtimeSeconds == other.mtimeSeconds && mtimeNanoseconds == other.mtimeNanoseconds;
}

// False does not mean a load step: Step::None and the two steps of IsLibraryStep answer false as
// well.
bool IsUnloadStep(Step step) {
    return step == Step::Destroy || step == Step::DestroyingRecord || step == Step::ClosingModule;
}

bool IsLibraryStep(Step step) {
    return step == Step::Checking || step == Step::Probing;
}

const char* Step_Text(Step step) {
    // There is no default label, so a compiler's switch warning can point out a step added without
    // a text. Numbers outside the enum, which MarkStep may return, fall through to "no step".
    switch (step) {
        case Step::OpeningModule:
            return "opening the module (its static constructors)";
        case Step::HostVersion:
            return "calling its host-version entry point";
        case Step::HostInfo:
            return "calling its host-info entry point";
        case Step::Create:
            return "calling its create entry point";
        case Step::OpeningEarlyPlugin:
            return "opening it as an early plugin";
        case Step::Destroy:
            return "calling its destroy entry point";
        case Step::DestroyingRecord:
            return "destroying its plugin library record";
        case Step::ClosingModule:
            return "closing the module (its static destructors)";
        case Step::Checking:
            return "checking the file before opening it (the library's own checks)";
        case Step::Probing:
            return "probing it in a separate process";
        case Step::None:
            break;
    }
    return "no step";
}

std::string Cause_Text(const Death& death) {
    const auto signalName = [](std::uint32_t number) {
        // glibc gives the name without its prefix, so 11 becomes "SEGV" and then "SIGSEGV"; a
        // number it does not know gives null.
        const char* name = sigabbrev_np(static_cast<int>(number));
        return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(number);
    };
    switch (death.cause) {
        case Cause::Signal:
            return "signal " + signalName(death.signal);
        case Cause::Exit:
            return "exit called";
        case Cause::Probed:
            // A signal of 0 here means the probe process ended without one.
            return death.signal != 0 ? "unknown cause; a probe process died there too, of " + signalName(death.signal)
                                     : "unknown cause; a probe process ended there too";
        case Cause::None:
            break;
    }
    // SIGKILL cannot be caught, and a power cut runs no code, so neither leaves a cause in the
    // mark.
    return "unknown cause (no signal or exit recorded: SIGKILL, a power cut or a reset)";
}

std::size_t HeaderSize() {
    return sizeof(Header);
}

std::size_t FileSize(std::size_t records) {
    // The header, one mark, then the records: 40 + 600 bytes with none, 40 + 600 + 2 * 608 = 1856
    // with two.
    return sizeof(Header) + sizeof(MarkArea) + records * sizeof(Record);
}

std::size_t MarkOffset() {
    return sizeof(Header);
}

std::size_t MarkEnd() {
    // Offset 640, where the first record starts.
    return sizeof(Header) + sizeof(MarkArea);
}

Reading Read(const unsigned char* bytes, std::size_t size) {
    // An empty file is not a problem: OpenJournal leaves one when it creates the journal.
    if (size == 0) {
        return {};
    }
    if (size < sizeof(Header)) {
        return Refused("it is truncated: " + std::to_string(size) + " bytes, shorter than its header");
    }
    Header header;
    std::memcpy(&header, bytes, sizeof header);
    std::string problem = CheckHeader(header, size);
    if (!problem.empty()) {
        return Refused(std::move(problem));
    }
    Reading reading;
    // A damaged mark is reported and the records are still read, since each has its own checksum.
    if (!ReadMark(bytes + MarkOffset(), reading.contents.pending)) {
        reading.dropped.emplace_back("its mark is damaged");
    }
    const unsigned char* records = bytes + MarkEnd();
    for (std::uint32_t index = 0; index < header.recordCount; ++index) {
        std::optional<Entry> entry = ReadRecord(records + index * sizeof(Record));
        if (!entry) {
            // The index in the message counts from 0.
            reading.dropped.push_back(Numbered("its record ", index, " is damaged"));
            continue;
        }
        reading.contents.entries.push_back(std::move(*entry));
    }
    return reading;
}

// Takes at most MaxRecords entries, each with a path of 1 to MaxPathLength bytes; Read refuses a
// larger count and drops a record with an empty path.
std::vector<unsigned char> Write(const std::vector<Entry>& entries) {
    std::vector<unsigned char> bytes(FileSize(entries.size()));
    Header header{};
    std::memcpy(header.magic, Magic, sizeof Magic);
    header.version = Version;
    header.machine = ThisMachine();
    header.byteOrder = ByteOrder;
    header.headerSize = sizeof(Header);
    header.markSize = sizeof(MarkArea);
    header.recordSize = sizeof(Record);
    header.recordCount = static_cast<std::uint32_t>(entries.size());
    header.checksum = HeaderChecksum(header);
    std::memcpy(bytes.data(), &header, sizeof header);

    // The new image starts with step 0, which reads as no mark: a pending mark found by Read is
    // not carried over.
    const MarkArea mark{};
    std::memcpy(bytes.data() + MarkOffset(), &mark, sizeof mark);

    unsigned char* at = bytes.data() + MarkEnd();
    for (const Entry& entry : entries) {
        Record record{};
        record.device = entry.identity.device;
        record.inode = entry.identity.inode;
        record.size = entry.identity.size;
        record.mtimeSeconds = entry.identity.mtimeSeconds;
        record.mtimeNanoseconds = entry.identity.mtimeNanoseconds;
        record.probeRunFor = entry.probeRunFor;
        record.loadDeaths = entry.loadDeaths;
        record.loadStep = static_cast<std::uint32_t>(entry.load.step);
        record.loadCause = static_cast<std::uint32_t>(entry.load.cause);
        record.loadSignal = entry.load.signal;
        record.unloadDeaths = entry.unloadDeaths;
        record.unloadStep = static_cast<std::uint32_t>(entry.unload.step);
        record.unloadCause = static_cast<std::uint32_t>(entry.unload.cause);
        record.unloadSignal = entry.unload.signal;
        record.probeStep = static_cast<std::uint32_t>(entry.probeStep);
        record.pathLength = static_cast<std::uint32_t>(entry.path.size());
        std::memcpy(record.path, entry.path.data(), entry.path.size());
        record.unprobedDeaths = entry.unprobedDeaths;
        // Goes last, since it covers the fields above, including a nonzero `unprobedDeaths`.
        record.checksum = RecordChecksum(record);
        std::memcpy(at, &record, sizeof record);
        at += sizeof record;
    }
    return bytes;
}

// Can be called before or after the step is set, as no check covers the boot. A boot longer than
// 39 bytes is cut; the kernel's 36-character id fits whole.
void SetMarkBoot(unsigned char* journal, const std::string& boot) {
    MarkArea* mark = MarkAt(journal);
    const std::size_t length = boot.size() < MaxBootLength ? boot.size() : MaxBootLength;
    std::memcpy(mark->boot, boot.data(), length);
    mark->bootLength = static_cast<std::uint32_t>(length);
}

void SetMarkPath(unsigned char* journal, const std::string& path) {
    MarkArea* mark = MarkAt(journal);
    const std::size_t length = path.size() < MaxPathLength ? path.size() : MaxPathLength;
    // The step goes to 0 before the path changes, so the old step is not left standing beside a
    // new path. A new one has to be set with SetMarkStep afterwards.
    StoreRelease(mark->step, 0u);
    // Bytes of a longer earlier path stay behind the new one; `pathLength` keeps them out of the
    // hash and of what is read.
    std::memcpy(mark->path, path.data(), length);
    mark->pathLength = static_cast<std::uint32_t>(length);
    StoreRelease(mark->pathHash, PathHash(mark->path, length));
}

// The step and its start go first, the check that covers them after: a kill
// between the stores leaves a mark that fails its check, dropped as damaged,
// and that is right, since no module code ran yet.
void SetMarkStep(unsigned char* journal, Step step, std::uint64_t start) {
    MarkArea* mark = MarkAt(journal);
    if (step == Step::None) {
        // Clearing the step is enough to end the mark; the path and its hash stay, so a later step
        // for the same file needs no new SetMarkPath.
        StoreRelease(mark->step, 0u);
        return;
    }
    const auto number = static_cast<std::uint32_t>(step);
    // Drops the previous step's cause, which would otherwise make SetMarkCause turn down one for
    // this step.
    mark->cause = 0;
    mark->stepStart = start;
    StoreRelease(mark->step, number);
    StoreRelease(mark->check, MarkCheck(mark->pathHash, number, start));
}

// Returns false, changing nothing, when no step is under way or a cause is already there, so a
// later report does not overwrite an earlier one. It allocates nothing and takes no lock.
bool SetMarkCause(unsigned char* journal, Cause cause, std::uint32_t signal, std::uint64_t time) {
    MarkArea* mark = MarkAt(journal);
    if (LoadAcquire(mark->step) == 0 || LoadAcquire(mark->cause) != 0) {
        return false;
    }
    mark->signal = signal;
    mark->causeTime = time;
    StoreRelease(mark->cause, static_cast<std::uint32_t>(cause));
    // Stored last: until it matches, ReadMark treats the cause as absent.
    StoreRelease(mark->causeCheck, CauseCheck(LoadAcquire(mark->check), static_cast<std::uint32_t>(cause), signal, time));
    return true;
}

// Gives the stored number as it is, without testing it against the check as ReadMark does.
Step MarkStep(const unsigned char* journal) {
    return static_cast<Step>(LoadAcquire(reinterpret_cast<const MarkArea*>(journal + MarkOffset())->step));
}

std::string MarkPath(const unsigned char* journal) {
    const auto* mark = reinterpret_cast<const MarkArea*>(journal + MarkOffset());
    // The length is taken from the image untested, so it is capped to keep the read inside `path`.
    const std::size_t length = mark->pathLength <= MaxPathLength ? mark->pathLength : MaxPathLength;
    return std::string(mark->path, length);
}

}  // namespace OrvPlugin::journal
