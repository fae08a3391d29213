/*
 * Translates what the library's module reader finds into the facts the checks work with, and
 * compares and describes those facts. ReadElf and HostFacts both build the identity through
 * Identity, so a file and this machine are described in the same terms and Compatible can compare
 * them. ReadElf then moves the remaining parts out of the reading, which is not used again
 * afterwards.
 */
#include "check/ElfFile.h"

#include "modulecheck/elf/ElfMachine.h"

#include <elf.h>

namespace Inspect {
namespace {

// Keeps empty entries: "/a::/b" gives "/a", "" and "/b", and an empty text gives one empty entry.
// The result is thus never an empty list, which leaves the empty list free to mean that the file
// has no such path.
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
    // A class byte that is neither of the two known ones becomes 0, which Compatible refuses.
    facts.elfClass = elfClass == ELFCLASS32 ? 32 : elfClass == ELFCLASS64 ? 64 : 0;
    facts.littleEndian = byteOrder == ELFDATA2LSB;
    facts.byteOrderKnown = byteOrder == ELFDATA2LSB || byteOrder == ELFDATA2MSB;
    facts.machine = machine;
    facts.fileType = type;
    return facts;
}

}  // namespace

std::optional<ElfFacts> ReadElf(const std::string& path, bool symbols, ElfReadError& error) {
    qapi::Result<qapi::elfrules::ModuleReading> read = qapi::elfrules::ReadModule(path.c_str());
    if (!read) {
        error.message = read.Reason();
        return std::nullopt;
    }
    qapi::elfrules::ModuleReading& reading = *read;
    const qapi::elfrules::ElfIdentity& identity = reading.identity;
    ElfFacts facts = Identity(identity.elfClass, identity.byteOrder, identity.machine, identity.type);
    facts.structureChecked = reading.structureChecked;
    facts.structureProblems = std::move(reading.problems);
    qapi::elfrules::ModuleFacts& module = reading.facts;
    facts.positionIndependentExecutable = module.positionIndependentExecutable;
    facts.noDelete = module.noDelete;
    facts.soname = std::move(module.soname);
    facts.needed = std::move(module.needed);
    facts.filtees = std::move(module.filtees);
    // Without this test a file with no DT_RPATH would get a list of one empty entry and look as if
    // it had one. The same holds for the run path below.
    if (module.hasRpath) {
        facts.rpath = SplitPathList(module.rpath);
    }
    if (module.hasRunpath) {
        facts.runpath = SplitPathList(module.runpath);
    }
    facts.notes = std::move(module.notes);
    facts.notesProblem = std::move(module.notesProblem);
    // The reader is called the same way in both cases; the flag decides whether its symbol tables
    // are kept. When they are not, symbolsRead stays false, so empty lists are not taken for a
    // file without symbols.
    if (symbols) {
        facts.symbolsRead = module.symbolsRead;
        facts.dynamicSymbols = std::move(module.dynamicSymbols);
        facts.definedVersions = std::move(module.definedVersions);
        facts.versionNeeds = std::move(module.versionNeeds);
        facts.sectionSymbols = std::move(module.sectionSymbols);
    }
    return facts;
}

// The file type is just a filler for the comparison, since Compatible does not look at it.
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
        // An unknown type is shown by its number, such as "file of type 7".
        kind = "file of type " + std::to_string(facts.fileType);
        break;
    }
    const std::string elfClass = facts.elfClass != 0 ? std::to_string(facts.elfClass) + "-bit" : "unknown-class";
    const char* byteOrder = !facts.byteOrderKnown ? "unknown-byte-order" : facts.littleEndian ? "little-endian"
                                                                                              : "big-endian";
    return "ELF " + elfClass + " " + byteOrder + " " + kind + ", " + qapi::MachineName(facts.machine);
}

// Both byte orders must be known, because littleEndian is false for an unknown order as well as
// for big-endian and the two would compare equal. The class needs the test on one side alone, as
// the other must equal it.
bool Compatible(const ElfFacts& object, const ElfFacts& candidate) {
    return object.elfClass != 0 && object.byteOrderKnown && object.elfClass == candidate.elfClass &&
           object.littleEndian == candidate.littleEndian && candidate.byteOrderKnown &&
           object.machine == candidate.machine;
}

}  // namespace Inspect
