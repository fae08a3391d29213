// What the manager's source files share and nobody outside sees.
#pragma once

#include "journal/CrashJournal.h"

#include <OrvPlugin/PluginManager.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#define ORV_SOURCE_LABEL "OrvPlugin/PluginManager"

namespace OrvPlugin {

// Fixed buffers for foundation queries.
inline constexpr std::size_t FileNameBufferSize = 512;
inline constexpr std::size_t ExtensionBufferSize = 32;
inline constexpr std::size_t VersionTextBufferSize = 64;

namespace detail {

// Entry points are found as addresses; the module's ABI fixes their types.
template <typename Function>
Function AsFunction(void* address) {
    static_assert(sizeof(Function) == sizeof address, "function and object pointers must have one size");
    Function function = nullptr;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

template <typename Function>
const void* AsAddress(Function function) {
    const void* address = nullptr;
    std::memcpy(&address, &function, sizeof address);
    return address;
}

// The one pattern for a caught failure: "EXCEPTION THROWN: " under
// `operation`, then the exception with everything nested in it, then the
// stack where it was raised.
void LogCaughtException(int line, const char* operation, const std::exception& e);
// The same pattern for a failure caught in a destructor, headed "Exception
// thrown in destructor".
void LogDestructorException(int line, const char* operation, const std::exception& e);
// For an exception of a type not derived from std::exception, which has
// nothing to log but `description`.
void LogDestructorUnknown(int line, const char* operation, const char* description);

// After a module opened: the warning the foundation left, if any (a file
// without a valid signature, opened under SignatureWarn), as one warning
// record naming the file and why.
void LogOpeningWarning(int line, const char* operation);

// Calls into a plugin module's code. An exception whose type the module
// itself defines is replaced, while the module is still open, by one of the
// library's own types with the same status and text: once the module is
// closed, the original's what() and destructor would run unmapped code.
// `entryPoint` is any address inside the module; null (a plugin linked into
// the host) lets every exception pass unchanged.
template <typename Call>
decltype(auto) CallIntoModule(const void* entryPoint, Call&& call);

[[noreturn]] void RethrowAsLibraryType(const void* entryPoint);

template <typename Call>
decltype(auto) CallIntoModule(const void* entryPoint, Call&& call) {
    try {
        return call();
    } catch (...) {
        RethrowAsLibraryType(entryPoint);
    }
}

// The same, with `step` marked in the crash journal (when there is one and a
// file is begun) until the call returns or throws.
template <typename Call>
decltype(auto) CallIntoModule(CrashJournal* journal, journal::Step step, const void* entryPoint, Call&& call) {
    const JournalStepScope marked(journal, step);
    return CallIntoModule(entryPoint, std::forward<Call>(call));
}

}  // namespace detail

// Raises one of the manager's flags for its lifetime, and then puts back
// what it was, so that nested operations leave it raised for the outer one.
class RaisedFlag {
public:
    explicit RaisedFlag(bool& flag) : flag_(flag), previous_(flag) { flag_ = true; }
    ~RaisedFlag() { flag_ = previous_; }
    RaisedFlag(const RaisedFlag&) = delete;
    RaisedFlag& operator=(const RaisedFlag&) = delete;

private:
    bool& flag_;
    bool previous_;
};

// A plugin file whose full path does not fit the path buffers.
struct UnjoinableFile {
    std::string name;
    std::exception_ptr failure;
};

// The manager's private helpers, hidden with the rest of the library's internals.
struct PluginManagerAccess {
    // Refuses a registry change requested from inside a notification.
    static void RefuseDuringNotification(const PluginManager& manager, const char* operation);
    // Refuses a change of the crash journal requested from inside a load or
    // unload, whose steps are being marked in the journal open now.
    static void RefuseJournalChangeDuringOperation(const PluginManager& manager, const char* operation);
    // Tells every listener, front to back, over a snapshot of the list, so
    // that a listener may add or remove listeners without pulling the
    // running one out from under the call.
    static void Notify(PluginManager& manager, const PluginLib& record, PluginLibEvent event);
    // The plugin paths of the directory. A name whose joined path does not
    // fit is reported in `unjoinable` (when given) instead of failing the
    // whole listing, so one hostile name cannot stop every other load.
    static std::vector<std::string> ListPluginPaths(const PluginManager& manager,
                                                    std::vector<UnjoinableFile>* unjoinable);
    static std::vector<std::string> ListEarlyPluginPaths(const PluginManager& manager,
                                                         std::vector<UnjoinableFile>* unjoinable);
    // Load's steps up to the hand-over to ConstructPluginLib.
    static void LoadModule(PluginManager& manager, const char* path, PluginLoadPolicy policy);
    static void ReportLoadFailure(const PluginManager& manager, const char* path, const Orv::Exception& e);
    // Refuses a file that the crash journal holds in quarantine, and reports
    // deaths while unloading it that nobody was told of yet.
    static void ConsultJournal(PluginManager& manager, const std::string& path);
    static CrashJournal* Journal(const PluginManager& manager) { return manager.journal.get(); }
};

}  // namespace OrvPlugin
