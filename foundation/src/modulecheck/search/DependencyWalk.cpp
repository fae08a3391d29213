// The dependency walk before dlopen: breadth first, as the linker maps
// them, through the libraries not yet in the process.
#include "modulecheck/search/DependencyWalk.h"

#include "modulecheck/elf/ElfCheck.h"
#include "modulecheck/elf/ElfMachine.h"
#include "platform/Failure.h"
#include "platform/FileAccess.h"
#include "modulecheck/search/LinkerSearch.h"
#include "modulecheck/trust/TrustCheck.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qapi {
namespace {

using modulesearch::SearchingObject;

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ---- What the process has mapped ----

// An object's entries as the linker holds them in memory. The linker
// relocates some of the dynamic section's addresses in place and leaves
// others, so an address inside the object's span is taken as it is.
struct MappedObject {
    std::string name;  // the path the linker opened it by; "" for the executable
    elfrules::ModuleFacts facts;
};

MappedObject ReadMapped(const dl_phdr_info& info) {
    MappedObject object;
    object.name = info.dlpi_name != nullptr ? info.dlpi_name : "";
    const ElfW(Dyn)* dynamic = nullptr;
    ElfW(Addr) low = ~ElfW(Addr){0};
    ElfW(Addr) high = 0;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + segment.p_vaddr);
        } else if (segment.p_type == PT_LOAD) {
            low = std::min<ElfW(Addr)>(low, info.dlpi_addr + segment.p_vaddr);
            high = std::max<ElfW(Addr)>(high, info.dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
    }
    if (dynamic == nullptr) {
        return object;
    }
    ElfW(Addr) strings = 0;
    ElfW(Xword) soname = 0;
    ElfW(Xword) rpath = 0;
    ElfW(Xword) runpath = 0;
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
            case DT_STRTAB: strings = entry->d_un.d_ptr; break;
            case DT_SONAME: object.facts.hasSoname = true; soname = entry->d_un.d_val; break;
            case DT_RPATH: object.facts.hasRpath = true; rpath = entry->d_un.d_val; break;
            case DT_RUNPATH: object.facts.hasRunpath = true; runpath = entry->d_un.d_val; break;
            case DT_FLAGS_1: object.facts.noDefaultLibraries = (entry->d_un.d_val & DF_1_NODEFLIB) != 0; break;
            default: break;
        }
    }
    if (strings == 0) {
        object.facts = {};
        return object;
    }
    if (strings < low || strings >= high) {
        strings += info.dlpi_addr;
    }
    const auto* table = reinterpret_cast<const char*>(strings);
    if (object.facts.hasSoname) object.facts.soname = table + soname;
    if (object.facts.hasRpath) object.facts.rpath = table + rpath;
    if (object.facts.hasRunpath) object.facts.runpath = table + runpath;
    return object;
}

// The names by which the linker finds an object it has: the path it opened
// it by and its DT_SONAME. Refreshed when the process's list of objects has
// changed and a name is missing, or when any object has gone.
class MappedNames {
public:
    // Counts of loads and unloads, read without a walk of the list.
    void Refresh() {
        const std::pair<unsigned long long, unsigned long long> counts = Counts();
        if (counts.second != subs_ || !filled_) {
            Fill();
        } else if (counts.first != adds_) {
            stale_ = true;
        }
    }

    bool Has(const std::string& name) {
        if (names_.count(name) != 0) {
            return true;
        }
        if (stale_) {
            Fill();
            return names_.count(name) != 0;
        }
        return false;
    }

    // Whether every name is mapped. The modules of one directory mostly
    // need the same libraries: a list found whole stays whole until an
    // object goes and the names are filled again. The list itself stays,
    // only no longer taken as whole, so that finding it again allocates
    // nothing.
    bool HasAll(const std::vector<std::string>& names) {
        if (foundWholeNow_ && names == foundWhole_) {
            return true;
        }
        for (const std::string& name : names) {
            if (!Has(name)) {
                return false;
            }
        }
        if (names != foundWhole_) {
            foundWhole_ = names;
        }
        foundWholeNow_ = true;
        return true;
    }

