// The manager's state, behind its public class so that the layout of the
// entries, the deferred modules and the journal is no part of the
// library's ABI, with the steps that its source files share.
#pragma once

#include "ManagerInternals.h"
#include "ManifestFormat.h"
#include "PluginItem.h"
#include "lifetime/DeferredClose.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Object.h>
#include <OrvPlugin/PluginManager.h>

#include <list>
#include <memory>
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

    // Load's steps up to the hand-over to `owner`'s ConstructPluginLib.
    void LoadModule(PluginManager& owner, const char* path, PluginLoadPolicy policy);
    void ReportLoadFailure(const char* path, const Orv::Exception& e) const;
    // Refuses a file that the crash journal holds in quarantine, and reports
    // deaths while unloading it that nobody was told of yet.
    void ConsultJournal(const std::string& path);

    // Declared first so that it outlives the entries whose unloading it marks.
    std::unique_ptr<CrashJournal> journal;
    std::vector<std::pair<std::string, Orv::Object<void*>>> earlyPlugins;
    std::vector<PluginItem> items;
    // Modules unloaded while their plugins were still referenced from outside.
    std::vector<DeferredModule> deferredModules;
    std::list<LoadEventListener> loadEvent;
    std::string hostAppVersion;
    std::string hostAppReleaseType;
    // The manifest of the module a Load hands to ConstructPluginLib, for it
    // to hold the record against; taken (and cleared) first thing there.
    const manifest::ManifestView* expectedManifest = nullptr;
    // Set while listeners are told, so that a registry change from inside a
    // notification is refused instead of corrupting the entries.
    bool notifying = false;
    // Set while a load or unload runs module code or listeners, so that a
    // crash journal change from there is refused instead of pulling the
    // journal out from under the marks of the running operation.
    bool operating = false;
};

}  // namespace OrvPlugin
