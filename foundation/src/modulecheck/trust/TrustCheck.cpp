// The trust check: a module file must be changeable only by root and the
// effective user, and so must every directory through which its path leads,
// or whoever can change them chooses the code the process runs.
#include "modulecheck/trust/TrustCheck.h"

#include "platform/Failure.h"
#include "platform/FileStatus.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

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
    bool Trusts(uid_t owner) noexcept { return owner == 0 || owner == Get(); }

private:
    uid_t uid_ = 0;
    bool asked_ = false;
};

// ---- Naming users and groups ----

// getpwuid_r and getgrgid_r want a buffer; a name that needs more than
// this is shown by number.
constexpr std::size_t nameBufferLimit = 1 << 16;

template <typename Entry, typename Id, typename Lookup>
std::string LookUpName(Id id, Lookup lookup) {
    std::vector<char> buffer(1024);
    while (buffer.size() <= nameBufferLimit) {
        Entry entry{};
        Entry* found = nullptr;
        const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) {
            return {};
        }
        if constexpr (std::is_same_v<Entry, passwd>) {
            return found->pw_name != nullptr ? found->pw_name : "";
        } else {
            return found->gr_name != nullptr ? found->gr_name : "";
        }
    }
    return {};
}

// "user nobody (65534)", or "uid 65534" when the user has no name.
std::string UserText(uid_t uid) {
    const std::string name = LookUpName<passwd>(uid, getpwuid_r);
    const auto number = static_cast<unsigned>(uid);
    return name.empty() ? Format("uid %u", number) : Format("user %s (%u)", name.c_str(), number);
}

// "group users (100)", or "group 100" when the group has no name.
std::string GroupText(gid_t gid) {
    const std::string name = LookUpName<group>(gid, getgrgid_r);
    const auto number = static_cast<unsigned>(gid);
    return name.empty() ? Format("group %u", number) : Format("group %s (%u)", name.c_str(), number);
}

// ---- What was found wrong ----

// A directory a library search looks in is held to more: the sticky bit
// does not stop others from adding the name the search wants first.
enum class Kind { File, Directory, SearchDirectory };

struct Offence {
    enum Rule { WritableByOthers, WritableByGroup, OtherOwner, LinkOfOtherOwner } rule;
    std::string path;
    struct stat status;
};

// Every offence of one judgement, in the order the walk met them, so that
// one refusal names all there is to fix.
class Offences {
public:
    bool Any() const noexcept { return !list_.empty(); }

    // The rules `status` breaks. The sticky bit lets others add entries to a
    // directory but not remove or rename ours; it does not bind the
    // directory's owner, so ownership counts anyway.
    void Judge(std::string_view path, const struct stat& status, Kind kind, EffectiveUser& user) {
        const bool sticky = kind == Kind::Directory && (status.st_mode & S_ISVTX) != 0;
        if (!sticky && (status.st_mode & S_IWOTH) != 0) {
            Add(Offence::WritableByOthers, path, status);
        } else if (!sticky && (status.st_mode & S_IWGRP) != 0) {
            Add(Offence::WritableByGroup, path, status);
        }
        if (!user.Trusts(status.st_uid)) {
            Add(Offence::OtherOwner, path, status);
        }
    }

    // A link in a sticky directory that others may write to: as the
    // kernel's protected_symlinks rule, only root's or the effective user's
    // counts (without the sticky bit the directory is refused anyway).
    void JudgeLink(std::string_view path, const struct stat& link, const struct stat& holder, EffectiveUser& user) {
        const bool othersMayAdd = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & (S_IWOTH | S_IWGRP)) != 0;
        if (othersMayAdd && !user.Trusts(link.st_uid)) {
            Add(Offence::LinkOfOtherOwner, path, link);
        }
    }

    std::string Reason(EffectiveUser& user) const {
        std::string reason;
        for (const Offence& offence : list_) {
            reason += reason.empty() ? "" : "; ";
            reason += Describe(offence, user);
        }
        return reason + ". " + Fix(user);
    }

