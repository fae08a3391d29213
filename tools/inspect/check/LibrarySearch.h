// Finds the libraries an ELF object needs the way the dynamic linker would
// on this machine, without loading anything: the library's own walk and
// search (modulecheck/search/NeedsWalk.h, the ones the check before dlopen
// uses), with a candidate counting only if it is an ELF shared object of
// the object's class and machine.
#pragma once

#include "check/ElfFile.h"
#include "modulecheck/search/NeedsWalk.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Inspect {

struct FoundLibrary {
    std::string path;
    std::string via;  // "DT_RUNPATH of ...", "LD_LIBRARY_PATH", "ld.so cache", "default directory",
                      // "DT_NEEDED" (a path), "already loaded by this process"
};

// An object as the search sees it: where $ORIGIN is, and its run paths.
qapi::modulesearch::SearchingObject SearchingObjectOf(const std::string& path, const ElfFacts& facts);

// A needed library as the loader would have it in the module's scope.
struct LoadedLibrary {
    std::string name;  // as in DT_NEEDED
    std::string path;
    ElfFacts facts;
};

// The libraries in load order.
using LoadedLibraries = std::vector<LoadedLibrary>;

class LibrarySearch {
public:
    // `host` describes this process's own executable: a library already
    // loaded here counts as found for objects of the host's kind, since a
    // host provides at least the plugin library itself.
    explicit LibrarySearch(std::optional<ElfFacts> host);

    // Told of each library a walk meets, and where it was found, if it was.
    using Heard = std::function<void(const qapi::modulesearch::Need&, const std::optional<FoundLibrary>&)>;

    // The libraries `first` needs, directly and through each other, breadth
    // first as the dynamic linker loads them, each name once: `heard` is
    // told of each, and those found are read into `loaded`. `object` is the
    // plugin whose kind every library must match. True when every one was
    // found and its symbols read.
    bool LoadNeeds(qapi::modulesearch::SearchingObject first, const ElfFacts& object, LoadedLibraries& loaded,
                   const Heard& heard);

    // Empty unless the ld.so cache was needed and could not be read.
    const std::string& CacheProblem() const { return cacheProblem_; }

private:
    class Recorder;

    bool Usable(const std::string& path, const ElfFacts& object);
    std::optional<std::string> LoadedInProcess(const std::string& name, const ElfFacts& object);

    std::optional<ElfFacts> host_;
    std::string cacheProblem_;
    std::map<std::string, std::optional<ElfFacts>> candidates_;
};

// The absolute directory holding `path` (without resolving links).
std::string OriginOf(const std::string& path);

}  // namespace Inspect
