/*
 * Compares a module's freshly created record with its manifest and logs a warning for each
 * difference. Name and version come first, then each object's type is looked up among the offers
 * while a bit set marks those met, and the offers left unmarked are reported last. A mismatch is
 * neither returned nor thrown, so by itself it does not stop the caller.
 */
#include "ManifestCheck.h"

#include "ManagerInternals.h"

#include <OrvApi/Logging.h>
#include <qApi/qApi.h>

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

namespace OrvPlugin::detail {

namespace {

using Orv::Logging::LogWarning;
using Orv::Logging::Orv_Log;

std::string VersionText(std::uint32_t version) {
    char text[VersionTextBufferSize];
    // A version that cannot be formatted is given as its plain decimal number, so the warning
    // still shows a value.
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
    if (manifest.packedVersion != record.Version()) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                "Plugin %s: its manifest gives the version %.*s, its record %s.", file,
                static_cast<int>(manifest.libraryVersion.size()), manifest.libraryVersion.data(),
                VersionText(record.Version()).c_str());
    }
    // Each object's type is asked once and held against the list at once,
    // so that nothing is kept: the offers of a type some object has.
    std::bitset<ManifestMaxOffers> held;
    // The whole loop is one guarded call: an exception from a Type() ends the comparison, and the
    // offers below are then not checked.
    CallIntoModule(journal, journal::Step::Create, module, [&] {
        for (std::size_t index = 0; index < record.PluginCount(); ++index) {
            const char* text = record.PluginAt(index)->Type();
            // A null type counts as empty, since a string_view must not be built from a null
            // pointer.
            const std::string_view type = text != nullptr ? text : "";
            bool listed = false;
            // The search goes on after a match, so that offers sharing a type are all marked: with
            // offers A, B, A and one object of type A, bits 0 and 2 are set and only B is reported
            // below.
            for (std::size_t offer = 0; offer < manifest.offerCount; ++offer) {
                if (manifest.offers[offer].type == type) {
                    // Needs offerCount to be at most ManifestMaxOffers, as set and test throw
                    // std::out_of_range past the end.
                    held.set(offer);
                    listed = true;
                }
            }
            if (!listed) {
                Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                        "Plugin %s: its record holds a plugin of type \"%.*s\", which its manifest does not list.",
                        file, static_cast<int>(type.size()), type.data());
            }
        }
    });
    for (std::size_t index = 0; index < manifest.offerCount; ++index) {
        const manifest::OfferView& offer = manifest.offers[index];
        if (!held.test(index)) {
            Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                    "Plugin %s: its manifest lists a plugin of type \"%.*s\" (\"%.*s\"), which no plugin of its "
                    "record has.",
                    file, static_cast<int>(offer.type.size()), offer.type.data(), static_cast<int>(offer.name.size()),
                    offer.name.data());
        }
    }
}

}  // namespace OrvPlugin::detail
