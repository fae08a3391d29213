// The libraries a load maps besides a module, met as the dynamic linker
// maps them: breadth first from the module, each object's DT_NEEDED in
// order and then its DT_AUXILIARY and DT_FILTER filtees, each found by the
// linker's search. What happens at each is the
// visitor's: the check before dlopen judges it, the inspector records it.
// Compiled into libqApi and into the inspector; nothing here is exported.
#pragma once

#include "modulecheck/search/LinkerSearch.h"
#include "platform/Result.h"

#include <string>
#include <vector>

namespace qapi {
namespace modulesearch {

// One DT_NEEDED entry, or one DT_AUXILIARY or DT_FILTER, as the walk meets it.
struct Need {
    const std::string& name;    // as the entry writes it
    // What the linker looks for and matches the objects it has against:
    // the name with its tokens expanded. Empty when the linker cannot use
    // the name (NeededName), which the walk then does not search for.
    const std::string& wanted;
    const std::vector<SearchingObject>& chain;  // the needing object, then those that loaded it
    bool direct;                                // the walk's first object needs it
};

class NeedsVisitor {
public:
    // Whether the walk looks for `need`: the linker maps a library once,
    // so not for one the process or the walk has already.
    virtual bool Wants(const Need& need) = 0;
    // Before the first search by name for one of an object's needs, every
    // directory its run paths name (RunPathPlaces).
    virtual Outcome EnterRunPaths(const Need& need, const std::vector<Place>& places) = 0;
    // What `place` says for `need`, as Search asks it.
    virtual Probe Look(const Need& need, const Place& place) = 0;
    // What the search found: the objects the load maps for it, whose own
    // needs the walk goes on with.
    virtual Result<std::vector<SearchingObject>> Searched(const Need& need, const Found& found) = 0;

protected:
    ~NeedsVisitor() = default;
};

// Walks the needs of `first` and of every object the visitor gives back,
// in the linker's order, and stops at the first failure the visitor
// returns. `processLoaders` go on every chain after the walk's objects:
// those whose DT_RPATH a dlopen from the process also searches. The ld.so
// cache is read once per walk, when a search first reaches it.
Outcome WalkNeeds(SearchingObject first, const std::vector<SearchingObject>& processLoaders,
                  const SearchSystem& system, NeedsVisitor& visitor);

}  // namespace modulesearch
}  // namespace qapi