private:
    void Add(Offence::Rule rule, std::string_view path, const struct stat& status) {
        list_.push_back({rule, std::string(path), status});
    }

    static std::string Describe(const Offence& offence, EffectiveUser& user) {
        const auto mode = static_cast<unsigned>(offence.status.st_mode & 07777);
        const char* path = offence.path.c_str();
        switch (offence.rule) {
            case Offence::WritableByOthers: return Format("%s is writable by others (mode %04o)", path, mode);
            case Offence::WritableByGroup:
                return Format("%s is writable by %s (mode %04o)", path, GroupText(offence.status.st_gid).c_str(),
                              mode);
            case Offence::OtherOwner:
                return Format("%s is owned by %s, not by root%s", path, UserText(offence.status.st_uid).c_str(),
                              TrustedOwners(user).c_str());
            case Offence::LinkOfOtherOwner:
            default:
                return Format("%s is a link owned by %s, not by root%s, in a directory that others may write to",
                              path, UserText(offence.status.st_uid).c_str(), TrustedOwners(user).c_str());
        }
    }

    static std::string TrustedOwners(EffectiveUser& user) {
        return user.Get() == 0 ? "" : " or " + UserText(user.Get());
    }

    // The commands that make the way safe.
    std::string Fix(EffectiveUser& user) const {
        std::string writable;
        std::string owned;
        std::string links;
        for (const Offence& offence : list_) {
            std::string& into = offence.rule == Offence::OtherOwner          ? owned
                                : offence.rule == Offence::LinkOfOtherOwner ? links
                                                                            : writable;
            into += " " + ShellWord(offence.path);
        }
        std::string fix;
        if (!writable.empty()) {
            fix = "chmod go-w" + writable + " (or build with umask 022)";
        }
        if (!owned.empty()) {
            fix += (fix.empty() ? "" : "; ") + ("chown " + ShellWord(OwnerName(user)) + owned);
        }
        if (!links.empty()) {
            fix += (fix.empty() ? "" : "; ") + ("rm" + links);
        }
        return "Fix: " + fix;
    }

    static std::string OwnerName(EffectiveUser& user) {
        const std::string name = LookUpName<passwd>(user.Get(), getpwuid_r);
        return name.empty() ? std::to_string(user.Get()) : name;
    }

    // `text` as one word for a shell: quoted when it holds anything but the
    // usual path characters.
    static std::string ShellWord(const std::string& text) {
        const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                   "0123456789/._+-,:@%") == std::string::npos;
        if (plain) {
            return text;
        }
        std::string quoted = "'";
        for (const char c : text) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return quoted + "'";
    }

    std::vector<Offence> list_;
};

Error Untrusted(std::string reason) { return Refuse(StatusUntrusted, std::move(reason)); }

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

std::string WorkingDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
}

constexpr int lookUpFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int readFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

enum class Target { File, Directory };

// What a walk reached: a file open for reading, or a directory (with no
// descriptor); else StatusNotFound with "path: why".
using Reached = Result<TrustedFile>;

Error Unexamined(std::string_view path, const std::string& why) {
    return Refuse(StatusNotFound, std::string(path) + ": " + why);
}

// One walk of `path`, every directory opened from the one before it with
// O_NOFOLLOW, so that what is judged is what the next step looks in; links
// are read and followed here, each judged where it lies. The walk goes on
// past offences, recording them, so that one refusal names them all.
class Walk {
public:
    Walk(EffectiveUser& user, Offences& offences) : user_(user), offences_(offences) {}

