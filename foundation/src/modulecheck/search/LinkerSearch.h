// Where glibc's dynamic linker looks for a library an object needs, in the
// order it looks: for the check before dlopen (that no one else could have
// written what a load would map) and for the inspector's report alike.
// Compiled into libqApi and into the inspector; nothing here is exported.
#pragma once

#include "modulecheck/elf/ElfRules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qapi {
namespace modulesearch {

// What the search depends on besides the objects: the process's
// environment and machine.
struct SearchSystem {
    unsigned machine = 0;                  // EM_X86_64, EM_AARCH64, ...
    std::vector<std::string> libraryPath;  // LD_LIBRARY_PATH; empty in secure mode
    bool secure = false;                   // AT_SECURE: set-user-ID and the like
    std::string platform;                  // $PLATFORM (AT_PLATFORM)
    std::string lib;                       // $LIB
};

// This process's: `libraryPath` (LD_LIBRARY_PATH as the linker read it;
// null for none) unless in secure mode, AT_PLATFORM, and $LIB as the Debian
// multiarch loader sets it, for objects of `machine`.
SearchSystem ThisProcess(unsigned machine, const char* libraryPath);

// An object whose DT_RPATH or DT_RUNPATH counts in a search, with the
// directory $ORIGIN stands for.
struct SearchingObject {
    std::string path;    // as the reasons name it
    std::string origin;  // the directory that holds it
    elfrules::ModuleFacts facts;
};

// One place the search looks at.
struct Place {
    std::string path;       // the file
    std::string directory;  // the directory the route names
    std::string route;      // "DT_RUNPATH of /p/RuxAppA.so", "LD_LIBRARY_PATH", "ld.so cache", ...
    // False for the hardware-capability subdirectories (glibc-hwcaps/...,
    // tls, $PLATFORM) and cache entries for such, which the linker takes
    // only on a processor that has them: a file there is judged, but does
    // not end the search.
    bool certain = true;
};

// The run-path entries of `object`'s `list` (a DT_RPATH or DT_RUNPATH
// value), with $ORIGIN, $LIB and $PLATFORM (also in braces) expanded; an
// empty entry is the working directory, as for the linker.
std::vector<std::string> RunPathDirectories(const std::string& list, const std::string& origin,
                                            const SearchSystem& system);

// Every place, in order, where the linker would look for `name` needed by
// `chain.front()`; `chain` goes on with the objects that loaded it (their
// DT_RPATH counts when the needing object has no DT_RUNPATH). A name with
// a slash is only itself.
std::vector<Place> PlacesFor(const std::string& name, const std::vector<SearchingObject>& chain,
                             const SearchSystem& system);

// The directories every run path of `chain`'s objects names that a search
// for one of `chain.front()`'s needs would look in, with the route of each;
// all must pass, even where a need is found before them, since a file
// placed there later would be taken first.
std::vector<Place> RunPathPlaces(const std::vector<SearchingObject>& chain, const SearchSystem& system);

// What the search found for one name.
struct Found {
    enum Outcome { Taken, Absent, Refused } outcome = Absent;
    Place place;         // Taken: where; Refused: where it failed
    std::string reason;  // Refused: why
};

// What a probe of one place says.
struct Probe {
    enum Outcome { Take, Skip, Refuse } outcome = Skip;
    std::string reason;  // Refuse
};

// Walks `places` in order, asking `probe` about each: the first certain
// place it takes ends the search; a place refused ends it with the refusal.
template <typename ProbeFunction>
Found Search(const std::vector<Place>& places, ProbeFunction probe) {
    Found found;
    for (const Place& place : places) {
        Probe said = probe(place);
        if (said.outcome == Probe::Refuse) {
            return {Found::Refused, place, std::move(said.reason)};
        }
        if (said.outcome == Probe::Take) {
            if (found.outcome != Found::Taken) {
                found = {Found::Taken, place, {}};
            }
            if (place.certain) {
                return found;
            }
        }
    }
    return found;
}

// The linker's default directories for `machine` on this system.
std::vector<std::string> DefaultDirectories(unsigned machine);

// The files /etc/ld.so.cache lists for `name` and `machine`, in its order;
// `certain` false for those given for a processor feature. Empty when the
// cache cannot be read.
struct CacheEntry {
    std::string path;
    bool certain;
};
std::vector<CacheEntry> CachedFiles(const std::string& name, unsigned machine, const char* cache = "/etc/ld.so.cache");

}  // namespace modulesearch
}  // namespace qapi
