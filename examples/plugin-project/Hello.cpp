// The smallest useful plugin module: one plugin object of type "greeter".
#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <memory>
#include <new>

namespace {

class Greeter final : public OrvPlugin::IPlugin {
public:
    const char* Type() override { return "greeter"; }
};

}  // namespace

ORVPLUGIN_HOST_VERSION(OrvPlugin::HostVersionText)

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    try {
        OrvPlugin::PluginLib* library = OrvPlugin::PluginLib::Create("Hello", 0x01000000);  // 1.0.0.0
        *record = library;  // the host owns it from here on
        library->AddPlugin(std::make_shared<Greeter>());
        return StatusOk;
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    }
}
