// The floor: what a host does with no manager at all. It lists the plugin
// directory, opens every plugin file with the dynamic linker, finds the four
// entry points, compares the version text, hands over the host information,
// calls create, and at the end calls destroy, destroys the record and closes
// the module, newest first.
#include "HostReport.h"
#include "PluginName.h"

#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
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
        PluginLib::Destroy(it->record);
        dlclose(it->handle);
    }
    modules.clear();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return bench::Fail("usage", "bench_floor <plugin directory>");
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
        const auto version = Find<HostVersionFunction>(handle, "OrvPlugin_HostVersion");
        const auto setHostInfo = Find<HostInfoFunction>(handle, "OrvPlugin_SetHostInfo");
        const auto create = Find<CreateFunction>(handle, "OrvPlugin_Create");
        const auto destroy = Find<DestroyFunction>(handle, "OrvPlugin_Destroy");
        if (version == nullptr || std::strcmp(version(), HostVersionText) != 0 || create == nullptr) {
            dlclose(handle);
            failed = bench::Fail("entry points or version", path.c_str());
            break;
        }
        if (setHostInfo != nullptr) {
            const PluginHostInfo info{bench::HostAppVersion, bench::HostAppReleaseType};
            setHostInfo(info);
        }
        const PluginLib* record = nullptr;
        if (create(&record) != StatusOk || record == nullptr) {
            dlclose(handle);
            failed = bench::Fail("create", path.c_str());
            break;
        }
        modules.push_back({handle, record, destroy});
    }
    closedir(listing);

    const std::size_t loaded = modules.size();
    std::size_t plugins = 0;
    for (const Module& module : modules) {
        plugins += module.record->PluginCount();
    }
    CloseNewestFirst(modules);
    if (failed != 0) {
        return failed;
    }
    return bench::Report(loaded, plugins, start);
}