    // The objects whose DT_RPATH a search for a dlopen from this library
    // also uses: this library itself, then the executable.
    const std::vector<SearchingObject>& Loaders() const { return loaders_; }

private:
    static std::pair<unsigned long long, unsigned long long> Counts() {
        std::pair<unsigned long long, unsigned long long> counts{0, 0};
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t size, void* data) {
                auto* into = static_cast<std::pair<unsigned long long, unsigned long long>*>(data);
                if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
                    *into = {info->dlpi_adds, info->dlpi_subs};
                }
                return 1;
            },
            &counts);
        return counts;
    }

    void Fill() {
        std::vector<MappedObject> objects;
        struct Gathered {
            std::vector<MappedObject>* objects;
            std::pair<unsigned long long, unsigned long long> counts;
        } gathered{&objects, {0, 0}};
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t size, void* data) {
                auto* into = static_cast<Gathered*>(data);
                if (into->objects->empty() && size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
                    into->counts = {info->dlpi_adds, info->dlpi_subs};
                }
                into->objects->push_back(ReadMapped(*info));
                return 0;
            },
            &gathered);
        // Made aside and swapped in, so that a failure leaves the names as
        // they were.
        std::unordered_set<std::string> names;
        for (const MappedObject& object : objects) {
            if (!object.name.empty()) {
                names.insert(object.name);
            }
            if (object.facts.hasSoname) {
                names.insert(object.facts.soname);
            }
        }
        if (!filled_) {
            loaders_ = FindLoaders(objects);
        }
        names_.swap(names);
        foundWholeNow_ = false;
        adds_ = gathered.counts.first;
        subs_ = gathered.counts.second;
        filled_ = true;
        stale_ = false;
    }

    static std::vector<SearchingObject> FindLoaders(const std::vector<MappedObject>& objects) {
        std::vector<SearchingObject> loaders;
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&ReadMapped), &self) != 0 && self.dli_fname != nullptr) {
            for (const MappedObject& object : objects) {
                if (!object.name.empty() && object.name == self.dli_fname) {
                    loaders.push_back({object.name, DirectoryOf(object.name), object.facts});
                }
            }
        }
        // The executable comes first in the list, with no name.
        if (!objects.empty() && objects.front().name.empty() && objects.front().facts.hasRpath) {
            char buffer[PATH_MAX];
            const ssize_t size = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
            const std::string executable = size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : "";
            loaders.push_back({executable.empty() ? "the executable" : executable,
                               executable.empty() ? "." : DirectoryOf(executable), objects.front().facts});
        }
        return loaders;
    }

    std::unordered_set<std::string> names_;
    std::vector<std::string> foundWhole_;
    bool foundWholeNow_ = false;
    std::vector<SearchingObject> loaders_;
    unsigned long long adds_ = 0;
    unsigned long long subs_ = 0;
    bool filled_ = false;
    bool stale_ = false;
};

std::mutex mappedMutex;
MappedNames& Mapped() {
    static MappedNames mapped;
    return mapped;
}

// ---- The walk ----

// The linker reads LD_LIBRARY_PATH once, as the process starts, and no
// later setenv changes where it looks; taken as this library is loaded,
// which for a host linked with it is at the start too.
struct StartupLibraryPath {
    StartupLibraryPath() {
        if (const char* text = std::getenv("LD_LIBRARY_PATH")) {
            value = text;
            set = true;
        }
    }
    const char* Get() const { return set ? value.c_str() : nullptr; }
    std::string value;
    bool set = false;
};
const StartupLibraryPath startupLibraryPath;

