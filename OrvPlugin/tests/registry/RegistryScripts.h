// Create and destroy functions linked into the tests. The library takes them
// as plain function pointers, so each one follows a script kept in a slot:
// Create<N> builds what script N says and remembers the record it stored.
#pragma once

#include "TestSupport.h"

#include <OrvPlugin/PluginManager.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace RegistryTest {

inline constexpr int ScriptSlots = 8;

struct CreateScript {
    std::string name;                  // the record's name; its plugins are "<name>.<i>"
    unsigned version = 0x01020304;
    std::vector<std::string> types;    // one traced plugin per type text, in order
    int status = StatusOk;             // what the create function returns
    bool store = true;                 // whether it stores its record
    std::function<void()> afterStore;  // runs inside the create function, after the store
    bool destroyThrows = false;        // the destroy function throws std::runtime_error once
};

// Resets every slot: slot N is named "L<N>" with one plugin of type "A".
void ResetScripts();
CreateScript& Script(int slot);
// The record that Create<slot> stored last, or null.
const OrvPlugin::PluginLib* Stored(int slot);

int RunCreate(int slot, const OrvPlugin::PluginLib** lib);
void RunDestroy(int slot);

template <int Slot>
int Create(const OrvPlugin::PluginLib** lib) {
    return RunCreate(Slot, lib);
}

// Notes "destroy <name>"; throws once when the script says so.
template <int Slot>
void Destroy() {
    RunDestroy(Slot);
}

// Registers Create<Slot> with a module handle (possibly empty) and the texts
// "/plugins/<name>.so" and "<slot>.0", with Destroy<Slot>.
template <int Slot>
void Register(OrvPlugin::PluginManager& manager, Orv::Object<void*> module = Orv::Object<void*>()) {
    manager.ConstructPluginLib(&Create<Slot>, std::move(module),
                               OrvPlugin::PluginInfo{"/plugins/" + Script(Slot).name + ".so",
                                                     std::to_string(Slot) + ".0", &Destroy<Slot>});
}

// A listener that notes "<tag> Loaded <name>" or "<tag> Unloading <name>".
OrvPlugin::LoadEventListener NotingListener(const std::string& tag);

// Resets the scripts and the trace, and disarms foundation faults, around
// each test.
class RegistryTestBase : public testing::Test {
protected:
    RegistryTestBase() { ResetScripts(); }

    TraceScope trace_;
    FaultScope faults_;
};

}  // namespace RegistryTest
