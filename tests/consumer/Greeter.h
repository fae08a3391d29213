// The interface that the consumer host expects from its plugins. A real host
// publishes such a header for its plugin authors.
#pragma once

#include <OrvPlugin/PluginLib.h>

namespace Consumer {

inline constexpr const char* GreeterType = "Consumer.Greeter";

class IGreeter : public OrvPlugin::IPlugin {
public:
    virtual const char* Greeting() = 0;
};

}  // namespace Consumer
