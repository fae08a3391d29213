// The byte format of a module's manifest note: pure, standard library only,
// every length bounded, so that it can be fuzzed on its own.
#pragma once

#include <OrvPlugin/PluginManifest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace OrvPlugin::manifest {

struct OfferView {
    std::string_view type;
    std::string_view name;
};

// The texts of a manifest where its note's bytes lie: valid while they are.
struct ManifestView {
    std::string_view libraryName;
    std::string_view libraryVersion;
    std::uint32_t packedVersion = 0;  // libraryVersion packed as PluginLib holds it
    std::string_view description;
    std::size_t offerCount = 0;
    std::array<OfferView, ManifestMaxOffers> offers{};
};

// Reads the note's description. "" when it is a manifest, with `view` set;
// otherwise why not, naming the field and the byte where the fault lies.
// Never reads outside [bytes, bytes + size).
std::string Decode(const unsigned char* bytes, std::size_t size, ManifestView& view);

PluginManifest ToManifest(const ManifestView& view);

// Whether the manifest lists a plugin object of `type`.
bool Lists(const ManifestView& view, std::string_view type);

}  // namespace OrvPlugin::manifest
