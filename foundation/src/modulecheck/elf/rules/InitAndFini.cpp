// The functions the loader calls before and after any other module code:
// the init and fini arrays (DT_INIT and DT_FINI are IF1's, in
// DynamicSection.cpp). A module's preinit array the loader never calls: it
// calls the program's only.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

namespace {

// Whether the NUL-ended name at `offset` of the section names is `name`.
bool NameIs(const unsigned char* names, std::uint64_t size, std::uint32_t offset, const char* name) {
    const std::size_t length = std::strlen(name);
    return offset < size && length < size - offset && std::memcmp(names + offset, name, length + 1) == 0;
}

}  // namespace

// Why the section headers say the function DT_INIT or DT_FINI (`slot`)
// names cannot start where it does, or "" when they do not.
std::string Checker::WhereInSections(const unsigned char* sections, const unsigned char* names,
                                     std::uint64_t namesSize, std::size_t slot) const {
    const std::uint64_t address = dynamic_[slot];
    for (std::size_t i = 1; i < header_.e_shnum; ++i) {
        const unsigned char* section = sections + i * sizeof(Elf64_Shdr);
        const auto flags = Load<Elf64_Xword>(section + offsetof(Elf64_Shdr, sh_flags));
        const auto start = Load<Elf64_Addr>(section + offsetof(Elf64_Shdr, sh_addr));
        // TLS sections take no address space of their own.
        if ((flags & (SHF_ALLOC | SHF_TLS)) != SHF_ALLOC ||
            address - start >= Load<Elf64_Xword>(section + offsetof(Elf64_Shdr, sh_size))) {
            continue;
        }
        const auto nameAt = Load<Elf64_Word>(section + offsetof(Elf64_Shdr, sh_name));
        const bool code = (flags & SHF_EXECINSTR) != 0;
        if (code && (address == start || !NameIs(names, namesSize, nameAt, slot == DT_INIT ? ".init" : ".fini"))) {
            return std::string();
        }
        const auto* name = reinterpret_cast<const char*>(names + nameAt);
        const char* shown = nameAt < namesSize && std::memchr(name, 0, namesSize - nameAt) != nullptr ? name : "?";
        return code ? Text("inside section %.32s, past the start of its one function", shown)
                    : Text("inside section %.32s, which holds no code", shown);
    }
    return "in no section of the file";
}

// DT_INIT and DT_FINI are called as functions. The loader reads no section
// headers, but where the file keeps sound ones they say what lies at an
// address: a call into a section of data, or into .init or .fini (one
// function each, from crti's prologue to crtn's return) past its start, runs
// what is no function's first instruction. Anywhere else in code, as at a
// function that -init names, the address is taken as the linker wrote it.
Problem Checker::CheckInitPlacement() {
    if (!dynamic_.Has(DT_INIT) && !dynamic_.Has(DT_FINI)) {
        return Problem();
    }
    const std::uint64_t size = std::uint64_t{header_.e_shnum} * sizeof(Elf64_Shdr);
    if (header_.e_shentsize != sizeof(Elf64_Shdr) || header_.e_shstrndx >= header_.e_shnum ||
        !Within(header_.e_shoff, size, 0, fileSize_)) {
        return Problem();
    }
    const Result<const unsigned char*> sections = file_.At(header_.e_shoff, size);
    if (!sections) {
        return Problem();
    }
    const auto names = Load<Elf64_Shdr>(*sections + std::uint64_t{header_.e_shstrndx} * sizeof(Elf64_Shdr));
    if (!Within(names.sh_offset, names.sh_size, 0, fileSize_)) {
        return Problem();
    }
    const Result<const unsigned char*> nameBytes = file_.At(names.sh_offset, names.sh_size);
    if (!nameBytes) {
        return Problem();
    }
    for (const std::size_t slot : {std::size_t{DT_INIT}, std::size_t{DT_FINI}}) {
        if (dynamic_.Has(slot)) {
            if (std::string where = WhereInSections(*sections, *nameBytes, names.sh_size, slot); !where.empty()) {
                return REFUSE(rules::initAtFunctionStart, slot == DT_INIT ? "DT_INIT" : "DT_FINI",
                              static_cast<Wide>(dynamic_[slot]), where.c_str());
            }
        }
    }
    return Problem();
}

Problem Checker::PrepareArrays() {
    static constexpr const char* names[] = {"init array", "fini array"};
    static constexpr std::size_t slots[][2] = {{DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, {DT_FINI_ARRAY, DT_FINI_ARRAYSZ}};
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
    return Problem();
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
