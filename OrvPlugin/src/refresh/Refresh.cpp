// Taking in the plugin files that changed in the plugin directory while the
// host runs, without ever trading a working plugin for one that fails.
#include "FileJudgement.h"
#include "PluginManagerImpl.h"
#include "platform/Descriptor.h"
#include "platform/FileStatus.h"
#include "platform/SystemText.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <qApi/qApi.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OrvPlugin {

using Orv::Logging::LogInfo;
using Orv::Logging::LogWarning;
using Orv::Logging::Orv_Log;

namespace {

constexpr const char* Operation = "Refresh";

// One look at a file: its stamp, or why there is none.
struct FileLook {
    bool exists = false;
    int error = 0;
    qapi::FileStamp stamp;
};

// Through the directory's descriptor when there is one, so that the
// kernel walks one name instead of the whole path: the look at every file is
// most of what a Refresh that finds nothing costs.
FileLook LookAt(const qapi::Descriptor& directory, const std::string& path, std::size_t nameStart) {
    FileLook look;
    struct stat status {};
    const bool failed = directory.IsOpen() ? ::fstatat(directory.Get(), path.c_str() + nameStart, &status, 0) != 0
                                           : ::stat(path.c_str(), &status) != 0;
    if (failed) {
        look.error = errno;
        return look;
    }
    look.exists = true;
    look.stamp = qapi::FileStamp::Of(status);
    return look;
}

bool IsGone(const FileLook& look) {
    return !look.exists && (look.error == ENOENT || look.error == ENOTDIR);
}

enum class Change {
    None,           // the file the entry was loaded from, untouched
    StatusOnly,     // same file and contents; its owner, mode or links changed
    Replaced,       // another file under the path
    ChangedInPlace, // the very file the module maps, written to
    Unknown,        // it cannot be looked at
};

Change ChangeOf(const PluginItem& entry, const FileLook& look) {
    if (!look.exists) {
        return Change::Unknown;
    }
    if (!entry.stamped) {
        return Change::Replaced;
    }
    const qapi::FileStamp& was = entry.stamp;
    const qapi::FileStamp& now = look.stamp;
    if (was == now) {
        return Change::None;
    }
    if (was.device != now.device || was.inode != now.inode) {
        return Change::Replaced;
    }
    if (was.size != now.size || was.modified != now.modified || was.modifiedNano != now.modifiedNano) {
        return Change::ChangedInPlace;
    }
    return Change::StatusOnly;
}

// An entry by its record, which stays the same while the indexes of
// entries move, and its index when it was found, which is still its index
// unless entries before it went.
struct EntryOf {
    const PluginLib* record = nullptr;
    std::size_t index = 0;
};

// A listed plugin file that Refresh takes care of, with its entry; a file
// loaded more than once has its other entries in Refreshing::moreEntries_.
struct ListedFile {
    std::string path;
    std::size_t nameStart = 0;  // where its name begins in `path`
    FileLook look;
    EntryOf entry;
};

// A necessary condition of an early plugin's name, "<name>.x.<extension>" in
// any letter case, that costs no copy: most names fail it, and only those
// that pass it are asked the rule itself.
bool MayBeEarlyPlugin(const std::string& path, std::size_t nameStart) {
    for (std::size_t dot = path.find('.', nameStart); dot != std::string::npos && dot + 2 < path.size();
         dot = path.find('.', dot + 1)) {
        if ((path[dot + 1] == 'x' || path[dot + 1] == 'X') && path[dot + 2] == '.') {
            return true;
        }
    }
    return false;
}

std::string PluginDirectory() {
    char directory[FileNameBufferSize];
    if (const qStatus status = qDirectory_Plugin(directory, sizeof directory); status != StatusOk) {
        ORV_THROW(status, "GetAllPluginPaths");
    }
    return directory;
}

void WarnNotUpdated(const std::string& path, const std::string& reason) {
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, Operation,
            "Plugin %s is not updated, and the version loaded before goes on serving: %s", path.c_str(),
            reason.c_str());
}

