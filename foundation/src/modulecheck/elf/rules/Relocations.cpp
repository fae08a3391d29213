// The relocation tables the loader applies: RELA, the PLT's, packed
// relative ones.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

bool relocationFastPath = true;

namespace {

// What the common relocations are checked against, all at once: an entry
// passes when it writes an aligned word inside [low, low + last + 8) (one
// writable segment), outside [arraysLow, arraysLow + arraysSpan) unless it
// is one of the DT_RELACOUNT relative ones, and is either relative or, past
// the DT_RELACOUNT ones, bound to a symbol of the table; past them, a
// relative one's symbol index is within the table too. Unsigned differences
// wrap around below each range, so each bound is one compare.
struct CommonRelocations {
    std::uint64_t low;
    std::uint64_t last;
    std::uint64_t arraysLow;
    std::uint64_t arraysSpan;
    std::uint64_t symbolLimit;
    std::uint64_t relativeCount;
    std::uint32_t relativeType;
    std::array<std::uint32_t, 3> symbolicTypes;
};

// The index of the first entry from `i` on that is not common. Each rule is
// its own compare and branch, the fewest instructions per entry: the first
// DT_RELACOUNT entries, which must be relative, in a loop of their own, the
// rest in another. A relative entry that passes and writes into an init or
// fini array is noted there by `noteArraySlot(offset, target)`.
template <typename NoteArraySlot>
std::uint64_t SkipCommon(const unsigned char* table, std::uint64_t i, std::uint64_t count,
                         const CommonRelocations& c, NoteArraySlot noteArraySlot) {
    const std::uint64_t relativeEnd = c.relativeCount < count ? c.relativeCount : count;
    for (; i < relativeEnd; ++i) {
        const unsigned char* at = table + i * sizeof(Elf64_Rela);
        const auto offset = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_offset));
        if ((offset & 7) != 0 || offset - c.low > c.last ||
            Load<std::uint32_t>(at + offsetof(Elf64_Rela, r_info)) != c.relativeType) {
            return i;
        }
        if (offset - c.arraysLow < c.arraysSpan) {
            noteArraySlot(offset, Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_addend)));
        }
    }
    for (; i < count; ++i) {
        const unsigned char* at = table + i * sizeof(Elf64_Rela);
        const auto offset = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_offset));
        if (offset - c.low > c.last || offset - c.arraysLow < c.arraysSpan) {
            return i;
        }
        const auto info = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_info));
        const auto type = static_cast<std::uint32_t>(info);
        // Past the DT_RELACOUNT ones, the loader looks up every entry's
        // symbol version, a relative one's too.
        if (type == c.relativeType) {
            if ((info >> 32) >= c.symbolLimit) {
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

}  // namespace

Problem Checker::CheckRelocations() {
    if (dynamic_.Has(DT_RELA)) {
        if (Problem problem = CheckRelaTable("DT_RELA", DT_RELA, dynamic_[DT_RELASZ])) {
            return problem;
        }
    }
    // The loader applies the PLT's table for a DT_PLTREL only.
    if (dynamic_.Has(DT_PLTREL)) {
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
    const char* what = addressSlot == DT_RELA ? "relocation table (DT_RELA)" : "relocation table (DT_JMPREL)";
    Result<const unsigned char*> bytes = Table(what, dynamic_[addressSlot], size);
    if (!bytes) {
        return bytes.TakeFailure();
    }
    const unsigned char* table = *bytes;
    const std::uint64_t count = size / sizeof(Elf64_Rela);
    // The loader takes no more of them than the table holds.
    const std::uint64_t counted = addressSlot == DT_RELA && dynamic_.Has(slotRelaCount) ? dynamic_[slotRelaCount] : 0;
    const std::uint64_t relativeCount = counted < count ? counted : count;
    // The writable segment of the entry before, at first the first one.
    std::uint64_t writableLow = 0;
    std::uint64_t writableHigh = 0;
    if (const Segment* first = image_.FirstWritable()) {
        writableLow = first->vaddr;
        writableHigh = first->vaddr + first->memsz;
    }
    CommonRelocations common{};
    common.arraysLow = arraysLow_;
    common.arraysSpan = arraysHigh_ > arraysLow_ ? arraysHigh_ - arraysLow_ : 0;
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
    const bool fast = relocationFastPath;
    const auto next = [&](std::uint64_t from) {
        return fast ? SkipCommon(table, from, count, common, noteArraySlot) : from;
    };
    for (std::uint64_t i = next(0); i < count; i = next(i + 1)) {
        const unsigned char* at = table + i * sizeof(Elf64_Rela);
        const auto info = Load<std::uint64_t>(at + offsetof(Elf64_Rela, r_info));
        const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(info));
        const auto symbol = static_cast<std::uint64_t>(ELF64_R_SYM(info));
        const auto entry = Load<Elf64_Rela>(at);
        // The first DT_RELACOUNT entries the loader applies as relative
        // without looking at their type; on x86-64 it asserts on it first.
        if (i < relativeCount && machine_->assertsRelativeCount && type != machine_->relativeType) {
            return REFUSE(rules::relativeCounted,
                        static_cast<Wide>(i), type, static_cast<Wide>(dynamic_[slotRelaCount]));
        }
        const Relocation kind = i < relativeCount ? Relocation::Relative : machine_->Classify(type);
        if (kind == Relocation::Unhandled) {
            return REFUSE(rules::typeHandled,
                        static_cast<Wide>(i), name, type, machine_->name);
        }
        if (kind == Relocation::None) {
            continue;
        }
        // The loader applies the DT_RELACOUNT ones without their symbol.
        if (symbol != 0 && symbol >= symbolCount_ && i >= relativeCount) {
            return REFUSE(rules::symbolInTable, static_cast<Wide>(i),
                        name, static_cast<Wide>(symbol), static_cast<Wide>(symbolCount_));
        }
        // A copy writes the referencing symbol's size, as much as the
        // definition found has.
        std::uint64_t width = WriteWidth(kind);
        if (kind == Relocation::Copy) {
            width = symbol == 0 ? 0 : Load<Elf64_Xword>(symbols_ + symbol * sizeof(Elf64_Sym) + offsetof(Elf64_Sym, st_size));
            if (width != 0 && !image_.Writable(entry.r_offset, width, textRelocations_, machine_->smallestPage)) {
                return REFUSE(rules::copyWritable, static_cast<Wide>(i), name, static_cast<Wide>(width),
                              static_cast<Wide>(entry.r_offset));
            }
            continue;
        }
        // Mostly the same segment as the entry before.
        const bool inLast = entry.r_offset >= writableLow && entry.r_offset < writableHigh &&
                            writableHigh - entry.r_offset >= width;
        if (!inLast) {
            if (!image_.Writable(entry.r_offset, width, textRelocations_, machine_->smallestPage, writableLow,
                                 writableHigh)) {
                return REFUSE(rules::offsetWritable,
                            static_cast<Wide>(i), name, static_cast<Wide>(entry.r_offset));
            }
            aimAtSegment();
        }
        const auto target = static_cast<std::uint64_t>(entry.r_addend);
        // The loader calls the resolver at the addend as it relocates.
        if (const char* why = kind == Relocation::IRelative ? WhyNotCode(target) : nullptr) {
            return REFUSE(rules::resolverCalled, static_cast<Wide>(i), name,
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
                return REFUSE(rules::relrBase, static_cast<Wide>(i));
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
            return REFUSE(rules::relrWritable, static_cast<Wide>(i),
                        static_cast<Wide>(image_.Writable(first, 8, textRelocations_, page) ? last : first));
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

}  // namespace elfrules
}  // namespace qapi
