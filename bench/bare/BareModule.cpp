// The cheapest plugin module a host could load: the same four entry points
// as a plugin of the library, one object made with `new`, and nothing linked
// but the C++ runtime. The bare floor measures what bringing such modules
// into a process costs with no plugin library at all.
#include "BarePlugin.h"

#ifndef BENCH_PLUGIN_NAME
#error "BENCH_PLUGIN_NAME names the module"
#endif

namespace {

class BenchPlugin final : public bare::Plugin {
public:
    const char* Type() override { return "BenchPlugin"; }
};

// What the host handed over, so the call does real work like a plugin's.
bool hostInfoReceived = false;

}  // namespace

BARE_ENTRY const char* OrvPlugin_HostVersion() {
    return bare::HostVersionText;
}

BARE_ENTRY int OrvPlugin_SetHostInfo(const bare::HostInfo& info) {
    hostInfoReceived = info.hostAppVersion != nullptr && info.hostAppVersion[0] != '\0';
    return 0;
}

BARE_ENTRY int OrvPlugin_Create(bare::Plugin** plugin) {
    *plugin = new BenchPlugin;
    return 0;
}

BARE_ENTRY void OrvPlugin_Destroy() {
    hostInfoReceived = false;
}
