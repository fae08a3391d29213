// The structure rules. They follow what glibc's loader does with a module
// before the module's first instruction runs: it maps the loadable segments,
// reads the dynamic section in place, asserts on a few of its entries, looks
// symbols up through the hash tables, walks the version chains, applies the
// relocations and calls the init functions. Each of those trusts the file;
// each rule here states what the trust takes for granted.
#include "ElfRules.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the rules read the file's little-endian fields as this host's own");

namespace qapi {
namespace elfrules {
namespace {

using Wide = unsigned long long;

std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return std::string(buffer, length < 0 ? 0 : static_cast<std::size_t>(length) < sizeof buffer
                                                     ? static_cast<std::size_t>(length)
                                                     : sizeof buffer - 1);
}

std::string ReadFailure(const char* what, int error) {
    char buffer[128] = "the file ended";
    if (error < 0) {
        return std::string("cannot read ") + what + ": the loader's tables lie scattered over too many places";
    }
    if (error != 0) {
        // The GNU strerror_r returns its text, which may not be the buffer.
        const char* text = strerror_r(error, buffer, sizeof buffer);
        return std::string("cannot read ") + what + ": " + text;
    }
    return std::string("cannot read ") + what + ": " + buffer;
}

// What a step of the check found wrong, or nothing. Nothing is a null
// pointer, one word to make, test and drop, where an empty string takes
// several; the steps pass it on at every call, and mostly it is nothing.
class Problem {
public:
    Problem() = default;
    // An empty text is no problem.
    Problem(std::string text)
        : text_(text.empty() ? nullptr : std::make_unique<std::string>(std::move(text))) {}
    Problem(const char* text) : Problem(std::string(text)) {}

    explicit operator bool() const { return text_ != nullptr; }
    std::string Reason() && { return std::move(*text_); }

private:
    std::unique_ptr<std::string> text_;
};

// [start, start + size) lies within [low, high), without overflow.
bool Within(std::uint64_t start, std::uint64_t size, std::uint64_t low, std::uint64_t high) {
    return start >= low && start <= high && size <= high - start;
}

bool PowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// ---- The machines ----

// What a relocation type means to the machine's loader: the bytes it writes
// at r_offset, or that it does not handle the type.
enum class Relocation { Unhandled, Copy, None, Relative, IRelative, Symbolic, Write4, Write8, Write16 };

inline Relocation ClassifyX86_64(std::uint32_t type) {
    switch (type) {
        case R_X86_64_NONE: return Relocation::None;
        case R_X86_64_RELATIVE: return Relocation::Relative;
        case R_X86_64_IRELATIVE: return Relocation::IRelative;
        case R_X86_64_64:
        case R_X86_64_GLOB_DAT:
        case R_X86_64_JUMP_SLOT: return Relocation::Symbolic;
        case R_X86_64_DTPMOD64:
        case R_X86_64_DTPOFF64:
        case R_X86_64_TPOFF64:
        case R_X86_64_SIZE64: return Relocation::Write8;
        case R_X86_64_PC32:
        case R_X86_64_32:
        case R_X86_64_SIZE32: return Relocation::Write4;
        case R_X86_64_TLSDESC: return Relocation::Write16;
        case R_X86_64_COPY: return Relocation::Copy;
        default: return Relocation::Unhandled;
    }
}

inline Relocation ClassifyAArch64(std::uint32_t type) {
    switch (type) {
        case R_AARCH64_NONE: return Relocation::None;
        case R_AARCH64_RELATIVE: return Relocation::Relative;
        case R_AARCH64_IRELATIVE: return Relocation::IRelative;
        case R_AARCH64_ABS64:
        case R_AARCH64_GLOB_DAT:
        case R_AARCH64_JUMP_SLOT: return Relocation::Symbolic;
        case R_AARCH64_TLS_DTPMOD:
        case R_AARCH64_TLS_DTPREL:
        case R_AARCH64_TLS_TPREL: return Relocation::Write8;
        case R_AARCH64_TLSDESC: return Relocation::Write16;
        case R_AARCH64_COPY: return Relocation::Copy;
        default: return Relocation::Unhandled;
    }
}

struct Machine {
    unsigned number;
    const char* name;
    // The smallest page the machine's kernels use: a loadable segment's
    // alignment must be a multiple of every page size it may be loaded with,
    // so at least of this one.
    std::uint64_t smallestPage;
    // The type of the relative relocation, most of every module's, and
    // those of the words bound to a symbol (absolute, GOT, PLT).
    std::uint32_t relativeType;
    std::array<std::uint32_t, 3> symbolicTypes;

    Relocation Classify(std::uint32_t type) const {
        return number == EM_X86_64 ? ClassifyX86_64(type) : ClassifyAArch64(type);
    }
};

constexpr Machine machines[] = {
    {EM_X86_64, "x86-64", 0x1000, R_X86_64_RELATIVE, {R_X86_64_64, R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT}},
    {EM_AARCH64, "AArch64", 0x1000, R_AARCH64_RELATIVE,
     {R_AARCH64_ABS64, R_AARCH64_GLOB_DAT, R_AARCH64_JUMP_SLOT}},
};

const Machine* FindMachine(unsigned number) {
    for (const Machine& machine : machines) {
        if (machine.number == number) {
            return &machine;
        }
    }
    return nullptr;
}

std::uint64_t WriteWidth(Relocation kind) {
    switch (kind) {
        case Relocation::Write4: return 4;
        case Relocation::Write16: return 16;
        default: return 8;
    }
}

// ---- Reading ----

// The file's bytes in a few windows, each read with one pread: the tables a
// linker writes sit together, so one window mostly holds them all. Pointers
// handed out stay valid for the reading's lifetime.
class Windows {
public:
    Windows(const FileReader& file, std::uint64_t fileSize, const unsigned char* start, std::size_t startSize)
        : file_(file), fileSize_(fileSize), start_(start), startSize_(startSize) {}

    // The `size` bytes at `offset`, which the caller has found inside the
    // file; null with error() set when they cannot be read.
    const unsigned char* At(std::uint64_t offset, std::uint64_t size) {
        if (const unsigned char* bytes = Held(offset, size)) {
            return bytes;
        }
        return Read(offset, size);
    }

    // The bytes when a window already holds them, else null: inline, as
    // most tables are found there.
    const unsigned char* Held(std::uint64_t offset, std::uint64_t size) const {
        if (Within(offset, size, 0, startSize_)) {
            return start_ + offset;
        }
        for (std::size_t i = 0; i < used_; ++i) {
            if (Within(offset, size, windows_[i].offset, windows_[i].offset + windows_[i].size)) {
                return windows_[i].bytes + (offset - windows_[i].offset);
            }
        }
        return nullptr;
    }

    // The bytes at `offset` that a window already holds, up to `size` of
    // them, their number in `held`; null and 0 when none.
    const unsigned char* HeldPart(std::uint64_t offset, std::uint64_t size, std::uint64_t& held) const {
        const auto part = [&](std::uint64_t low, std::uint64_t high, const unsigned char* bytes) {
            held = high - offset < size ? high - offset : size;
            return bytes + (offset - low);
        };
        if (offset < startSize_) {
            return part(0, startSize_, start_);
        }
        for (std::size_t i = 0; i < used_; ++i) {
            if (offset >= windows_[i].offset && offset - windows_[i].offset < windows_[i].size) {
                return part(windows_[i].offset, windows_[i].offset + windows_[i].size, windows_[i].bytes);
            }
        }
        held = 0;
        return nullptr;
    }

    // A new window holding the bytes, read from the file.
    __attribute__((noinline)) const unsigned char* Read(std::uint64_t offset, std::uint64_t size) {
        if (used_ == windows_.size()) {
            error_ = scattered;
            return nullptr;
        }
        if (!Within(offset, size, 0, fileSize_)) {
            error_ = 0;
            return nullptr;
        }
        // From the page holding the start: a table's neighbours before it
        // (the init arrays before the dynamic section) come along.
        const std::uint64_t windowStart = offset & ~std::uint64_t{0xfff};
        const std::uint64_t room = used_ == 0 ? firstWindowBytes : used_ == 1 ? secondWindowBytes : windowBytes;
        const std::uint64_t want = size + (offset - windowStart) > room ? size + (offset - windowStart) : room;
        const std::uint64_t length = want < fileSize_ - windowStart ? want : fileSize_ - windowStart;
        Window& window = windows_[used_];
        unsigned char* bytes = used_ == 0 ? firstWindow_.data() : used_ == 1 ? secondWindow_.data() : nullptr;
        if (bytes == nullptr || length > room) {
            // Owned before the list grows, which may throw.
            std::unique_ptr<unsigned char[]> buffer(new unsigned char[static_cast<std::size_t>(length)]);
            bytes = buffer.get();
            owned_.push_back(std::move(buffer));
        }
        window.bytes = bytes;
        window.offset = windowStart;
        window.size = length;
        // A file that shrank may still hold the part asked for.
        if (!file_.ReadAt(bytes, static_cast<std::size_t>(length), windowStart)) {
            window.offset = offset;
            window.size = size;
            if (!file_.ReadAt(bytes, static_cast<std::size_t>(size), offset)) {
                error_ = errno;
                return nullptr;
            }
        }
        ++used_;
        return window.bytes + (offset - window.offset);
    }

    const unsigned char* Start() const { return start_; }
    std::size_t StartSize() const { return startSize_; }

    // errno of the failed read, 0 when the file ended, or `scattered`.
    int Error() const { return error_; }
    static constexpr int scattered = -1;

private:
    // Only the first used_ are set, and only they are read.
    struct Window {
        std::uint64_t offset;
        std::uint64_t size;
        const unsigned char* bytes;
    };
    static constexpr std::uint64_t windowBytes = 8192;
    // The first window mostly starts at the data segment's page; in a small
    // module it reaches the section headers at the end of the file too.
    static constexpr std::uint64_t firstWindowBytes = 12288;
    static constexpr std::uint64_t secondWindowBytes = 4096;

