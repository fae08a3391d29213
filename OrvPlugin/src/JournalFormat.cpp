/*
 * Turns crash-journal entries into bytes and back, and updates in place the one mark that tells
 * which step is running on which path. The bytes are a header, the mark area and fixed-size
 * records, each copied as a raw struct. Write lays out a whole journal with an empty mark;
 * SetMarkPath and then SetMarkStep touch only the mark, and a step left set comes back from Read
 * as pending. Read settles the header and the exact size first, because the mark and record reads
 * take their bounds from them, and one damaged part refuses the whole journal.
 */
#include "JournalFormat.h"

#include <cstring>

namespace OrvPlugin::journal {
namespace {

// Eight bytes without a NUL, so it is compared and copied by size and not as a string.
constexpr char Magic[8] = {'O', 'r', 'v', 'C', 'r', 'a', 's', 'h'};
// Swapping two fields of equal size would leave every size in the header as it was, so only a new
// number here tells such a layout from the old one.
constexpr std::uint32_t Version = 1;
// Four different bytes, so a machine of the opposite byte order reads 0x04030201 and the
// comparison fails.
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
    constexpr std::uint32_t machine = 0;
#endif
    // The pointer size sits above the low 16 bits: x86-64 with 8-byte pointers gives 62 + 8 *
    // 65536 = 524350, while the same processor with 4-byte pointers gives another number.
    return machine | static_cast<std::uint32_t>(sizeof(void*)) << 16;
}

// 40 bytes. The checksum must stay the last field, since HeaderChecksum hashes whatever lies
// before it, now 36 bytes.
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

// 528 bytes. No checksum of the header or the records covers this area, so a step can be marked
// without touching anything else; `check` and `pathHash` guard it instead.
struct MarkArea {
    std::uint32_t step;
    std::uint32_t check;  // ties the step to the path it was written for
    std::uint32_t pathHash;
    std::uint32_t pathLength;
    char path[MaxPathLength + 1];
};

// 576 bytes, with the path at offset 60. A field added before the path is hashed as part of the
// fixed part; one added after it would escape the checksum.
struct Record {
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
    std::int64_t mtimeSeconds;
    std::int64_t mtimeNanoseconds;
    std::uint32_t loadDeaths;
    std::uint32_t loadStep;
    std::uint32_t unloadDeaths;
    std::uint32_t unloadStep;
    std::uint32_t pathLength;
    char path[MaxPathLength + 1];
    std::uint32_t checksum;  // over the fields before the path, then the path's bytes
};

constexpr std::size_t RecordFixedPart = offsetof(Record, path);

// FNV-1a. Passing an earlier result as `hash` continues it, so two pieces hash as if they lay end
// to end; RecordChecksum joins the fixed part and the path this way.
std::uint32_t Fnv1a(const void* data, std::size_t size, std::uint32_t hash = 2166136261u) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

// The product wraps at 32 bits by design of unsigned arithmetic. Since the path's hash goes in, a
// step paired with another path's hash does not match.
std::uint32_t MarkCheck(std::uint32_t pathHash, std::uint32_t step) {
    return (pathHash ^ (step * 0x9E3779B1u)) ^ 0x5A17C0DEu;
}

std::uint32_t HeaderChecksum(const Header& header) {
    return Fnv1a(&header, offsetof(Header, checksum));
}

// Reads pathLength bytes of the path, so the length must be bounded before this is called. Bytes
// after the path are not covered.
std::uint32_t RecordChecksum(const Record& record) {
    return Fnv1a(record.path, record.pathLength, Fnv1a(&record, RecordFixedPart));
}

// Zero passes, because a record with load deaths only has None as its unload step. A new Step
// needs LastStep raised too, or journals that hold it are refused as damaged.
bool ValidStep(std::uint32_t step) {
    return step <= LastStep;
}

std::string Numbered(const char* what, std::size_t number, const char* rest) {
    return std::string(what) + std::to_string(number) + rest;
}

// Starts from a fresh Reading, so entries read before the damage was found are not handed out.
Reading Refused(std::string problem) {
    Reading reading;
    reading.problem = std::move(problem);
    return reading;
}

// Returns "" for a good header. The order matters: byte order and machine come before the version,
// because the other numbers mean nothing until those agree.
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
    // Bounding the count first keeps the multiplication in FileSize from wrapping where size_t has
    // 32 bits: 65536 records come to about 38 million bytes.
    if (header.recordCount > MaxRecords) {
        return Numbered("its header counts ", header.recordCount, " records, more than a journal holds");
    }
    const std::size_t expected = FileSize(header.recordCount);
    if (size != expected) {
        return (size < expected ? std::string("it is truncated: ") : std::string("it is too long: ")) +
               std::to_string(size) + " bytes for " + std::to_string(header.recordCount) + " records (" +
               std::to_string(expected) + " bytes)";
    }
    return "";
}

