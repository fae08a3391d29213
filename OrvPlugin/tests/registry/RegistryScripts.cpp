/*
 * Runs scripted create and destroy functions for tests that can hand the library plain function
 * pointers only. Such a pointer carries no more than a slot number, so what a call builds, returns
 * or throws comes from one process-wide table of slots, which a test edits before the call.
 * RunCreate follows a slot's script and leaves the address of its record in the slot, where Stored
 * lets the test compare it with what the manager holds. RunDestroy and the listeners write to the
 * shared trace.
 */
#include "RegistryScripts.h"

#include <array>
#include <memory>
#include <stdexcept>

namespace RegistryTest {

namespace {

struct Slot {
    CreateScript script;
    // Not owned: the pointer dangles once the host destroys the record, so use it for comparing
    // addresses.
    const OrvPlugin::PluginLib* stored = nullptr;
};

std::array<Slot, ScriptSlots>& Slots() {
    static std::array<Slot, ScriptSlots> slots;
    return slots;
}

const char* EventName(OrvPlugin::PluginLibEvent event) {
    switch (event) {
        case OrvPlugin::Loaded:
            return "Loaded";
        case OrvPlugin::Unloading:
            return "Unloading";
    }
    return "an unknown event";
}

}  // namespace

void ResetScripts() {
    for (int slot = 0; slot < ScriptSlots; ++slot) {
        Slots().at(slot) = Slot();
        Slots().at(slot).script.name = "L" + std::to_string(slot);
        Slots().at(slot).script.types = {"A"};
    }
}

CreateScript& Script(int slot) {
    return Slots().at(slot).script;
}

const OrvPlugin::PluginLib* Stored(int slot) {
    return Slots().at(slot).stored;
}

int RunCreate(int slot, const OrvPlugin::PluginLib** lib) {
    Slot& current = Slots().at(slot);
    const CreateScript& script = current.script;
    if (*lib != nullptr) {
        throw std::logic_error("the create function was handed a record pointer that is not null");
    }
    // Cleared first, so a script that stores nothing does not leave the previous call's record
    // showing through Stored.
    current.stored = nullptr;
    if (!script.store) {
        return script.status;
    }
    OrvPlugin::PluginLib* record = OrvPlugin::PluginLib::Create(script.name, script.version);
    // From here the record is the host's, whatever happens next.
    *lib = record;
    current.stored = record;
    for (std::size_t index = 0; index < script.types.size(); ++index) {
        record->AddPlugin(
            std::make_shared<TracedPlugin>(script.name + "." + std::to_string(index), script.types[index]));
    }
    if (script.afterStore) {
        script.afterStore();
    }
    return script.status;
}

void RunDestroy(int slot) {
    CreateScript& script = Slots().at(slot).script;
    Note("destroy " + script.name);
    if (script.destroyThrows) {
        // Cleared before the throw, so a second unload of the same entry gets through.
        script.destroyThrows = false;
        throw std::runtime_error("destroy function of " + script.name + " failed");
    }
}

OrvPlugin::LoadEventListener NotingListener(const std::string& tag) {
    return [tag](const OrvPlugin::PluginLib& record, OrvPlugin::PluginLibEvent event) {
        Note(tag + " " + EventName(event) + " " + record.Name());
    };
}

}  // namespace RegistryTest
