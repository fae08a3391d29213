// The machine this host runs, and the names of ELF machines as the check
// before dlopen and the inspector both give them. Nothing here is exported.
#pragma once

#include <elf.h>

#include <string>

namespace qapi {

#if defined(__x86_64__)
inline constexpr unsigned hostMachine = EM_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned hostMachine = EM_AARCH64;
#elif defined(__i386__)
inline constexpr unsigned hostMachine = EM_386;
#elif defined(__arm__)
inline constexpr unsigned hostMachine = EM_ARM;
#elif defined(__riscv)
inline constexpr unsigned hostMachine = EM_RISCV;
#elif defined(__powerpc64__)
inline constexpr unsigned hostMachine = EM_PPC64;
#elif defined(__powerpc__)
inline constexpr unsigned hostMachine = EM_PPC;
#elif defined(__s390__)
inline constexpr unsigned hostMachine = EM_S390;
#elif defined(__mips__)
inline constexpr unsigned hostMachine = EM_MIPS;
#elif defined(__loongarch__)
inline constexpr unsigned hostMachine = EM_LOONGARCH;
#else
#error "the ELF machine number of this target is not known here"
#endif

inline constexpr unsigned char hostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
inline constexpr unsigned char hostByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// "x86-64", "AArch64", ... or "machine <number>".
inline std::string MachineName(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return "x86-64";
        case EM_AARCH64: return "AArch64";
        case EM_386: return "x86";
        case EM_ARM: return "ARM";
        case EM_RISCV: return "RISC-V";
        case EM_PPC64: return "PowerPC64";
        case EM_PPC: return "PowerPC";
        case EM_S390: return "S/390";
        case EM_MIPS: return "MIPS";
        case EM_LOONGARCH: return "LoongArch";
        default: return "machine " + std::to_string(machine);
    }
}

}  // namespace qapi
