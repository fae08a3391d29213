// The crash journal a host may turn on: which plugin file the process was
// running when it ended, and how it ended, kept in a file mapping that
// outlives the process.
#pragma once

#include "journal/JournalFile.h"
#include "journal/JournalFormat.h"
#include "journal/JournalSignals.h"
#include "journal/MarkMapping.h"

#include <qApi/qApi.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OrvPlugin {

class CrashJournal {
public:
    // Opens (creating it when missing) and locks the file, counts a mark left
    // by a process that ended inside a step, and installs the signal
    // handlers. Throws Orv::Exception naming the path and the reason, or
    // std::bad_alloc, with nothing left held: no mapping, lock or handler.
    // What it found worth a warning is in Warnings(). A journal that cannot
    // be written (a full disk) is off for the run, with a warning.
    CrashJournal(const std::string& path, unsigned strikes);
    // Unmaps and closes; the lock goes with the descriptor.
    ~CrashJournal();
    CrashJournal(const CrashJournal&) = delete;
    CrashJournal& operator=(const CrashJournal&) = delete;

    const std::vector<std::string>& Warnings() const { return warnings_; }
    // The mark found on opening, when it counted against its file.
    const std::optional<journal::Mark>& LastRun() const { return lastRun_; }

    // The entry that keeps `path` out, or null. A death of unknown cause is
    // probed first, within the time this start has for probes; a file whose
    // probe that time cannot take stays pending, and is held back with an
    // Orv::Exception StatusQuarantined from `operation` saying so. A file
    // that changed since it was counted starts again from zero and is let
    // in.
    const journal::Entry* Quarantine(const std::string& path, const char* operation);
    // Before a load: when the file held is no longer the one at the path (a
    // clean-up job removed it, another file took its place), makes it again
    // there or turns the journal off, with a warning. One lstat.
    void KeepAtPath();
    // What Quarantine would decide of `path` now, without probing and
    // without writing anything, for a caller that must run no code of the
    // file: Held (with the entry that holds it), Clear, or Undecided when a
    // death of unknown cause awaits its probe, whose outcome (a death that
    // reaches the strikes, or no time to run it) can hold the file out.
    struct Standing {
        enum class Kind { Clear, Held, Undecided };
        Kind kind = Kind::Clear;
        const journal::Entry* entry = nullptr;
    };
    Standing QuarantineStanding(const std::string& path) const;
    // The entry of the last refusal by Quarantine, or null when its last
    // call let the file in.
    const journal::Entry* Refused() const { return refused_ ? &*refused_ : nullptr; }
    // Why the last call of Quarantine held its file back for this start; ""
    // when it did not.
    const std::string& HeldBack() const { return heldBack_; }
    // The deaths while unloading `path` not reported yet; reported once.
    std::optional<journal::Entry> TakeUnloadDeaths(const std::string& path);
    // A load of `path` went through: its deaths in a row end.
    void LoadSucceeded(const std::string& path);

    // What Begin replaced, for End to put back: a file's marking that a
    // nested one (a put-off close inside another file's load) interrupts.
    struct Marking {
        bool active = false;
        journal::Step step = journal::Step::None;
        std::string path;
    };
    // The file whose steps follow; a path too long for a mark is not marked.
    Marking Begin(const std::string& path);
    void End(const Marking& before);
    bool Active() const { return active_; }
    // Marks `step` and returns the step it replaced, for Restore.
    journal::Step Mark(journal::Step step);
    void Restore(journal::Step before);

    std::vector<std::string> QuarantinedPaths() const;
    std::vector<journal::Entry> Entries() const { return entries_; }
    void Forgive(const std::string& path);
    unsigned Strikes() const { return strikes_; }

private:
    journal::Entry* Find(const std::string& path);
    journal::Entry& FindOrAdd(const std::string& path);
    void Count(const journal::Mark& mark);
    void CountKnown(journal::Entry& entry, const journal::Mark& mark);
    void Probe(journal::Entry& entry, const char* operation);
    void CountUnprobed(journal::Entry& entry, journal::Step step, const std::string& what, const std::string& why);
    [[noreturn]] void HoldBack(const std::string& path, const char* operation, const std::string& what,
                               const std::string& why);
    std::string StrikeText(const journal::Entry& entry) const;
    void Erase(const std::string& path);
    void ClearLoadDeaths(const std::string& path);
    // Replaces the file with the entries, or makes it again at its path
    // when it was removed; on failure, or when another file took its place,
    // the journal is off.
    void Persist();
    void MapHead();
    bool Usable() const { return static_cast<bool>(mapping_) && !slot_.lost.load(std::memory_order_acquire); }
    void TurnOff(const std::string& why);
    void Warn(std::string warning);

    // In the order they are released in reverse: the handlers stop recording
    // before the mapping goes, the mapping before the file and its lock.
    std::string path_;
    unsigned strikes_;
    journal::Descriptor file_;
    journal::FileId held_;
    std::optional<journal::HeldJournal> heldHere_;
    journal::MarkSlot slot_;
    journal::MarkMapping mapping_;
    bool active_ = false;
    bool off_ = false;
    bool opening_ = true;
    journal::Step step_ = journal::Step::None;
    std::vector<journal::Entry> entries_;
    std::optional<journal::Entry> refused_;
    std::string heldBack_;
    std::optional<journal::Mark> lastRun_;
    std::vector<std::string> warnings_;
    // What is left of this start's time for probes.
    std::int64_t probeMillisecondsLeft_;
    std::optional<journal::SignalRecording> recording_;
};

// Marks one step for as long as it lives, and puts back the step before it
// when the step returns or throws. A null journal, or one with no file
// begun, marks nothing.
class JournalStepScope {
public:
    JournalStepScope(CrashJournal* journal, journal::Step step) : journal_(journal) {
        if (journal_ != nullptr && journal_->Active()) {
            before_ = journal_->Mark(step);
        } else {
            journal_ = nullptr;
        }
    }
    ~JournalStepScope() {
        if (journal_ != nullptr) {
            journal_->Restore(before_);
        }
    }
    JournalStepScope(const JournalStepScope&) = delete;
    JournalStepScope& operator=(const JournalStepScope&) = delete;

private:
    CrashJournal* journal_;
    journal::Step before_ = journal::Step::None;
};

// Begins a file for as long as it lives, and then puts back the file begun
// before it, if any.
class JournalFileScope {
public:
    JournalFileScope(CrashJournal* journal, const std::string& path) : journal_(journal) {
        if (journal_ != nullptr) {
            before_ = journal_->Begin(path);
        }
    }
    ~JournalFileScope() {
        if (journal_ != nullptr) {
            journal_->End(before_);
        }
    }
    JournalFileScope(const JournalFileScope&) = delete;
    JournalFileScope& operator=(const JournalFileScope&) = delete;

private:
    CrashJournal* journal_;
    CrashJournal::Marking before_;
};

// While qDynamicLib_Construct runs: its own checks are the step marked
// first (the library's), and the foundation's hook moves the mark on to
// `opening` just before the dynamic linker runs the module's code.
class OpeningHookScope {
public:
    OpeningHookScope(CrashJournal* journal, journal::Step opening);
    ~OpeningHookScope();
    OpeningHookScope(const OpeningHookScope&) = delete;
    OpeningHookScope& operator=(const OpeningHookScope&) = delete;

private:
    static void Opening(void* scope);

    CrashJournal* journal_;
    journal::Step opening_;
};

}  // namespace OrvPlugin