    Reached Run(const char* path, Target target) {
        const bool absolute = path[0] == '/';
        Reached start = Open(absolute ? "/" : ".", AT_FDCWD, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!start) {
            return start;
        }
        current_ = std::move(start->descriptor);
        currentStatus_ = start->status;
        atRoot_ = absolute;
        text_ = absolute ? "/" : WorkingDirectory();
        offences_.Judge(text_, currentStatus_, Kind::Directory, user_);
        PushComponents(pending_, path);
        int links = 0;
        while (!pending_.empty()) {
            const std::string name = std::move(pending_.front());
            pending_.pop_front();
            if (name == "." || (name == ".." && atRoot_)) {
                continue;
            }
            const bool last = pending_.empty();
            std::string next = name == ".." ? Parent(text_) : Join(text_, name);
            Reached step = OpenInCurrent(name, lookUpFlags);
            if (!step) {
                return Unexamined(next, step.Reason());
            }
            const struct stat& status = step->status;
            if (S_ISLNK(status.st_mode)) {
                offences_.JudgeLink(next, status, currentStatus_, user_);
                if (++links > linkLimit) {
                    return Unexamined(next, SystemText(ELOOP));
                }
                const Result<std::string> linked = ReadLink(step->descriptor);
                if (!linked) {
                    return Unexamined(next, linked.Reason());
                }
                if (!linked->empty() && (*linked)[0] == '/') {
                    Reached root = Open("/", AT_FDCWD, O_PATH | O_DIRECTORY | O_CLOEXEC);
                    if (!root) {
                        return root;
                    }
                    current_ = std::move(root->descriptor);
                    currentStatus_ = root->status;
                    atRoot_ = true;
                    text_ = "/";
                }
                PushComponents(pending_, *linked);
                continue;
            }
            if (!last || target == Target::Directory) {
                if (!S_ISDIR(status.st_mode)) {
                    return Unexamined(next, SystemText(ENOTDIR));
                }
                offences_.Judge(next, status, last ? Kind::SearchDirectory : Kind::Directory, user_);
                current_ = std::move(step->descriptor);
                currentStatus_ = status;
                atRoot_ = false;
                text_ = std::move(next);
                if (last) {
                    return TrustedFile{currentStatus_, Descriptor()};
                }
                continue;
            }
            if (!S_ISREG(status.st_mode)) {
                return Unexamined(links == 0 ? std::string(path) : next, "not a regular file");
            }
            // A file reached through links is named where it really is.
            offences_.Judge(links == 0 ? std::string_view(path) : std::string_view(next), status, Kind::File, user_);
            return OpenForReading(name, status, links == 0 ? std::string(path) : next);
        }
        // Only "/" or "." and the like: a directory, no file.
        if (target == Target::Directory) {
            return TrustedFile{currentStatus_, Descriptor()};
        }
        return Unexamined(path, "not a regular file");
    }

    // The directory the walk ended in (for a file: the one holding it).
    const struct stat& HolderStatus() const noexcept { return currentStatus_; }

private:
    // StatusNotFound with the system's words alone, which the caller
    // prefixes with the path it shows.
    static Reached Open(const char* name, int directory, int flags) {
        TrustedFile opened;
        opened.descriptor = Descriptor(openat(directory, name, flags));
        if (!opened.descriptor.IsOpen() || fstat(opened.descriptor.Get(), &opened.status) != 0) {
            return Refuse(StatusNotFound, SystemText(errno));
        }
        return opened;
    }

    // A name in the root is opened by its absolute path, not from a
    // descriptor of "/": the same on Linux, but a user-mode emulator given a
    // guest prefix (qemu -L) maps the text "/" alone to that prefix.
    Reached OpenInCurrent(const std::string& name, int flags) const {
        return atRoot_ ? Open(("/" + name).c_str(), AT_FDCWD, flags) : Open(name.c_str(), current_.Get(), flags);
    }

    static Result<std::string> ReadLink(const Descriptor& link) {
        char buffer[PATH_MAX];
        const ssize_t size = readlinkat(link.Get(), "", buffer, sizeof buffer);
        if (size < 0) {
            return Refuse(StatusNotFound, SystemText(errno));
        }
        if (static_cast<std::size_t>(size) >= sizeof buffer) {
            return Refuse(StatusNotFound, SystemText(ENAMETOOLONG));
        }
        return std::string(buffer, static_cast<std::size_t>(size));
    }

    // The file judged, opened for reading from the same directory; should
    // it have been replaced meanwhile, the walk's view no longer holds. Its
    // mode and owner can change only by root or the effective user, whom
    // the judgement trusts anyway.
    Reached OpenForReading(const std::string& name, const struct stat& judged, const std::string& shown) {
        Reached reached = OpenInCurrent(name, readFlags);
        if (!reached) {
            return Unexamined(shown, reached.Reason());
        }
        if (!SameInode(judged, reached->status)) {
            return Unexamined(shown, "changed while it was looked at");
        }
        return reached;
    }

    EffectiveUser& user_;
    Offences& offences_;
    std::deque<std::string> pending_;
    Descriptor current_;
    struct stat currentStatus_ {};
    bool atRoot_ = false;
    std::string text_;
};

// ---- Directories judged before, remembered ----

// A directory that a walk reached from the root without a link, every
// directory on the way trusted: a later file in it needs only the directory
// looked at again, by its identity, and the file itself.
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

