#include "journal/CrashJournal.h"
#include "journal/JournalProbe.h"
#include "ManagerInternals.h"

#include "platform/FileStatus.h"
#include "platform/SystemText.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace OrvPlugin {

using journal::Cause;
using journal::Entry;
using journal::Step;

namespace {

// A SIGTERM this long into a step ended a hang (a service manager's stop
// after its timeout); sooner, it is a stop from outside that happened to
// come during a step.
constexpr std::uint64_t LongStepNanoseconds = 5ull * 1000 * 1000 * 1000;
// The time one start gives all its probes together: a file whose probe
// does not fit in what is left stays pending for the next start, so that a
// start never waits longer than this for probes, however many are pending.
constexpr std::int64_t ProbeBudgetMilliseconds = 10000;
// Deaths of unknown cause of one file in a row that no probe could tell
// (none installed, or none could run) count from this many on: without a
// probe, a plugin that kills its host by SIGKILL is still kept out.
constexpr std::uint32_t UnprobedDeathsThatCount = 3;

// The record keeps no status-change time, so a file rewritten in place with
// its size and modification time kept still counts as the same.
journal::FileIdentity IdentityOf(const struct stat& status) {
    const qapi::FileStamp stamp = qapi::FileStamp::Of(status);
    return {stamp.device, stamp.inode, stamp.size, stamp.modified, stamp.modifiedNano};
}

// The file as it is now; unknown when it cannot be examined.
journal::FileIdentity CurrentIdentity(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    return IdentityOf(status);
}

// Keeps the compiler from moving the journal's stores across the call into
// module code that follows; costs no instruction.
void StoreBarrier() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

std::string Seconds(std::uint64_t nanoseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(nanoseconds) / 1e9);
    return text;
}

std::string RunFor(const Entry& entry) {
    return entry.probeRunFor == journal::UnknownDuration
               ? std::string("in an earlier boot of the machine")
               : "after up to " + Seconds(entry.probeRunFor) + " in the step";
}

std::int64_t MillisecondsNow() {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string WholeSeconds(std::int64_t milliseconds) {
    return std::to_string(milliseconds / 1000) + " s";
}

bool SameBoot(const journal::Mark& mark) {
    return !mark.boot.empty() && mark.boot == journal::CurrentBoot();
}

// Whether the file was changed (a fixed plugin installed under its name)
// after the marked step began: the death is then another file's. The step's
// start is put on the file system's clock, which only the boot it was set in
// allows; otherwise, or when the file cannot be examined, it is taken as the
// same file.
bool ChangedSince(const std::string& path, const journal::Mark& mark) {
    struct stat status {};
    timespec real {};
    if (!SameBoot(mark) || ::stat(path.c_str(), &status) != 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0) {
        return false;
    }
    const std::uint64_t sinceStart = journal::BootTimeNow() - std::min(journal::BootTimeNow(), mark.stepStart);
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    return nanoseconds(status.st_ctim) > nanoseconds(real) - static_cast<std::int64_t>(sinceStart);
}

bool ShortSigterm(const journal::Mark& mark) {
    return mark.cause == Cause::Signal && mark.signal == SIGTERM &&
           (mark.causeTime < mark.stepStart || mark.causeTime - mark.stepStart < LongStepNanoseconds);
}

}  // namespace

CrashJournal::CrashJournal(const std::string& path, unsigned strikes)
    : path_(path), strikes_(strikes), mapping_(slot_), probeMillisecondsLeft_(ProbeBudgetMilliseconds) {
    if (strikes_ == 0) {
        ORV_THROW(StatusInvalidArgument, "SetCrashJournal",
                  "Crash journal '%s': strikes must be at least 1", path_.c_str());
    }
    file_ = journal::OpenJournal(path_);
    held_ = journal::IdOf(file_.Get());
    slot_.file.store(file_.Get(), std::memory_order_release);
    heldHere_.emplace(file_);
    const std::vector<unsigned char> bytes = journal::ReadJournal(file_.Get(), journal::FileSize(journal::MaxRecords));
    journal::Reading reading = journal::Read(bytes.data(), bytes.size());
    if (!reading.problem.empty()) {
        Warn("Crash journal " + path_ + " started afresh: " + reading.problem + ".");
    }
    for (const std::string& dropped : reading.dropped) {
        Warn("Crash journal " + path_ + ": " + dropped + "; it is dropped, the rest is kept.");
    }
    entries_ = std::move(reading.contents.entries);
    if (reading.contents.pending) {
        Count(*reading.contents.pending);
    }
    if (bytes.empty() || !reading.problem.empty() || !reading.dropped.empty() || reading.contents.pending) {
        Persist();
    } else {
        MapHead();
    }
    recording_.emplace(slot_);
    if (!recording_->Recording()) {
        Warn("Crash journal " + path_ + ": too many journals are open in this process to record signals in it.");
    }
    opening_ = false;
}

