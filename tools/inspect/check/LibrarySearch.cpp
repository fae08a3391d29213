/*
 * Follows the libraries an object needs, and those they need in turn, as this process's dynamic
 * linker would look for them, without loading one. LoadNeeds starts the library's own walk and
 * gives it a Recorder, which answers the walk's questions through Usable and LoadedInProcess. Each
 * library found is read and handed back to the walk as the next object to search from, and is
 * added to the caller's list.
 */
#include "check/LibrarySearch.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

namespace Inspect {
namespace {

std::string CurrentDirectory() {
    std::string buffer(4096, '\0');
    // The length of the path is not known beforehand, so the buffer doubles for as long as getcwd
    // says it is too small. After another failure "." stands in, which keeps the path usable
    // though relative.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return ".";
        }
        buffer.resize(buffer.size() * 2);
    }
    // Going through c_str cuts the text at its terminator; the buffer itself would bring its
    // trailing zero bytes along.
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

// With /srv as the current directory, "lib/a.so" gives "/srv/lib". A file directly under the root
// needs its own case, since cutting before the slash would leave an empty text. Symbolic links are
// not resolved.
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
    object.facts.filtees = facts.filtees;
    object.facts.soname = facts.soname;
    // The facts carry no separate flags, so presence is read from the contents. A run path that is
    // present but empty is a list of one empty entry and still counts as present.
    object.facts.hasSoname = !facts.soname.empty();
    object.facts.rpath = Joined(facts.rpath);
    object.facts.hasRpath = !facts.rpath.empty();
    object.facts.runpath = Joined(facts.runpath);
    object.facts.hasRunpath = !facts.runpath.empty();
    return object;
}

LibrarySearch::LibrarySearch(std::optional<ElfFacts> host) : host_(std::move(host)) {
    // An unreadable cache is noted for the report and does not stop the search.
    if (::access("/etc/ld.so.cache", R_OK) != 0) {
        cacheProblem_ = "cannot read /etc/ld.so.cache";
    }
}

// Remembers the answer for each path, failures included, so a file is read once for this question
// however many libraries look there. The remembered facts hold no symbols.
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
    // The process can hold just libraries of its own kind, so for an object of another kind a
    // library of the same name here would be the wrong answer.
    if (!host_ || !Compatible(*host_, object)) {
        return std::nullopt;
    }
    // RTLD_NOLOAD only answers whether the library is already there; it
    // never loads one, so no code runs.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    // A handle that is not null counts as a reference to the library, even with RTLD_NOLOAD, so
    // each way out below this point has to close it.
    if (handle == nullptr) {
        return std::nullopt;
    }
    std::string path = name;
    struct link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        // Copied while the handle is still open, since the link map belongs to the loader. The
        // name asked for stands in when the map gives no path.
        path = map->l_name;
    }
    ::dlclose(handle);
    return path;
}

namespace search = qapi::modulesearch;

// Records each library where the search finds it, or where this process
// has it when the search finds it nowhere, and reads it for the next.
class LibrarySearch::Recorder final : public search::NeedsVisitor {
public:
    Recorder(LibrarySearch& search, const ElfFacts& object, LoadedLibraries& loaded, const Heard& heard)
        : search_(search), object_(object), loaded_(loaded), heard_(heard) {}

    bool Complete() const { return complete_; }

    // Each name is followed once, the first time it comes up, which also ends the walk when
    // libraries need each other in a circle.
    bool Wants(const search::Need& need) override { return seen_.insert(need.name).second; }

    qapi::Outcome EnterRunPaths(const search::Need&, const std::vector<search::Place>&) override { return {}; }

    search::Probe Look(const search::Need&, const search::Place& place) override {
        // Compares with the object the walk began from, also for indirect needs. That is enough,
        // because a library is taken only when it is of that same kind.
        return {search_.Usable(place.path, object_) ? search::Probe::Take : search::Probe::Skip, {}};
    }

    qapi::Result<std::vector<search::SearchingObject>> Searched(const search::Need& need,
                                                                const search::Found& found) override {
        std::optional<FoundLibrary> library;
        if (found.outcome == search::Found::Taken) {
            // The process is asked last, and just for plain names: one with a slash names a file,
            // and finding it elsewhere would not answer the need.
            library = FoundLibrary{found.place.path, found.place.route};
        } else if (!need.wanted.empty() && need.wanted.find('/') == std::string::npos) {
            if (std::optional<std::string> path = search_.LoadedInProcess(need.wanted, object_)) {
                library = FoundLibrary{*path, "already loaded by this process"};
            }
        }
        // Called for a library that was not found too, with an empty value, so the caller can
        // report it.
        heard_(need, library);
        ElfReadError ignored;
        // Read again because the copy Usable keeps has no symbols, and those are wanted here.
        std::optional<ElfFacts> facts = library ? ReadElf(library->path, true, ignored) : std::nullopt;
        // One library that is missing or has unread symbols makes the result incomplete for good,
        // but the walk goes on to find the rest.
        complete_ = complete_ && facts && facts->symbolsRead;
        std::vector<search::SearchingObject> next;
        if (facts) {
            // This must come before the next line, which moves the facts away.
            next.push_back(SearchingObjectOf(library->path, *facts));
            loaded_.push_back({need.name, library->path, std::move(*facts)});
        }
        return next;
    }

private:
    LibrarySearch& search_;
    const ElfFacts& object_;
    LoadedLibraries& loaded_;
    // Borrowed like the references above, so what LoadNeeds was given must outlive the recorder,
    // which lives for one walk.
    const Heard& heard_;
    std::set<std::string> seen_;
    bool complete_ = true;
};

bool LibrarySearch::LoadNeeds(search::SearchingObject first, const ElfFacts& object, LoadedLibraries& loaded,
                              const Heard& heard) {
    Recorder recorder(*this, object, loaded, heard);
    // Uses the environment of this process, so the result holds for a host started with the same
    // LD_LIBRARY_PATH.
    const search::SearchSystem system = search::ThisProcess(object.machine, std::getenv("LD_LIBRARY_PATH"));
    const qapi::Outcome walked = search::WalkNeeds(std::move(first), {}, system, recorder);
    // True means the walk succeeded and each library it followed was found with its symbols read.
    // On false the list may still hold the libraries recorded so far.
    return walked && recorder.Complete();
}

}  // namespace Inspect