    const FileReader& file_;
    std::uint64_t fileSize_;
    const unsigned char* start_;
    std::size_t startSize_;
    // More than a linker's layout ever needs; the first two on the stack
    // (the data segment's start and, in a small module, the section headers
    // too; then what the first did not reach).
    std::array<Window, 12> windows_;
    std::array<unsigned char, firstWindowBytes> firstWindow_;
    std::array<unsigned char, secondWindowBytes> secondWindow_;
    // Windows that do not fit the inline ones.
    std::vector<std::unique_ptr<unsigned char[]>> owned_;
    std::size_t used_ = 0;
    int error_ = 0;
};

template <typename Record>
Record Load(const unsigned char* bytes) {
    Record record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

// A short list on the stack, all of it on the heap once it grows past N, so
// that its items lie together either way. It points at its own items, so it
// stays where it was made.
template <typename T, std::size_t N>
class ShortList {
public:
    ShortList() = default;
    ShortList(const ShortList&) = delete;
    ShortList& operator=(const ShortList&) = delete;

    void Add(const T& item) {
        if (count_ < N) {
            inline_[count_] = item;
        } else {
            AddToHeap(item);
        }
        ++count_;
    }
    std::size_t Size() const { return count_; }
    const T* Data() const { return items_; }
    T* Data() { return items_; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T& operator[](std::size_t i) { return items_[i]; }

private:
    void AddToHeap(const T& item) {
        if (count_ == N) {
            more_.assign(inline_.begin(), inline_.end());
        }
        more_.push_back(item);
        items_ = more_.data();
    }

    // Written by Add before any read, so left unset.
    std::array<T, N> inline_;
    T* items_ = inline_.data();
    std::vector<T> more_;
    std::size_t count_ = 0;
};

// ---- The image: the loadable segments ----

// Set in full where one is made, so that the image's inline list of them is
// not zeroed first.
struct Segment {
    std::uint64_t vaddr;
    std::uint64_t memsz;
    std::uint64_t offset;
    std::uint64_t filesz;
    std::uint64_t align;
    std::uint32_t flags;
    std::size_t index;  // in the program header table
};

class Image {
public:
    void Add(const Segment& segment) { loads_.Add(segment); }
    std::size_t Count() const { return loads_.Size(); }
    const Segment& operator[](std::size_t i) const { return loads_[i]; }
    std::uint64_t Low() const { return loads_[0].vaddr; }
    std::uint64_t High() const { return loads_[loads_.Size() - 1].vaddr + loads_[loads_.Size() - 1].memsz; }

    // The segment whose memory holds `address`, or null.
    const Segment* Holding(std::uint64_t address) const {
        const Segment* segments = loads_.Data();
        for (std::size_t i = 0, count = loads_.Size(); i < count; ++i) {
            if (address - segments[i].vaddr < segments[i].memsz) {
                return &segments[i];
            }
        }
        return nullptr;
    }

    bool Executable(std::uint64_t address) const {
        const Segment* segment = Holding(address);
        return segment != nullptr && (segment->flags & PF_X) != 0;
    }

    // [address, address + size) lies in the memory of one segment, writable
    // unless `anySegment`.
    bool Writable(std::uint64_t address, std::uint64_t size, bool anySegment) const {
        if (last_ != nullptr && Within(address, size, last_->vaddr, last_->vaddr + last_->memsz)) {
            return true;
        }
        for (std::size_t i = 0; i < loads_.Size(); ++i) {
            const Segment& s = loads_[i];
            const bool writable = (s.flags & PF_W) != 0;
            if ((anySegment || writable) && Within(address, size, s.vaddr, s.vaddr + s.memsz)) {
                last_ = writable ? &s : last_;
                return true;
            }
        }
        return false;
    }

    // [address, address + size) starts in a writable segment's memory and
    // ends within the pages that map it, where the loader's page-wise
    // protection applies.
    bool WritablePages(std::uint64_t address, std::uint64_t size) const {
        const Segment* s = Holding(address);
        if (s == nullptr || (s->flags & PF_W) == 0) {
            return false;
        }
        const std::uint64_t end = s->vaddr + s->memsz;
        const std::uint64_t pagesEnd = end + (s->align - end % s->align) % s->align;
        return pagesEnd >= end && Within(address, size, s->vaddr, pagesEnd);
    }

    // As Writable, also giving the memory of the segment found.
    bool Writable(std::uint64_t address, std::uint64_t size, bool anySegment, std::uint64_t& low,
                  std::uint64_t& high) const {
        for (std::size_t i = 0; i < loads_.Size(); ++i) {
            const Segment& s = loads_[i];
            if ((anySegment || (s.flags & PF_W) != 0) && Within(address, size, s.vaddr, s.vaddr + s.memsz)) {
                low = s.vaddr;
                high = s.vaddr + s.memsz;
                return true;
            }
        }
        return false;
    }

    bool InsideImage(std::uint64_t address) const { return address >= Low() && address <= High(); }

    // The first writable segment, or null.
    const Segment* FirstWritable() const {
        for (std::size_t i = 0; i < loads_.Size(); ++i) {
            if ((loads_[i].flags & PF_W) != 0) {
                return &loads_[i];
            }
        }
        return nullptr;
    }

private:
    ShortList<Segment, 8> loads_;
    mutable const Segment* last_ = nullptr;
};

// Why a table that the loader reads in memory cannot be read there.
__attribute__((noinline, cold)) std::string Misplaced(const Image& image, const char* what, std::uint64_t address,
                                                      std::uint64_t size) {
    const Segment* segment = image.Holding(address);
    if (segment == nullptr) {
        return Text("the %s at 0x%llx is outside every loadable segment", what, static_cast<Wide>(address));
    }
    if (!Within(address, size, segment->vaddr, segment->vaddr + segment->filesz)) {
        return Text("the %s at 0x%llx (0x%llx bytes) runs past the file contents of loadable segment %zu", what,
                    static_cast<Wide>(address), static_cast<Wide>(size), segment->index);
    }
    return Text("the %s at 0x%llx is in loadable segment %zu, which is not readable", what,
                static_cast<Wide>(address), segment->index);
}

// [address, address + size) lies in the file part of `segment`, which is
// readable.
inline bool ReadableIn(const Segment* segment, std::uint64_t address, std::uint64_t size) {
    return segment != nullptr && size <= segment->filesz && address - segment->vaddr <= segment->filesz - size &&
           (segment->flags & PF_R) != 0;
}

// Where a table that the loader reads in memory sits in the file: true and
// its file offset, or false and why it cannot be read there. The loader
// reads it in memory, so it must lie in a readable segment's file part.
inline bool Place(const Image& image, const char* what, std::uint64_t address, std::uint64_t size,
                  std::uint64_t& offset, std::string& problem) {
    const Segment* segment = image.Holding(address);
    if (ReadableIn(segment, address, size)) {
        offset = segment->offset + (address - segment->vaddr);
        return true;
    }
    problem = Misplaced(image, what, address, size);
    return false;
}

// Only why not, for tables whose bytes are not read here; the reason built
// only when there is one.
Problem PlaceProblem(const Image& image, const char* what, std::uint64_t address, std::uint64_t size) {
    if (ReadableIn(image.Holding(address), address, size)) {
        return Problem();
    }
    return Misplaced(image, what, address, size);
}

// ---- The dynamic section ----

// Slots for the dynamic tags the rules look at: the low tags by number, the
// GNU ones after them.
enum Slot : std::size_t {
    slotGnuHash = DT_RELRENT + 1,
    slotVersym,
    slotRelaCount,
    slotFlags1,
    slotVerdef,
    slotVerdefNum,
    slotVerneed,
    slotVerneedNum,
    slotCount
};

std::size_t SlotOf(std::int64_t tag) {
    if (tag >= 0 && tag <= DT_RELRENT) {
        return static_cast<std::size_t>(tag);
    }
    switch (tag) {
        case DT_GNU_HASH: return slotGnuHash;
        case DT_VERSYM: return slotVersym;
        case DT_RELACOUNT: return slotRelaCount;
        case DT_FLAGS_1: return slotFlags1;
        case DT_VERDEF: return slotVerdef;
        case DT_VERDEFNUM: return slotVerdefNum;
        case DT_VERNEED: return slotVerneed;
        case DT_VERNEEDNUM: return slotVerneedNum;
        default: return slotCount;
    }
}

// The string tags past the low ones, which the loader reads from every
// entry rather than from the last of each tag.
bool IsStringTag(std::int64_t tag) {
    return tag == DT_AUXILIARY || tag == DT_FILTER || tag == DT_AUDIT || tag == DT_DEPAUDIT;
}

const char* StringTagName(std::int64_t tag) {
    switch (tag) {
        case DT_NEEDED: return "DT_NEEDED";
        case DT_SONAME: return "DT_SONAME";
        case DT_RPATH: return "DT_RPATH";
        case DT_RUNPATH: return "DT_RUNPATH";
        case DT_AUXILIARY: return "DT_AUXILIARY";
        case DT_FILTER: return "DT_FILTER";
        case DT_AUDIT: return "DT_AUDIT";
        default: return "DT_DEPAUDIT";
    }
}

struct Dynamic {
    std::array<bool, slotCount> has{};
    std::array<std::uint64_t, slotCount> value{};
    ShortList<std::uint32_t, 16> needed;  // string offsets, in order
    struct Name {
        std::int64_t tag;
        std::uint64_t offset;
    };
    ShortList<Name, 4> otherNames;  // DT_AUXILIARY, DT_FILTER, ...

    bool Has(std::size_t slot) const { return has[slot]; }
    std::uint64_t operator[](std::size_t slot) const { return value[slot]; }
};

// An init or fini array and what its slots hold once relocated.
struct FunctionArray {
    const char* name = nullptr;
    std::uint64_t address = 0;
    std::uint64_t count = 0;
    const unsigned char* contents = nullptr;  // as in the file
    // Per slot: 0 unrelocated, 1 relocated to `targets`, 2 relocated to what
    // another module's symbol resolves to (not known here).
    ShortList<unsigned char, 8> state;
    ShortList<std::uint64_t, 8> targets;
};

// What the common relocations are checked against, all at once: an entry
// passes when it writes an aligned word inside [low, low + last + 8) (one
// writable segment), outside [arraysLow, arraysLow + arraysSpan) unless it
// is one of the DT_RELACOUNT relative ones, and is either relative to an
// address in the image or, past the DT_RELACOUNT ones, bound to a symbol
// of the table; past them, a relative one's symbol index is within the
// table too. Unsigned differences wrap around below each range, so each
// bound is one compare.
struct CommonRelocations {
    std::uint64_t low;
    std::uint64_t last;
    std::uint64_t arraysLow;
    std::uint64_t arraysSpan;
    std::uint64_t imageLow;
    std::uint64_t imageSpan;
    std::uint64_t symbolLimit;
    std::uint64_t relativeCount;
    std::uint32_t relativeType;
    std::array<std::uint32_t, 3> symbolicTypes;
};

// The index of the first entry from `i` on that is not common. Each rule is
// its own compare and branch, the fewest instructions per entry: the first
// DT_RELACOUNT entries, which must be relative and ascending, in a loop of
// their own, the rest in another. A relative entry that passes and writes
// into an init or fini array is noted there by `noteArraySlot(offset,
// target)`.
template <typename NoteArraySlot>
std::uint64_t SkipCommon(const unsigned char* table, std::uint64_t i, std::uint64_t count,
                         const CommonRelocations& c, NoteArraySlot noteArraySlot) {
    const std::uint64_t relativeEnd = c.relativeCount < count ? c.relativeCount : count;
    // The first entry has none before it; an offset of 0 is not above it
    // and goes the long way, where that is known.
    std::uint64_t previous = i == 0 || i >= relativeEnd ? 0 : Load<std::uint64_t>(table + (i - 1) * sizeof(Elf64_Rela));
    for (; i < relativeEnd; ++i) {
        const unsigned char* at = table + i * sizeof(Elf64_Rela);
        const auto offset = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_offset));
        if ((offset & 7) != 0 || offset - c.low > c.last) {
            return i;
        }
        const auto target = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_addend));
        if (Load<std::uint32_t>(at + offsetof(Elf64_Rela, r_info)) != c.relativeType ||
            target - c.imageLow > c.imageSpan) {
            return i;
        }
        if (offset <= previous) {
            return i;
        }
        previous = offset;
        if (offset - c.arraysLow < c.arraysSpan) {
            noteArraySlot(offset, target);
        }
    }
    for (; i < count; ++i) {
        const unsigned char* at = table + i * sizeof(Elf64_Rela);
        const auto offset = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_offset));
        if ((offset & 7) != 0 || offset - c.low > c.last || offset - c.arraysLow < c.arraysSpan) {
            return i;
        }
        const auto info = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_info));
        const auto type = static_cast<std::uint32_t>(info);
        // Past the DT_RELACOUNT ones, the loader looks up every entry's
        // symbol version, a relative one's too.
        if (type == c.relativeType) {
            if (Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_addend)) - c.imageLow > c.imageSpan ||
                (info >> 32) >= c.symbolLimit) {
                return i;
            }
            continue;
        }
        if ((type != c.symbolicTypes[0] && type != c.symbolicTypes[1] && type != c.symbolicTypes[2]) ||
            (info >> 32) >= c.symbolLimit) {
            return i;
        }
    }
    return i;
}

// ---- The check ----

class Checker {
public:
    Checker(const FileReader& file, std::uint64_t fileSize, const unsigned char* start, std::size_t startSize,
            ModuleFacts* facts)
        : fileSize_(fileSize), windows_(file, fileSize, start, startSize), facts_(facts) {}

