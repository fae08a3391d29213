// Dynamic libraries: opened with dlopen, closed when the last reference goes.
#include "modulecheck/search/DependencyWalk.h"
#include "modulecheck/elf/ElfCheck.h"
#include "platform/Failure.h"
#include "platform/Object.h"
#include "modulecheck/signature/SignatureCheck.h"
#include "modulecheck/trust/TrustCheck.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <cstring>
#include <string>
#include <utility>

namespace {

using qapi::Fail;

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

class DynamicLib final : public qapi::Object {
public:
    static constexpr qapi::ObjectKind kind = qapi::ObjectKind::DynamicLib;

    explicit DynamicLib(OpenLibrary library) noexcept : Object(kind), library_(std::move(library)) {}

    void* Handle() const noexcept { return library_.Get(); }

    qStatus Close(int) noexcept {
        try {
            return library_.Close();
        } catch (const std::bad_alloc&) {
            return Fail(StatusOutOfMemory, "out of memory");
        }
    }

private:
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

// The trust check of the file and the way to it, the structure check of the
// very file judged, then the trust check of what else the load would map.
// `trust` keeps the file open for the signature check after these.
qStatus JudgeAll(const char* path, qapi::TrustVerdict& trust) {
    trust = qapi::JudgeModule(path);
    if (trust.status == StatusUntrusted) {
        return Fail(StatusUntrusted, trust.reason);
    }
    // Kept from one module to the next, so that its texts keep their room.
    thread_local qapi::elfrules::ModuleFacts facts;
    const qStatus loadable = trust.status == StatusOk
                                 ? qapi::CheckLoadableModule(path, trust.descriptor.Get(), trust.file, &facts)
                                 : qapi::CheckLoadableModule(path);
    if (loadable != StatusOk) {
        return loadable;
    }
    if (trust.status != StatusOk) {
        return Fail(StatusUntrusted, "cannot tell who may change it: " + trust.reason);
    }
    return qapi::JudgeDependencies(path, facts);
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
        // Judged before anything reads the file; a way that cannot be looked
        // at is named by the ELF check's own words when the file is no module
        // either, and refused as untrusted when it is one.
        qapi::TrustVerdict trust;
        if (!qapi::TrustCheckIsOn()) {
            if (const qStatus loadable = qapi::CheckLoadableModule(path); loadable != StatusOk) {
                return loadable;
            }
        } else if (const qStatus judged = JudgeAll(path, trust); judged != StatusOk) {
            return judged;
        }
        if (const qStatus signature = qapi::ApplySignaturePolicy(path, trust.descriptor.Get());
            signature != StatusOk) {
            return signature;
        }
        std::string storage;
        const char* const linkerPath = FilePathForLinker(path, storage);
        if (openHook != nullptr) {
            openHook(openHookContext);
        }
        ForgetLinkerError();
        OpenLibrary opened(dlopen(linkerPath, RTLD_NOW | RTLD_LOCAL));
        if (opened.Get() == nullptr) {
            return Fail(StatusNotFound, LinkerText("dlopen failed"));
        }
        return qapi::Keep(qapi::MakeObject<DynamicLib>(allocator, library, std::move(opened)));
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
        if (const qStatus loadable = qapi::CheckLoadableModule(path, file.Get(), status, &facts); loadable != StatusOk) {
            return loadable;
        }
        std::string refused;
        const qStatus verdict = qapi::JudgeDependencies(path, facts, &refused);
        if (refused.size() < refusedNeedSize) {
            std::memcpy(refusedNeed, refused.c_str(), refused.size() + 1);
        }
        return verdict;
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
