// The dynamic linker's library search as glibc (2.3x, Debian multiarch)
// does it, written down as a list of places.
#include "modulecheck/search/LinkerSearch.h"

#include "modulecheck/elf/ElfMachine.h"

#include <elf.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace qapi {
namespace modulesearch {
namespace {

// Turns a needed library name into the ordered paths the dynamic linker would try, without looking
// whether they exist. ThisProcess gathers what depends on the process and machine: secure mode,
// token values, capability subdirectories and LD_LIBRARY_PATH. SearchPathFor joins that with the
// run paths of the needing object and its loaders, and PlacesAt lists the candidates of one stage
// from the result. Tokens in names and lists go through ExpandTokens, which gives nothing when a
// token has no usable value. The order within each list is the search order, so a change must keep
// it.
const char* Triplet(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return "x86_64-linux-gnu";
        case EM_AARCH64: return "aarch64-linux-gnu";
        case EM_ARM: return "arm-linux-gnueabihf";
        case EM_386: return "i386-linux-gnu";
        default: return nullptr;
    }
}

// Used when the machine is not the host's or the process has no AT_PLATFORM. The empty string for
// other machines makes ExpandTokens give up on a text that uses PLATFORM.
const char* PlatformOf(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return "x86_64";
        case EM_AARCH64: return "aarch64";
        default: return "";
    }
}

// Keeps empty entries: "/a::/b" gives "/a", "" and "/b", and an empty text gives one empty entry.
// They matter because Joined takes an empty directory as the working directory.
std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> entries;
    std::string current;
    for (const char c : text) {
        if (std::strchr(separators, c) != nullptr) {
            entries.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    entries.push_back(std::move(current));
    return entries;
}

bool IsNameCharacter(char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The length of the token `name` just past a '$' at `at`, with its braces
// if it has them; 0 when there is none there.
std::size_t TokenAt(const std::string& text, std::size_t at, const char* name) {
    const std::size_t length = std::strlen(name);
    const bool braced = at < text.size() && text[at] == '{';
    const std::size_t start = braced ? at + 1 : at;
    if (text.compare(start, length, name) != 0) {
        return 0;
    }
    // What follows the name decides: "{LIB}" gives 5 and "LIB/x" gives 3, while "LIBS" and an
    // unclosed "{LIB" give 0.
    const std::size_t end = start + length;
    if (braced) {
        return end < text.size() && text[end] == '}' ? length + 2 : 0;
    }
    return end < text.size() && IsNameCharacter(text[end]) ? 0 : length;
}

bool HasToken(const std::string& text) {
    for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
        if (TokenAt(text, at + 1, "ORIGIN") != 0 || TokenAt(text, at + 1, "PLATFORM") != 0 ||
            TokenAt(text, at + 1, "LIB") != 0) {
            return true;
        }
    }
    return false;
}

bool HasSlash(const std::string& name) { return name.find('/') != std::string::npos; }

std::string Joined(const std::string& directory, const std::string& name) {
    if (directory.empty()) {
        return name;  // the working directory
    }
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The linker's order, most specific first. For x86-64 with the platform "haswell", the three
// glibc-hwcaps entries are followed by tls/haswell/x86_64, tls/haswell, tls/x86_64, tls,
// haswell/x86_64, haswell and x86_64.
std::vector<std::string> CapabilityDirectories(unsigned machine, const std::string& platform) {
    std::vector<std::string> directories;
    if (machine == EM_X86_64) {
        directories = {"glibc-hwcaps/x86-64-v4", "glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v2"};
    }
    const std::string capability = machine == EM_X86_64 ? "x86_64" : "";
    if (!platform.empty()) {
        if (!capability.empty()) {
            directories.push_back("tls/" + platform + "/" + capability);
        }
        directories.push_back("tls/" + platform);
    }
    // When the platform is itself x86_64, the platform branch above has already added tls/x86_64,
    // and this test keeps it from being listed twice.
    if (!capability.empty() && capability != platform) {
        directories.push_back("tls/" + capability);
    }
    directories.push_back("tls");
    if (!platform.empty()) {
        if (!capability.empty()) {
            directories.push_back(platform + "/" + capability);
        }
        directories.push_back(platform);
    }
    if (!capability.empty() && capability != platform) {
        directories.push_back(capability);
    }
    return directories;
}

void AddDirectory(std::vector<Place>& places, const std::string& name, const std::string& directory,
                  const std::string& route, const std::vector<std::string>& capabilities, bool system) {
    // Subdirectories go before the directory itself, as the linker tries them. They are marked
    // false, since whether it looks there depends on the processor; the directory's own place is
    // marked true.
    for (const std::string& sub : capabilities) {
        places.push_back({Joined(Joined(directory, sub), name), directory, route, false, sub, system});
    }
    places.push_back({Joined(directory, name), directory, route, true, {}, system});
}

// An object with a DT_RUNPATH has its DT_RPATH ignored, also where it is
// one of the objects that loaded the needing one.
bool UsesRpath(const elfrules::ModuleFacts& facts) { return facts.hasRpath && !facts.hasRunpath; }

bool InDefaultDirectory(const std::string& path, unsigned machine) {
    for (const std::string& directory : DefaultDirectories(machine)) {
        // The slash is part of the comparison, so /lib matches /lib/libx.so but not
        // /lib64/libx.so. Files deeper below a default directory match too.
        if (path.compare(0, directory.size() + 1, directory + "/") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// "/a/libx.so" gives "/a", "/libx.so" gives "/" and a bare "libx.so" gives ".", so the result is
// never empty.
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts a long target without an error and adds no NUL, so a full buffer is taken as a
    // cut path and given up.
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof buffer) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(size));
}

// The order of the steps matters: the capability list needs the platform, and expanding
// LD_LIBRARY_PATH needs secure, platform and lib to be set already.
SearchSystem ThisProcess(unsigned machine, const char* libraryPath) {
    SearchSystem system;
    system.machine = machine;
    system.secure = getauxval(AT_SECURE) != 0;
    const auto* platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM));
    // AT_PLATFORM describes the processor this process runs on, so it says nothing about a module
    // for another machine.
    system.platform = machine == hostMachine && platform != nullptr ? platform : PlatformOf(machine);
    const char* triplet = Triplet(machine);
    system.lib = triplet != nullptr ? std::string("lib/") + triplet : "lib";
    system.capabilities = CapabilityDirectories(machine, system.platform);
    // A secure process ignores LD_LIBRARY_PATH. An empty value has to be skipped here, as Split
    // would turn it into one empty entry, which means the working directory.
    if (!system.secure && libraryPath != nullptr && *libraryPath != '\0') {
        const std::string list = libraryPath;
        // Read only when a token needs it; the linker expands the whole
        // list before it splits it, and drops it whole for a token it has
        // no value for.
        const std::string executable = list.find('$') != std::string::npos ? ExecutablePath() : std::string();
        const std::string origin = executable.empty() ? std::string() : DirectoryOf(executable);
        if (const std::optional<std::string> expanded = ExpandTokens(list, origin, system)) {
            system.libraryPath = Split(*expanded, ":;");
        }
    }
    return system;
}

