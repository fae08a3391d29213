// The signature policy, the key directory and the cache a process chooses,
// and the C entry points of the signature check.
#include "modulecheck/signature/SignaturePolicy.h"

#include "modulecheck/signature/Crypto.h"
#include "modulecheck/signature/KeyRing.h"
#include "modulecheck/signature/SignatureCheck.h"
#include "modulecheck/signature/VerifiedCache.h"
#include "platform/Failure.h"
#include "platform/Text.h"
#include "platform/ThreadOwned.h"

#include <atomic>
#include <string>

namespace qapi {
namespace {

std::atomic<int> policy{SignatureOff};
// The calling thread's warning, made on its first one (a thread_local
// string would register a destructor at first use, which can fail with
// nothing to tell).
ThreadOwned<std::string> warnings;

}  // namespace

bool SignaturePolicyIsOn() noexcept { return policy.load(std::memory_order_relaxed) != SignatureOff; }

// Like the kernel's permissive mode for modules, SignatureWarn softens only
// what says nothing against the file: no signature, or a key this device
// does not know. A signature that is there and fails is a file changed
// since it was signed, or a forgery, and is refused under either policy.
Outcome ObeySignaturePolicy(const char* path, int descriptor, bool trusted) {
    const int chosen = policy.load(std::memory_order_relaxed);
    if (chosen == SignatureOff) {
        return {};
    }
    Result<SignatureFinding> finding =
        JudgeSignature(path, descriptor, trusted ? CacheUse::TrustedFile : CacheUse::Never);
    if (!finding) {
        return finding.TakeFailure();
    }
    if (!finding->signer.empty()) {
        return {};
    }
    if (chosen == SignatureWarn) {
        // A load warns of its module and of each library it maps.
        std::string& warning = warnings.Get();
        warning = warning.empty() ? std::move(finding->unsignedReason) : warning + "; " + finding->unsignedReason;
        return {};
    }
    return Refuse(StatusUnsigned, std::move(finding->unsignedReason));
}

void ForgetSignatureWarning() noexcept {
    if (std::string* warning = warnings.Find(); warning != nullptr && !warning->empty()) {
        warning->clear();
    }
}

}  // namespace qapi

extern "C" qStatus qDynamicLib_SetSignaturePolicy(int chosen) {
    return qapi::Call("qDynamicLib_SetSignaturePolicy", [&] {
        if (chosen != SignatureOff && chosen != SignatureWarn && chosen != SignatureRequire) {
            return qapi::Fail(StatusInvalidArgument, qapi::Format("no signature policy %d: 0, 1 or 2", chosen));
        }
        // libcrypto is looked for before any load can see the policy on: its
        // search takes the lock on the process's objects, which a load's walk
        // holds while it checks a library's signature.
        const qapi::Result<const qapi::crypto::Library*> loaded =
            chosen == SignatureOff ? qapi::Result<const qapi::crypto::Library*>(nullptr) : qapi::TrustedCrypto();
        qapi::policy.store(chosen, std::memory_order_relaxed);
        qapi::Keys().Forget();
        if (!loaded) {
            // Out of memory is said as such: the next call tries again.
            return qapi::Fail(loaded.Status() == StatusOutOfMemory ? StatusOutOfMemory : StatusNotFound,
                              "no signature can be checked: " + loaded.Reason());
        }
        return StatusOk;
    });
}

extern "C" int qDynamicLib_SignaturePolicy(void) { return qapi::policy.load(std::memory_order_relaxed); }

extern "C" qStatus qDynamicLib_KeyDirectory(char* buffer, std::size_t capacity) {
    return qapi::Call("qDynamicLib_KeyDirectory", [&] { return qapi::Keep(qapi::WriteText(qapi::Keys().Chosen(), buffer, capacity)); });
}

extern "C" qStatus qDynamicLib_SetKeyDirectory(const char* path) {
    return qapi::Call("qDynamicLib_SetKeyDirectory", [&] {
        if (path != nullptr && *path == '\0') {
            return qapi::Fail(StatusInvalidArgument, "an empty key directory");
        }
        qapi::Keys().Choose(path);
        return StatusOk;
    });
}

extern "C" qStatus qDynamicLib_SetSignatureCache(const char* path) {
    return qapi::Call("qDynamicLib_SetSignatureCache", [&] {
        if (path != nullptr && *path == '\0') {
            return qapi::Fail(StatusInvalidArgument, "an empty signature cache path");
        }
        if (const qapi::Outcome chosen = qapi::Cache().Choose(path); !chosen) {
            return qapi::Fail(chosen.Status(), "the signature cache is not used: " + chosen.Reason());
        }
        return StatusOk;
    });
}

extern "C" qStatus qDynamicLib_CheckSignature(const char* path, char* signer, std::size_t capacity) {
    return qapi::Call("qDynamicLib_CheckSignature", [&] {
        if (path == nullptr) {
            return qapi::Fail(StatusInvalidArgument, "no path");
        }
        const qapi::Result<std::string> verified = qapi::VerifySignature(path);
        if (!verified) {
            return qapi::Keep(verified);
        }
        return signer == nullptr && capacity == 0 ? StatusOk : qapi::Keep(qapi::WriteText(*verified, signer, capacity));
    });
}

extern "C" const char* qDynamicLib_Warning(void) {
    const std::string* warning = qapi::warnings.Find();
    return warning != nullptr ? warning->c_str() : "";
}
