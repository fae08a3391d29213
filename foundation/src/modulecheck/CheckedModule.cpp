#include "modulecheck/CheckedModule.h"

#include "platform/ThreadOwned.h"

#include <cstring>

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
    status_ = opened;
    known_ = true;
}

bool CheckedModule::Holds(const char* path, const struct stat& now) const noexcept {
    return known_ && now.st_dev == status_.st_dev && now.st_ino == status_.st_ino &&
           now.st_size == status_.st_size && now.st_mtim.tv_sec == status_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == status_.st_mtim.tv_nsec && now.st_ctim.tv_sec == status_.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == status_.st_ctim.tv_nsec && std::strcmp(path, path_.c_str()) == 0;
}

}  // namespace qapi
