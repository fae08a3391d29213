// The dependency walk before dlopen: the libraries not yet in the process,
// each judged where the linker would find it.
#include "modulecheck/search/DependencyWalk.h"

#include "modulecheck/elf/ElfCheck.h"
#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/elf/Identity.h"
#include "platform/FileAccess.h"
#include "modulecheck/search/MappedObjects.h"
#include "modulecheck/search/NeedsWalk.h"
#include "modulecheck/trust/TrustCheck.h"
#include "platform/Failure.h"
#include "platform/Result.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

// A file a search took, opened by the trust check that passed it.
struct Taken {
    Place place;
    TrustVerdict verdict;
};

// Judges what a load maps: every directory a search looks in and every file
// it takes must pass the trust check, and every library taken the
// structure check, before its own needs are walked.
class Judge final : public modulesearch::NeedsVisitor {
public:
    explicit Judge(modulesearch::MappedObjects& mapped) : mapped_(mapped) {}

    // The DT_NEEDED name of the library refused, once the walk has refused one.
    const std::string& RefusedNeed() const { return refusedNeed_; }

    // A name the linker cannot use fails dlopen itself.
    bool Wants(const Need& need) override {
        return !need.wanted.empty() && taken_.count(need.wanted) == 0 && !mapped_.Has(need.wanted);
    }

    // Including the directories after the one a need is found in.
    Outcome EnterRunPaths(const Need& need, const std::vector<Place>& places) override {
        for (const Place& place : places) {
            if (!judgedDirectories_.insert(place.directory).second) {
                continue;
            }
            const TrustVerdict verdict = JudgeSearchDirectory(place.directory);
            if (verdict.status != StatusOk) {
                return Refused(need, Format("%s needs %s, which the dynamic linker looks for in %s (%s): %s",
                                            need.chain.front().path.c_str(), need.name.c_str(),
                                            place.directory.c_str(), place.route.c_str(), verdict.reason.c_str()));
            }
        }
        return {};
    }

    Probe Look(const Need&, const Place& place) override {
        if (judgedDirectories_.insert(place.directory).second) {
            TrustVerdict directory = JudgeSearchDirectory(place.directory);
            if (directory.status != StatusOk) {
                refusedDirectory_ = place.directory;
                return {Probe::Refuse, std::move(directory.reason)};
            }
        }
        TrustVerdict verdict = JudgeModule(place.path.c_str());
        if (verdict.status == StatusUntrusted) {
            return {Probe::Refuse, std::move(verdict.reason)};
        }
        if (verdict.status != StatusOk || !IsLoadableHere(verdict.descriptor.Get())) {
            return {};
        }
        candidates_.push_back({place, std::move(verdict)});
        return {Probe::Take, {}};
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
    Error Refused(const Need& need, std::string reason) {
        refusedNeed_ = need.name;
        return Refuse(StatusUntrusted, std::move(reason));
    }

    // A library the load would map, once per file: its structure, then, in
    // `mapped`, the object whose needs come next.
    Outcome Examine(const Need& need, Taken& file, std::vector<SearchingObject>& mapped) {
        const struct stat& status = file.verdict.file;
        if (!examined_.insert({status.st_dev, status.st_ino}).second) {
            return {};
        }
        SearchingObject object{file.place.path, modulesearch::DirectoryOf(file.place.path), {}};
        const qStatus loadable =
            CheckLoadableModule(object.path.c_str(), file.verdict.descriptor.Get(), status, &object.facts);
        if (loadable != StatusOk) {
            return Refuse(loadable, Format("%s needs %s (%s), which is no library to load: %s",
                                           need.chain.front().path.c_str(), object.path.c_str(),
                                           file.place.route.c_str(), qError_Reason()));
        }
        if (object.facts.hasSoname) {
            taken_.insert(object.facts.soname);
        }
        mapped.push_back(std::move(object));
        return {};
    }

    modulesearch::MappedObjects& mapped_;
    std::set<std::string> taken_;  // names the load maps meanwhile
    std::set<std::string> judgedDirectories_;
    std::set<std::pair<dev_t, ino_t>> examined_;
    // Of the search under way.
    std::vector<Taken> candidates_;
    std::string refusedDirectory_;
    std::string refusedNeed_;
};

}  // namespace

qStatus JudgeDependencies(const char* path, const elfrules::ModuleFacts& facts, std::string* refusedNeed) {
    const std::lock_guard<std::mutex> lock(modulesearch::ProcessObjectsLock());
    modulesearch::MappedObjects& mapped = modulesearch::ProcessObjects();
    mapped.Refresh();
    if (mapped.HasAll(facts.needed)) {
        return StatusOk;
    }
    Judge judge(mapped);
    const Outcome judged =
        modulesearch::WalkNeeds({path, modulesearch::DirectoryOf(path), facts}, mapped.Loaders(),
                                modulesearch::ThisProcess(hostMachine, startupLibraryPath.Get()), judge);
    if (refusedNeed != nullptr) {
        *refusedNeed = judge.RefusedNeed();
    }
    return Keep(judged);
}

}  // namespace qapi
