// The checks before dlopen, in their one order.
#include "modulecheck/ModuleCheck.h"

#include "modulecheck/elf/ElfCheck.h"
#include "modulecheck/search/DependencyWalk.h"
#include "modulecheck/signature/SignaturePolicy.h"
#include "modulecheck/trust/TrustCheck.h"

#include <string>
#include <utility>

namespace qapi {
namespace {

Outcome Passed(qStatus status) { return status == StatusOk ? Outcome() : Outcome(KeptFailure()); }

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
    if (Outcome loadable = Passed(CheckLoadableModule(path)); !loadable) {
        return loadable.TakeFailure();
    }
    return Refuse(StatusUntrusted, "cannot tell who may change it: " + trusted.Reason());
}

}  // namespace

ModuleCheckSettings CurrentModuleCheckSettings() noexcept { return ModuleCheckSettings{TrustCheckIsOn()}; }

Result<OpenedFile> CheckModule(const char* path, const ModuleCheckSettings& settings) {
    Result<OpenedFile> opened = settings.trust ? OpenTrusted(path) : OpenForCheck(path);
    if (!opened) {
        return opened.TakeFailure();
    }
    const int descriptor = opened->descriptor.Get();
    // Kept from one module to the next on each thread, so that its texts
    // keep their room.
    thread_local elfrules::ModuleFacts facts;
    if (Outcome structure = Passed(CheckLoadableModule(path, descriptor, opened->status, &facts)); !structure) {
        return structure.TakeFailure();
    }
    if (settings.trust) {
        if (Outcome dependencies = Passed(JudgeDependencies(path, facts)); !dependencies) {
            return dependencies.TakeFailure();
        }
    }
    if (Outcome signature = ObeySignaturePolicy(path, descriptor, settings.trust); !signature) {
        return signature.TakeFailure();
    }
    return opened;
}

}  // namespace qapi
