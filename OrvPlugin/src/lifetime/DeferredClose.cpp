// Closing a module later than its unload, when the host still holds plugin
// references into it, or never, when it still holds them at the manager's end.
#include "lifetime/DeferredClose.h"

#include "journal/CrashJournal.h"
#include "ManagerInternals.h"

#include <OrvApi/Logging.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

namespace OrvPlugin {

using Orv::Logging::LogInfo;
using Orv::Logging::LogWarning;
using Orv::Logging::Orv_Log;

namespace {

// Expired alone is not enough: the reference that went last may still be
// running the plugin's destructor on another thread. A reference the module
// made itself reports nothing; for it, expired is all there is to know.
bool IsStillReferenced(const EscapedPlugin& plugin) {
    return !plugin.releases->AllReleased() || !plugin.plugin.expired();
}

// The host's copies of the record's reference and of the one handed out,
// and the module's own references besides those the library's hold.
std::size_t OutsideReferencesTo(const EscapedPlugin& plugin) {
    const std::size_t moduleOwn = static_cast<std::size_t>(plugin.plugin.use_count());
    const std::size_t library = plugin.releases->Unreleased();
    return static_cast<std::size_t>(plugin.stored.use_count()) + plugin.releases->HandedOutCopies() +
           (moduleOwn > library ? moduleOwn - library : 0);
}

}  // namespace

bool DeferredModule::StillReferenced() const {
    return std::any_of(escaped.begin(), escaped.end(),
                       [](const EscapedPlugin& plugin) { return IsStillReferenced(plugin); });
}

std::size_t DeferredModule::OutsideReferences() const {
    std::size_t references = 0;
    for (const EscapedPlugin& plugin : escaped) {
        references += OutsideReferencesTo(plugin);
    }
    return references;
}

namespace {

// A module kept for the rest of the process. The list is never destroyed:
// a host may drop its last reference during its own static destruction,
// which runs in no order against the library's.
struct KeptModule {
    Orv::Object<void*> library;
    KeptModule* next;
};

// Lock-free, because two managers may end on two threads at once; reachable
// from here, so that leak checkers see the kept modules as held, not lost.
std::atomic<KeptModule*> keptForProcess{nullptr};

void KeepForProcess(Orv::Object<void*> library) {
    auto* kept = new KeptModule{std::move(library), keptForProcess.load(std::memory_order_relaxed)};
    while (!keptForProcess.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
    }
}

// "its plugin of type "a" is" or "its plugins of type "a", "b" are": each
// escaped plugin's type once, in record order.
std::string DescribeEscaped(const std::vector<std::string>& types, std::size_t escaped) {
    std::string text = escaped == 1 ? "its plugin of type " : "its plugins of type ";
    std::vector<std::string> named;
    for (const std::string& type : types) {
        if (std::find(named.begin(), named.end(), type) != named.end()) {
            continue;
        }
        text += (named.empty() ? "\"" : ", \"") + type + "\"";
        named.push_back(type);
    }
    return text + (escaped == 1 ? " is" : " are");
}

void Close(DeferredModule& module, const char* operation) {
    // The plugins' control blocks were made in the module: the last weak
    // reference to one calls its code.
    module.escaped.clear();
    try {
        module.library.Reset();
    } catch (const std::exception& e) {
        detail::LogCaughtException(__LINE__, operation, e);
    }
}

void LogKeptForProcess(const char* path, const std::string& plugins, std::size_t references) {
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "~PluginManager",
            "%s stays loaded for the rest of the process: %s still referenced from outside the plugin library "
            "(outside references: %zu)",
            path, plugins.c_str(), references);
}

}  // namespace

namespace detail {

std::optional<DeferredModule> HoldModule(PluginItem& entry, std::size_t first, std::vector<DeferredModule>& deferred) {
    const PluginLib& record = *entry.lib;
    const std::size_t count = record.PluginCount();
    DeferredModule held;
    std::vector<std::string> types;
    for (std::size_t index = first; index < count; ++index) {
        const std::shared_ptr<IPlugin>& plugin = record.PluginAt(index);
        if (ReferencedBesidesRecord(plugin)) {
            const char* type = plugin->Type();
            types.emplace_back(type != nullptr ? type : "");
            const ReleaseGuard& guard = PluginReleases::GuardOf(plugin);
            held.escaped.push_back(EscapedPlugin{plugin, guard.Releases(), guard.Plugin()});
        }
    }
    held.plugins = DescribeEscaped(types, held.escaped.size());
    held.path = entry.info.path;
    deferred.reserve(deferred.size() + 1);
    held.library = std::move(entry.library);
    return held;
}

void CloseOrDefer(DeferredModule held, std::vector<DeferredModule>& deferred, const char* operation) {
    if (!held.StillReferenced()) {
        Close(held, operation);
        return;
    }
    deferred.push_back(std::move(held));
    const DeferredModule& module = deferred.back();
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, operation,
            "Closing %s put off: %s still referenced from outside the plugin library (outside references: %zu); "
            "the module stays loaded until the last of them is dropped",
            module.path.c_str(), module.plugins.c_str(), module.OutsideReferences());
}

void CloseUnreferencedModules(std::vector<DeferredModule>& deferred, const char* operation, CrashJournal* journal) {
    for (auto module = deferred.begin(); module != deferred.end();) {
        if (module->StillReferenced()) {
            ++module;
            continue;
        }
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, operation,
                "Closing %s, put off until its plugins were no longer referenced", module->path.c_str());
        {
            // A close put off is still a step of that file's unload: a death
            // in it is the file's, as it would have been at the unload.
            const JournalFileScope marking(journal, module->path);
            const JournalStepScope marked(journal, journal::Step::ClosingModule);
            Close(*module, operation);
        }
        module = deferred.erase(module);
    }
}

void KeepReferencedModulesMapped(std::vector<DeferredModule>& deferred, std::vector<PluginItem>& remaining,
                                 CrashJournal* journal) noexcept {
    try {
        CloseUnreferencedModules(deferred, "~PluginManager", journal);
        for (DeferredModule& module : deferred) {
            LogKeptForProcess(module.path.c_str(), module.plugins, module.OutsideReferences());
            KeepForProcess(std::move(module.library));
        }
        deferred.clear();
        // Entries left by an unload that stopped early are destroyed after
        // this, record and then module: a module whose plugins are held
        // besides the record must not go with them.
        for (PluginItem& entry : remaining) {
            if (std::optional<DeferredModule> held = HoldModuleOfReferencedPlugins(entry, deferred)) {
                // Less the record's own reference to each.
                const std::size_t references = held->OutsideReferences() - held->escaped.size();
                LogKeptForProcess(held->path.c_str(), held->plugins, references);
                KeepForProcess(std::move(held->library));
            }
        }
    } catch (const std::exception& e) {
        LogDestructorException(__LINE__, "~PluginManager", e);
    } catch (...) {
        // A plugin's Type() may throw anything; a destructor must not end the host.
        LogDestructorUnknown(__LINE__, "~PluginManager", "an exception of a type not derived from std::exception");
    }
}

}  // namespace detail
}  // namespace OrvPlugin
