// The dynamic linker's library search as glibc (2.3x, Debian multiarch)
// does it, written down as a list of places.
#include "modulecheck/search/LinkerSearch.h"

#include "platform/Descriptor.h"
#include "platform/FileAccess.h"
#include "modulecheck/elf/ElfMachine.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qapi {
namespace modulesearch {
namespace {

const char* Triplet(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return "x86_64-linux-gnu";
        case EM_AARCH64: return "aarch64-linux-gnu";
        case EM_ARM: return "arm-linux-gnueabihf";
        case EM_386: return "i386-linux-gnu";
        default: return nullptr;
    }
}

const char* PlatformOf(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return "x86_64";
        case EM_AARCH64: return "aarch64";
        default: return "";
    }
}

// The linker accepts ':' and ';' between entries; an empty one is the
// working directory.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> entries;
    std::string current;
    for (const char c : text) {
        if (c == ':' || c == ';') {
            entries.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    entries.push_back(std::move(current));
    return entries;
}

bool IsNameCharacter(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Replaces $NAME (not followed by a name character) and ${NAME}.
std::string ExpandToken(std::string text, const std::string& name, const std::string& value) {
    const std::string braced = "${" + name + "}";
    const std::string bare = "$" + name;
    for (std::size_t at = 0; (at = text.find('$', at)) != std::string::npos;) {
        if (text.compare(at, braced.size(), braced) == 0) {
            text.replace(at, braced.size(), value);
            at += value.size();
        } else if (text.compare(at, bare.size(), bare) == 0 &&
                   (at + bare.size() == text.size() || !IsNameCharacter(text[at + bare.size()]))) {
            text.replace(at, bare.size(), value);
            at += value.size();
        } else {
            ++at;
        }
    }
    return text;
}

std::string Expand(const std::string& entry, const std::string& origin, const SearchSystem& system) {
    return ExpandToken(ExpandToken(ExpandToken(entry, "ORIGIN", origin), "LIB", system.lib), "PLATFORM",
                       system.platform);
}

std::string Joined(const std::string& directory, const std::string& name) {
    if (directory.empty()) {
        return name;  // the working directory
    }
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The subdirectories the linker tries in every search directory before the
// directory itself, most capable first.
std::vector<std::string> CapabilityDirectories(const SearchSystem& system) {
    std::vector<std::string> directories;
    if (system.machine == EM_X86_64) {
        directories = {"glibc-hwcaps/x86-64-v4", "glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v2"};
    }
    const std::string& platform = system.platform;
    const std::string capability = system.machine == EM_X86_64 ? "x86_64" : "";
    if (!platform.empty()) {
        if (!capability.empty()) {
            directories.push_back("tls/" + platform + "/" + capability);
        }
        directories.push_back("tls/" + platform);
    }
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
                  const std::string& route, const std::vector<std::string>& capabilities) {
    for (const std::string& sub : capabilities) {
        places.push_back({Joined(Joined(directory, sub), name), directory, route, false});
    }
    places.push_back({Joined(directory, name), directory, route, true});
}

bool UsesRpath(const elfrules::ModuleFacts& facts) { return facts.hasRpath && !facts.hasRunpath; }

// ---- /etc/ld.so.cache ----

// The new format's header and entries, as glibc writes them.
constexpr char cacheMagic[] = "glibc-ld.so.cache1.1";
constexpr char oldCacheMagic[] = "ld.so-1.7.0";
constexpr std::size_t headerSize = 48;
constexpr std::size_t entrySize = 24;
constexpr std::size_t oldEntrySize = 12;
constexpr std::int32_t flagElfLibc6 = 0x0003;
constexpr std::int32_t flagTypeMask = 0x00ff;
constexpr std::int32_t flagRequiredMask = 0xff00;
constexpr std::size_t cacheLimit = 64 << 20;

std::int32_t RequiredFlag(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return 0x0300;
        case EM_AARCH64: return 0x0a00;
        default: return -1;
    }
}

template <typename Value>
Value Read(const std::string& bytes, std::size_t offset) {
    Value value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

bool ReadWhole(const char* path, std::string& bytes) {
    const Descriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<std::uint64_t>(status.st_size) > cacheLimit) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(status.st_size));
    return ReadUpTo(file.Get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

// Where the new format starts: at 0, or past an old-format table.
std::size_t NewFormatStart(const std::string& bytes) {
    if (bytes.compare(0, sizeof oldCacheMagic - 1, oldCacheMagic) != 0) {
        return 0;
    }
    constexpr std::size_t oldHeader = sizeof oldCacheMagic - 1 + 4;
    if (bytes.size() < oldHeader) {
        return bytes.size();
    }
    const auto count = Read<std::uint32_t>(bytes, sizeof oldCacheMagic - 1);
    const std::uint64_t end = oldHeader + std::uint64_t{count} * oldEntrySize;
    return static_cast<std::size_t>(std::min<std::uint64_t>((end + 7) & ~std::uint64_t{7}, bytes.size()));
}

std::string StringAt(const std::string& bytes, std::size_t base, std::uint32_t offset) {
    const std::size_t at = base + offset;
    if (at >= bytes.size()) {
        return {};
    }
    const std::size_t end = bytes.find('\0', at);
    return end == std::string::npos ? std::string() : bytes.substr(at, end - at);
}

}  // namespace

SearchSystem ThisProcess(unsigned machine, const char* libraryPath) {
    SearchSystem system;
    system.machine = machine;
    system.secure = getauxval(AT_SECURE) != 0;
    if (!system.secure && libraryPath != nullptr && *libraryPath != '\0') {
        system.libraryPath = SplitList(libraryPath);
    }
    const auto* platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM));
    system.platform = machine == hostMachine && platform != nullptr ? platform : PlatformOf(machine);
    const char* triplet = Triplet(machine);
    system.lib = triplet != nullptr ? std::string("lib/") + triplet : "lib";
    return system;
}