    std::string Run();

private:
    Problem CheckProgramHeaders();
    Problem CheckLoadSegment(const Elf64_Phdr& segment, std::size_t index);
    Problem CheckSpecialSegments();
    Problem ReadDynamic();
    Problem CheckDynamicEntries();
    Problem CheckStrings();
    void NoteFacts() const;
    Problem CheckHashes();
    Problem CheckGnuHash();
    Problem CheckSysvHash();
    Problem CheckSymbols();
    Problem CountReferencedSymbols();
    Problem CheckInitFunctionStarts();
    bool EverySectionStartFound(const unsigned char* sections, bool initStarts, bool finiStarts, bool initArrayStarts,
                                bool finiArrayStarts, bool preinitArrayStarts) const;
    Problem CheckVersions();
    Problem CheckVersionNeeds(std::uint64_t& highest);
    Problem CheckVersionDefinitions(std::uint64_t& highest);
    Problem CheckRelocations();
    Problem CheckRelaTable(const char* name, std::size_t addressSlot, std::uint64_t size);
    Problem CheckRelr();
    Problem PrepareArrays();
    Problem CheckArrays();
    void NoteArraySlot(std::uint64_t address, unsigned char state, std::uint64_t target);
    bool InArrays(std::uint64_t address) const { return address >= arraysLow_ && address < arraysHigh_; }
    const char* WhyNotCode(std::uint64_t address) const;

    // The table's bytes, or null with `problem` set.
    const unsigned char* Table(const char* what, std::uint64_t address, std::uint64_t size, std::string& problem);
    __attribute__((noinline)) const unsigned char* PlaceTable(const char* what, std::uint64_t address,
                                                              std::uint64_t size, std::string& problem);
    void NoteHeldPart();
    __attribute__((noinline)) const unsigned char* ReadTable(const char* what, std::uint64_t offset,
                                                             std::uint64_t size, std::string& problem);

    std::uint64_t fileSize_;
    Windows windows_;
    ModuleFacts* facts_;
    const Machine* machine_ = nullptr;
    Elf64_Ehdr header_{};
    const unsigned char* programHeaders_ = nullptr;
    Image image_;
    // The first segment's part that the file's first bytes hold, where a
    // linker puts most tables: found there without a search.
    std::uint64_t heldLow_ = 0;
    std::uint64_t heldSpan_ = 0;
    const unsigned char* heldBytes_ = nullptr;
    Elf64_Phdr dynamicSegment_{};
    // The program header indexes of those IsSpecialSegment, for the pass
    // that needs the whole image first.
    ShortList<std::size_t, 8> specialSegments_;
    Dynamic dynamic_;
    const unsigned char* strings_ = nullptr;
    std::uint64_t stringsSize_ = 0;
    const unsigned char* symbols_ = nullptr;
    std::uint64_t symbolCount_ = 0;
    bool textRelocations_ = false;
    std::string arrayStartProblem_;
    bool symbolCountFromRelocations_ = false;
    // Each member has its initializer; the short lists need none.
    std::array<FunctionArray, 3> arrays_;
    // Where the arrays lie together, so a relocation elsewhere is passed by
    // at once.
    std::uint64_t arraysLow_ = ~std::uint64_t{0};
    std::uint64_t arraysHigh_ = 0;
};

// Why a call to `address` would not land in code, or null when it would.
// The file's own headers are mapped with the first segment, and are
// executable where code shares their pages, but they are no code.
const char* Checker::WhyNotCode(std::uint64_t address) const {
    if (!image_.Executable(address)) {
        return "outside every executable segment";
    }
    const Segment& first = image_[0];
    const std::uint64_t headers = std::max<std::uint64_t>(
        sizeof(Elf64_Ehdr), header_.e_phoff + std::uint64_t{header_.e_phnum} * header_.e_phentsize);
    if (first.offset == 0 && address - first.vaddr < headers) {
        return "inside the file's headers, not code";
    }
    return nullptr;
}

inline const unsigned char* Checker::Table(const char* what, std::uint64_t address, std::uint64_t size,
                                           std::string& problem) {
    const std::uint64_t from = address - heldLow_;
    if (from < heldSpan_ && size <= heldSpan_ - from) {
        return heldBytes_ + from;
    }
    return PlaceTable(what, address, size, problem);
}

const unsigned char* Checker::PlaceTable(const char* what, std::uint64_t address, std::uint64_t size,
                                         std::string& problem) {
    std::uint64_t offset = 0;
    if (!Place(image_, what, address, size, offset, problem)) {
        return nullptr;
    }
    if (const unsigned char* bytes = windows_.Held(offset, size)) {
        return bytes;
    }
    return ReadTable(what, offset, size, problem);
}

// A table no window holds yet: read, or why it cannot be.
const unsigned char* Checker::ReadTable(const char* what, std::uint64_t offset, std::uint64_t size,
                                        std::string& problem) {
    const unsigned char* bytes = windows_.Read(offset, size);
    if (bytes == nullptr) {
        problem = ReadFailure((std::string("the ") + what).c_str(), windows_.Error());
    }
    return bytes;
}

std::string Checker::Run() {
    if (const unsigned char* bytes = windows_.At(0, sizeof header_)) {
        header_ = Load<Elf64_Ehdr>(bytes);
    } else {
        return ReadFailure("the ELF header", windows_.Error());
    }
    machine_ = FindMachine(header_.e_machine);
    if (machine_ == nullptr || header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_ident[EI_DATA] != ELFDATA2LSB) {
        return Text("e_machine %u: the structure rules know 64-bit little-endian x86-64 and AArch64 only",
                    header_.e_machine);
    }
    // Each step relies on those before it.
    Problem problem = CheckProgramHeaders();
    problem = problem ? std::move(problem) : CheckSpecialSegments();
    problem = problem ? std::move(problem) : ReadDynamic();
    problem = problem ? std::move(problem) : CheckDynamicEntries();
    problem = problem ? std::move(problem) : CheckStrings();
    if (!problem) {
        NoteFacts();
    }
    problem = problem ? std::move(problem) : CheckHashes();
    problem = problem ? std::move(problem) : CheckSymbols();
    problem = problem ? std::move(problem) : CheckInitFunctionStarts();
    problem = problem ? std::move(problem) : CheckVersions();
    problem = problem ? std::move(problem) : PrepareArrays();
    problem = problem ? std::move(problem) : CheckRelocations();
    problem = problem ? std::move(problem) : CheckArrays();
    if (problem) {
        return std::move(problem).Reason();
    }
    return std::string();
}

// ---- Program headers ----

// The segments other than PT_LOAD that the loader reads or maps.
bool IsSpecialSegment(std::uint32_t type) {
    return type == PT_DYNAMIC || type == PT_GNU_RELRO || type == PT_TLS || type == PT_PHDR ||
           type == PT_GNU_PROPERTY || type == PT_GNU_EH_FRAME;
}

Problem Checker::CheckProgramHeaders() {
    if (header_.e_phnum == 0 || header_.e_phnum == PN_XNUM) {
        return header_.e_phnum == 0 ? "no program headers" : "too many program headers";
    }
    if (header_.e_phentsize != sizeof(Elf64_Phdr)) {
        return Text("program headers of %u bytes, expected %zu", header_.e_phentsize, sizeof(Elf64_Phdr));
    }
    const std::uint64_t tableSize = std::uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr);
    if (!Within(header_.e_phoff, tableSize, 0, fileSize_)) {
        return Text("truncated: the program headers end at byte %llu of a file of %llu bytes",
                    static_cast<Wide>(header_.e_phoff) + static_cast<Wide>(tableSize), static_cast<Wide>(fileSize_));
    }
    programHeaders_ = windows_.At(header_.e_phoff, tableSize);
    if (programHeaders_ == nullptr) {
        return ReadFailure("the program headers", windows_.Error());
    }
    std::size_t dynamicCount = 0;
    for (std::size_t index = 0; index < header_.e_phnum; ++index) {
        const unsigned char* at = programHeaders_ + index * sizeof(Elf64_Phdr);
        const auto type = Load<Elf64_Word>(at + offsetof(Elf64_Phdr, p_type));
        // The loader maps every segment's file range; a page of it past the
        // end of the file faults when touched.
        const auto offset = Load<Elf64_Off>(at + offsetof(Elf64_Phdr, p_offset));
        const auto fileSize = Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_filesz));
        if (!Within(offset, fileSize, 0, fileSize_)) {
            return Text("truncated: a segment ends at byte %llu of a file of %llu bytes",
                        static_cast<Wide>(offset) + static_cast<Wide>(fileSize), static_cast<Wide>(fileSize_));
        }
        if (type == PT_LOAD) {
            if (Problem problem = CheckLoadSegment(Load<Elf64_Phdr>(at), index)) {
                return problem;
            }
        } else {
            if (type == PT_DYNAMIC) {
                dynamicSegment_ = Load<Elf64_Phdr>(at);
                ++dynamicCount;
            }
            if (IsSpecialSegment(type)) {
                specialSegments_.Add(index);
            }
        }
    }
    if (image_.Count() == 0) {
        return "no loadable segment";
    }
    NoteHeldPart();
    if (dynamicCount != 1) {
        return dynamicCount == 0 ? std::string("no dynamic segment (PT_DYNAMIC)")
                                 : Text("%zu dynamic segments (PT_DYNAMIC), not one", dynamicCount);
    }
    return Problem();
}

// Where Table finds a table at once: where it would find it readable in
// the first segment and held in the file's first bytes.
void Checker::NoteHeldPart() {
    const Segment& first = image_[0];
    if ((first.flags & PF_R) == 0 || first.offset >= windows_.StartSize()) {
        return;
    }
    const std::uint64_t held = windows_.StartSize() - first.offset;
    heldLow_ = first.vaddr;
    heldSpan_ = first.filesz < held ? first.filesz : held;
    heldBytes_ = windows_.Start() + first.offset;
}

// A PT_LOAD segment whose file range lies inside the file.
Problem Checker::CheckLoadSegment(const Elf64_Phdr& segment, std::size_t index) {
    if (segment.p_memsz < segment.p_filesz) {
        return Text("loadable segment %zu: p_memsz 0x%llx is smaller than p_filesz 0x%llx", index,
                    static_cast<Wide>(segment.p_memsz), static_cast<Wide>(segment.p_filesz));
    }
    if (!PowerOfTwo(segment.p_align)) {
        return Text("loadable segment %zu: p_align 0x%llx is not a power of two", index,
                    static_cast<Wide>(segment.p_align));
    }
    if (segment.p_align < machine_->smallestPage) {
        return Text("loadable segment %zu: p_align 0x%llx is smaller than the %s page of 0x%llx bytes", index,
                    static_cast<Wide>(segment.p_align), machine_->name, static_cast<Wide>(machine_->smallestPage));
    }
    if (((segment.p_offset - segment.p_vaddr) & (segment.p_align - 1)) != 0) {
        return Text("loadable segment %zu: p_offset 0x%llx and p_vaddr 0x%llx differ modulo p_align 0x%llx", index,
                    static_cast<Wide>(segment.p_offset), static_cast<Wide>(segment.p_vaddr),
                    static_cast<Wide>(segment.p_align));
    }
    if (segment.p_memsz > ~std::uint64_t{0} - segment.p_vaddr) {
        return Text("loadable segment %zu: p_vaddr 0x%llx plus p_memsz 0x%llx wraps around", index,
                    static_cast<Wide>(segment.p_vaddr), static_cast<Wide>(segment.p_memsz));
    }
    // Code past p_filesz would be zeros; no linker writes an executable
    // segment like that.
    if ((segment.p_flags & PF_X) != 0 && segment.p_filesz != segment.p_memsz) {
        return Text("executable loadable segment %zu: p_filesz 0x%llx is not its p_memsz 0x%llx", index,
                    static_cast<Wide>(segment.p_filesz), static_cast<Wide>(segment.p_memsz));
    }
    if (image_.Count() > 0) {
        const Segment& previous = image_[image_.Count() - 1];
        if (segment.p_vaddr < previous.vaddr) {
            return Text("loadable segment %zu at 0x%llx comes before segment %zu at 0x%llx: loadable segments "
                        "ascend",
                        index, static_cast<Wide>(segment.p_vaddr), previous.index, static_cast<Wide>(previous.vaddr));
        }
        if (segment.p_vaddr < previous.vaddr + previous.memsz) {
            return Text("loadable segment %zu overlaps segment %zu", index, previous.index);
        }
        // Each byte of the file is loaded once: segments whose file contents
        // overlap show contents that belong elsewhere.
        if (segment.p_filesz != 0 && previous.filesz != 0 && segment.p_offset < previous.offset + previous.filesz) {
            return Text("loadable segment %zu's file contents at 0x%llx overlap or precede those of segment %zu at "
                        "0x%llx",
                        index, static_cast<Wide>(segment.p_offset), previous.index, static_cast<Wide>(previous.offset));
        }
    }
    Segment load;
    load.vaddr = segment.p_vaddr;
    load.memsz = segment.p_memsz;
    load.offset = segment.p_offset;
    load.filesz = segment.p_filesz;
    load.align = segment.p_align;
    load.flags = segment.p_flags;
    load.index = index;
    image_.Add(load);
    return Problem();
}

