// A weather station: one module providing plugin objects of two types, two
// sensors and an exporter.
#include "ExampleInterfaces.h"

#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <memory>
#include <new>
#include <string>

namespace {

// What the module keeps outside its record: the host's release type, copied
// when the host hands it over (the host's texts live only for that call),
// and released again in OrvPlugin_Destroy.
std::string hostReleaseType;

class OutdoorTemperature final : public Example::ISensor {
public:
    const char* Name() const override { return "outdoor temperature"; }
    const char* Unit() const override { return "degC"; }
    double Read() override { return 21.5; }
};

class RelativeHumidity final : public Example::ISensor {
public:
    const char* Name() const override { return "relative humidity"; }
    const char* Unit() const override { return "%"; }
    double Read() override { return 48.0; }
};

class CsvExporter final : public Example::IExporter {
public:
    std::string Format(const Example::ISensor& sensor, double value) const override {
        return std::string(sensor.Name()) + "," + std::to_string(value) + "," + sensor.Unit() + "," +
               hostReleaseType;
    }
};

}  // namespace

// The host version this module was built against: the one in the headers it
// was compiled with, also recorded in a note that --check reads.
ORVPLUGIN_HOST_VERSION(OrvPlugin::HostVersionText)

ORVPLUGIN_ENTRY int OrvPlugin_SetHostInfo(const OrvPlugin::PluginHostInfo& info) {
    hostReleaseType = info.hostAppReleaseType;
    return StatusOk;
}

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    try {
        OrvPlugin::PluginLib* library = OrvPlugin::PluginLib::Create("Weather station", 0x01020000);  // 1.2.0.0
        // Stored at once: from here on the host owns the record, also if
        // adding a plugin fails below.
        *record = library;
        library->AddPlugin(std::make_shared<OutdoorTemperature>());
        library->AddPlugin(std::make_shared<RelativeHumidity>());
        library->AddPlugin(std::make_shared<CsvExporter>());
        return StatusOk;
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    }
}

// Releases what the module holds outside its record. The record and its
// plugin objects are the host's to destroy, right after this returns.
ORVPLUGIN_ENTRY void OrvPlugin_Destroy() {
    std::string().swap(hostReleaseType);
}
