// The dynamic section: read as the loader reads it, and the entries it
// asserts on or reads unchecked.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

// ---- The dynamic section ----

// The loader reads the entries in the mapped image up to DT_NULL, whatever
// the segment's size says: through the file contents of the loadable
// segment holding them, then through its zeros, whose first entry is one.
Problem Checker::ReadDynamic() {
    const std::uint64_t address = dynamicSegment_.p_vaddr;
    const Segment* holder = image_.Holding(address);
    const std::uint64_t inFile =
        holder != nullptr && address - holder->vaddr < holder->filesz ? holder->vaddr + holder->filesz - address : 0;
    const std::uint64_t count = inFile / sizeof(Elf64_Dyn);
    Result<const unsigned char*> table = Table("dynamic section", address, count * sizeof(Elf64_Dyn));
    if (!table) {
        return table.TakeFailure();
    }
    const unsigned char* entries = *table;
    std::uint64_t i = 0;
    for (; i < count; ++i) {
        const auto tag = Load<std::int64_t>(entries + i * sizeof(Elf64_Dyn));
        const auto value = Load<std::uint64_t>(entries + i * sizeof(Elf64_Dyn) + 8);
        if (tag == DT_NULL) {
            break;
        }
        if (!dynamic_.Note(tag, value)) {
            return REFUSE(rules::neededInRange, static_cast<Wide>(value));
        }
    }
    const bool zerosFollow = inFile % sizeof(Elf64_Dyn) == 0 && holder->memsz - holder->filesz >= 8;
    if (i == count && !zerosFollow) {
        return REFUSE(rules::dynamicEnds, static_cast<Wide>(dynamicSegment_.p_filesz));
    }
    textRelocations_ = dynamic_.Has(DT_TEXTREL) || (dynamic_.Has(DT_FLAGS) && (dynamic_[DT_FLAGS] & DF_TEXTREL));
    return Problem();
}

Problem Checker::CheckDynamicEntries() {
    const Dynamic& d = dynamic_;
    // glibc asserts on these: a wrong value ends the process.
    if (d.Has(DT_PLTREL) && d[DT_PLTREL] != DT_RELA) {
        return REFUSE(rules::pltRelIsRela, static_cast<Wide>(d[DT_PLTREL]),
                    DT_RELA, machine_->name);
    }
    if (d.Has(DT_RELA) && !d.Has(DT_RELAENT)) {
        return NameRule(rules::relaEntrySizeGiven);
    }
    if (d.Has(DT_RELA) && d[DT_RELAENT] != sizeof(Elf64_Rela)) {
        return REFUSE(rules::relaEntrySize, static_cast<Wide>(d[DT_RELAENT]), sizeof(Elf64_Rela));
    }
    if (d.Has(DT_RELR) && !d.Has(DT_RELRENT)) {
        return NameRule(rules::relrEntrySizeGiven);
    }
    if (d.Has(DT_RELR) && d[DT_RELRENT] != sizeof(Elf64_Xword)) {
        return REFUSE(rules::relrEntrySize, static_cast<Wide>(d[DT_RELRENT]), sizeof(Elf64_Xword));
    }
    // The loader applies the PLT's relocations for a DT_PLTREL, reading
    // DT_JMPREL and DT_PLTRELSZ through their entries unchecked.
    if (d.Has(DT_PLTREL) != d.Has(DT_JMPREL)) {
        return d.Has(DT_PLTREL) ? REFUSE(rules::pltRelGiven, "DT_PLTREL", "DT_JMPREL")
                                : REFUSE(rules::pltRelGiven, "DT_JMPREL", "DT_PLTREL");
    }
    // The tables whose size the loader reads through its entry; those of
    // relocations it walks entry by entry while an entry starts inside.
    struct Pair {
        std::size_t table;
        std::size_t size;
        const char* tableName;
        const char* sizeName;
        std::uint64_t entry;  // 0 for arrays, whose size the loader divides
    };
    static constexpr Pair pairs[] = {
        {DT_STRTAB, DT_STRSZ, "DT_STRTAB", "DT_STRSZ", 0},
        {DT_RELA, DT_RELASZ, "DT_RELA", "DT_RELASZ", sizeof(Elf64_Rela)},
        {DT_JMPREL, DT_PLTRELSZ, "DT_JMPREL", "DT_PLTRELSZ", sizeof(Elf64_Rela)},
        {DT_RELR, DT_RELRSZ, "DT_RELR", "DT_RELRSZ", sizeof(Elf64_Xword)},
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "DT_INIT_ARRAY", "DT_INIT_ARRAYSZ", 0},
        {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "DT_FINI_ARRAY", "DT_FINI_ARRAYSZ", 0},
    };
    for (const Pair& pair : pairs) {
        if (!d.Has(pair.table) || (pair.table == DT_JMPREL && !d.Has(DT_PLTREL))) {
            continue;
        }
        if (!d.Has(pair.size)) {
            return REFUSE(rules::tableWithSize, pair.tableName, pair.sizeName);
        }
        if (pair.entry != 0 && d[pair.size] % pair.entry != 0) {
            return REFUSE(rules::sizeOfEntries, pair.sizeName,
                        static_cast<Wide>(d[pair.size]), static_cast<Wide>(pair.entry));
        }
    }
    if (!d.Has(DT_STRTAB)) {
        return NameRule(rules::stringTable);
    }
    if (!d.Has(DT_SYMTAB)) {
        return NameRule(rules::symbolTable);
    }
    for (const std::size_t slot : {std::size_t{DT_PLTRELSZ}, std::size_t{DT_RELASZ}}) {
        const std::size_t table = slot == DT_PLTRELSZ ? DT_JMPREL : DT_RELA;
        if (d.Has(table) && d[slot] == 0) {
            return slot == DT_PLTRELSZ ? REFUSE(rules::tableNotEmpty, "DT_PLTRELSZ", "DT_JMPREL")
                                       : REFUSE(rules::tableNotEmpty, "DT_RELASZ", "DT_RELA");
        }
    }
    if (d.Has(slotVersym) && !d.Has(slotVerneed) && !d.Has(slotVerdef)) {
        return NameRule(rules::versymWithVersions);
    }
    if ((d.Has(slotVerneed) || d.Has(slotVerdef)) && !d.Has(slotVersym)) {
        return REFUSE(rules::versionsWithVersym, d.Has(slotVerneed) ? "DT_VERNEED" : "DT_VERDEF");
    }
    for (const std::size_t slot : {std::size_t{DT_INIT}, std::size_t{DT_FINI}}) {
        if (const char* why = d.Has(slot) ? WhyNotCode(d[slot]) : nullptr) {
            return REFUSE(rules::initInCode, slot == DT_INIT ? "DT_INIT" : "DT_FINI", static_cast<Wide>(d[slot]), why);
        }
    }
    return Problem();
}

}  // namespace elfrules
}  // namespace qapi
