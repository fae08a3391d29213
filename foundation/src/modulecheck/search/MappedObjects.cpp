// The process's objects from the linker's own list (dl_iterate_phdr), their
// names and run paths from the dynamic sections it has in memory.
#include "modulecheck/search/MappedObjects.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>

namespace qapi {
namespace modulesearch {
namespace {

struct MappedObject {
    std::string name;  // the path the linker opened it by; "" for the executable
    elfrules::ModuleFacts facts;
};

// The object's dynamic section and span in memory, from its program
// headers as the linker lists them.
MappedObject ReadMapped(const dl_phdr_info& info) {
    MappedObject object;
    object.name = info.dlpi_name != nullptr ? info.dlpi_name : "";
    const void* dynamic = nullptr;
    ElfW(Addr) low = ~ElfW(Addr){0};
    ElfW(Addr) high = 0;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const void*>(info.dlpi_addr + segment.p_vaddr);
        } else if (segment.p_type == PT_LOAD) {
            low = std::min<ElfW(Addr)>(low, info.dlpi_addr + segment.p_vaddr);
            high = std::max<ElfW(Addr)>(high, info.dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
    }
    if (dynamic != nullptr) {
        object.facts = elfrules::MappedSearchFacts({dynamic, info.dlpi_addr, low, high});
    }
    return object;
}

using Counts = std::pair<unsigned long long, unsigned long long>;

bool HasCounts(std::size_t size) { return size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(dl_phdr_info::dlpi_subs); }

Counts CurrentCounts() {
    Counts counts{0, 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t size, void* data) {
            if (HasCounts(size)) {
                *static_cast<Counts*>(data) = {info->dlpi_adds, info->dlpi_subs};
            }
            return 1;
        },
        &counts);
    return counts;
}

std::vector<SearchingObject> FindLoaders(const std::vector<MappedObject>& objects) {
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
        const std::string executable = ExecutablePath();
        loaders.push_back({executable.empty() ? "the executable" : executable,
                           executable.empty() ? "." : DirectoryOf(executable), objects.front().facts});
    }
    return loaders;
}

}  // namespace

void MappedObjects::Refresh() {
    const Counts counts = CurrentCounts();
    if (counts.second != subs_ || !filled_) {
        Fill();
    } else if (counts.first != adds_) {
        stale_ = true;
    }
}

bool MappedObjects::Has(const std::string& name) {
    if (names_.count(name) != 0) {
        return true;
    }
    if (stale_) {
        Fill();
        return names_.count(name) != 0;
    }
    return false;
}

bool MappedObjects::FindAll(const std::vector<std::string>& names) {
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

void MappedObjects::Fill() {
    // No exception may cross the linker's callback: the first one stops the
    // walk and goes on once it has returned.
    struct Gathered {
        std::vector<MappedObject> objects;
        Counts counts{0, 0};
        std::exception_ptr failure;
    } gathered;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t size, void* data) {
            auto* into = static_cast<Gathered*>(data);
            try {
                if (into->objects.empty() && HasCounts(size)) {
                    into->counts = {info->dlpi_adds, info->dlpi_subs};
                }
                into->objects.push_back(ReadMapped(*info));
                return 0;
            } catch (...) {
                into->failure = std::current_exception();
                return 1;
            }
        },
        &gathered);
    if (gathered.failure) {
        std::rethrow_exception(gathered.failure);
    }
    const std::vector<MappedObject>& objects = gathered.objects;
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

MappedObjects& ProcessObjects() {
    static MappedObjects objects;
    return objects;
}

std::mutex& ProcessObjectsLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace modulesearch
}  // namespace qapi
