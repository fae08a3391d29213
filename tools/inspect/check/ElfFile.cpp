#include "check/ElfFile.h"

#include "modulecheck/elf/ElfMachine.h"

#include <elf.h>

namespace Inspect {
namespace {

std::vector<std::string> SplitPathList(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t colon = text.find(':', begin);
        parts.push_back(text.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin));
        if (colon == std::string::npos) {
            return parts;
        }
        begin = colon + 1;
    }
}

ElfFacts Identity(unsigned char elfClass, unsigned char byteOrder, unsigned machine, unsigned type) {
    ElfFacts facts;
    facts.elfClass = elfClass == ELFCLASS32 ? 32 : 64;
    facts.littleEndian = byteOrder == ELFDATA2LSB;
    facts.machine = machine;
    facts.fileType = type;
    return facts;
}

}  // namespace

std::optional<ElfFacts> ReadElf(const std::string& path, bool symbols, ElfReadError& error) {
    qapi::elfrules::ModuleReading reading = qapi::elfrules::ReadModule(path.c_str());
    if (!reading.error.empty()) {
        error.message = reading.error;
        return std::nullopt;
    }
    ElfFacts facts = Identity(reading.elfClass, reading.byteOrder, reading.machine, reading.type);
    facts.structureChecked = reading.structureChecked;
    facts.structureProblems = std::move(reading.problems);
    facts.headerProblem = std::move(reading.headerProblem);
    qapi::elfrules::ModuleFacts& module = reading.facts;
    facts.positionIndependentExecutable = module.positionIndependentExecutable;
    facts.noDelete = module.noDelete;
    facts.soname = std::move(module.soname);
    facts.needed = std::move(module.needed);
    if (module.hasRpath) {
        facts.rpath = SplitPathList(module.rpath);
    }
    if (module.hasRunpath) {
        facts.runpath = SplitPathList(module.runpath);
    }
    facts.notes = std::move(module.notes);
    facts.notesProblem = std::move(module.notesProblem);
    if (symbols) {
        facts.symbolsRead = module.symbolsRead;
        facts.dynamicSymbols = std::move(module.dynamicSymbols);
        facts.definedVersions = std::move(module.definedVersions);
        facts.versionNeeds = std::move(module.versionNeeds);
        facts.sectionSymbols = std::move(module.sectionSymbols);
    }
    return facts;
}

ElfFacts HostFacts() { return Identity(qapi::hostClass, qapi::hostByteOrder, qapi::hostMachine, ET_EXEC); }

std::string Describe(const ElfFacts& facts) {
    std::string kind;
    switch (facts.fileType) {
    case ET_DYN:
        kind = facts.positionIndependentExecutable ? "position-independent executable" : "shared object";
        break;
    case ET_EXEC:
        kind = "executable";
        break;
    case ET_REL:
        kind = "relocatable object";
        break;
    case ET_CORE:
        kind = "core dump";
        break;
    default:
        kind = "file of type " + std::to_string(facts.fileType);
        break;
    }
    return "ELF " + std::to_string(facts.elfClass) + "-bit " + (facts.littleEndian ? "little" : "big") +
           "-endian " + kind + ", " + qapi::MachineName(facts.machine);
}

bool Compatible(const ElfFacts& object, const ElfFacts& candidate) {
    return object.elfClass == candidate.elfClass && object.littleEndian == candidate.littleEndian &&
           object.machine == candidate.machine;
}

}  // namespace Inspect
