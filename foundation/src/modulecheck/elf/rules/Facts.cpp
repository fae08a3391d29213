// What a module's tables tell past its structure. The names and run paths
// a library search reads, for the check before dlopen and, from the
// dynamic section the linker has in memory, for the objects the process
// has already. Then what a tool learns: the dynamic symbols with their
// versions, the notes and, as hints only, the section symbol table. Read
// only when facts are asked for, from tables the steps before found sound,
// and with the same bounded reads.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace qapi {
namespace elfrules {
namespace {

// A note segment or section table read for hints is no larger than this.
constexpr std::uint64_t hintTableLimit = std::uint64_t{64} << 20;

std::string TextIn(const unsigned char* bytes, std::uint64_t size) {
    const auto* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, strnlen(text, static_cast<std::size_t>(size)));
}

// The modules of one directory mostly need the same libraries through the
// same run path: a text that is already there is left as it is.
inline void WriteOver(std::string& into, const char* text) {
    // The same text up to and with the NUL; names hold no NUL of their own.
    if (std::strncmp(into.c_str(), text, into.size() + 1) != 0) {
        into.assign(text);
    }
}

std::uint32_t GnuHashOf(const std::string& name) {
    std::uint32_t hash = 5381;
    for (const unsigned char c : name) {
        hash = hash * 33 + c;
    }
    return hash;
}

std::uint32_t SysvHashOf(const std::string& name) {
    std::uint32_t hash = 0;
    for (const unsigned char c : name) {
        hash = (hash << 4) + c;
        const std::uint32_t high = hash & 0xf0000000u;
        hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

}  // namespace

void NoteSearchFacts(const Dynamic& dynamic, const unsigned char* strings, std::uint64_t stringsSize,
                     ModuleFacts& facts) {
    facts.noDefaultLibraries = dynamic.Has(slotFlags1) && (dynamic[slotFlags1] & DF_1_NODEFLIB) != 0;
    // Every table the linker reads ends in a NUL: the check refuses one that
    // does not, and a mapped object's the linker has read already.
    const auto text = [strings, stringsSize](std::uint64_t offset) {
        return strings != nullptr && offset < stringsSize ? reinterpret_cast<const char*>(strings + offset)
                                                          : nullptr;
    };
    const std::size_t count = dynamic.needed.Size();
    facts.needed.resize(count);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (const char* name = text(dynamic.needed[i])) {
            WriteOver(facts.needed[kept++], name);
        }
    }
    facts.needed.resize(kept);
    facts.filtees.resize(dynamic.otherNames.Size());
    kept = 0;
    for (std::size_t i = 0; i < dynamic.otherNames.Size(); ++i) {
        const Dynamic::Name& other = dynamic.otherNames[i];
        const char* name = other.tag == DT_AUXILIARY || other.tag == DT_FILTER ? text(other.offset) : nullptr;
        if (name != nullptr) {
            WriteOver(facts.filtees[kept++], name);
        }
    }
    facts.filtees.resize(kept);
    const auto note = [&](std::size_t tag, std::string& into, bool& has) {
        const char* name = dynamic.Has(tag) ? text(dynamic[tag]) : nullptr;
        has = name != nullptr;
        if (has) {
            WriteOver(into, name);
        } else {
            into.clear();
        }
    };
    note(DT_SONAME, facts.soname, facts.hasSoname);
    note(DT_RPATH, facts.rpath, facts.hasRpath);
    note(DT_RUNPATH, facts.runpath, facts.hasRunpath);
}

// Read while the string table is at hand; CheckStrings has kept every
// offset inside it. The search's texts are written over in place, so that
// facts used for one module after another keep their room and a LoadAll
// allocates none for them.
void Checker::NoteFacts() const {
    if (facts_ == nullptr) {
        return;
    }
    if (allFacts_) {
        *facts_ = ModuleFacts();
    }
    NoteSearchFacts(dynamic_, strings_, stringsSize_, *facts_);
}

ModuleFacts MappedSearchFacts(const MappedDynamic& mapped) {
    using Entry = std::conditional_t<sizeof(void*) == 8, Elf64_Dyn, Elf32_Dyn>;
    Dynamic dynamic;
    for (const auto* entry = static_cast<const Entry*>(mapped.entries); entry->d_tag != DT_NULL; ++entry) {
        // The linker has mapped the object, so its offsets fit; one that
        // did not would only be a name left out.
        static_cast<void>(dynamic.Note(entry->d_tag, entry->d_un.d_val));
    }
    ModuleFacts facts;
    if (!dynamic.Has(DT_STRTAB)) {
        return facts;
    }
    std::uint64_t strings = dynamic[DT_STRTAB];
    if (strings < mapped.low || strings >= mapped.high) {
        strings += mapped.bias;
    }
    const std::uint64_t size = dynamic.Has(DT_STRSZ) ? dynamic[DT_STRSZ] : 0;
    NoteSearchFacts(dynamic, reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(strings)), size,
                    facts);
    return facts;
}