CrashJournal::~CrashJournal() {
    recording_.reset();
    mapping_.Release();
}

void CrashJournal::Warn(std::string warning) {
    if (opening_) {
        warnings_.push_back(std::move(warning));
        return;
    }
    Orv::Logging::Orv_Log(__LINE__, ORV_SOURCE_LABEL, Orv::Logging::LogWarning, "CrashJournal", "%s",
                          warning.c_str());
}

void CrashJournal::TurnOff(const std::string& why) {
    if (off_) {
        return;
    }
    off_ = true;
    active_ = false;
    if (slot_.detached.load(std::memory_order_acquire)) {
        // A process forked from the host: the journal is the host's, not its.
        return;
    }
    Warn("Crash journal " + path_ + " is off for the rest of this run: " + why +
         ". Plugins load as without a journal; the quarantines it held still apply.");
    mapping_.Release();
}

void CrashJournal::MapHead() {
    mapping_.Release();
    if (off_) {
        return;
    }
    const std::string problem = mapping_.Map(file_.Get());
    if (!problem.empty()) {
        TurnOff(problem);
        return;
    }
    journal::SetMarkBoot(mapping_.Head(), journal::CurrentBoot());
}

// Another process may have removed the file (a clean-up job) or put another
// in its place: marks in the file held would then be lost. A removed one is
// made again at its path, only where nothing is, so that one path never has
// two journals; where another file is, this one turns off.
void CrashJournal::Persist() {
    if (off_ || slot_.detached.load(std::memory_order_acquire)) {
        return;
    }
    std::string why;
    const journal::AtPath at = journal::LookAtPath(path_, held_, why);
    if (at == journal::AtPath::Other) {
        TurnOff(why + ", and a journal is kept in one file only");
        return;
    }
    const std::string marked = active_ && Usable() ? journal::MarkPath(mapping_.Head()) : std::string();
    if (const qapi::Outcome written =
            journal::ReplaceJournal(path_, journal::Write(entries_), file_,
                                    at == journal::AtPath::Held ? journal::Placing::Over : journal::Placing::WhereNothingIs);
        !written) {
        TurnOff("it cannot be written (" + written.Reason() + ")");
        return;
    }
    held_ = journal::IdOf(file_.Get());
    slot_.file.store(file_.Get(), std::memory_order_release);
    MapHead();
    if (active_ && Usable()) {
        journal::SetMarkPath(mapping_.Head(), marked);
        if (step_ != Step::None) {
            journal::SetMarkStep(mapping_.Head(), step_, journal::BootTimeNow());
        }
    }
    if (at == journal::AtPath::Nothing) {
        Warn("Crash journal " + path_ + " was removed while it was in use; it is made again at its path with the " +
             std::to_string(entries_.size()) + " record(s) it held.");
    }
}

void CrashJournal::KeepAtPath() {
    if (off_ || slot_.detached.load(std::memory_order_acquire)) {
        return;
    }
    std::string why;
    if (journal::LookAtPath(path_, held_, why) != journal::AtPath::Held) {
        Persist();
    }
}

Entry* CrashJournal::Find(const std::string& path) {
    for (Entry& entry : entries_) {
        if (entry.path == path) {
            return &entry;
        }
    }
    return nullptr;
}

void CrashJournal::Erase(const std::string& path) {
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
        if (at->path == path) {
            entries_.erase(at);
            return;
        }
    }
}

