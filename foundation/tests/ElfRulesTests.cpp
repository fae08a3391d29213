// The structure rules, one hand-made case each: a real test module with one
// thing broken, and the reason the rules give for it.
#include "ElfFixture.h"
#include "modulecheck/elf/ElfRules.h"
#include "platform/Descriptor.h"
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <utility>

#if defined(__x86_64__) || defined(__aarch64__)

using qapitest::ElfFixture;
using testing::HasSubstr;

namespace {

#if defined(__x86_64__)
// Breaks a sound module in one place at a time and compares what the structure rules say with the
// exact words and rule id expected. Helpers change an ElfFixture in memory, and Cases and
// RuleOfCase pair each change with its reason and its id, joined by the case's name. Check reads
// the bytes through a MemoryReader, CheckWhole hands them over at once, and CheckAll lists every
// finding. LoadedCases holds the counterpart, odd layouts that must pass, some of which are also
// given to the real loader. The constants that differ by machine come first.
constexpr const char* machineName = "x86-64";
// Equal to 2^47 - 4096. It is the limit for the span of an image, and tests go up to it exactly
// and one byte beyond, so it must be the value the rules themselves use.
constexpr std::uint64_t userSpace = 0x7ffffffff000;
constexpr std::uint32_t globDatType = R_X86_64_GLOB_DAT;
constexpr std::uint32_t copyType = R_X86_64_COPY;
constexpr std::uint32_t irelativeType = R_X86_64_IRELATIVE;
constexpr std::uint32_t relativeType = R_X86_64_RELATIVE;
#else
constexpr const char* machineName = "AArch64";
// 2^39 bytes, or 512 GiB. Being a power of two, it lets AboveHalfTheUserSpace end on the limit
// itself.
constexpr std::uint64_t userSpace = std::uint64_t{1} << 39;
constexpr std::uint32_t globDatType = R_AARCH64_GLOB_DAT;
constexpr std::uint32_t copyType = R_AARCH64_COPY;
constexpr std::uint32_t irelativeType = R_AARCH64_IRELATIVE;
constexpr std::uint32_t relativeType = R_AARCH64_RELATIVE;
#endif

// The file's bytes as the rules read them; `size` may claim more than there
// is, as for a file that shrank after its size was taken.
class MemoryReader final : public qapi::elfrules::FileReader {
public:
    // Keeps a reference to the bytes, so the vector must outlive the reader and must not be
    // resized while it is in use.
    explicit MemoryReader(const std::vector<char>& bytes) : bytes_(bytes) {}
    bool ReadAt(void* into, std::size_t size, std::uint64_t offset) const noexcept override {
        // Compares by subtraction, since offset plus size could wrap around for the hostile
        // offsets used here. In a file of 100 bytes, 8 bytes at 96 fail because 8 is more than the
        // 4 left, and the first comparison keeps that subtraction from going below zero.
        if (offset > bytes_.size() || size > bytes_.size() - offset) {
            // A zero errno says that no system call failed, which leaves the end of the file as
            // the cause. Tests with a claimed size that is too large expect "the file ended" in
            // the reason.
            errno = 0;
            return false;
        }
        std::memcpy(into, bytes_.data() + offset, size);
        return true;
    }

private:
    const std::vector<char>& bytes_;
};

// The refusal, or "" when the rules find nothing.
std::string Reason(const qapi::Outcome& outcome) {
    // A failure must carry StatusNotFound. A refusal with another status is reported here even if
    // its text would satisfy the caller.
    EXPECT_TRUE(outcome || outcome.Status() == StatusNotFound) << outcome.Reason();
    return outcome.Reason();
}

// The file read piece by piece, as one that others may write is.
std::string Check(const std::vector<char>& bytes, std::uint64_t claimedSize,
                  const qapi::elfrules::CheckOptions& options = {}) {
    // The reader may hold fewer bytes than `claimedSize` says. The rules then accept offsets by
    // the claimed size and meet the missing bytes only when they read them.
    const MemoryReader reader(bytes);
    qapi::elfrules::ModuleBytes file(reader, claimedSize);
    return Reason(qapi::elfrules::FindInconsistency(file, nullptr, options));
}

// The file at hand whole, as a mapped or small one is.
std::string CheckWhole(const std::vector<char>& bytes, qapi::elfrules::ModuleFacts* facts = nullptr,
                       qapi::elfrules::FactsWanted wanted = qapi::elfrules::FactsWanted::All) {
    // The size is the vector's own, so this form cannot stand for a file that shrank. Callers that
    // test shrinking use Check.
    qapi::elfrules::ModuleBytes file(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    qapi::elfrules::CheckOptions options;
    options.wanted = wanted;
    return Reason(qapi::elfrules::FindInconsistency(file, facts, options));
}

// The ordinary case, in which the claimed size is the real one.
std::string Check(const std::vector<char>& bytes) { return Check(bytes, bytes.size()); }

// Every finding, as a tool that lists them all gets them.
std::vector<std::string> CheckAll(const std::vector<char>& bytes, std::uint64_t claimedSize) {
    const MemoryReader reader(bytes);
    qapi::elfrules::ModuleBytes file(reader, claimedSize);
    return qapi::elfrules::FindInconsistencies(file);
}

// ---- Editing a fixture ----

std::size_t LoadSegment(const ElfFixture& f, std::uint32_t withFlag) {
    // Finds the first loadable segment that has the flag; a flag of 0 accepts any. PF_W therefore
    // gives the data segment, and PF_X the code.
    for (std::size_t i = 0; i < f.SegmentCount(); ++i) {
        if (f.Segment(i).p_type == PT_LOAD && (withFlag == 0 || (f.Segment(i).p_flags & withFlag) != 0)) {
            return i;
        }
    }
    // Thrown rather than returned as an index, so a fixture with an unexpected layout ends the
    // test instead of letting a case edit the wrong header.
    throw std::runtime_error("no such loadable segment");
}

// Counts from zero, so the default gives the first header of the type. The counter moves only on
// headers of that type, because the comparison that raises it is not reached for others.
std::size_t Nth(const ElfFixture& f, std::uint32_t type, std::size_t n = 0) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < f.SegmentCount(); ++i) {
        if (f.Segment(i).p_type == type && seen++ == n) {
            return i;
        }
    }
    throw std::runtime_error("no such segment");
}

// Works on a copy of the header and writes it back whole. An edit that reads another header of the
// same fixture therefore still sees the state from before.
void EditSegment(ElfFixture& f, std::size_t index, const std::function<void(Elf64_Phdr&)>& edit) {
    Elf64_Phdr segment = f.Segment(index);
    edit(segment);
    f.SetSegment(index, segment);
}

// The PT_GNU_STACK entry made a TLS segment over the note's bytes, then
// edited: a TLS block the loader sets up.
void TlsOverNote(ElfFixture& f, const std::function<void(Elf64_Phdr&)>& edit) {
    // The note's address, offset and sizes describe real bytes of the module, so the new TLS
    // segment is valid until `edit` spoils one field. The PT_GNU_STACK header is the one given up,
    // so the note itself stays in place.
    Elf64_Phdr tls = f.Segment(Nth(f, PT_NOTE));
    tls.p_type = PT_TLS;
    edit(tls);
    f.SetSegment(Nth(f, PT_GNU_STACK), tls);
}

// Starting from the first loadable segment makes the search throw when there is none, instead of
// returning an index that means nothing.
std::size_t LastLoadSegment(const ElfFixture& f) {
    std::size_t last = LoadSegment(f, 0);
    for (std::size_t i = last; i < f.SegmentCount(); ++i) {
        last = f.Segment(i).p_type == PT_LOAD ? i : last;
    }
    return last;
}

// The last loadable segment made to end `span` bytes past the first one's
// page.
void SetSpan(ElfFixture& f, std::uint64_t span) {
    // The span counts from the start of the first segment's page, so that address is rounded down
    // first. With it at 0 and the last segment at 0x3000, a span of 0x10000 gives a memory size of
    // 0xd000, and 0x3000 + 0xd000 ends exactly at 0x10000. Only the memory size changes, so no
    // file bytes are needed for it.
    const std::uint64_t low = f.Segment(LoadSegment(f, 0)).p_vaddr & ~std::uint64_t{0xfff};
    EditSegment(f, LastLoadSegment(f), [&](Elf64_Phdr& s) { s.p_memsz = span - (s.p_vaddr - low); });
}

// The first loadable segment aligned as the widest of them, at least to
// `atLeast`: the alignment the loader places the image on.
std::uint64_t WidenFirstAlignment(ElfFixture& f, std::uint64_t atLeast) {
    // Returns the alignment it settled on, so a caller can subtract it from the address space.
    // With segments aligned to 0x1000 and `atLeast` 0x2000 the result is 0x2000; a module already
    // linked for 0x10000 keeps that.
    std::uint64_t widest = atLeast;
    for (std::size_t i = 0; i < f.SegmentCount(); ++i) {
        widest = f.Segment(i).p_type == PT_LOAD ? std::max(widest, f.Segment(i).p_align) : widest;
    }
    EditSegment(f, LoadSegment(f, 0), [&](Elf64_Phdr& s) { s.p_align = widest; });
    return widest;
}

// The smallest page multiple alignment of more than half the user space.
std::uint64_t AboveHalfTheUserSpace() {
    // Doubles from one page until the value exceeds half the space. On x86-64 half is
    // 0x3ffffffff800, so the loop ends at 2^46. On AArch64 half is exactly 2^38, which the "or
    // equal" passes over, and the result is 2^39.
    std::uint64_t align = 0x1000;
    while (align <= userSpace / 2) {
        align <<= 1;
    }
    return align;
}

// Writes a number as the refusals do, in lower-case hex with the prefix on zero too, so expected
// texts can be built from the same constants as the edits.
std::string Hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Changes the tag and keeps the value. Retagging to `unknownTag` thus removes an entry without
// moving the others, and retagging to a known one adds an entry without making the section longer.
// A missing tag throws, so that a case cannot pass or fail on an edit that never happened.
void Retag(ElfFixture& f, std::int64_t from, std::int64_t to) {
    const auto index = f.FindDynamic(from);
    if (!index) {
        throw std::runtime_error("no dynamic entry " + std::to_string(from));
    }
    f.Set<std::int64_t>(f.DynamicEntryOffset(*index), to);
}

