// A minimal host: load the plugin directory, list what came in, read the
// sensors; with --watch, take in plugin updates for a while as they come.
#include "ExampleInterfaces.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// LoadAll and LoadEarlyPlugins throw when the plugin directory cannot be
// listed; a missing one is the usual first-run mistake, so say what to do.
int ReportUnlistedDirectory(const Orv::Exception& e) {
    char directory[4096] = "";
    if (qDirectory_Plugin(directory, sizeof directory) != StatusOk) {
        std::snprintf(directory, sizeof directory, "(unknown)");
    }
    if (e.Status() == StatusNotFound) {
        std::fprintf(stderr,
                     "The plugin directory %s does not exist.\n"
                     "Create it (mkdir -p %s; the package liborvplugin1 makes the built-in one) and put the "
                     "plugin modules there, or name another directory as the first argument.\n",
                     directory, directory);
    } else {
        std::fprintf(stderr, "The plugin directory %s cannot be listed: %s\n", directory, e.what());
    }
    return 2;
}

void ReadSensors(const OrvPlugin::PluginManager& manager) {
    for (unsigned long long i = 0; i < manager.Count(); ++i) {
        const OrvPlugin::PluginLib* library = manager.At(i);
        if (library == nullptr) {
            continue;
        }
        std::printf("#%llu %s (%s)\n", i, library->Name(), manager.InfoAt(i).path.c_str());
        // The type text says which interface a plugin implements.
        for (const auto& plugin : library->PluginsByType(Example::SensorType)) {
            const auto sensor = std::static_pointer_cast<Example::ISensor>(plugin);
            std::printf("  %s: %.1f %s\n", sensor->Name(), sensor->Read(), sensor->Unit());
        }
    }  // every plugin reference is gone here, before the manager unloads or replaces the modules
}

void PrintChanged(const char* what, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::printf("%s: %s\n", what, path.c_str());
    }
}

// The host's own loop: it sleeps in poll until the plugin directory changes
// (a real host polls its other descriptors in the same call), then takes the
// change in with Refresh, which reads the watch empty again.
void FollowUpdates(OrvPlugin::PluginManager& manager, int seconds) {
    const int watch = manager.WatchDescriptor();
    if (watch < 0) {
        return;  // the warning says why; a host would call Refresh on a timer instead
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        pollfd watched{watch, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        if (poll(&watched, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        try {
            const OrvPlugin::PluginRefresh refresh = manager.Refresh(OrvPlugin::CheckMinimum);
            PrintChanged("added", refresh.added);
            PrintChanged("updated", refresh.updated);
            PrintChanged("removed", refresh.removed);
            PrintChanged("not taken in (see the log)", refresh.failed);
        } catch (const Orv::Exception& e) {
            std::fprintf(stderr, "The plugin directory cannot be listed: %s\n", e.what());
        }
        ReadSensors(manager);
    }
}

}  // namespace

// orvplugin-example-host [DIRECTORY [--watch SECONDS]]
int main(int argc, char** argv) {
    if (argc > 1 && qDirectory_SetPlugin(argv[1]) != StatusOk) {
        std::fprintf(stderr, "cannot use %s as the plugin directory\n", argv[1]);
        return 2;
    }
    // Standard error gets warnings and errors; progress records stay out.
    Orv::Logging::SetDefaultSinkLevel(Orv::Logging::LogWarning);
    OrvPlugin::PluginManager manager;
    manager.SetHostAppVersion("2.4.0");
    manager.SetHostAppReleaseType("example");
    manager.LoadEvent().push_back([](const OrvPlugin::PluginLib& library, OrvPlugin::PluginLibEvent event) {
        std::printf("%s: %s\n", event == OrvPlugin::Loaded ? "loaded" : "unloading", library.Name());
    });

    bool allLoaded = false;
    try {
        manager.LoadEarlyPlugins();  // early plugins first: their start-up code runs before the others load
        allLoaded = manager.LoadAll(OrvPlugin::CheckMinimum);  // a file that fails is in the log
    } catch (const Orv::Exception& e) {
        return ReportUnlistedDirectory(e);
    }

    ReadSensors(manager);
    if (argc > 3 && std::strcmp(argv[2], "--watch") == 0) {
        FollowUpdates(manager, std::atoi(argv[3]));
    }
    return allLoaded ? 0 : 1;
}