// The hash table as the loader walks it for a name: the symbol indexes a
// lookup visits, each of which it then compares by name and version. The
// steps before found the table sound, so every index it gives is in the
// symbol table and every chain ends there.
class Checker::HashLookup {
public:
    explicit HashLookup(Checker& checker) : symbolCount_(checker.symbolCount_) {
        if (checker.dynamic_.Has(slotGnuHash)) {
            OpenGnu(checker, checker.dynamic_[slotGnuHash]);
        } else if (checker.dynamic_.Has(DT_HASH)) {
            OpenSysv(checker, checker.dynamic_[DT_HASH]);
        }
    }

    bool Reaches(std::uint64_t index, const std::string& name) const {
        if (buckets_ == 0) {
            // The loader passes over a module without buckets.
            return false;
        }
        return gnu_ ? GnuReaches(index, GnuHashOf(name)) : SysvReaches(index, SysvHashOf(name));
    }

private:
    // The table's bytes, or null.
    static const unsigned char* Bytes(Result<const unsigned char*> table) { return table ? *table : nullptr; }

    void OpenGnu(Checker& checker, std::uint64_t address) {
        const unsigned char* head = Bytes(checker.Table("GNU hash table (DT_GNU_HASH)", address, 16));
        if (head == nullptr) {
            return;
        }
        const auto buckets = Load<std::uint32_t>(head);
        symbolOffset_ = Load<std::uint32_t>(head + 4);
        bloomSize_ = Load<std::uint32_t>(head + 8);
        bloomShift_ = Load<std::uint32_t>(head + 12);
        const std::uint64_t fixedSize = 16 + std::uint64_t{bloomSize_} * 8 + std::uint64_t{buckets} * 4;
        const unsigned char* table = Bytes(checker.Table("GNU hash table (DT_GNU_HASH)", address, fixedSize));
        // With nothing hashed there may be no chains at all.
        const std::uint64_t chainWords = symbolCount_ > symbolOffset_ ? symbolCount_ - symbolOffset_ : 0;
        chains_ = table == nullptr || chainWords == 0
                      ? nullptr
                      : Bytes(checker.Table("GNU hash chains", address + fixedSize, chainWords * 4));
        if (chains_ != nullptr) {
            gnu_ = true;
            bloom_ = table + 16;
            bucketWords_ = bloom_ + std::uint64_t{bloomSize_} * 8;
            buckets_ = buckets;
        }
    }

    void OpenSysv(Checker& checker, std::uint64_t address) {
        const unsigned char* head = Bytes(checker.Table("SysV hash table (DT_HASH)", address, 8));
        if (head == nullptr) {
            return;
        }
        const auto buckets = Load<std::uint32_t>(head);
        chainCount_ = Load<std::uint32_t>(head + 4);
        const unsigned char* table = Bytes(
            checker.Table("SysV hash table (DT_HASH)", address, 8 + (std::uint64_t{buckets} + chainCount_) * 4));
        if (table != nullptr) {
            bucketWords_ = table + 8;
            chains_ = bucketWords_ + std::uint64_t{buckets} * 4;
            buckets_ = buckets;
        }
    }

    // The bloom filter first, then the bucket's chain, whose words hold the
    // hash with the lowest bit marking the chain's end.
    bool GnuReaches(std::uint64_t index, std::uint32_t hash) const {
        const std::uint64_t wide = hash;
        const auto word = Load<std::uint64_t>(bloom_ + ((wide / 64) & (bloomSize_ - 1)) * 8);
        if (((word >> (wide & 63)) & (word >> ((wide >> bloomShift_) & 63)) & 1) == 0) {
            return false;
        }
        const auto bucket = Load<std::uint32_t>(bucketWords_ + std::uint64_t{hash % buckets_} * 4);
        if (bucket == 0) {
            return false;
        }
        for (std::uint64_t at = bucket; at < symbolCount_; ++at) {
            const auto chain = Load<std::uint32_t>(chains_ + (at - symbolOffset_) * 4);
            if (at == index && ((chain ^ hash) >> 1) == 0) {
                return true;
            }
            if ((chain & 1) != 0) {
                return false;
            }
        }
        return false;
    }

    // Bounded by the chain's length: a chain that loops would hold the
    // loader forever, and reach nothing more.
    bool SysvReaches(std::uint64_t index, std::uint32_t hash) const {
        auto at = Load<std::uint32_t>(bucketWords_ + std::uint64_t{hash % buckets_} * 4);
        for (std::uint64_t step = 0; at != STN_UNDEF && step < chainCount_; ++step) {
            if (at == index) {
                return true;
            }
            at = Load<std::uint32_t>(chains_ + std::uint64_t{at} * 4);
        }
        return false;
    }

    std::uint64_t symbolCount_;
    bool gnu_ = false;
    std::uint32_t buckets_ = 0;  // 0 also when the table could not be read
    std::uint32_t symbolOffset_ = 0;
    std::uint32_t bloomSize_ = 0;
    std::uint32_t bloomShift_ = 0;
    std::uint32_t chainCount_ = 0;
    const unsigned char* bloom_ = nullptr;
    const unsigned char* bucketWords_ = nullptr;
    const unsigned char* chains_ = nullptr;
};