constexpr std::int64_t unknownTag = 0x7ffffff0;  // a processor-specific tag nobody reads

// Gives a file offset, not an address. Entries are 24 bytes, so index 2 lies 48 bytes into the
// table.
std::size_t Relocation(const ElfFixture& f, std::int64_t table, std::size_t index) {
    return f.TableOffset(table) + index * sizeof(Elf64_Rela);
}

// Reads the entry out, edits it and writes it back at the same file offset, which comes from
// Relocation or one of the searches below.
void EditRelocation(ElfFixture& f, std::size_t offset, const std::function<void(Elf64_Rela&)>& edit) {
    auto entry = f.Get<Elf64_Rela>(offset);
    edit(entry);
    f.Set(offset, entry);
}

// The DT_RELA entry that relocates the first init array slot.
std::size_t InitArrayRelocation(const ElfFixture& f) {
    // Matches by the address a relocation writes to, since the entry's place in the table is the
    // linker's choice. The result is the entry's file offset, ready for EditRelocation.
    const std::uint64_t slot = f.DynamicValue(DT_INIT_ARRAY);
    for (std::size_t i = 0; i < f.DynamicValue(DT_RELASZ) / sizeof(Elf64_Rela); ++i) {
        if (f.Get<Elf64_Rela>(Relocation(f, DT_RELA, i)).r_offset == slot) {
            return Relocation(f, DT_RELA, i);
        }
    }
    throw std::runtime_error("the init array is not relocated");
}

// A relative DT_RELA entry that relocates no init or fini array slot.
std::size_t OrdinaryRelativeRelocation(const ElfFixture& f) {
    const std::uint64_t arrays[] = {f.DynamicValue(DT_INIT_ARRAY), f.DynamicValue(DT_INIT_ARRAYSZ),
                                    f.DynamicValue(DT_FINI_ARRAY), f.DynamicValue(DT_FINI_ARRAYSZ)};
    // Only the first DT_RELACOUNT entries are looked at, as those are the ones counted as
    // relative.
    for (std::size_t i = 0; i < f.DynamicValue(DT_RELACOUNT); ++i) {
        const auto entry = f.Get<Elf64_Rela>(Relocation(f, DT_RELA, i));
        // Each unsigned subtraction tests a whole range with one comparison. For an array at
        // 0x3df0 of 8 bytes, the slot 0x3df0 gives 0, which is below 8 and so inside; 0x3de8 wraps
        // to a huge number and counts as outside, as does 0x3df8, which gives 8.
        if (entry.r_offset - arrays[0] >= arrays[1] && entry.r_offset - arrays[2] >= arrays[3]) {
            return Relocation(f, DT_RELA, i);
        }
    }
    throw std::runtime_error("every relative relocation relocates an array slot");
}

// The last DT_RELA entry, which is not counted as relative.
std::size_t LastRelocation(const ElfFixture& f) {
    // A table of 192 bytes holds 8 entries, so this is the entry with index 7. The cases that use
    // it need an entry after the counted prefix, where a type other than relative breaks no
    // promise about order.
    return Relocation(f, DT_RELA, f.DynamicValue(DT_RELASZ) / sizeof(Elf64_Rela) - 1);
}

// The table starts with four 32-bit words: bucket count, first hashed symbol, number of bloom
// words and bloom shift. The 64-bit bloom words follow at byte 16, then the buckets. That is where
// the offsets 4, 8, 12 and 16 + bloom * 8 in the cases come from.
std::size_t GnuHash(const ElfFixture& f) { return f.TableOffset(DT_GNU_HASH); }

// Edits the one symbol that the tests look up by name, so it is known to exist and to be defined
// in the module.
void EditSymbol(ElfFixture& f, const std::function<void(Elf64_Sym&)>& edit) {
    const std::size_t offset = f.SymbolOffset("qApiTestModule_Answer");
    auto symbol = f.Get<Elf64_Sym>(offset);
    edit(symbol);
    f.Set(offset, symbol);
}

// The file offset of the first record in the version needs; its vn_aux and vn_next fields are
// distances from the record itself.
std::size_t VersionNeed(const ElfFixture& f) { return f.TableOffset(DT_VERNEED); }

// One broken module and the words expected for it. An edit has to leave alone everything the rules
// look at earlier, because the test compares the first finding.
struct Case {
    // Also the key into RuleOfCase, so it must be unique and spelled the same there.
    const char* name;
    // Chooses the module to start from. Where Fixture has no bytes for it, the case is passed
    // over.
    const char* fixture;  // "module", "versioned", "relr"
    std::function<void(ElfFixture&)> edit;
    // A part of the refusal, not the whole. Addresses that depend on how the module was linked are
    // left out, so some texts stop at "0x".
    std::string reason;
    // The file's size is the edited one's, not the size taken before the
    // edit as of a file that shrinks while it is read.
    bool sizeAfterEdit = false;
};

