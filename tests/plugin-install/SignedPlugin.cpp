// The smallest plugin module that a host loads: one record, one plugin.
#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>

#include <memory>
#include <new>

namespace {

class Probe : public OrvPlugin::IPlugin {
public:
    // A string literal, so the returned pointer stays valid for as long as the module is loaded.
    const char* Type() override { return "probe"; }
};

}  // namespace

ORVPLUGIN_HOST_VERSION(OrvPlugin::HostVersionText)

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    try {
        OrvPlugin::PluginLib* library = OrvPlugin::PluginLib::Create("Signed probe", 0x01000000);
        *record = library;
        library->AddPlugin(std::make_shared<Probe>());
        return StatusOk;
    } catch (const std::bad_alloc&) {
        // Running out of memory leaves this C entry point as a status code, since its caller
        // receives an int.
        return StatusOutOfMemory;
    }
}