// The entry of `path`, moved last as the latest death; a file replaced since
// its earlier deaths were counted is another file and starts from zero. A
// full journal drops its oldest record (a quarantined one only when all are)
// rather than refuse the new one.
Entry& CrashJournal::FindOrAdd(const std::string& path) {
    const journal::FileIdentity now = CurrentIdentity(path);
    Entry kept;
    if (Entry* entry = Find(path); entry != nullptr && !(entry->identity.Known() && now.Known() && entry->identity != now)) {
        kept = *entry;
    }
    Erase(path);
    if (entries_.size() >= journal::MaxRecords) {
        auto oldest = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& entry) { return entry.loadDeaths < strikes_; });
        if (oldest == entries_.end()) {
            oldest = entries_.begin();
        }
        Warn("Crash journal " + path_ + " holds its most records (" + std::to_string(journal::MaxRecords) +
             "): the oldest, of " + oldest->path + ", is dropped.");
        entries_.erase(oldest);
    }
    kept.path = path;
    if (now.Known()) {
        kept.identity = now;
    }
    entries_.push_back(std::move(kept));
    return entries_.back();
}

// One death in the step the mark names, counted by what is known of it: a
// recorded signal or exit is the plugin's; SIGTERM only at the end of a long
// step; nothing recorded is probed before the file loads again.
void CrashJournal::Count(const journal::Mark& mark) {
    const std::string& file = mark.path;
    const std::string step = journal::Step_Text(mark.step);
    const journal::Death death{mark.step, mark.cause, mark.signal};
    if (mark.step == Step::Probing || (journal::IsLibraryStep(mark.step) && mark.cause == Cause::None)) {
        Warn("The previous run of the host ended while " + step + " for " + file + " (" + journal::Cause_Text(death) +
             "); the library's own step, not counted against the plugin.");
        return;
    }
    if (ShortSigterm(mark)) {
        Warn("The previous run of the host was stopped by SIGTERM after " +
             Seconds(mark.causeTime - std::min(mark.causeTime, mark.stepStart)) + " while " + step + " for " + file +
             ": a stop from outside, not counted against the plugin.");
        return;
    }
    lastRun_ = mark;
    if (ChangedSince(file, mark)) {
        Warn("Plugin " + file + " ended the previous run of the host while " + step + ": " +
             journal::Cause_Text(death) + "; the file has been replaced since, and the new one is not counted for it.");
        return;
    }
    Entry& entry = FindOrAdd(file);
    if (journal::IsUnloadStep(mark.step)) {
        ++entry.unloadDeaths;
        entry.unload = death;
    } else if (mark.cause == Cause::None) {
        entry.probeStep = mark.step;
        entry.probeRunFor = SameBoot(mark) ? journal::BootTimeNow() - std::min(journal::BootTimeNow(), mark.stepStart)
                                           : journal::UnknownDuration;
        Warn("Plugin " + file + " ended the previous run of the host while " + step + ": " +
             journal::Cause_Text(death) + ", " + RunFor(entry) +
             "; it is opened in a separate probe process first, and counted only if the probe dies too.");
        return;
    } else {
        ++entry.loadDeaths;
        entry.load = death;
    }
    // Deaths while unloading never quarantine, so they count no strike.
    Warn("Plugin " + file + " ended the previous run of the host while " + step + ": " + journal::Cause_Text(death) +
         (journal::IsUnloadStep(mark.step) ? "." : StrikeText(entry)));
}

// "; strike 1 of 2; at 2 it is kept out." for a death while loading, and
// what to do once it is kept out.
std::string CrashJournal::StrikeText(const Entry& entry) const {
    const std::string strikes = std::to_string(strikes_);
    const std::string text = "; strike " + std::to_string(entry.loadDeaths) + " of " + strikes;
    if (entry.loadDeaths < strikes_) {
        return text + "; at " + strikes + " it is kept out.";
    }
    return text + ": it is kept out (quarantined). Fix: install a fixed plugin under that name, or lift the "
                  "quarantine with ForgivePlugin or orvplugin-inspect --journal " + path_ + " --forgive " + entry.path +
           ".";
}

void CrashJournal::HoldBack(const std::string& path, const char* operation, const std::string& what,
                            const std::string& why) {
    Warn(what + "is held back for this start: " + why + "; it stays pending, to be probed at the next start.");
    heldBack_ = why;
    ORV_THROW(StatusQuarantined, operation,
              "Plugin '%s' is held back for this start: %s; it is probed at the next start", path.c_str(),
              why.c_str());
}

