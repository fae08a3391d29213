// The structure rules. They follow what glibc's loader does with a module
// before the module's first instruction runs: it maps the loadable segments,
// reads the dynamic section in place, asserts on a few of its entries, looks
// symbols up through the hash tables, walks the version chains, applies the
// relocations and calls the init functions. Each of those trusts the file;
// each rule here states what the trust takes for granted.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace qapi {
namespace elfrules {

std::string Text(const char* format, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return std::string(buffer, length < 0 ? 0 : static_cast<std::size_t>(length) < sizeof buffer
                                                     ? static_cast<std::size_t>(length)
                                                     : sizeof buffer - 1);
}

std::string ReadFailure(const char* what, const std::string& why) {
    return REFUSE(rules::readable, what, why.c_str());
}

std::string NameRule(const Rule& rule, std::string text) {
    text += " (rule ";
    text += rule.id;
    text += ')';
    return text;
}

// The loader reads the table in memory, so it must lie in a readable
// segment's file part.
Result<const unsigned char*> Checker::PlaceTable(const char* what, std::uint64_t address, std::uint64_t size) {
    const Segment* segment = image_.Holding(address);
    if (!ReadableIn(segment, address, size)) {
        if (InMemoryOf(segment, address, size)) {
            return ZeroFilledTable(what, *segment, address, size);
        }
        return Refuse(StatusNotFound, Misplaced(image_, what, address, size));
    }
    const std::uint64_t offset = segment->offset + (address - segment->vaddr);
    if (const unsigned char* held = file_.Held(offset, size)) {
        return held;
    }
    return ReadTable((std::string("the ") + what).c_str(), offset, size);
}

// A table that runs past its segment's file contents into the zeros the
// loader maps after them: its file part and zeros, in memory of its own that
// only what is touched takes (calloc maps large blocks from fresh zero pages).
Result<const unsigned char*> Checker::ZeroFilledTable(const char* what, const Segment& segment, std::uint64_t address,
                                                      std::uint64_t size) {
    std::unique_ptr<unsigned char, void (*)(void*)> copy(
        static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(size > 0 ? size : 1), 1)), std::free);
    if (copy == nullptr) {
        return Refuse(StatusOutOfMemory,
                      ReadFailure((std::string("the ") + what).c_str(), "no memory for its zero-filled part"));
    }
    const std::uint64_t from = address - segment.vaddr;
    if (from < segment.filesz) {
        const std::uint64_t inFile = segment.filesz - from;
        Result<const unsigned char*> bytes = ReadTable((std::string("the ") + what).c_str(), segment.offset + from, inFile);
        if (!bytes) {
            return bytes.TakeFailure();
        }
        std::memcpy(copy.get(), *bytes, static_cast<std::size_t>(inFile));
    }
    zeroFilled_.push_back(std::move(copy));
    return zeroFilled_.back().get();
}

Result<const unsigned char*> Checker::ReadTable(const char* what, std::uint64_t offset, std::uint64_t size) {
    Result<const unsigned char*> bytes = file_.At(offset, size);
    if (!bytes) {
        return Refuse(StatusNotFound, ReadFailure(what, bytes.Reason()));
    }
    return bytes;
}

Problem Checker::ReadHeader() {
    Result<const unsigned char*> bytes = FileBytes("the ELF header", 0, sizeof header_);
    if (!bytes) {
        return bytes.TakeFailure();
    }
    header_ = Load<Elf64_Ehdr>(*bytes);
    machine_ = FindMachine(header_.e_machine);
    if (machine_ == nullptr || header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_ident[EI_DATA] != ELFDATA2LSB) {
        return REFUSE(rules::machineKnown, header_.e_machine);
    }
    return Problem();
}

std::string Checker::Run() {
    // A step runs when the steps it relies on found nothing; the first
    // finding ends the check unless every finding is asked for.
    bool stopped = false;
    const auto passes = [&](Problem problem) {
        if (!problem) {
            return true;
        }
        if (findings_ != nullptr) {
            findings_->push_back(std::move(problem).Reason());
        } else {
            first_ = std::move(problem).Reason();
            stopped = true;
        }
        return false;
    };
    const auto step = [&](bool reliesOn, Problem (Checker::*check)()) {
        return !stopped && reliesOn && passes((this->*check)());
    };
    // Nothing past a header that cannot be read, or of a machine the rules do not know.
    if (!step(true, &Checker::ReadHeader)) {
        return std::move(first_);
    }
    if (step(true, &Checker::CheckProgramHeaders)) {
        step(true, &Checker::CheckSpecialSegments);
        if (step(true, &Checker::ReadDynamic)) {
            if (step(true, &Checker::CheckDynamicEntries)) {
                step(true, &Checker::CheckInitPlacement);
            }
            const bool strings = step(true, &Checker::CheckStrings);
            if (strings) {
                NoteFacts();
            }
            const bool hashes = step(true, &Checker::CheckHashes);
            const bool symbols = step(strings && hashes, &Checker::CheckSymbols);
            if (step(symbols, &Checker::CheckVersions) && allFacts_) {
                NoteSymbolFacts();
            }
            const bool arrays = step(true, &Checker::PrepareArrays);
            const bool relocations = step(symbols, &Checker::CheckRelocations);
            step(arrays && relocations, &Checker::CheckArrays);
        }
    }
    if (allFacts_) {
        NoteFileFacts();
    }
    return std::move(first_);
}

bool KnowsMachine(unsigned machine) noexcept { return FindMachine(machine) != nullptr; }

std::string FindInconsistency(ModuleBytes& file, ModuleFacts* facts, FactsWanted wanted) {
    return Checker(file, facts, nullptr, wanted).Run();
}

std::vector<std::string> FindInconsistencies(ModuleBytes& file, ModuleFacts* facts) {
    std::vector<std::string> findings;
    Checker(file, facts, &findings).Run();
    return findings;
}

}  // namespace elfrules
}  // namespace qapi
