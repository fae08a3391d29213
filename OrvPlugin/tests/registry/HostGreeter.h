// An interface that a host application defines for its own plugins, derived
// from IPlugin. The host and its plugin modules both compile it.
#pragma once

#include <OrvPlugin/PluginLib.h>

namespace HostApp {

class __attribute__((visibility("default"))) IGreeter : public OrvPlugin::IPlugin {
public:
    virtual const char* Greet() = 0;
};

// Another host interface, which the module's plugin does not implement.
class __attribute__((visibility("default"))) ICounter : public OrvPlugin::IPlugin {
public:
    virtual int Count() = 0;
};

}  // namespace HostApp