// A probe that cannot run tells nothing, and so one death of unknown cause
// is not counted; a row of them is, since a plugin that kills its host by
// SIGKILL would otherwise end every start.
void CrashJournal::CountUnprobed(Entry& entry, Step step, const std::string& what, const std::string& why) {
    ++entry.unprobedDeaths;
    const std::uint32_t row = entry.unprobedDeaths;
    if (row < UnprobedDeathsThatCount) {
        Warn(what + "cannot be probed (" + why + "): not counted; deaths of unknown cause that no probe can tell " +
             "count once " + std::to_string(UnprobedDeathsThatCount) + " come in a row (" + std::to_string(row) +
             " so far).");
        return;
    }
    entry.loadDeaths += row == UnprobedDeathsThatCount ? row : 1;
    entry.load = {step, Cause::None, 0};
    Warn(what + "cannot be probed (" + why + "): counted, as the " + std::to_string(row) +
         " deaths of unknown cause in a row that no probe could tell; " + std::to_string(entry.loadDeaths) +
         " strike(s) in a row.");
}

void CrashJournal::Probe(Entry& entry, const char* operation) {
    const std::string path = entry.path;
    const Step step = entry.probeStep;
    const std::string what = "Plugin " + path + ", which the host was in (" + journal::Step_Text(step) +
                             ") when its previous run ended of an unknown cause, ";
    if (probeMillisecondsLeft_ <= 0) {
        HoldBack(path, operation, what,
                 "this start's time for probes (" + WholeSeconds(ProbeBudgetMilliseconds) + " in all) is used up");
    }
    // Only what the host's own checks let through is loaded in a probe: a
    // file they refuse stays pending, and the Load refuses it as they do.
    if (qDynamicLib_Check(path.c_str()) != StatusOk) {
        Orv::Logging::Orv_Log(__LINE__, ORV_SOURCE_LABEL, Orv::Logging::LogInfo, "CrashJournal", "%s",
                              (what + "is not probed, since the host's own checks refuse it: " + qError_Reason())
                                  .c_str());
        return;
    }
    journal::ProbeResult result;
    const std::int64_t started = MillisecondsNow();
    {
        const JournalFileScope marking(this, path);
        const JournalStepScope marked(this, Step::Probing);
        result = journal::ProbeFile(path, step == Step::OpeningEarlyPlugin, probeMillisecondsLeft_);
    }
    probeMillisecondsLeft_ -= MillisecondsNow() - started;
    if (result.outcome == journal::ProbeResult::Outcome::CutShort) {
        HoldBack(path, operation, what,
                 "its probe " + result.description + " (" + WholeSeconds(ProbeBudgetMilliseconds) + " in all)");
    }
    Entry* probed = Find(path);
    if (probed == nullptr) {
        return;
    }
    probed->probeStep = Step::None;
    switch (result.outcome) {
        case journal::ProbeResult::Outcome::Died:
            ++probed->loadDeaths;
            probed->load = {step, Cause::Probed, result.signal};
            probed->unprobedDeaths = 0;
            Warn(what + "was opened in a probe process, which " + result.description + ": the death is counted" +
                 StrikeText(*probed));
            break;
        case journal::ProbeResult::Outcome::Survived:
            probed->unprobedDeaths = 0;
            Orv::Logging::Orv_Log(__LINE__, ORV_SOURCE_LABEL, Orv::Logging::LogInfo, "CrashJournal", "%s",
                                  (what + "was opened in a probe process, which " + result.description +
                                   ": the host was ended from outside; not counted.")
                                      .c_str());
            break;
        case journal::ProbeResult::Outcome::Unavailable:
        case journal::ProbeResult::Outcome::CutShort:
            CountUnprobed(*probed, step, what, result.description);
            break;
    }
    if (probed->loadDeaths == 0 && probed->unloadDeaths == 0 && probed->unprobedDeaths == 0) {
        Erase(path);
    }
    Persist();
}

const Entry* CrashJournal::Quarantine(const std::string& path, const char* operation) {
    refused_.reset();
    heldBack_.clear();
    Entry* entry = Find(path);
    if (entry == nullptr) {
        return nullptr;
    }
    if (entry->probeStep != Step::None) {
        Probe(*entry, operation);
        entry = Find(path);
    }
    if (entry == nullptr || entry->loadDeaths < strikes_) {
        return nullptr;
    }
    // Only a file that is held out pays for a look at it.
    const journal::FileIdentity now = CurrentIdentity(path);
    if (now.Known() && entry->identity.Known() && now != entry->identity) {
        Erase(path);
        Persist();
        return nullptr;
    }
    refused_ = *entry;
    return &*refused_;
}

