// What makes a file a plugin module: the file-name rule's extensions, the
// entry points it exports, by name, and which of them a load requires under
// each policy. Read by the load and by the inspector.
#pragma once

#include <OrvPlugin/PluginManager.h>

#include <cstring>
#include <string>

namespace OrvPlugin::detail {

// A plugin file's extensions, lower case; its name begins with
// PluginFileNamePrefix, both in any letter case.
inline constexpr const char* PluginFileExtensions[] = {"so", "dll", "a", "qext"};

// The file-name rule in words: "a plugin file's name begins with "RuxApp"
// and ends in .so, .dll, .a or .qext (any letter case)".
inline std::string FileNameRuleText() {
    std::string text = std::string("a plugin file's name begins with \"") + PluginFileNamePrefix + "\" and ends in ";
    const std::size_t count = sizeof PluginFileExtensions / sizeof PluginFileExtensions[0];
    for (std::size_t i = 0; i < count; ++i) {
        text += i == 0 ? "." : i + 1 == count ? " or ." : ", .";
        text += PluginFileExtensions[i];
    }
    return text + " (any letter case)";
}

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