// Built anew on each call, since several expected texts are put together from the machine's name
// and its address space.
std::vector<Case> Cases() {
    const std::string machine = machineName;
    std::vector<Case> cases{
        // The ELF header.
        {"no ELF magic", "module", [](ElfFixture& f) { f.Bytes()[EI_MAG1] = 'e'; }, "not an ELF file"},
        {"header cut short", "module", [](ElfFixture& f) { f.Bytes().resize(40); },
         "truncated: the ELF header ends at byte 64 of a file of 40 bytes", true},
        {"class of no value", "module", [](ElfFixture& f) { f.Bytes()[EI_CLASS] = 3; },
         "built for " + machine + " (unknown class), this host runs " + machine + " (64-bit)"},
        {"identification version", "module", [](ElfFixture& f) { f.Bytes()[EI_VERSION] = 2; },
         "unknown ELF version 2"},
        {"OS ABI", "module", [](ElfFixture& f) { f.Bytes()[EI_OSABI] = ELFOSABI_FREEBSD; }, "ELF file OS ABI invalid"},
        {"ABI version", "module", [](ElfFixture& f) { f.Bytes()[EI_ABIVERSION] = 1; }, "ELF file ABI version invalid"},
        {"padding", "module", [](ElfFixture& f) { f.Bytes()[EI_NIDENT - 1] = 1; }, "nonzero padding in e_ident"},
        {"header version", "module", [](ElfFixture& f) { f.Set<Elf64_Word>(offsetof(Elf64_Ehdr, e_version), 2); },
         "ELF file version does not match current one"},
        {"executable", "module", [](ElfFixture& f) { f.Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_type), ET_EXEC); },
         "not a shared object: an executable"},
        // Reading.
        {"machine the rules do not know", "module",
         [](ElfFixture& f) { f.Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_machine), 0x7777); },
         "e_machine 30583: the structure rules know 64-bit little-endian x86-64 and AArch64 only"},
        {"file shrunk inside its program headers", "module",
         [](ElfFixture& f) { f.Bytes().resize(f.Header().e_phoff + sizeof(Elf64_Phdr)); },
         "cannot read the program headers: the file ended"},
        // Program headers.
        {"program header size", "module", [](ElfFixture& f) { f.Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_phentsize), 55); },
         "program headers of 55 bytes, expected 56"},
        {"no loadable segment", "module",
         [](ElfFixture& f) {
             // Every loadable header becomes PT_NULL and the header count stays, so the table
             // itself is still sound and only its contents fall short.
             for (std::size_t i = 0; i < f.SegmentCount(); ++i) {
                 if (f.Segment(i).p_type == PT_LOAD) EditSegment(f, i, [](Elf64_Phdr& s) { s.p_type = PT_NULL; });
             }
         },
         "no loadable segment"},
        {"memory smaller than file", "module",
         [](ElfFixture& f) { EditSegment(f, LoadSegment(f, PF_W), [](Elf64_Phdr& s) { s.p_memsz = s.p_filesz - 1; }); },
         "p_memsz 0x"},
        {"offset and address disagree", "module",
         [](ElfFixture& f) { EditSegment(f, LoadSegment(f, PF_W), [](Elf64_Phdr& s) { s.p_offset += 8; }); },
         "differ modulo the " + machine + " page of 0x1000 bytes"},
        {"address range wraps", "module",
         [](ElfFixture& f) {
             // The expression equals 2^64 minus the address, so address plus size comes to exactly
             // 2^64 and wraps to 0. For a segment at 0x3000 the size is 0xffffffffffffd000. This
             // is the smallest size that wraps.
             EditSegment(f, LoadSegment(f, PF_W), [](Elf64_Phdr& s) { s.p_memsz = ~std::uint64_t{0} - s.p_vaddr + 1; });
         },
         "wraps around"},
        {"segments out of order", "module",
         [](ElfFixture& f) {
             // Exchanges two neighbouring headers whole. Each segment is still right in itself,
             // and only the ascending order of addresses is broken.
             const std::size_t first = LoadSegment(f, 0);
             const Elf64_Phdr a = f.Segment(first);
             f.SetSegment(first, f.Segment(first + 1));
             f.SetSegment(first + 1, a);
         },
         "comes before segment"},
        {"no program headers", "module", [](ElfFixture& f) { f.Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_phnum), 0); },
         "no program headers"},
        {"program header count elsewhere", "module",
         [](ElfFixture& f) { f.Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_phnum), PN_XNUM); }, "too many program headers"},
        {"program headers past the end", "module",
         [](ElfFixture& f) { f.Set<Elf64_Off>(offsetof(Elf64_Ehdr, e_phoff), f.Bytes().size()); },
         "truncated: the program headers end at byte"},
        {"segment past the end", "module",
         [](ElfFixture& f) {
             // A note the loader reads for the ABI tag.
             EditSegment(f, Nth(f, PT_NOTE), [&](Elf64_Phdr& s) {
                 // The note starts 8 bytes before the end of the file and claims 40, so it ends 32
                 // bytes past it.
                 s.p_offset = f.Bytes().size() - 8;
                 s.p_filesz = 40;
                 s.p_align = 4;
             });
         },
         "truncated: a segment ends at byte"},
        {"TLS memory smaller than its image", "module",
         [](ElfFixture& f) { TlsOverNote(f, [](Elf64_Phdr& s) { s.p_memsz = s.p_filesz - 1; }); },
         "the TLS segment: p_memsz 0x"},
        {"needed name offset of 33 bits", "module", [](ElfFixture& f) { f.SetDynamic(DT_NEEDED, std::uint64_t{1} << 33); },
         "DT_NEEDED 0x200000000 is beyond any string table"},
        // The loader reserves the whole image with one mmap.
        {"span beyond the address space", "module", [](ElfFixture& f) { SetSpan(f, userSpace + 1); },
         "the loadable segments span " + Hex(userSpace + 1) + " bytes from 0x0, more than the " + machine +
             " user address space of " + Hex(userSpace) + " bytes"},
        {"alignment of more than half the address space", "module",
         [](ElfFixture& f) { WidenFirstAlignment(f, AboveHalfTheUserSpace()); },
         "p_align " + Hex(AboveHalfTheUserSpace()) + " leaves no room to align the span of 0x"},
        {"span and alignment together beyond the address space", "module",
         [](ElfFixture& f) { SetSpan(f, userSpace - WidenFirstAlignment(f, 0x2000) + 0x1000); },
         "leaves no room to align the span of 0x"},
        {"segments overlap", "module",
         [](ElfFixture& f) {
             // A last loadable segment inside the writable one's memory.
             Elf64_Phdr inside = f.Segment(LoadSegment(f, PF_W));
             // Address and offset move by the same 16 bytes, which keeps them equal modulo the
             // page. The new segment is a valid one on its own and is refused only for lying
             // within another.
             inside.p_vaddr += 16;
             inside.p_offset += 16;
             inside.p_filesz = inside.p_memsz = 16;
             f.SetSegment(Nth(f, PT_GNU_STACK), inside);
         },
         "overlaps segment"},
        {"dynamic segment without contents", "module",
         [](ElfFixture& f) { EditSegment(f, Nth(f, PT_GNU_STACK), [](Elf64_Phdr& s) { s.p_type = PT_DYNAMIC; }); },
         "no dynamic segment (PT_DYNAMIC)"},
        {"needed versions without DT_VERSYM", "module", [](ElfFixture& f) { Retag(f, DT_VERSYM, unknownTag); },
         "DT_VERNEED without DT_VERSYM"},
        {"no dynamic segment", "module",
         [](ElfFixture& f) { EditSegment(f, Nth(f, PT_DYNAMIC), [](Elf64_Phdr& s) { s.p_type = PT_NULL; }); },
         "no dynamic segment (PT_DYNAMIC)"},
        {"dynamic segment outside", "module",
         [](ElfFixture& f) { EditSegment(f, Nth(f, PT_DYNAMIC), [](Elf64_Phdr& s) { s.p_vaddr = 0x1000000; }); },
         "the dynamic segment at 0x1000000"},
        {"dynamic segment in a read-only segment", "module",
         [](ElfFixture& f) { EditSegment(f, LoadSegment(f, PF_W), [](Elf64_Phdr& s) { s.p_flags &= ~PF_W; }); },
         "the dynamic segment is writable, but loadable segment"},
        {"RELRO outside the image", "module",
         [](ElfFixture& f) {
             // An address 256 MiB up, far beyond the small test module, with a size of whole
             // pages, so neither value needs rounding before it appears in the message.
             EditSegment(f, Nth(f, PT_GNU_RELRO), [](Elf64_Phdr& s) {
                 s.p_vaddr = 0x10000000;
                 s.p_memsz = 0x2000;
             });
         },
         "the RELRO segment at 0x10000000 (0x2000 bytes) reaches past the pages of the module's image"},
        {"RELRO over code", "module",
         [](ElfFixture& f) {
             // Takes the address from the module's own code segment, so the RELRO range is inside
             // the image and the rule about reaching past it stays quiet.
             const Elf64_Phdr code = f.Segment(LoadSegment(f, PF_X));
             EditSegment(f, Nth(f, PT_GNU_RELRO), [&](Elf64_Phdr& s) {
                 s.p_vaddr = code.p_vaddr;
                 s.p_memsz = 0x1000;
             });
         },
         "covers pages of executable loadable segment"},
        {"TLS alignment", "module", [](ElfFixture& f) { TlsOverNote(f, [](Elf64_Phdr& s) { s.p_align = 3; }); },
         "the TLS segment: p_align 0x3 is not a power of two"},
        {"TLS image outside", "module",
         [](ElfFixture& f) {
             // File size and memory size are set together, so memory is not smaller than the image
             // and the address is the only thing wrong.
             EditSegment(f, Nth(f, PT_GNU_STACK), [](Elf64_Phdr& s) {
                 s.p_type = PT_TLS;
                 s.p_vaddr = 0x1000000;
                 s.p_filesz = s.p_memsz = 8;
             });
         },
         "the TLS initialization image at 0x1000000 is outside every loadable segment"},
        // The dynamic section's entries.
        {"DT_PLTREL", "module", [](ElfFixture& f) { f.SetDynamic(DT_PLTREL, DT_REL); },
         "DT_PLTREL is 17, not DT_RELA (7)"},
        {"DT_RELAENT", "module", [](ElfFixture& f) { f.SetDynamic(DT_RELAENT, 0); }, "DT_RELAENT is 0, not 24"},
        {"DT_RELA without DT_RELAENT", "module", [](ElfFixture& f) { Retag(f, DT_RELAENT, unknownTag); },
         "DT_RELA without DT_RELAENT"},
        {"DT_RELRENT", "relr", [](ElfFixture& f) { f.SetDynamic(DT_RELRENT, 16); }, "DT_RELRENT is 16, not 8"},
        {"no DT_NULL before the segment's contents end", "module",
         [](ElfFixture& f) {
             // No zero tag from the dynamic section to the writable segment's
             // end, and no zeros mapped after it.
             const std::size_t data = LoadSegment(f, PF_W);
             // Removes the zero-filled memory after the file contents. Those zeros would read as a
             // DT_NULL tag and end the section.
             EditSegment(f, data, [](Elf64_Phdr& s) { s.p_memsz = s.p_filesz; });
             const Elf64_Phdr writable = f.Segment(data);
             // Goes on past the dynamic section to the end of the segment's file contents, 16
             // bytes at a time, because the search for DT_NULL goes that far too. The data in
             // between is overwritten wherever its first 8 bytes are zero, which does no harm to a
             // module that is only checked.
             for (std::size_t at = f.DynamicOffset(); at + sizeof(Elf64_Dyn) <= writable.p_offset + writable.p_filesz;
                  at += sizeof(Elf64_Dyn)) {
                 if (f.Get<std::int64_t>(at) == DT_NULL) {
                     f.Set<std::int64_t>(at, unknownTag);
                 }
             }
         },
         "has no DT_NULL entry ending it"},
        {"DT_PLTREL without DT_JMPREL", "module", [](ElfFixture& f) { Retag(f, DT_JMPREL, unknownTag); },
         "DT_PLTREL without DT_JMPREL"},
        {"DT_JMPREL without DT_PLTREL", "module", [](ElfFixture& f) { Retag(f, DT_PLTREL, unknownTag); },
         "DT_JMPREL without DT_PLTREL"},
        {"empty relocation table", "module", [](ElfFixture& f) { f.SetDynamic(DT_PLTRELSZ, 0); },
         "DT_PLTRELSZ is 0, but DT_JMPREL names a table"},
        {"DT_INIT inside .init", "module", [](ElfFixture& f) { f.SetDynamic(DT_INIT, f.DynamicValue(DT_INIT) + 1); },
         "lies inside section .init, past the start of its one function"},
        {"DT_RELR without DT_RELRENT", "module", [](ElfFixture& f) { Retag(f, DT_RELACOUNT, DT_RELR); },
         "DT_RELR without DT_RELRENT"},
        {"a table without its size", "module", [](ElfFixture& f) { Retag(f, DT_INIT_ARRAYSZ, unknownTag); },
         "DT_INIT_ARRAY without DT_INIT_ARRAYSZ"},
        {"a size not of whole entries", "module", [](ElfFixture& f) { f.SetDynamic(DT_RELASZ, 25); },
         "DT_RELASZ is 0x19, not a multiple of the 24-byte entry"},
        {"no string table", "module",
         [](ElfFixture& f) {
             // The size entry is removed with the table's entry, so the refusal speaks of the
             // absent string table and not of a size left without one.
             Retag(f, DT_STRTAB, unknownTag);
             Retag(f, DT_STRSZ, unknownTag);
         },
         "no string table (DT_STRTAB)"},
        {"no symbol table", "module", [](ElfFixture& f) { Retag(f, DT_SYMTAB, unknownTag); },
         "no symbol table (DT_SYMTAB)"},
        {"versions of no version", "module", [](ElfFixture& f) { Retag(f, DT_VERNEED, unknownTag); },
         "DT_VERSYM without DT_VERNEED or DT_VERDEF"},
        {"DT_INIT outside code", "module",
         [](ElfFixture& f) { f.SetDynamic(DT_INIT, f.Segment(LoadSegment(f, PF_W)).p_vaddr); },
         "is outside every executable segment"},
        // Where the tables lie.
        {"a table outside every segment", "module", [](ElfFixture& f) { f.SetDynamic(DT_INIT_ARRAY, 0x1000000); },
         "the init array at 0x1000000 is outside every loadable segment"},
        {"a table past its segment", "module", [](ElfFixture& f) { f.SetDynamic(DT_STRSZ, 0x100000); },
         "(0x100000 bytes) runs past the memory of loadable segment"},
        {"a table in an unreadable segment", "module",
         [](ElfFixture& f) {
             // The first loadable segment holds tables the rules must read. Taking away its read
             // permission leaves addresses and sizes right and spoils only the access.
             const std::size_t holder = LoadSegment(f, 0);
             EditSegment(f, holder, [](Elf64_Phdr& s) { s.p_flags &= ~PF_R; });
         },
         "which is not readable"},
        // Strings.
        {"string table without a final NUL", "module",
         [](ElfFixture& f) { f.SetDynamic(DT_STRSZ, f.DynamicValue(DT_STRSZ) - 1); }, "does not end in a NUL byte"},
        {"DT_NEEDED outside the strings", "module",
         [](ElfFixture& f) { f.SetDynamic(DT_NEEDED, f.DynamicValue(DT_STRSZ)); },
         "is outside the string table of 0x"},
        {"DT_SONAME outside the strings", "module",
         [](ElfFixture& f) {
             // DT_RELACOUNT gives up its entry so that the module gains a DT_SONAME without the
             // section growing. The value set next is the string offset under test.
             Retag(f, DT_RELACOUNT, DT_SONAME);
             f.SetDynamic(DT_SONAME, 0xffffff);
         },
         "DT_SONAME 0xffffff is outside the string table"},
        // Hash tables and symbols.
        {"bloom filter size", "module", [](ElfFixture& f) { f.Set<std::uint32_t>(GnuHash(f) + 8, 3); },
         "the GNU hash table's bloom filter has 3 words, not a power of two"},
        {"bucket below the hashed symbols", "module",
         [](ElfFixture& f) {
             // The first hashed symbol is set to 5 and bucket 0 to 4, one below it. The bucket
             // must not be 0, since that marks an empty bucket and would pass.
             const std::size_t hash = GnuHash(f);
             const auto bloom = f.Get<std::uint32_t>(hash + 8);
             f.Set<std::uint32_t>(hash + 4, 5);
             f.Set<std::uint32_t>(hash + 16 + bloom * 8, 4);
         },
         "GNU hash bucket 0 starts at symbol 4, below the first hashed symbol 5"},
        {"chain past the segment", "module",
         [](ElfFixture& f) {
             // Bucket 0 names symbol 2147483647. Chain words take 4 bytes each, so the word for
             // that symbol lies about 8 GiB into the table, past the end of any segment here.
             const std::size_t hash = GnuHash(f);
             const auto bloom = f.Get<std::uint32_t>(hash + 8);
             f.Set<std::uint32_t>(hash + 16 + bloom * 8, 0x7fffffff);
         },
         "the GNU hash chain from bucket symbol 2147483647 runs past"},
        {"hash table counting more symbols than the file holds", "module",
         [](ElfFixture& f) {
             // No bucket hashes a symbol, so the first hashed one is the count.
             const std::size_t hash = GnuHash(f);
             // With all buckets empty there is no chain to follow, so the count is taken from the
             // first hashed symbol: 0x10000000 is 268435456. At 24 bytes each, that many symbols
             // would need 6 GiB. Leaving one bucket in use would bring up the rule about buckets
             // below the first hashed symbol instead.
             const auto buckets = f.Get<std::uint32_t>(hash);
             const auto bloom = f.Get<std::uint32_t>(hash + 8);
             f.Set<std::uint32_t>(hash + 4, 0x10000000);
             for (std::uint32_t i = 0; i < buckets; ++i) {
                 f.Set<std::uint32_t>(hash + 16 + bloom * 8 + i * 4, 0);
             }
         },
         "the hash table counts 268435456 symbols, more than the file can hold"},
        {"SysV bucket past the symbols", "versioned",
         [](ElfFixture& f) {
             // The loader looks through the SysV table only without a GNU one.
             Retag(f, DT_GNU_HASH, unknownTag);
             // The SysV table starts with two 32-bit counts, so bucket 0 is at byte 8. It is given
             // symbol 65536, more than the fixture has.
             f.Set<std::uint32_t>(f.TableOffset(DT_HASH) + 8, 0x10000);
         },
         "SysV hash bucket 0 names symbol 65536"},
        {"undefined symbol bound locally", "module",
         [](ElfFixture& f) {
             // setenv is a function the module imports, which makes its symbol an undefined one.
             // Local binding contradicts that, because a symbol to be found elsewhere cannot be
             // bound at home.
             const std::size_t offset = f.SymbolOffset("setenv");
             f.Set<unsigned char>(offset + offsetof(Elf64_Sym, st_info), ELF64_ST_INFO(STB_LOCAL, STT_FUNC));
         },
         "is undefined, yet binds locally (binding 0, visibility 0)"},
        {"undefined symbol of hidden visibility", "module",
         [](ElfFixture& f) { f.Set<unsigned char>(f.SymbolOffset("setenv") + offsetof(Elf64_Sym, st_other), STV_HIDDEN); },
         "is undefined, yet binds locally (binding 1, visibility 2)"},
        {"symbol name outside the strings", "module", [](ElfFixture& f) { EditSymbol(f, [](Elf64_Sym& s) { s.st_name = 0xffffff; }); },
         "st_name 0xffffff is outside the string table"},
        {"resolver outside code", "module",
         [](ElfFixture& f) {
             // For an indirect function the symbol's value is the address of a resolver that the
             // loader calls. It is pointed at writable data, which is mapped but not executable.
             const std::uint64_t data = f.Segment(LoadSegment(f, PF_W)).p_vaddr;
             EditSymbol(f, [&](Elf64_Sym& s) {
                 s.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC);
                 s.st_value = data;
             });
         },
         "the indirect function's resolver at 0x"},
        // Versions.
        {"symbol version beyond those defined or needed", "module",
         [](ElfFixture& f) { f.Set<std::uint16_t>(f.TableOffset(DT_VERSYM) + 2, 9); },
         "symbol 1 has version 9, but the highest version defined or needed is"},
        {"version needs in zero-filled memory", "module",
         [](ElfFixture& f) {
             // The first address after the segment's file contents, rounded up to a multiple of 4
             // for the records' alignment: 0x4011 becomes 0x4014. The table is then inside the
             // segment's memory and aligned, but no bytes of the file stand behind it.
             const Elf64_Phdr data = f.Segment(LoadSegment(f, PF_W));
             f.SetDynamic(DT_VERNEED, (data.p_vaddr + data.p_filesz + 3) & ~std::uint64_t{3});
         },
         "the version needs (DT_VERNEED) at 0x"},
        {"version need record version", "module",
         [](ElfFixture& f) { f.Set<std::uint16_t>(VersionNeed(f) + offsetof(Elf64_Verneed, vn_version), 2); },
         "version need 0: vn_version is 2, not 1"},
        {"version need file outside the strings", "module",
         [](ElfFixture& f) { f.Set<std::uint32_t>(VersionNeed(f) + offsetof(Elf64_Verneed, vn_file), 0xffffff); },
         "vn_file 0xffffff is outside the string table"},
        {"version needed from a file not needed", "module",
         [](ElfFixture& f) {
             // The file name is replaced by the name of the record's first version. That is a
             // proper string within the string table, so the range check passes, and it is no
             // library the module needs.
             const std::size_t need = VersionNeed(f);
             const auto aux = f.Get<Elf64_Vernaux>(need + f.Get<Elf64_Verneed>(need).vn_aux);
             f.Set<std::uint32_t>(need + offsetof(Elf64_Verneed, vn_file), aux.vna_name);
         },
         "which is not among DT_NEEDED"},
        {"version need entry past the segment", "module",
         [](ElfFixture& f) { f.Set<std::uint32_t>(VersionNeed(f) + offsetof(Elf64_Verneed, vn_aux), 0x7fff0000); },
         "version need 0: its entry 0 lies past the table's segment"},
        {"version need name outside the strings", "module",
         [](ElfFixture& f) {
             // The entry lies vn_aux bytes after its record. Reading that distance from the module
             // keeps the edit right however the linker laid the entries out.
             const std::size_t need = VersionNeed(f);
             f.Set<std::uint32_t>(need + f.Get<Elf64_Verneed>(need).vn_aux + offsetof(Elf64_Vernaux, vna_name), 0xffffff);
         },
         "vna_name 0xffffff is outside the string table"},
        {"version need chain past the segment", "module",
         [](ElfFixture& f) { f.Set<std::uint32_t>(VersionNeed(f) + offsetof(Elf64_Verneed, vn_next), 0x7fff0000); },
         "version need 1 at offset 0x7fff0000 of DT_VERNEED lies past the table's segment"},
        {"version need entries chained past vn_cnt", "module",
         [](ElfFixture& f) {
             // Follows the vna_next links to the last counted entry; with vn_cnt 3 that takes two
             // steps. Its link, which ends the chain in a sound module, is then pointed far away.
             // The case passes only if the link itself is followed, not the count alone.
             const std::size_t need = VersionNeed(f);
             const auto record = f.Get<Elf64_Verneed>(need);
             std::size_t last = need + record.vn_aux;
             for (unsigned i = 1; i < record.vn_cnt; ++i) {
                 last += f.Get<Elf64_Vernaux>(last).vna_next;
             }
             f.Set<std::uint32_t>(last + offsetof(Elf64_Vernaux, vna_next), 0x7fff0000);
         },
         "version need 0: its entry"},
        {"version definition name read although vd_cnt is 0", "versioned",
         [](ElfFixture& f) {
             // The second definition is used, found by the first one's vd_next, so the message
             // names definition 1. Its count says that it has no name, yet the name's offset is
             // still read and checked.
             const std::size_t base = f.TableOffset(DT_VERDEF);
             const std::size_t second = base + f.Get<Elf64_Verdef>(base).vd_next;
             f.Set<std::uint16_t>(second + offsetof(Elf64_Verdef, vd_cnt), 0);
             f.Set<std::uint32_t>(second + offsetof(Elf64_Verdef, vd_aux), 0x7fff0000);
         },
         "version definition 1: its name lies past the table's segment"},
        {"version definition chain past the segment", "versioned",
         [](ElfFixture& f) {
             f.Set<std::uint32_t>(f.TableOffset(DT_VERDEF) + offsetof(Elf64_Verdef, vd_next), 0x7fff0000);
         },
         "version definition 1 at offset 0x7fff0000 of DT_VERDEF lies past the table's segment"},
        {"version definition record version", "versioned",
         [](ElfFixture& f) { f.Set<std::uint16_t>(f.TableOffset(DT_VERDEF) + offsetof(Elf64_Verdef, vd_version), 3); },
         "version definition 0: vd_version is 3, not 1"},
        {"version definition name outside the strings", "versioned",
         [](ElfFixture& f) {
             // The name offset is the first field of the entry that vd_aux leads to, so no field
             // offset has to be added.
             const std::size_t definition = f.TableOffset(DT_VERDEF);
             f.Set<std::uint32_t>(definition + f.Get<Elf64_Verdef>(definition).vd_aux, 0xffffff);
         },
         "version definition 0: vda_name 0xffffff is outside the string table"},
        // Relocations.
        {"relocation type the loader does not handle", "module",
         [](ElfFixture& f) { EditRelocation(f, Relocation(f, DT_JMPREL, 0), [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), 200); }); },
         "relocation 0 of DT_JMPREL has type 200, which the " + machine + " loader does not handle"},
        {"relocation symbol beyond the table", "module",
         [](ElfFixture& f) { EditRelocation(f, Relocation(f, DT_JMPREL, 0), [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(100000, ELF64_R_TYPE(r.r_info)); }); },
         "relocation 0 of DT_JMPREL names symbol 100000 of a symbol table of"},
        // Past DT_RELACOUNT the loader reads the symbol's version even for
        // a relative relocation.
        {"relative relocation symbol beyond the table", "module",
         [](ElfFixture& f) {
             // Type and symbol are replaced together. A relative relocation needs no symbol for
             // its value, which makes it easy to miss that the number is still used as an index.
             EditRelocation(f, LastRelocation(f), [](Elf64_Rela& r) {
                 r.r_info = ELF64_R_INFO(100000, relativeType);
                 // With a zero addend the value written is the module's own base, so the target
                 // gives no cause for a refusal.
                 r.r_addend = 0;
             });
         },
         "names symbol 100000 of a symbol table of"},
        {"relocation outside writable memory", "module",
         [](ElfFixture& f) { EditRelocation(f, Relocation(f, DT_JMPREL, 0), [](Elf64_Rela& r) { r.r_offset = 0; }); },
         "relocation 0 of DT_JMPREL writes to 0x0, outside every writable segment"},
        {"resolver relocation outside code", "module",
         [](ElfFixture& f) {
             // An IRELATIVE relocation carries the resolver's address in its addend and names no
             // symbol, hence symbol 0. The addend is the start of the writable segment, which is
             // not code.
             const auto data = static_cast<Elf64_Sxword>(f.Segment(LoadSegment(f, PF_W)).p_vaddr);
             EditRelocation(f, LastRelocation(f), [&](Elf64_Rela& r) {
                 r.r_info = ELF64_R_INFO(0, irelativeType);
                 r.r_addend = data;
             });
         },
         ", outside every executable segment"},
        {"resolver in the file's headers", "module",
         [](ElfFixture& f) {
             // Code sharing the headers' pages, as where code is not separated.
             EditSegment(f, LoadSegment(f, 0), [](Elf64_Phdr& s) { s.p_flags |= PF_X; });
             // The addend is 64, or 0x40, the first byte after the ELF header. That address is
             // executable after the edit above, so the test for executable memory passes and only
             // the one for the file's headers can refuse it.
             EditRelocation(f, LastRelocation(f), [&](Elf64_Rela& r) {
                 r.r_info = ELF64_R_INFO(0, irelativeType);
                 r.r_addend = static_cast<Elf64_Sxword>(sizeof(Elf64_Ehdr));
             });
         },
         "calls the resolver at 0x40, inside the file's headers, not code"},
        // Init and fini functions.
        {"init array slot not relocated", "module",
         [](ElfFixture& f) {
             // Moved out of the order that DT_RELACOUNT promises, were it there.
             if (f.FindDynamic(DT_RELACOUNT)) {
                 // A count of 0 promises nothing about the entries' order, so the relocation moved
                 // below cannot be refused for its place in the table.
                 f.SetDynamic(DT_RELACOUNT, 0);
             }
             // The relocation is sent to the first fini array slot, so nothing fills the init
             // array slot any more. The loader would call whatever bare value the file holds
             // there.
             EditRelocation(f, InitArrayRelocation(f), [&](Elf64_Rela& r) { r.r_offset = f.DynamicValue(DT_FINI_ARRAY); });
         },
         "init array entry 0 at 0x"},
        {"init function outside code", "module",
         [](ElfFixture& f) { EditRelocation(f, InitArrayRelocation(f), [&](Elf64_Rela& r) { r.r_addend = static_cast<Elf64_Sxword>(f.DynamicValue(DT_INIT_ARRAY)); }); },
         ", outside every executable segment"},
        // Packed relative relocations.
        {"RELR bitmap first", "relr",
         [](ElfFixture& f) { f.Set<std::uint64_t>(f.TableOffset(DT_RELR), 3); }, "DT_RELR entry 0 is a bitmap before any address"},
        {"RELR address outside writable memory", "relr",
         [](ElfFixture& f) { f.Set<std::uint64_t>(f.TableOffset(DT_RELR), 0); },
         "DT_RELR entry 0 relocates 0x0, outside every writable segment"},
        // The copy writes the referencing symbol's size.
        {"copy relocation past writable memory", "module",
         [](ElfFixture& f) {
             // The relocation keeps its symbol and changes only its type. The symbol's size is
             // then raised to 256 MiB, so a copy that starts in writable memory runs out of it
             // before the end.
             const std::size_t entry = Relocation(f, DT_JMPREL, 0);
             EditRelocation(f, entry, [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), copyType); });
             const std::size_t symbol = f.TableOffset(DT_SYMTAB) +
                                        ELF64_R_SYM(f.Get<Elf64_Rela>(entry).r_info) * sizeof(Elf64_Sym);
             f.Set<Elf64_Xword>(symbol + offsetof(Elf64_Sym, st_size), 0x10000000);
         },
         "relocation 0 of DT_JMPREL copies 0x10000000 bytes to 0x"},
    };