CrashJournal::Standing CrashJournal::QuarantineStanding(const std::string& path) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
    if (found == entries_.end()) {
        return {};
    }
    const Entry& entry = *found;
    // A pending probe decides the load: a death that reaches the strikes, or
    // no time left to run it, holds the file out.
    const bool probePending = entry.probeStep != Step::None;
    if (entry.loadDeaths < strikes_ && !probePending) {
        return {};
    }
    // A file that changed since it was counted starts again from zero.
    const journal::FileIdentity now = CurrentIdentity(path);
    if (now.Known() && entry.identity.Known() && now != entry.identity) {
        return {};
    }
    return {entry.loadDeaths >= strikes_ ? Standing::Kind::Held : Standing::Kind::Undecided, &entry};
}

std::optional<Entry> CrashJournal::TakeUnloadDeaths(const std::string& path) {
    Entry* entry = Find(path);
    if (entry == nullptr || entry->unloadDeaths == 0) {
        return std::nullopt;
    }
    Entry reported = *entry;
    entry->unloadDeaths = 0;
    entry->unload = {};
    if (entry->loadDeaths == 0 && entry->probeStep == Step::None && entry->unprobedDeaths == 0) {
        Erase(path);
    }
    Persist();
    return reported;
}

void CrashJournal::LoadSucceeded(const std::string& path) {
    ClearLoadDeaths(path);
}

void CrashJournal::ClearLoadDeaths(const std::string& path) {
    Entry* entry = Find(path);
    if (entry == nullptr || (entry->loadDeaths == 0 && entry->probeStep == Step::None && entry->unprobedDeaths == 0)) {
        return;
    }
    if (entry->unloadDeaths == 0) {
        Erase(path);
    } else {
        entry->loadDeaths = 0;
        entry->load = {};
        entry->probeStep = Step::None;
        entry->unprobedDeaths = 0;
    }
    Persist();
}

CrashJournal::Marking CrashJournal::Begin(const std::string& path) {
    Marking before;
    if (off_ || !Usable()) {
        if (slot_.lost.load(std::memory_order_acquire)) {
            TurnOff("another process cut the file short while it was in use");
        }
        return before;
    }
    if (active_) {
        before = {true, step_, journal::MarkPath(mapping_.Head())};
    }
    active_ = path.size() <= journal::MaxPathLength;
    step_ = Step::None;
    if (active_) {
        journal::SetMarkPath(mapping_.Head(), path);
        journal::SetThreadMark(&slot_);
    }
    return before;
}

void CrashJournal::End(const Marking& before) {
    active_ = false;
    step_ = Step::None;
    if (!Usable()) {
        return;
    }
    journal::SetMarkStep(mapping_.Head(), Step::None, 0);
    if (before.active && !off_) {
        active_ = true;
        journal::SetMarkPath(mapping_.Head(), before.path);
        step_ = before.step;
        if (step_ != Step::None) {
            journal::SetMarkStep(mapping_.Head(), step_, journal::BootTimeNow());
        }
    }
}

Step CrashJournal::Mark(Step step) {
    const Step before = step_;
    step_ = step;
    if (Usable()) {
        journal::SetMarkStep(mapping_.Head(), step, journal::BootTimeNow());
    }
    StoreBarrier();
    return before;
}

void CrashJournal::Restore(Step before) {
    StoreBarrier();
    step_ = before;
    if (Usable()) {
        journal::SetMarkStep(mapping_.Head(), before, before == Step::None ? 0 : journal::BootTimeNow());
    }
}

std::vector<std::string> CrashJournal::QuarantinedPaths() const {
    std::vector<std::string> paths;
    for (const Entry& entry : entries_) {
        if (entry.loadDeaths >= strikes_) {
            paths.push_back(entry.path);
        }
    }
    return paths;
}

void CrashJournal::Forgive(const std::string& path) {
    ClearLoadDeaths(path);
}

OpeningHookScope::OpeningHookScope(CrashJournal* journal, journal::Step opening)
    : journal_(journal != nullptr && journal->Active() ? journal : nullptr), opening_(opening) {
    if (journal_ != nullptr) {
        qDynamicLib_SetOpenHook(&OpeningHookScope::Opening, this);
    }
}

OpeningHookScope::~OpeningHookScope() {
    if (journal_ != nullptr) {
        qDynamicLib_SetOpenHook(nullptr, nullptr);
    }
}

void OpeningHookScope::Opening(void* scope) {
    auto* self = static_cast<OpeningHookScope*>(scope);
    self->journal_->Mark(self->opening_);
}

}  // namespace OrvPlugin