Problem Checker::CheckSpecialSegments() {
    std::size_t relroCount = 0;
    std::size_t tlsCount = 0;
    for (std::size_t i = 0; i < specialSegments_.Size(); ++i) {
        const auto segment = Load<Elf64_Phdr>(programHeaders_ + specialSegments_[i] * sizeof(Elf64_Phdr));
        switch (segment.p_type) {
            case PT_DYNAMIC: {
                if (segment.p_vaddr % 8 != 0) {
                    return Text("the dynamic segment at 0x%llx is not aligned to its 8-byte entries",
                                static_cast<Wide>(segment.p_vaddr));
                }
                const Segment* holder = image_.Holding(segment.p_vaddr);
                if (holder == nullptr ||
                    !Within(segment.p_vaddr, segment.p_filesz, holder->vaddr, holder->vaddr + holder->filesz)) {
                    return Text("the dynamic segment at 0x%llx (0x%llx bytes) is outside every loadable segment's "
                                "file contents",
                                static_cast<Wide>(segment.p_vaddr), static_cast<Wide>(segment.p_filesz));
                }
                // The loader adds the load address to a writable dynamic
                // section's entries in place.
                if ((segment.p_flags & PF_W) != 0 && (holder->flags & PF_W) == 0) {
                    return Text("the dynamic segment is writable, but loadable segment %zu holding it is not",
                                holder->index);
                }
                break;
            }
            case PT_GNU_RELRO:
                if (++relroCount > 1) {
                    return "more than one RELRO segment (PT_GNU_RELRO)";
                }
                if (segment.p_memsz != 0 && !image_.WritablePages(segment.p_vaddr, segment.p_memsz)) {
                    return Text("the RELRO segment at 0x%llx (0x%llx bytes) is not inside a writable loadable "
                                "segment",
                                static_cast<Wide>(segment.p_vaddr), static_cast<Wide>(segment.p_memsz));
                }
                break;
            case PT_TLS: {
                if (++tlsCount > 1) {
                    return "more than one TLS segment (PT_TLS)";
                }
                if (segment.p_memsz < segment.p_filesz) {
                    return Text("the TLS segment: p_memsz 0x%llx is smaller than p_filesz 0x%llx",
                                static_cast<Wide>(segment.p_memsz), static_cast<Wide>(segment.p_filesz));
                }
                if (segment.p_align > 1 && !PowerOfTwo(segment.p_align)) {
                    return Text("the TLS segment: p_align 0x%llx is not a power of two",
                                static_cast<Wide>(segment.p_align));
                }
                if (Problem problem =
                        PlaceProblem(image_, "TLS initialization image", segment.p_vaddr, segment.p_filesz)) {
                    return problem;
                }
                break;
            }
            case PT_PHDR:
                if (segment.p_memsz != std::uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr)) {
                    return Text("the PT_PHDR segment holds 0x%llx bytes, not the 0x%llx of the program headers",
                                static_cast<Wide>(segment.p_memsz),
                                static_cast<Wide>(std::uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr)));
                }
                if (Problem problem = PlaceProblem(image_, "program header table", segment.p_vaddr, segment.p_memsz)) {
                    return problem;
                }
                break;
            // Read in place: the properties as the module is loaded, the
            // unwinding table whenever any code throws.
            case PT_GNU_PROPERTY:
            case PT_GNU_EH_FRAME: {
                const char* what = segment.p_type == PT_GNU_PROPERTY ? "GNU property note (PT_GNU_PROPERTY)"
                                                                     : "unwinding table (PT_GNU_EH_FRAME)";
                if (Problem problem = PlaceProblem(image_, what, segment.p_vaddr, segment.p_memsz)) {
                    return problem;
                }
                break;
            }
            default: break;
        }
    }
    return Problem();
}

// ---- The dynamic section ----

Problem Checker::ReadDynamic() {
    std::string problem;
    const unsigned char* entries =
        Table("dynamic section", dynamicSegment_.p_vaddr, dynamicSegment_.p_filesz, problem);
    if (entries == nullptr) {
        return problem;
    }
    const std::uint64_t count = dynamicSegment_.p_filesz / sizeof(Elf64_Dyn);
    static_assert(DT_NEEDED == 1, "the low tags past DT_NEEDED are one range");
    std::uint64_t i = 0;
    for (; i < count; ++i) {
        const auto tag = Load<std::int64_t>(entries + i * sizeof(Elf64_Dyn));
        const auto value = Load<std::uint64_t>(entries + i * sizeof(Elf64_Dyn) + 8);
        // Most entries: one slot each, by number; as in the loader, the
        // last of a tag is the one that counts.
        if (static_cast<std::uint64_t>(tag) - 2 <= DT_RELRENT - 2) {
            dynamic_.has[static_cast<std::size_t>(tag)] = true;
            dynamic_.value[static_cast<std::size_t>(tag)] = value;
        } else if (tag == DT_NULL) {
            break;
        } else if (tag == DT_NEEDED) {
            if (value > 0xffffffffu) {
                return Text("DT_NEEDED 0x%llx is beyond any string table", static_cast<Wide>(value));
            }
            dynamic_.needed.Add(static_cast<std::uint32_t>(value));
        } else {
            if (const std::size_t slot = SlotOf(tag); slot < slotCount) {
                dynamic_.has[slot] = true;
                dynamic_.value[slot] = value;
            }
            // The loader follows every one of these.
            if (IsStringTag(tag)) {
                dynamic_.otherNames.Add({tag, value});
            }
        }
    }
    if (i == count) {
        return Text("the dynamic section of 0x%llx bytes has no DT_NULL entry ending it",
                    static_cast<Wide>(dynamicSegment_.p_filesz));
    }
    textRelocations_ = dynamic_.Has(DT_TEXTREL) || (dynamic_.Has(DT_FLAGS) && (dynamic_[DT_FLAGS] & DF_TEXTREL));
    return Problem();
}

