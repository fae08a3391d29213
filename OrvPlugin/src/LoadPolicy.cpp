// Load policies: their names, and a policy number as a host keeps it.
#include "ManagerInternals.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>

#include <cstdint>

namespace OrvPlugin {

using Orv::Logging::LogWarning;
using Orv::Logging::Orv_Log;

namespace {

// Packs a dotted text the way qVersion_Parse does, so that the compiler can
// check that the two host version constants describe the same version.
constexpr std::uint32_t PackDottedVersion(const char* text) {
    std::uint32_t packed = 0;
    std::uint32_t component = 0;
    int components = 1;
    for (; *text != '\0'; ++text) {
        if (*text == '.') {
            packed = (packed << 8) | component;
            component = 0;
            ++components;
        } else {
            component = component * 10 + static_cast<std::uint32_t>(*text - '0');
        }
    }
    packed = (packed << 8) | component;
    for (; components < 4; ++components) {
        packed <<= 8;
    }
    return packed;
}

static_assert(PackDottedVersion(HostVersionText) == HostVersionValue,
              "HostVersionText and HostVersionValue must describe the same version");

}  // namespace

std::string PluginLoadPolicy_Name(PluginLoadPolicy policy) {
    switch (policy) {
        case CheckExact:
            return "Check Exact";
        case CheckMinimum:
            return "Check Minimum";
        case AllowAll:
            return "Allow All";
        case BlockAll:
            return "Block All";
    }
    return "Unknown";
}

PluginLoadPolicy PluginLoadPolicy_Parse(int value) {
    if (static_cast<std::uint32_t>(value) <= static_cast<std::uint32_t>(BlockAll)) {
        return static_cast<PluginLoadPolicy>(value);
    }
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "PluginLoadPolicy_Parse",
            "Unrecognized PluginLoadPolicy %d, using default %d (%s)", value, static_cast<int>(CheckExact),
            PluginLoadPolicy_Name(CheckExact).c_str());
    return CheckExact;
}

}  // namespace OrvPlugin
