// Loading one plugin module from a file, and turning its failures into one
// logged, translated, nested report.
#include "EntryPoints.h"
#include "FileJudgement.h"
#include "ModuleNotes.h"
#include "PluginManagerImpl.h"
#include "VersionGate.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <OrvApi/OrvGetText.h>
#include <qApi/qApi.h>

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace OrvPlugin {

using Orv::Logging::LogError;
using Orv::Logging::LogInfo;
using Orv::Logging::LogUserError;
using Orv::Logging::LogWarning;
using Orv::Logging::Orv_Log;

namespace {

const char* LoadFailureMessage(qStatus status) {
    switch (status) {
        case StatusVersion:
            return "Failed to load plugin: '%1$s' (%2$s). Version unknown or mismatched.";
        case StatusIncomplete:
            return "Failed to load plugin: '%1$s' (%2$s). Plugin load was incomplete.";
        case StatusOutOfMemory:
            return "Failed to load plugin: '%1$s' (%2$s). Sensor may be out of memory.";
        case StatusNotFound:
            return "Failed to load plugin: '%1$s' (%2$s). The extension may be the incorrect architecture, or "
                   "missing one or more dependencies.";
        default:
            return "Failed to load plugin: '%1$s' (%2$s).";
    }
}

// The refusals that only say what to fix in their reason (the trust check's
// rule and the path it names, what is wrong with a signature): the user is
// told it, not only the status. Null for the others.
const char* RefusalWithReasonMessage(qStatus status) {
    switch (status) {
        case StatusUntrusted:
            return "Failed to load plugin: '%1$s' (%2$s). Refused as untrusted: %3$s";
        case StatusUnsigned:
            return "Failed to load plugin: '%1$s' (%2$s). Refused for its signature: %3$s";
        default:
            return nullptr;
    }
}

// The foundation's reason for a failure, or the exception's own text.
const char* ReasonOf(const Orv::Exception& e) {
    const char* reason = e.Reason();
    return reason != nullptr && *reason != '\0' ? reason : e.what();
}

constexpr const char* QuarantineMessage =
    "Failed to load plugin: '%1$s' (%2$s). The plugin is quarantined: the host ended %3$u time(s) in a row "
    "while %4$s.";

void HandOverHostInfo(const std::string& version, const std::string& releaseType, HostInfoFunction function) {
    const PluginHostInfo info{version, releaseType};
    function(info);
}

}  // namespace

namespace detail {

void RethrowAsLibraryType(const void* entryPoint) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    int sameModule = 0;
    if (entryPoint == nullptr || type == nullptr ||
        qAddress_SameModule(entryPoint, type, &sameModule) != StatusOk || sameModule == 0) {
        throw;
    }
    try {
        throw;
    } catch (const Orv::Exception& e) {
        throw Orv::Exception(e.Line(), e.Label(), e.Status(), e.Operation(), "%s", e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    } catch (...) {
        ORV_THROW(StatusError, "Load", "The plugin threw an exception of a type of its own.");
    }
}

void ApplyVersionGate(PluginLoadPolicy policy, qStatus lookupStatus, HostVersionFunction function,
                      PluginInfo& info) {
    DeclaredHostVersion declared = DeclaredHostVersion::Missing(lookupStatus);
    if (lookupStatus == StatusOk) {
        declared = DeclaredHostVersion::Of(function());
        info.versionText = declared.text;
    }
    const VersionVerdict verdict = JudgeHostVersion(policy, declared);
    for (const std::string& warning : verdict.warnings) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load", "%s", warning.c_str());
    }
    if (verdict.refusal) {
        ORV_THROW(StatusVersion, "Load", "%s", verdict.refusal->c_str());
    }
}

}  // namespace detail