#if defined(__x86_64__)
    // AArch64's loader applies the counted entries as relative unasked.
    cases.push_back({"relative prefix", "module",
                     [](ElfFixture& f) {
                         // Entry 0 belongs to the counted relative relocations, and GLOB_DAT is a
                         // type the loader does handle. The only thing broken is therefore the
                         // promise that the counted entries are all relative.
                         EditRelocation(f, Relocation(f, DT_RELA, 0),
                                        [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(0, globDatType); });
                     },
                     "but DT_RELACOUNT"});
#endif
    return cases;
}

// The rule each case breaks, by the id its refusal ends in.
const std::map<std::string, std::string>& RuleOfCase() {
    // Kept apart from the cases, with one entry for each case name. The ids are not unique:
    // several cases can break one rule in different ways, as the two for PH19 and the two for SY2
    // do.
    static const std::map<std::string, std::string> rules{
        {"no ELF magic", "HD1"},
        {"header cut short", "HD2"},
        {"class of no value", "HD3"},
        {"identification version", "HD4"},
        {"OS ABI", "HD5"},
        {"ABI version", "HD6"},
        {"padding", "HD7"},
        {"header version", "HD8"},
        {"executable", "HD9"},
        {"machine the rules do not know", "EH1"},
        {"file shrunk inside its program headers", "RD1"},
        {"no program headers", "PH1"},
        {"program header count elsewhere", "PH2"},
        {"program headers past the end", "PH4"},
        {"segment past the end", "PH5"},
        {"TLS memory smaller than its image", "SG7"},
        {"needed name offset of 33 bits", "DY1"},
        {"program header size", "PH3"},
        {"no loadable segment", "PH6"},
        {"memory smaller than file", "PH9"},
        {"offset and address disagree", "PH12"},
        {"address range wraps", "PH13"},
        {"segments out of order", "PH15"},
        {"segments overlap", "PH16"},
        {"span beyond the address space", "PH18"},
        {"alignment of more than half the address space", "PH19"},
        {"span and alignment together beyond the address space", "PH19"},
        {"no dynamic segment", "PH7"},
        {"dynamic segment without contents", "PH7"},
        {"needed versions without DT_VERSYM", "DY18"},
        {"dynamic segment outside", "SG2"},
        {"dynamic segment in a read-only segment", "SG3"},
        {"RELRO outside the image", "SG5"},
        {"RELRO over code", "SG10"},
        {"no DT_NULL before the segment's contents end", "DY2"},
        {"DT_PLTREL without DT_JMPREL", "DY19"},
        {"DT_JMPREL without DT_PLTREL", "DY19"},
        {"empty relocation table", "DY20"},
        {"DT_INIT inside .init", "IF2"},
        {"copy relocation past writable memory", "RE4"},
        {"TLS alignment", "SG8"},
        {"TLS image outside", "TB1"},
        {"DT_PLTREL", "DY3"},
        {"DT_RELAENT", "DY4"},
        {"DT_RELA without DT_RELAENT", "DY5"},
        {"DT_RELRENT", "DY8"},
        {"DT_RELR without DT_RELRENT", "DY9"},
        {"a table without its size", "DY10"},
        {"a size not of whole entries", "DY11"},
        {"no string table", "DY14"},
        {"no symbol table", "DY15"},
        {"versions of no version", "DY17"},
        {"DT_INIT outside code", "IF1"},
        {"a table outside every segment", "TB1"},
        {"a table past its segment", "TB2"},
        {"a table in an unreadable segment", "TB3"},
        {"string table without a final NUL", "ST1"},
        {"DT_NEEDED outside the strings", "ST2"},
        {"DT_SONAME outside the strings", "ST3"},
        {"bloom filter size", "HS1"},
        {"bucket below the hashed symbols", "HS3"},
        {"chain past the segment", "HS4"},
        {"SysV bucket past the symbols", "HS5"},
        {"hash table counting more symbols than the file holds", "HS7"},
        {"symbol name outside the strings", "SY1"},
        {"undefined symbol bound locally", "SY2"},
        {"undefined symbol of hidden visibility", "SY2"},
        {"resolver outside code", "SY3"},
        {"symbol version beyond those defined or needed", "VE1"},
        {"version needs in zero-filled memory", "VE2"},
        {"version need record version", "VE4"},
        {"version need file outside the strings", "VE5"},
        {"version needed from a file not needed", "VE6"},
        {"version need entry past the segment", "VE7"},
        {"version need name outside the strings", "VE8"},
        {"version need chain past the segment", "VE3"},
        {"version need entries chained past vn_cnt", "VE7"},
        {"version definition name read although vd_cnt is 0", "VE11"},
        {"version definition chain past the segment", "VE9"},
        {"version definition record version", "VE10"},
        {"version definition name outside the strings", "VE12"},
        {"relocation type the loader does not handle", "RE3"},
        {"relocation symbol beyond the table", "RE6"},
        {"relative relocation symbol beyond the table", "RE6"},
        {"relocation outside writable memory", "RE8"},
        {"relative prefix", "RE1"},
        {"resolver relocation outside code", "RE10"},
        {"resolver in the file's headers", "RE10"},
        {"init array slot not relocated", "IF4"},
        {"init function outside code", "IF5"},
        {"RELR bitmap first", "RE11"},
        {"RELR address outside writable memory", "RE12"},
    };
    return rules;
}