// Copies the bytes out first, so `at` needs no alignment.
std::optional<Entry> ReadRecord(const unsigned char* at) {
    Record record;
    std::memcpy(&record, at, sizeof record);
    // The length tests must stay ahead of the checksum and memchr, which both read pathLength
    // bytes. A NUL inside the path is refused because the path would end early wherever it is used
    // as a C string.
    if (record.pathLength == 0 || record.pathLength > MaxPathLength || record.checksum != RecordChecksum(record) ||
        !ValidStep(record.loadStep) || !ValidStep(record.unloadStep) ||
        std::memchr(record.path, '\0', record.pathLength) != nullptr) {
        return std::nullopt;
    }
    Entry entry;
    entry.path.assign(record.path, record.pathLength);
    entry.identity = {record.device, record.inode, record.size, record.mtimeSeconds, record.mtimeNanoseconds};
    entry.loadDeaths = record.loadDeaths;
    entry.loadStep = static_cast<Step>(record.loadStep);
    entry.unloadDeaths = record.unloadDeaths;
    entry.unloadStep = static_cast<Step>(record.unloadStep);
    return entry;
}

// A mark with no step is no mark; one with a step must hold together.
bool ReadMark(const unsigned char* at, std::optional<Mark>& pending) {
    MarkArea mark;
    std::memcpy(&mark, at, sizeof mark);
    if (mark.step == 0) {
        return true;
    }
    // As in a record, the length is bounded before the path is hashed or searched.
    if (!ValidStep(mark.step) || mark.pathLength == 0 || mark.pathLength > MaxPathLength ||
        mark.check != MarkCheck(mark.pathHash, mark.step) || mark.pathHash != Fnv1a(mark.path, mark.pathLength) ||
        std::memchr(mark.path, '\0', mark.pathLength) != nullptr) {
        return false;
    }
    pending = Mark{static_cast<Step>(mark.step), std::string(mark.path, mark.pathLength)};
    return true;
}

}  // namespace

// One differing field is enough: a file rewritten in place keeps its device and inode but differs
// once its modification time or size does.
bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           mtimeSeconds == other.mtimeSeconds && mtimeNanoseconds == other.mtimeNanoseconds;
}

// A step not listed here counts as a load step, so a new unload step must be added.
bool IsUnloadStep(Step step) {
    return step == Step::Destroy || step == Step::DestroyingRecord || step == Step::ClosingModule;
}

// The phrases are worded to follow "while", as QuarantineRefusal puts them. None, and a value that
// is no enumerator, fall out of the switch to "no step".
const char* Step_Text(Step step) {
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
        case Step::None:
            break;
    }
    return "no step";
}

// No records give 40 + 528 = 568 bytes, two give 568 + 2 * 576 = 1720.
std::size_t FileSize(std::size_t records) {
    return sizeof(Header) + sizeof(MarkArea) + records * sizeof(Record);
}

std::size_t MarkOffset() {
    return sizeof(Header);
}