// Gives no value as soon as one token cannot be expanded, so callers drop the whole text rather
// than use half a path. With the origin /opt/app, "$ORIGIN/lib" gives "/opt/app/lib".
std::optional<std::string> ExpandTokens(const std::string& text, const std::string& origin,
                                        const SearchSystem& system) {
    std::string expanded;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '$') {
            expanded += text[at++];
            continue;
        }
        ++at;
        const std::string* value = nullptr;
        std::size_t length = 0;
        if ((length = TokenAt(text, at, "ORIGIN")) != 0) {
            // at is already past the '$', so 1 means the text begins with the token. A secure
            // process accepts ORIGIN only there and as a whole path component: "$ORIGIN/lib"
            // passes, "/x/$ORIGIN" and "$ORIGIN.d" do not.
            const bool wholeFirst = at == 1 && (at + length == text.size() || text[at + length] == '/');
            value = system.secure && !wholeFirst ? nullptr : &origin;
        } else if ((length = TokenAt(text, at, "PLATFORM")) != 0) {
            value = &system.platform;
        } else if ((length = TokenAt(text, at, "LIB")) != 0) {
            value = &system.lib;
        }
        // A '$' that begins no known token is ordinary text, so "$HOME/lib" comes out unchanged.
        if (length == 0) {
            expanded += '$';
        } else if (value == nullptr || value->empty()) {
            return std::nullopt;
        } else {
            expanded += *value;
            at += length;
        }
    }
    return expanded;
}

// Splits before it expands, so a token without a value costs only its own entry: with no origin
// known, "$ORIGIN/lib:/opt/lib" still gives /opt/lib. LD_LIBRARY_PATH is expanded first and lost
// whole in that case.
std::vector<std::string> RunPathDirectories(const std::string& list, const std::string& origin,
                                            const SearchSystem& system) {
    std::vector<std::string> directories;
    for (const std::string& entry : Split(list, ":")) {
        if (std::optional<std::string> directory = ExpandTokens(entry, origin, system)) {
            directories.push_back(std::move(*directory));
        }
    }
    return directories;
}