// Layouts no linker writes that the loader still loads, or runs into no
// fault of its own over: each passes. Where `loads`, the loader loads it
// too; elsewhere it may refuse it (a symbol it cannot find) or the module's
// own code may fail, which no check of the structure can see.
struct LoadedCase {
    const char* name;
    const char* fixture;
    // The change must pass both ways of reading the file, and where `loads` is true also the real
    // loader, which maps the module and runs its initialisers. The edit has to leave those
    // working.
    std::function<void(ElfFixture&)> edit;
    bool loads;
};

std::vector<LoadedCase> LoadedCases() {
    return {
        {"alignment no power of two", "module",
         [](ElfFixture& f) { EditSegment(f, LoadSegment(f, 0), [](Elf64_Phdr& s) { s.p_align = 0x1001; }); }, true},
        {"alignment below the page", "module",
         [](ElfFixture& f) { EditSegment(f, LoadSegment(f, 0), [](Elf64_Phdr& s) { s.p_align = 0x100; }); }, true},
        {"code zero-filled", "module",
         [](ElfFixture& f) { EditSegment(f, LoadSegment(f, PF_X), [](Elf64_Phdr& s) { s.p_memsz += 16; }); }, true},
        {"file contents overlap", "module",
         [](ElfFixture& f) {
             // The segment before the writable one reaches into its file
             // contents, not into its memory.
             const std::size_t data = LoadSegment(f, PF_W);
             // The segment before is lengthened to end 8 bytes into the writable one's file
             // contents. With offsets 0x2000 and 0x2df0 its size becomes 0xdf8. Sharing file bytes
             // is allowed as long as the address ranges stay apart, and the linker leaves a gap
             // between those.
             const Elf64_Phdr writable = f.Segment(data);
             EditSegment(f, data - 1, [&](Elf64_Phdr& s) { s.p_filesz = s.p_memsz = writable.p_offset - s.p_offset + 8; });
         }, true},
        {"two dynamic segments", "module",
         [](ElfFixture& f) { f.SetSegment(Nth(f, PT_GNU_STACK), f.Segment(Nth(f, PT_DYNAMIC))); }, true},
        {"two TLS segments", "module",
         [](ElfFixture& f) {
             // This header takes the size it had as a stack entry and an alignment of 8, while the
             // note's header becomes the second TLS segment with its own bytes. Together they show
             // that a second one is no reason to refuse.
             EditSegment(f, Nth(f, PT_GNU_STACK), [](Elf64_Phdr& s) { s.p_type = PT_TLS; s.p_align = 8; });
             EditSegment(f, Nth(f, PT_NOTE), [](Elf64_Phdr& s) { s.p_type = PT_TLS; });
         }, true},
        {"two RELRO segments", "module",
         [](ElfFixture& f) { EditSegment(f, Nth(f, PT_GNU_STACK), [](Elf64_Phdr& s) { s.p_type = PT_GNU_RELRO; }); }, true},
        {"program header segment of the wrong size", "module",
         [](ElfFixture& f) { EditSegment(f, Nth(f, PT_GNU_STACK), [](Elf64_Phdr& s) { s.p_type = PT_PHDR; }); }, true},
        {"unwinding table outside", "module",
         [](ElfFixture& f) {
             EditSegment(f, Nth(f, PT_GNU_STACK), [](Elf64_Phdr& s) {
                 s.p_type = PT_GNU_EH_FRAME;
                 s.p_vaddr = 0x1000000;
             });
         }, true},
        {"no DT_NULL", "module",
         [](ElfFixture& f) {
             // Shortens the section by one 16-byte entry in the program header only. The bytes
             // after it stay in the file, so reading on by tags still comes to a zero one. The
             // case in Cases that is refused has to remove those zeros as well.
             const std::uint64_t size = (f.DynamicCount() - 1) * sizeof(Elf64_Dyn);
             EditSegment(f, Nth(f, PT_DYNAMIC), [&](Elf64_Phdr& s) { s.p_filesz = s.p_memsz = size; });
         }, true},
        {"DT_REL tables", "module", [](ElfFixture& f) { Retag(f, DT_RELACOUNT, DT_RELENT); }, true},
        {"DT_SYMENT", "module", [](ElfFixture& f) { f.SetDynamic(DT_SYMENT, 16); }, true},
        {"no hash table", "module", [](ElfFixture& f) { Retag(f, DT_GNU_HASH, unknownTag); }, false},
        {"DT_PLTGOT outside writable memory", "module", [](ElfFixture& f) { f.SetDynamic(DT_PLTGOT, 0); }, true},
        {"bloom shift", "module", [](ElfFixture& f) { f.Set<std::uint32_t>(GnuHash(f) + 12, 64); }, false},
        {"SysV and GNU counts differ", "versioned",
         [](ElfFixture& f) {
             // The second word of the SysV table is its symbol count. Raising it by one makes it
             // disagree with what the GNU table implies, and the loader never compares the two.
             const std::size_t hash = f.TableOffset(DT_HASH);
             f.Set<std::uint32_t>(hash + 4, f.Get<std::uint32_t>(hash + 4) + 1);
         }, true},
        {"symbol outside the image", "module",
         [](ElfFixture& f) { EditSymbol(f, [](Elf64_Sym& s) { s.st_value = 0x10000000; }); }, true},
        {"PLT relocations overlapping the others", "module",
         [](ElfFixture& f) { f.SetDynamic(DT_JMPREL, f.DynamicValue(DT_RELA)); }, false},
        {"relative relocations out of the order DT_RELACOUNT promises", "module",
         [](ElfFixture& f) {
             // The two entries change places whole, so the same slots receive the same values,
             // only in another order.
             const Elf64_Rela first = f.Get<Elf64_Rela>(Relocation(f, DT_RELA, 0));
             f.Set(Relocation(f, DT_RELA, 0), f.Get<Elf64_Rela>(Relocation(f, DT_RELA, 1)));
             f.Set(Relocation(f, DT_RELA, 1), first);
         }, true},
        {"copy relocation", "module",
         [](ElfFixture& f) { EditRelocation(f, Relocation(f, DT_JMPREL, 0), [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), copyType); }); }, false},
        {"relocation misaligned", "module",
         [](ElfFixture& f) { EditRelocation(f, Relocation(f, DT_JMPREL, 0), [](Elf64_Rela& r) { r.r_offset += 2; }); }, false},
        {"relative target outside the image", "module",
         [](ElfFixture& f) { EditRelocation(f, OrdinaryRelativeRelocation(f), [](Elf64_Rela& r) { r.r_addend = 0x10000000; }); },
         true},
        {"fini array moved to another array", "module",
         [](ElfFixture& f) { f.SetDynamic(DT_FINI_ARRAY, f.DynamicValue(DT_INIT_ARRAY)); }, true},