void WarnStillBeingWritten(const std::string& path) {
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, Operation,
            "Plugin %s changed while Refresh looked at it: it is still being written, and is left for the next "
            "Refresh.",
            path.c_str());
}

void WarnChangedInPlace(const std::string& path) {
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, Operation,
            "Plugin %s was written to in place while its module is loaded (the same file, with a new size or "
            "modification time): the code that runs may no longer be what was loaded, and the file is not loaded "
            "again; its entry stays. Replace a plugin file by a new file (written beside it and renamed over it, "
            "or by install(1)), never by writing into it (as cp does).",
            path.c_str());
}

void WarnUnknown(const std::string& path, int error) {
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, Operation,
            "Plugin %s cannot be looked at (%s): its entry stays as it is.", path.c_str(),
            qapi::SystemText(error).c_str());
}

}  // namespace

// The steps of one Refresh, over the manager's state.
class PluginManager::Impl::Refreshing {
public:
    Refreshing(PluginManager& owner, Impl& impl, PluginLoadPolicy policy)
        : owner_(owner), impl_(impl), policy_(policy) {}

    PluginRefresh Run() {
        std::vector<UnjoinableFile> unjoinable;
        std::vector<std::string> paths = detail::ListPluginPaths(owner_, &unjoinable);
        const std::string directory = PluginDirectory();
        directory_ = qapi::Descriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const UnjoinableFile& file : unjoinable) {
            result_.failed.push_back(file.name);
        }
        detail::LogUnjoinable(unjoinable, Operation);
        LookAtListed(paths);
        MatchEntries(directory);
        RemoveEntriesOfGoneFiles();
        result_.kept.reserve(listed_.size());
        for (std::size_t index = 0; index < listed_.size(); ++index) {
            TakeIn(index);
        }
        // A directory that did not change is no news.
        if (!result_.added.empty() || !result_.updated.empty() || !result_.removed.empty() ||
            !result_.failed.empty()) {
            Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, Operation,
                    "Plugin directory %s: %zu added, %zu updated, %zu removed, %zu kept, %zu failed",
                    directory.c_str(), result_.added.size(), result_.updated.size(), result_.removed.size(),
                    result_.kept.size(), result_.failed.size());
        }
        return std::move(result_);
    }

