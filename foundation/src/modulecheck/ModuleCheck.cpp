// The checks before dlopen, in their one order.
#include "modulecheck/ModuleCheck.h"

#include "modulecheck/CheckedModule.h"
#include "modulecheck/SealedCopy.h"
#include "modulecheck/elf/ElfCheck.h"
#include "modulecheck/search/DependencyWalk.h"
#include "modulecheck/signature/SignaturePolicy.h"
#include "modulecheck/trust/TrustCheck.h"

#include <string>
#include <utility>
#include <vector>

namespace qapi {
namespace {

// The trust step: the file and every directory on the way to it, walked
// without following links, and the file opened by the walk itself. A way
// that cannot be looked at is named by the structure check's own words when
// the file is no module either, and refused as untrusted when it is one.
Result<OpenedFile> OpenTrusted(const char* path) {
    Result<TrustedFile> trusted = OpenTrustedModule(path);
    if (trusted) {
        return OpenedFile{std::move(trusted->descriptor), trusted->status};
    }
    if (trusted.Status() == StatusUntrusted) {
        return trusted.TakeFailure();
    }
    if (Outcome loadable = CheckLoadableModule(path); !loadable) {
        return loadable.TakeFailure();
    }
    return Refuse(StatusUntrusted, "cannot tell who may change it: " + trusted.Reason());
}

// A sealed copy has no directory of its own.
Outcome LoadableFromSealedCopy(const char* path, const elfrules::ModuleFacts& facts) {
    if (!FindsLibrariesThroughOrigin(facts)) {
        return {};
    }
    return Refuse(StatusUntrusted,
                  std::string(path) +
                      ": it finds its libraries through $ORIGIN, which a copy loaded in its place cannot keep, and "
                      "its directory could be changed by others between its check and its opening. Fix: turn "
                      "the trust check on for a directory only root or this user can change, or install the "
                      "libraries it needs where the dynamic linker finds them without $ORIGIN");
}

}  // namespace

ModuleCheckSettings CurrentModuleCheckSettings() noexcept {
    const bool trust = TrustCheckIsOn();
    return ModuleCheckSettings{trust, !trust && SignaturePolicyIsOn()};
}

Result<JudgedModule> CheckModule(const char* path, const ModuleCheckSettings& settings) {
    Result<OpenedFile> opened = settings.trust ? OpenTrusted(path) : OpenForCheck(path);
    const bool copied = settings.sealedCopy && settings.makeCopies;
    if (opened && copied) {
        opened = SealedCopyOf(path, *opened);
    }
    if (!opened) {
        return opened.TakeFailure();
    }
    const int descriptor = opened->descriptor.Get();
    CheckedModule& checked = CheckedModule::OfThisThread();
    checked.Forget();
    elfrules::ModuleFacts& facts = checked.facts;
    if (Outcome structure = CheckLoadableModule(path, descriptor, opened->status, &facts); !structure) {
        return structure.TakeFailure();
    }
    checked.Remember(path, opened->status);
    if (settings.sealedCopy) {
        if (Outcome copyable = LoadableFromSealedCopy(path, facts); !copyable) {
            return copyable.TakeFailure();
        }
    }
    const DependencyChecks dependencyChecks{settings.trust, SignaturePolicyIsOn(), settings.sealedCopy, copied};
    std::vector<SealedLibrary> libraries;
    if (dependencyChecks.trust || dependencyChecks.signatures) {
        if (Outcome dependencies = JudgeDependencies(path, facts, dependencyChecks, nullptr, &libraries);
            !dependencies) {
            return dependencies.TakeFailure();
        }
    }
    if (Outcome signature = ObeySignaturePolicy(path, descriptor, settings.trust); !signature) {
        return signature.TakeFailure();
    }
    return JudgedModule{std::move(opened).Value(), copied, std::move(libraries)};
}

}  // namespace qapi
