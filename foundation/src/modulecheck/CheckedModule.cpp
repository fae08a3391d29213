#include "modulecheck/CheckedModule.h"

#include "platform/ThreadOwned.h"


namespace qapi {

namespace {

// Through a key, not a thread_local: a first use must not register a TLS
// destructor, which can fail only by ending the process.
ThreadOwned<CheckedModule> checkedModules;

}  // namespace

CheckedModule& CheckedModule::OfThisThread() {
    return checkedModules.Get();
}

void CheckedModule::Remember(const char* path, const struct stat& opened) {
    known_ = false;
    path_.assign(path);
    stamp_ = FileStamp::Of(opened);
    known_ = true;
}

bool CheckedModule::Holds(const char* path, const struct stat& now) const noexcept {
    return known_ && FileStamp::Of(now) == stamp_ && path_ == path;
}

}  // namespace qapi
