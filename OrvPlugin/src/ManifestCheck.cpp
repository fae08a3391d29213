#include "ManifestCheck.h"

#include "ManagerInternals.h"

#include <OrvApi/Logging.h>
#include <qApi/qApi.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace OrvPlugin::detail {

namespace {

using Orv::Logging::LogWarning;
using Orv::Logging::Orv_Log;

std::string VersionText(std::uint32_t version) {
    char text[VersionTextBufferSize];
    return qVersion_Format(version, text, sizeof text) == StatusOk ? text : std::to_string(version);
}

}  // namespace

void WarnOfManifestMismatches(const std::string& path, const manifest::ManifestView& manifest,
                              const PluginLib& record, CrashJournal* journal, const void* module) {
    const char* file = path.c_str();
    if (manifest.libraryName != record.Name()) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                "Plugin %s: its manifest names the library \"%.*s\", its record \"%s\".", file,
                static_cast<int>(manifest.libraryName.size()), manifest.libraryName.data(), record.Name());
    }
    // The manifest's version is NUL-terminated where it lies.
    std::uint32_t declared = 0;
    if (qVersion_Parse(&declared, manifest.libraryVersion.data()) != StatusOk || declared != record.Version()) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                "Plugin %s: its manifest gives the version %.*s, its record %s.", file,
                static_cast<int>(manifest.libraryVersion.size()), manifest.libraryVersion.data(),
                VersionText(record.Version()).c_str());
    }
    std::vector<std::string> types;
    CallIntoModule(journal, journal::Step::Create, module, [&] {
        for (std::size_t index = 0; index < record.PluginCount(); ++index) {
            types.emplace_back(record.PluginAt(index)->Type());
        }
    });
    for (const std::string& type : types) {
        if (!manifest::Lists(manifest, type)) {
            Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                    "Plugin %s: its record holds a plugin of type \"%s\", which its manifest does not list.", file,
                    type.c_str());
        }
    }
    for (std::size_t index = 0; index < manifest.offerCount; ++index) {
        const manifest::OfferView& offer = manifest.offers[index];
        if (std::find(types.begin(), types.end(), offer.type) == types.end()) {
            Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                    "Plugin %s: its manifest lists a plugin of type \"%.*s\" (\"%.*s\"), which no plugin of its "
                    "record has.",
                    file, static_cast<int>(offer.type.size()), offer.type.data(), static_cast<int>(offer.name.size()),
                    offer.name.data());
        }
    }
}

}  // namespace OrvPlugin::detail
