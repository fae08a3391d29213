// The registry: entries, listeners, unloading and teardown, and the host
// information handed to plugins.
#include "ManifestCheck.h"
#include "PluginManagerImpl.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <qApi/qApi.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace OrvPlugin {

using Orv::Logging::LogError;
using Orv::Logging::LogInfo;
using Orv::Logging::LogWarning;
using Orv::Logging::Orv_Log;

// ---- PluginItem ----

PluginItem::PluginItem(PluginItem&& other) noexcept
    : library(std::move(other.library)),
      lib(std::exchange(other.lib, nullptr)),
      info(std::move(other.info)),
      stamp(other.stamp),
      stamped(other.stamped) {}

PluginItem& PluginItem::operator=(PluginItem&& other) {
    if (this == &other) {
        return *this;
    }
    // An erase moves every later entry down onto an emptied one: nothing to
    // destroy or release there.
    if (lib != nullptr) {
        // The pointer is cleared before the record's destructor runs, so the entry never shows a
        // record that is being destroyed. The handle is released only afterwards, because that
        // destructor runs the module's code.
        PluginLib::Destroy(std::exchange(lib, nullptr));
    }
    if (library) {
        library = Orv::Object<void*>();  // dispose 1; a failure throws "operator=" with the handle empty
    }
    library = std::move(other.library);
    lib = std::exchange(other.lib, nullptr);
    info = std::move(other.info);
    stamp = other.stamp;
    stamped = other.stamped;
    return *this;
}

PluginItem::~PluginItem() {
    try {
        // An entry that was moved from, or whose record is already gone, has a null lib here, and
        // destroying that does nothing.
        PluginLib::Destroy(std::exchange(lib, nullptr));
        library.Reset();
    } catch (const std::exception& e) {
        detail::LogDestructorException(__LINE__, "~PluginItem", e);
    }
}

// ---- Notifications ----

namespace {

// Does not return, which its callers count on: they index items right after the check.
void ThrowIndexOutOfRange(const char* operation, unsigned long long index, std::uint64_t count) {
    // The message prints both numbers as 32-bit values.
    ORV_THROW(StatusNotFound, operation, "Plugin index %u >= %u, out of range.",
              static_cast<unsigned>(index), static_cast<unsigned>(count));
}

}  // namespace

// Called first by the registry's changing operations, before they touch anything, so a refused
// call leaves the entries as they were.
void PluginManager::Impl::RefuseDuringNotification(const char* operation) const {
    if (notifying) {
        throw std::logic_error(std::string("PluginManager::") + operation +
                               " refused: the registry cannot change while listeners are being told of a "
                               "load or unload");
    }
}

void PluginManager::Impl::RefuseJournalChangeDuringOperation(const char* operation) const {
    if (operating) {
        ORV_THROW(StatusError, operation,
                  "PluginManager::%s refused: the crash journal cannot change while a plugin is being loaded or "
                  "unloaded (the call came from a listener or from a plugin's code); call it after that operation "
                  "has returned",
                  operation);
    }
}

void PluginManager::Impl::Notify(const PluginLib& record, PluginLibEvent event) {
    // Without listeners the flag is not raised and no list is copied.
    if (loadEvent.empty()) {
        return;
    }
    const std::vector<LoadEventListener> listeners(loadEvent.begin(), loadEvent.end());
    // Raised before the first listener is called, so an Unload from inside any of them is refused.
    // An exception from a listener leaves Notify at once: the listeners after it are not told, and
    // the caller's next step does not happen.
    const RaisedFlag scope(notifying);
    for (const LoadEventListener& listener : listeners) {
        listener(record, event);
    }
}

// ---- Construction and teardown ----

PluginManager::PluginManager() : impl_(std::make_unique<Impl>()) {}

PluginManager::~PluginManager() {
    // Covers the whole teardown, so neither listeners nor plugin code can replace the journal
    // while it is still being marked.
    const RaisedFlag operation(impl_->operating);
    try {
        // The empty type selects every entry. If one unload throws, the entries not yet reached
        // stay in items.
        UnloadAll(std::string());
    } catch (const std::exception& e) {
        detail::LogDestructorException(__LINE__, "~PluginManager", e);
    } catch (...) {
        // A plugin's destroy function may throw anything; it must not
        // terminate the host from a destructor.
        detail::LogDestructorUnknown(__LINE__, "~PluginManager",
                                     "an exception of a type not derived from std::exception");
    }
    // Reached after a failure too, and so given whatever entries are left. It has to run before
    // impl_ destroys its members, because their destructors would release the remaining handles.
    detail::KeepReferencedModulesMapped(impl_->deferredModules, impl_->items, impl_->journal.get());
}