std::vector<std::string> RunPathDirectories(const std::string& list, const std::string& origin,
                                            const SearchSystem& system) {
    std::vector<std::string> directories;
    for (const std::string& entry : SplitList(list)) {
        directories.push_back(Expand(entry, origin, system));
    }
    return directories;
}

std::vector<Place> RunPathPlaces(const std::vector<SearchingObject>& chain, const SearchSystem& system) {
    std::vector<Place> places;
    if (chain.empty()) {
        return places;
    }
    const SearchingObject& needer = chain.front();
    if (needer.facts.hasRunpath) {
        for (std::string& directory : RunPathDirectories(needer.facts.runpath, needer.origin, system)) {
            places.push_back({directory, directory, "DT_RUNPATH of " + needer.path, true});
        }
        return places;
    }
    for (const SearchingObject& object : chain) {
        if (UsesRpath(object.facts)) {
            for (std::string& directory : RunPathDirectories(object.facts.rpath, object.origin, system)) {
                places.push_back({directory, directory, "DT_RPATH of " + object.path, true});
            }
        }
    }
    return places;
}

std::vector<Place> PlacesFor(const std::string& name, const std::vector<SearchingObject>& chain,
                             const SearchSystem& system) {
    std::vector<Place> places;
    if (name.find('/') != std::string::npos) {
        const std::size_t slash = name.rfind('/');
        places.push_back({name, slash == 0 ? "/" : name.substr(0, slash), "DT_NEEDED", true});
        return places;
    }
    const std::vector<std::string> capabilities = CapabilityDirectories(system);
    const bool hasRunpath = !chain.empty() && chain.front().facts.hasRunpath;
    if (!hasRunpath) {
        for (const SearchingObject& object : chain) {
            if (!UsesRpath(object.facts)) {
                continue;
            }
            for (const std::string& directory : RunPathDirectories(object.facts.rpath, object.origin, system)) {
                AddDirectory(places, name, directory, "DT_RPATH of " + object.path, capabilities);
            }
        }
    }
    const std::string executableOrigin = chain.empty() ? std::string() : chain.back().origin;
    for (const std::string& entry : system.libraryPath) {
        AddDirectory(places, name, Expand(entry, executableOrigin, system), "LD_LIBRARY_PATH", capabilities);
    }
    if (hasRunpath) {
        const SearchingObject& needer = chain.front();
        for (const std::string& directory : RunPathDirectories(needer.facts.runpath, needer.origin, system)) {
            AddDirectory(places, name, directory, "DT_RUNPATH of " + needer.path, capabilities);
        }
    }
    if (!chain.empty() && chain.front().facts.noDefaultLibraries) {
        return places;
    }
    for (CacheEntry& entry : CachedFiles(name, system.machine)) {
        const std::size_t slash = entry.path.rfind('/');
        std::string directory = slash == std::string::npos ? "." : entry.path.substr(0, slash);
        places.push_back({std::move(entry.path), std::move(directory), "ld.so cache", entry.certain});
    }
    for (const std::string& directory : DefaultDirectories(system.machine)) {
        AddDirectory(places, name, directory, "default directory", capabilities);
    }
    return places;
}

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

std::vector<CacheEntry> CachedFiles(const std::string& name, unsigned machine, const char* cache) {
    std::vector<CacheEntry> found;
    std::string bytes;
    if (!ReadWhole(cache, bytes)) {
        return found;
    }
    const std::size_t base = NewFormatStart(bytes);
    if (bytes.size() < base + headerSize || bytes.compare(base, sizeof cacheMagic - 1, cacheMagic) != 0) {
        return found;
    }
    const auto count = Read<std::uint32_t>(bytes, base + sizeof cacheMagic - 1);
    if (count > (bytes.size() - base - headerSize) / entrySize) {
        return found;
    }
    const std::int32_t required = RequiredFlag(machine);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = base + headerSize + std::size_t{i} * entrySize;
        const auto flags = Read<std::int32_t>(bytes, at);
        if ((flags & flagTypeMask) != flagElfLibc6 || (flags & flagRequiredMask) != required) {
            continue;
        }
        if (StringAt(bytes, base, Read<std::uint32_t>(bytes, at + 4)) != name) {
            continue;
        }
        std::string path = StringAt(bytes, base, Read<std::uint32_t>(bytes, at + 8));
        if (!path.empty()) {
            found.push_back({std::move(path), Read<std::uint64_t>(bytes, at + 16) == 0});
        }
    }
    return found;
}

}  // namespace modulesearch
}  // namespace qapi
