// One plugin module source, built into the versions of one plugin that an
// update agent puts into a plugin directory:
//   REFRESH_NAME           the version's name: "<name>: <entry point>" in the
//                          trace, "Refreshed <name>" its record
//   REFRESH_VERSION        the record's version
//   REFRESH_CREATE_STATUS  what OrvPlugin_Create returns (default StatusOk)
//   REFRESH_HOST_VERSION   the host version its own entry point returns, with
//                          no note; without it, the build's note declares it
#include "FixtureTrace.h"

#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>

#include <memory>
#include <string>

#ifndef REFRESH_CREATE_STATUS
#define REFRESH_CREATE_STATUS StatusOk
#endif

FIXTURE_TRACE_MAPPING(REFRESH_NAME)

namespace {

void Trace(const char* what) {
    Fixture::Trace(std::string(REFRESH_NAME) + ": " + what);
}

class RefreshedPlugin : public OrvPlugin::IPlugin {
public:
    const char* Type() override {
        Trace("Type");
        return "refreshed";
    }
};

}  // namespace

#ifdef REFRESH_HOST_VERSION
ORVPLUGIN_ENTRY const char* OrvPlugin_HostVersion() {
    Trace("HostVersion");
    return REFRESH_HOST_VERSION;
}
#endif

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    Trace("Create");
    if (REFRESH_CREATE_STATUS == StatusOk) {
        OrvPlugin::PluginLib* lib = OrvPlugin::PluginLib::Create("Refreshed " REFRESH_NAME, REFRESH_VERSION);
        *record = lib;
        lib->AddPlugin(std::make_shared<RefreshedPlugin>());
    }
    return REFRESH_CREATE_STATUS;
}

ORVPLUGIN_ENTRY void OrvPlugin_Destroy() {
    Trace("Destroy");
}