// Whether the file is an ELF shared object the linker would take for this
// process; it skips any other file it meets on the way.
bool IsLoadableHere(int descriptor) {
    ElfW(Ehdr) header{};
    if (ReadUpTo(descriptor, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        return false;
    }
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
           header.e_machine == hostMachine && header.e_type == ET_DYN;
}

struct Taken {
    modulesearch::Place place;
    TrustVerdict verdict;
};

class DependencyWalk {
public:
    DependencyWalk(const char* path, const elfrules::ModuleFacts& facts)
        : system_(modulesearch::ThisProcess(hostMachine, startupLibraryPath.Get())) {
        SearchingObject module{path, DirectoryOf(path), facts};
        pending_.push_back({std::move(module), {}});
    }

    qStatus Run(MappedNames& mapped) {
        while (!pending_.empty()) {
            Pending next = std::move(pending_.front());
            pending_.pop_front();
            std::vector<SearchingObject> chain;
            chain.push_back(std::move(next.object));
            chain.insert(chain.end(), next.loaders.begin(), next.loaders.end());
            chain.insert(chain.end(), mapped.Loaders().begin(), mapped.Loaders().end());
            if (const qStatus status = JudgeNeeds(chain, mapped); status != StatusOk) {
                return status;
            }
        }
        return StatusOk;
    }

private:
    struct Pending {
        SearchingObject object;
        std::vector<SearchingObject> loaders;  // the objects that needed it, nearest first
    };

    qStatus JudgeNeeds(const std::vector<SearchingObject>& chain, MappedNames& mapped) {
        const SearchingObject& object = chain.front();
        bool runPathsJudged = false;
        for (const std::string& name : object.facts.needed) {
            if (taken_.count(name) != 0 || mapped.Has(name)) {
                continue;
            }
            if (!runPathsJudged) {
                if (const qStatus status = JudgeRunPaths(chain, name); status != StatusOk) {
                    return status;
                }
                runPathsJudged = true;
            }
            if (const qStatus status = Find(chain, name); status != StatusOk) {
                return status;
            }
        }
        return StatusOk;
    }

    // Every directory the run paths name, including those after the one a
    // need is found in.
    qStatus JudgeRunPaths(const std::vector<SearchingObject>& chain, const std::string& name) {
        for (const modulesearch::Place& place : modulesearch::RunPathPlaces(chain, system_)) {
            if (!judgedDirectories_.insert(place.directory).second) {
                continue;
            }
            const TrustVerdict verdict = JudgeSearchDirectory(place.directory);
            if (verdict.status != StatusOk) {
                refusedNeed_ = name;
                return Fail(StatusUntrusted,
                            Format("%s needs %s, which the dynamic linker looks for in %s (%s): %s",
                                   chain.front().path.c_str(), name.c_str(), place.directory.c_str(),
                                   place.route.c_str(), verdict.reason.c_str()));
            }
        }
        return StatusOk;
    }

    qStatus Find(const std::vector<SearchingObject>& chain, const std::string& name) {
        std::vector<Taken> taken;
        std::string directoryProblem;
        const modulesearch::Found found =
            modulesearch::Search(modulesearch::PlacesFor(name, chain, system_), [&](const modulesearch::Place& place) {
                if (judgedDirectories_.insert(place.directory).second) {
                    TrustVerdict directory = JudgeSearchDirectory(place.directory);
                    if (directory.status != StatusOk) {
                        directoryProblem = place.directory;
                        return modulesearch::Probe{modulesearch::Probe::Refuse, std::move(directory.reason)};
                    }
                }
                TrustVerdict verdict = JudgeModule(place.path.c_str());
                if (verdict.status == StatusUntrusted) {
                    return modulesearch::Probe{modulesearch::Probe::Refuse, std::move(verdict.reason)};
                }
                if (verdict.status != StatusOk || !IsLoadableHere(verdict.descriptor.Get())) {
                    return modulesearch::Probe{};
                }
                taken.push_back({place, std::move(verdict)});
                return modulesearch::Probe{modulesearch::Probe::Take, {}};
            });
        if (found.outcome == modulesearch::Found::Refused) {
            refusedNeed_ = name;
            return Fail(StatusUntrusted,
                        Format("%s needs %s, which the dynamic linker looks for %s %s (%s): %s",
                               chain.front().path.c_str(), name.c_str(), directoryProblem.empty() ? "at" : "in",
                               directoryProblem.empty() ? found.place.path.c_str() : directoryProblem.c_str(),
                               found.place.route.c_str(), found.reason.c_str()));
        }
        // Not found: dlopen itself says so.
        taken_.insert(name);
        if (!taken.empty()) {
            takenFiles_[name] = PreferredFile(taken);
        }
        for (Taken& library : taken) {
            if (const qStatus status = Examine(chain, library); status != StatusOk) {
                refusedNeed_ = name;
                return status;
            }
        }
        return StatusOk;
    }

    // A library the load would map: its structure, then its own needs.
    qStatus Examine(const std::vector<SearchingObject>& chain, Taken& library) {
        const struct stat& file = library.verdict.file;
        if (!examined_.insert({file.st_dev, file.st_ino}).second) {
            return StatusOk;
        }
        SearchingObject object{library.place.path, DirectoryOf(library.place.path), {}};
        const qStatus loadable =
            CheckLoadableModule(object.path.c_str(), library.verdict.descriptor.Get(), file, &object.facts);
        if (loadable != StatusOk) {
            return Fail(loadable, Format("%s needs %s (%s), which is no library to load: %s",
                                         chain.front().path.c_str(), object.path.c_str(),
                                         library.place.route.c_str(), qError_Reason()));
        }
        if (object.facts.hasSoname) {
            taken_.insert(object.facts.soname);
        }
        Pending next{std::move(object), {}};
        next.loaders.assign(chain.begin(), chain.end() - static_cast<std::ptrdiff_t>(LoadersOfProcess()));
        pending_.push_back(std::move(next));
        return StatusOk;
    }

    static std::size_t LoadersOfProcess() { return Mapped().Loaders().size(); }

    // The file to open for a need: the one in a directory the linker takes
    // on any processor, rather than one in a capability subdirectory.
    static std::string PreferredFile(const std::vector<Taken>& taken) {
        for (auto library = taken.rbegin(); library != taken.rend(); ++library) {
            if (library->place.certain) {
                return library->place.path;
            }
        }
        return taken.front().place.path;
    }

public:
    // The DT_NEEDED name of the library refused, once Run has refused one.
    const std::string& RefusedNeed() const { return refusedNeed_; }
    // The file the search took for `name`; "" for none.
    std::string TakenFile(const std::string& name) const {
        const auto found = takenFiles_.find(name);
        return found != takenFiles_.end() ? found->second : std::string();
    }

private:

    modulesearch::SearchSystem system_;
    std::deque<Pending> pending_;
    std::set<std::string> taken_;  // names the load maps meanwhile
    std::set<std::string> judgedDirectories_;
    std::set<std::pair<dev_t, ino_t>> examined_;
    std::map<std::string, std::string> takenFiles_;
    std::string refusedNeed_;
};

// The object a dlopen from this library searches for: this library, whose
// run paths count, as MappedNames found it among the loaders.
SearchingObject ThisLibrary(const MappedNames& mapped) {
    Dl_info self{};
    const bool named = dladdr(reinterpret_cast<void*>(&ReadMapped), &self) != 0 && self.dli_fname != nullptr;
    for (const SearchingObject& loader : mapped.Loaders()) {
        if (named && loader.path == self.dli_fname) {
            return loader;
        }
    }
    const std::string path = named ? self.dli_fname : "this library";
    return {path, DirectoryOf(path), {}};
}

}  // namespace

