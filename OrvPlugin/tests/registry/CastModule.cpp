// A plugin module whose plugin implements the host's IGreeter. Built with
// hidden visibility and opened with RTLD_LOCAL, so that the host can reach
// the plugin's interface only through type information shared with it.
#include "HostGreeter.h"

#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <qApi/qApi.h>

#include <memory>
#include <typeinfo>

namespace {

class Greeter : public HostApp::IGreeter {
public:
    const char* Type() override { return "Greeter"; }
    const char* Greet() override { return "hello from the module"; }
};

}  // namespace

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** lib) {
    OrvPlugin::PluginLib* record = OrvPlugin::PluginLib::Create("CastModule", 0x01000000);
    *lib = record;
    record->AddPlugin(std::make_shared<Greeter>());
    return StatusOk;
}

// The IPlugin type information this module sees; the host compares it with
// its own.
ORVPLUGIN_ENTRY const std::type_info* CastModule_PluginTypeInfo() {
    return &typeid(OrvPlugin::IPlugin);
}
