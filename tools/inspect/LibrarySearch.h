// Finds the libraries an ELF object needs the way the dynamic linker would
// on this machine, without loading anything: DT_RPATH (when there is no
// DT_RUNPATH) of the object and of the objects that needed it,
// LD_LIBRARY_PATH, DT_RUNPATH, the ld.so cache (read through `ldconfig -p`)
// and the default directories, with $ORIGIN expanded. A candidate counts
// only if it is an ELF shared object of the object's class and machine.
#pragma once

#include "ElfFile.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Inspect {

struct FoundLibrary {
    std::string path;
    std::string via;  // "DT_RPATH", "LD_LIBRARY_PATH", "DT_RUNPATH", "ld.so cache", "default directory",
                      // "path in DT_NEEDED", "already loaded by this process"
};

// The directories an object's own entries name, $ORIGIN expanded.
struct SearchScope {
    std::vector<std::string> rpathChain;  // used only when `runpath` is empty
    std::vector<std::string> runpath;
};

class LibrarySearch {
public:
    // `host` describes this process's own executable: a library already
    // loaded here counts as found for objects of the host's kind, since a
    // host provides at least the plugin library itself.
    explicit LibrarySearch(std::optional<ElfFacts> host);

    std::optional<FoundLibrary> Find(const std::string& name, const SearchScope& scope, const ElfFacts& object);

    // Empty unless the ld.so cache was needed and could not be read.
    const std::string& CacheProblem() const { return cacheProblem_; }

private:
    std::optional<std::string> InDirectories(const std::string& name, const std::vector<std::string>& directories,
                                             const ElfFacts& object);
    bool Usable(const std::string& path, const ElfFacts& object);
    void ReadCache();
    std::optional<std::string> LoadedInProcess(const std::string& name, const ElfFacts& object);

    std::optional<ElfFacts> host_;
    std::vector<std::string> libraryPath_;
    bool cacheRead_ = false;
    std::string cacheProblem_;
    std::vector<std::pair<std::string, std::string>> cache_;  // name, path in ldconfig's order
    std::map<std::string, std::optional<ElfFacts>> candidates_;
};

// Replaces $ORIGIN and ${ORIGIN} with `origin`; an empty entry means the
// current directory, as for the dynamic linker.
std::vector<std::string> ExpandOrigin(const std::vector<std::string>& directories, const std::string& origin);
// The absolute directory holding `path` (without resolving links).
std::string OriginOf(const std::string& path);

}  // namespace Inspect
