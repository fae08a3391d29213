/*
 * Keeps a file, mapped into memory as shared, that holds a mark for the step now running and the
 * death counts of plugin paths. Opening it locks the file, turns a mark left by an ended process
 * into a counted death and writes the result back. After that, Begin, Mark, Clear and End bracket
 * the steps of one file, and since the stores go to a shared mapping, the kernel keeps them when
 * the process dies. The counts are worked on in entries_ and reach the file only through Persist.
 */
#include "CrashJournal.h"
#include "ManagerInternals.h"

#include <OrvApi/Exception.h>
#include <qApi/qApi.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace OrvPlugin {

using journal::Entry;
using journal::Step;

namespace {

// Writing a file in place changes its size or modification time, and putting another in its place
// changes the inode, so comparing these fields notices either.
journal::FileIdentity IdentityOf(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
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

}  // namespace

CrashJournal::CrashJournal(const std::string& path, unsigned strikes) : path_(path), strikes_(strikes) {
    if (strikes_ == 0) {
        ORV_THROW(StatusInvalidArgument, "SetCrashJournal",
                  "Crash journal '%s': strikes must be at least 1", path_.c_str());
    }
    descriptor_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor_ < 0) {
        Fail("cannot be opened or created", errno);
    }
    try {
        // Locked before anything is read: the mark of a host still running must not be counted as
        // a death. LOCK_NB makes a second host fail at once instead of waiting.
        if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                ORV_THROW(StatusError, "SetCrashJournal",
                          "Crash journal '%s' is in use by another process (flock: %s)", path_.c_str(),
                          std::strerror(error));
            }
            Fail("cannot be locked", error);
        }
        struct stat status {};
        if (::fstat(descriptor_, &status) != 0) {
            Fail("cannot be examined", errno);
        }
        if (!S_ISREG(status.st_mode)) {
            ORV_THROW(StatusError, "SetCrashJournal", "Crash journal '%s' is not a regular file", path_.c_str());
        }
        Map(static_cast<std::size_t>(status.st_size));
        journal::Reading reading = journal::Read(mapping_, mappedSize_);
        if (!reading.problem.empty()) {
            warnings_.push_back("Crash journal " + path_ + " started afresh: " + reading.problem + ".");
        }
        entries_ = std::move(reading.contents.entries);
        if (reading.contents.pending) {
            // Counted before Persist below, so the death is in the file before any plugin of this
            // run is loaded.
            Count(*reading.contents.pending);
            lastRun_ = reading.contents.pending;
            warnings_.push_back("Plugin " + lastRun_->path + " ended the previous run of the host while " +
                                journal::Step_Text(lastRun_->step) + ".");
        }
        Persist();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the mapping and
        // the descriptor are released here.
        Unmap();
        ::close(descriptor_);
        throw;
    }
}

CrashJournal::~CrashJournal() {
    Unmap();
    ::close(descriptor_);
}

void CrashJournal::Fail(const char* what, int error) const {
    ORV_THROW(StatusError, "SetCrashJournal", "Crash journal '%s' %s: %s", path_.c_str(), what,
              std::strerror(error));
}

void CrashJournal::Map(std::size_t size) {
    Unmap();
    // mmap rejects a length of zero, so a newly created file stays unmapped until Persist gives it
    // a size.
    if (size == 0) {
        return;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor_, 0);
    if (mapped == MAP_FAILED) {
        Fail("cannot be mapped", errno);
    }
    mapping_ = static_cast<unsigned char*>(mapped);
    mappedSize_ = size;
}

void CrashJournal::Unmap() {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, mappedSize_);
        mapping_ = nullptr;
        mappedSize_ = 0;
    }
}

void CrashJournal::Persist() {
    const std::size_t size = journal::FileSize(entries_.size());
    if (size != mappedSize_) {
        // The mapping has a fixed length, so a changed number of entries needs a new one. If
        // resizing or mapping throws, mapping_ stays null, which Begin checks.
        Unmap();
        if (::ftruncate(descriptor_, static_cast<off_t>(size)) != 0) {
            Fail("cannot be resized", errno);
        }
        Map(size);
    }
    journal::Write(entries_, mapping_);
}