#if defined(__x86_64__)
        {"32-bit relocation without text relocations", "module",
         [](ElfFixture& f) {
             // The type is one the x86-64 loader handles, but it writes 32 bits where the slot was
             // meant for 64. Only the structure is judged here, so the file passes and is not
             // given to the loader.
             EditRelocation(f, Relocation(f, DT_JMPREL, 0),
                            [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_PC32); });
         },
         false},
#endif
    };
}

std::vector<char> Fixture(const std::string& name) {
    // The versioned module has version definitions and a SysV hash table beside the GNU one, which
    // the cases that edit those tables need.
    if (name == "versioned") {
        return qapitest::ReadFile(QAPI_TEST_VERSIONED_MODULE);
    }
#ifdef QAPI_TEST_RELR_MODULE
    // A linker may accept the option and still write no packed table.
    if (name == "relr" && ElfFixture(qapitest::ReadFile(QAPI_TEST_RELR_MODULE)).FindDynamic(DT_RELR)) {
        return qapitest::ReadFile(QAPI_TEST_RELR_MODULE);
    }
#endif
    // An empty result means that this build has no packed relocations to test. Callers must look
    // for it before making an ElfFixture from the bytes.
    if (name == "relr") {
        return {};
    }
    return qapitest::ReadFile(QAPI_TEST_MODULE);
}

}  // namespace

// The base for all the other tests: were a fixture refused before any edit, a case's refusal would
// prove nothing about its edit.
TEST(StructureRules, TheFixturesAreSound) {
    for (const char* name : {"module", "versioned", "relr"}) {
        const std::vector<char> bytes = Fixture(name);
        if (!bytes.empty()) {
            EXPECT_EQ(Check(bytes), "") << name;
        }
    }
}

TEST(StructureRules, EachRuleRefusesItsCaseNamingFieldValueAndRuleId) {
    // Each case is checked in up to three ways: read piece by piece, read whole, and with every
    // finding listed. The first finding has to be the same text in all of them.
    for (const Case& c : Cases()) {
        std::vector<char> bytes = Fixture(c.fixture);
        if (bytes.empty()) {
            continue;  // the linker cannot write this fixture
        }
        // The size taken before the edit, as of a file that shrinks while
        // it is read.
        const std::uint64_t size = bytes.size();
        ElfFixture fixture(std::move(bytes));
        c.edit(fixture);
        // For the case that cuts the file to 40 bytes, the claimed size is 40 too, and the file
        // counts as truncated. For the one that shrinks inside its program headers, the old size
        // stands, and the refusal comes from a read that fails.
        const std::uint64_t claimed = c.sizeAfterEdit ? fixture.Bytes().size() : size;
        const std::string refusal = Check(fixture.Bytes(), claimed);
        EXPECT_THAT(refusal, HasSubstr(c.reason)) << c.name;
        // Checked before the lookup below, because `at` would throw for a case without an id and
        // the message would not name it.
        ASSERT_EQ(RuleOfCase().count(c.name), 1u) << c.name;
        EXPECT_THAT(refusal, testing::EndsWith("(rule " + RuleOfCase().at(c.name) + ")")) << c.name;
        // Read whole, as a mapped file is, it is the same refusal.
        if (fixture.Bytes().size() == size) {
            // Only where the size is unchanged, as the whole form cannot claim more bytes than it
            // has and would give another reason for a file that shrank.
            EXPECT_EQ(CheckWhole(fixture.Bytes()), refusal) << c.name;
        }

        // Listing every finding goes on past the first: each of them names
        // its rule too.
        const std::vector<std::string> findings = CheckAll(fixture.Bytes(), claimed);
        ASSERT_FALSE(findings.empty()) << c.name;
        // Listing must not reorder: the finding that stops the ordinary check has to be the first
        // in the list.
        EXPECT_EQ(findings.front(), refusal) << c.name;
        for (const std::string& finding : findings) {
            EXPECT_THAT(finding, testing::MatchesRegex(".* \\(rule [A-Z]+[0-9]+\\)")) << c.name;
        }
    }
}