Reading Read(const unsigned char* bytes, std::size_t size) {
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
    if (!ReadMark(bytes + MarkOffset(), reading.contents.pending)) {
        return Refused("its mark is damaged");
    }
    // The loop needs no bounds test of its own: CheckHeader accepted only a size that matches
    // recordCount exactly. Record 0 starts at byte 568, record 1 at 1144.
    const unsigned char* records = bytes + MarkOffset() + sizeof(MarkArea);
    for (std::uint32_t index = 0; index < header.recordCount; ++index) {
        std::optional<Entry> entry = ReadRecord(records + index * sizeof(Record));
        if (!entry) {
            return Refused(Numbered("its record ", index, " is damaged"));
        }
        reading.contents.entries.push_back(std::move(*entry));
    }
    return reading;
}

// Read takes the result back only if there are at most MaxRecords entries and each path has 1 to
// MaxPathLength bytes with no NUL among them. None of this is tested here.
void Write(const std::vector<Entry>& entries, unsigned char* into) {
    Header header{};
    std::memcpy(header.magic, Magic, sizeof Magic);
    header.version = Version;
    header.machine = ThisMachine();
    header.byteOrder = ByteOrder;
    header.headerSize = sizeof(Header);
    header.markSize = sizeof(MarkArea);
    header.recordSize = sizeof(Record);
    header.recordCount = static_cast<std::uint32_t>(entries.size());
    // Comes after every other field is set, since it hashes them all.
    header.checksum = HeaderChecksum(header);
    std::memcpy(into, &header, sizeof header);

    // Any mark in the old bytes is wiped, so a pending one has to be read out before the journal
    // is rewritten over it.
    const MarkArea mark{};
    std::memcpy(into + MarkOffset(), &mark, sizeof mark);

    unsigned char* at = into + MarkOffset() + sizeof(MarkArea);
    for (const Entry& entry : entries) {
        Record record{};
        record.device = entry.identity.device;
        record.inode = entry.identity.inode;
        record.size = entry.identity.size;
        record.mtimeSeconds = entry.identity.mtimeSeconds;
        record.mtimeNanoseconds = entry.identity.mtimeNanoseconds;
        record.loadDeaths = entry.loadDeaths;
        record.loadStep = static_cast<std::uint32_t>(entry.loadStep);
        record.unloadDeaths = entry.unloadDeaths;
        record.unloadStep = static_cast<std::uint32_t>(entry.unloadStep);
        record.pathLength = static_cast<std::uint32_t>(entry.path.size());
        std::memcpy(record.path, entry.path.data(), entry.path.size());
        // Also last: it covers the fields above, pathLength included, and uses that length to hash
        // the path.
        record.checksum = RecordChecksum(record);
        std::memcpy(at, &record, sizeof record);
        at += sizeof record;
    }
}

// Leaves the mark without a step; SetMarkStep sets one. A path of 600 bytes is kept as its first
// 511, and the hash covers just those, so the mark still reads back as whole but with the
// shortened path.
void SetMarkPath(unsigned char* journal, const std::string& path) {
    auto* mark = reinterpret_cast<MarkArea*>(journal + MarkOffset());
    const std::size_t length = path.size() < MaxPathLength ? path.size() : MaxPathLength;
    // Zeroed ahead of the path because ReadMark takes step 0 as no mark, whatever the other fields
    // hold.
    mark->step = 0;
    std::memcpy(mark->path, path.data(), length);
    mark->pathLength = static_cast<std::uint32_t>(length);
    mark->pathHash = Fnv1a(mark->path, length);
}

// Needs SetMarkPath first, since the check is made from the stored pathHash. Step::None clears the
// mark and leaves the path in place, so the next step on the same file needs only this call.
void SetMarkStep(unsigned char* journal, Step step) {
    auto* mark = reinterpret_cast<MarkArea*>(journal + MarkOffset());
    mark->check = MarkCheck(mark->pathHash, static_cast<std::uint32_t>(step));
    mark->step = static_cast<std::uint32_t>(step);
}

}  // namespace OrvPlugin::journal
