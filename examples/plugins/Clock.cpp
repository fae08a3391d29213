// An early plugin (its file name carries the inner extension "x"): a host
// opens it with LoadEarlyPlugins before it loads anything else, so its
// start-up code runs first. Here that code fixes the time base that later
// readings are measured from. LoadAll loads every plugin file, early ones
// included, so the module also has the entry points and registers an
// uptime sensor.
#include "ExampleInterfaces.h"

#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <chrono>
#include <memory>
#include <new>

namespace {

// Set when the module is opened, whether early or by LoadAll: the dynamic
// linker initialises it once per mapping.
const std::chrono::steady_clock::time_point moduleOpened = std::chrono::steady_clock::now();

class Uptime final : public Example::ISensor {
public:
    const char* Name() const override { return "uptime"; }
    const char* Unit() const override { return "s"; }
    double Read() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - moduleOpened).count();
    }
};

}  // namespace

ORVPLUGIN_HOST_VERSION(OrvPlugin::HostVersionText)

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    try {
        OrvPlugin::PluginLib* library = OrvPlugin::PluginLib::Create("Boot clock", 0x01000000);  // 1.0.0.0
        *record = library;
        library->AddPlugin(std::make_shared<Uptime>());
        return StatusOk;
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    }
}
