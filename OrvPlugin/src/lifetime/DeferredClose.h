// Modules whose close waits for the host to drop the plugin references it
// kept past an unload. A plugin object's code, down to its destructor, lives
// in its module: closing the module under a live reference would turn the
// host's next call through it, or just dropping it, into a jump to unmapped
// memory.
#pragma once

#include "PluginItem.h"
#include "lifetime/PluginRelease.h"

#include <OrvApi/Object.h>
#include <OrvPlugin/PluginLib.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OrvPlugin {

class CrashJournal;

/// A plugin of a record being unloaded that was referenced besides the record.
struct EscapedPlugin {
    // The record's reference, copied by hosts through PluginAt.
    std::weak_ptr<IPlugin> stored;
    // Every reference the library made for the plugin reports here, from
    // whatever thread drops it, once its release has returned.
    std::shared_ptr<const detail::PluginReleases> releases;
    // The module's own reference, which the module itself may have copied.
    std::weak_ptr<IPlugin> plugin;
};

/// A module taken out of an entry being unloaded because its plugins were
/// still referenced from outside the record. It is closed once every
/// escaped plugin has gone and its release has returned. Only the manager's
/// thread touches it; other threads only let go of references.
struct DeferredModule {
    Orv::Object<void*> library;
    // After the library, so that they go first: a plugin's control block is
    // the module's code, and so is releasing the last weak reference to it.
    std::vector<EscapedPlugin> escaped;
    std::string path;
    // What the warnings name, read while the record still lived, so that
    // later no module code runs just to describe it.
    std::string plugins;

    bool StillReferenced() const;
    std::size_t OutsideReferences() const;
};

namespace detail {

// Takes the module handle out of `entry`, with weak references to the
// plugins held besides the record, starting at plugin `first`, the first
// such one. Makes room for one more on `deferred` first, so that putting the
// module off later cannot fail.
std::optional<DeferredModule> HoldModule(PluginItem& entry, std::size_t first, std::vector<DeferredModule>& deferred);

// Just before the entry is destroyed during an unload: HoldModule when a
// plugin of its record is held besides the record; otherwise (and for an
// entry without module or record) leaves the entry as it is and allocates
// nothing, having read two reference counts per plugin.
inline std::optional<DeferredModule> HoldModuleOfReferencedPlugins(PluginItem& entry,
                                                                   std::vector<DeferredModule>& deferred) {
    if (!entry.library || entry.lib == nullptr) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < entry.lib->PluginCount(); ++index) {
        if (ReferencedBesidesRecord(entry.lib->PluginAt(index))) {
            return HoldModule(entry, index, deferred);
        }
    }
    return std::nullopt;
}

// After the entry's record is gone: closes `held` when nothing holds its
// plugins any more (they were reachable only from the record); otherwise
// logs one warning under `operation` and keeps it on `deferred`.
void CloseOrDefer(DeferredModule held, std::vector<DeferredModule>& deferred, const char* operation);

// Closes, oldest first, each deferred module whose plugins have all gone,
// each close marked in `journal` (when there is one) under the module's path.
void CloseUnreferencedModules(std::vector<DeferredModule>& deferred, const char* operation, CrashJournal* journal);

// The check that every registry operation makes first; nothing but a size
// test while no module is deferred.
inline void CloseDeferredModules(std::vector<DeferredModule>& deferred, const char* operation,
                                 CrashJournal* journal) {
    if (!deferred.empty()) {
        CloseUnreferencedModules(deferred, operation, journal);
    }
}

// At the manager's destruction, after its unload: closes what can be
// closed, and keeps every module whose plugins are still referenced, from
// `deferred` or from the entries still registered, mapped for the rest of
// the process, with a warning each. Never throws.
void KeepReferencedModulesMapped(std::vector<DeferredModule>& deferred, std::vector<PluginItem>& remaining,
                                 CrashJournal* journal) noexcept;

}  // namespace detail
}  // namespace OrvPlugin
