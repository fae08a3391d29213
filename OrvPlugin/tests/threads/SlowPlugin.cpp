// A plugin module for references dropped on another thread than the
// manager's. Its plugin's destructor tells the test program that it began
// (the test may hold it there), pauses, and then still writes the module's
// memory, which the module's static destruction, inside its close, reads:
// a close that came before the destructor returned crashes, or shows under
// ThreadSanitizer as a race.
//   SLOW_NAME      the module's name, and its plugin's type
//   SLOW_PAUSE_MS  the destructor's pause
#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// Plain, not atomic: only the order the library keeps makes its read safe.
unsigned destructions = 0;

// The test program's hooks, looked up at every call: the module is linked
// with --no-undefined and any host may open it.
template <typename Function>
Function TestHook(const char* name) {
    void* const symbol = dlsym(RTLD_DEFAULT, name);
    Function function = nullptr;
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

class SlowPlugin : public OrvPlugin::IPlugin {
public:
    ~SlowPlugin() override {
        if (const auto began = TestHook<void (*)(const char*)>("OrvThreadTestDestructorBegan")) {
            began(SLOW_NAME);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_PAUSE_MS));
        ++destructions;
    }
    const char* Type() override { return SLOW_NAME; }
};

// Destroyed inside the module's close.
struct ClosingReport {
    ~ClosingReport() {
        if (const auto closed = TestHook<void (*)(const char*, unsigned)>("OrvThreadTestModuleClosed")) {
            closed(SLOW_NAME, destructions);
        }
    }
} closingReport;

}  // namespace

ORVPLUGIN_ENTRY const char* OrvPlugin_HostVersion() {
    return OrvPlugin::HostVersionText;
}

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    OrvPlugin::PluginLib* lib = OrvPlugin::PluginLib::Create("Thread fixture " SLOW_NAME, 0x01000000);
    *record = lib;
    lib->AddPlugin(std::make_shared<SlowPlugin>());
    return StatusOk;
}

ORVPLUGIN_ENTRY void OrvPlugin_Destroy() {}
