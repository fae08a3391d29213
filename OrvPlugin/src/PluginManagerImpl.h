// The manager's state, behind its public class so that the layout of the
// entries, the deferred modules and the journal is no part of the
// library's ABI, with the steps that its source files share.
#pragma once

#include "ManagerInternals.h"
#include "ManifestFormat.h"
#include "PluginItem.h"
#include "lifetime/DeferredClose.h"
#include "refresh/PluginWatch.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Object.h>
#include <OrvPlugin/PluginManager.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OrvPlugin {

// Hidden explicitly: a class nested in an exported one is exported with it,
// and its members would join the library's interface.
class __attribute__((visibility("hidden"))) PluginManager::Impl {
public:
    // Refuses a registry change requested from inside a notification.
    void RefuseDuringNotification(const char* operation) const;
    // Refuses a change of the crash journal requested from inside a load or
    // unload, whose steps are being marked in the journal open now.
    void RefuseJournalChangeDuringOperation(const char* operation) const;
    // Tells every listener, front to back, over a snapshot of the list, so
    // that a listener may add or remove listeners without pulling the
    // running one out from under the call.
    void Notify(const PluginLib& record, PluginLibEvent event);

    // Load's steps, up to the entry registered.
    void LoadModule(PluginManager& owner, const char* path, PluginLoadPolicy policy);
    // Load's steps up to a created and logged record in an entry that is
    // neither announced nor registered; none under BlockAll, after its
    // warning. The file's stamp is taken just before its module is opened.
    std::optional<PluginItem> PrepareModule(PluginManager& owner, const char* path, PluginLoadPolicy policy);
    // ConstructPluginLib's steps: `create` called, its record checked and
    // logged, and held against the module's manifest when `expected` gives
    // one (a warning each difference); the entry is the caller's to register
    // or let go.
    PluginItem CreateEntry(PluginManager& owner, CreateFunction create, Orv::Object<void*> library, PluginInfo info,
                           const manifest::ManifestView* expected = nullptr);
    // Tells the listeners Loaded, then appends the entry.
    void Register(PluginItem entry);
    // Unload's steps after the listeners were told: the destroy function, the
    // record, the module closed or put off (under `operation`).
    void ReleaseEntry(unsigned long long index, const char* operation);
    // The journal that marks the entry's steps: none for one without a file.
    CrashJournal* JournalOf(const PluginItem& entry) const;
    void ReportLoadFailure(const char* path, const Orv::Exception& e) const;
    // Load's failure report, then the failure rethrown nested in one naming
    // `path`, as Load throws it.
    [[noreturn]] void RethrowLoadFailure(const char* path, const Orv::Exception& e) const;
    // Refuses a file that the crash journal holds in quarantine, and reports
    // deaths while unloading it that nobody was told of yet.
    void ConsultJournal(const std::string& path);

    // Refresh's steps (refresh/Refresh.cpp).
    class Refreshing;

    // Declared first so that it outlives the entries whose unloading it marks.
    std::unique_ptr<CrashJournal> journal;
    std::vector<std::pair<std::string, Orv::Object<void*>>> earlyPlugins;
    std::vector<PluginItem> items;
    // Modules unloaded while their plugins were still referenced from outside.
    std::vector<DeferredModule> deferredModules;
    std::list<LoadEventListener> loadEvent;
    std::string hostAppVersion;
    std::string hostAppReleaseType;
    // The plugin directory's watch, made by the first WatchDescriptor.
    detail::PluginWatch watch;
    // Set while listeners are told, so that a registry change from inside a
    // notification is refused instead of corrupting the entries.
    bool notifying = false;
    // Set while a load or unload runs module code or listeners, so that a
    // crash journal change from there is refused instead of pulling the
    // journal out from under the marks of the running operation.
    bool operating = false;
};

}  // namespace OrvPlugin
