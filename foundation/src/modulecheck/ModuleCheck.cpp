// The checks before dlopen, in their one order.
#include "modulecheck/ModuleCheck.h"

#include "modulecheck/CheckedModule.h"
#include "modulecheck/elf/ElfCheck.h"
#include "modulecheck/search/DependencyWalk.h"
#include "modulecheck/signature/SignatureCheck.h"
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
    TrustVerdict trust = JudgeModule(path);
    if (trust.status == StatusUntrusted) {
        return Refuse(StatusUntrusted, std::move(trust.reason));
    }
    if (trust.status != StatusOk) {
        if (Outcome loadable = Passed(CheckLoadableModule(path)); !loadable) {
            return loadable.TakeFailure();
        }
        return Refuse(StatusUntrusted, "cannot tell who may change it: " + trust.reason);
    }
    return OpenedFile{std::move(trust.descriptor), trust.file};
}

}  // namespace

ModuleCheckSettings CurrentModuleCheckSettings() noexcept { return ModuleCheckSettings{TrustCheckIsOn()}; }

Result<OpenedFile> CheckModule(const char* path, const ModuleCheckSettings& settings) {
    Result<OpenedFile> opened = settings.trust ? OpenTrusted(path) : OpenForCheck(path);
    if (!opened) {
        return opened.TakeFailure();
    }
    const int descriptor = opened->descriptor.Get();
    CheckedModule& checked = CheckedModule::OfThisThread();
    checked.Forget();
    const elfrules::ModuleFacts& facts = checked.facts;
    if (Outcome structure = Passed(CheckLoadableModule(path, descriptor, opened->status, &checked.facts));
        !structure) {
        return structure.TakeFailure();
    }
    checked.Remember(path, opened->status);
    if (settings.trust) {
        if (Outcome dependencies = Passed(JudgeDependencies(path, facts)); !dependencies) {
            return dependencies.TakeFailure();
        }
    }
    if (Outcome signature = Passed(ApplySignaturePolicy(path, descriptor)); !signature) {
        return signature.TakeFailure();
    }
    return opened;
}

}  // namespace qapi