qStatus JudgeDependencies(const char* path, const elfrules::ModuleFacts& facts, std::string* refusedNeed) {
    const std::lock_guard<std::mutex> lock(mappedMutex);
    MappedNames& mapped = Mapped();
    mapped.Refresh();
    if (mapped.HasAll(facts.needed)) {
        return StatusOk;
    }
    DependencyWalk walk(path, facts);
    const qStatus status = walk.Run(mapped);
    if (refusedNeed != nullptr) {
        *refusedNeed = walk.RefusedNeed();
    }
    return status;
}

Result<std::string> JudgeLibraryToOpen(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mappedMutex);
    MappedNames& mapped = Mapped();
    mapped.Refresh();
    if (mapped.Has(name)) {
        return name;
    }
    SearchingObject caller = ThisLibrary(mapped);
    caller.facts.needed = {name};
    DependencyWalk walk(caller.path.c_str(), caller.facts);
    if (walk.Run(mapped) != StatusOk) {
        return KeptFailure();
    }
    const std::string file = walk.TakenFile(name);
    if (file.empty()) {
        return Refuse(StatusNotFound, "the dynamic linker would find no " + name + " for " + caller.path);
    }
    // A relative run path or LD_LIBRARY_PATH entry names it from the
    // working directory, where the search just judged it.
    char directory[PATH_MAX];
    if (file[0] != '/' && getcwd(directory, sizeof directory) != nullptr) {
        return std::string(directory) + "/" + file;
    }
    return file.find('/') == std::string::npos ? "./" + file : file;
}

}  // namespace qapi
