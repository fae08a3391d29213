#include "check/LibrarySearch.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace Inspect {
namespace {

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

std::string Joined(const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& entry : entries) {
        list += (list.empty() ? "" : ":") + entry;
    }
    return list;
}

}  // namespace

std::string OriginOf(const std::string& path) {
    const std::string absolute = !path.empty() && path[0] == '/' ? path : CurrentDirectory() + "/" + path;
    const std::size_t slash = absolute.rfind('/');
    return slash == 0 ? "/" : absolute.substr(0, slash);
}

qapi::modulesearch::SearchingObject SearchingObjectOf(const std::string& path, const ElfFacts& facts) {
    qapi::modulesearch::SearchingObject object;
    object.path = path;
    object.origin = OriginOf(path);
    object.facts.needed = facts.needed;
    object.facts.soname = facts.soname;
    object.facts.hasSoname = !facts.soname.empty();
    object.facts.rpath = Joined(facts.rpath);
    object.facts.hasRpath = !facts.rpath.empty();
    object.facts.runpath = Joined(facts.runpath);
    object.facts.hasRunpath = !facts.runpath.empty();
    return object;
}

LibrarySearch::LibrarySearch(std::optional<ElfFacts> host) : host_(std::move(host)) {
    if (::access("/etc/ld.so.cache", R_OK) != 0) {
        cacheProblem_ = "cannot read /etc/ld.so.cache";
    }
}

bool LibrarySearch::Usable(const std::string& path, const ElfFacts& object) {
    auto found = candidates_.find(path);
    if (found == candidates_.end()) {
        ElfReadError ignored;
        found = candidates_.emplace(path, ReadElf(path, false, ignored)).first;
    }
    const std::optional<ElfFacts>& facts = found->second;
    return facts && facts->fileType == ET_DYN && Compatible(object, *facts);
}

std::optional<std::string> LibrarySearch::LoadedInProcess(const std::string& name, const ElfFacts& object) {
    if (!host_ || !Compatible(*host_, object)) {
        return std::nullopt;
    }
    // RTLD_NOLOAD only answers whether the library is already there; it
    // never loads one, so no code runs.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return std::nullopt;
    }
    std::string path = name;
    struct link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        path = map->l_name;
    }
    ::dlclose(handle);
    return path;
}

std::optional<FoundLibrary> LibrarySearch::Find(const std::string& name,
                                                const std::vector<qapi::modulesearch::SearchingObject>& chain,
                                                const ElfFacts& object) {
    namespace search = qapi::modulesearch;
    const search::SearchSystem system = search::ThisProcess(object.machine, std::getenv("LD_LIBRARY_PATH"));
    const search::Found found = search::Search(search::PlacesFor(name, chain, system), [&](const search::Place& place) {
        return search::Probe{Usable(place.path, object) ? search::Probe::Take : search::Probe::Skip, {}};
    });
    if (found.outcome == search::Found::Taken) {
        return FoundLibrary{found.place.path, found.place.route};
    }
    if (name.find('/') == std::string::npos) {
        if (auto path = LoadedInProcess(name, object)) {
            return FoundLibrary{*path, "already loaded by this process"};
        }
    }
    return std::nullopt;
}

}  // namespace Inspect
