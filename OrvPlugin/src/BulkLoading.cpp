// Loading the whole plugin directory, and early plugins held open apart
// from the registry.
#include "DeferredClose.h"
#include "ManagerInternals.h"
#include "PluginItem.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <OrvApi/Object.h>
#include <qApi/qApi.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace OrvPlugin {

using Orv::Logging::LogInfo;
using Orv::Logging::Orv_Log;

namespace {

// Reports each plugin file that could not even be named; false if any.
bool LogUnjoinable(const std::vector<UnjoinableFile>& unjoinable, const char* operation) {
    for (const UnjoinableFile& file : unjoinable) {
        try {
            std::rethrow_exception(file.failure);
        } catch (const std::exception& e) {
            detail::LogCaughtException(__LINE__, operation, e);
        }
    }
    return unjoinable.empty();
}

// Asks the kernel for the files a few places ahead of the one being loaded,
// so that storage reads them while the dynamic linker works on earlier ones
// instead of each file waiting for its own reads in turn. Bounded, so that
// a directory of many large files does not push its own first files out of
// the page cache before they are loaded.
class ReadAheadWindow {
public:
    explicit ReadAheadWindow(const std::vector<std::string>& paths) noexcept : paths_(paths) {}

    // Before loading paths[index]: every file up to the window's end asked for.
    void Before(std::size_t index) noexcept {
        const std::size_t end = std::min(paths_.size(), index + Files);
        for (; next_ < end; ++next_) {
            // Only a hint: a file it cannot advise is loaded (or refused) as
            // ever, and the next foundation call replaces the kept failure.
            qFile_ReadAhead(paths_[next_].c_str());
        }
    }

private:
    static constexpr std::size_t Files = 16;
    const std::vector<std::string>& paths_;
    std::size_t next_ = 0;
};

}  // namespace

bool PluginManager::LoadAll(PluginLoadPolicy policy) {
    PluginManagerAccess::RefuseDuringNotification(*this, "LoadAll");
    const RaisedFlag operation(operating);
    detail::CloseDeferredModules(deferredModules, "LoadAll", journal.get());
    UnloadAll(std::string());

    std::vector<UnjoinableFile> unjoinable;
    const std::vector<std::string> paths = PluginManagerAccess::ListPluginPaths(*this, &unjoinable);
    bool allLoaded = LogUnjoinable(unjoinable, "LoadAll");
    // Room for every entry, so that the registry is not moved entry by entry
    // as it grows. Only a saving: without the memory it grows as it did.
    try {
        items.reserve(items.size() + paths.size());
    } catch (const std::exception&) {
    }
    ReadAheadWindow readAhead(paths);
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const std::string& path = paths[index];
        readAhead.Before(index);
        try {
            Load(path.c_str(), policy);
        } catch (const std::exception& e) {
            detail::LogCaughtException(__LINE__, "LoadAll", e);
            allLoaded = false;
        }
    }
    return allLoaded;
}

bool PluginManager::LoadEarlyPlugins() {
    const RaisedFlag operation(operating);
    std::vector<UnjoinableFile> unjoinable;
    const std::vector<std::string> paths = PluginManagerAccess::ListEarlyPluginPaths(*this, &unjoinable);
    bool allOpened = LogUnjoinable(unjoinable, "LoadEarlyPlugins");
    ReadAheadWindow readAhead(paths);
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const std::string& path = paths[index];
        readAhead.Before(index);
        try {
            Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "LoadEarlyPlugins", "Loading early plugin at %s",
                    path.c_str());
            CrashJournal* marks = journal.get();
            if (marks != nullptr && marks->Quarantine(path) != nullptr) {
                ORV_THROW(StatusQuarantined, "LoadEarlyPlugins",
                          "Early plugin '%s' is quarantined: the host ended %u time(s) in a row while %s",
                          path.c_str(), marks->Refused()->loadDeaths, journal::Step_Text(marks->Refused()->loadStep));
            }
            const JournalFileScope marking(marks, path);
            // Closes the library again if the entry cannot be made.
            Orv::Object<void*> library;
            const qStatus opened = detail::CallIntoModule(marks, journal::Step::OpeningEarlyPlugin, nullptr, [&] {
                return qDynamicLib_Construct(library.Receive(), path.c_str(), qAllocator_Application());
            });
            if (opened != StatusOk) {
                ORV_THROW(opened, "LoadEarlyPlugins");
            }
            detail::LogOpeningWarning(__LINE__, "LoadEarlyPlugins");
            earlyPlugins.emplace_back(path, std::move(library));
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
    const RaisedFlag operation(operating);
    for (auto& [path, library] : earlyPlugins) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "UnloadEarlyPlugins", "Unloading early plugin at %s",
                path.c_str());
        library.Reset();
    }
}

}  // namespace OrvPlugin
