// Finds the libraries an ELF object needs the way the dynamic linker would
// on this machine, without loading anything: the library's own search
// (modulecheck/search/LinkerSearch.h, the one the check before dlopen uses), with a candidate
// counting only if it is an ELF shared object of the object's class and
// machine.
#pragma once

#include "check/ElfFile.h"
#include "modulecheck/search/LinkerSearch.h"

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

class LibrarySearch {
public:
    // `host` describes this process's own executable: a library already
    // loaded here counts as found for objects of the host's kind, since a
    // host provides at least the plugin library itself.
    explicit LibrarySearch(std::optional<ElfFacts> host);

    // `chain`: the object that needs `name` first, then the objects that
    // loaded it; `object` is the plugin whose kind every library must match.
    std::optional<FoundLibrary> Find(const std::string& name,
                                     const std::vector<qapi::modulesearch::SearchingObject>& chain,
                                     const ElfFacts& object);

    // Empty unless the ld.so cache was needed and could not be read.
    const std::string& CacheProblem() const { return cacheProblem_; }

private:
    bool Usable(const std::string& path, const ElfFacts& object);
    std::optional<std::string> LoadedInProcess(const std::string& name, const ElfFacts& object);

    std::optional<ElfFacts> host_;
    std::string cacheProblem_;
    std::map<std::string, std::optional<ElfFacts>> candidates_;
};

// The absolute directory holding `path` (without resolving links).
std::string OriginOf(const std::string& path);

}  // namespace Inspect
