// A plugin module that allocates at every step a real plugin takes: it keeps
// the host information, builds a record with a long name, two plugin objects
// and one foundation assembly. Built under several names from this one file.
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <memory>
#include <string>
#include <utility>

namespace {

class FixturePlugin final : public OrvPlugin::IPlugin {
public:
    const char* Type() override { return FIXTURE_PLUGIN_TYPE; }
};

// Kept for the module's lifetime; released when the module is closed.
std::string hostAppVersion;
std::string hostAppReleaseType;
int destroyCalls = 0;

}  // namespace

ORVPLUGIN_ENTRY const char* OrvPlugin_HostVersion() {
    return OrvPlugin::HostVersionText;
}

ORVPLUGIN_ENTRY int OrvPlugin_SetHostInfo(const OrvPlugin::PluginHostInfo& info) {
    hostAppVersion = info.hostAppVersion;
    hostAppReleaseType = info.hostAppReleaseType;
    return 0;
}

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** out) {
    OrvPlugin::PluginLib* record = OrvPlugin::PluginLib::Create(FIXTURE_LIBRARY_NAME, 0x01020304u);
    // Handed over at once: the host destroys it also when a later step throws.
    *out = record;
    record->AddPlugin(std::make_shared<FixturePlugin>());
    record->AddPlugin(std::make_shared<FixturePlugin>());
    Orv::Object<void*> assembly;
    const qStatus status =
        qArrayList_Construct(assembly.Receive(), qItemType_String, 0, qAllocator_Application());
    if (status != StatusOk) {
        return status;
    }
    record->AddAssembly(std::move(assembly));
    return StatusOk;
}

ORVPLUGIN_ENTRY void OrvPlugin_Destroy() {
    ++destroyCalls;
}

// How often the host called the destroy entry point since the module was opened.
ORVPLUGIN_ENTRY int FixturePlugin_DestroyCalls() {
    return destroyCalls;
}
