// The floor: what a host does with no manager at all. It lists the plugin
// directory, opens every plugin file with the dynamic linker, finds the four
// entry points, compares the version text, hands over the host information,
// calls create, and at the end calls destroy, destroys the record and closes
// the module, newest first.
#include "ManagerlessHost.h"

#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace OrvPlugin;

struct Module {
    void* handle;
    const PluginLib* record;
    DestroyFunction destroy;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return bench::Fail("usage", "bench_floor <plugin directory>");
    }
    const auto start = bench::Clock::now();
    const std::string directory = argv[1];
    std::vector<Module> modules;

    const int failed = bench::OpenEveryPlugin(directory, [&](void* handle, const std::string& path) {
        const auto version = bench::Find<HostVersionFunction>(handle, "OrvPlugin_HostVersion");
        const auto setHostInfo = bench::Find<HostInfoFunction>(handle, "OrvPlugin_SetHostInfo");
        const auto create = bench::Find<CreateFunction>(handle, "OrvPlugin_Create");
        const auto destroy = bench::Find<DestroyFunction>(handle, "OrvPlugin_Destroy");
        if (version == nullptr || std::strcmp(version(), HostVersionText) != 0 || create == nullptr) {
            dlclose(handle);
            return bench::Fail("entry points or version", path.c_str());
        }
        if (setHostInfo != nullptr) {
            const PluginHostInfo info{bench::HostAppVersion, bench::HostAppReleaseType};
            setHostInfo(info);
        }
        const PluginLib* record = nullptr;
        if (create(&record) != StatusOk || record == nullptr) {
            dlclose(handle);
            return bench::Fail("create", path.c_str());
        }
        modules.push_back({handle, record, destroy});
        return 0;
    });

    const std::size_t loaded = modules.size();
    std::size_t plugins = 0;
    for (const Module& module : modules) {
        plugins += module.record->PluginCount();
    }
    bench::CloseNewestFirst(modules, [](Module& module) { PluginLib::Destroy(module.record); });
    if (failed != 0) {
        return failed;
    }
    return bench::Report(loaded, plugins, start);
}
