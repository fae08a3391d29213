// What --check reads from an ELF file through libelf, without mapping or
// running any of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Inspect {

struct ElfSymbol {
    std::string name;
    bool defined = false;       // st_shndx != SHN_UNDEF
    unsigned binding = 0;       // STB_*
    unsigned type = 0;          // STT_*
    unsigned visibility = 0;    // STV_*
};

struct ElfFacts {
    int elfClass = 0;           // 32 or 64
    bool littleEndian = true;
    unsigned machine = 0;       // EM_*
    unsigned fileType = 0;      // ET_*
    bool positionIndependentExecutable = false;  // DF_1_PIE
    bool noDelete = false;                       // DF_1_NODELETE
    bool hasDynamicSection = false;
    std::string soname;
    std::vector<std::string> needed;   // DT_NEEDED, in order
    std::vector<std::string> rpath;    // DT_RPATH, split at ':'
    std::vector<std::string> runpath;  // DT_RUNPATH, split at ':'
    std::vector<ElfSymbol> dynamicSymbols;  // .dynsym
    std::vector<ElfSymbol> staticSymbols;   // .symtab, when not stripped
};

// What the file is when it is not an ELF file, or why it cannot be read.
struct ElfReadError {
    std::string message;
};

// Reads `path`. Only headers, the dynamic section and the symbol tables are
// read; with `symbols` false, the symbol tables are skipped (for the
// libraries a plugin needs, where only the header and dynamic section count).
// Returns the facts, or fills `error`.
std::optional<ElfFacts> ReadElf(const std::string& path, bool symbols, ElfReadError& error);

// "x86-64", "AArch64", "ARM", ... or "machine <number>".
std::string MachineName(unsigned machine);
// e.g. "ELF 64-bit little-endian shared object, x86-64"
std::string Describe(const ElfFacts& facts);

// Whether a library of `candidate`'s kind can serve an object of `object`'s
// kind: same class, byte order and machine, as the dynamic linker demands.
bool Compatible(const ElfFacts& object, const ElfFacts& candidate);

}  // namespace Inspect
