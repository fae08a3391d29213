// The dependency walk before dlopen: the libraries not yet in the process,
// each judged where the linker would find it.
#include "modulecheck/search/DependencyWalk.h"

#include "modulecheck/SealedCopy.h"
#include "modulecheck/elf/ElfCheck.h"
#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/elf/Identity.h"
#include "platform/FileAccess.h"
#include "modulecheck/search/MappedObjects.h"
#include "modulecheck/search/NeedsWalk.h"
#include "modulecheck/signature/SignaturePolicy.h"
#include "modulecheck/trust/TrustCheck.h"
#include "platform/Failure.h"
#include "platform/Result.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qapi {
namespace {

using modulesearch::Found;
using modulesearch::Need;
using modulesearch::Place;
using modulesearch::Probe;
using modulesearch::SearchingObject;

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
    unsigned char start[sizeof(ElfW(Ehdr))];
    const ssize_t got = ReadUpTo(descriptor, start, sizeof start, 0);
    const std::size_t size = got < 0 ? 0 : static_cast<std::size_t>(got);
    const auto identity = elfrules::ReadIdentity(start, size, size);
    return identity && elfrules::BuiltForThisHost(*identity) && identity->type == ET_DYN;
}

// A file a search took, opened by the check that passed it.
struct Taken {
    Place place;
    OpenedFile file;
};

