// Where glibc's dynamic linker looks for a library an object needs, in the
// order it looks: for the check before dlopen (that no one else could have
// written what a load would map) and for the inspector's report alike.
// Compiled into libqApi and into the inspector; nothing here is exported.
#pragma once

#include "modulecheck/elf/ElfRules.h"
#include "modulecheck/search/LdSoCache.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qapi {
namespace modulesearch {

// What the search depends on besides the objects: the process's
// environment and machine.
struct SearchSystem {
    unsigned machine = 0;                  // EM_X86_64, EM_AARCH64, ...
    std::vector<std::string> libraryPath;  // LD_LIBRARY_PATH's directories, expanded; empty in secure mode
    bool secure = false;                   // AT_SECURE: set-user-ID and the like
    std::string platform;                  // $PLATFORM (AT_PLATFORM); empty when unknown
    std::string lib;                       // $LIB
    // The subdirectories tried in every search directory before the
    // directory itself, most capable first.
    std::vector<std::string> capabilities;
    std::string cache = "/etc/ld.so.cache";
};

// This process's: `libraryPath` (LD_LIBRARY_PATH as the linker read it;
// null for none) unless in secure mode, with $ORIGIN the executable's
// directory, AT_PLATFORM, and $LIB as the Debian multiarch loader sets it,
// for objects of `machine`.
SearchSystem ThisProcess(unsigned machine, const char* libraryPath);

// The directory of the object at `path`, which $ORIGIN stands for: as
// the path names it, "." for a bare name.
std::string DirectoryOf(const std::string& path);

// The executable's path, as /proc/self/exe names it for the linker's own
// $ORIGIN; empty when it cannot be read.
std::string ExecutablePath();

// An object whose DT_RPATH or DT_RUNPATH counts in a search, with the
// directory $ORIGIN stands for.
struct SearchingObject {
    std::string path;    // as the reasons name it
    std::string origin;  // the directory that holds it
    elfrules::ModuleFacts facts;
};

// `text` with its dynamic string tokens ($ORIGIN, $LIB and $PLATFORM, also
// in braces) replaced, in one pass as the linker does, for an object in
// `origin`; nothing when the linker drops the text: a token without a
// value, or in secure mode an $ORIGIN other than a whole first component.
std::optional<std::string> ExpandTokens(const std::string& text, const std::string& origin,
                                        const SearchSystem& system);

// The run-path entries of `list` (a DT_RPATH or DT_RUNPATH value, entries
// split at ':') of an object in `origin`, expanded; an empty entry is the
// working directory, as for the linker, and one the linker drops is left
// out.
std::vector<std::string> RunPathDirectories(const std::string& list, const std::string& origin,
                                            const SearchSystem& system);

// What the linker looks for when a DT_NEEDED of an object in `origin` is
// `needed`: its tokens expanded, which the linker does in a DT_NEEDED too.
// The result is a path when it has a slash (opened as it is, a relative one
// from the working directory), else a name to search for. Nothing when the
// linker cannot use it: a token without a value, or any token in secure
// mode, where dlopen fails on it.
std::optional<std::string> NeededName(const std::string& needed, const std::string& origin,
                                      const SearchSystem& system);

// A directory a search looks in, and the route that names it.
struct SearchDirectory {
    std::string directory;
    std::string route;  // "DT_RUNPATH of /p/RuxAppA.so", "LD_LIBRARY_PATH", ...
    bool runPath;       // named by an object's DT_RPATH or DT_RUNPATH
};

// Where a search for one of chain.front()'s needs looks, `chain` going on
// with the objects that loaded it: in `directories` first, then in the
// ld.so cache and the default directories.
struct SearchPath {
    std::vector<SearchDirectory> directories;
    // DF_1_NODEFLIB of chain.front(): no default directories, and no cache
    // entry that lies in one.
    bool noDefaultLibraries = false;
};

// The linker's order, stated once: the DT_RPATH of each object of `chain`
// (an object with a DT_RUNPATH has none) unless chain.front() has a
// DT_RUNPATH; LD_LIBRARY_PATH (none in secure mode); chain.front()'s
// DT_RUNPATH.
SearchPath SearchPathFor(const std::vector<SearchingObject>& chain, const SearchSystem& system);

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
    // The capability subdirectory of `directory` that holds the file
    // ("glibc-hwcaps/x86-64-v3", "tls"); empty for the directory itself.
    std::string capability;
    // In one of the system's own library directories: a cache entry or a
    // default directory, which only root may change.
    bool systemDirectory = false;
};

// The directories of `path` that an object's run path names, as places:
// all must pass, even where a need is found before them, since a file
// placed there later would be taken first.
std::vector<Place> RunPathPlaces(const SearchPath& path);

// The stages of a search, in order.
enum class Stage { Directories, Cache, DefaultDirectories };

// The places a search for `name` (as NeededName gives it) along `path`
// looks at in `stage`, in order, each directory after its capability
// subdirectories. A name with a slash is only itself, in the first stage.
// The cache is read only when its stage is asked for.
std::vector<Place> PlacesAt(Stage stage, const std::string& name, const SearchPath& path, LdSoCache& cache,
                            const SearchSystem& system);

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

// Walks the places for `name`, stage by stage, asking `probe` about each:
// the first certain place it takes ends the search; a place refused ends it
// with the refusal. A stage is listed only when the search reaches it.
template <typename ProbeFunction>
Found Search(const std::string& name, const SearchPath& path, LdSoCache& cache, const SearchSystem& system,
             ProbeFunction probe) {
    Found found;
    for (const Stage stage : {Stage::Directories, Stage::Cache, Stage::DefaultDirectories}) {
        for (const Place& place : PlacesAt(stage, name, path, cache, system)) {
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
    }
    return found;
}

// The linker's default directories for `machine` on this system.
std::vector<std::string> DefaultDirectories(unsigned machine);

}  // namespace modulesearch
}  // namespace qapi
