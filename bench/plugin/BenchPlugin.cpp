// One benchmark plugin module: a record with one plugin object, and all four
// entry points. Every module is built from this file with its own
// BENCH_PLUGIN_NAME, so that each is a distinct library with its own name.
// With BENCH_NOTED_HOST_VERSION the version entry point comes from
// orvplugin_add_plugin's HOST_VERSION, with its note.
#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <memory>

#ifndef BENCH_PLUGIN_NAME
#error "BENCH_PLUGIN_NAME names the module's record"
#endif

namespace {

class BenchPlugin final : public OrvPlugin::IPlugin {
public:
    const char* Type() override { return "BenchPlugin"; }
};

// What the host handed over, so the call does real work like a plugin's.
bool hostInfoReceived = false;

}  // namespace

#ifndef BENCH_NOTED_HOST_VERSION
ORVPLUGIN_ENTRY const char* OrvPlugin_HostVersion() {
    return OrvPlugin::HostVersionText;
}
#endif

ORVPLUGIN_ENTRY int OrvPlugin_SetHostInfo(const OrvPlugin::PluginHostInfo& info) {
    hostInfoReceived = !info.hostAppVersion.empty();
    return StatusOk;
}

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    std::unique_ptr<OrvPlugin::PluginLib, void (*)(const OrvPlugin::PluginLib*)> made(
        OrvPlugin::PluginLib::Create(BENCH_PLUGIN_NAME, OrvPlugin::HostVersionValue), &OrvPlugin::PluginLib::Destroy);
    made->AddPlugin(std::make_shared<BenchPlugin>());
    *record = made.release();
    return StatusOk;
}

ORVPLUGIN_ENTRY void OrvPlugin_Destroy() {
    hostInfoReceived = false;
}
