// The catalogue of the plugin directory, against the library host's LoadAll
// over the same files (bench/manifest-cost): the plugin directory set, a
// manager made, Catalogue under CheckMinimum, every entry looked at, and the
// manager destroyed. It reports the loadable files as loaded and the offers
// of their manifests as plugins.
#include "HostReport.h"

#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        return bench::Fail("usage", "bench_catalogue <plugin directory>");
    }
    const auto start = bench::Clock::now();
    if (qDirectory_SetPlugin(argv[1]) != StatusOk) {
        return bench::Fail("qDirectory_SetPlugin", qError_Reason());
    }
    std::size_t loadable = 0;
    std::size_t offers = 0;
    try {
        const OrvPlugin::PluginManager manager;
        for (const OrvPlugin::PluginCatalogueEntry& entry : manager.Catalogue(OrvPlugin::CheckMinimum)) {
            if (!entry.loadable) {
                return bench::Fail("Catalogue", entry.reason.c_str());
            }
            ++loadable;
            offers += entry.manifest ? entry.manifest->plugins.size() : 0;
        }
    } catch (const std::exception& e) {
        return bench::Fail("exception", e.what());
    }
    return bench::Report(loadable, offers, start);
}
