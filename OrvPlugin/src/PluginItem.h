// One registry entry: the module handle, the record its create function
// built, and the descriptive texts. Entries are moved, never copied, and the
// record always goes before the module that made it.
#pragma once

#include "platform/FileStatus.h"

#include <OrvApi/Object.h>
#include <OrvPlugin/PluginManager.h>

namespace OrvPlugin {

struct PluginItem {
    Orv::Object<void*> library;
    const PluginLib* lib = nullptr;
    PluginInfo info;
    // The file as it was just before its module was opened, for Refresh to
    // tell whether it was replaced or changed since; not stamped when it
    // came from no file, or its status could not be taken.
    qapi::FileStamp stamp;
    bool stamped = false;

    PluginItem() = default;
    // Takes the handle and the record; the texts move too, so that growing
    // the registry's storage cannot fail half-way and split an entry.
    PluginItem(PluginItem&& other) noexcept;
    // Destroys the record, releases the handle (dispose 1; a failure throws
    // "operator=" and leaves this entry without record and handle), then
    // takes the source's handle, record and texts.
    PluginItem& operator=(PluginItem&& other);
    // Destroys the record, then resets the handle (dispose 0); a failure is
    // logged, never thrown.
    ~PluginItem();

    PluginItem(const PluginItem&) = delete;
    PluginItem& operator=(const PluginItem&) = delete;
};

}  // namespace OrvPlugin
