// Breadth first, as the linker maps them: an object's needs are searched
// for before those of the libraries it brings.
#include "modulecheck/search/NeedsWalk.h"

#include <deque>
#include <optional>
#include <utility>

namespace qapi {
namespace modulesearch {
namespace {

// Queued without the process's loaders, which Run appends only when the entry's turn comes.
struct Pending {
    std::vector<SearchingObject> chain;  // the object, then those that loaded it
    bool first;
};

class Walk {
public:
    Walk(const std::vector<SearchingObject>& processLoaders, const SearchSystem& system, NeedsVisitor& visitor)
        : processLoaders_(processLoaders), system_(system), visitor_(visitor), cache_(system.cache) {}

    Outcome Run(SearchingObject first) {
        pending_.push_back({{std::move(first)}, true});
        // The walk keeps no record of objects it has met. If two libraries need each other, it
        // ends only because the visitor's Wants turns down a name already mapped.
        while (!pending_.empty()) {
            Pending next = std::move(pending_.front());
            pending_.pop_front();
            // Counted before the loaders go on, so that WalkName can leave them out of the chains
            // it queues. With 2 walk objects and 2 loaders the chain here has 4, a library found
            // from it is queued with 1 + 2 = 3, and the loaders join once more at its own turn.
            const std::size_t own = next.chain.size();
            next.chain.insert(next.chain.end(), processLoaders_.begin(), processLoaders_.end());
            if (Outcome walked = WalkObject(next.chain, own, next.first); !walked) {
                return walked;
            }
        }
        return {};
    }

private:
    // The needs of chain.front(), whose first `own` objects are the walk's:
    // its DT_NEEDED, then its filtees, which the linker maps alike.
    Outcome WalkObject(const std::vector<SearchingObject>& chain, std::size_t own, bool first) {
        const SearchingObject& object = chain.front();
        // Shared by all names of this object, so EnterRunPaths is called at most once for it, and
        // not at all when no name needs a search.
        std::optional<SearchPath> path;  // made for the first search by name
        for (const std::vector<std::string>* names : {&object.facts.needed, &object.facts.filtees}) {
            for (const std::string& name : *names) {
                if (Outcome walked = WalkName(chain, own, first, name, path); !walked) {
                    return walked;
                }
            }
        }
        return {};
    }

    Outcome WalkName(const std::vector<SearchingObject>& chain, std::size_t own, bool first, const std::string& name,
                     std::optional<SearchPath>& path) {
        // An unusable name becomes empty: it skips the search but still reaches Searched, as
        // Absent, so the visitor decides whether that is a failure.
        const std::string wanted = NeededName(name, chain.front().origin, system_).value_or(std::string());
        // Holds references to this call's locals and arguments, so a visitor must copy what it
        // keeps.
        const Need need{name, wanted, chain, first};
        if (!visitor_.Wants(need)) {
            return {};
        }
        Found found;
        if (!wanted.empty()) {
            // A name with a slash is looked at only as itself, so it needs no search path and
            // noPath_ will do.
            if (!path && wanted.find('/') == std::string::npos) {
                path = SearchPathFor(chain, system_);
                if (Outcome entered = visitor_.EnterRunPaths(need, RunPathPlaces(*path)); !entered) {
                    return entered;
                }
            }
            found = Search(wanted, path ? *path : noPath_, cache_, system_,
                           [&](const Place& place) { return visitor_.Look(need, place); });
        }
        Result<std::vector<SearchingObject>> mapped = visitor_.Searched(need, found);
        if (!mapped) {
            return mapped.TakeFailure();
        }
        // Appended at the back, behind objects already waiting, which makes the order breadth
        // first. An empty result queues nothing.
        for (SearchingObject& library : mapped.Value()) {
            Pending next{{}, false};
            next.chain.reserve(own + 1);
            next.chain.push_back(std::move(library));
            next.chain.insert(next.chain.end(), chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(own));
            pending_.push_back(std::move(next));
        }
        return {};
    }

    const std::vector<SearchingObject>& processLoaders_;
    const SearchSystem& system_;
    NeedsVisitor& visitor_;
    LdSoCache cache_;
    const SearchPath noPath_{};
    std::deque<Pending> pending_;
};

}  // namespace

Outcome WalkNeeds(SearchingObject first, const std::vector<SearchingObject>& processLoaders,
                  const SearchSystem& system, NeedsVisitor& visitor) {
    return Walk(processLoaders, system, visitor).Run(std::move(first));
}

}  // namespace modulesearch
}  // namespace qapi
