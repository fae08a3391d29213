// A plugin module with the usual entry points, compiled for another
// architecture than the tests run on: loading it must fail before any of
// its code could run, with a reason that names both machines.
#include <OrvPlugin/Export.h>

namespace OrvPlugin {
class PluginLib;
}

ORVPLUGIN_ENTRY const char* OrvPlugin_HostVersion() {
    return "8.5.62.52";
}

// Never reached: this module cannot be opened where it is handed over.
ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    *record = nullptr;
    return 0;
}
