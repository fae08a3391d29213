// The bare floor: the host of the bare modules. Like the floor host it lists
// the plugin directory, opens every plugin file with RTLD_NOW | RTLD_LOCAL,
// finds the four entry points, compares the version text, hands over the
// host information, calls create and asks the object its type; at the end it
// calls destroy, deletes the object and closes the module, newest first. It
// links nothing but the C++ runtime.
#include "BarePlugin.h"
#include "../hosts/HostReport.h"
#include "../hosts/PluginName.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Module {
    void* handle;
    bare::Plugin* plugin;
    bare::DestroyFunction destroy;
};

template <typename Function>
Function Find(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    Function function = nullptr;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

void CloseNewestFirst(std::vector<Module>& modules) {
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        if (it->destroy != nullptr) {
            it->destroy();
        }
        delete it->plugin;
        dlclose(it->handle);
    }
    modules.clear();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return bench::Fail("usage", "bench_bare <plugin directory>");
    }
    const auto start = bench::Clock::now();
    const std::string directory = argv[1];
    std::vector<Module> modules;

    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return bench::Fail("opendir", std::strerror(errno));
    }
    int failed = 0;
    while (const dirent* entry = readdir(listing)) {
        if (!bench::IsPluginName(entry->d_name)) {
            continue;
        }
        const std::string path = directory + '/' + entry->d_name;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            failed = bench::Fail("dlopen", dlerror());
            break;
        }
        const auto version = Find<bare::HostVersionFunction>(handle, "OrvPlugin_HostVersion");
        const auto setHostInfo = Find<bare::HostInfoFunction>(handle, "OrvPlugin_SetHostInfo");
        const auto create = Find<bare::CreateFunction>(handle, "OrvPlugin_Create");
        const auto destroy = Find<bare::DestroyFunction>(handle, "OrvPlugin_Destroy");
        if (version == nullptr || std::strcmp(version(), bare::HostVersionText) != 0 || create == nullptr) {
            dlclose(handle);
            failed = bench::Fail("entry points or version", path.c_str());
            break;
        }
        if (setHostInfo != nullptr) {
            const bare::HostInfo info{bench::HostAppVersion, bench::HostAppReleaseType};
            setHostInfo(info);
        }
        bare::Plugin* plugin = nullptr;
        if (create(&plugin) != 0 || plugin == nullptr) {
            dlclose(handle);
            failed = bench::Fail("create", path.c_str());
            break;
        }
        modules.push_back({handle, plugin, destroy});
    }
    closedir(listing);

    const std::size_t loaded = modules.size();
    std::size_t plugins = 0;
    for (const Module& module : modules) {
        plugins += std::strcmp(module.plugin->Type(), "BenchPlugin") == 0;
    }
    CloseNewestFirst(modules);
    if (failed != 0) {
        return failed;
    }
    return bench::Report(loaded, plugins, start);
}