Problem Checker::CheckDynamicEntries() {
    const Dynamic& d = dynamic_;
    // glibc asserts on these: a wrong value ends the process.
    if (d.Has(DT_PLTREL) && d[DT_PLTREL] != DT_RELA) {
        return Text("DT_PLTREL is %llu, not DT_RELA (%d): %s relocations are RELA", static_cast<Wide>(d[DT_PLTREL]),
                    DT_RELA, machine_->name);
    }
    if (d.Has(DT_RELAENT) && d[DT_RELAENT] != sizeof(Elf64_Rela)) {
        return Text("DT_RELAENT is %llu, not %zu", static_cast<Wide>(d[DT_RELAENT]), sizeof(Elf64_Rela));
    }
    if (d.Has(DT_RELA) && !d.Has(DT_RELAENT)) {
        return "DT_RELA without DT_RELAENT";
    }
    if (d.Has(DT_REL) || d.Has(DT_RELSZ) || d.Has(DT_RELENT)) {
        return Text("%s: the loader ignores DT_REL tables, %s relocations are RELA",
                    d.Has(DT_REL) ? "DT_REL" : d.Has(DT_RELSZ) ? "DT_RELSZ" : "DT_RELENT", machine_->name);
    }
    if (d.Has(DT_SYMENT) && d[DT_SYMENT] != sizeof(Elf64_Sym)) {
        return Text("DT_SYMENT is %llu, not %zu", static_cast<Wide>(d[DT_SYMENT]), sizeof(Elf64_Sym));
    }
    if (d.Has(DT_RELRENT) && d[DT_RELRENT] != sizeof(Elf64_Xword)) {
        return Text("DT_RELRENT is %llu, not %zu", static_cast<Wide>(d[DT_RELRENT]), sizeof(Elf64_Xword));
    }
    if (d.Has(DT_RELR) && !d.Has(DT_RELRENT)) {
        return "DT_RELR without DT_RELRENT";
    }
    struct Pair {
        std::size_t table;
        std::size_t size;
        const char* tableName;
        const char* sizeName;
        std::uint64_t entry;
    };
    static constexpr Pair pairs[] = {
        {DT_STRTAB, DT_STRSZ, "DT_STRTAB", "DT_STRSZ", 1},
        {DT_RELA, DT_RELASZ, "DT_RELA", "DT_RELASZ", sizeof(Elf64_Rela)},
        {DT_JMPREL, DT_PLTRELSZ, "DT_JMPREL", "DT_PLTRELSZ", sizeof(Elf64_Rela)},
        {DT_RELR, DT_RELRSZ, "DT_RELR", "DT_RELRSZ", sizeof(Elf64_Xword)},
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "DT_INIT_ARRAY", "DT_INIT_ARRAYSZ", sizeof(Elf64_Addr)},
        {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "DT_FINI_ARRAY", "DT_FINI_ARRAYSZ", sizeof(Elf64_Addr)},
        {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, "DT_PREINIT_ARRAY", "DT_PREINIT_ARRAYSZ", sizeof(Elf64_Addr)},
    };
    for (const Pair& pair : pairs) {
        if (d.Has(pair.table) != d.Has(pair.size)) {
            return d.Has(pair.table) ? Text("%s without %s", pair.tableName, pair.sizeName)
                                     : Text("%s without %s", pair.sizeName, pair.tableName);
        }
        if (d.Has(pair.size) && d[pair.size] % pair.entry != 0) {
            return Text("%s is 0x%llx, not a multiple of the %llu-byte entry", pair.sizeName,
                        static_cast<Wide>(d[pair.size]), static_cast<Wide>(pair.entry));
        }
    }
    // A linker aligns every table to its entries' words; a table address
    // off that alignment has been changed, and the loader would read its
    // entries from between the real ones.
    struct Aligned {
        std::size_t slot;
        const char* name;
        std::uint64_t alignment;
    };
    static constexpr Aligned aligned[] = {
        {DT_SYMTAB, "DT_SYMTAB", 8},      {DT_RELA, "DT_RELA", 8},           {DT_JMPREL, "DT_JMPREL", 8},
        {DT_RELR, "DT_RELR", 8},          {DT_INIT_ARRAY, "DT_INIT_ARRAY", 8}, {DT_FINI_ARRAY, "DT_FINI_ARRAY", 8},
        {DT_PREINIT_ARRAY, "DT_PREINIT_ARRAY", 8}, {slotGnuHash, "DT_GNU_HASH", 8}, {DT_HASH, "DT_HASH", 4},
        {slotVersym, "DT_VERSYM", 2},     {slotVerneed, "DT_VERNEED", 4},    {slotVerdef, "DT_VERDEF", 4},
    };
    for (const Aligned& table : aligned) {
        if (d.Has(table.slot) && (d[table.slot] & (table.alignment - 1)) != 0) {
            return Text("%s 0x%llx is not aligned to its %llu-byte words", table.name,
                        static_cast<Wide>(d[table.slot]), static_cast<Wide>(table.alignment));
        }
    }
    // The loader relocates the PLT's entries apart from the others, unless
    // they are the end of the DT_RELA table; any other overlap relocates
    // words twice, or entries read from between the real ones.
    if (d.Has(DT_RELA) && d.Has(DT_JMPREL)) {
        const std::uint64_t relaEnd = d[DT_RELA] + d[DT_RELASZ];
        const std::uint64_t pltEnd = d[DT_JMPREL] + d[DT_PLTRELSZ];
        const bool overlap = d[DT_RELA] < pltEnd && d[DT_JMPREL] < relaEnd;
        const bool endOfRela = d[DT_JMPREL] >= d[DT_RELA] && pltEnd == relaEnd;
        if (overlap && !endOfRela) {
            return Text("the PLT relocations at 0x%llx (DT_JMPREL, 0x%llx bytes) overlap the relocations at 0x%llx "
                        "(DT_RELA, 0x%llx bytes)",
                        static_cast<Wide>(d[DT_JMPREL]), static_cast<Wide>(d[DT_PLTRELSZ]),
                        static_cast<Wide>(d[DT_RELA]), static_cast<Wide>(d[DT_RELASZ]));
        }
    }
    // Every linker writes these three; a dynamic section without them has
    // lost entries.
    if (!d.Has(DT_STRTAB)) {
        return "no string table (DT_STRTAB)";
    }
    if (!d.Has(DT_SYMTAB)) {
        return "no symbol table (DT_SYMTAB)";
    }
    if (!d.Has(DT_HASH) && !d.Has(slotGnuHash)) {
        return "no hash table (DT_HASH or DT_GNU_HASH)";
    }
    if (d.Has(slotVersym) && !d.Has(slotVerneed) && !d.Has(slotVerdef)) {
        return "DT_VERSYM without DT_VERNEED or DT_VERDEF: the loader has no version to look its entries up in";
    }
    // Without the symbols' versions, every lookup takes a symbol's default
    // version, which need not be the one the module was linked against.
    if ((d.Has(slotVerneed) || d.Has(slotVerdef)) && !d.Has(slotVersym)) {
        return d.Has(slotVerneed) ? "DT_VERNEED without DT_VERSYM" : "DT_VERDEF without DT_VERSYM";
    }
    // glibc reads DT_PLTREL for every DT_JMPREL table unchecked.
    if (d.Has(DT_JMPREL) && !d.Has(DT_PLTREL)) {
        return "DT_JMPREL without DT_PLTREL";
    }
    // A linker leaves out an empty table, so an empty one has lost its
    // size, and its relocations would not be applied.
    for (const std::size_t slot : {std::size_t{DT_PLTRELSZ}, std::size_t{DT_RELASZ}}) {
        if (d.Has(slot) && d[slot] == 0) {
            return slot == DT_PLTRELSZ ? "DT_PLTRELSZ is 0, but DT_JMPREL names a table"
                                       : "DT_RELASZ is 0, but DT_RELA names a table";
        }
    }
    if (d.Has(slotRelaCount) && (!d.Has(DT_RELA) || d[slotRelaCount] > d[DT_RELASZ] / sizeof(Elf64_Rela))) {
        return Text("DT_RELACOUNT is %llu, more than the %llu entries of DT_RELA",
                    static_cast<Wide>(d[slotRelaCount]),
                    static_cast<Wide>(d.Has(DT_RELA) ? d[DT_RELASZ] / sizeof(Elf64_Rela) : 0));
    }
    for (const std::size_t slot : {std::size_t{DT_INIT}, std::size_t{DT_FINI}}) {
        if (const char* why = d.Has(slot) ? WhyNotCode(d[slot]) : nullptr) {
            return Text("%s 0x%llx is %s", slot == DT_INIT ? "DT_INIT" : "DT_FINI", static_cast<Wide>(d[slot]), why);
        }
    }
    // The loader writes its own entries into the first words of the PLT's
    // GOT for lazy binding.
    if (d.Has(DT_PLTGOT) && d.Has(DT_JMPREL) &&
        !image_.Writable(d[DT_PLTGOT], 3 * sizeof(Elf64_Addr), textRelocations_)) {
        return Text("DT_PLTGOT 0x%llx is outside every writable segment", static_cast<Wide>(d[DT_PLTGOT]));
    }
    return Problem();
}

Problem Checker::CheckStrings() {
    if (!dynamic_.Has(DT_STRTAB)) {
        return Problem();
    }
    std::string problem;
    stringsSize_ = dynamic_[DT_STRSZ];
    strings_ = Table("string table (DT_STRTAB)", dynamic_[DT_STRTAB], stringsSize_, problem);
    if (strings_ == nullptr) {
        return problem;
    }
    // Every name the loader reads runs to a NUL; one at the very end keeps
    // each of them inside the table.
    if (stringsSize_ == 0 || strings_[stringsSize_ - 1] != 0) {
        return Text("the string table of 0x%llx bytes (DT_STRSZ) does not end in a NUL byte",
                    static_cast<Wide>(stringsSize_));
    }
    for (std::size_t i = 0; i < dynamic_.needed.Size(); ++i) {
        if (dynamic_.needed[i] >= stringsSize_) {
            return Text("DT_NEEDED 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)", dynamic_.needed[i],
                        static_cast<Wide>(stringsSize_));
        }
    }
    for (const std::size_t tag : {std::size_t{DT_SONAME}, std::size_t{DT_RPATH}, std::size_t{DT_RUNPATH}}) {
        if (dynamic_.Has(tag) && dynamic_[tag] >= stringsSize_) {
            return Text("%s 0x%llx is outside the string table of 0x%llx bytes (DT_STRSZ)", StringTagName(tag),
                        static_cast<Wide>(dynamic_[tag]), static_cast<Wide>(stringsSize_));
        }
    }
    for (std::size_t i = 0; i < dynamic_.otherNames.Size(); ++i) {
        const Dynamic::Name& name = dynamic_.otherNames[i];
        if (name.offset >= stringsSize_) {
            return Text("%s 0x%llx is outside the string table of 0x%llx bytes (DT_STRSZ)", StringTagName(name.tag),
                        static_cast<Wide>(name.offset), static_cast<Wide>(stringsSize_));
        }
    }
    return Problem();
}

// Read while the string table is at hand; CheckStrings has kept every
// offset inside it and the table ends in a NUL.
void Checker::NoteFacts() const {
    if (facts_ == nullptr) {
        return;
    }
    *facts_ = ModuleFacts();
    facts_->noDefaultLibraries = dynamic_.Has(slotFlags1) && (dynamic_[slotFlags1] & DF_1_NODEFLIB) != 0;
    if (strings_ == nullptr) {
        return;
    }
    const auto text = [this](std::uint64_t offset) { return reinterpret_cast<const char*>(strings_ + offset); };
    for (std::size_t i = 0; i < dynamic_.needed.Size(); ++i) {
        facts_->needed.emplace_back(text(dynamic_.needed[i]));
    }
    const auto note = [&](std::size_t tag, std::string& into, bool& has) {
        has = dynamic_.Has(tag);
        if (has) {
            into = text(dynamic_[tag]);
        }
    };
    note(DT_SONAME, facts_->soname, facts_->hasSoname);
    note(DT_RPATH, facts_->rpath, facts_->hasRpath);
    note(DT_RUNPATH, facts_->runpath, facts_->hasRunpath);
}

// ---- Hash tables and symbols ----

Problem Checker::CheckHashes() {
    if (dynamic_.Has(slotGnuHash)) {
        if (Problem problem = CheckGnuHash()) {
            return problem;
        }
    }
    if (dynamic_.Has(DT_HASH)) {
        return CheckSysvHash();
    }
    return Problem();
}

Problem Checker::CheckGnuHash() {
    std::string problem;
    const std::uint64_t address = dynamic_[slotGnuHash];
    const unsigned char* head = Table("GNU hash table (DT_GNU_HASH)", address, 16, problem);
    if (head == nullptr) {
        return problem;
    }
    const auto buckets = Load<std::uint32_t>(head);
    const auto symbolOffset = Load<std::uint32_t>(head + 4);
    const auto bloomSize = Load<std::uint32_t>(head + 8);
    const auto bloomShift = Load<std::uint32_t>(head + 12);
    // glibc asserts that the bloom filter's index mask is one less than a
    // power of two, and masks with it unchecked.
    if (!PowerOfTwo(bloomSize)) {
        return Text("the GNU hash table's bloom filter has %u words, not a power of two", bloomSize);
    }
    if (bloomShift >= 64) {
        return Text("the GNU hash table's bloom shift is %u, not below 64", bloomShift);
    }
    const std::uint64_t fixedSize = 16 + std::uint64_t{bloomSize} * 8 + std::uint64_t{buckets} * 4;
    const unsigned char* table = Table("GNU hash table (DT_GNU_HASH)", address, fixedSize, problem);
    if (table == nullptr) {
        return problem;
    }
    const unsigned char* bucketWords = table + 16 + std::uint64_t{bloomSize} * 8;
    std::uint32_t highest = 0;
    bool any = false;
    for (std::uint32_t i = 0; i < buckets; ++i) {
        const auto bucket = Load<std::uint32_t>(bucketWords + std::uint64_t{i} * 4);
        if (bucket == 0) {
            continue;
        }
        if (bucket < symbolOffset) {
            return Text("GNU hash bucket %u starts at symbol %u, below the first hashed symbol %u", i, bucket,
                        symbolOffset);
        }
        any = true;
        highest = bucket > highest ? bucket : highest;
    }
    symbolCount_ = symbolOffset;
    if (!any) {
        // Nothing hashed: the table holds the symbols below the offset and
        // perhaps more, which only the relocations tell.
        symbolCountFromRelocations_ = true;
        return Problem();
    }
    // Buckets start chains in ascending order, so the chain from the highest
    // bucket ends at the last hashed symbol; every lookup stops at or before
    // its end.
    const std::uint64_t chainAddress = address + fixedSize;
    const Segment* holder = image_.Holding(chainAddress);
    std::uint64_t index = highest;
    if (holder != nullptr) {
        const std::uint64_t available = holder->vaddr + holder->filesz > chainAddress
                                            ? (holder->vaddr + holder->filesz - chainAddress) / 4
                                            : 0;
        // A few words at a time: the last chain is mostly short, and what
        // follows it up to the segment's end need not be read.
        constexpr std::uint64_t piece = 32;
        for (std::uint64_t at = index - symbolOffset; at < available;) {
            const std::uint64_t words = available - at < piece ? available - at : piece;
            const unsigned char* chains = Table("GNU hash chains", chainAddress + at * 4, words * 4, problem);
            if (chains == nullptr) {
                return problem;
            }
            for (std::uint64_t word = 0; word < words; ++word, ++index) {
                if ((Load<std::uint32_t>(chains + word * 4) & 1) != 0) {
                    symbolCount_ = index + 1;
                    return Problem();
                }
            }
            at += words;
        }
    }
    return Text("the GNU hash chain from bucket symbol %u runs past the loadable segment holding the table",
                highest);
}

