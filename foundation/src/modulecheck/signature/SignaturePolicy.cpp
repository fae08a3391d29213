// The signature policy, the key directory and the cache a process chooses,
// and the C entry points of the signature check.
#include "modulecheck/signature/SignaturePolicy.h"

#include "modulecheck/signature/Crypto.h"
#include "modulecheck/signature/KeyRing.h"
#include "modulecheck/signature/SignatureCheck.h"
#include "modulecheck/signature/VerifiedCache.h"
#include "platform/Failure.h"
#include "platform/Text.h"

#include <atomic>
#include <string>

namespace qapi {
namespace {

std::atomic<int> policy{SignatureOff};
thread_local std::string warning;

}  // namespace

bool SignaturePolicyIsOn() noexcept { return policy.load(std::memory_order_relaxed) != SignatureOff; }

Outcome ObeySignaturePolicy(const char* path, int descriptor) {
    const int chosen = policy.load(std::memory_order_relaxed);
    if (chosen == SignatureOff) {
        return {};
    }
    Result<std::string> signer = VerifySignature(path, descriptor);
    if (signer) {
        return {};
    }
    if (chosen == SignatureWarn) {
        // A load warns of its module and of each library it maps.
        warning = warning.empty() ? signer.TakeFailure().reason : warning + "; " + signer.Reason();
        return {};
    }
    return signer.TakeFailure();
}

void ForgetSignatureWarning() noexcept {
    if (!warning.empty()) {
        warning.clear();
    }
}

}  // namespace qapi

extern "C" qStatus qDynamicLib_SetSignaturePolicy(int chosen) {
    return qapi::Call("qDynamicLib_SetSignaturePolicy", [&] {
        if (chosen != SignatureOff && chosen != SignatureWarn && chosen != SignatureRequire) {
            return qapi::Fail(StatusInvalidArgument, qapi::Format("no signature policy %d: 0, 1 or 2", chosen));
        }
        qapi::policy.store(chosen, std::memory_order_relaxed);
        qapi::Keys().Forget();
        if (chosen == SignatureOff) {
            return StatusOk;
        }
        if (const qapi::Result<const qapi::crypto::Library*> loaded = qapi::crypto::Load(); !loaded) {
            return qapi::Fail(StatusNotFound, "no signature can be checked: " + loaded.Reason());
        }
        return StatusOk;
    });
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

extern "C" const char* qDynamicLib_Warning(void) { return qapi::warning.c_str(); }
