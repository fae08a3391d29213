// --list: the plugin directory's catalogue, each file judged as a load would
// judge it, with what its manifest says it offers, and no plugin's code run.
#pragma once

#include "Options.h"

#include <OrvPlugin/PluginManager.h>

#include <string>
#include <vector>

namespace Inspect {

struct CatalogueReport {
    std::string directory;
    OrvPlugin::PluginLoadPolicy policy = OrvPlugin::CheckMinimum;
    std::vector<OrvPlugin::PluginCatalogueEntry> entries;
    std::vector<std::string> problems;  // the directory could not be used or listed

    // Every file is loadable.
    bool Passed() const;
};

CatalogueReport ListCatalogue(const Options& options);
std::string CatalogueText(const CatalogueReport& report);
std::string CatalogueJson(const CatalogueReport& report);

}  // namespace Inspect
