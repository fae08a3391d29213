// A plugin module in its smallest form: the host-version and create entry
// points, and a record holding one plugin object.
#include "Greeter.h"

#include <OrvPlugin/PluginManager.h>

#include <exception>
#include <memory>

namespace {

class Greeter final : public Consumer::IGreeter {
public:
    const char* Type() override { return Consumer::GreeterType; }
    const char* Greeting() override { return "Hello from a plugin module built against the installed OrvPlugin"; }
};

struct DestroyRecord {
    void operator()(const OrvPlugin::PluginLib* record) const { OrvPlugin::PluginLib::Destroy(record); }
};

}  // namespace

ORVPLUGIN_HOST_VERSION(OrvPlugin::HostVersionText)

// No exception may cross this C boundary: every failure becomes a status.
ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** result) {
    try {
        std::unique_ptr<OrvPlugin::PluginLib, DestroyRecord> record(
            OrvPlugin::PluginLib::Create("Consumer greeter", 0x01020304u));
        record->AddPlugin(std::make_shared<Greeter>());
        *result = record.release();
        return StatusOk;
    } catch (const std::exception&) {
        return StatusError;
    }
}