void PluginManager::Impl::LoadModule(PluginManager& owner, const char* path, PluginLoadPolicy policy) {
    if (path == nullptr) {
        throw std::logic_error("PluginManager::Load: null path");
    }
    RefuseDuringNotification("Load");
    const RaisedFlag operation(operating);
    detail::CloseDeferredModules(deferredModules, "Load", journal.get());

    std::string normalizedPath(path);
    char extension[ExtensionBufferSize];
    if (qPath_Extension(path, extension, sizeof extension) == StatusNotFound) {
        normalizedPath += ".so";
    }
    if (policy == BlockAll) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load", "Policy = %s, load plugin %s skipped.",
                PluginLoadPolicy_Name(policy).c_str(), normalizedPath.c_str());
        return;
    }

    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "Load", "Loading plugin at %s", normalizedPath.c_str());
    PluginInfo info;
    info.path = std::move(normalizedPath);

    CrashJournal* const marks = journal.get();
    if (marks != nullptr) {
        ConsultJournal(info.path);
    }
    const JournalFileScope marking(marks, info.path);

    Orv::Object<void*> library;
    const qStatus opened = detail::CallIntoModule(marks, journal::Step::Checking, nullptr, [&] {
        const OpeningHookScope opening(marks, journal::Step::OpeningModule);
        return qDynamicLib_Construct(library.Receive(), info.path.c_str(), qAllocator_Application());
    });
    if (opened != StatusOk) {
        ORV_THROW(opened, "Load");
    }
    detail::LogOpeningWarning(__LINE__, "Load");
    // Read from what the check before the open read: the same file, no
    // second read.
    detail::ManifestBytes manifestBytes;
    const detail::NotedManifest manifest = detail::ReadManifestNote(info.path.c_str(), manifestBytes, "Load");
    if (!manifest.problem.empty()) {
        ORV_THROW(manifest.status, "Load", "%s", manifest.problem.c_str());
    }

    void* versionFunction = nullptr;
    const qStatus versionLookup =
        qDynamicLib_FindFunction(library.Get(), detail::HostVersionEntryPoint, &versionFunction);
    detail::CallIntoModule(marks, journal::Step::HostVersion, versionFunction, [&] {
        detail::ApplyVersionGate(policy, versionLookup, detail::AsFunction<HostVersionFunction>(versionFunction), info);
    });

    void* hostInfoFunction = nullptr;
    if (qDynamicLib_FindFunction(library.Get(), detail::HostInfoEntryPoint, &hostInfoFunction) == StatusOk) {
        detail::CallIntoModule(marks, journal::Step::HostInfo, hostInfoFunction, [&] {
            HandOverHostInfo(hostAppVersion, hostAppReleaseType,
                             detail::AsFunction<HostInfoFunction>(hostInfoFunction));
        });
    } else {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "Load", "No plugin SetHostInfo function found -- skipped.");
    }

    void* createFunction = nullptr;
    const qStatus createLookup = qDynamicLib_FindFunction(library.Get(), detail::CreateEntryPoint, &createFunction);
    if (createLookup != StatusOk) {
        ORV_THROW(createLookup, "Load", "Failed to find plugin entry function (%s)", qStatus_Name(createLookup));
    }

    void* destroyFunction = nullptr;
    if (qDynamicLib_FindFunction(library.Get(), detail::DestroyEntryPoint, &destroyFunction) == StatusOk) {
        info.destroyFunction = detail::AsFunction<DestroyFunction>(destroyFunction);
    }

    expectedManifest = manifest.found ? &manifest.view : nullptr;
    owner.ConstructPluginLib(detail::AsFunction<CreateFunction>(createFunction), std::move(library), std::move(info));
    if (marks != nullptr) {
        // The new entry, appended last, holds the path now.
        marks->LoadSucceeded(items.back().info.path);
    }
}

void PluginManager::Impl::ConsultJournal(const std::string& path) {
    if (const journal::Entry* held = journal->Quarantine(path)) {
        ORV_THROW(StatusQuarantined, "Load", "%s", detail::QuarantineRefusal(path, *held).c_str());
    }
    if (const std::optional<journal::Entry> deaths = journal->TakeUnloadDeaths(path)) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                "Plugin %s ended the host %u time(s) while %s; it is loaded again, since deaths while unloading "
                "do not quarantine.",
                path.c_str(), deaths->unloadDeaths, journal::Step_Text(deaths->unload.step));
    }
}

void PluginManager::Impl::ReportLoadFailure(const char* path, const Orv::Exception& e) const {
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogError, "Load", "EXCEPTION THROWN: ");
    Orv::Exception::LogException(e, 0);
    Orv::Exception::LogBackTrace(e);

    Orv::OrvGetText& catalogue = Orv::OrvGetText::GetInstance();
    const char* operation = catalogue.DPGetText("BE", "beApp", "PluginManager");
    const journal::Entry* held = journal != nullptr ? journal->Refused() : nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is one of the messages above or a catalogue's translation of it.
    if (e.Status() == StatusQuarantined && held != nullptr) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogUserError, operation,
                catalogue.DPGetText("BE", "beApp", QuarantineMessage), path, qStatus_Name(e.Status()),
                held->loadDeaths, catalogue.DPGetText("BE", "beApp", journal::Step_Text(held->load.step)));
        return;
    }
    if (const char* refusal = RefusalWithReasonMessage(e.Status())) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogUserError, operation, catalogue.DPGetText("BE", "beApp", refusal),
                path, qStatus_Name(e.Status()), ReasonOf(e));
        return;
    }
    const char* translated = catalogue.DPGetText("BE", "beApp", LoadFailureMessage(e.Status()));
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogUserError, operation, translated, path, qStatus_Name(e.Status()));
#pragma GCC diagnostic pop
}

void PluginManager::Load(const char* path, PluginLoadPolicy policy) {
    try {
        impl_->LoadModule(*this, path, policy);
    } catch (const Orv::Exception& e) {
        // The module is closed by now: LoadModule's handle went with its frame.
        impl_->ReportLoadFailure(path, e);
        std::throw_with_nested(
            Orv::Exception(__LINE__, ORV_SOURCE_LABEL, e.Status(), "Load", "Failed to load plugin: '%s'.", path));
    }
}

}  // namespace OrvPlugin
