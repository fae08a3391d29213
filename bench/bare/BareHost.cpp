// The bare floor: the host of the bare modules. Like the floor host it lists
// the plugin directory, opens every plugin file with RTLD_NOW | RTLD_LOCAL,
// finds the four entry points, compares the version text, hands over the
// host information, calls create and asks the object its type; at the end it
// calls destroy, deletes the object and closes the module, newest first. It
// links nothing but the C++ runtime.
#include "BarePlugin.h"
#include "../hosts/ManagerlessHost.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Module {
    void* handle;
    bare::Plugin* plugin;
    bare::DestroyFunction destroy;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return bench::Fail("usage", "bench_bare <plugin directory>");
    }
    const auto start = bench::Clock::now();
    const std::string directory = argv[1];
    std::vector<Module> modules;

    const int failed = bench::OpenEveryPlugin(directory, [&](void* handle, const std::string& path) {
        const auto version = bench::Find<bare::HostVersionFunction>(handle, "OrvPlugin_HostVersion");
        const auto setHostInfo = bench::Find<bare::HostInfoFunction>(handle, "OrvPlugin_SetHostInfo");
        const auto create = bench::Find<bare::CreateFunction>(handle, "OrvPlugin_Create");
        const auto destroy = bench::Find<bare::DestroyFunction>(handle, "OrvPlugin_Destroy");
        if (version == nullptr || std::strcmp(version(), bare::HostVersionText) != 0 || create == nullptr) {
            dlclose(handle);
            return bench::Fail("entry points or version", path.c_str());
        }
        if (setHostInfo != nullptr) {
            const bare::HostInfo info{bench::HostAppVersion, bench::HostAppReleaseType};
            setHostInfo(info);
        }
        bare::Plugin* plugin = nullptr;
        if (create(&plugin) != 0 || plugin == nullptr) {
            dlclose(handle);
            return bench::Fail("create", path.c_str());
        }
        modules.push_back({handle, plugin, destroy});
        return 0;
    }, bench::ReadAheadWindow());

    const std::size_t loaded = modules.size();
    std::size_t plugins = 0;
    for (const Module& module : modules) {
        plugins += std::strcmp(module.plugin->Type(), "BenchPlugin") == 0;
    }
    bench::CloseNewestFirst(modules, [](Module& module) { delete module.plugin; });
    if (failed != 0) {
        return failed;
    }
    return bench::Report(loaded, plugins, start);
}
