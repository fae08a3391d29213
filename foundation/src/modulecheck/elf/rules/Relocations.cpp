// The relocation tables the loader applies: RELA, the PLT's, packed
// relative ones.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

namespace {

// RE8 where most entries meet it: the word of `width` bytes at `offset`
// lies in the writable segment that the entry before wrote to.
struct WordSpan {
    std::uint64_t low;
    std::uint64_t last;  // from low, where the last such word starts

    // A segment too small for the word gives a span no word is in.
    static WordSpan Of(std::uint64_t low, std::uint64_t high, std::uint64_t width) {
        return high - low >= width ? WordSpan{low, high - low - width} : WordSpan{~std::uint64_t{0}, 0};
    }
    bool Holds(std::uint64_t offset) const { return offset - low <= last; }
};

// The relocation rules, each stated once as a predicate over bounds taken
// once per table. The loop over the common entries asks them of each entry
// and hands one that fails any to the full loop, which asks them again in
// the loader's order and names the rule it breaks. Unsigned differences
// wrap around below each range, so that each bound is one compare.
struct RelocationRules {
    std::uint64_t relativeCount;  // DT_RELACOUNT of DT_RELA, at most the table's count, else 0
    std::uint32_t relativeType;
    bool assertsRelativeCount;  // the machine's loader asserts RE1
    std::array<std::uint32_t, 3> symbolicTypes;
    std::uint64_t symbolLimit;  // the symbol table's count, at least 1
    std::uint64_t arraysLow;
    std::uint64_t arraysSpan;
    // RE8's span: of the writable segment the entry before wrote to, at
    // first the first one.
    WordSpan words;

    // RE1: one of the first DT_RELACOUNT entries, which the loader applies
    // as relative whatever their type, is relative where it asserts so.
    bool Relative(std::uint32_t type) const { return type == relativeType; }
    bool CountedTaken(std::uint32_t type) const { return Relative(type) || !assertsRelativeCount; }
    // RE6: past them, an entry names a symbol of the table, or symbol 0,
    // which stands for none.
    bool SymbolInTable(std::uint64_t symbol) const { return symbol < symbolLimit; }

    // Not rules: the kinds the common loop takes, and where an entry that
    // writes an init or fini array slot must be noted.
    bool Symbolic(std::uint32_t type) const {
        return type == symbolicTypes[0] || type == symbolicTypes[1] || type == symbolicTypes[2];
    }
    bool InArrays(std::uint64_t offset) const { return offset - arraysLow < arraysSpan; }
};

// The index of the first entry from `i` on that is not common: of the
// first DT_RELACOUNT entries, one that fails a rule; past them, one that is
// neither relative nor bound to a symbol, fails a rule or writes to an init
// or fini array. Each rule is its own compare and branch, the fewest
// instructions per entry. A counted entry that writes into an init or fini
// array is noted there by `noteArraySlot(offset, target)`.
// Not inlined: the full loop around it would crowd its registers.
template <typename NoteArraySlot>
__attribute__((noinline)) std::uint64_t SkipCommon(const unsigned char* table, std::uint64_t i, std::uint64_t count,
                                                   const RelocationRules& entryRules, NoteArraySlot noteArraySlot) {
    const WordSpan& words = entryRules.words;
    const std::uint64_t relativeEnd = entryRules.relativeCount;
    for (; i < relativeEnd; ++i) {
        const unsigned char* at = table + i * sizeof(Elf64_Rela);
        const auto offset = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_offset));
        if (!words.Holds(offset) ||
            !entryRules.CountedTaken(Load<std::uint32_t>(at + offsetof(Elf64_Rela, r_info)))) {
            return i;
        }
        if (entryRules.InArrays(offset)) {
            noteArraySlot(offset, Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_addend)));
        }
    }
    for (; i < count; ++i) {
        const unsigned char* at = table + i * sizeof(Elf64_Rela);
        const auto offset = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_offset));
        if (!words.Holds(offset) || entryRules.InArrays(offset)) {
            return i;
        }
        const auto info = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_info));
        const auto type = static_cast<std::uint32_t>(info);
        // Past the DT_RELACOUNT ones, the loader looks up every entry's
        // symbol version, a relative one's too.
        if (!(entryRules.Relative(type) || entryRules.Symbolic(type)) || !entryRules.SymbolInTable(info >> 32)) {
            return i;
        }
    }
    return i;
}

}  // namespace

Outcome Checker::CheckRelocations() {
    if (dynamic_.Has(DT_RELA)) {
        if (Outcome outcome = CheckRelaTable("DT_RELA", DT_RELA, dynamic_[DT_RELASZ]); !outcome) {
            return outcome;
        }
    }
    // The loader applies the PLT's table for a DT_PLTREL only.
    if (dynamic_.Has(DT_PLTREL)) {
        if (Outcome outcome = CheckRelaTable("DT_JMPREL", DT_JMPREL, dynamic_[DT_PLTRELSZ]); !outcome) {
            return outcome;
        }
    }
    if (dynamic_.Has(DT_RELR)) {
        return CheckRelr();
    }
    return {};
}

