// The trust check: a module file must be changeable only by root and the
// effective user, and so must every directory through which its path leads,
// or whoever can change them chooses the code the process runs.
#include "TrustCheck.h"

#include "Failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>

namespace qapi {
namespace {

std::atomic<bool> checkOn{true};

// The kernel's own limit on links followed in one lookup.
constexpr int linkLimit = 40;

// geteuid is a system call, asked only once an owner turns out not to be root.
class EffectiveUser {
public:
    uid_t Get() noexcept {
        if (!asked_) {
            uid_ = geteuid();
            asked_ = true;
        }
        return uid_;
    }
    bool Asked() const noexcept { return asked_; }

private:
    uid_t uid_ = 0;
    bool asked_ = false;
};

enum class Kind { File, Directory };

// The rule that `status` breaks, in words naming `path`, or "" for none. The
// sticky bit lets others add entries to a directory but not remove or rename
// ours; it does not bind the directory's owner, so ownership counts anyway.
std::string BrokenRule(std::string_view path, const struct stat& status, Kind kind, EffectiveUser& user) {
    const auto mode = static_cast<unsigned>(status.st_mode & 07777);
    const bool sticky = kind == Kind::Directory && (status.st_mode & S_ISVTX) != 0;
    const auto shown = static_cast<int>(path.size());
    if (!sticky && (status.st_mode & S_IWOTH) != 0) {
        return Format("%.*s is writable by others (mode %04o)", shown, path.data(), mode);
    }
    if (!sticky && (status.st_mode & S_IWGRP) != 0) {
        return Format("%.*s is writable by group %u (mode %04o)", shown, path.data(),
                      static_cast<unsigned>(status.st_gid), mode);
    }
    if (status.st_uid != 0 && status.st_uid != user.Get()) {
        return Format("%.*s is owned by uid %u, not by root or uid %u", shown, path.data(),
                      static_cast<unsigned>(status.st_uid), static_cast<unsigned>(user.Get()));
    }
    return {};
}

TrustVerdict Trusted(const struct stat& file) {
    TrustVerdict verdict;
    verdict.file = file;
    return verdict;
}

TrustVerdict Untrusted(std::string reason) { return {StatusUntrusted, std::move(reason)}; }

TrustVerdict Unexamined(std::string_view path, const std::string& why) {
    return {StatusNotFound, std::string(path) + ": " + why};
}

// ---- Directories above a plugin directory, remembered ----

struct RememberedDirectory {
    dev_t device;
    ino_t inode;
    // Set when a directory on the way passed for being the effective user's:
    // it holds only for that user.
    bool forUserOnly;
    uid_t user;
};

std::mutex rememberedMutex;
std::map<std::string, RememberedDirectory, std::less<>> remembered;

bool IsRemembered(std::string_view directory, const struct stat& status, EffectiveUser& user) {
    bool forUserOnly = false;
    uid_t rememberedUser = 0;
    {
        const std::lock_guard<std::mutex> lock(rememberedMutex);
        const auto found = remembered.find(directory);
        if (found == remembered.end() || found->second.device != status.st_dev ||
            found->second.inode != status.st_ino) {
            return false;
        }
        forUserOnly = found->second.forUserOnly;
        rememberedUser = found->second.user;
    }
    return !forUserOnly || rememberedUser == user.Get();
}

void Remember(std::string_view directory, const struct stat& status, EffectiveUser& user) {
    const RememberedDirectory entry{status.st_dev, status.st_ino, user.Asked(), user.Asked() ? user.Get() : 0};
    const std::lock_guard<std::mutex> lock(rememberedMutex);
    remembered.insert_or_assign(std::string(directory), entry);
}

// ---- Walking a path as the kernel looks it up ----

void PushComponents(std::deque<std::string>& pending, std::string_view path) {
    std::deque<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        if (slash > start) {
            components.emplace_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    pending.insert(pending.begin(), components.begin(), components.end());
}

std::string Join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string Parent(const std::string& directory) {
    const std::size_t slash = directory.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : directory.substr(0, slash);
}

bool ReadLink(const std::string& path, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t size = readlink(path.c_str(), buffer, sizeof buffer);
    if (size < 0 || static_cast<std::size_t>(size) >= sizeof buffer) {
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(size));
    return true;
}

// Judges every directory in which a component of `path` is looked up, from
// the root (or the working directory's root) on, following links, then the
// file it ends at. `current` is always a directory already judged, written
// without links, so ".." is its textual parent as for the kernel.
TrustVerdict Walk(const char* path, EffectiveUser& user) {
    std::deque<std::string> pending;
    PushComponents(pending, path);
    if (path[0] != '/') {
        char workingDirectory[PATH_MAX];
        if (getcwd(workingDirectory, sizeof workingDirectory) == nullptr) {
            return Unexamined(path, "cannot find the working directory: " + SystemText(errno));
        }
        PushComponents(pending, workingDirectory);
    }
    std::string current = "/";
    struct stat status {};
    if (stat("/", &status) != 0) {
        return Unexamined("/", SystemText(errno));
    }
    if (std::string rule = BrokenRule("/", status, Kind::Directory, user); !rule.empty()) {
        return Untrusted(std::move(rule));
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            current = Parent(current);
            continue;
        }
        std::string next = Join(current, name);
        if (lstat(next.c_str(), &status) != 0) {
            return Unexamined(next, SystemText(errno));
        }
        if (S_ISLNK(status.st_mode)) {
            std::string target;
            if (++links > linkLimit || !ReadLink(next, target)) {
                return Unexamined(next, links > linkLimit ? SystemText(ELOOP) : SystemText(errno));
            }
            if (!target.empty() && target[0] == '/') {
                current = "/";
            }
            PushComponents(pending, target);
            continue;
        }
        if (!pending.empty()) {
            if (!S_ISDIR(status.st_mode)) {
                return Unexamined(next, SystemText(ENOTDIR));
            }
            if (std::string rule = BrokenRule(next, status, Kind::Directory, user); !rule.empty()) {
                return Untrusted(std::move(rule));
            }
            current = std::move(next);
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            return Unexamined(next, "not a regular file");
        }
        // A file reached through links is named where it really is.
        if (std::string rule = BrokenRule(links == 0 ? std::string_view(path) : std::string_view(next), status,
                                          Kind::File, user);
            !rule.empty()) {
            return Untrusted(std::move(rule));
        }
        return Trusted(status);
    }
    return Unexamined(path, "not a regular file");
}

// The directory that holds `path`'s last component, as written.
std::string_view HolderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// The usual case in two system calls: the path's last component is no link
// and its directory was walked before. Anything else is walked in full.
TrustVerdict Judge(const char* path) {
    EffectiveUser user;
    struct stat file {};
    if (lstat(path, &file) != 0) {
        return Unexamined(path, SystemText(errno));
    }
    if (S_ISLNK(file.st_mode)) {
        return Walk(path, user);
    }
    if (!S_ISREG(file.st_mode)) {
        return Unexamined(path, "not a regular file");
    }
    if (std::string rule = BrokenRule(path, file, Kind::File, user); !rule.empty()) {
        return Untrusted(std::move(rule));
    }
    const std::string_view holderText = HolderOf(path);
    char holderPath[PATH_MAX];
    if (holderText.size() >= sizeof holderPath) {
        return Walk(path, user);
    }
    holderText.copy(holderPath, holderText.size());
    holderPath[holderText.size()] = '\0';
    struct stat holder {};
    if (stat(holderPath, &holder) != 0) {
        return Walk(path, user);
    }
    if (std::string rule = BrokenRule(holderText, holder, Kind::Directory, user); !rule.empty()) {
        return Untrusted(std::move(rule));
    }
    if (IsRemembered(holderText, holder, user)) {
        return Trusted(file);
    }
    TrustVerdict verdict = Walk(path, user);
    if (verdict.status == StatusOk) {
        Remember(holderText, holder, user);
    }
    return verdict;
}

}  // namespace

TrustVerdict JudgeModule(const char* path) { return Judge(path); }

void SetTrustCheck(bool on) noexcept { checkOn.store(on, std::memory_order_relaxed); }

bool TrustCheckIsOn() noexcept { return checkOn.load(std::memory_order_relaxed); }

}  // namespace qapi

extern "C" void qDynamicLib_SetTrustCheck(int on) { qapi::SetTrustCheck(on != 0); }

extern "C" qStatus qDynamicLib_CheckTrust(const char* path) {
    return qapi::Call("qDynamicLib_CheckTrust", [&] {
        if (path == nullptr) {
            return qapi::Fail(StatusInvalidArgument, "no path");
        }
        const qapi::TrustVerdict verdict = qapi::JudgeModule(path);
        return verdict.status == StatusOk ? StatusOk : qapi::Fail(verdict.status, verdict.reason);
    });
}
