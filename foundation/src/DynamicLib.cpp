// Dynamic libraries: opened with dlopen, closed when the last reference goes.
#include "modulecheck/CheckedModule.h"
#include "modulecheck/ModuleCheck.h"
#include "modulecheck/SealedCopy.h"
#include "modulecheck/elf/ElfCheck.h"
#include "modulecheck/search/DependencyWalk.h"
#include "modulecheck/signature/SignatureCheck.h"
#include "platform/Descriptor.h"
#include "platform/Failure.h"
#include "platform/FileStatus.h"
#include "platform/Object.h"
#include "platform/ThreadOwned.h"
#include "platform/Text.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using qapi::Fail;
using qapi::Keep;
using qapi::JudgedModule;
using qapi::OpenedFile;
using qapi::Result;
using qapi::ThreadOwned;

// Makes the next dlerror() report only what the next dl* call does. Since
// glibc 2.34 every dl* call discards the error an earlier one left, so there
// is nothing to do; elsewhere a stale error is read away first.
inline void ForgetLinkerError() noexcept {
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34)
    dlerror();
#endif
}

std::string LinkerText(const char* fallback) {
    const char* text = dlerror();
    return text != nullptr ? text : fallback;
}

// Owns one dlopen reference.
class OpenLibrary {
public:
    explicit OpenLibrary(void* handle) noexcept : handle_(handle) {}
    OpenLibrary(OpenLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OpenLibrary& operator=(OpenLibrary&&) = delete;
    ~OpenLibrary() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }

    void* Get() const noexcept { return handle_; }

    qStatus Close() {
        if (dlclose(std::exchange(handle_, nullptr)) != 0) {
            return Fail(StatusError, LinkerText("dlclose failed"));
        }
        return StatusOk;
    }

private:
    void* handle_;
};

// The dynamic linker hands back an object it has loaded under a name before,
// whatever file the name leads to now: it compares names before it opens
// anything. A module replaced by a rename while the one it replaced is
// still open here (a plugin reference kept past an update), or a sealed copy
// whose descriptor has the number an earlier copy's had, would come back as
// the old code. So the names under which modules are open here are kept
// with the file each one is, and a name another file holds is not given to
// the linker: the judged file goes under its own descriptor's name instead.
// An object loaded under a name by others than this library, or kept mapped
// by the linker after its close, is not seen.
class LinkerNames {
public:
    // Whether `name` may be given to the linker for `file`: no module open
    // here holds it, or the one that holds it is the same file (the linker
    // then hands that one back, as for any second open of a file).
    bool Claim(const std::string& name, const struct stat& file) {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto [held, added] = names_.try_emplace(name, Holder{file.st_dev, file.st_ino, 0});
        if (!added && (held->second.device != file.st_dev || held->second.inode != file.st_ino)) {
            return false;
        }
        ++held->second.count;
        return true;
    }

    void Release(const std::string& name) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto held = names_.find(name); held != names_.end() && --held->second.count == 0) {
            names_.erase(held);
        }
    }

private:
    struct Holder {
        dev_t device;
        ino_t inode;
        std::size_t count;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Holder> names_;
};

LinkerNames& OpenNames() {
    static LinkerNames* const names = new LinkerNames();  // outlives every module closed at exit
    return *names;
}

constexpr const char copyNames[] = "/proc/self/fd/";

// Whether the linker has an object under `name`: a sealed copy's name that
// an object loaded from an earlier copy still holds, because something else
// keeps it mapped (a library that another module needs as well).
bool LinkerHoldsName(const std::string& name) noexcept {
    auto holds = [](dl_phdr_info* object, std::size_t, void* wanted) noexcept -> int {
        return object->dlpi_name != nullptr && std::strcmp(object->dlpi_name, static_cast<const char*>(wanted)) == 0;
    };
    return dl_iterate_phdr(holds, const_cast<char*>(name.c_str())) != 0;
}

// A name claimed for one open module, given up when it goes.
class LinkerName {
public:
    LinkerName() = default;
    LinkerName(LinkerName&& other) noexcept
        : name_(std::move(other.name_)), claimed_(std::exchange(other.claimed_, false)) {}
    LinkerName& operator=(LinkerName&&) = delete;
    ~LinkerName() {
        if (claimed_) {
            OpenNames().Release(name_);
        }
    }

