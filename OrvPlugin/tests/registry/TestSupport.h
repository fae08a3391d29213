// What the registry tests share: a trace of events in the order they
// happened, plugin objects that write their own destruction into it, a
// captured log, real foundation objects and real modules to use as handles.
#pragma once

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <OrvApi/Object.h>
#include <OrvPlugin/PluginLib.h>
#include <qApi/qApi.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace RegistryTest {

// One trace for the whole process: create and destroy functions are plain
// function pointers and cannot capture anything.
std::vector<std::string>& Trace();
void Note(const std::string& event);

// Clears the trace when it is made and when it goes.
class TraceScope {
public:
    TraceScope() { Trace().clear(); }
    ~TraceScope() { Trace().clear(); }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

// A plugin object that notes "<name> destroyed" when it goes.
class TracedPlugin : public OrvPlugin::IPlugin {
public:
    TracedPlugin(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}
    ~TracedPlugin() override { Note(name_ + " destroyed"); }
    const char* Type() override { return type_.c_str(); }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    std::string type_;
};

// Every record the library writes while the capture lives; the previous sink
// comes back afterwards. With `alsoTrace`, each message is noted in the trace
// as "log: <message>", so that its order against other events shows.
class LogCapture : public TestSupport::LogCapture {
public:
    explicit LogCapture(bool alsoTrace = false);
};

using TestSupport::ExpectRecord;
using TestSupport::ManagerLabel;

// Runs `action` and expects an Orv::Exception with this status, operation and
// what().
void ExpectOrvException(const std::function<void()>& action, qStatus status, const std::string& operation,
                        const std::string& what);

// Disarms every foundation fault when it goes, so that one test's fault
// cannot fire in the next.
class FaultScope {
public:
    FaultScope();
    ~FaultScope();
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

// A real foundation object: a list of strings with one string in it.
Orv::Object<void*> MakeList(const char* text = "item");

// Copies of the trace module, each a module of its own to the dynamic linker
// (one file opened twice would be one module). Opening one through the
// foundation gives a handle whose closing notes "<tag> closed".
// The copies live in a temporary folder, removed when the program ends.
// Opens copy `which` (0 to 2) and arranges for "<tag> closed" at its unload.
Orv::Object<void*> OpenTraceModule(int which, const std::string& tag);

}  // namespace RegistryTest