std::list<LoadEventListener>& PluginManager::LoadEvent() {
    // This is the live list, not a copy. A change made while Notify runs takes effect from the
    // next notification, as the running one works on its snapshot.
    return impl_->loadEvent;
}

// ---- Registering ----

void PluginManager::ConstructPluginLib(CreateFunction create, Orv::Object<void*> library, PluginInfo info) {
    // Both refusals come before any module code runs and before a module put off earlier is
    // closed.
    impl_->RefuseDuringNotification("ConstructPluginLib");
    if (create == nullptr) {
        throw std::invalid_argument("PluginManager::ConstructPluginLib: null create function");
    }
    const RaisedFlag operation(impl_->operating);
    // Modules that earlier unloads had to put off get another chance to close before the new entry
    // is made.
    detail::CloseDeferredModules(impl_->deferredModules, "ConstructPluginLib", impl_->journal.get());
    // The entry is complete before anyone hears of it. If creating it throws, no listener was told
    // and items is unchanged.
    impl_->Register(impl_->CreateEntry(*this, create, std::move(library), std::move(info)));
}

PluginItem PluginManager::Impl::CreateEntry(PluginManager& owner, CreateFunction create, Orv::Object<void*> library,
                                            PluginInfo info, const manifest::ManifestView* expected) {
    // The handle is stored in the entry before create is called, so that a throw from any step
    // below destroys the record first and releases the module after it, through ~PluginItem.
    PluginItem entry;
    entry.info = std::move(info);
    entry.library = std::move(library);

    // Without a handle, as from LoadByFunction, there is no module to name, so the address passed
    // on is null.
    const void* module = entry.library ? detail::AsAddress(create) : nullptr;
    const int status =
        detail::CallIntoModule(journal.get(), journal::Step::Create, module, [&] { return create(&entry.lib); });
    // Should create have stored a record and still report failure, the entry owns that record and
    // destroys it as the exception leaves.
    if (status != StatusOk) {
        ORV_THROW(status, "ConstructPluginLib", "Plugin entry function failed (%s)", qStatus_Name(status));
    }
    // Checked here because the logging below and Notify in Register dereference the record without
    // asking.
    if (entry.lib == nullptr) {
        ORV_THROW(StatusIncomplete, "ConstructPluginLib",
                  "Plugin entry function reported success but stored no plugin library record");
    }
    // This can throw as well, when the version cannot be formatted, and the module is then let go
    // unregistered.
    owner.LogPluginLibLoaded(*entry.lib);
    if (expected != nullptr) {
        detail::WarnOfManifestMismatches(entry.info.path, *expected, *entry.lib, journal.get(), module);
    }
    return entry;
}

void PluginManager::Impl::Register(PluginItem entry) {
    // Listeners hear of the record before it is in items, so Count() does not include it yet
    // during the call. A listener that throws keeps the entry from being registered, and the entry
    // is then destroyed with its record. Moving the entry afterwards only hands the pointer on, so
    // the record address that listeners saw stays good.
    Notify(*entry.lib, Loaded);
    items.push_back(std::move(entry));
}

void PluginManager::LoadByFunction(CreateFunction create) {
    // With no handle and no path there is no module to close on unloading, and JournalOf gives no
    // journal for such an entry.
    ConstructPluginLib(create, Orv::Object<void*>(), PluginInfo());
}

void PluginManager::LogPluginLibLoaded(const PluginLib& record) {
    char version[VersionTextBufferSize];
    const qStatus status = qVersion_Format(record.Version(), version, sizeof version);
    // The buffer starts uninitialised and is read only after this check has passed.
    if (status != StatusOk) {
        ORV_THROW(status, "LogPluginLibLoaded");
    }
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "LogPluginLibLoaded",
            "Loaded Tamber plugin: \"%s\"; version %s ", record.Name(), version);
}

// ---- Enumerating ----

std::uint64_t PluginManager::Count() const {
    return impl_->items.size();
}

const PluginLib* PluginManager::At(unsigned long long index) const {
    if (index >= Count()) {
        ThrowIndexOutOfRange("At", index, Count());
    }
    // The record stays at its address when items grows or shifts, so this pointer is good until
    // the entry is unloaded. It is null for an entry that lost its record in a failed unload.
    return impl_->items[index].lib;
}

const PluginInfo& PluginManager::InfoAt(unsigned long long index) const {
    if (index >= Count()) {
        ThrowIndexOutOfRange("InfoAt", index, Count());
    }
    // Unlike the record, the info lies inside the vector: a load that makes items grow, or an
    // unload that moves entries down, leaves this reference stale.
    return impl_->items[index].info;
}

// ---- Unloading ----

