/*
 * Works out which file would serve a needed library name. Find tries its sources in a fixed order
 * and takes the first candidate that Usable accepts: a readable ET_DYN file that matches the
 * requesting object. The facts per path and the ldconfig listing are kept in the LibrarySearch
 * object, so repeated lookups do not read them again. Find does not expand $ORIGIN itself, so
 * ExpandOrigin, with the folder from OriginOf, has to be applied before a scope reaches it.
 */
#include "LibrarySearch.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Inspect {
namespace {

// Null or empty text gives no directories, yet an empty entry in a longer text is kept: "/a:"
// gives "/a" and "", and Joined takes the latter as the current directory.
std::vector<std::string> SplitLibraryPath(const char* text) {
    std::vector<std::string> directories;
    if (text == nullptr || *text == '\0') {
        return directories;
    }
    // The dynamic linker accepts ':' and ';' between entries.
    std::string current;
    for (const char* c = text;; ++c) {
        if (*c == ':' || *c == ';' || *c == '\0') {
            directories.push_back(current);
            current.clear();
            if (*c == '\0') {
                return directories;
            }
        } else {
            current += *c;
        }
    }
}

std::string Joined(const std::string& directory, const std::string& name) {
    if (directory.empty()) {
        return name;  // the current directory
    }
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// cannot make the loop endless. The pattern must not be empty.
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

std::string CurrentDirectory() {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return ".";
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.c_str();
}

const char* LdconfigProgram() {
    // An ordinary user's PATH often lacks the sbin folders, so the full paths are tried before the
    // bare name.
    for (const char* candidate : {"/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "ldconfig";
}

struct PipeClose {
    void operator()(FILE* pipe) const { ::pclose(pipe); }
};

// The multiarch folders that Debian's dynamic linker searches by default.
std::vector<std::string> DefaultDirectories(const ElfFacts& object) {
    std::vector<std::string> directories;
    const char* triplet = nullptr;
    switch (object.machine) {
    case EM_X86_64:
        triplet = "x86_64-linux-gnu";
        break;
    case EM_AARCH64:
        triplet = "aarch64-linux-gnu";
        break;
    case EM_ARM:
        triplet = "arm-linux-gnueabihf";
        break;
    case EM_386:
        triplet = "i386-linux-gnu";
        break;
    default:
        break;
    }
    if (triplet != nullptr) {
        directories.push_back(std::string("/lib/") + triplet);
        directories.push_back(std::string("/usr/lib/") + triplet);
    }
    if (object.elfClass == 64) {
        directories.push_back("/lib64");
        directories.push_back("/usr/lib64");
    }
    directories.push_back("/lib");
    directories.push_back("/usr/lib");
    return directories;
}

}  // namespace

std::vector<std::string> ExpandOrigin(const std::vector<std::string>& directories, const std::string& origin) {
    std::vector<std::string> expanded;
    for (const std::string& directory : directories) {
        expanded.push_back(ReplaceAll(ReplaceAll(directory, "${ORIGIN}", origin), "$ORIGIN", origin));
    }
    return expanded;
}

// With /srv as the current directory, "plugins/a.so" becomes "/srv/plugins/a.so" and gives
// "/srv/plugins". A file directly under the root, such as "/a.so", gives "/" where the plain cut
// would be empty. Symbolic links are not resolved.
std::string OriginOf(const std::string& path) {
    const std::string absolute = !path.empty() && path[0] == '/' ? path : Joined(CurrentDirectory(), path);
    const std::size_t slash = absolute.rfind('/');
    return slash == 0 ? "/" : absolute.substr(0, slash);
}

LibrarySearch::LibrarySearch(std::optional<ElfFacts> host)
    : host_(std::move(host)), libraryPath_(SplitLibraryPath(std::getenv("LD_LIBRARY_PATH"))) {}

bool LibrarySearch::Usable(const std::string& path, const ElfFacts& object) {
    // Failures are stored too, as an empty optional, so a path that is missing or no ELF file is
    // tried once. A file that changes later keeps its first answer.
    auto found = candidates_.find(path);
    if (found == candidates_.end()) {
        ElfReadError ignored;
        found = candidates_.emplace(path, ReadElf(path, false, ignored)).first;
    }
    const std::optional<ElfFacts>& facts = found->second;
    return facts && facts->fileType == ET_DYN && Compatible(object, *facts);
}

std::optional<std::string> LibrarySearch::InDirectories(const std::string& name,
                                                        const std::vector<std::string>& directories,
                                                        const ElfFacts& object) {
    for (const std::string& directory : directories) {
        const std::string candidate = Joined(directory, name);
        if (Usable(candidate, object)) {
            return candidate;
        }
    }
    return std::nullopt;
}

void LibrarySearch::ReadCache() {
    if (cacheRead_) {
        return;
    }
    // Set before the attempt, so a failing ldconfig is not run again by the next lookup.
    cacheRead_ = true;
    const std::string command = std::string(LdconfigProgram()) + " -p 2>/dev/null";
    std::unique_ptr<FILE, PipeClose> pipe(::popen(command.c_str(), "r"));
    if (!pipe) {
        cacheProblem_ = "cannot run ldconfig -p";
        return;
    }
    // "\tlibz.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libz.so.1"
    std::string line;
    // End of input is handled like a newline, so a last line without one still counts.
    for (int c = std::fgetc(pipe.get());; c = std::fgetc(pipe.get())) {
        if (c != '\n' && c != EOF) {
            line += static_cast<char>(c);
            continue;
        }
        const std::size_t begin = line.find_first_not_of(" \t");
        const std::size_t open = line.find(" (");
        const std::size_t arrow = line.find(" => ");
        // In the sample line begin is 1, open is 10 and arrow is 25, so the name is the 9
        // characters "libz.so.1" and the path starts at 29. A line without an arrow, such as
        // ldconfig's heading, is skipped.
        if (begin != std::string::npos && open != std::string::npos && arrow != std::string::npos && begin < open) {
            cache_.emplace_back(line.substr(begin, open - begin), line.substr(arrow + 4));
        }
        line.clear();
        if (c == EOF) {
            break;
        }
    }
    if (cache_.empty()) {
        cacheProblem_ = "ldconfig -p listed no library";
    }
}

std::optional<std::string> LibrarySearch::LoadedInProcess(const std::string& name, const ElfFacts& object) {
    // Without host facts, or for an object of another architecture, the libraries in this process
    // say nothing about that object.
    if (!host_ || !Compatible(*host_, object)) {
        return std::nullopt;
    }
    // RTLD_NOLOAD only answers whether the library is already there; it
    // never loads one, so no code runs.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return std::nullopt;
    }
    // The name stands in when the link map holds no path. The path is copied before dlclose gives
    // back the reference that dlopen takes even with RTLD_NOLOAD.
    std::string path = name;
    struct link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        path = map->l_name;
    }
    ::dlclose(handle);
    return path;
}

std::optional<FoundLibrary> LibrarySearch::Find(const std::string& name, const SearchScope& scope,
                                                const ElfFacts& object) {
    if (name.find('/') != std::string::npos) {
        if (Usable(name, object)) {
            return FoundLibrary{name, "path in DT_NEEDED"};
        }
        return std::nullopt;
    }
    // A DT_RUNPATH makes the dynamic linker ignore DT_RPATH. The order of these blocks decides
    // which copy wins: DT_RPATH comes before LD_LIBRARY_PATH, DT_RUNPATH after it.
    if (scope.runpath.empty()) {
        if (auto path = InDirectories(name, scope.rpathChain, object)) {
            return FoundLibrary{*path, "DT_RPATH"};
        }
    }
    if (auto path = InDirectories(name, libraryPath_, object)) {
        return FoundLibrary{*path, "LD_LIBRARY_PATH"};
    }
    if (auto path = InDirectories(name, scope.runpath, object)) {
        return FoundLibrary{*path, "DT_RUNPATH"};
    }
    // Put off until here, so a library found earlier costs no ldconfig process.
    ReadCache();
    for (const auto& [cachedName, cachedPath] : cache_) {
        // The cache can list one name for several architectures, so the loop goes on past an entry
        // that does not fit.
        if (cachedName == name && Usable(cachedPath, object)) {
            return FoundLibrary{cachedPath, "ld.so cache"};
        }
    }
    if (auto path = InDirectories(name, DefaultDirectories(object), object)) {
        return FoundLibrary{*path, "default directory"};
    }
    if (auto path = LoadedInProcess(name, object)) {
        return FoundLibrary{*path, "already loaded by this process"};
    }
    return std::nullopt;
}

}  // namespace Inspect
