// Taking in the plugin files that changed in the plugin directory while the
// host runs, without ever trading a working plugin for one that fails.
#include "FileJudgement.h"
#include "PluginManagerImpl.h"
#include "platform/FileStatus.h"
#include "platform/SystemText.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <qApi/qApi.h>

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

FileLook LookAt(const std::string& path) {
    FileLook look;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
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

// A listed plugin file that Refresh takes care of.
struct ListedFile {
    std::string path;
    FileLook look;
    // Its entries, by their records, which stay the same while the indexes
    // of entries move.
    std::vector<const PluginLib*> entries;
};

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
        const std::vector<std::string> paths = detail::ListPluginPaths(owner_, &unjoinable);
        const std::string directory = PluginDirectory();
        for (const UnjoinableFile& file : unjoinable) {
            result_.failed.push_back(file.name);
        }
        detail::LogUnjoinable(unjoinable, Operation);
        LookAtListed(paths);
        MatchEntries(directory);
        RemoveEntriesOfGoneFiles();
        for (ListedFile& file : listed_) {
            TakeIn(file);
        }
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, Operation,
                "Plugin directory %s: %zu added, %zu updated, %zu removed, %zu kept, %zu failed", directory.c_str(),
                result_.added.size(), result_.updated.size(), result_.removed.size(), result_.kept.size(),
                result_.failed.size());
        return std::move(result_);
    }

private:
    // One look at each listed file. Early plugins are opened before
    // everything else, at a start: a change to one waits for the next.
    void LookAtListed(const std::vector<std::string>& paths) {
        listed_.reserve(paths.size());
        for (const std::string& path : paths) {
            if (owner_.IsFileNameEarlyPlugin(path.c_str())) {
                continue;
            }
            FileLook look = LookAt(path);
            // Gone since the listing: its entries, if any, go as for a
            // file not listed.
            if (IsGone(look)) {
                continue;
            }
            listed_.push_back({path, look, {}});
        }
        byPath_.reserve(listed_.size());
        for (std::size_t index = 0; index < listed_.size(); ++index) {
            byPath_.emplace(listed_[index].path, index);
        }
    }

    // Each entry of a file of the plugin directory joins its listed file,
    // or is of a file that is gone.
    void MatchEntries(const std::string& directory) {
        for (const PluginItem& entry : impl_.items) {
            if (entry.lib == nullptr || entry.info.path.empty()) {
                continue;
            }
            if (const auto found = byPath_.find(entry.info.path); found != byPath_.end()) {
                listed_[found->second].entries.push_back(entry.lib);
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

    void TakeIn(const ListedFile& file) {
        if (file.entries.empty()) {
            Add(file);
            return;
        }
        for (const PluginLib* record : file.entries) {
            PluginItem& entry = impl_.items[IndexOf(record)];
            switch (ChangeOf(entry, file.look)) {
            case Change::None:
                result_.kept.push_back(file.path);
                break;
            case Change::StatusOnly:
                entry.stamp = file.look.stamp;
                result_.kept.push_back(file.path);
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
                Update(file, record);
                break;
            }
        }
    }

    // A file is taken in only when a second look finds it as the first did:
    // one being written is left for the next Refresh, which the watch's
    // event for the end of the writing brings.
    bool StillAsListed(const ListedFile& file) const {
        const FileLook again = LookAt(file.path);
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
    void Update(const ListedFile& file, const PluginLib* old) {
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
    void SwapIn(const PluginLib* old, PluginItem fresh) {
        const std::size_t index = IndexOf(old);
        impl_.Notify(*old, Unloading);
        impl_.Notify(*fresh.lib, Loaded);
        impl_.ReleaseEntry(index, Operation);
        impl_.items.push_back(std::move(fresh));
    }

    std::size_t IndexOf(const PluginLib* record) const {
        std::size_t index = 0;
        while (impl_.items[index].lib != record) {
            ++index;
        }
        return index;
    }

    PluginManager& owner_;
    Impl& impl_;
    PluginLoadPolicy policy_;
    std::vector<ListedFile> listed_;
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