std::optional<RememberedDirectory> Recall(std::string_view directory) {
    const std::lock_guard<std::mutex> lock(rememberedMutex);
    const auto found = remembered.find(directory);
    if (found == remembered.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool StillTheSame(const RememberedDirectory& entry, const struct stat& status, EffectiveUser& user) {
    return entry.device == status.st_dev && entry.inode == status.st_ino &&
           (!entry.forUserOnly || entry.user == user.Get());
}

void Remember(std::string_view directory, const struct stat& status, EffectiveUser& user) {
    const RememberedDirectory entry{status.st_dev, status.st_ino, user.Asked(), user.Asked() ? user.Get() : 0};
    const std::lock_guard<std::mutex> lock(rememberedMutex);
    remembered.insert_or_assign(std::string(directory), entry);
}

// The directory that holds an absolute path's last component; empty for
// none, or when ".", ".." or a doubled slash make the text no plain name.
std::string_view PlainHolderOf(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.back() == '/') {
        return {};
    }
    // One pass: each component starts after a slash.
    std::size_t start = 1;
    std::size_t lastSlash = 0;
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') {
            continue;
        }
        const std::size_t length = at - start;
        if (length == 0 || (length == 1 && path[start] == '.') ||
            (length == 2 && path[start] == '.' && path[start + 1] == '.')) {
            return {};
        }
        if (at < path.size()) {
            lastSlash = at;
        }
        start = at + 1;
    }
    return lastSlash == 0 ? std::string_view("/") : path.substr(0, lastSlash);
}

Reached WalkFile(const char* path, std::string_view holder, EffectiveUser& user) {
    Offences offences;
    Walk walk(user, offences);
    Reached reached = walk.Run(path, Target::File);
    if (offences.Any()) {
        return Untrusted(offences.Reason(user));
    }
    // Every link on the way lay where only trusted users could change it, so
    // the way holds as long as the directories do.
    if (reached && !holder.empty()) {
        Remember(holder, walk.HolderStatus(), user);
    }
    return reached;
}

// The usual case: a file in a directory walked before, whose identity has
// not changed. Its open, fstat and the directory's stat; anything else, a
// link in the last component included, is walked in full.
Reached Judge(const char* path) {
    EffectiveUser user;
    const std::string_view holderText = PlainHolderOf(path);
    const std::optional<RememberedDirectory> entry =
        holderText.empty() || holderText.size() >= PATH_MAX ? std::nullopt : Recall(holderText);
    if (!entry) {
        return WalkFile(path, holderText, user);
    }
    Descriptor file(open(path, readFlags));
    struct stat fileStatus {};
    if (!file.IsOpen() || fstat(file.Get(), &fileStatus) != 0 || !S_ISREG(fileStatus.st_mode)) {
        return WalkFile(path, holderText, user);
    }
    char holderPath[PATH_MAX];
    holderText.copy(holderPath, holderText.size());
    holderPath[holderText.size()] = '\0';
    struct stat holder {};
    if (stat(holderPath, &holder) != 0 || !StillTheSame(*entry, holder, user)) {
        return WalkFile(path, holderText, user);
    }
    Offences offences;
    offences.Judge(holderText, holder, Kind::Directory, user);
    offences.Judge(path, fileStatus, Kind::File, user);
    if (offences.Any()) {
        return Untrusted(offences.Reason(user));
    }
    return TrustedFile{fileStatus, std::move(file)};
}

}  // namespace

Result<TrustedFile> OpenTrustedModule(const char* path) { return Judge(path); }

Outcome CheckSearchDirectory(const std::string& path) {
    EffectiveUser user;
    Offences offences;
    Walk walk(user, offences);
    // What cannot be looked at, the linker cannot look in either.
    (void)walk.Run(path.empty() ? "." : path.c_str(), Target::Directory);
    if (offences.Any()) {
        return Untrusted(offences.Reason(user));
    }
    return {};
}

void SetTrustCheck(bool on) noexcept { checkOn.store(on, std::memory_order_relaxed); }

bool TrustCheckIsOn() noexcept { return checkOn.load(std::memory_order_relaxed); }

}  // namespace qapi

extern "C" void qDynamicLib_SetTrustCheck(int on) { qapi::SetTrustCheck(on != 0); }

extern "C" int qDynamicLib_TrustCheckIsOn(void) { return qapi::TrustCheckIsOn() ? 1 : 0; }

extern "C" qStatus qDynamicLib_CheckTrust(const char* path) {
    return qapi::Call("qDynamicLib_CheckTrust", [&] {
        if (path == nullptr) {
            return qapi::Fail(StatusInvalidArgument, "no path");
        }
        return qapi::Keep(qapi::OpenTrustedModule(path));
    });
}
