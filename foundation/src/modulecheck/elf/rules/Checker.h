// The check of one module file, step by step. Each step has its file:
// ProgramHeaders.cpp, DynamicSection.cpp, Strings.cpp, SymbolsAndHashes.cpp,
// Versions.cpp, Relocations.cpp and InitAndFini.cpp.
#pragma once

#include "modulecheck/elf/ElfRules.h"
#include "modulecheck/elf/rules/Image.h"
#include "modulecheck/elf/rules/Machines.h"
#include "modulecheck/elf/rules/Reading.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qapi {
namespace elfrules {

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

inline std::size_t SlotOf(std::int64_t tag) {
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
// entry rather than from the last of each tag. (DT_AUDIT and DT_DEPAUDIT it
// reads of the program only.)
inline bool IsStringTag(std::int64_t tag) { return tag == DT_AUXILIARY || tag == DT_FILTER; }

inline const char* StringTagName(std::int64_t tag) {
    switch (tag) {
        case DT_NEEDED: return "DT_NEEDED";
        case DT_SONAME: return "DT_SONAME";
        case DT_RPATH: return "DT_RPATH";
        case DT_RUNPATH: return "DT_RUNPATH";
        case DT_AUXILIARY: return "DT_AUXILIARY";
        default: return "DT_FILTER";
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

    // Takes one entry other than DT_NULL as the loader does: the last of a
    // tag counts; every DT_NEEDED and every other string tag, in order.
    // False for a DT_NEEDED offset past what any string table holds.
    bool Note(std::int64_t tag, std::uint64_t word) {
        static_assert(DT_NEEDED == 1, "the low tags past DT_NEEDED are one range");
        // Most entries: one slot each, by number.
        if (static_cast<std::uint64_t>(tag) - 2 <= DT_RELRENT - 2) {
            has[static_cast<std::size_t>(tag)] = true;
            value[static_cast<std::size_t>(tag)] = word;
        } else if (tag == DT_NEEDED) {
            if (word > 0xffffffffu) {
                return false;
            }
            needed.Add(static_cast<std::uint32_t>(word));
        } else {
            if (const std::size_t slot = SlotOf(tag); slot < slotCount) {
                has[slot] = true;
                value[slot] = word;
            }
            // The loader follows every one of these.
            if (IsStringTag(tag)) {
                otherNames.Add({tag, word});
            }
        }
        return true;
    }
};

// What a library search reads of a module (its needs, name, run paths and
// DF_1_NODEFLIB), from its dynamic entries and the `stringsSize` bytes of
// its string table, null when it has none; a name outside the table is
// left out. The texts are written over those `facts` holds, in place.
void NoteSearchFacts(const Dynamic& dynamic, const unsigned char* strings, std::uint64_t stringsSize,
                     ModuleFacts& facts);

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

// ---- The check ----

// A helper that one step calls is defined `inline` in that step's file, and
// a small one that several call is defined in this header: splitting the
// steps into files must not cost calls on the check's path.
class Checker {
public:
    Checker(ModuleBytes& file, ModuleFacts* facts, std::vector<std::string>* findings, const CheckOptions& options)
        : fileSize_(file.Size()), file_(file), facts_(facts),
          allFacts_(facts != nullptr && options.wanted == FactsWanted::All), findings_(findings),
          builtFor_(options.builtFor), relocationFastPath_(options.relocationFastPath) {}

    // The first finding, or nothing; with `findings` given, nothing, and
    // every finding there.
    Outcome Run();

private:
    // A step's finding: listed, or kept as the first, which ends the check.
    // False, for the step that found it.
    __attribute__((noinline, cold)) bool Found(std::string reason);
    __attribute__((noinline, cold)) bool Found(Problem problem);
    __attribute__((noinline, cold)) bool Found(Outcome outcome);
    // The first finding, as the check gives it back.
    Outcome Finding() {
        if (first_.empty()) {
            return {};
        }
        return Refusal(std::move(first_));
    }

    Outcome ReadHeader();
    Outcome CheckProgramHeaders();
    Problem CheckLoadSegment(const Elf64_Phdr& segment, std::size_t index);
    Problem CheckSpecialSegments();
    Problem CheckRelro(const Elf64_Phdr& segment) const;
    Problem ReadDynamic();
    Problem CheckDynamicEntries();
    Problem CheckStrings();
    void NoteFacts() const;
    // For a tool: what the steps that passed found, past the structure.
    void NoteSymbolFacts();
    class HashLookup;
    void NoteVersionFacts(std::vector<std::string>& names);
    void NoteFileFacts();
    // In Notes.cpp.
    void NoteNoteSegments();
    void NoteSectionSymbols();
    // The NUL-ended name at `offset` of the string table, empty outside it.
    std::string StringAt(std::uint64_t offset) const;
    Problem CheckHashes();
    Problem CheckGnuHash();
    Problem CheckSysvHash();
    Problem CheckSymbols();
    Problem CountReferencedSymbols();
    Problem CheckVersions();
    Problem CheckVersionNeeds(std::uint64_t& highest);
    Problem CheckVersionDefinitions(std::uint64_t& highest);
    Outcome CheckRelocations();
    Outcome CheckRelaTable(const char* name, std::size_t addressSlot, std::uint64_t size);
    Outcome CheckRelr();
    Problem CheckInitPlacement();
    std::string WhereInSections(const unsigned char* sections, const unsigned char* names, std::uint64_t namesSize,
                                std::size_t slot) const;
    Problem PrepareArrays();
    Problem CheckArrays();
    void NoteArraySlot(std::uint64_t address, unsigned char state, std::uint64_t target);
    const char* WhyNotCode(std::uint64_t address) const;

    // The bytes of the table the loader reads at `address` in memory, or
    // why they cannot be read.
    Result<const unsigned char*> Table(const char* what, std::uint64_t address, std::uint64_t size);
    __attribute__((noinline)) Result<const unsigned char*> PlaceTable(const char* what, std::uint64_t address,
                                                                      std::uint64_t size);
    // The `size` bytes at file offset `offset`, or the refusal naming `what`.
    Result<const unsigned char*> FileBytes(const char* what, std::uint64_t offset, std::uint64_t size) {
        if (const unsigned char* held = file_.Held(offset, size)) {
            return held;
        }
        return ReadTable(what, offset, size);
    }
    __attribute__((noinline, cold)) Result<const unsigned char*> ReadTable(const char* what, std::uint64_t offset,
                                                                           std::uint64_t size);
    Result<const unsigned char*> ZeroFilledTable(const char* what, const Segment& segment, std::uint64_t address,
                                                 std::uint64_t size);
    void NoteHeldPart();

    std::uint64_t fileSize_;
    ModuleBytes& file_;
    ModuleFacts* facts_;
    bool allFacts_;
    // Every finding goes here when it is given; else the first ends the check.
    std::vector<std::string>* findings_;
    std::string first_;
    bool stopped_ = false;
    BuiltFor builtFor_;
    bool relocationFastPath_;
    const Machine* machine_ = nullptr;
    ElfIdentity identity_;
    Elf64_Ehdr header_{};
    const unsigned char* programHeaders_ = nullptr;
    Image image_;
    std::uint64_t widestAlign_ = 0;  // of the loadable segments
    // The first segment's file contents when the file is at hand whole,
    // where a linker puts most tables: found there without a search.
    std::uint64_t heldLow_ = 0;
    std::uint64_t heldSpan_ = 0;
    const unsigned char* heldBytes_ = nullptr;
    Elf64_Phdr dynamicSegment_{};
    // The program header indexes of the RELRO, TLS and property segments,
    // for the pass that needs the whole image first.
    ShortList<std::size_t, 8> specialSegments_;
    Dynamic dynamic_;
    const unsigned char* strings_ = nullptr;
    std::uint64_t stringsSize_ = 0;
    const unsigned char* symbols_ = nullptr;
    std::uint64_t symbolCount_ = 0;
    bool textRelocations_ = false;
    bool symbolCountFromRelocations_ = false;
    // The copies of tables that run into zero-filled memory.
    std::vector<std::unique_ptr<unsigned char, void (*)(void*)>> zeroFilled_;
    // Each member has its initializer; the short lists need none.
    std::array<FunctionArray, 2> arrays_;
    // Where the arrays lie together, so a relocation elsewhere is passed by
    // at once.
    std::uint64_t arraysLow_ = ~std::uint64_t{0};
    std::uint64_t arraysHigh_ = 0;
};

inline Result<const unsigned char*> Checker::Table(const char* what, std::uint64_t address, std::uint64_t size) {
    const std::uint64_t from = address - heldLow_;
    if (from < heldSpan_ && size <= heldSpan_ - from) {
        return heldBytes_ + from;
    }
    return PlaceTable(what, address, size);
}

// Why a call to `address` would not land in code, or null when it would.
// The file's own headers are mapped with the first segment, and are
// executable where code shares their pages, but they are no code.
inline const char* Checker::WhyNotCode(std::uint64_t address) const {
    if (!image_.Executable(address)) {
        return "outside every executable segment";
    }
    // Past the file contents the loader maps zeros.
    if (const Segment* holder = image_.Holding(address); address - holder->vaddr >= holder->filesz) {
        return "in the zeros past an executable segment's file contents";
    }
    const Segment& first = image_[0];
    const std::uint64_t headers = std::max<std::uint64_t>(
        sizeof(Elf64_Ehdr), header_.e_phoff + std::uint64_t{header_.e_phnum} * header_.e_phentsize);
    if (first.offset == 0 && address - first.vaddr < headers) {
        return "inside the file's headers, not code";
    }
    return nullptr;
}

inline void Checker::NoteArraySlot(std::uint64_t address, unsigned char state, std::uint64_t target) {
    for (FunctionArray& array : arrays_) {
        if (array.count != 0 && address >= array.address && address - array.address < array.count * 8 &&
            (address - array.address) % 8 == 0) {
            const std::uint64_t slot = (address - array.address) / 8;
            array.state[slot] = state;
            array.targets[slot] = target;
        }
    }
}

}  // namespace elfrules
}  // namespace qapi