// A name without tokens passes unchanged, even with a stray '$'. A secure process gets no value
// for a name with any token, which is stricter than the rule ExpandTokens applies to ORIGIN.
std::optional<std::string> NeededName(const std::string& needed, const std::string& origin,
                                      const SearchSystem& system) {
    if (!HasToken(needed)) {
        return needed;
    }
    if (system.secure) {
        return std::nullopt;
    }
    return ExpandTokens(needed, origin, system);
}

// The chain starts with the needing object, followed by the objects that loaded it. An empty chain
// gives an empty path, without even the LD_LIBRARY_PATH directories.
SearchPath SearchPathFor(const std::vector<SearchingObject>& chain, const SearchSystem& system) {
    SearchPath path;
    if (chain.empty()) {
        return path;
    }
    const SearchingObject& needer = chain.front();
    // A DT_RUNPATH on the needing object switches off the DT_RPATH of the whole chain. Without
    // one, each object's DT_RPATH is searched in chain order, its tokens expanded with that
    // object's own origin.
    if (!needer.facts.hasRunpath) {
        for (const SearchingObject& object : chain) {
            if (UsesRpath(object.facts)) {
                for (std::string& directory : RunPathDirectories(object.facts.rpath, object.origin, system)) {
                    path.directories.push_back({std::move(directory), "DT_RPATH of " + object.path, true});
                }
            }
        }
    }
    for (const std::string& directory : system.libraryPath) {
        path.directories.push_back({directory, "LD_LIBRARY_PATH", false});
    }
    // DT_RUNPATH comes after LD_LIBRARY_PATH, where DT_RPATH comes before it, and only the needing
    // object's own counts: it is not inherited along the chain.
    if (needer.facts.hasRunpath) {
        for (std::string& directory : RunPathDirectories(needer.facts.runpath, needer.origin, system)) {
            path.directories.push_back({std::move(directory), "DT_RUNPATH of " + needer.path, true});
        }
    }
    path.noDefaultLibraries = needer.facts.noDefaultLibraries;
    return path;
}

// Each place is the directory itself rather than a file in it, for judging the directories that
// run paths name. LD_LIBRARY_PATH entries are left out by their runPath flag.
std::vector<Place> RunPathPlaces(const SearchPath& path) {
    std::vector<Place> places;
    for (const SearchDirectory& directory : path.directories) {
        if (directory.runPath) {
            places.push_back({directory.directory, directory.directory, directory.route, true, {}, false});
        }
    }
    return places;
}

// Works one stage at a time, so the cache file is not read unless the cache stage is asked for.
std::vector<Place> PlacesAt(Stage stage, const std::string& name, const SearchPath& path, LdSoCache& cache,
                            const SearchSystem& system) {
    std::vector<Place> places;
    // A name with a slash is a path and is not searched for: it gives one place in the first stage
    // and none in the others.
    if (HasSlash(name)) {
        if (stage == Stage::Directories) {
            places.push_back({name, DirectoryOf(name), "DT_NEEDED", true, {}, false});
        }
        return places;
    }
    switch (stage) {
        case Stage::Directories:
            for (const SearchDirectory& directory : path.directories) {
                AddDirectory(places, name, directory.directory, directory.route, system.capabilities, false);
            }
            break;
        case Stage::Cache:
            for (CacheEntry& entry : cache.FilesFor(name, system.machine)) {
                // An object that asks for no default libraries also loses the cache's files from
                // the default directories, or the cache would bring back what the last stage
                // leaves out.
                if (path.noDefaultLibraries && InDefaultDirectory(entry.path, system.machine)) {
                    continue;
                }
                // Must be taken before the next line moves the path away.
                std::string directory = DirectoryOf(entry.path);
                places.push_back({std::move(entry.path), std::move(directory), "ld.so cache", entry.certain, {}, true});
            }
            break;
        case Stage::DefaultDirectories:
            if (!path.noDefaultLibraries) {
                for (const std::string& directory : DefaultDirectories(system.machine)) {
                    AddDirectory(places, name, directory, "default directory", system.capabilities, true);
                }
            }
            break;
    }
    return places;
}

// The multiarch directories come before the plain ones. A machine without a known triplet gets
// just /lib and /usr/lib.
std::vector<std::string> DefaultDirectories(unsigned machine) {
    std::vector<std::string> directories;
    if (const char* triplet = Triplet(machine)) {
        directories.push_back(std::string("/lib/") + triplet);
        directories.push_back(std::string("/usr/lib/") + triplet);
    }
    directories.emplace_back("/lib");
    directories.emplace_back("/usr/lib");
    return directories;
}

}  // namespace modulesearch
}  // namespace qapi
