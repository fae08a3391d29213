#include "ExhaustionSupport.h"

#include <dlfcn.h>

#include <utility>

namespace Exhaustion {

bool IsModuleOpen(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

namespace {

void Discard(const Orv::Logging::Record&) {}

}  // namespace

// A plain function pointer is kept inside the std::function itself.
SilentLog::SilentLog() : previous_(Orv::Logging::SetSink(&Discard)) {}

SilentLog::~SilentLog() {
    Orv::Logging::SetSink(std::move(previous_));
}

}  // namespace Exhaustion