    // Claims `preferred` for `file`, or else the name of a new descriptor of
    // it, kept in `aliases` until the linker has opened it.
    static Result<LinkerName> For(std::string preferred, const OpenedFile& file,
                                  std::vector<qapi::Descriptor>& aliases) {
        LinkerName claimed;
        claimed.name_ = std::move(preferred);
        while (!ClaimFor(claimed.name_, file)) {
            qapi::Descriptor alias(fcntl(file.descriptor.Get(), F_DUPFD_CLOEXEC, 0));
            if (!alias.IsOpen()) {
                return qapi::Refuse(StatusError, "another file is open under the name " + claimed.name_ +
                                                     ", and no other name could be made for this one: " +
                                                     qapi::SystemText(errno));
            }
            claimed.name_ = "/proc/self/fd/" + std::to_string(alias.Get());
            aliases.push_back(std::move(alias));
        }
        claimed.claimed_ = true;
        return claimed;
    }

    const char* Get() const noexcept { return name_.c_str(); }

private:
    // A copy's name is its descriptor's: one the linker still has for an
    // object of an earlier copy is not given again.
    static bool ClaimFor(const std::string& name, const OpenedFile& file) {
        if (!OpenNames().Claim(name, file.status)) {
            return false;
        }
        if (name.compare(0, sizeof copyNames - 1, copyNames) == 0 && LinkerHoldsName(name)) {
            OpenNames().Release(name);
            return false;
        }
        return true;
    }

    std::string name_;
    bool claimed_ = false;
};

// A library loaded from its sealed copy before the module that needs it,
// which then finds it by its DT_SONAME; held as long as the module is.
struct PreloadedLibrary {
    LinkerName name;  // before the library: given up after its close
    OpenLibrary library;
};

// Loads each library judged from a sealed copy, in the order given.
Result<std::vector<PreloadedLibrary>> PreloadSealedLibraries(const char* path, const JudgedModule& judged,
                                                              std::vector<qapi::Descriptor>& aliases) {
    std::vector<PreloadedLibrary> preloaded;
    preloaded.reserve(judged.libraries.size());
    for (const qapi::SealedLibrary& sealed : judged.libraries) {
        Result<LinkerName> name = LinkerName::For(qapi::LinkerPathOf(sealed.copy), sealed.copy, aliases);
        if (!name) {
            return name.TakeFailure();
        }
        ForgetLinkerError();
        OpenLibrary library(dlopen(name->Get(), RTLD_NOW | RTLD_LOCAL));
        if (library.Get() == nullptr) {
            return qapi::Refuse(StatusNotFound, std::string(path) + " needs " + sealed.path +
                                                    " (loaded from its sealed copy): " + LinkerText("dlopen failed"));
        }
        preloaded.push_back({std::move(name).Value(), std::move(library)});
    }
    return preloaded;
}

class DynamicLib final : public qapi::Object {
public:
    static constexpr qapi::ObjectKind kind = qapi::ObjectKind::DynamicLib;

    DynamicLib(std::vector<PreloadedLibrary> libraries, LinkerName name, OpenLibrary library) noexcept
        : Object(kind), libraries_(std::move(libraries)), name_(std::move(name)), library_(std::move(library)) {}

    void* Handle() const noexcept { return library_.Get(); }

    qStatus Close(int) noexcept {
        try {
            return library_.Close();
        } catch (const std::bad_alloc&) {
            return Fail(StatusOutOfMemory, "out of memory");
        }
    }

private:
    // Before the module, so that they close after it.
    std::vector<PreloadedLibrary> libraries_;
    // Before the library, so that the name is given up after the close.
    LinkerName name_;
    OpenLibrary library_;
};

// dlopen searches the linker's path for a name without a slash, which would
// open another file than the one just checked; "./" keeps it to this file.
// A path with a slash, the usual case, goes as it is, uncopied.
const char* FilePathForLinker(const char* path, std::string& storage) {
    if (std::strchr(path, '/') != nullptr) {
        return path;
    }
    storage = std::string("./") + path;
    return storage.c_str();
}

// What dlopen mapped is the inode the checks judged, read through the path
// it was given: a file in a way that passed the trust check can only be
// replaced by root or this user, and this tells such a swap too.
bool StillTheFileJudged(const char* linkerPath, const OpenedFile& judged) {
    struct stat now {};
    return stat(linkerPath, &now) == 0 && qapi::SameInode(now, judged.status);
}

thread_local qDynamicLib_OpenHook openHook = nullptr;
thread_local void* openHookContext = nullptr;

}  // namespace

