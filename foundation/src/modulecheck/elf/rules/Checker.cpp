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
#include <cstring>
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

std::string ReadFailure(const char* what, int error) {
    char buffer[128] = "the file ended";
    if (error < 0) {
        return REFUSE(rules::readable, what, "the loader's tables lie scattered over too many places");
    }
    // The GNU strerror_r returns its text, which may not be the buffer.
    return REFUSE(rules::readable, what, error != 0 ? strerror_r(error, buffer, sizeof buffer) : buffer);
}

namespace {

// What a thread keeps after a check at most: a module of a few MB needs
// about 2 MB of its tables read.
constexpr std::size_t keptBytesLimit = std::size_t{8} << 20;

}  // namespace

KeptBuffers* KeptBuffers::Acquire() noexcept {
    thread_local KeptBuffers kept;
    if (kept.inUse_) {
        return nullptr;
    }
    kept.inUse_ = true;
    return &kept;
}

unsigned char* KeptBuffers::Get(std::size_t index, std::size_t size) {
    if (index >= buffers_.size()) {
        buffers_.resize(index + 1);
    }
    Buffer& buffer = buffers_[index];
    if (buffer.size < size) {
        buffer.bytes.reset();
        buffer.bytes.reset(new unsigned char[size]);
        buffer.size = size;
    }
    return buffer.bytes.get();
}

void KeptBuffers::Release() noexcept {
    std::size_t kept = 0;
    for (Buffer& buffer : buffers_) {
        kept += buffer.size;
        if (kept > keptBytesLimit) {
            buffer.bytes.reset();
            buffer.size = 0;
        }
    }
    inUse_ = false;
}

std::string NameRule(const Rule& rule, std::string text) {
    text += " (rule ";
    text += rule.id;
    text += ')';
    return text;
}

const unsigned char* Checker::PlaceTable(const char* what, std::uint64_t address, std::uint64_t size,
                                         std::string& problem) {
    std::uint64_t offset = 0;
    if (!Place(image_, what, address, size, offset, problem)) {
        return nullptr;
    }
    if (const unsigned char* bytes = windows_.Held(offset, size)) {
        return bytes;
    }
    return ReadTable(what, offset, size, problem);
}

// A table no window holds yet: read, or why it cannot be.
const unsigned char* Checker::ReadTable(const char* what, std::uint64_t offset, std::uint64_t size,
                                        std::string& problem) {
    const unsigned char* bytes = windows_.Read(offset, size);
    if (bytes == nullptr) {
        problem = ReadFailure((std::string("the ") + what).c_str(), windows_.Error());
    }
    return bytes;
}

Problem Checker::ReadHeader() {
    if (const unsigned char* bytes = windows_.At(0, sizeof header_)) {
        header_ = Load<Elf64_Ehdr>(bytes);
    } else {
        return ReadFailure("the ELF header", windows_.Error());
    }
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
        if (facts_ != nullptr && !allFacts_) {
            NoteNoteSegments();
        }
        step(true, &Checker::CheckSpecialSegments);
        if (step(true, &Checker::ReadDynamic)) {
            step(true, &Checker::CheckDynamicEntries);
            const bool strings = step(true, &Checker::CheckStrings);
            if (strings) {
                NoteFacts();
            }
            const bool hashes = step(true, &Checker::CheckHashes);
            const bool symbols = step(strings && hashes, &Checker::CheckSymbols);
            step(symbols, &Checker::CheckInitFunctionStarts);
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

std::string FindInconsistency(const FileReader& file, std::uint64_t fileSize, const unsigned char* start,
                              std::size_t startSize, ModuleFacts* facts, FactsWanted wanted) {
    return Checker(file, fileSize, start, startSize, facts, nullptr, wanted).Run();
}

std::vector<std::string> FindInconsistencies(const FileReader& file, std::uint64_t fileSize,
                                             const unsigned char* start, std::size_t startSize, ModuleFacts* facts) {
    std::vector<std::string> findings;
    Checker(file, fileSize, start, startSize, facts, &findings).Run();
    return findings;
}

}  // namespace elfrules
}  // namespace qapi