// Every rule the rules list has a case above, on every machine the rule
// applies to: a rule added without one fails here.
TEST(StructureRules, EveryRuleHasItsCase) {
    const std::vector<char> header = qapitest::ReadFile(QAPI_TEST_RULES_HEADER);
    const std::string text(header.begin(), header.end());
    // Matches a Rule variable with its id as the first string of its braces, and captures the id.
    // A change in how the header writes its rules would leave the set short or empty.
    const std::regex ruleId(R"re(Rule \w+\{\s*"([A-Z]+[0-9]+)")re");
    std::set<std::string> listed;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ruleId); it != std::sregex_iterator(); ++it) {
        listed.insert((*it)[1]);
    }
    // Without a lower bound, a pattern that matched nothing would give an empty set, and the
    // comparison below would pass with no rule tested.
    ASSERT_GT(listed.size(), 60u) << "the rules' header no longer reads as expected";
#if defined(__aarch64__)
    // AArch64's loader asserts nothing of the counted relative relocations.
    listed.erase("RE1");
#endif
    std::set<std::string> cased;
    // Reads the cases as built for this machine, so one that is compiled for x86-64 only does not
    // count elsewhere.
    for (const Case& c : Cases()) {
        cased.insert(RuleOfCase().at(c.name));
    }
    std::vector<std::string> uncased;
    // Both inputs must be sorted for a set difference, which std::set guarantees. The result holds
    // ids that the header lists and no case covers. An id that only a case has is not reported
    // here.
    std::set_difference(listed.begin(), listed.end(), cased.begin(), cased.end(), std::back_inserter(uncased));
    std::string names;
    for (const std::string& id : uncased) {
        names += " " + id;
    }
    EXPECT_TRUE(uncased.empty()) << "rules without a case:" << names;
}

// What the loader can reserve passes, to the byte: the span, and the span
// with the alignment the loader adds to it.
TEST(StructureRules, AnImageThatFillsTheUserAddressSpacePasses) {
    // The values just inside the limits, against the refused cases just outside them. A span of
    // the whole space passes where one byte more is refused, and span plus alignment passes where
    // 0x1000 more is refused.
    const struct {
        const char* name;
        std::function<void(ElfFixture&)> edit;
    } fits[] = {
        // A linker's wider alignment would add to the reservation.
        {"span",
         [](ElfFixture& f) {
             for (std::size_t i = 0; i < f.SegmentCount(); ++i) {
                 if (f.Segment(i).p_type == PT_LOAD) EditSegment(f, i, [](Elf64_Phdr& s) { s.p_align = 0x1000; });
             }
             SetSpan(f, userSpace);
         }},
        {"span plus alignment", [](ElfFixture& f) { SetSpan(f, userSpace - WidenFirstAlignment(f, 0x2000)); }},
        {"twice the alignment", [](ElfFixture& f) { WidenFirstAlignment(f, AboveHalfTheUserSpace() / 2); }},
    };
    // A new fixture for each entry, so that one widened alignment does not add to the next one's
    // reservation.
    for (const auto& fit : fits) {
        ElfFixture fixture(Fixture("module"));
        fit.edit(fixture);
        EXPECT_EQ(Check(fixture.Bytes()), "") << fit.name;
    }
}

TEST(StructureRules, WhatTheLoaderLoadsOrRunsIntoNoFaultOfItsOwnOverPasses) {
    const qapitest::TemporaryDirectory directory;
    // Numbers the files as well as counting them, so each module gets a path of its own and the
    // loader cannot answer with one it has seen under that name.
    std::size_t loaded = 0;
    for (const LoadedCase& c : LoadedCases()) {
        std::vector<char> bytes = Fixture(c.fixture);
        if (bytes.empty()) {
            continue;
        }
        ElfFixture fixture(std::move(bytes));
        c.edit(fixture);
        EXPECT_EQ(Check(fixture.Bytes()), "") << c.name;
        EXPECT_EQ(CheckWhole(fixture.Bytes()), "") << c.name;
        // The rules are asked first for every layout. Only those marked as loading go on to the
        // real loader, where an empty refusal means that it took the file.
        if (c.loads) {
            const std::string path = directory / ("RuxAppLoaded" + std::to_string(loaded++) + ".so");
            qapitest::WriteFile(path, fixture.Bytes());
            EXPECT_EQ(qapitest::LoaderRefusal(path), "") << c.name;
        }
    }
    // Keeps the test from passing with hardly any file given to the loader, as when fixtures are
    // absent.
    EXPECT_GT(loaded, 10u);
}

// The relocation fast path and the full rules give the same verdict, the
// same words, on every entry changed to an edge value or a random one.
TEST(StructureRules, TheRelocationFastPathAgreesWithTheFullRules) {
    // The second set of options switches the fast path off, while Check's default options leave it
    // as it is. Everything else about the two checks is the same.
    qapi::elfrules::CheckOptions fastPathOff;
    fastPathOff.relocationFastPath = false;
    // A fixed seed makes each run try the same values, so a mismatch can be reproduced from the
    // entry, field and value in its message.
    std::mt19937_64 random(23);
    std::size_t compared = 0;
    for (const char* name : {"module", "versioned", "relr"}) {
        const std::vector<char> bytes = Fixture(name);
        if (bytes.empty()) {
            continue;
        }
        const ElfFixture original(bytes);
        for (const std::int64_t table : {std::int64_t{DT_RELA}, std::int64_t{DT_JMPREL}}) {
            if (!original.FindDynamic(table)) {
                continue;
            }
            // Each table has a size tag of its own, DT_RELASZ for DT_RELA and DT_PLTRELSZ for
            // DT_JMPREL. The size divided by 24 gives the number of entries.
            const std::size_t entries =
                original.DynamicValue(table == DT_RELA ? DT_RELASZ : DT_PLTRELSZ) / sizeof(Elf64_Rela);
            for (std::size_t i = 0; i < entries; ++i) {
                const Elf64_Rela entry = original.Get<Elf64_Rela>(Relocation(original, table, i));
                // Edge values first: zero, one, one slot, the neighbouring slots on both sides and
                // all bits set. Then come a random 64-bit value and one of 16 bits, which is more
                // likely to fall inside a small module.
                const std::uint64_t values[] = {0, 1, 8, entry.r_offset + 8, entry.r_offset - 8,
                                                ~std::uint64_t{0}, random(), random() & 0xffff};
                // Every entry is changed in four fields with eight values each, so it gives 32
                // mutants. The lower bound of 500 at the end is reached with 16 entries, since 16
                // * 32 is 512.
                for (int field = 0; field < 4; ++field) {
                    for (const std::uint64_t value : values) {
                        // Made from the untouched bytes each time, so a mutant differs from the
                        // sound module in one field of one entry.
                        ElfFixture mutant(bytes);
                        EditRelocation(mutant, Relocation(mutant, table, i), [&](Elf64_Rela& r) {
                            switch (field) {
                                case 0: r.r_offset = value; break;
                                // Type and symbol share r_info, so each is replaced while the
                                // other is kept. The type is cut to 8 bits and the symbol to 16:
                                // all bits set gives type 255 here and symbol 65535 in the next
                                // case.
                                case 1: r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), value & 0xff); break;
                                case 2: r.r_info = ELF64_R_INFO(value & 0xffff, ELF64_R_TYPE(r.r_info)); break;
                                default: r.r_addend = static_cast<Elf64_Sxword>(value); break;
                            }
                        });
                        const std::string fast = Check(mutant.Bytes());
                        // The whole refusals are compared, not just whether there is one, so both
                        // ways must find the same problem first and word it alike.
                        EXPECT_EQ(Check(mutant.Bytes(), mutant.Bytes().size(), fastPathOff), fast)
                            << name << " table " << table << " entry " << i
                                                               << " field " << field << " value " << value;
                        ++compared;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 500u);
}

// A module of a machine whose loader the rules do not know is held to the
// same program header rules, in the same words.
TEST(StructureRules, AModuleOfAMachineTheRulesDoNotKnowMeetsTheSameProgramHeaderRules) {
    std::size_t compared = 0;
    for (const Case& c : Cases()) {
        const std::string& id = RuleOfCase().at(c.name);
        // Selects ids from PH1 to PH6 by comparing the number after the prefix: "PH5" gives 5 and
        // is kept, "PH12" gives 12 and is passed over. The prefix is tested first, because the
        // number is only read from ids that have it.
        if (id.rfind("PH", 0) != 0 || std::stoi(id.substr(2)) > 6) {
            continue;
        }
        ElfFixture fixture(Fixture(c.fixture));
        const std::uint64_t size = fixture.Bytes().size();
        c.edit(fixture);
        // Taken while the fixture still names its own machine. The machine field is changed only
        // afterwards, so the two runs see the same broken program headers.
        const std::string refusal = Check(fixture.Bytes(), size);
        fixture.Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_machine), EM_RISCV);
        const MemoryReader reader(fixture.Bytes());
        qapi::elfrules::ModuleBytes file(reader, size);
        const std::vector<std::string> problems =
            qapi::elfrules::FindHeaderAndSegmentProblems(file, qapi::elfrules::BuiltFor::ItsOwnMachine);
        // The list must hold this one finding and no other, so nothing is added on account of the
        // unknown machine.
        EXPECT_EQ(problems, std::vector<std::string>{refusal}) << c.name;
        ++compared;
    }
    EXPECT_EQ(compared, 6u);  // one each
}

