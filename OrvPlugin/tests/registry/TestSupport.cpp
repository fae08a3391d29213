/*
 * Gathers events from several sources into one process-wide list, so that a test can check their
 * order with a single comparison. Note appends to the list; the log observer and the unload
 * callback of the trace modules both go through it. The rest makes real foundation objects and
 * module handles, and checks or resets what the foundation reports.
 */
#include "TestSupport.h"

#include <qApi/qFault.h>
#include <support/TempDirectory.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace RegistryTest {

std::vector<std::string>& Trace() {
    static std::vector<std::string> trace;
    return trace;
}

void Note(const std::string& event) {
    Trace().push_back(event);
}

// ---- Log capture ----

namespace {

void NoteInTrace(const Orv::Logging::Record& record) {
    Note("log: " + record.message);
}

}  // namespace

LogCapture::LogCapture(bool alsoTrace) : TestSupport::LogCapture(alsoTrace ? &NoteInTrace : Observer()) {}

void ExpectOrvException(const std::function<void()>& action, qStatus status, const std::string& operation,
                        const std::string& what) {
    try {
        action();
        // This records a failure without leaving the test, so the checks after the call still run.
        ADD_FAILURE() << "no exception; expected " << operation << ": " << what;
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), status) << qStatus_Name(e.Status());
        EXPECT_STREQ(e.Operation(), operation.c_str());
        EXPECT_EQ(std::string(e.what()), what);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
    }
}

// ---- Foundation objects ----

FaultScope::FaultScope() {
    // Cleared here as well, so a fault set before the scope began cannot strike inside it.
    qFault_Clear();
}

FaultScope::~FaultScope() {
    qFault_Clear();
}

Orv::Object<void*> MakeList(const char* text) {
    Orv::Object<void*> list;
    // The string is added only if the list could be constructed, because || stops at the first
    // failure.
    if (qArrayList_Construct(list.Receive(), qItemType_String, 1, qAllocator_Application()) != StatusOk ||
        qArrayList_AddString(list.Get(), text) != StatusOk) {
        throw std::runtime_error(std::string("cannot make a string list: ") + qError_Reason());
    }
    return list;
}

// ---- Trace modules ----

namespace {

constexpr int TraceModuleCopies = 3;

// The copies, made on first use and removed at the end of the program.
class TraceModuleFolder {
public:
    TraceModuleFolder() {
        for (int which = 0; which < TraceModuleCopies; ++which) {
            paths_[which] = folder_.AddCopy(REGISTRY_TRACE_MODULE, "trace" + std::to_string(which) + ".so");
        }
    }

    const std::string& Path(int which) const { return paths_.at(which); }

private:
    TestSupport::TempDirectory folder_;
    std::array<std::string, TraceModuleCopies> paths_;
};

// The modules keep a pointer to their tag until they are unloaded, so the strings need storage
// that outlives each handle. Opening the same copy again overwrites its tag, even for a handle
// still open.
std::array<std::string, TraceModuleCopies>& Tags() {
    static std::array<std::string, TraceModuleCopies> tags;
    return tags;
}

void NoteUnloaded(void* context) {
    Note(*static_cast<const std::string*>(context) + " closed");
}

using UnloadCallback = void (*)(void* context);
using OnUnloadFunction = void (*)(UnloadCallback, void*);

}  // namespace

Orv::Object<void*> OpenTraceModule(int which, const std::string& tag) {
    // Made on the first call and shared by later ones, so tests that open no module copy no files.
    static const TraceModuleFolder folder;
    Orv::Object<void*> module;
    if (qDynamicLib_Construct(module.Receive(), folder.Path(which).c_str(), qAllocator_Application()) != StatusOk) {
        throw std::runtime_error("cannot open a trace module: " + std::string(qError_Reason()));
    }
    void* address = nullptr;
    if (qDynamicLib_FindFunction(module.Get(), "TraceModule_OnUnload", &address) != StatusOk) {
        throw std::runtime_error("the trace module has no TraceModule_OnUnload");
    }
    OnUnloadFunction onUnload = nullptr;
    // Copies the bytes because C++ does not guarantee a cast from an object pointer to a function
    // pointer.
    std::memcpy(&onUnload, &address, sizeof onUnload);
    Tags().at(which) = tag;
    onUnload(&NoteUnloaded, &Tags().at(which));
    return module;
}

}  // namespace RegistryTest
