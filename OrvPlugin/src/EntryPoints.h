// The entry points a plugin module exports, by name, and which of them a
// load requires under each policy: read by the load and by the inspector.
#pragma once

#include <OrvPlugin/PluginManager.h>

#include <cstring>

namespace OrvPlugin::detail {

inline constexpr char HostVersionEntryPoint[] = "OrvPlugin_HostVersion";
inline constexpr char HostInfoEntryPoint[] = "OrvPlugin_SetHostInfo";
inline constexpr char CreateEntryPoint[] = "OrvPlugin_Create";
inline constexpr char DestroyEntryPoint[] = "OrvPlugin_Destroy";

// In the order a load looks them up.
inline constexpr const char* EntryPointNames[] = {HostVersionEntryPoint, HostInfoEntryPoint, CreateEntryPoint,
                                                  DestroyEntryPoint};

// A load fails without the create entry point, and without the version
// entry point under every policy but Allow All; the others are optional.
inline bool EntryPointRequired(const char* name, PluginLoadPolicy policy) {
    if (std::strcmp(name, CreateEntryPoint) == 0) {
        return true;
    }
    return std::strcmp(name, HostVersionEntryPoint) == 0 && policy != AllowAll;
}

}  // namespace OrvPlugin::detail