extern "C" qStatus qDynamicLib_Construct(void** library, const char* path, qAllocator* allocator) {
    return qapi::Call("qDynamicLib_Construct", [&] {
        qapi::ForgetSignatureWarning();
        if (library == nullptr) {
            return Fail(StatusInvalidArgument, "no place for the library handle");
        }
        *library = nullptr;
        if (path == nullptr) {
            return Fail(StatusInvalidArgument, "no path");
        }
        if (const qapi::Outcome usable = qapi::CheckAllocator(allocator); !usable) {
            return qapi::Keep(usable);
        }
        // Held open until dlopen has mapped it.
        const Result<JudgedModule> judged = qapi::CheckModule(path, qapi::CurrentModuleCheckSettings());
        if (!judged) {
            return Keep(judged);
        }
        std::string storage;
        const char* const preferredPath = judged->sealedCopy ? (storage = qapi::LinkerPathOf(judged->file)).c_str()
                                                             : FilePathForLinker(path, storage);
        std::vector<qapi::Descriptor> aliases;
        Result<LinkerName> name = LinkerName::For(preferredPath, judged->file, aliases);
        if (!name) {
            return Keep(name);
        }
        const char* const linkerPath = name->Get();
        if (openHook != nullptr) {
            openHook(openHookContext);
        }
        std::vector<PreloadedLibrary> libraries;
        if (!judged->libraries.empty()) {
            Result<std::vector<PreloadedLibrary>> preloaded = PreloadSealedLibraries(path, *judged, aliases);
            if (!preloaded) {
                return Keep(preloaded);
            }
            libraries = std::move(preloaded).Value();
        }
        ForgetLinkerError();
        OpenLibrary opened(dlopen(linkerPath, RTLD_NOW | RTLD_LOCAL));
        if (opened.Get() == nullptr) {
            if (judged->sealedCopy) {
                return Fail(StatusNotFound, std::string(path) + " (loaded from its sealed copy): " +
                                                LinkerText("dlopen failed"));
            }
            if (!aliases.empty()) {
                return Fail(StatusNotFound, std::string(path) + " (loaded as " + linkerPath +
                                                ", since another file is open under its name): " +
                                                LinkerText("dlopen failed"));
            }
            return Fail(StatusNotFound, LinkerText("dlopen failed"));
        }
        if (!judged->sealedCopy && !StillTheFileJudged(linkerPath, judged->file)) {
            return Fail(StatusUntrusted, std::string(path) +
                                             ": another file took its place between its check and its opening; "
                                             "it is closed again");
        }
        return qapi::Keep(qapi::MakeObject<DynamicLib>(allocator, library, std::move(libraries), std::move(name).Value(),
                                                       std::move(opened)));
    });
}

extern "C" qStatus qDynamicLib_Check(const char* path) {
    return qapi::Call("qDynamicLib_Check", [&] {
        qapi::ForgetSignatureWarning();
        if (path == nullptr) {
            return Fail(StatusInvalidArgument, "no path");
        }
        // Opens nothing, so there is nothing to copy either; what no copy
        // can stand in for is refused as a load refuses it.
        qapi::ModuleCheckSettings settings = qapi::CurrentModuleCheckSettings();
        settings.makeCopies = false;
        return Keep(qapi::CheckModule(path, settings));
    });
}

namespace {

// The facts of the module file at `path` as the structure check reads them:
// those this thread's last check kept when they are of this very file, or
// those of a new check. Null, with the failure kept, when the file is no
// module the check passes.
const qapi::elfrules::ModuleFacts* CheckedFactsOf(const char* path) {
    qapi::CheckedModule& checked = qapi::CheckedModule::OfThisThread();
    struct stat now {};
    if (stat(path, &now) == 0 && checked.Holds(path, now)) {
        return &checked.facts;
    }
    Result<OpenedFile> opened = qapi::OpenForCheck(path);
    if (!opened) {
        Keep(opened);
        return nullptr;
    }
    checked.Forget();
    if (const qapi::Outcome loadable =
            qapi::CheckLoadableModule(path, opened->descriptor.Get(), opened->status, &checked.facts);
        !loadable) {
        Keep(loadable);
        return nullptr;
    }
    checked.Remember(path, opened->status);
    return &checked.facts;
}

// Most modules have no note of most kinds, and a load asks every module for
// one: the reason is written into room kept from one call to the next, with
// no formatter, which would cost more than the lookup.
ThreadOwned<std::string> noteReasons;

qStatus FailNoSuchNote(const char* path, const char* owner, uint32_t type) {
    std::string& reason = noteReasons.Get();
    char number[16];
    const auto written = std::to_chars(number, number + sizeof number, type);
    reason.assign(path).append(": no note \"").append(owner).append("\" of type ").append(number, written.ptr);
    return Fail(StatusNotFound, reason);
}

}  // namespace

