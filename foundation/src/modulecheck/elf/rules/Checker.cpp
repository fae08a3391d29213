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
#include <cstring>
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

std::string ReadFailure(const char* what, int error) {
    if (error < 0) {
        return REFUSE(rules::readable, what, "the loader's tables lie scattered over too many places");
    }
    return REFUSE(rules::readable, what, error != 0 ? SystemText(error).c_str() : "the file ended");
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

namespace {

__attribute__((noinline, cold)) Error HeaderUnread(int error) {
    return Refusal(ReadFailure("the ELF header", error));
}

__attribute__((noinline, cold)) Error MachineUnknown(unsigned machine) {
    return Refusal(REFUSE(rules::machineKnown, machine));
}

}  // namespace

// The header, judged for whom the options say, of a machine whose loader
// the rules know, and its other fields.
Outcome Checker::ReadHeader() {
    const std::size_t size = fileSize_ < sizeof header_ ? static_cast<std::size_t>(fileSize_) : sizeof header_;
    const unsigned char* bytes = size == 0 ? nullptr : windows_.At(0, size);
    if (size != 0 && bytes == nullptr) {
        return HeaderUnread(windows_.Error());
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

Outcome FindInconsistency(const FileReader& file, std::uint64_t fileSize, const unsigned char* start,
                          std::size_t startSize, ModuleFacts* facts, const CheckOptions& options) {
    return Checker(file, fileSize, start, startSize, facts, nullptr, options).Run();
}

std::vector<std::string> FindInconsistencies(const FileReader& file, std::uint64_t fileSize,
                                             const unsigned char* start, std::size_t startSize, ModuleFacts* facts,
                                             const CheckOptions& options) {
    std::vector<std::string> findings;
    // With the findings asked for, every one is there and none is returned.
    static_cast<void>(Checker(file, fileSize, start, startSize, facts, &findings, options).Run());
    return findings;
}

}  // namespace elfrules
}  // namespace qapi
