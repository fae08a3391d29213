#include "journal/JournalFile.h"

#include "platform/FileAccess.h"
#include "platform/FileStatus.h"
#include "platform/SystemText.h"

#include <OrvApi/Exception.h>
#include <qApi/qApi.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#define ORV_SOURCE_LABEL "OrvPlugin/CrashJournal"

namespace OrvPlugin::journal {
namespace {

// The journal changes hands between the open and the lock only when its
// holder replaces it in between: a few tries settle it.
constexpr int OpenAttempts = 3;

[[noreturn]] void Fail(const std::string& path, const char* what, int error) {
    ORV_THROW(StatusError, "SetCrashJournal", "Crash journal '%s' %s: %s", path.c_str(), what,
              qapi::SystemText(error).c_str());
}

[[noreturn]] void Refuse(qStatus status, const std::string& path, const std::string& rule) {
    ORV_THROW(status, "SetCrashJournal", "Crash journal '%s' is refused: %s", path.c_str(), rule.c_str());
}

// The file and every directory above it, by the rule plugins are held to:
// whoever else could change them could make the host write where they like
// or forge and lift quarantines.
void RefuseUntrusted(const std::string& path, int created) {
    if (qDynamicLib_CheckTrust(path.c_str()) == StatusOk) {
        return;
    }
    const std::string reason = qError_Reason();
    const qStatus status = qError_Status();
    if (created >= 0) {
        // Only our own new file goes, not one put in its place since.
        struct stat ours {};
        struct stat there {};
        if (::fstat(created, &ours) == 0 && ::lstat(path.c_str(), &there) == 0 && qapi::SameInode(ours, there)) {
            ::unlink(path.c_str());
        }
    }
    Refuse(status == StatusUntrusted ? StatusUntrusted : StatusError, path, reason);
}

Descriptor Create(const std::string& path) {
    Descriptor made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!made.IsOpen()) {
        if (errno == EEXIST) {
            return made;
        }
        Fail(path, "cannot be opened or created", errno);
    }
    RefuseUntrusted(path, made.Get());
    return made;
}

// Looks at the path without opening what it names (O_PATH has no effect on
// a device or a FIFO), then opens for writing only the regular file seen.
// Null when the file appeared or went in between.
Descriptor OpenExamined(const std::string& path) {
    const Descriptor look(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!look.IsOpen()) {
        if (errno != ENOENT) {
            Fail(path, "cannot be opened or created", errno);
        }
        return Create(path);
    }
    struct stat seen {};
    if (::fstat(look.Get(), &seen) != 0) {
        Fail(path, "cannot be examined", errno);
    }
    if (!S_ISREG(seen.st_mode)) {
        Refuse(StatusError, path, std::string("it is ") + qapi::FileTypeName(seen.st_mode) + ", not a regular file");
    }
    if (seen.st_nlink != 1) {
        Refuse(StatusError, path,
               "it has " + std::to_string(seen.st_nlink) + " hard links: another name may reach the same file");
    }
    RefuseUntrusted(path, -1);
    Descriptor file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.IsOpen()) {
        if (errno == ENOENT) {
            return file;
        }
        Fail(path, "cannot be opened or created", errno);
    }
    struct stat opened {};
    if (::fstat(file.Get(), &opened) != 0) {
        Fail(path, "cannot be examined", errno);
    }
    if (!qapi::SameInode(seen, opened)) {
        Refuse(StatusError, path, "it was replaced while it was examined");
    }
    return file;
}

// The journals this process holds. A second opening of one in this process
// fails its lock as another process's would; these tell the two apart.
constexpr std::size_t MaxHeldJournals = 64;
std::mutex heldMutex;
const Descriptor* heldJournals[MaxHeldJournals] = {};

bool HeldInThisProcess(const Descriptor& file) {
    const FileId opened = IdOf(file.Get());
    const std::lock_guard<std::mutex> lock(heldMutex);
    for (const Descriptor* held : heldJournals) {
        if (held != nullptr && IdOf(held->Get()) == opened) {
            return true;
        }
    }
    return false;
}

void RefuseHeldInThisProcess(const Descriptor& file, const std::string& path) {
    if (HeldInThisProcess(file)) {
        ORV_THROW(StatusError, "SetCrashJournal",
                  "Crash journal '%s' is already open in this process: another PluginManager holds it, and a "
                  "journal serves one manager at a time",
                  path.c_str());
    }
}

void Lock(const Descriptor& file, const std::string& path) {
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) == 0) {
        return;
    }
    const int error = errno;
    if (error == EWOULDBLOCK) {
        ORV_THROW(StatusError, "SetCrashJournal", "Crash journal '%s' is in use by another process (flock: %s)",
                  path.c_str(), qapi::SystemText(error).c_str());
    }
    Fail(path, "cannot be locked", error);
}

// Whether the locked file is still the one the path names.
bool StillAt(const Descriptor& file, const std::string& path) {
    struct stat held {};
    struct stat there {};
    return ::fstat(file.Get(), &held) == 0 && ::lstat(path.c_str(), &there) == 0 && qapi::SameInode(held, there);
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// So that the rename survives a power cut too; a kill needs no sync.
void SyncDirectory(const std::string& directoryPath) {
    const Descriptor directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.IsOpen()) {
        ::fsync(directory.Get());
    }
}