std::string Under(const std::string& directory, const std::string& name) {
    if (directory.empty()) {
        return name;  // the working directory
    }
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Judges what a load maps: every directory a search looks in and every file
// it takes must pass the trust check, every library taken the structure
// check and, outside the system's own directories, the signature policy,
// before its own needs are walked.
class Judge final : public modulesearch::NeedsVisitor {
public:
    Judge(modulesearch::MappedObjects& mapped, const DependencyChecks& checks, const char* module,
          const std::vector<std::string>& capabilities)
        : mapped_(mapped), checks_(checks), module_(module), capabilities_(capabilities) {}

    // The name of the library refused, once the walk has refused one.
    const std::string& RefusedNeed() const { return refusedNeed_; }
    // The file the search took for a need of the walk's first object; ""
    // for none.
    std::string TakenFile(const std::string& name) const {
        const auto found = takenFiles_.find(name);
        return found != takenFiles_.end() ? found->second : std::string();
    }

    // The libraries judged from sealed copies, each after the sealed ones
    // it needs: loaded in this order, each finds its own already there.
    std::vector<SealedLibrary> TakeSealedInLoadOrder() {
        std::vector<SealedLibrary> ordered;
        std::set<std::string> placed;
        for (const std::string& soname : sealedOrder_) {
            PlaceAfterItsNeeds(soname, placed, ordered);
        }
        sealed_.clear();
        sealedOrder_.clear();
        return ordered;
    }

    // A name the linker cannot use fails dlopen itself.
    bool Wants(const Need& need) override {
        return !need.wanted.empty() && taken_.count(need.wanted) == 0 && !mapped_.Has(need.wanted);
    }

    // Including the directories after the one a need is found in, and the
    // capability subdirectories of each.
    Outcome EnterRunPaths(const Need& need, const std::vector<Place>& places) override {
        if (!checks_.trust) {
            return {};
        }
        for (const Place& place : places) {
            std::string failed = place.directory;
            Outcome judged = JudgeDirectory(place.directory);
            for (std::size_t i = 0; judged && i < capabilities_.size(); ++i) {
                if (Result<bool> there = JudgeCapability(place.directory, capabilities_[i], failed); !there) {
                    judged = there.TakeFailure();
                }
            }
            if (!judged) {
                return Refused(need, Format("%s needs %s, which the dynamic linker looks for in %s (%s): %s",
                                            need.chain.front().path.c_str(), need.name.c_str(), failed.c_str(),
                                            place.route.c_str(), judged.Reason().c_str()));
            }
        }
        return {};
    }

    Probe Look(const Need&, const Place& place) override {
        if (!checks_.trust) {
            return Open(place, OpenForCheck(place.path.c_str()));
        }
        if (Outcome directory = JudgeDirectory(place.directory); !directory) {
            refusedDirectory_ = place.directory;
            return {Probe::Refuse, directory.TakeFailure().reason};
        }
        if (!place.capability.empty()) {
            Result<bool> there = JudgeCapability(place.directory, place.capability, refusedDirectory_);
            if (!there) {
                return {Probe::Refuse, there.TakeFailure().reason};
            }
            if (!*there) {
                return {};
            }
        }
        Result<TrustedFile> trusted = OpenTrustedModule(place.path.c_str());
        if (!trusted) {
            return trusted.Status() == StatusUntrusted ? Probe{Probe::Refuse, trusted.TakeFailure().reason}
                                                       : Probe{};
        }
        return Open(place, OpenedFile{std::move(trusted->descriptor), trusted->status});
    }

    // Not found: dlopen itself says so.
    Result<std::vector<SearchingObject>> Searched(const Need& need, const Found& found) override {
        std::vector<Taken> files = std::move(candidates_);
        candidates_.clear();
        const std::string directory = std::move(refusedDirectory_);
        refusedDirectory_.clear();
        if (found.outcome == Found::Refused) {
            return Refused(need, Format("%s needs %s, which the dynamic linker looks for %s %s (%s): %s",
                                        need.chain.front().path.c_str(), need.name.c_str(),
                                        directory.empty() ? "at" : "in",
                                        directory.empty() ? found.place.path.c_str() : directory.c_str(),
                                        found.place.route.c_str(), found.reason.c_str()));
        }
        taken_.insert(need.wanted);
        if (checks_.sealedCopies) {
            if (Outcome one = OneFileToCopy(need, files); !one) {
                refusedNeed_ = need.name;
                return one.TakeFailure();
            }
        }
        if (need.direct && !files.empty()) {
            takenFiles_[need.name] = PreferredFile(files);
        }
        std::vector<SearchingObject> mapped;
        for (Taken& file : files) {
            if (Outcome examined = Examine(need, file, mapped); !examined) {
                refusedNeed_ = need.name;
                return examined.TakeFailure();
            }
        }
        return mapped;
    }

private:
    // The file to open for a need: the one in a directory the linker takes
    // on any processor, rather than one in a capability subdirectory.
    static std::string PreferredFile(const std::vector<Taken>& files) {
        for (auto file = files.rbegin(); file != files.rend(); ++file) {
            if (file->place.certain) {
                return file->place.path;
            }
        }
        return files.front().place.path;
    }

    Error Refused(const Need& need, std::string reason) {
        refusedNeed_ = need.name;
        return Refuse(StatusUntrusted, std::move(reason));
    }

    // A file the linker would take when it is a library for this process;
    // it skips any other.
    Probe Open(const Place& place, Result<OpenedFile> opened) {
        if (!opened || !IsLoadableHere(opened->descriptor.Get())) {
            return {};
        }
        candidates_.push_back({place, std::move(opened).Value()});
        return {Probe::Take, {}};
    }

    Outcome JudgeDirectory(const std::string& directory) {
        if (!judgedDirectories_.insert(directory).second) {
            return {};
        }
        return CheckSearchDirectory(directory);
    }

    // Whether `capability` ("glibc-hwcaps/x86-64-v3") is there under
    // `directory`, which passed: each of its directories that is there is a
    // search directory too, since the linker takes a name there before the
    // directory's own. One that is not there can be made only by who may
    // change the one above, and neither can any below it.
    Result<bool> JudgeCapability(const std::string& directory, const std::string& capability, std::string& failed) {
        const std::string whole = Under(directory, capability);
        for (std::size_t slash = capability.find('/');; slash = capability.find('/', slash + 1)) {
            std::string sub = slash == std::string::npos ? whole : Under(directory, capability.substr(0, slash));
            if (absent_.count(sub) != 0) {
                return false;
            }
            if (judgedDirectories_.count(sub) == 0) {
                struct stat status {};
                if (lstat(sub.c_str(), &status) != 0) {
                    absent_.insert(whole);
                    absent_.insert(std::move(sub));
                    return false;
                }
                if (Outcome judged = JudgeDirectory(sub); !judged) {
                    failed = std::move(sub);
                    return judged.TakeFailure();
                }
            }
            if (slash == std::string::npos) {
                return true;
            }
        }
    }

    // A library the load would map, once per file: its structure and, under
    // a signature policy, its signature; then, in `mapped`, the object whose
    // needs come next.
    Outcome Examine(const Need& need, Taken& file, std::vector<SearchingObject>& mapped) {
        const struct stat& status = file.file.status;
        if (!examined_.insert({status.st_dev, status.st_ino}).second) {
            return {};
        }
        SearchingObject object{file.place.path, modulesearch::DirectoryOf(file.place.path), {}};
        const bool signatureJudged = checks_.signatures && !InSystemDirectory(file.place);
        const bool sealing = signatureJudged && checks_.sealedCopies;
        if (sealing && checks_.makeCopies) {
            Result<OpenedFile> copy = SealedCopyOf(object.path.c_str(), file.file);
            if (!copy) {
                return Refuse(copy.Status(), Format("%s needs %s%s, which the dynamic linker finds at %s (%s): %s",
                                                    module_, need.name.c_str(), Through(need).c_str(),
                                                    object.path.c_str(), file.place.route.c_str(),
                                                    copy.Reason().c_str()));
            }
            file.file = std::move(copy).Value();  // what is judged from here on, and loaded
        }
        const int descriptor = file.file.descriptor.Get();
        if (const Outcome loadable = CheckLoadableModule(object.path.c_str(), descriptor, status, &object.facts);
            !loadable) {
            return Refuse(loadable.Status(), Format("%s needs %s (%s), which is no library to load: %s",
                                                    need.chain.front().path.c_str(), object.path.c_str(),
                                                    file.place.route.c_str(), loadable.Reason().c_str()));
        }
        if (signatureJudged) {
            Outcome signature = ObeySignaturePolicy(object.path.c_str(), descriptor, checks_.trust);
            if (!signature) {
                return Refuse(signature.Status(), Format("%s needs %s%s, which the dynamic linker finds at %s (%s): %s",
                                                         module_, need.name.c_str(), Through(need).c_str(),
                                                         object.path.c_str(), file.place.route.c_str(),
                                                         signature.Reason().c_str()));
            }
        }
        if (sealing) {
            if (Outcome copyable = LoadableFromCopy(need, file, object); !copyable) {
                return copyable;
            }
            if (checks_.makeCopies && sealed_.count(object.facts.soname) == 0) {
                sealedOrder_.push_back(object.facts.soname);
                sealed_.emplace(object.facts.soname,
                                SealedLibrary{object.path, object.facts.soname, std::move(file.file)});
            }
        }
        if (object.facts.hasSoname) {
            taken_.insert(object.facts.soname);
            if (checks_.sealedCopies && checks_.makeCopies) {
                needsOf_.emplace(object.facts.soname, object.facts.needed);
            }
        }
        mapped.push_back(std::move(object));
        return {};
    }

    // A copy is matched to the need only by its DT_SONAME: the linker
    // compares a need with the names of the objects it has before it
    // searches, and a copy's path is /proc/self/fd/N. Nor has it a
    // directory for $ORIGIN.
    Outcome LoadableFromCopy(const Need& need, const Taken& file, const SearchingObject& object) const {
        std::string why;
        if (!object.facts.hasSoname || object.facts.soname != need.wanted) {
            why = (object.facts.hasSoname ? "its DT_SONAME " + object.facts.soname + " is not " + need.wanted
                                          : "it has no DT_SONAME") +
                  ", and a copy loaded in its place is found for the need only by that name";
        } else if (FindsLibrariesThroughOrigin(object.facts)) {
            why = "it finds its libraries through $ORIGIN, which a copy loaded in its place cannot keep";
        } else {
            return {};
        }
        return Refuse(StatusUntrusted,
                      Format("%s needs %s%s, which the dynamic linker finds at %s (%s): %s; and the library could "
                             "be changed by others between its check and its opening. Fix: turn the trust check "
                             "on for a directory only root or this user can change, or %s",
                             module_, need.name.c_str(), Through(need).c_str(), object.path.c_str(),
                             file.place.route.c_str(), why.c_str(),
                             object.facts.hasSoname && object.facts.soname != need.wanted
                                 ? ("link against it by its DT_SONAME " + object.facts.soname).c_str()
                                 : "install it where the dynamic linker finds it without $ORIGIN"));
    }

    // Which file the linker maps for a need found in a capability
    // subdirectory depends on the processor: no copy can stand in for it.
    Outcome OneFileToCopy(const Need& need, const std::vector<Taken>& files) {
        const bool judgedBySignature = std::any_of(files.begin(), files.end(), [&](const Taken& file) {
            return !InSystemDirectory(file.place);
        });
        if (!judgedBySignature || (files.size() == 1 && files.front().place.certain)) {
            return {};
        }
        return Refuse(StatusUntrusted,
                      Format("%s needs %s%s, which the dynamic linker may take from %s (%s) or, on another "
                             "processor, from another file: no copy loaded in its place can stand in for what it "
                             "would take, and the library could be changed by others between its check and its "
                             "opening. Fix: turn the trust check on for a directory only root or this user can "
                             "change, or keep one file of the library",
                             module_, need.name.c_str(), Through(need).c_str(), files.front().place.path.c_str(),
                             files.front().place.route.c_str()));
    }

    // Every sealed library that `soname` needs, directly or through any
    // other library the load maps, goes before it.
    void PlaceAfterItsNeeds(const std::string& soname, std::set<std::string>& placed,
                            std::vector<SealedLibrary>& ordered) {
        if (!placed.insert(soname).second) {
            return;  // placed, or being placed: a cycle, which the linker breaks as it may
        }
        if (const auto needs = needsOf_.find(soname); needs != needsOf_.end()) {
            for (const std::string& name : needs->second) {
                PlaceAfterItsNeeds(name, placed, ordered);
            }
        }
        if (const auto sealed = sealed_.find(soname); sealed != sealed_.end()) {
            ordered.push_back(std::move(sealed->second));
        }
    }

    // " (through /p/libB.so)" for a library the module needs through another.
    std::string Through(const Need& need) const {
        return need.direct ? std::string() : " (through " + need.chain.front().path + ")";
    }

    bool InSystemDirectory(const Place& place) {
        if (place.systemDirectory) {
            return true;
        }
        if (defaultDirectories_.empty()) {
            defaultDirectories_ = modulesearch::DefaultDirectories(hostMachine);
        }
        return std::find(defaultDirectories_.begin(), defaultDirectories_.end(), place.directory) !=
               defaultDirectories_.end();
    }

    modulesearch::MappedObjects& mapped_;
    const DependencyChecks checks_;
    const char* module_;
    const std::vector<std::string>& capabilities_;
    std::set<std::string> taken_;  // names the load maps meanwhile
    std::set<std::string> judgedDirectories_;
    std::set<std::string> absent_;  // capability directories not there
    std::set<std::pair<dev_t, ino_t>> examined_;
    std::vector<std::string> defaultDirectories_;
    // Of the search under way.
    std::vector<Taken> candidates_;
    std::string refusedDirectory_;
    std::string refusedNeed_;
    std::map<std::string, std::string> takenFiles_;
    // The libraries judged from copies, by DT_SONAME, in the order met, and
    // what each library the load maps needs.
    std::map<std::string, SealedLibrary> sealed_;
    std::vector<std::string> sealedOrder_;
    std::map<std::string, std::vector<std::string>> needsOf_;
};

// The object a dlopen from this library searches for: this library, whose
// run paths count, as the process's objects list it among the loaders.
SearchingObject ThisLibrary(const modulesearch::MappedObjects& mapped) {
    Dl_info self{};
    const bool named = dladdr(reinterpret_cast<void*>(&IsLoadableHere), &self) != 0 && self.dli_fname != nullptr;
    for (const SearchingObject& loader : mapped.Loaders()) {
        if (named && loader.path == self.dli_fname) {
            return loader;
        }
    }
    const std::string path = named ? self.dli_fname : "this library";
    return {path, modulesearch::DirectoryOf(path), {}};
}

}  // namespace