// The pointer goes into entries_, so Erase or an added entry makes it invalid.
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

// One death of the file the mark names. A file replaced since its earlier
// deaths were counted is another file: it starts from zero.
void CrashJournal::Count(const journal::Mark& mark) {
    const journal::FileIdentity now = CurrentIdentity(mark.path);
    Entry* entry = Find(mark.path);
    // Both identities must be known: a file that cannot be examined is not proven to be another
    // one, and its count goes on.
    if (entry != nullptr && entry->identity.Known() && now.Known() && entry->identity != now) {
        Erase(mark.path);
        entry = nullptr;
    }
    if (entry == nullptr) {
        entries_.emplace_back();
        entry = &entries_.back();
        entry->path = mark.path;
    }
    if (now.Known()) {
        entry->identity = now;
    }
    if (journal::IsUnloadStep(mark.step)) {
        ++entry->unloadDeaths;
        entry->unloadStep = mark.step;
    } else {
        ++entry->loadDeaths;
        entry->loadStep = mark.step;
    }
}

const Entry* CrashJournal::Quarantine(const std::string& path) {
    refused_.reset();
    Entry* entry = Find(path);
    // With strikes_ at 2, one death while loading gives 1 < 2 and the file is let in; a second
    // gives 2 and it is held out.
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
    // A copy, so that Refused() stays valid when entries_ changes later; the next call to
    // Quarantine resets it.
    refused_ = *entry;
    return &*refused_;
}

std::optional<Entry> CrashJournal::TakeUnloadDeaths(const std::string& path) {
    Entry* entry = Find(path);
    if (entry == nullptr || entry->unloadDeaths == 0) {
        return std::nullopt;
    }
    Entry reported = *entry;
    entry->unloadDeaths = 0;
    entry->unloadStep = Step::None;
    // Deaths while loading still count towards quarantine, so the entry goes only when it has
    // none.
    if (entry->loadDeaths == 0) {
        Erase(path);
    }
    Persist();
    return reported;
}

void CrashJournal::LoadSucceeded(const std::string& path) {
    ClearLoadDeaths(path);
}

// With 2 deaths while loading and 1 while unloading, the entry stays with 0 and 1; without the
// latter it is erased. A path with nothing to clear returns early and writes nothing.
void CrashJournal::ClearLoadDeaths(const std::string& path) {
    Entry* entry = Find(path);
    if (entry == nullptr || entry->loadDeaths == 0) {
        return;
    }
    if (entry->unloadDeaths == 0) {
        Erase(path);
    } else {
        entry->loadDeaths = 0;
        entry->loadStep = Step::None;
    }
    Persist();
}

void CrashJournal::Begin(const std::string& path) {
    active_ = path.size() <= journal::MaxPathLength && mapping_ != nullptr;
    if (active_) {
        // The path is stored once per file, so each step within it only has to store its step.
        journal::SetMarkPath(mapping_, path);
    }
}

void CrashJournal::End() {
    active_ = false;
}

// Needs a mapping, so callers check Active() first. The barrier comes after the store, so that the
// mark is in place before module code runs.
void CrashJournal::Mark(Step step) {
    journal::SetMarkStep(mapping_, step);
    StoreBarrier();
}

void CrashJournal::Clear() {
    // Here the barrier comes first, so that the mark is not cleared before the module code has
    // finished.
    StoreBarrier();
    journal::SetMarkStep(mapping_, Step::None);
}

std::vector<std::string> CrashJournal::QuarantinedPaths() const {
    std::vector<std::string> paths;
    for (const Entry& entry : entries_) {
        // The threshold Quarantine uses, but without a look at the file: one replaced since is
        // listed until Quarantine is asked about it.
        if (entry.loadDeaths >= strikes_) {
            paths.push_back(entry.path);
        }
    }
    return paths;
}

void CrashJournal::Forgive(const std::string& path) {
    ClearLoadDeaths(path);
}

}  // namespace OrvPlugin
