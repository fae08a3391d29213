// The machines whose loaders the rules know, and what their relocation
// types mean to those loaders.
#pragma once

#include <elf.h>

#include <array>
#include <cstdint>

namespace qapi {
namespace elfrules {

// ---- The machines ----

// What a relocation type means to the machine's loader: the bytes it writes
// at r_offset, or that it does not handle the type.
enum class Relocation { Unhandled, Copy, None, Relative, IRelative, Symbolic, Write4, Write8, Write16 };

inline Relocation ClassifyX86_64(std::uint32_t type) {
    switch (type) {
        case R_X86_64_NONE: return Relocation::None;
        case R_X86_64_RELATIVE: return Relocation::Relative;
        case R_X86_64_IRELATIVE: return Relocation::IRelative;
        case R_X86_64_64:
        case R_X86_64_GLOB_DAT:
        case R_X86_64_JUMP_SLOT: return Relocation::Symbolic;
        case R_X86_64_DTPMOD64:
        case R_X86_64_DTPOFF64:
        case R_X86_64_TPOFF64:
        case R_X86_64_SIZE64: return Relocation::Write8;
        case R_X86_64_PC32:
        case R_X86_64_32:
        case R_X86_64_SIZE32: return Relocation::Write4;
        case R_X86_64_TLSDESC: return Relocation::Write16;
        case R_X86_64_COPY: return Relocation::Copy;
        default: return Relocation::Unhandled;
    }
}

inline Relocation ClassifyAArch64(std::uint32_t type) {
    switch (type) {
        case R_AARCH64_NONE: return Relocation::None;
        case R_AARCH64_RELATIVE: return Relocation::Relative;
        case R_AARCH64_IRELATIVE: return Relocation::IRelative;
        case R_AARCH64_ABS64:
        case R_AARCH64_GLOB_DAT:
        case R_AARCH64_JUMP_SLOT: return Relocation::Symbolic;
        case R_AARCH64_TLS_DTPMOD:
        case R_AARCH64_TLS_DTPREL:
        case R_AARCH64_TLS_TPREL: return Relocation::Write8;
        case R_AARCH64_TLSDESC: return Relocation::Write16;
        case R_AARCH64_COPY: return Relocation::Copy;
        default: return Relocation::Unhandled;
    }
}

struct Machine {
    unsigned number;
    const char* name;
    // The smallest page the machine's kernels use: a loadable segment's
    // alignment must be a multiple of every page size it may be loaded with,
    // so at least of this one.
    std::uint64_t smallestPage;
    // The smallest user address space the machine's kernels give a process:
    // a mapping larger than it fails whatever the memory.
    std::uint64_t userSpace;
    // The type of the relative relocation, most of every module's, and
    // those of the words bound to a symbol (absolute, GOT, PLT).
    std::uint32_t relativeType;
    std::array<std::uint32_t, 3> symbolicTypes;
    // The loader asserts that each of the first DT_RELACOUNT entries is
    // relative; without, it applies them as relative whatever their type.
    bool assertsRelativeCount;

    Relocation Classify(std::uint32_t type) const {
        return number == EM_X86_64 ? ClassifyX86_64(type) : ClassifyAArch64(type);
    }
};

constexpr Machine machines[] = {
    // x86-64 keeps the top page of the lower half unmapped; AArch64's
    // smallest is the 39 bits of its 4 KB-page kernels (the 36 bits of 16 KB
    // pages are an expert's option).
    {EM_X86_64, "x86-64", 0x1000, 0x7ffffffff000, R_X86_64_RELATIVE,
     {R_X86_64_64, R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT}, true},
    {EM_AARCH64, "AArch64", 0x1000, std::uint64_t{1} << 39, R_AARCH64_RELATIVE,
     {R_AARCH64_ABS64, R_AARCH64_GLOB_DAT, R_AARCH64_JUMP_SLOT}, false},
};

inline const Machine* FindMachine(unsigned number) {
    for (const Machine& machine : machines) {
        if (machine.number == number) {
            return &machine;
        }
    }
    return nullptr;
}

inline std::uint64_t WriteWidth(Relocation kind) {
    switch (kind) {
        case Relocation::Write4: return 4;
        case Relocation::Write16: return 16;
        default: return 8;
    }
}

}  // namespace elfrules
}  // namespace qapi