// The smallest file of the other class and byte order: its header and one
// loadable segment of `segmentSize` bytes from the start of the file.
std::vector<char> BigEndian32(std::uint32_t segmentSize) {
    // 52 bytes of header and 32 of program header make 84. The vector starts as zeros, so the
    // fields not set below are 0, among them the segment's file offset.
    std::vector<char> bytes(sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr));
    // Writes the most significant byte first, whatever the host's own order. The machine number of
    // PowerPC is 20, so with a width of 2 it becomes the bytes 0x00 and 0x14.
    const auto put = [&](std::size_t at, std::uint32_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            bytes[at + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
        }
    };
    std::memcpy(bytes.data(), ELFMAG, SELFMAG);
    bytes[EI_CLASS] = ELFCLASS32;
    bytes[EI_DATA] = ELFDATA2MSB;
    bytes[EI_VERSION] = EV_CURRENT;
    put(offsetof(Elf32_Ehdr, e_type), ET_DYN, 2);
    put(offsetof(Elf32_Ehdr, e_machine), EM_PPC, 2);
    put(offsetof(Elf32_Ehdr, e_version), EV_CURRENT, 4);
    put(offsetof(Elf32_Ehdr, e_phoff), sizeof(Elf32_Ehdr), 4);
    put(offsetof(Elf32_Ehdr, e_ehsize), sizeof(Elf32_Ehdr), 2);
    put(offsetof(Elf32_Ehdr, e_phentsize), sizeof(Elf32_Phdr), 2);
    put(offsetof(Elf32_Ehdr, e_phnum), 1, 2);
    put(sizeof(Elf32_Ehdr) + offsetof(Elf32_Phdr, p_type), PT_LOAD, 4);
    // The only field that differs between the files made here; the caller uses it to end the
    // segment at the end of the file or beyond it.
    put(sizeof(Elf32_Ehdr) + offsetof(Elf32_Phdr, p_filesz), segmentSize, 4);
    return bytes;
}

// The header and the program headers are read in the file's own class and
// byte order, and judged for this host only where asked.
TEST(StructureRules, AFileOfTheOtherClassAndByteOrderIsReadInItsOwn) {
    using qapi::elfrules::BuiltFor;
    // Hands the bytes over whole and returns every problem, so an empty list means that the header
    // and the segments are sound for the machine asked about.
    const auto problems = [](const std::vector<char>& bytes, BuiltFor builtFor) {
        qapi::elfrules::ModuleBytes file(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return qapi::elfrules::FindHeaderAndSegmentProblems(file, builtFor);
    };
    const std::vector<char> whole = BigEndian32(sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr));
    EXPECT_EQ(problems(whole, BuiltFor::ItsOwnMachine), std::vector<std::string>{});
    // One byte more than the file has: 84 + 1 is 85. Read in the wrong byte order, the size would
    // come out as a quite different number, so the exact figure shows that the fields were read as
    // written.
    const std::vector<std::string> past{"truncated: a segment ends at byte 85 of a file of 84 bytes (rule PH5)"};
    EXPECT_EQ(problems(BigEndian32(sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) + 1), BuiltFor::ItsOwnMachine), past);

    const std::string host = std::string(machineName) + " (64-bit, little-endian)";
    const std::string refusal = "built for PowerPC (32-bit, big-endian), this host runs " + host + " (rule HD3)";
    // The same sound file is refused once it is judged for this host, and by a single finding, as
    // nothing else is wrong with it.
    EXPECT_EQ(problems(whole, BuiltFor::ThisHost), std::vector<std::string>{refusal});
}

TEST(StructureRules, AFileThatShrinksWhileReadIsRefusedNotMapped) {
    const std::vector<char> module = qapitest::ReadFile(QAPI_TEST_MODULE);
    // The size taken before the bytes went: every read past them fails.
    const ElfFixture fixture(module);
    // The cut falls exactly where the dynamic section starts. The ELF header and the program
    // headers before it can still be read, so the dynamic section is the first thing missing.
    const std::vector<char> cut(module.begin(), module.begin() + static_cast<std::ptrdiff_t>(fixture.DynamicOffset()));
    EXPECT_THAT(Check(cut, module.size()), HasSubstr("cannot read the dynamic section: the file ended"));
}

// A real file cut after its size was taken: a small one, read at once, and
// one large enough to be mapped. Neither is mapped past its new end, which
// would raise SIGBUS; each is refused naming the table it lost.
TEST(StructureRules, AFileCutAfterItsSizeWasTakenIsRefusedNotMappedPastItsEnd) {
    const qapitest::TemporaryDirectory directory;
    const std::vector<char> module = qapitest::ReadFile(QAPI_TEST_MODULE);
    const std::size_t cut = ElfFixture(module).DynamicOffset();
    // Extra zeros at the end, none or 256 KiB, choose between the two ways of reading. They come
    // after everything the module uses, so the padded file is as sound as the plain one.
    for (const std::size_t padding : {std::size_t{0}, std::size_t{256} << 10}) {
        std::vector<char> bytes = module;
        bytes.resize(bytes.size() + padding);
        const std::string path = directory / ("RuxAppCut" + std::to_string(padding) + ".so");
        qapitest::WriteFile(path, bytes);
        const qapi::Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // Taken once and used for both readings. The second one is given the old size although the
        // file has been cut since, which is the situation under test.
        struct stat opened {};
        ASSERT_EQ(fstat(file.Get(), &opened), 0);
        {
            // The uncut file is checked first, so the refusal further down can only come from the
            // cut. The block ends the life of `whole` before the file is truncated, and nothing
            // read from the longer file is still held then.
            qapi::elfrules::ModuleBytes whole = qapi::elfrules::ReadModuleBytes(file.Get(), opened);
            ASSERT_EQ(qapi::elfrules::FindInconsistency(whole).Reason(), "") << padding;
        }
        // Shortens the file by its path while the descriptor stays open, so the same file is read
        // again with fewer bytes in it.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        qapi::elfrules::ModuleBytes shrunk = qapi::elfrules::ReadModuleBytes(file.Get(), opened);
        EXPECT_THAT(qapi::elfrules::FindInconsistency(shrunk).Reason(),
                    HasSubstr("cannot read the dynamic section: the file ended"))
            << padding;
    }
}

TEST(StructureRules, AConsistentModuleReportsWhatTheLinkerSearchesBy) {
    const std::vector<char> module = qapitest::ReadFile(QAPI_TEST_FACTS_MODULE);
    qapi::elfrules::ModuleFacts facts;
    // The facts are worth reading only after a check that found nothing, so a refusal ends the
    // test here.
    ASSERT_EQ(CheckWhole(module, &facts), "");
    EXPECT_THAT(facts.needed, testing::Contains("libqApiTestNeverInstalled.so"));
    // The flag says whether the entry exists at all, apart from its text. An absent path and an
    // empty one would otherwise look the same.
    EXPECT_TRUE(facts.hasSoname);
    EXPECT_EQ(facts.soname, "libqApiTestFacts.so.1");
    EXPECT_TRUE(facts.hasRpath);
    // Only the beginning is compared. It shows that $ORIGIN is reported as written in the file and
    // not yet replaced by a directory.
    EXPECT_THAT(facts.rpath, testing::StartsWith("$ORIGIN/deps:/opt/qapi-facts:"));
    EXPECT_FALSE(facts.hasRunpath);

    qapi::elfrules::ModuleFacts plain;
    const std::vector<char> other = qapitest::ReadFile(QAPI_TEST_MODULE);
    ASSERT_EQ(CheckWhole(other, &plain), "");
    // The plain module has none of these entries, so the flags must be false and not merely left
    // unset.
    EXPECT_FALSE(plain.hasRpath || plain.hasRunpath || plain.noDefaultLibraries);
}

// The check before dlopen keeps one ModuleFacts from module to module and
// has the search's texts written over in place.
TEST(StructureRules, SearchFactsWrittenOverAnotherModulesAreTheNewModulesOwn) {
    using qapi::elfrules::FactsWanted;
    using qapi::elfrules::ModuleFacts;
    const auto search = [](const std::vector<char>& module, ModuleFacts& facts) {
        return CheckWhole(module, &facts, FactsWanted::Search);
    };
    const std::vector<char> withPaths = qapitest::ReadFile(QAPI_TEST_FACTS_MODULE);
    const std::vector<char> plain = qapitest::ReadFile(QAPI_TEST_MODULE);
    // Both orders matter. A module with a search path followed by a plain one would show a text or
    // flag left over from the first; the other way round shows whether everything is filled in
    // when the object started out nearly empty.
    for (const auto& [first, second] : {std::pair(&withPaths, &plain), std::pair(&plain, &withPaths)}) {
        // Facts from a fresh object serve as the expected values, so the test does not depend on
        // what the modules contain, only on reuse making no difference.
        ModuleFacts alone;
        ASSERT_EQ(search(*second, alone), "");
        ModuleFacts reused;
        ASSERT_EQ(search(*first, reused), "");
        ASSERT_EQ(search(*second, reused), "");
        EXPECT_EQ(reused.needed, alone.needed);
        EXPECT_EQ(reused.hasSoname, alone.hasSoname);
        EXPECT_EQ(reused.soname, alone.soname);
        EXPECT_EQ(reused.hasRpath, alone.hasRpath);
        EXPECT_EQ(reused.rpath, alone.rpath);
        EXPECT_EQ(reused.hasRunpath, alone.hasRunpath);
        EXPECT_EQ(reused.runpath, alone.runpath);
        EXPECT_EQ(reused.noDefaultLibraries, alone.noDefaultLibraries);
    }
}

#ifdef QAPI_TEST_FOREIGN_MODULE
TEST(StructureRules, CheckAModuleOfTheOtherMachine) {
    if (!std::filesystem::exists(QAPI_TEST_FOREIGN_MODULE)) {
        GTEST_SKIP() << QAPI_TEST_FOREIGN_MODULE << " is not built";
    }
    ElfFixture foreign(qapitest::ReadFile(QAPI_TEST_FOREIGN_MODULE));
    // The rules follow the machine named in the file, not the host, so a sound module for the
    // other machine passes here. A change that broke the choice of rules would refuse it.
    EXPECT_EQ(Check(foreign.Bytes()), "");
    // The same edit as in the host's own case, with the same 24-byte entry expected, shows that
    // the foreign file's dynamic section is really examined and not just let through.
    foreign.SetDynamic(DT_RELAENT, 0);
    EXPECT_THAT(Check(foreign.Bytes()), HasSubstr("DT_RELAENT is 0, not 24"));
}
#endif

#endif
