// Loading the whole plugin directory, and early plugins held open apart
// from the registry.
#include "ModuleNotes.h"
#include "PluginManagerImpl.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <OrvApi/Object.h>
#include <qApi/qApi.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace OrvPlugin {

using Orv::Logging::LogInfo;
using Orv::Logging::Orv_Log;

namespace {

// Asks the kernel for the files ahead of the one being loaded, so that
// storage reads them while the dynamic linker works on earlier ones instead
// of each file waiting for its own reads in turn. A few more are asked for
// before each load, so that the first load need not wait for the asking,
// until the files ahead hold a bound of bytes (and of files): a directory of
// many large files must not push its own next files out of the page cache
// before they are loaded.
class ReadAheadWindow {
public:
    explicit ReadAheadWindow(const std::vector<std::string>& paths) noexcept : paths_(paths) {}

    // Before loading paths[index], the files in listing order.
    void Before(std::size_t index) noexcept {
        if (index > 0 && index <= next_) {
            bytesAhead_ -= sizes_[(index - 1) % MaxFiles];  // loaded by now
        }
        next_ = std::max(next_, index);
        for (std::size_t asked = 0; asked < FilesPerLoad && next_ < paths_.size() && next_ < index + MaxFiles &&
                                    bytesAhead_ < MaxBytes;
             ++asked, ++next_) {
            std::uint64_t bytes = 0;
            if (!warm_ || next_ % ProbeEvery == 0) {
                // Only a hint: a file it cannot advise is loaded (or refused)
                // as ever, and the next foundation call replaces the kept
                // failure.
                const bool advised = qFile_ReadAhead(paths_[next_].c_str(), &bytes) == StatusOk;
                NoteWarmth(advised, bytes);
            }
            sizes_[next_ % MaxFiles] = bytes;
            bytesAhead_ += bytes;
        }
    }

private:
    // A start whose files are in the page cache already, as on every start
    // but the first after boot, need not pay for asking: after WarmAfter
    // files in a row that needed no reading, only every ProbeEvery-th file
    // is asked for, and the first that needs reading makes the window ask
    // for every file again.
    void NoteWarmth(bool asked, std::uint64_t bytes) noexcept {
        if (!asked) {
            return;
        }
        cachedInARow_ = bytes == 0 ? cachedInARow_ + 1 : 0;
        warm_ = cachedInARow_ >= WarmAfter;
    }

    static constexpr std::size_t FilesPerLoad = 8;
    static constexpr std::size_t MaxFiles = 256;
    static constexpr std::uint64_t MaxBytes = std::uint64_t{32} << 20;
    static constexpr std::size_t WarmAfter = 8;
    static constexpr std::size_t ProbeEvery = 32;

    const std::vector<std::string>& paths_;
    std::size_t next_ = 0;  // the first file not asked for yet
    std::uint64_t bytesAhead_ = 0;  // of the files asked for and not yet loaded
    std::array<std::uint64_t, MaxFiles> sizes_{};  // by index modulo MaxFiles
    std::size_t cachedInARow_ = 0;
    bool warm_ = false;
};

// Loads each path with Load, in order, each failure logged under
// `operation`; false if any failed.
bool LoadEach(PluginManager& manager, const std::vector<std::string>& paths, PluginLoadPolicy policy,
              const char* operation) {
    bool allLoaded = true;
    ReadAheadWindow readAhead(paths);
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const std::string& path = paths[index];
        readAhead.Before(index);
        try {
            manager.Load(path.c_str(), policy);
        } catch (const std::exception& e) {
            detail::LogCaughtException(__LINE__, operation, e);
            allLoaded = false;
        }
    }
    return allLoaded;
}

// Room for `more` entries, so that the registry is not moved entry by entry
// as it grows. Only a saving: without the memory it grows as it did.
void ReserveEntries(std::vector<PluginItem>& items, std::size_t more) noexcept {
    try {
        items.reserve(items.size() + more);
    } catch (const std::exception&) {
    }
}

bool IsRegistered(const std::vector<PluginItem>& items, const std::string& path) {
    return std::any_of(items.begin(), items.end(), [&](const PluginItem& item) { return item.info.path == path; });
}

