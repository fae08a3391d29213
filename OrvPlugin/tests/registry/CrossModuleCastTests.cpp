// A host reaches its own interface on a plugin made by a module that was
// opened with RTLD_LOCAL and built with hidden visibility: IPlugin's type
// information must be the library's one copy, seen alike on both sides.
#include "HostGreeter.h"

#include <OrvApi/Object.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

// Throws instead of returning null, so a missing export ends the test with its name in the message
// and the callers need no check of their own.
template <typename Function>
Function FindFunction(const Orv::Object<void*>& module, const char* name) {
    void* address = nullptr;
    if (qDynamicLib_FindFunction(module.Get(), name, &address) != StatusOk) {
        throw std::runtime_error(std::string("the cast module lacks ") + name);
    }
    Function function = nullptr;
    // The lookup yields a data pointer, and C++ promises no portable cast from that to a function
    // pointer, so the bytes are copied. This relies on both kinds of pointer having the same size.
    std::memcpy(&function, &address, sizeof function);
    return function;
}

Orv::Object<void*> OpenCastModule() {
    Orv::Object<void*> module;
    if (qDynamicLib_Construct(module.Receive(), REGISTRY_CAST_MODULE, qAllocator_Application()) != StatusOk) {
        throw std::runtime_error(std::string("cannot open the cast module: ") + qError_Reason());
    }
    return module;
}

}  // namespace

TEST(PluginCrossModule, IPluginTypeInformationIsTheLibrarysOneCopy) {
    const Orv::Object<void*> module = OpenCastModule();
    const auto moduleTypeInfo = FindFunction<const std::type_info* (*)()>(module, "CastModule_PluginTypeInfo");
    // Compares addresses, not type_info values: operator== may also accept two copies with equal
    // names, which would not prove that there is one copy.
    EXPECT_EQ(moduleTypeInfo(), &typeid(OrvPlugin::IPlugin));
}

TEST(PluginCrossModule, DynamicCastFromIPluginReachesTheHostsInterface) {
    OrvPlugin::PluginManager manager;
    Orv::Object<void*> module = OpenCastModule();
    // The lookup needs the open handle, so it must come before the move into the manager.
    const auto create = FindFunction<OrvPlugin::CreateFunction>(module, "OrvPlugin_Create");
    manager.ConstructPluginLib(create, std::move(module), OrvPlugin::PluginInfo{REGISTRY_CAST_MODULE, "", nullptr});
    ASSERT_EQ(manager.Count(), 1u);
    const OrvPlugin::PluginLib* lib = manager.At(0);
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(lib->PluginCount(), 1u);

    {
        // The braces make byType drop its shared reference before Unload. A reference that
        // outlived the module could run destructor code that is no longer mapped.
        const std::shared_ptr<OrvPlugin::IPlugin>& plugin = lib->PluginAt(0);
        auto* greeter = dynamic_cast<HostApp::IGreeter*>(plugin.get());
        ASSERT_NE(greeter, nullptr) << "dynamic_cast across the module boundary failed";
        EXPECT_STREQ(greeter->Greet(), "hello from the module");
        // The counterpart to the cast above: a cast that gave a non-null pointer for an unrelated
        // interface fails here.
        EXPECT_EQ(dynamic_cast<HostApp::ICounter*>(plugin.get()), nullptr);

        const auto byType = std::dynamic_pointer_cast<HostApp::IGreeter>(lib->PluginsByType("Greeter").at(0));
        ASSERT_NE(byType, nullptr);
        EXPECT_STREQ(byType->Type(), "Greeter");
    }
    manager.Unload(0);
    EXPECT_EQ(manager.Count(), 0u);
}
