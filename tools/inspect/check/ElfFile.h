// What --check knows of an ELF file, as the library's own reader reads it:
// program headers and the dynamic section, never a mapping, no code run.
#pragma once

#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/elf/ElfRules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Inspect {

using ElfSymbol = qapi::elfrules::ModuleSymbol;
using qapi::MachineName;

struct ElfFacts {
    int elfClass = 0;           // 32 or 64; 0 where the class byte is neither
    bool littleEndian = true;
    bool byteOrderKnown = true;  // EI_DATA is one of the two byte orders
    unsigned machine = 0;       // EM_*
    unsigned fileType = 0;      // ET_*
    bool positionIndependentExecutable = false;  // DF_1_PIE
    bool noDelete = false;                       // DF_1_NODELETE
    std::string soname;
    std::vector<std::string> needed;   // DT_NEEDED, in order
    std::vector<std::string> filtees;  // DT_AUXILIARY and DT_FILTER, in order
    std::vector<std::string> rpath;    // DT_RPATH, split at ':'
    std::vector<std::string> runpath;  // DT_RUNPATH, split at ':'
    // Set for the machines whose loaders the library's structure rules know
    // (x86-64 and AArch64, on either machine).
    bool structureChecked = false;
    // Worded as the library's refusal, every one: of the header and, where
    // the rules do not know the machine, of the segments' place in the file.
    std::vector<std::string> structureProblems;
    bool symbolsRead = false;      // the dynamic symbols and versions below are set
    std::vector<ElfSymbol> dynamicSymbols;
    std::vector<qapi::elfrules::ModuleVersion> definedVersions;
    std::vector<qapi::elfrules::VersionNeed> versionNeeds;
    std::vector<std::string> sectionSymbols;  // defined in .symtab, when not stripped
    std::vector<qapi::elfrules::ModuleNote> notes;
    std::string notesProblem;  // a note that does not lie whole in its segment
};

// What the file is when it is not an ELF file, or why it cannot be read.
struct ElfReadError {
    std::string message;
};

// Reads `path`; with `symbols` false, the symbols are left out (for the
// libraries a candidate search only asks the kind of). Returns the facts, or
// fills `error`.
std::optional<ElfFacts> ReadElf(const std::string& path, bool symbols, ElfReadError& error);

// This machine, as an ELF file built for it says.
ElfFacts HostFacts();

// e.g. "ELF 64-bit little-endian shared object, x86-64"
std::string Describe(const ElfFacts& facts);

// Whether a library of `candidate`'s kind can serve an object of `object`'s
// kind: same class, byte order and machine, as the dynamic linker demands,
// each of them one that a loader takes.
bool Compatible(const ElfFacts& object, const ElfFacts& candidate);

}  // namespace Inspect
