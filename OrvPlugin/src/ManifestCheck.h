// Holding what a module's record holds against what its manifest declared.
#pragma once

#include "ManifestFormat.h"
#include "journal/CrashJournal.h"

#include <OrvPlugin/PluginLib.h>

#include <string>

namespace OrvPlugin::detail {

// One warning record (operation "Load") per difference between `record`,
// which the module at `path` just created, and its manifest: another name,
// another version, a plugin object whose type the manifest does not list, a
// listed type that no object has. The record decides what is registered,
// so nothing is refused. Asks each plugin object its type, module code run
// through `module` (an address in it) under the journal's Create step.
void WarnOfManifestMismatches(const std::string& path, const manifest::ManifestView& manifest,
                              const PluginLib& record, CrashJournal* journal, const void* module);

}  // namespace OrvPlugin::detail
