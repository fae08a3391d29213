// The crash journal a host may turn on: which plugin file the process was
// running when it ended, kept in a file mapping that outlives the process.
#pragma once

#include "JournalFormat.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace OrvPlugin {

class CrashJournal {
public:
    // Opens (creating it when missing) and locks the file, counts a mark left
    // by a process that ended inside a step, and starts a journal that cannot
    // be read afresh. Throws Orv::Exception naming the path and the reason.
    // What it found worth a warning is in Warnings().
    CrashJournal(const std::string& path, unsigned strikes);
    // Unmaps and closes; the lock goes with the descriptor.
    ~CrashJournal();
    CrashJournal(const CrashJournal&) = delete;
    CrashJournal& operator=(const CrashJournal&) = delete;

    const std::vector<std::string>& Warnings() const { return warnings_; }
    // The mark found on opening, counted as a death of its file.
    const std::optional<journal::Mark>& LastRun() const { return lastRun_; }

    // The entry that keeps `path` out, or null. A file that changed since
    // it was counted starts again from zero and is let in.
    const journal::Entry* Quarantine(const std::string& path);
    // The entry of the last refusal by Quarantine, or null when its last
    // call let the file in.
    const journal::Entry* Refused() const { return refused_ ? &*refused_ : nullptr; }
    // The deaths while unloading `path` not reported yet; reported once.
    std::optional<journal::Entry> TakeUnloadDeaths(const std::string& path);
    // A load of `path` went through: its deaths in a row end.
    void LoadSucceeded(const std::string& path);

    // The file whose steps follow; a path too long for a mark is not marked.
    void Begin(const std::string& path);
    void End();
    bool Active() const { return active_; }
    void Mark(journal::Step step);
    void Clear();

    std::vector<std::string> QuarantinedPaths() const;
    std::vector<journal::Entry> Entries() const { return entries_; }
    void Forgive(const std::string& path);
    unsigned Strikes() const { return strikes_; }

private:
    journal::Entry* Find(const std::string& path);
    void Count(const journal::Mark& mark);
    void Erase(const std::string& path);
    // Ends the file's run of deaths while loading; its deaths while
    // unloading stay to be reported.
    void ClearLoadDeaths(const std::string& path);
    // Writes the entries through the mapping, resizing the file first when
    // their number changed.
    void Persist();
    void Map(std::size_t size);
    void Unmap();
    [[noreturn]] void Fail(const char* what, int error) const;

    std::string path_;
    unsigned strikes_;
    int descriptor_ = -1;
    unsigned char* mapping_ = nullptr;
    std::size_t mappedSize_ = 0;
    bool active_ = false;
    std::vector<journal::Entry> entries_;
    std::optional<journal::Entry> refused_;
    std::optional<journal::Mark> lastRun_;
    std::vector<std::string> warnings_;
};

// Marks one step for as long as it lives, and clears the mark when the step
// returns or throws. A null journal, or one with no file begun, marks nothing.
class JournalStepScope {
public:
    JournalStepScope(CrashJournal* journal, journal::Step step) : journal_(journal) {
        if (journal_ != nullptr && journal_->Active()) {
            journal_->Mark(step);
        } else {
            journal_ = nullptr;
        }
    }
    ~JournalStepScope() {
        if (journal_ != nullptr) {
            journal_->Clear();
        }
    }
    JournalStepScope(const JournalStepScope&) = delete;
    JournalStepScope& operator=(const JournalStepScope&) = delete;

private:
    CrashJournal* journal_;
};

// Begins a file for as long as it lives.
class JournalFileScope {
public:
    JournalFileScope(CrashJournal* journal, const std::string& path) : journal_(journal) {
        if (journal_ != nullptr) {
            journal_->Begin(path);
        }
    }
    ~JournalFileScope() {
        if (journal_ != nullptr) {
            journal_->End();
        }
    }
    JournalFileScope(const JournalFileScope&) = delete;
    JournalFileScope& operator=(const JournalFileScope&) = delete;

private:
    CrashJournal* journal_;
};

}  // namespace OrvPlugin
