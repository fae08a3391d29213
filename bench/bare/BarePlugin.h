// What the bare modules and the bare host share: a plugin object with a
// virtual destructor and a type text, and the host information as two
// texts. No library of the project is involved.
#pragma once

#define BARE_ENTRY extern "C" __attribute__((visibility("default")))

namespace bare {

inline constexpr const char* HostVersionText = "8.5.62.52";

struct HostInfo {
    const char* hostAppVersion;
    const char* hostAppReleaseType;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual const char* Type() = 0;
};

using HostVersionFunction = const char* (*)();
using HostInfoFunction = int (*)(const HostInfo&);
using CreateFunction = int (*)(Plugin**);
using DestroyFunction = void (*)();

}  // namespace bare
