// The hash tables the loader looks symbols up in, and the symbols.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

// ---- Hash tables and symbols ----

// The loader looks symbols up through DT_GNU_HASH when there is one, else
// through DT_HASH, and without either finds none in the module.
Problem Checker::CheckHashes() {
    if (dynamic_.Has(slotGnuHash)) {
        return CheckGnuHash();
    }
    if (dynamic_.Has(DT_HASH)) {
        return CheckSysvHash();
    }
    symbolCountFromRelocations_ = true;
    return Problem();
}

Problem Checker::CheckGnuHash() {
    const std::uint64_t address = dynamic_[slotGnuHash];
    Result<const unsigned char*> headBytes = Table("GNU hash table (DT_GNU_HASH)", address, 16);
    if (!headBytes) {
        return headBytes.TakeFailure();
    }
    const unsigned char* head = *headBytes;
    const auto buckets = Load<std::uint32_t>(head);
    const auto symbolOffset = Load<std::uint32_t>(head + 4);
    const auto bloomSize = Load<std::uint32_t>(head + 8);
    // glibc asserts that the bloom filter's index mask is one less than a
    // power of two, and masks with it unchecked. (A shift of 64 or more
    // the processor takes modulo the word.)
    if (!PowerOfTwo(bloomSize)) {
        return REFUSE(rules::bloomSize, bloomSize);
    }
    const std::uint64_t fixedSize = 16 + std::uint64_t{bloomSize} * 8 + std::uint64_t{buckets} * 4;
    Result<const unsigned char*> tableBytes = Table("GNU hash table (DT_GNU_HASH)", address, fixedSize);
    if (!tableBytes) {
        return tableBytes.TakeFailure();
    }
    const unsigned char* table = *tableBytes;
    const unsigned char* bucketWords = table + 16 + std::uint64_t{bloomSize} * 8;
    // One pass without exits, which the compiler takes a vector at a time:
    // the highest bucket, and whether a bucket lies below the first hashed
    // symbol; which one, only when one does.
    std::uint32_t highest = 0;
    std::uint32_t below = 0;
    for (std::uint32_t i = 0; i < buckets; ++i) {
        const auto bucket = Load<std::uint32_t>(bucketWords + std::uint64_t{i} * 4);
        highest = bucket > highest ? bucket : highest;
        below |= static_cast<std::uint32_t>(bucket != 0 && bucket < symbolOffset);
    }
    for (std::uint32_t i = 0; below != 0; ++i) {
        const auto bucket = Load<std::uint32_t>(bucketWords + std::uint64_t{i} * 4);
        if (bucket != 0 && bucket < symbolOffset) {
            return REFUSE(rules::bucketStart, i, bucket, symbolOffset);
        }
    }
    const bool any = highest != 0;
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
            Result<const unsigned char*> chainBytes = Table("GNU hash chains", chainAddress + at * 4, words * 4);
            if (!chainBytes) {
                return chainBytes.TakeFailure();
            }
            const unsigned char* chains = *chainBytes;
            for (std::uint64_t word = 0; word < words; ++word, ++index) {
                if ((Load<std::uint32_t>(chains + word * 4) & 1) != 0) {
                    symbolCount_ = index + 1;
                    return Problem();
                }
            }
            at += words;
        }
    }
    return REFUSE(rules::chainEnds,
                highest);
}

Problem Checker::CheckSysvHash() {
    const std::uint64_t address = dynamic_[DT_HASH];
    Result<const unsigned char*> headBytes = Table("SysV hash table (DT_HASH)", address, 8);
    if (!headBytes) {
        return headBytes.TakeFailure();
    }
    const unsigned char* head = *headBytes;
    const auto buckets = Load<std::uint32_t>(head);
    const auto chains = Load<std::uint32_t>(head + 4);
    Result<const unsigned char*> tableBytes =
        Table("SysV hash table (DT_HASH)", address, 8 + (std::uint64_t{buckets} + chains) * 4);
    if (!tableBytes) {
        return tableBytes.TakeFailure();
    }
    const unsigned char* table = *tableBytes;
    for (std::uint64_t i = 0; i < std::uint64_t{buckets} + chains; ++i) {
        const auto entry = Load<std::uint32_t>(table + 8 + i * 4);
        if (entry >= chains) {
            return REFUSE(rules::sysvIndexes,
                        i < buckets ? "bucket" : "chain", static_cast<Wide>(i < buckets ? i : i - buckets), entry,
                        chains);
        }
    }
    symbolCount_ = chains;
    return Problem();
}

