// What the manager's source files share and nobody outside sees.
#pragma once

#include "journal/CrashJournal.h"

#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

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

namespace detail {

// Load's version step. `lookupStatus` is the status of looking up
// "OrvPlugin_HostVersion" and `function` the entry point when that status is
// StatusOk. Calls it, keeps its text in `info.versionText`, and gives the
// version gate's verdict: a warning record each, or Orv::Exception with
// StatusVersion under operation "Load".
void ApplyVersionGate(PluginLoadPolicy policy, qStatus lookupStatus, HostVersionFunction function,
                      PluginInfo& info);

// The plugin paths of the directory, by the file-name rules of `rules`. A name
// whose joined path does not fit is reported in `unjoinable` (when given)
// instead of failing the whole listing, so one hostile name cannot stop
// every other load.
std::vector<std::string> ListPluginPaths(const PluginManager& rules, std::vector<UnjoinableFile>* unjoinable);
std::vector<std::string> ListEarlyPluginPaths(const PluginManager& rules, std::vector<UnjoinableFile>* unjoinable);
// Reports each plugin file that could not even be named; false if any.
bool LogUnjoinable(const std::vector<UnjoinableFile>& unjoinable, const char* operation);

}  // namespace detail

}  // namespace OrvPlugin