// Moves `fresh` to `path` only where nothing is there: a file another
// process made at the path is never replaced. A file system without
// RENAME_NOREPLACE gets a hard link, which fails as well where a file is.
int MoveWhereNothingIs(const std::string& fresh, const std::string& path) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    if (::link(fresh.c_str(), path.c_str()) != 0) {
        return -1;
    }
    ::unlink(fresh.c_str());
    return 0;
}

ReplaceHook replaceHook = nullptr;

void BeforeCall(int call) {
    if (replaceHook != nullptr) {
        replaceHook(call);
    }
}

qapi::Error SystemWords(const std::string& what, int error) {
    return qapi::Refuse(StatusError, what + ": " + qapi::SystemText(error));
}

}  // namespace

Descriptor OpenJournal(const std::string& path) {
    for (int attempt = 0; attempt < OpenAttempts; ++attempt) {
        Descriptor file = OpenExamined(path);
        if (!file.IsOpen()) {
            continue;
        }
        RefuseHeldInThisProcess(file, path);
        Lock(file, path);
        if (StillAt(file, path)) {
            return file;
        }
    }
    ORV_THROW(StatusError, "SetCrashJournal",
              "Crash journal '%s' is in use by another process (it was replaced while it was opened)", path.c_str());
}

std::vector<unsigned char> ReadJournal(int fd, std::size_t limit) {
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    while (bytes.size() <= limit) {
        const ssize_t got = qapi::ReadUpTo(fd, buffer, sizeof buffer, bytes.size());
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    if (bytes.size() > limit + 1) {
        bytes.resize(limit + 1);
    }
    return bytes;
}

HeldJournal::HeldJournal(const Descriptor& file) : file_(&file) {
    const std::lock_guard<std::mutex> lock(heldMutex);
    // With no room left only the words of a second opening's refusal suffer.
    for (const Descriptor*& held : heldJournals) {
        if (held == nullptr) {
            held = file_;
            return;
        }
    }
}

HeldJournal::~HeldJournal() {
    const std::lock_guard<std::mutex> lock(heldMutex);
    for (const Descriptor*& held : heldJournals) {
        if (held == file_) {
            held = nullptr;
        }
    }
}

FileId IdOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return {};
    }
    return {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino)};
}

AtPath LookAtPath(const std::string& path, const FileId& held, std::string& why) {
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0) {
        if (errno == ENOENT) {
            why = "it was removed";
            return AtPath::Nothing;
        }
        why = SystemWords("its path cannot be examined", errno).reason;
        return AtPath::Other;
    }
    if (FileId{static_cast<unsigned long long>(there.st_dev), static_cast<unsigned long long>(there.st_ino)} == held) {
        why.clear();
        return AtPath::Held;
    }
    why = "another file took its place at the path";
    return AtPath::Other;
}

qapi::Outcome ReplaceJournal(const std::string& path, const std::vector<unsigned char>& bytes, Descriptor& held,
                             Placing placing) {
    const std::string fresh = path + ".new";
    // Known before the rename, after which nothing may fail for want of memory.
    const std::string directory = DirectoryOf(path);
    // A new file left by a run killed while it wrote; nobody else writes
    // it while we hold the journal's lock.
    BeforeCall(1);
    ::unlink(fresh.c_str());
    BeforeCall(2);
    Descriptor file(::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file.IsOpen()) {
        return SystemWords("cannot create " + fresh, errno);
    }
    const auto discard = [&](const std::string& what, int error) {
        ::unlink(fresh.c_str());
        return SystemWords(what, error);
    };
    BeforeCall(3);
    const int reserved = ::posix_fallocate(file.Get(), 0, static_cast<off_t>(bytes.size()));
    if (reserved != 0) {
        return discard("cannot reserve " + std::to_string(bytes.size()) + " bytes for it", reserved);
    }
    BeforeCall(4);
    if (!qapi::WriteAllAt(file.Get(), bytes.data(), bytes.size(), 0)) {
        return discard("cannot write it", errno);
    }
    BeforeCall(5);
    if (::fsync(file.Get()) != 0) {
        return discard("cannot sync it", errno);
    }
    BeforeCall(6);
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        return discard("cannot lock it", errno);
    }
    BeforeCall(7);
    if (placing == Placing::Over ? ::rename(fresh.c_str(), path.c_str()) != 0
                                 : MoveWhereNothingIs(fresh, path) != 0) {
        const int error = errno;
        return placing == Placing::Over ? discard("cannot rename " + fresh + " over it", error)
                                        : discard("cannot put " + fresh + " at its path", error);
    }
    held = std::move(file);
    BeforeCall(8);
    SyncDirectory(directory);
    BeforeCall(9);
    return {};
}

void SetReplaceHook(ReplaceHook hook) {
    replaceHook = hook;
}

const std::string& CurrentBoot() {
    static const std::string boot = [] {
        const Descriptor file(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
        char text[64] = {};
        const ssize_t got = file.IsOpen() ? ::read(file.Get(), text, sizeof text - 1) : -1;
        std::string id(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
            id.pop_back();
        }
        return id;
    }();
    return boot;
}

}  // namespace OrvPlugin::journal