namespace {

// PluginsByType(type).size(), with the same Type() calls in the same order,
// without copying a reference for every match.
std::size_t CountPluginsOfType(const PluginLib& record, const std::string& type) {
    std::size_t matching = 0;
    for (std::size_t index = 0; index < record.PluginCount(); ++index) {
        if (qStrEquals(record.PluginAt(index)->Type(), type.c_str()) != 0) {
            ++matching;
        }
    }
    return matching;
}

}  // namespace

void PluginManager::Unload(unsigned long long index) {
    impl_->RefuseDuringNotification("Unload");
    if (index >= Count()) {
        ThrowIndexOutOfRange("Unload", index, Count());
    }
    // Raised before the journal's pointer is taken below. SetCrashJournal destroys the journal, so
    // a call from a listener or a plugin in between would leave the marks with a dangling pointer.
    const RaisedFlag operation(impl_->operating);
    detail::CloseDeferredModules(impl_->deferredModules, "Unload", impl_->journal.get());
    // Good only until ReleaseEntry erases the entry; nothing may use it after that call.
    const PluginItem& entry = impl_->items[index];
    const JournalFileScope marking(impl_->JournalOf(entry), entry.info.path);
    // An entry left without a record has already lost its module: nobody can
    // be told of it, and its destroy function is no longer mapped.
    if (const PluginLib* record = entry.lib) {
        // The entry is still registered and its record whole while listeners are told. If one
        // throws, nothing has been released and the plugin stays loaded.
        impl_->Notify(*record, Unloading);
    }
    impl_->ReleaseEntry(index, "Unload");
}

CrashJournal* PluginManager::Impl::JournalOf(const PluginItem& entry) const {
    // Null also when no journal is open, so callers have one case to handle: no journal, no marks.
    return entry.info.path.empty() ? nullptr : journal.get();
}

// Works from the outside in: the module's destroy function while the record still exists, then the
// record, then the module itself. The index must be valid, as it is not checked here.
void PluginManager::Impl::ReleaseEntry(unsigned long long index, const char* operation) {
    // With a crash journal, each step is marked under the entry's path; the
    // record then goes on its own, so that its destruction is a step apart
    // from the module's close.
    CrashJournal* marks = JournalOf(items[index]);
    if (items[index].lib != nullptr) {
        if (const DestroyFunction destroy = items[index].info.destroyFunction) {
            detail::CallIntoModule(marks, journal::Step::Destroy, nullptr, [&] { destroy(); });
        }
    }
    // Asked while the record still exists, since its plugins are the ones that may be referenced
    // from outside. When something is held, closing or putting off that module is left to
    // CloseOrDefer below.
    std::optional<DeferredModule> held = detail::HoldModuleOfReferencedPlugins(items[index], deferredModules);
    if (marks != nullptr) {
        // Clearing lib here makes the erase below skip the record instead of destroying it a
        // second time.
        detail::CallIntoModule(marks, journal::Step::DestroyingRecord, nullptr,
                               [&] { PluginLib::Destroy(std::exchange(items[index].lib, nullptr)); });
    }
    detail::CallIntoModule(marks, journal::Step::ClosingModule, nullptr, [&] {
        // Erasing index 0 of 3 moves entry 1 onto it, so its handle is released inside operator=,
        // where a failure throws. Erasing index 2 of 3 moves nothing, and the handle goes in
        // ~PluginItem, where a failure is only logged.
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
        // Done after the erase, so the entry has left the registry even when closing its module
        // fails.
        if (held) {
            detail::CloseOrDefer(std::move(*held), deferredModules, operation);
        }
    });
}

void PluginManager::UnloadAll(const std::string& type) {
    impl_->RefuseDuringNotification("UnloadAll");
    const RaisedFlag operation(impl_->operating);
    detail::CloseDeferredModules(impl_->deferredModules, "UnloadAll", impl_->journal.get());
    if (type.empty()) {
        // Runs from the back, so an erase never shifts an entry that is still to be visited. With
        // 3 entries the index is 2, 1, 0; with none the test fails at once and the body does not
        // run.
        for (std::uint64_t index = Count(); index-- > 0;) {
            Unload(index);
        }
        return;
    }
    for (std::uint64_t index = Count(); index-- > 0;) {
        const PluginLib* record = impl_->items[index].lib;
        // A record without plugins would otherwise pass the comparison below as 0 == 0 and be
        // unloaded for any type.
        if (record == nullptr || record->PluginCount() == 0) {
            continue;
        }
        const std::size_t matching = CountPluginsOfType(*record, type);
        // A module goes only when all its plugins are of the type: with 3 plugins of which 2
        // match, it stays loaded.
        if (record->PluginCount() == matching) {
            // Logged before the unload, which takes both the path and the record away.
            Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "UnloadAll", "PluginManager unloading %s (%zu plugins)",
                    impl_->items[index].info.path.c_str(), record->PluginCount());
            Unload(index);
        }
    }
}

