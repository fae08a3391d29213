// The structure rules. They follow what glibc's loader does with a module
// before the module's first instruction runs: it maps the loadable segments,
// reads the dynamic section in place, asserts on a few of its entries, looks
// symbols up through the hash tables, walks the version chains, applies the
// relocations and calls the init functions. Each of those trusts the file;
// each rule here states what the trust takes for granted.
#include "modulecheck/elf/rules/Checker.h"

#include "platform/SystemText.h"

#include <elf.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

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

namespace {

__attribute__((noinline, cold)) Error HeaderUnread(const std::string& why) {
    return Refusal(ReadFailure("the ELF header", why));
}

__attribute__((noinline, cold)) Error MachineUnknown(unsigned machine) {
    return Refusal(REFUSE(rules::machineKnown, machine));
}

}  // namespace

// The header, judged for whom the options say, of a machine whose loader
// the rules know, and its other fields.
Outcome Checker::ReadHeader() {
    const std::size_t size = fileSize_ < sizeof header_ ? static_cast<std::size_t>(fileSize_) : sizeof header_;
    const unsigned char* bytes = nullptr;
    if (size != 0) {
        Result<const unsigned char*> read = file_.At(0, size);
        if (!read) {
            return HeaderUnread(read.Reason());
        }
        bytes = *read;
    }
    // ReadIdentity's two ways, the common one without the Result that only
    // a failure needs, since every module takes it.
    if (header::IsNative(bytes, size, fileSize_)) {
        identity_ = header::Native(bytes);
    } else if (Result<ElfIdentity> identity = header::ReadAny(bytes, size, fileSize_)) {
        identity_ = *identity;
    } else {
        return identity.TakeFailure();
    }
    if (Outcome built = CheckClassAndMachine(identity_, builtFor_); !built) {
        return built;
    }
    machine_ = FindMachine(identity_.machine);
    if (machine_ == nullptr || identity_.elfClass != ELFCLASS64 || identity_.byteOrder != ELFDATA2LSB) {
        return MachineUnknown(identity_.machine);
    }
    header_ = Load<Elf64_Ehdr>(bytes);
    // A finding, but not one that the steps after rely on.
    if (Outcome fields = CheckHeaderFields(identity_); !fields) {
        Found(std::move(fields));
    }
    return {};
}

bool Checker::Found(std::string reason) {
    if (findings_ != nullptr) {
        findings_->push_back(std::move(reason));
    } else {
        first_ = std::move(reason);
        stopped_ = true;
    }
    return false;
}

bool Checker::Found(Problem problem) { return Found(std::move(problem).Reason()); }

bool Checker::Found(Outcome outcome) { return Found(outcome.TakeFailure().reason); }

Outcome Checker::Run() {
    // A step runs when the steps it relies on found nothing; the first
    // finding ends the check unless every finding is asked for.
    const auto step = [&](bool reliesOn, Problem (Checker::*check)()) {
        if (stopped_ || !reliesOn) {
            return false;
        }
        Problem problem = (this->*check)();
        return !problem || Found(std::move(problem));
    };
    const auto checks = [&](bool reliesOn, Outcome (Checker::*check)()) {
        if (stopped_ || !reliesOn) {
            return false;
        }
        Outcome outcome = (this->*check)();
        return outcome.Ok() || Found(std::move(outcome));
    };
    // Nothing past a header that cannot be read, or of a machine the rules do not know.
    if (!checks(true, &Checker::ReadHeader)) {
        return Finding();
    }
    if (checks(true, &Checker::CheckProgramHeaders)) {
        if (facts_ != nullptr && !allFacts_) {
            NoteNoteSegments();
        }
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
            const bool relocations = checks(symbols, &Checker::CheckRelocations);
            step(arrays && relocations, &Checker::CheckArrays);
        }
    }
    if (allFacts_) {
        NoteFileFacts();
    }
    return Finding();
}

bool KnowsMachine(unsigned machine) noexcept { return FindMachine(machine) != nullptr; }

Outcome FindInconsistency(ModuleBytes& file, ModuleFacts* facts, const CheckOptions& options) {
    return Checker(file, facts, nullptr, options).Run();
}

std::vector<std::string> FindInconsistencies(ModuleBytes& file, ModuleFacts* facts, const CheckOptions& options) {
    std::vector<std::string> findings;
    // With the findings asked for, every one is there and none is returned.
    static_cast<void>(Checker(file, facts, &findings, options).Run());
    return findings;
}

}  // namespace elfrules
}  // namespace qapi