Problem Checker::CheckSysvHash() {
    std::string problem;
    const std::uint64_t address = dynamic_[DT_HASH];
    const unsigned char* head = Table("SysV hash table (DT_HASH)", address, 8, problem);
    if (head == nullptr) {
        return problem;
    }
    const auto buckets = Load<std::uint32_t>(head);
    const auto chains = Load<std::uint32_t>(head + 4);
    const unsigned char* table =
        Table("SysV hash table (DT_HASH)", address, 8 + (std::uint64_t{buckets} + chains) * 4, problem);
    if (table == nullptr) {
        return problem;
    }
    for (std::uint64_t i = 0; i < std::uint64_t{buckets} + chains; ++i) {
        const auto entry = Load<std::uint32_t>(table + 8 + i * 4);
        if (entry >= chains) {
            return Text("SysV hash %s %llu names symbol %u of the %u the table holds",
                        i < buckets ? "bucket" : "chain", static_cast<Wide>(i < buckets ? i : i - buckets), entry,
                        chains);
        }
    }
    if (!dynamic_.Has(slotGnuHash)) {
        symbolCount_ = chains;
    } else if (chains != symbolCount_) {
        return Text("the SysV hash table counts %u symbols, the GNU hash table %llu", chains,
                    static_cast<Wide>(symbolCount_));
    }
    return Problem();
}

Problem Checker::CheckSymbols() {
    if (!dynamic_.Has(DT_SYMTAB)) {
        return Problem();
    }
    std::string problem;
    if (symbolCountFromRelocations_ && !dynamic_.Has(DT_HASH)) {
        if (Problem counted = CountReferencedSymbols()) {
            return counted;
        }
    }
    if (symbolCount_ > fileSize_ / sizeof(Elf64_Sym)) {
        return Text("the hash table counts %llu symbols, more than the file can hold",
                    static_cast<Wide>(symbolCount_));
    }
    symbols_ = Table("symbol table (DT_SYMTAB)", dynamic_[DT_SYMTAB], symbolCount_ * sizeof(Elf64_Sym), problem);
    if (symbols_ == nullptr) {
        return problem;
    }
    const std::uint64_t imageLow = image_.Low();
    const std::uint64_t imageHigh = image_.High();
    for (std::uint64_t i = 0; i < symbolCount_; ++i) {
        const unsigned char* at = symbols_ + i * sizeof(Elf64_Sym);
        Elf64_Sym symbol;
        symbol.st_name = Load<Elf64_Word>(at + offsetof(Elf64_Sym, st_name));
        symbol.st_info = at[offsetof(Elf64_Sym, st_info)];
        symbol.st_shndx = Load<Elf64_Section>(at + offsetof(Elf64_Sym, st_shndx));
        symbol.st_value = Load<Elf64_Addr>(at + offsetof(Elf64_Sym, st_value));
        if (symbol.st_name >= stringsSize_) {
            return Text("symbol %llu: st_name 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
                        static_cast<Wide>(i), symbol.st_name, static_cast<Wide>(stringsSize_));
        }
        if (symbol.st_shndx == SHN_UNDEF) {
            // The loader binds a local or non-default-visible symbol to its
            // own module: one that is undefined would resolve to address 0.
            const unsigned char visibility = ELF64_ST_VISIBILITY(at[offsetof(Elf64_Sym, st_other)]);
            if (i != 0 && (ELF64_ST_BIND(symbol.st_info) == STB_LOCAL || visibility != STV_DEFAULT)) {
                return Text("symbol %llu is undefined, yet binds locally (binding %u, visibility %u)",
                            static_cast<Wide>(i), ELF64_ST_BIND(symbol.st_info), visibility);
            }
            continue;
        }
        if (symbol.st_shndx == SHN_ABS) {
            continue;
        }
        const unsigned type = ELF64_ST_TYPE(symbol.st_info);
        // The loader calls an indirect function's resolver as it relocates.
        if (const char* why = type == STT_GNU_IFUNC ? WhyNotCode(symbol.st_value) : nullptr) {
            return Text("symbol %llu: the indirect function's resolver at 0x%llx is %s", static_cast<Wide>(i),
                        static_cast<Wide>(symbol.st_value), why);
        }
        if (type != STT_TLS && (symbol.st_value < imageLow || symbol.st_value > imageHigh)) {
            return Text("symbol %llu: st_value 0x%llx is outside the module's image 0x%llx-0x%llx",
                        static_cast<Wide>(i), static_cast<Wide>(symbol.st_value), static_cast<Wide>(image_.Low()),
                        static_cast<Wide>(image_.High()));
        }
    }
    return Problem();
}

// A section's address as an order key: the sections at address 0 (the
// headers' first and those not loaded) sort last, after the loaded ones,
// which a linker writes in address order.
std::uint64_t SectionKey(const unsigned char* sections, std::size_t i) {
    const auto address = Load<Elf64_Addr>(sections + i * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_addr));
    return address == 0 ? ~std::uint64_t{0} : address;
}

// What kind of section a start is sought at.
enum class SectionKind : unsigned { Code, InitArray, FiniArray, PreinitArray };

bool IsOfKind(const unsigned char* section, SectionKind kind) {
    if (kind == SectionKind::Code) {
        const auto flags = Load<Elf64_Xword>(section + offsetof(Elf64_Shdr, sh_flags));
        return (flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR);
    }
    const auto type = Load<Elf64_Word>(section + offsetof(Elf64_Shdr, sh_type));
    return type == SHT_INIT_ARRAY + (static_cast<unsigned>(kind) - static_cast<unsigned>(SectionKind::InitArray));
}

