// The functions the loader calls before and after any other module code:
// DT_INIT and DT_FINI, and the init, fini and preinit arrays.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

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
inline bool Checker::EverySectionStartFound(const unsigned char* sections, bool initStarts, bool finiStarts,
                                            bool initArrayStarts, bool finiArrayStarts,
                                            bool preinitArrayStarts) const {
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
    const Result<const unsigned char*> sectionBytes = file_.At(header_.e_shoff, size);
    if (!sectionBytes) {
        return Problem();
    }
    const unsigned char* sections = *sectionBytes;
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
        return REFUSE(rules::initAtFunctionStart,
                    slot == DT_INIT ? "DT_INIT" : "DT_FINI", static_cast<Wide>(dynamic_[slot]));
    }
    // A file whose sections say nothing of the arrays is not refused for
    // them. Said once the arrays are known to lie in the image.
    for (const ArrayStart& array : arrays) {
        if (array.typed && !array.starts) {
            arrayStartProblem_ = REFUSE(rules::arrayAtSectionStart, array.name,
                                      static_cast<Wide>(dynamic_[array.slot]));
            break;
        }
    }
    return Problem();
}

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
        array.address = dynamic_[slots[i][0]];
        Result<const unsigned char*> contents = Table(names[i], array.address, dynamic_[slots[i][1]]);
        if (!contents) {
            return contents.TakeFailure();
        }
        array.contents = *contents;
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

Problem Checker::CheckArrays() {
    for (const FunctionArray& array : arrays_) {
        for (std::uint64_t slot = 0; slot < array.count; ++slot) {
            const std::uint64_t address = array.address + slot * 8;
            if (array.state[slot] == 0) {
                return REFUSE(rules::arraySlotRelocated, array.name,
                            static_cast<Wide>(slot), static_cast<Wide>(address),
                            static_cast<Wide>(Load<std::uint64_t>(array.contents + slot * 8)));
            }
            if (const char* why = array.state[slot] == 1 ? WhyNotCode(array.targets[slot]) : nullptr) {
                return REFUSE(rules::arraySlotInCode, array.name, static_cast<Wide>(slot),
                            static_cast<Wide>(address), static_cast<Wide>(array.targets[slot]), why);
            }
        }
    }
    return Problem();
}

}  // namespace elfrules
}  // namespace qapi