private:
    // One look at each listed file. Early plugins are opened before
    // everything else, at a start: a change to one waits for the next.
    void LookAtListed(std::vector<std::string>& paths) {
        listed_.reserve(paths.size());
        for (std::string& path : paths) {
            // The listing joins the directory and a name without a slash.
            const std::size_t nameStart = path.find_last_of('/') + 1;
            if (MayBeEarlyPlugin(path, nameStart) && owner_.IsFileNameEarlyPlugin(path.c_str())) {
                continue;
            }
            const FileLook look = LookAt(directory_, path, nameStart);
            // Gone since the listing: its entries, if any, go as for a
            // file not listed.
            if (IsGone(look)) {
                continue;
            }
            listed_.push_back({std::move(path), nameStart, look, {}});
        }
        byPath_.reserve(listed_.size());
        for (std::size_t index = 0; index < listed_.size(); ++index) {
            byPath_.emplace(listed_[index].path, index);
        }
    }

    // Each entry of a file of the plugin directory joins its listed file,
    // or is of a file that is gone.
    void MatchEntries(const std::string& directory) {
        for (std::size_t index = 0; index < impl_.items.size(); ++index) {
            const PluginItem& entry = impl_.items[index];
            if (entry.lib == nullptr || entry.info.path.empty()) {
                continue;
            }
            if (const auto found = byPath_.find(entry.info.path); found != byPath_.end()) {
                EntryOf& first = listed_[found->second].entry;
                if (first.record == nullptr) {
                    first = {entry.lib, index};
                } else {
                    moreEntries_.emplace_back(found->second, EntryOf{entry.lib, index});
                }
            } else if (IsOfDirectory(entry.info.path, directory)) {
                gone_.insert(entry.lib);
            }
        }
    }

    // Whether `path` names a plugin file of `directory`, joined as the
    // listing joins names; early plugin files are not Refresh's.
    bool IsOfDirectory(const std::string& path, const std::string& directory) const {
        const std::size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!owner_.IsFileNamePlugin(name.c_str()) || owner_.IsFileNameEarlyPlugin(path.c_str())) {
            return false;
        }
        char joined[FileNameBufferSize];
        return qPath_Combine(directory.c_str(), name.c_str(), joined, sizeof joined) == StatusOk && path == joined;
    }

    // Newest first, as UnloadAll goes: an unload moves only entries visited.
    void RemoveEntriesOfGoneFiles() {
        if (gone_.empty()) {
            return;
        }
        for (std::uint64_t index = impl_.items.size(); index-- > 0;) {
            const PluginItem& entry = impl_.items[index];
            if (gone_.count(entry.lib) == 0) {
                continue;
            }
            const std::string path = entry.info.path;
            try {
                owner_.Unload(index);
                result_.removed.push_back(path);
            } catch (const std::exception& e) {
                detail::LogCaughtException(__LINE__, Operation, e);
                result_.failed.push_back(path);
            }
        }
    }

    void TakeIn(std::size_t listedIndex) {
        ListedFile& file = listed_[listedIndex];
        if (file.entry.record == nullptr) {
            Add(file);
            return;
        }
        if (moreEntries_.empty()) {
            TakeIn(file, file.entry, true);
            return;
        }
        std::vector<EntryOf> entries{file.entry};
        for (const auto& [of, entry] : moreEntries_) {
            if (of == listedIndex) {
                entries.push_back(entry);
            }
        }
        for (std::size_t index = 0; index < entries.size(); ++index) {
            TakeIn(file, entries[index], index + 1 == entries.size());
        }
    }

    // A kept file's path moves into the result with its last entry.
    void TakeIn(ListedFile& file, const EntryOf& of, bool last) {
        PluginItem& entry = impl_.items[IndexOf(of)];
        switch (ChangeOf(entry, file.look)) {
        case Change::None:
            result_.kept.push_back(last ? std::move(file.path) : file.path);
            break;
        case Change::StatusOnly:
            entry.stamp = file.look.stamp;
            result_.kept.push_back(last ? std::move(file.path) : file.path);
            break;
        case Change::ChangedInPlace:
            WarnChangedInPlace(file.path);
            result_.failed.push_back(file.path);
            break;
        case Change::Unknown:
            WarnUnknown(file.path, file.look.error);
            result_.failed.push_back(file.path);
            break;
        case Change::Replaced:
            Update(file, of);
            break;
        }
    }

    // A file is taken in only when a second look finds it as the first did:
    // one being written is left for the next Refresh, which the watch's
    // event for the end of the writing brings.
    bool StillAsListed(const ListedFile& file) const {
        const FileLook again = LookAt(directory_, file.path, file.nameStart);
        if (again.exists && again.stamp == file.look.stamp) {
            return true;
        }
        WarnStillBeingWritten(file.path);
        return false;
    }

    void Add(const ListedFile& file) {
        if (!StillAsListed(file)) {
            result_.failed.push_back(file.path);
            return;
        }
        const std::size_t before = impl_.items.size();
        try {
            owner_.Load(file.path.c_str(), policy_);
        } catch (const std::exception& e) {
            detail::LogCaughtException(__LINE__, Operation, e);
        }
        // Under BlockAll a Load returns having only warned.
        (impl_.items.size() > before ? result_.added : result_.failed).push_back(file.path);
    }

    // The new file is judged before any of its code runs, then loaded while
    // the old entry still serves; only a new record that was made takes the
    // old one's place. Listeners hear Unloading of the old, then Loaded of
    // the new.
    void Update(const ListedFile& file, const EntryOf& old) {
        const detail::FileVerdict verdict = detail::JudgeFile(impl_.journal.get(), file.path, policy_);
        // Without a host-version note, the version gate runs the entry
        // point, as any Load does: the old entry serves on if it refuses.
        if (!verdict.loadable && !verdict.versionNeedsRunning) {
            WarnNotUpdated(file.path, verdict.reason);
            result_.failed.push_back(file.path);
            return;
        }
        if (!StillAsListed(file)) {
            result_.failed.push_back(file.path);
            return;
        }
        try {
            const JournalFileScope marking(impl_.journal.get(), file.path);
            PluginItem fresh = Prepare(file.path);
            SwapIn(old, std::move(fresh));
            if (impl_.journal != nullptr) {
                impl_.journal->LoadSucceeded(file.path);
            }
            result_.updated.push_back(file.path);
        } catch (const std::exception& e) {
            detail::LogCaughtException(__LINE__, Operation, e);
            WarnNotUpdated(file.path, "its new file did not load (see the records before)");
            result_.failed.push_back(file.path);
        }
    }

    // Load's steps up to a made record, failing as Load fails.
    PluginItem Prepare(const std::string& path) {
        try {
            std::optional<PluginItem> fresh = impl_.PrepareModule(owner_, path.c_str(), policy_);
            if (!fresh) {
                ORV_THROW(StatusError, "Load", "Plugin '%s' was skipped by the load policy", path.c_str());
            }
            return std::move(*fresh);
        } catch (const Orv::Exception& e) {
            impl_.RethrowLoadFailure(path.c_str(), e);
        }
    }

    // Unloading of the old is told first, then Loaded of the new, before
    // either entry changes: a listener that throws leaves the old entry
    // registered, and the new record goes with `fresh`. So does a destroy
    // function of the old module that throws, which keeps its entry as it
    // keeps it in an Unload.
    void SwapIn(const EntryOf& old, PluginItem fresh) {
        const std::size_t index = IndexOf(old);
        impl_.Notify(*old.record, Unloading);
        impl_.Notify(*fresh.lib, Loaded);
        impl_.ReleaseEntry(index, Operation);
        impl_.items.push_back(std::move(fresh));
    }

    std::size_t IndexOf(const EntryOf& entry) const {
        const std::vector<PluginItem>& registered = impl_.items;
        if (entry.index < registered.size() && registered[entry.index].lib == entry.record) {
            return entry.index;
        }
        std::size_t index = 0;
        while (registered[index].lib != entry.record) {
            ++index;
        }
        return index;
    }

    PluginManager& owner_;
    Impl& impl_;
    PluginLoadPolicy policy_;
    qapi::Descriptor directory_;
    std::vector<ListedFile> listed_;
    // The second and later entries of a file, by the file's index in listed_.
    std::vector<std::pair<std::size_t, EntryOf>> moreEntries_;
    std::unordered_map<std::string_view, std::size_t> byPath_;
    std::unordered_set<const PluginLib*> gone_;
    PluginRefresh result_;
};

PluginRefresh PluginManager::Refresh(PluginLoadPolicy policy) {
    impl_->RefuseDuringNotification(Operation);
    const RaisedFlag operation(impl_->operating);
    detail::CloseDeferredModules(impl_->deferredModules, Operation, impl_->journal.get());
    // Before the listing: what changes from here on makes it readable again.
    impl_->watch.Drain();
    return Impl::Refreshing(*this, *impl_, policy).Run();
}

int PluginManager::WatchDescriptor() {
    std::string problem;
    std::string directory;
    int descriptor = -1;
    try {
        directory = PluginDirectory();
        descriptor = impl_->watch.Watch(directory, problem);
    } catch (const Orv::Exception& e) {
        problem = std::string("the plugin directory is not known: ") + e.what();
    }
    if (descriptor < 0) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "WatchDescriptor",
                "The plugin directory %s cannot be watched (%s): call Refresh when the host learns of a change "
                "another way.",
                directory.c_str(), problem.c_str());
    }
    return descriptor;
}

}  // namespace OrvPlugin