Problem Checker::CheckSymbols() {
    if (!dynamic_.Has(DT_SYMTAB)) {
        return Problem();
    }
    if (symbolCountFromRelocations_) {
        if (Problem counted = CountReferencedSymbols()) {
            return counted;
        }
    }
    if (symbolCount_ > fileSize_ / sizeof(Elf64_Sym)) {
        return REFUSE(rules::symbolCount,
                    static_cast<Wide>(symbolCount_));
    }
    Result<const unsigned char*> table =
        Table("symbol table (DT_SYMTAB)", dynamic_[DT_SYMTAB], symbolCount_ * sizeof(Elf64_Sym));
    if (!table) {
        return table.TakeFailure();
    }
    symbols_ = *table;
    // A symbol's value the loader only hands on, but an indirect function's
    // resolver it calls when it binds the symbol.
    for (std::uint64_t i = 0; i < symbolCount_; ++i) {
        const unsigned char* at = symbols_ + i * sizeof(Elf64_Sym);
        const auto name = Load<Elf64_Word>(at + offsetof(Elf64_Sym, st_name));
        if (name >= stringsSize_) {
            return REFUSE(rules::symbolName, static_cast<Wide>(i), name, static_cast<Wide>(stringsSize_));
        }
        const auto section = Load<Elf64_Section>(at + offsetof(Elf64_Sym, st_shndx));
        const unsigned char info = at[offsetof(Elf64_Sym, st_info)];
        if (section == SHN_UNDEF) {
            const unsigned char visibility = ELF64_ST_VISIBILITY(at[offsetof(Elf64_Sym, st_other)]);
            if (i != 0 && (ELF64_ST_BIND(info) == STB_LOCAL || visibility != STV_DEFAULT)) {
                return REFUSE(rules::undefinedNotLocal, static_cast<Wide>(i), ELF64_ST_BIND(info), visibility);
            }
            continue;
        }
        if (ELF64_ST_TYPE(info) != STT_GNU_IFUNC || section == SHN_ABS) {
            continue;
        }
        const auto value = Load<Elf64_Addr>(at + offsetof(Elf64_Sym, st_value));
        if (const char* why = WhyNotCode(value)) {
            return REFUSE(rules::resolverInCode, static_cast<Wide>(i), static_cast<Wide>(value), why);
        }
    }
    return Problem();
}

// The symbols up to the highest that a relocation names, for a GNU hash
// table that hashes none and so does not count them.
Problem Checker::CountReferencedSymbols() {
    static constexpr std::size_t tables[][2] = {{DT_RELA, DT_RELASZ}, {DT_JMPREL, DT_PLTRELSZ}};
    for (const auto& slots : tables) {
        if (!dynamic_.Has(slots[0]) || (slots[0] == DT_JMPREL && !dynamic_.Has(DT_PLTREL))) {
            continue;
        }
        const std::uint64_t size = dynamic_[slots[1]];
        Result<const unsigned char*> bytes =
            Table(slots[0] == DT_RELA ? "relocation table (DT_RELA)" : "relocation table (DT_JMPREL)",
                  dynamic_[slots[0]], size);
        if (!bytes) {
            return bytes.TakeFailure();
        }
        const unsigned char* table = *bytes;
        for (std::uint64_t i = 0; i < size / sizeof(Elf64_Rela); ++i) {
            const auto info = Load<Elf64_Xword>(table + i * sizeof(Elf64_Rela) + offsetof(Elf64_Rela, r_info));
            const std::uint64_t symbol = ELF64_R_SYM(info);
            symbolCount_ = symbol + 1 > symbolCount_ ? symbol + 1 : symbolCount_;
        }
    }
    return Problem();
}

}  // namespace elfrules
}  // namespace qapi