std::string Checker::StringAt(std::uint64_t offset) const {
    if (strings_ == nullptr || offset >= stringsSize_) {
        return std::string();
    }
    return TextIn(strings_ + offset, stringsSize_ - offset);
}

void Checker::NoteSymbolFacts() {
    std::vector<std::string> versionNames;
    NoteVersionFacts(versionNames);
    Result<const unsigned char*> versionTable =
        dynamic_.Has(slotVersym) ? Table("symbol version table (DT_VERSYM)", dynamic_[slotVersym], symbolCount_ * 2)
                                 : Result<const unsigned char*>(nullptr);
    const unsigned char* versions = versionTable ? *versionTable : nullptr;
    const HashLookup lookup(*this);
    for (std::uint64_t i = 1; i < symbolCount_ && symbols_ != nullptr; ++i) {
        const auto symbol = Load<Elf64_Sym>(symbols_ + i * sizeof(Elf64_Sym));
        ModuleSymbol fact;
        fact.name = StringAt(symbol.st_name);
        fact.defined = symbol.st_shndx != SHN_UNDEF;
        fact.binding = static_cast<unsigned char>(ELF64_ST_BIND(symbol.st_info));
        fact.type = static_cast<unsigned char>(ELF64_ST_TYPE(symbol.st_info));
        fact.visibility = static_cast<unsigned char>(ELF64_ST_VISIBILITY(symbol.st_other));
        fact.hashed = fact.defined && lookup.Reaches(i, fact.name);
        if (versions != nullptr) {
            const auto version = Load<std::uint16_t>(versions + i * 2);
            const unsigned index = version & 0x7fffu;
            fact.hiddenVersion = fact.defined && (version & 0x8000u) != 0;
            // 0 and 1 are the local and the global unversioned scopes.
            if (index >= 2 && index < versionNames.size()) {
                fact.version = versionNames[index];
            }
        }
        facts_->dynamicSymbols.push_back(std::move(fact));
    }
    facts_->symbolsRead = symbols_ != nullptr;
}

void Checker::NoteFileFacts() {
    facts_->machine = header_.e_machine;
    if (dynamic_.Has(slotFlags1)) {
        facts_->positionIndependentExecutable = (dynamic_[slotFlags1] & DF_1_PIE) != 0;
        facts_->noDelete = (dynamic_[slotFlags1] & DF_1_NODELETE) != 0;
    }
    if (programHeaders_ != nullptr) {
        NoteNoteSegments();
    }
    NoteSectionSymbols();
}

// The defined names of .symtab, read through the section headers, which the
// loader never reads: whatever they say only adds a hint.
void Checker::NoteSectionSymbols() {
    const std::uint64_t headersSize = std::uint64_t{header_.e_shnum} * sizeof(Elf64_Shdr);
    if (header_.e_shentsize != sizeof(Elf64_Shdr) || header_.e_shnum == 0 ||
        !Within(header_.e_shoff, headersSize, 0, fileSize_)) {
        return;
    }
    const Result<const unsigned char*> headers = file_.At(header_.e_shoff, headersSize);
    if (!headers) {
        return;
    }
    const unsigned char* sections = *headers;
    for (std::size_t i = 0; i < header_.e_shnum; ++i) {
        const auto table = Load<Elf64_Shdr>(sections + i * sizeof(Elf64_Shdr));
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= header_.e_shnum) {
            continue;
        }
        const auto names = Load<Elf64_Shdr>(sections + std::size_t{table.sh_link} * sizeof(Elf64_Shdr));
        if (table.sh_size > hintTableLimit || names.sh_size > hintTableLimit || names.sh_size == 0 ||
            !Within(table.sh_offset, table.sh_size, 0, fileSize_) ||
            !Within(names.sh_offset, names.sh_size, 0, fileSize_)) {
            return;
        }
        const Result<const unsigned char*> symbolBytes = file_.At(table.sh_offset, table.sh_size);
        const Result<const unsigned char*> stringBytes = file_.At(names.sh_offset, names.sh_size);
        if (!symbolBytes || !stringBytes) {
            return;
        }
        const unsigned char* symbols = *symbolBytes;
        const unsigned char* strings = *stringBytes;
        for (std::uint64_t at = 0; table.sh_size - at >= sizeof(Elf64_Sym); at += sizeof(Elf64_Sym)) {
            const auto symbol = Load<Elf64_Sym>(symbols + at);
            if (symbol.st_shndx != SHN_UNDEF && symbol.st_name != 0 && symbol.st_name < names.sh_size) {
                facts_->sectionSymbols.push_back(TextIn(strings + symbol.st_name, names.sh_size - symbol.st_name));
            }
        }
        return;
    }
}

}  // namespace elfrules
}  // namespace qapi