// Whether a section begins at each address still sought (DT_INIT and
// DT_FINI at an executable one, each array at one of its type): the
// common case, which needs nothing else the full pass finds. The sought
// addresses in ascending order are met by one walk up the sections in
// theirs. A section found is proof whatever the order; none found in
// sections out of order is only no proof, which the full pass settles.
bool Checker::EverySectionStartFound(const unsigned char* sections, bool initStarts, bool finiStarts,
                                     bool initArrayStarts, bool finiArrayStarts, bool preinitArrayStarts) const {
    struct Sought {
        std::uint64_t address;
        SectionKind kind;
    };
    Sought sought[5];
    std::size_t count = 0;
    const auto seek = [&](bool found, std::size_t slot, SectionKind kind) {
        if (found) {
            return;
        }
        std::size_t at = count++;
        for (; at > 0 && sought[at - 1].address > dynamic_[slot]; --at) {
            sought[at] = sought[at - 1];
        }
        sought[at] = {dynamic_[slot], kind};
    };
    seek(initStarts, DT_INIT, SectionKind::Code);
    seek(finiStarts, DT_FINI, SectionKind::Code);
    seek(initArrayStarts, DT_INIT_ARRAY, SectionKind::InitArray);
    seek(finiArrayStarts, DT_FINI_ARRAY, SectionKind::FiniArray);
    seek(preinitArrayStarts, DT_PREINIT_ARRAY, SectionKind::PreinitArray);
    const std::size_t sectionCount = header_.e_shnum;
    std::size_t i = 1;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t address = sought[k].address;
        while (i < sectionCount && SectionKey(sections, i) < address) {
            ++i;
        }
        bool found = false;
        for (std::size_t j = i; j < sectionCount && !found && SectionKey(sections, j) == address; ++j) {
            found = IsOfKind(sections + j * sizeof(Elf64_Shdr), sought[k].kind);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// DT_INIT and DT_FINI name a function's first instruction. The section
// headers, where the file still has sound ones, say where .init and .fini
// begin; a function of that name in the symbol table (an -init option's)
// counts too. The loader does not read section headers, so a file without
// them is not refused for it.
Problem Checker::CheckInitFunctionStarts() {
    // Where the loader finds the functions it calls before any other module
    // code: an address moved to another table of pointers into code (a
    // vtable, say) would pass every other rule.
    struct ArrayStart {
        std::size_t slot;
        const char* name;
        bool typed;
        bool starts;
    };
    // In the order of their section types.
    ArrayStart arrays[] = {{DT_INIT_ARRAY, "DT_INIT_ARRAY", false, !dynamic_.Has(DT_INIT_ARRAY)},
                           {DT_FINI_ARRAY, "DT_FINI_ARRAY", false, !dynamic_.Has(DT_FINI_ARRAY)},
                           {DT_PREINIT_ARRAY, "DT_PREINIT_ARRAY", false, !dynamic_.Has(DT_PREINIT_ARRAY)}};
    bool initStarts = !dynamic_.Has(DT_INIT);
    bool finiStarts = !dynamic_.Has(DT_FINI);
    if (initStarts && finiStarts && arrays[0].starts && arrays[1].starts && arrays[2].starts) {
        return Problem();
    }
    const std::uint64_t size = std::uint64_t{header_.e_shnum} * sizeof(Elf64_Shdr);
    if (header_.e_shentsize != sizeof(Elf64_Shdr) || header_.e_shnum == 0 ||
        !Within(header_.e_shoff, size, 0, fileSize_)) {
        return Problem();
    }
    const unsigned char* sections = windows_.At(header_.e_shoff, size);
    if (sections == nullptr) {
        return Problem();
    }
    if (EverySectionStartFound(sections, initStarts, finiStarts, arrays[0].starts, arrays[1].starts,
                               arrays[2].starts)) {
        return Problem();
    }
    // One pass over the sections for all of them, ended once each is found.
    // The three array types are consecutive, so one compare finds them.
    static_assert(SHT_FINI_ARRAY == SHT_INIT_ARRAY + 1 && SHT_PREINIT_ARRAY == SHT_INIT_ARRAY + 2);
    bool anyCode = false;
    const std::uint64_t init = dynamic_[DT_INIT];
    const std::uint64_t fini = dynamic_[DT_FINI];
    unsigned outstanding = !initStarts + !finiStarts + !arrays[0].starts + !arrays[1].starts + !arrays[2].starts;
    for (std::size_t i = 0; i < header_.e_shnum && outstanding != 0; ++i) {
        const unsigned char* section = sections + i * sizeof(Elf64_Shdr);
        const auto flags = Load<Elf64_Xword>(section + offsetof(Elf64_Shdr, sh_flags));
        const auto address = Load<Elf64_Addr>(section + offsetof(Elf64_Shdr, sh_addr));
        if ((flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR)) {
            anyCode = true;
            if (!initStarts && address == init) {
                initStarts = true;
                --outstanding;
            }
            if (!finiStarts && address == fini) {
                finiStarts = true;
                --outstanding;
            }
        }
        const Elf64_Word kind = Load<Elf64_Word>(section + offsetof(Elf64_Shdr, sh_type)) - SHT_INIT_ARRAY;
        if (kind < 3) {
            ArrayStart& array = arrays[kind];
            array.typed = true;
            if (!array.starts && address == dynamic_[array.slot]) {
                array.starts = true;
                --outstanding;
            }
        }
    }
    for (std::uint64_t i = 0; i < symbolCount_ && !(initStarts && finiStarts); ++i) {
        const auto symbol = Load<Elf64_Sym>(symbols_ + i * sizeof(Elf64_Sym));
        if (symbol.st_shndx != SHN_UNDEF && ELF64_ST_TYPE(symbol.st_info) == STT_FUNC) {
            initStarts = initStarts || symbol.st_value == dynamic_[DT_INIT];
            finiStarts = finiStarts || symbol.st_value == dynamic_[DT_FINI];
        }
    }
    if (anyCode && !(initStarts && finiStarts)) {
        const std::size_t slot = initStarts ? DT_FINI : DT_INIT;
        return Text("%s 0x%llx is not where an executable section or a function begins",
                    slot == DT_INIT ? "DT_INIT" : "DT_FINI", static_cast<Wide>(dynamic_[slot]));
    }
    // A file whose sections say nothing of the arrays is not refused for
    // them. Said once the arrays are known to lie in the image.
    for (const ArrayStart& array : arrays) {
        if (array.typed && !array.starts) {
            arrayStartProblem_ = Text("%s 0x%llx is not where a section of that array's type begins", array.name,
                                      static_cast<Wide>(dynamic_[array.slot]));
            break;
        }
    }
    return Problem();
}

// The symbols up to the highest that a relocation names, for a GNU hash
// table that hashes none and so does not count them.
Problem Checker::CountReferencedSymbols() {
    static constexpr std::size_t tables[][2] = {{DT_RELA, DT_RELASZ}, {DT_JMPREL, DT_PLTRELSZ}};
    for (const auto& slots : tables) {
        if (!dynamic_.Has(slots[0])) {
            continue;
        }
        std::string problem;
        const std::uint64_t size = dynamic_[slots[1]];
        const unsigned char* table = Table(slots[0] == DT_RELA ? "relocation table (DT_RELA)"
                                                               : "relocation table (DT_JMPREL)",
                                           dynamic_[slots[0]], size, problem);
        if (table == nullptr) {
            return problem;
        }
        for (std::uint64_t i = 0; i < size / sizeof(Elf64_Rela); ++i) {
            const auto info = Load<Elf64_Xword>(table + i * sizeof(Elf64_Rela) + offsetof(Elf64_Rela, r_info));
            const std::uint64_t symbol = ELF64_R_SYM(info);
            symbolCount_ = symbol + 1 > symbolCount_ ? symbol + 1 : symbolCount_;
        }
    }
    return Problem();
}

// ---- Versions ----

Problem Checker::CheckVersions() {
    std::uint64_t highest = 1;
    if (dynamic_.Has(slotVerneed)) {
        if (Problem problem = CheckVersionNeeds(highest)) {
            return problem;
        }
    }
    if (dynamic_.Has(slotVerdef)) {
        if (Problem problem = CheckVersionDefinitions(highest)) {
            return problem;
        }
    }
    if (!dynamic_.Has(slotVersym)) {
        return Problem();
    }
    // The loader indexes its version array with each entry unchecked.
    std::string problem;
    const unsigned char* versions =
        Table("symbol version table (DT_VERSYM)", dynamic_[slotVersym], symbolCount_ * 2, problem);
    if (versions == nullptr) {
        return problem;
    }
    // The highest entry first, in a loop without exits; the one to name
    // only when it is too high.
    unsigned top = 0;
    for (std::uint64_t i = 0; i < symbolCount_; ++i) {
        const unsigned version = Load<std::uint16_t>(versions + i * 2) & 0x7fffu;
        top = version > top ? version : top;
    }
    if (top <= highest) {
        return Problem();
    }
    for (std::uint64_t i = 0;; ++i) {
        const unsigned version = Load<std::uint16_t>(versions + i * 2) & 0x7fffu;
        if (version > highest) {
            return Text("symbol %llu has version %u, but the highest version defined or needed is %llu",
                        static_cast<Wide>(i), version, static_cast<Wide>(highest));
        }
    }
}

// The chains' records lie within this distance of the table's start: a
// linker writes them together, in far less.
constexpr std::uint64_t versionTableReach = 65536;

// Why a version record cannot be read: the read's failure when there was
// one, else `past`, that it lies past the table's reach.
Problem WhyMissing(std::string& readFailure, std::string past) {
    return Problem(readFailure.empty() ? std::move(past) : std::move(readFailure));
}

// A version table's records. A linker writes them together, mostly within
// the file's first bytes, so nothing is read for them unless a record lies
// past what is held already.
class VersionRecords {
public:
    explicit VersionRecords(Windows& windows) : windows_(windows) {}

    // Where the table lies in the file; false and why not when the address
    // is outside every loadable segment's file contents.
    bool Open(const Image& image, std::uint64_t address, const char* what, std::string& problem) {
        const Segment* holder = image.Holding(address);
        if (holder == nullptr || address >= holder->vaddr + holder->filesz) {
            problem = Text("the %s at 0x%llx is outside every loadable segment's file contents", what,
                           static_cast<Wide>(address));
            return false;
        }
        what_ = what;
        offset_ = holder->offset + (address - holder->vaddr);
        reach_ = holder->vaddr + holder->filesz - address;
        reach_ = reach_ < versionTableReach ? reach_ : versionTableReach;
        bytes_ = windows_.HeldPart(offset_, reach_, held_);
        return true;
    }

    // The `size` bytes at `at` in the table, or null: with `problem` set
    // when they cannot be read, without when they lie past the table's
    // reach.
    const unsigned char* At(std::uint64_t at, std::uint64_t size, std::string& problem) {
        if (Within(at, size, 0, held_)) {
            return bytes_ + at;
        }
        if (!Within(at, size, 0, reach_)) {
            return nullptr;
        }
        bytes_ = windows_.At(offset_, reach_);
        if (bytes_ == nullptr) {
            held_ = 0;
            problem = ReadFailure((std::string("the ") + what_).c_str(), windows_.Error());
            return nullptr;
        }
        held_ = reach_;
        return bytes_ + at;
    }

private:
    Windows& windows_;
    const char* what_ = "";
    std::uint64_t offset_ = 0;
    std::uint64_t reach_ = 0;
    const unsigned char* bytes_ = nullptr;
    std::uint64_t held_ = 0;
};

Problem Checker::CheckVersionNeeds(std::uint64_t& highest) {
    std::string problem;
    VersionRecords records(windows_);
    if (!records.Open(image_, dynamic_[slotVerneed], "version needs (DT_VERNEED)", problem)) {
        return problem;
    }
    std::uint64_t at = 0;
    for (std::uint64_t record = 0;; ++record) {
        const unsigned char* needAt = records.At(at, sizeof(Elf64_Verneed), problem);
        if (needAt == nullptr) {
            return WhyMissing(problem,
                              Text("version need %llu at offset 0x%llx of DT_VERNEED lies past the table's segment",
                                   static_cast<Wide>(record), static_cast<Wide>(at)));
        }
        const auto need = Load<Elf64_Verneed>(needAt);
        if (need.vn_version != VER_NEED_CURRENT) {
            return Text("version need %llu: vn_version is %u, not %d", static_cast<Wide>(record), need.vn_version,
                        VER_NEED_CURRENT);
        }
        if (need.vn_file >= stringsSize_) {
            return Text("version need %llu: vn_file 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
                        static_cast<Wide>(record), need.vn_file, static_cast<Wide>(stringsSize_));
        }
        // glibc asserts that every file a version is needed from is loaded,
        // that is, one of DT_NEEDED.
        const char* file = reinterpret_cast<const char*>(strings_ + need.vn_file);
        bool needed = false;
        // A linker writes the name once, so mostly the offsets are equal.
        for (std::size_t i = 0; i < dynamic_.needed.Size() && !needed; ++i) {
            needed = need.vn_file == dynamic_.needed[i];
        }
        for (std::size_t i = 0; i < dynamic_.needed.Size() && !needed; ++i) {
            needed = std::strcmp(file, reinterpret_cast<const char*>(strings_ + dynamic_.needed[i])) == 0;
        }
        if (!needed) {
            return Text("version need %llu names %.64s, which is not among DT_NEEDED", static_cast<Wide>(record),
                        file);
        }
        // The loader follows vna_next until it is 0, whatever vn_cnt says;
        // each step moves forward, so the walk ends at the table's end.
        std::uint64_t auxAt = at + need.vn_aux;
        for (std::uint32_t i = 0;; ++i) {
            const unsigned char* auxBytes =
                auxAt < at ? nullptr : records.At(auxAt, sizeof(Elf64_Vernaux), problem);
            if (auxBytes == nullptr) {
                return WhyMissing(problem, Text("version need %llu: its entry %u lies past the table's segment",
                                                static_cast<Wide>(record), i));
            }
            const auto aux = Load<Elf64_Vernaux>(auxBytes);
            if (aux.vna_name >= stringsSize_) {
                return Text("version need %llu, entry %u: vna_name 0x%x is outside the string table of 0x%llx "
                            "bytes (DT_STRSZ)",
                            static_cast<Wide>(record), i, aux.vna_name, static_cast<Wide>(stringsSize_));
            }
            const unsigned index = aux.vna_other & 0x7fffu;
            highest = index > highest ? index : highest;
            if (aux.vna_next == 0) {
                break;
            }
            auxAt += aux.vna_next;
        }
        if (need.vn_next == 0) {
            break;
        }
        at += need.vn_next;
    }
    return Problem();
}

Problem Checker::CheckVersionDefinitions(std::uint64_t& highest) {
    std::string problem;
    VersionRecords records(windows_);
    if (!records.Open(image_, dynamic_[slotVerdef], "version definitions (DT_VERDEF)", problem)) {
        return problem;
    }
    std::uint64_t at = 0;
    for (std::uint64_t record = 0;; ++record) {
        const unsigned char* definitionAt = records.At(at, sizeof(Elf64_Verdef), problem);
        if (definitionAt == nullptr) {
            return WhyMissing(problem, Text("version definition %llu at offset 0x%llx of DT_VERDEF lies past the "
                                            "table's segment",
                                            static_cast<Wide>(record), static_cast<Wide>(at)));
        }
        const auto definition = Load<Elf64_Verdef>(definitionAt);
        if (definition.vd_version != VER_DEF_CURRENT) {
            return Text("version definition %llu: vd_version is %u, not %d", static_cast<Wide>(record),
                        definition.vd_version, VER_DEF_CURRENT);
        }
        const unsigned index = definition.vd_ndx & 0x7fffu;
        highest = index > highest ? index : highest;
        // The loader reads the name of every definition but the base one,
        // whatever vd_cnt says.
        const std::uint64_t auxAt = at + definition.vd_aux;
        if (definition.vd_cnt > 0 || (definition.vd_flags & VER_FLG_BASE) == 0) {
            const unsigned char* auxBytes =
                auxAt < at ? nullptr : records.At(auxAt, sizeof(Elf64_Verdaux), problem);
            if (auxBytes == nullptr) {
                return WhyMissing(problem, Text("version definition %llu: its name lies past the table's segment",
                                                static_cast<Wide>(record)));
            }
            const auto aux = Load<Elf64_Verdaux>(auxBytes);
            if (aux.vda_name >= stringsSize_) {
                return Text("version definition %llu: vda_name 0x%x is outside the string table of 0x%llx bytes "
                            "(DT_STRSZ)",
                            static_cast<Wide>(record), aux.vda_name, static_cast<Wide>(stringsSize_));
            }
        }
        if (definition.vd_next == 0) {
            break;
        }
        at += definition.vd_next;
    }
    return Problem();
}

// ---- Relocations ----

Problem Checker::PrepareArrays() {
    static constexpr const char* names[] = {"init array", "fini array", "preinit array"};
    static constexpr std::size_t slots[][2] = {
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, {DT_FINI_ARRAY, DT_FINI_ARRAYSZ}, {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ}};
    for (std::size_t i = 0; i < arrays_.size(); ++i) {
        FunctionArray& array = arrays_[i];
        array.name = names[i];
        if (!dynamic_.Has(slots[i][0]) || dynamic_[slots[i][1]] == 0) {
            continue;
        }
        std::string problem;
        array.address = dynamic_[slots[i][0]];
        array.contents = Table(names[i], array.address, dynamic_[slots[i][1]], problem);
        if (array.contents == nullptr) {
            return problem;
        }
        array.count = dynamic_[slots[i][1]] / sizeof(Elf64_Addr);
        arraysLow_ = array.address < arraysLow_ ? array.address : arraysLow_;
        arraysHigh_ = array.address + array.count * 8 > arraysHigh_ ? array.address + array.count * 8 : arraysHigh_;
        for (std::uint64_t slot = 0; slot < array.count; ++slot) {
            array.state.Add(0);
            array.targets.Add(0);
        }
    }
    return Problem(std::move(arrayStartProblem_));
}

void Checker::NoteArraySlot(std::uint64_t address, unsigned char state, std::uint64_t target) {
    for (FunctionArray& array : arrays_) {
        if (array.count != 0 && address >= array.address && address - array.address < array.count * 8 &&
            (address - array.address) % 8 == 0) {
            const std::uint64_t slot = (address - array.address) / 8;
            array.state[slot] = state;
            array.targets[slot] = target;
        }
    }
}

Problem Checker::CheckRelocations() {
    if (dynamic_.Has(DT_RELA)) {
        if (Problem problem = CheckRelaTable("DT_RELA", DT_RELA, dynamic_[DT_RELASZ])) {
            return problem;
        }
    }
    if (dynamic_.Has(DT_JMPREL)) {
        if (Problem problem = CheckRelaTable("DT_JMPREL", DT_JMPREL, dynamic_[DT_PLTRELSZ])) {
            return problem;
        }
    }
    if (dynamic_.Has(DT_RELR)) {
        return CheckRelr();
    }
    return Problem();
}

Problem Checker::CheckRelaTable(const char* name, std::size_t addressSlot, std::uint64_t size) {
    std::string problem;
    const char* what = addressSlot == DT_RELA ? "relocation table (DT_RELA)" : "relocation table (DT_JMPREL)";
    const unsigned char* table = Table(what, dynamic_[addressSlot], size, problem);
    if (table == nullptr) {
        return problem;
    }
    const std::uint64_t count = size / sizeof(Elf64_Rela);
    const std::uint64_t relativeCount =
        addressSlot == DT_RELA && dynamic_.Has(slotRelaCount) ? dynamic_[slotRelaCount] : 0;
    // The writable segment of the entry before, at first the first one.
    std::uint64_t writableLow = 0;
    std::uint64_t writableHigh = 0;
    if (const Segment* first = image_.FirstWritable()) {
        writableLow = first->vaddr;
        writableHigh = first->vaddr + first->memsz;
    }
    const std::uint64_t imageLow = image_.Low();
    const std::uint64_t imageHigh = image_.High();
    CommonRelocations common{};
    common.arraysLow = arraysLow_;
    common.arraysSpan = arraysHigh_ > arraysLow_ ? arraysHigh_ - arraysLow_ : 0;
    common.imageLow = imageLow;
    common.imageSpan = imageHigh - imageLow;
    // Symbol 0 is named by no symbol table and always allowed.
    common.symbolLimit = symbolCount_ > 0 ? symbolCount_ : 1;
    common.relativeCount = relativeCount;
    common.relativeType = machine_->relativeType;
    common.symbolicTypes = machine_->symbolicTypes;
    const auto aimAtSegment = [&] {
        // A range no aligned word passes when the segment holds less than
        // a word.
        common.low = writableHigh - writableLow >= 8 ? writableLow : ~std::uint64_t{0};
        common.last = writableHigh - writableLow >= 8 ? writableHigh - writableLow - 8 : 0;
    };
    aimAtSegment();
    const auto noteArraySlot = [this](std::uint64_t offset, std::uint64_t target) {
        NoteArraySlot(offset, 1, target);
    };
    for (std::uint64_t i = SkipCommon(table, 0, count, common, noteArraySlot); i < count;
         i = SkipCommon(table, i + 1, count, common, noteArraySlot)) {
        const unsigned char* at = table + i * sizeof(Elf64_Rela);
        const auto info = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_info));
        const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(info));
        const Relocation kind = machine_->Classify(type);
        const auto symbol = static_cast<std::uint64_t>(ELF64_R_SYM(info));
        const auto entry = Load<Elf64_Rela>(at);
        // glibc asserts that the first DT_RELACOUNT entries are relative.
        if (i < relativeCount && kind != Relocation::Relative) {
            return Text("relocation %llu of DT_RELA has type %u, but DT_RELACOUNT %llu counts it as relative",
                        static_cast<Wide>(i), type, static_cast<Wide>(dynamic_[slotRelaCount]));
        }
        // A linker that counts the relative relocations has also sorted them
        // by address; one out of order was written to another place.
        if (i != 0 && i < relativeCount &&
            entry.r_offset <= Load<std::uint64_t>(at - sizeof(Elf64_Rela) + offsetof(Elf64_Rela, r_offset))) {
            return Text("relocation %llu of DT_RELA writes to 0x%llx, not above the relative relocation before it, "
                        "though DT_RELACOUNT says they are sorted",
                        static_cast<Wide>(i), static_cast<Wide>(entry.r_offset));
        }
        if (kind == Relocation::Unhandled) {
            return Text("relocation %llu of %s has type %u, which the %s loader does not handle",
                        static_cast<Wide>(i), name, type, machine_->name);
        }
        if (kind == Relocation::Copy) {
            return Text("relocation %llu of %s is a copy relocation, which belongs in an executable, not a module",
                        static_cast<Wide>(i), name);
        }
        if (kind == Relocation::None) {
            continue;
        }
        // Linkers write a 32-bit word into a 64-bit module's memory only for
        // code that is not position-independent, and mark the module for it;
        // anywhere else such an entry was once another type, and the word it
        // writes is half a pointer.
        if (kind == Relocation::Write4 && !textRelocations_) {
            return Text("relocation %llu of %s has type %u, a 32-bit relocation, in a module without text "
                        "relocations (DT_TEXTREL)",
                        static_cast<Wide>(i), name, type);
        }
        if (symbol != 0 && symbol >= symbolCount_) {
            return Text("relocation %llu of %s names symbol %llu of a symbol table of %llu", static_cast<Wide>(i),
                        name, static_cast<Wide>(symbol), static_cast<Wide>(symbolCount_));
        }
        // A compiler aligns every word the loader relocates; an offset off
        // that alignment has been changed, and the word it should have
        // relocated is left as the linker wrote it.
        const std::uint64_t width = WriteWidth(kind) < 8 ? WriteWidth(kind) : 8;
        if ((entry.r_offset & (width - 1)) != 0) {
            return Text("relocation %llu of %s writes to 0x%llx, not aligned to its %llu-byte word",
                        static_cast<Wide>(i), name, static_cast<Wide>(entry.r_offset), static_cast<Wide>(width));
        }
        // Mostly the same segment as the entry before.
        const bool inLast = entry.r_offset >= writableLow && entry.r_offset < writableHigh &&
                            writableHigh - entry.r_offset >= WriteWidth(kind);
        if (!inLast) {
            if (!image_.Writable(entry.r_offset, WriteWidth(kind), textRelocations_, writableLow, writableHigh)) {
                return Text("relocation %llu of %s writes to 0x%llx, outside every writable segment",
                            static_cast<Wide>(i), name, static_cast<Wide>(entry.r_offset));
            }
            aimAtSegment();
        }
        const auto target = static_cast<std::uint64_t>(entry.r_addend);
        if (kind == Relocation::Relative && (target < imageLow || target > imageHigh)) {
            return Text("relocation %llu of %s points to 0x%llx, outside the module's image 0x%llx-0x%llx",
                        static_cast<Wide>(i), name, static_cast<Wide>(target), static_cast<Wide>(image_.Low()),
                        static_cast<Wide>(image_.High()));
        }
        // The loader calls the resolver at the addend as it relocates.
        if (const char* why = kind == Relocation::IRelative ? WhyNotCode(target) : nullptr) {
            return Text("relocation %llu of %s calls the resolver at 0x%llx, %s", static_cast<Wide>(i), name,
                        static_cast<Wide>(target), why);
        }
        if (!InArrays(entry.r_offset)) {
            continue;
        }
        if (kind == Relocation::Relative) {
            NoteArraySlot(entry.r_offset, 1, target);
        } else if (kind == Relocation::Symbolic) {
            const auto referenced =
                symbol == 0 ? Elf64_Sym{} : Load<Elf64_Sym>(symbols_ + symbol * sizeof(Elf64_Sym));
            // A symbol this module defines locally resolves here; any other
            // may resolve in another module.
            if (referenced.st_shndx != SHN_UNDEF && ELF64_ST_BIND(referenced.st_info) == STB_LOCAL) {
                NoteArraySlot(entry.r_offset, 1, referenced.st_value + target);
            } else {
                NoteArraySlot(entry.r_offset, 2, 0);
            }
        } else {
            NoteArraySlot(entry.r_offset, 2, 0);
        }
    }
    return Problem();
}

