// Loading one plugin module from a file, and turning its failures into one
// logged, translated, nested report.
#include "lifetime/DeferredClose.h"
#include "EntryPoints.h"
#include "ManagerInternals.h"
#include "PluginItem.h"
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
constexpr const char* HeldBackMessage =
    "Failed to load plugin: '%1$s' (%2$s). Held back for this start, to be probed at the next: %3$s.";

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

}  // namespace detail

void PluginManagerAccess::LoadModule(PluginManager& manager, const char* path, PluginLoadPolicy policy) {
    if (path == nullptr) {
        throw std::logic_error("PluginManager::Load: null path");
    }
    RefuseDuringNotification(manager, "Load");
    // Inside LoadAll, which looked at the journal's file once for all its loads.
    const bool alone = !manager.operating;
    const RaisedFlag operation(manager.operating);
    detail::CloseDeferredModules(manager.deferredModules, "Load", manager.journal.get());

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

    CrashJournal* journal = manager.journal.get();
    if (journal != nullptr) {
        if (alone) {
            journal->KeepAtPath();
        }
        ConsultJournal(manager, info.path);
    }
    const JournalFileScope marking(journal, info.path);

    Orv::Object<void*> library;
    const qStatus opened = detail::CallIntoModule(journal, journal::Step::Checking, nullptr, [&] {
        const OpeningHookScope opening(journal, journal::Step::OpeningModule);
        return qDynamicLib_Construct(library.Receive(), info.path.c_str(), qAllocator_Application());
    });
    if (opened != StatusOk) {
        ORV_THROW(opened, "Load");
    }
    detail::LogOpeningWarning(__LINE__, "Load");

    void* versionFunction = nullptr;
    const qStatus versionLookup =
        qDynamicLib_FindFunction(library.Get(), detail::HostVersionEntryPoint, &versionFunction);
    detail::CallIntoModule(journal, journal::Step::HostVersion, versionFunction, [&] {
        detail::ApplyVersionGate(policy, versionLookup, detail::AsFunction<HostVersionFunction>(versionFunction), info);
    });

    void* hostInfoFunction = nullptr;
    if (qDynamicLib_FindFunction(library.Get(), detail::HostInfoEntryPoint, &hostInfoFunction) == StatusOk) {
        detail::CallIntoModule(journal, journal::Step::HostInfo, hostInfoFunction, [&] {
            HandOverHostInfo(manager.hostAppVersion, manager.hostAppReleaseType,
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

    manager.ConstructPluginLib(detail::AsFunction<CreateFunction>(createFunction), std::move(library), std::move(info));
    if (journal != nullptr) {
        // The new entry, appended last, holds the path now.
        journal->LoadSucceeded(manager.items.back().info.path);
    }
}

void PluginManagerAccess::ConsultJournal(PluginManager& manager, const std::string& path) {
    CrashJournal& journal = *manager.journal;
    if (const journal::Entry* held = journal.Quarantine(path, "Load")) {
        ORV_THROW(StatusQuarantined, "Load", "Plugin '%s' is quarantined: the host ended %u time(s) in a row while %s",
                  path.c_str(), held->loadDeaths, journal::Step_Text(held->load.step));
    }
    if (const std::optional<journal::Entry> deaths = journal.TakeUnloadDeaths(path)) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                "Plugin %s ended the host %u time(s) while %s; it is loaded again, since deaths while unloading "
                "do not quarantine.",
                path.c_str(), deaths->unloadDeaths, journal::Step_Text(deaths->unload.step));
    }
}

void PluginManagerAccess::ReportLoadFailure(const PluginManager& manager, const char* path,
                                            const Orv::Exception& e) {
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogError, "Load", "EXCEPTION THROWN: ");
    Orv::Exception::LogException(e, 0);
    Orv::Exception::LogBackTrace(e);

    Orv::OrvGetText& catalogue = Orv::OrvGetText::GetInstance();
    const char* operation = catalogue.DPGetText("BE", "beApp", "PluginManager");
    const journal::Entry* held = manager.journal != nullptr ? manager.journal->Refused() : nullptr;
    const std::string heldBack = manager.journal != nullptr ? manager.journal->HeldBack() : std::string();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is one of the messages above or a catalogue's translation of it.
    if (e.Status() == StatusQuarantined && held != nullptr) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogUserError, operation,
                catalogue.DPGetText("BE", "beApp", QuarantineMessage), path, qStatus_Name(e.Status()),
                held->loadDeaths, catalogue.DPGetText("BE", "beApp", journal::Step_Text(held->load.step)));
        return;
    }
    if (e.Status() == StatusQuarantined && !heldBack.empty()) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogUserError, operation, catalogue.DPGetText("BE", "beApp", HeldBackMessage),
                path, qStatus_Name(e.Status()), heldBack.c_str());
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
        PluginManagerAccess::LoadModule(*this, path, policy);
    } catch (const Orv::Exception& e) {
        // The module is closed by now: LoadModule's handle went with its frame.
        PluginManagerAccess::ReportLoadFailure(*this, path, e);
        std::throw_with_nested(
            Orv::Exception(__LINE__, ORV_SOURCE_LABEL, e.Status(), "Load", "Failed to load plugin: '%s'.", path));
    }
}

}  // namespace OrvPlugin
