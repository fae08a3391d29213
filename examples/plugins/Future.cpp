// A module built for a newer host (9.0.0.0). Under Check Minimum the host
// refuses it right after asking for its version, before any other of its
// code runs; under Allow All it loads. It has neither of the optional entry
// points.
#include "ExampleInterfaces.h"

#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManifest.h>
#include <qApi/qApi.h>

#include <memory>
#include <new>

namespace {

class LightningDistance final : public Example::ISensor {
public:
    const char* Name() const override { return "lightning distance"; }
    const char* Unit() const override { return "km"; }
    double Read() override { return 12.0; }
};

}  // namespace

ORVPLUGIN_HOST_VERSION("9.0.0.0")
ORVPLUGIN_MANIFEST("Lightning detector", "2.0.0.0", "Distance to the nearest lightning strike", "sensor",
                   "lightning distance");

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    try {
        OrvPlugin::PluginLib* library = OrvPlugin::PluginLib::Create("Lightning detector", 0x02000000);  // 2.0.0.0
        *record = library;
        library->AddPlugin(std::make_shared<LightningDistance>());
        return StatusOk;
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    }
}