// ---- The crash journal ----

void PluginManager::SetCrashJournal(const std::string& path, unsigned strikes) {
    impl_->RefuseJournalChangeDuringOperation("SetCrashJournal");
    // The old journal is closed before the new one is opened, which matters when both have the
    // same path. If opening throws, no journal is left in place.
    impl_->journal.reset();
    if (path.empty()) {
        return;
    }
    // Kept in a local until its warnings are logged, and installed only then.
    auto opened = std::make_unique<CrashJournal>(path, strikes);
    for (const std::string& warning : opened->Warnings()) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "SetCrashJournal", "%s", warning.c_str());
    }
    impl_->journal = std::move(opened);
}

std::vector<std::string> PluginManager::QuarantinedPlugins() const {
    return impl_->journal != nullptr ? impl_->journal->QuarantinedPaths() : std::vector<std::string>();
}

void PluginManager::ForgivePlugin(const std::string& path) {
    impl_->RefuseJournalChangeDuringOperation("ForgivePlugin");
    if (impl_->journal == nullptr) {
        ORV_THROW(StatusNotFound, "ForgivePlugin", "No crash journal is open to forgive '%s' in", path.c_str());
    }
    // The path goes to the journal as the caller gave it.
    impl_->journal->Forgive(path);
}

std::vector<CrashJournalEntry> PluginManager::CrashJournalEntries() const {
    std::vector<CrashJournalEntry> entries;
    const CrashJournal* held = impl_->journal.get();
    if (held == nullptr) {
        return entries;
    }
    for (const journal::Entry& entry : held->Entries()) {
        CrashJournalEntry shown;
        shown.path = entry.path;
        shown.loadDeaths = entry.loadDeaths;
        // The step and the cause are given only where deaths were counted; with 0 deaths both
        // texts are empty. The same holds for unloading below.
        shown.loadStep = entry.loadDeaths != 0 ? journal::Step_Text(entry.load.step) : "";
        shown.loadCause = entry.loadDeaths != 0 ? journal::Cause_Text(entry.load) : "";
        shown.unloadDeaths = entry.unloadDeaths;
        shown.unloadStep = entry.unloadDeaths != 0 ? journal::Step_Text(entry.unload.step) : "";
        shown.unloadCause = entry.unloadDeaths != 0 ? journal::Cause_Text(entry.unload) : "";
        // Only deaths while loading count towards quarantine: with 3 strikes, an entry with 3 load
        // deaths is quarantined, while one with 2 load deaths and 5 unload deaths is not.
        shown.quarantined = entry.loadDeaths >= held->Strikes();
        if (entry.probeStep != journal::Step::None) {
            shown.probeStep = journal::Step_Text(entry.probeStep);
        }
        shown.unprobedDeaths = entry.unprobedDeaths;
        const std::optional<journal::Mark>& lastRun = held->LastRun();
        // The last run left at most one mark, so its step and cause go to the entry with the same
        // path, and the other entries keep their defaults.
        if (lastRun && lastRun->path == entry.path) {
            shown.lastRunStep = journal::Step_Text(lastRun->step);
            shown.lastRunCause = journal::Cause_Text({lastRun->step, lastRun->cause, lastRun->signal});
        }
        entries.push_back(std::move(shown));
    }
    return entries;
}

// ---- Host information ----

void PluginManager::SetHostAppVersion(std::string version) {
    // Only stored and logged here. Plugins get the value when SetHostInfoByFunction is next
    // called, so a module that was told earlier does not learn of a change.
    impl_->hostAppVersion = std::move(version);
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "SetHostAppVersion", "Host app version set to %s.",
            impl_->hostAppVersion.c_str());
}

void PluginManager::SetHostAppReleaseType(std::string releaseType) {
    impl_->hostAppReleaseType = std::move(releaseType);
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "SetHostAppReleaseType", "Host app release type set to %s.",
            impl_->hostAppReleaseType.c_str());
}

void PluginManager::SetHostInfoByFunction(HostInfoFunction function) {
    if (function == nullptr) {
        throw std::invalid_argument("PluginManager::SetHostInfoByFunction: null host information function");
    }
    // Built anew for each call from the values held now; one that was never set is passed as an
    // empty string. The object ends with this call, so a function that needs the information later
    // must copy it.
    const PluginHostInfo info{impl_->hostAppVersion, impl_->hostAppReleaseType};
    function(info);
}

}  // namespace OrvPlugin
