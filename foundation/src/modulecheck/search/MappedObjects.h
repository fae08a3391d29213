// The objects the process has mapped, as the dynamic linker lists them:
// the names it finds them by, and those whose DT_RPATH a dlopen from this
// library also searches.
#pragma once

#include "modulecheck/search/LinkerSearch.h"

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace qapi {
namespace modulesearch {

// The names by which the linker finds an object it has: the path it opened
// it by and its DT_SONAME. Refreshed when the process's list of objects has
// changed and a name is missing, or when any object has gone.
class MappedObjects {
public:
    // Counts of loads and unloads, read without a walk of the list.
    void Refresh();

    bool Has(const std::string& name);

    // Whether every name is mapped. The modules of one directory mostly
    // need the same libraries: a list found whole stays whole until an
    // object goes and the names are filled again. The list itself stays,
    // only no longer taken as whole, so that finding it again allocates
    // nothing.
    bool HasAll(const std::vector<std::string>& names) {
        return (foundWholeNow_ && names == foundWhole_) || FindAll(names);
    }

    // The objects whose DT_RPATH a search for a dlopen from this library
    // also uses: this library itself, then the executable.
    const std::vector<SearchingObject>& Loaders() const { return loaders_; }

private:
    bool FindAll(const std::vector<std::string>& names);
    void Fill();

    std::unordered_set<std::string> names_;
    std::vector<std::string> foundWhole_;
    bool foundWholeNow_ = false;
    std::vector<SearchingObject> loaders_;
    unsigned long long adds_ = 0;
    unsigned long long subs_ = 0;
    bool filled_ = false;
    bool stale_ = false;
};

// The process's, used only under its lock.
MappedObjects& ProcessObjects();
std::mutex& ProcessObjectsLock();

}  // namespace modulesearch
}  // namespace qapi