Problem Checker::CheckRelr() {
    std::string problem;
    const std::uint64_t size = dynamic_[DT_RELRSZ];
    const unsigned char* table = Table("relative relocation table (DT_RELR)", dynamic_[DT_RELR], size, problem);
    if (table == nullptr) {
        return problem;
    }
    std::uint64_t base = 0;
    bool haveBase = false;
    for (std::uint64_t i = 0; i < size / 8; ++i) {
        const auto word = Load<std::uint64_t>(table + i * 8);
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        if ((word & 1) == 0) {
            first = last = word;
            base = word + 8;
            haveBase = true;
        } else {
            if (!haveBase) {
                return Text("DT_RELR entry %llu is a bitmap before any address", static_cast<Wide>(i));
            }
            const std::uint64_t bits = word >> 1;
            if (bits != 0) {
                first = base + 8 * static_cast<std::uint64_t>(__builtin_ctzll(bits));
                last = base + 8 * static_cast<std::uint64_t>(63 - __builtin_clzll(bits));
            }
            for (std::uint64_t bit = 0; bit < 63; ++bit) {
                if ((bits >> bit & 1) != 0) {
                    const std::uint64_t slot = base + 8 * bit;
                    for (const FunctionArray& array : arrays_) {
                        if (array.count != 0 && slot >= array.address && slot - array.address < array.count * 8) {
                            NoteArraySlot(slot, 1,
                                          Load<std::uint64_t>(array.contents + (slot - array.address)));
                        }
                    }
                }
            }
            base += 63 * 8;
            if (bits == 0) {
                continue;
            }
        }
        if (!image_.Writable(first, 8, textRelocations_) || !image_.Writable(last, 8, textRelocations_)) {
            return Text("DT_RELR entry %llu relocates 0x%llx, outside every writable segment", static_cast<Wide>(i),
                        static_cast<Wide>(image_.Writable(first, 8, textRelocations_) ? last : first));
        }
        if ((word & 1) == 0) {
            for (const FunctionArray& array : arrays_) {
                if (array.count != 0 && word >= array.address && word - array.address < array.count * 8) {
                    NoteArraySlot(word, 1, Load<std::uint64_t>(array.contents + (word - array.address)));
                }
            }
        }
    }
    return Problem();
}

// ---- Init and fini functions ----

Problem Checker::CheckArrays() {
    for (const FunctionArray& array : arrays_) {
        for (std::uint64_t slot = 0; slot < array.count; ++slot) {
            const std::uint64_t address = array.address + slot * 8;
            if (array.state[slot] == 0) {
                return Text("%s entry %llu at 0x%llx is not relocated, so it would call 0x%llx", array.name,
                            static_cast<Wide>(slot), static_cast<Wide>(address),
                            static_cast<Wide>(Load<std::uint64_t>(array.contents + slot * 8)));
            }
            if (const char* why = array.state[slot] == 1 ? WhyNotCode(array.targets[slot]) : nullptr) {
                return Text("%s entry %llu at 0x%llx calls 0x%llx, %s", array.name, static_cast<Wide>(slot),
                            static_cast<Wide>(address), static_cast<Wide>(array.targets[slot]), why);
            }
        }
    }
    return Problem();
}

}  // namespace

bool KnowsMachine(unsigned machine) noexcept { return FindMachine(machine) != nullptr; }

std::string FindInconsistency(const FileReader& file, std::uint64_t fileSize, const unsigned char* start,
                              std::size_t startSize, ModuleFacts* facts) {
    return Checker(file, fileSize, start, startSize, facts).Run();
}

}  // namespace elfrules
}  // namespace qapi
