// A minimal host: load the plugin directory, list what came in, read the sensors.
#include "ExampleInterfaces.h"

#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    if (argc > 1 && qDirectory_SetPlugin(argv[1]) != StatusOk) {
        std::fprintf(stderr, "cannot use %s as the plugin directory\n", argv[1]);
        return 2;
    }
    OrvPlugin::PluginManager manager;
    manager.SetHostAppVersion("2.4.0");
    manager.SetHostAppReleaseType("example");
    manager.LoadEvent().push_back([](const OrvPlugin::PluginLib& library, OrvPlugin::PluginLibEvent event) {
        std::printf("%s: %s\n", event == OrvPlugin::Loaded ? "loaded" : "unloading", library.Name());
    });

    manager.LoadEarlyPlugins();  // early plugins first: their start-up code runs before the others load
    const bool allLoaded = manager.LoadAll(OrvPlugin::CheckMinimum);  // failures are in the log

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
    }  // every plugin reference is gone here, before the manager unloads the modules
    return allLoaded ? 0 : 1;
}