extern "C" qStatus qDynamicLib_ReadNote(const char* path, const char* owner, uint32_t type, void* buffer,
                                        size_t capacity, size_t* size) {
    return qapi::Call("qDynamicLib_ReadNote", [&]() -> qStatus {
        if (size != nullptr) {
            *size = 0;
        }
        if (path == nullptr || owner == nullptr) {
            return Fail(StatusInvalidArgument, path == nullptr ? "no path" : "no note owner");
        }
        if (buffer == nullptr && capacity > 0) {
            return Fail(StatusInvalidArgument, "no buffer for the note");
        }
        const qapi::elfrules::ModuleFacts* facts = CheckedFactsOf(path);
        if (facts == nullptr) {
            return Fail(StatusError, qError_Reason());
        }
        const qapi::elfrules::ModuleNote* found = nullptr;
        for (const qapi::elfrules::ModuleNote& note : facts->notes) {
            if (note.type == type && note.name == owner) {
                if (found != nullptr) {
                    return Fail(StatusError, qapi::Format("%s: two notes \"%s\" of type %u", path, owner,
                                                          static_cast<unsigned>(type)));
                }
                found = &note;
            }
        }
        // A damaged note could be, or hide, a second one of the kind.
        if (!facts->notesProblem.empty()) {
            return Fail(StatusError, std::string(path) + ": " + facts->notesProblem);
        }
        if (found == nullptr) {
            return FailNoSuchNote(path, owner, type);
        }
        if (size != nullptr) {
            *size = found->description.size();
        }
        if (found->description.size() > capacity) {
            return Keep(qapi::BufferTooSmall(found->description.size()));
        }
        if (!found->description.empty()) {
            std::memcpy(buffer, found->description.data(), found->description.size());
        }
        return StatusOk;
    });
}

extern "C" void qDynamicLib_SetOpenHook(qDynamicLib_OpenHook hook, void* context) {
    openHook = hook;
    openHookContext = context;
}

extern "C" qStatus qDynamicLib_CheckDependencies(const char* path, char* refusedNeed, size_t refusedNeedSize) {
    return qapi::Call("qDynamicLib_CheckDependencies", [&] {
        if (path == nullptr) {
            return Fail(StatusInvalidArgument, "no path");
        }
        if (refusedNeed == nullptr && refusedNeedSize > 0) {
            return Fail(StatusInvalidArgument, "no buffer for the refused library's name");
        }
        if (refusedNeedSize > 0) {
            refusedNeed[0] = '\0';
        }
        // Whatever the file's own verdict, its needs are read from it.
        qapi::Descriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat status {};
        if (!file.IsOpen() || fstat(file.Get(), &status) != 0) {
            return Fail(StatusNotFound, std::string(path) + ": " + qapi::SystemText(errno));
        }
        qapi::elfrules::ModuleFacts facts;
        if (const qapi::Outcome loadable = qapi::CheckLoadableModule(path, file.Get(), status, &facts); !loadable) {
            return Keep(loadable);
        }
        std::string refused;
        const qapi::Outcome verdict = qapi::JudgeDependencies(path, facts, qapi::DependencyChecks{}, &refused);
        if (refused.size() < refusedNeedSize) {
            std::memcpy(refusedNeed, refused.c_str(), refused.size() + 1);
        }
        return Keep(verdict);
    });
}

extern "C" qStatus qDynamicLib_FindFunction(void* library, const char* name, void** function) {
    return qapi::Call("qDynamicLib_FindFunction", [&] {
        if (function == nullptr) {
            return Fail(StatusInvalidArgument, "no place for the function's address");
        }
        *function = nullptr;
        const DynamicLib* opened = qapi::As<DynamicLib>(library);
        if (opened == nullptr) {
            return Fail(StatusInvalidArgument, "not a dynamic library handle");
        }
        if (name == nullptr) {
            return Fail(StatusInvalidArgument, "no symbol name");
        }
        ForgetLinkerError();
        void* address = dlsym(opened->Handle(), name);
        if (address != nullptr) {
            // dlsym returns an address only on success, so there is no
            // error to ask for.
            *function = address;
            return StatusOk;
        }
        if (const char* error = dlerror(); error != nullptr) {
            return Fail(StatusNotFound, error);
        }
        return Fail(StatusNotFound, qapi::Format("symbol \"%s\" has a null address", name));
    });
}