Outcome JudgeDependencies(const char* path, const elfrules::ModuleFacts& facts, const DependencyChecks& checks,
                          std::string* refusedNeed, std::vector<SealedLibrary>* sealed) {
    const std::lock_guard<std::mutex> lock(modulesearch::ProcessObjectsLock());
    modulesearch::MappedObjects& mapped = modulesearch::ProcessObjects();
    mapped.Refresh();
    if (facts.filtees.empty() && mapped.HasAll(facts.needed)) {
        return {};
    }
    const modulesearch::SearchSystem system = modulesearch::ThisProcess(hostMachine, startupLibraryPath.Get());
    Judge judge(mapped, checks, path, system.capabilities);
    Outcome judged = modulesearch::WalkNeeds({path, modulesearch::DirectoryOf(path), facts}, mapped.Loaders(), system,
                                             judge);
    if (refusedNeed != nullptr) {
        *refusedNeed = judge.RefusedNeed();
    }
    if (judged && sealed != nullptr && checks.sealedCopies && checks.makeCopies) {
        *sealed = judge.TakeSealedInLoadOrder();
    }
    return judged;
}

Result<std::string> JudgeLibraryToOpen(const std::string& name) {
    const std::lock_guard<std::mutex> lock(modulesearch::ProcessObjectsLock());
    modulesearch::MappedObjects& mapped = modulesearch::ProcessObjects();
    mapped.Refresh();
    if (mapped.Has(name)) {
        return name;
    }
    SearchingObject caller = ThisLibrary(mapped);
    caller.facts.needed = {name};
    const std::string callerPath = caller.path;
    // Judged as a module's own need is, but never by the signature policy,
    // which needs the very library.
    const modulesearch::SearchSystem system = modulesearch::ThisProcess(hostMachine, startupLibraryPath.Get());
    Judge judge(mapped, DependencyChecks{true, false}, callerPath.c_str(), system.capabilities);
    Outcome judged = modulesearch::WalkNeeds(std::move(caller), mapped.Loaders(), system, judge);
    if (!judged) {
        return judged.TakeFailure();
    }
    const std::string file = judge.TakenFile(name);
    if (file.empty()) {
        return Refuse(StatusNotFound, "the dynamic linker would find no " + name + " for " + callerPath);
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
