// The dynamic section: read as the loader reads it, and the entries it
// asserts on or reads unchecked.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

// ---- The dynamic section ----

Problem Checker::ReadDynamic() {
    std::string problem;
    const unsigned char* entries =
        Table("dynamic section", dynamicSegment_.p_vaddr, dynamicSegment_.p_filesz, problem);
    if (entries == nullptr) {
        return problem;
    }
    const std::uint64_t count = dynamicSegment_.p_filesz / sizeof(Elf64_Dyn);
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
    if (i == count) {
        return REFUSE(rules::dynamicEnds,
                    static_cast<Wide>(dynamicSegment_.p_filesz));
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
    if (d.Has(DT_RELAENT) && d[DT_RELAENT] != sizeof(Elf64_Rela)) {
        return REFUSE(rules::relaEntrySize, static_cast<Wide>(d[DT_RELAENT]), sizeof(Elf64_Rela));
    }
    if (d.Has(DT_RELA) && !d.Has(DT_RELAENT)) {
        return NameRule(rules::relaEntrySizeGiven);
    }
    if (d.Has(DT_REL) || d.Has(DT_RELSZ) || d.Has(DT_RELENT)) {
        return REFUSE(rules::noRel,
                    d.Has(DT_REL) ? "DT_REL" : d.Has(DT_RELSZ) ? "DT_RELSZ" : "DT_RELENT", machine_->name);
    }
    if (d.Has(DT_SYMENT) && d[DT_SYMENT] != sizeof(Elf64_Sym)) {
        return REFUSE(rules::symbolEntrySize, static_cast<Wide>(d[DT_SYMENT]), sizeof(Elf64_Sym));
    }
    if (d.Has(DT_RELRENT) && d[DT_RELRENT] != sizeof(Elf64_Xword)) {
        return REFUSE(rules::relrEntrySize, static_cast<Wide>(d[DT_RELRENT]), sizeof(Elf64_Xword));
    }
    if (d.Has(DT_RELR) && !d.Has(DT_RELRENT)) {
        return NameRule(rules::relrEntrySizeGiven);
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
            return d.Has(pair.table) ? REFUSE(rules::tableWithSize, pair.tableName, pair.sizeName)
                                     : REFUSE(rules::tableWithSize, pair.sizeName, pair.tableName);
        }
        if (d.Has(pair.size) && d[pair.size] % pair.entry != 0) {
            return REFUSE(rules::sizeOfEntries, pair.sizeName,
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
            return REFUSE(rules::tableAligned, table.name,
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
            return REFUSE(rules::pltApart,
                        static_cast<Wide>(d[DT_JMPREL]), static_cast<Wide>(d[DT_PLTRELSZ]),
                        static_cast<Wide>(d[DT_RELA]), static_cast<Wide>(d[DT_RELASZ]));
        }
    }
    // Every linker writes these three; a dynamic section without them has
    // lost entries.
    if (!d.Has(DT_STRTAB)) {
        return NameRule(rules::stringTable);
    }
    if (!d.Has(DT_SYMTAB)) {
        return NameRule(rules::symbolTable);
    }
    if (!d.Has(DT_HASH) && !d.Has(slotGnuHash)) {
        return NameRule(rules::hashTable);
    }
    if (d.Has(slotVersym) && !d.Has(slotVerneed) && !d.Has(slotVerdef)) {
        return NameRule(rules::versymWithVersions);
    }
    // Without the symbols' versions, every lookup takes a symbol's default
    // version, which need not be the one the module was linked against.
    if ((d.Has(slotVerneed) || d.Has(slotVerdef)) && !d.Has(slotVersym)) {
        return REFUSE(rules::versionsWithVersym, d.Has(slotVerneed) ? "DT_VERNEED" : "DT_VERDEF");
    }
    // glibc reads DT_PLTREL for every DT_JMPREL table unchecked.
    if (d.Has(DT_JMPREL) && !d.Has(DT_PLTREL)) {
        return NameRule(rules::pltRelGiven);
    }
    // A linker leaves out an empty table, so an empty one has lost its
    // size, and its relocations would not be applied.
    for (const std::size_t slot : {std::size_t{DT_PLTRELSZ}, std::size_t{DT_RELASZ}}) {
        if (d.Has(slot) && d[slot] == 0) {
            return slot == DT_PLTRELSZ ? REFUSE(rules::tableNotEmpty, "DT_PLTRELSZ", "DT_JMPREL")
                                       : REFUSE(rules::tableNotEmpty, "DT_RELASZ", "DT_RELA");
        }
    }
    if (d.Has(slotRelaCount) && (!d.Has(DT_RELA) || d[slotRelaCount] > d[DT_RELASZ] / sizeof(Elf64_Rela))) {
        return REFUSE(rules::relativeCount,
                    static_cast<Wide>(d[slotRelaCount]),
                    static_cast<Wide>(d.Has(DT_RELA) ? d[DT_RELASZ] / sizeof(Elf64_Rela) : 0));
    }
    for (const std::size_t slot : {std::size_t{DT_INIT}, std::size_t{DT_FINI}}) {
        if (const char* why = d.Has(slot) ? WhyNotCode(d[slot]) : nullptr) {
            return REFUSE(rules::initInCode, slot == DT_INIT ? "DT_INIT" : "DT_FINI", static_cast<Wide>(d[slot]), why);
        }
    }
    // The loader writes its own entries into the first words of the PLT's
    // GOT for lazy binding.
    if (d.Has(DT_PLTGOT) && d.Has(DT_JMPREL) &&
        !image_.Writable(d[DT_PLTGOT], 3 * sizeof(Elf64_Addr), textRelocations_)) {
        return REFUSE(rules::pltGotWritable, static_cast<Wide>(d[DT_PLTGOT]));
    }
    return Problem();
}

}  // namespace elfrules
}  // namespace qapi
