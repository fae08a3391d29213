// The interfaces the example host and plugins agree on. A plugin object's
// type text tells a host which interface it implements, so the host can
// select plugins with PluginsByType and cast to that interface.
#pragma once

#include <OrvPlugin/PluginLib.h>

#include <string>

namespace Example {

inline constexpr const char* SensorType = "sensor";
inline constexpr const char* ExporterType = "exporter";

// Something that measures: type "sensor".
class ISensor : public OrvPlugin::IPlugin {
public:
    const char* Type() override { return SensorType; }
    virtual const char* Name() const = 0;
    virtual const char* Unit() const = 0;
    virtual double Read() = 0;
};

// Something that writes readings out: type "exporter".
class IExporter : public OrvPlugin::IPlugin {
public:
    const char* Type() override { return ExporterType; }
    virtual std::string Format(const ISensor& sensor, double value) const = 0;
};

}  // namespace Example