Outcome Checker::CheckRelaTable(const char* name, std::size_t addressSlot, std::uint64_t size) {
    const char* what = addressSlot == DT_RELA ? "relocation table (DT_RELA)" : "relocation table (DT_JMPREL)";
    Result<const unsigned char*> bytes = Table(what, dynamic_[addressSlot], size);
    if (!bytes) {
        return bytes.TakeFailure();
    }
    const unsigned char* table = *bytes;
    const std::uint64_t count = size / sizeof(Elf64_Rela);
    // The loader takes no more of the counted ones than the table holds.
    const std::uint64_t relativeCount =
        addressSlot == DT_RELA && dynamic_.Has(slotRelaCount) ? dynamic_[slotRelaCount] : 0;
    RelocationRules entryRules{};
    entryRules.relativeCount = relativeCount < count ? relativeCount : count;
    entryRules.relativeType = machine_->relativeType;
    entryRules.assertsRelativeCount = machine_->assertsRelativeCount;
    entryRules.symbolicTypes = machine_->symbolicTypes;
    entryRules.symbolLimit = symbolCount_ > 0 ? symbolCount_ : 1;
    entryRules.arraysLow = arraysLow_;
    entryRules.arraysSpan = arraysHigh_ > arraysLow_ ? arraysHigh_ - arraysLow_ : 0;
    // The writable segment of the entry before, at first the first one.
    std::uint64_t writableLow = 0;
    std::uint64_t writableHigh = 0;
    if (const Segment* first = image_.FirstWritable()) {
        writableLow = first->vaddr;
        writableHigh = first->vaddr + first->memsz;
    }
    entryRules.words = WordSpan::Of(writableLow, writableHigh, 8);
    const auto noteArraySlot = [this](std::uint64_t offset, std::uint64_t target) {
        NoteArraySlot(offset, 1, target);
    };
    const bool fast = relocationFastPath_;
    const auto next = [&](std::uint64_t from) {
        return fast ? SkipCommon(table, from, count, entryRules, noteArraySlot) : from;
    };
    for (std::uint64_t i = next(0); i < count; i = next(i + 1)) {
        const unsigned char* at = table + i * sizeof(Elf64_Rela);
        const auto info = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_info));
        const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(info));
        const auto symbol = static_cast<std::uint64_t>(ELF64_R_SYM(info));
        const auto entry = Load<Elf64_Rela>(at);
        const bool counted = i < entryRules.relativeCount;
        // The first DT_RELACOUNT entries the loader applies as relative
        // without looking at their type; on x86-64 it asserts on it first.
        if (counted && !entryRules.CountedTaken(type)) {
            return Refusal(REFUSE(rules::relativeCounted, static_cast<Wide>(i), type,
                                  static_cast<Wide>(dynamic_[slotRelaCount])));
        }
        const Relocation kind = counted ? Relocation::Relative : machine_->Classify(type);
        if (kind == Relocation::Unhandled) {
            return Refusal(REFUSE(rules::typeHandled, static_cast<Wide>(i), name, type, machine_->name));
        }
        if (kind == Relocation::None) {
            continue;
        }
        // The loader applies the DT_RELACOUNT ones without their symbol.
        if (!counted && !entryRules.SymbolInTable(symbol)) {
            return Refusal(REFUSE(rules::symbolInTable, static_cast<Wide>(i), name, static_cast<Wide>(symbol),
                                  static_cast<Wide>(symbolCount_)));
        }
        // A copy writes the referencing symbol's size, as much as the
        // definition found has.
        const std::uint64_t page = machine_->smallestPage;
        std::uint64_t writes = WriteWidth(kind);
        if (kind == Relocation::Copy) {
            writes = symbol == 0 ? 0
                                 : Load<Elf64_Xword>(symbols_ + symbol * sizeof(Elf64_Sym) + offsetof(Elf64_Sym, st_size));
            if (writes != 0 && !image_.Writable(entry.r_offset, writes, textRelocations_, page)) {
                return Refusal(REFUSE(rules::copyWritable, static_cast<Wide>(i), name, static_cast<Wide>(writes),
                                      static_cast<Wide>(entry.r_offset)));
            }
            continue;
        }
        // Mostly the same segment as the entry before.
        if (!WordSpan::Of(writableLow, writableHigh, writes).Holds(entry.r_offset)) {
            if (!image_.Writable(entry.r_offset, writes, textRelocations_, page, writableLow, writableHigh)) {
                return Refusal(REFUSE(rules::offsetWritable, static_cast<Wide>(i), name,
                                      static_cast<Wide>(entry.r_offset)));
            }
            entryRules.words = WordSpan::Of(writableLow, writableHigh, 8);
        }
        const auto target = static_cast<std::uint64_t>(entry.r_addend);
        // The loader calls the resolver at the addend as it relocates.
        if (const char* why = kind == Relocation::IRelative ? WhyNotCode(target) : nullptr) {
            return Refusal(
                REFUSE(rules::resolverCalled, static_cast<Wide>(i), name, static_cast<Wide>(target), why));
        }
        if (!entryRules.InArrays(entry.r_offset)) {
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
    return {};
}

Outcome Checker::CheckRelr() {
    const std::uint64_t size = dynamic_[DT_RELRSZ];
    Result<const unsigned char*> bytes = Table("relative relocation table (DT_RELR)", dynamic_[DT_RELR], size);
    if (!bytes) {
        return bytes.TakeFailure();
    }
    const unsigned char* table = *bytes;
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
                return Refusal(REFUSE(rules::relrBase, static_cast<Wide>(i)));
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
        const std::uint64_t page = machine_->smallestPage;
        if (!image_.Writable(first, 8, textRelocations_, page) || !image_.Writable(last, 8, textRelocations_, page)) {
            return Refusal(REFUSE(rules::relrWritable, static_cast<Wide>(i),
                                  static_cast<Wide>(image_.Writable(first, 8, textRelocations_, page) ? last : first)));
        }
        if ((word & 1) == 0) {
            for (const FunctionArray& array : arrays_) {
                if (array.count != 0 && word >= array.address && word - array.address < array.count * 8) {
                    NoteArraySlot(word, 1, Load<std::uint64_t>(array.contents + (word - array.address)));
                }
            }
        }
    }
    return {};
}

}  // namespace elfrules
}  // namespace qapi