// What a file offers is known without running it only from a sound manifest.
bool MayProvide(const std::string& path, const std::string& type) {
    detail::ManifestBytes bytes;
    const detail::NotedManifest manifest = detail::ReadManifestNote(path.c_str(), bytes, "LoadProviding");
    return !manifest.found || !manifest.problem.empty() || manifest::Lists(manifest.view, type);
}

}  // namespace

bool PluginManager::LoadAll(PluginLoadPolicy policy) {
    impl_->RefuseDuringNotification("LoadAll");
    const RaisedFlag operation(impl_->operating);
    detail::CloseDeferredModules(impl_->deferredModules, "LoadAll", impl_->journal.get());
    UnloadAll(std::string());
    if (impl_->journal != nullptr) {
        impl_->journal->KeepAtPath();
    }

    std::vector<UnjoinableFile> unjoinable;
    const std::vector<std::string> paths = detail::ListPluginPaths(*this, &unjoinable);
    const bool allNamed = detail::LogUnjoinable(unjoinable, "LoadAll");
    ReserveEntries(impl_->items, paths.size());
    return LoadEach(*this, paths, policy, "LoadAll") && allNamed;
}

bool PluginManager::LoadProviding(const std::string& type, PluginLoadPolicy policy) {
    impl_->RefuseDuringNotification("LoadProviding");
    const RaisedFlag operation(impl_->operating);
    detail::CloseDeferredModules(impl_->deferredModules, "LoadProviding", impl_->journal.get());

    std::vector<UnjoinableFile> unjoinable;
    std::vector<std::string> paths = detail::ListPluginPaths(*this, &unjoinable);
    const bool allNamed = detail::LogUnjoinable(unjoinable, "LoadProviding");
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [&](const std::string& path) {
                                   return IsRegistered(impl_->items, path) || !MayProvide(path, type);
                               }),
                paths.end());
    ReserveEntries(impl_->items, paths.size());
    return LoadEach(*this, paths, policy, "LoadProviding") && allNamed;
}

bool PluginManager::LoadEarlyPlugins() {
    const RaisedFlag operation(impl_->operating);
    if (impl_->journal != nullptr) {
        impl_->journal->KeepAtPath();
    }
    std::vector<UnjoinableFile> unjoinable;
    const std::vector<std::string> paths = detail::ListEarlyPluginPaths(*this, &unjoinable);
    bool allOpened = detail::LogUnjoinable(unjoinable, "LoadEarlyPlugins");
    ReadAheadWindow readAhead(paths);
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const std::string& path = paths[index];
        readAhead.Before(index);
        try {
            Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "LoadEarlyPlugins", "Loading early plugin at %s",
                    path.c_str());
            CrashJournal* marks = impl_->journal.get();
            if (marks != nullptr && marks->Quarantine(path, "LoadEarlyPlugins") != nullptr) {
                ORV_THROW(StatusQuarantined, "LoadEarlyPlugins",
                          "Early plugin '%s' is quarantined: the host ended %u time(s) in a row while %s",
                          path.c_str(), marks->Refused()->loadDeaths, journal::Step_Text(marks->Refused()->load.step));
            }
            const JournalFileScope marking(marks, path);
            // Closes the library again if the entry cannot be made.
            Orv::Object<void*> library;
            const qStatus opened = detail::CallIntoModule(marks, journal::Step::Checking, nullptr, [&] {
                const OpeningHookScope opening(marks, journal::Step::OpeningEarlyPlugin);
                return qDynamicLib_Construct(library.Receive(), path.c_str(), qAllocator_Application());
            });
            if (opened != StatusOk) {
                ORV_THROW(opened, "LoadEarlyPlugins");
            }
            detail::LogOpeningWarning(__LINE__, "LoadEarlyPlugins");
            impl_->earlyPlugins.emplace_back(path, std::move(library));
            if (marks != nullptr) {
                marks->LoadSucceeded(path);
            }
        } catch (const std::exception& e) {
            detail::LogCaughtException(__LINE__, "LoadEarlyPlugins", e);
            allOpened = false;
        }
    }
    return allOpened;
}

void PluginManager::UnloadEarlyPlugins() {
    const RaisedFlag operation(impl_->operating);
    for (auto& [path, library] : impl_->earlyPlugins) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "UnloadEarlyPlugins", "Unloading early plugin at %s",
                path.c_str());
        library.Reset();
    }
}

}  // namespace OrvPlugin
