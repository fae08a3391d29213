// A host application in its smallest form: it loads one plugin module
// through the installed library, greets through the plugin it registered
// and unloads it again.
#include "Greeter.h"

#include <OrvApi/Exception.h>
#include <OrvPlugin/PluginManager.h>

#include <cstdio>
#include <exception>

namespace {

// Asks the one loaded library for its greeter; the references it takes are
// released before the module is closed, since they run the module's code.
bool Greet(const OrvPlugin::PluginManager& manager) {
    const OrvPlugin::PluginLib* record = manager.At(0);
    const auto greeters = record->PluginsByType(Consumer::GreeterType);
    std::printf("Loaded \"%s\" (host version %s) with %zu plugin(s)\n", record->Name(),
                manager.InfoAt(0).versionText.c_str(), record->PluginCount());
    if (record->PluginCount() != 1 || greeters.size() != 1) {
        std::fprintf(stderr, "expected exactly one plugin of type %s\n", Consumer::GreeterType);
        return false;
    }
    auto* greeter = dynamic_cast<Consumer::IGreeter*>(greeters.front().get());
    if (greeter == nullptr) {
        std::fprintf(stderr, "the %s plugin does not implement Consumer::IGreeter\n", Consumer::GreeterType);
        return false;
    }
    std::printf("%s\n", greeter->Greeting());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <plugin module>\n", argv[0]);
        return 2;
    }
    try {
        OrvPlugin::PluginManager manager;
        manager.Load(argv[1], OrvPlugin::CheckExact);
        if (manager.Count() != 1) {
            std::fprintf(stderr, "expected 1 loaded plugin library, found %llu\n",
                         static_cast<unsigned long long>(manager.Count()));
            return 1;
        }
        if (!Greet(manager)) {
            return 1;
        }
        manager.UnloadAll("");
        if (manager.Count() != 0) {
            std::fprintf(stderr, "UnloadAll left %llu plugin libraries\n",
                         static_cast<unsigned long long>(manager.Count()));
            return 1;
        }
        std::printf("Unloaded; the registry is empty\n");
        return 0;
    } catch (const std::exception& e) {
        Orv::Exception::LogException(e, 0);
        return 1;
    }
}
