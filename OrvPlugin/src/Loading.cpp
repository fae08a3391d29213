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
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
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

// Each text is also a catalogue key: ReportLoadFailure looks it up with DPGetText before
// formatting, so changing a word here loses its translations until the catalogues follow. They all
// take the same two arguments, path and status name, which lets one log call serve every case.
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
    // These texts take a third argument, the reason, so they cannot be mixed with those of
    // LoadFailureMessage. Null sends the caller on to that function.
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
    // A null reason and an empty one are treated alike, so the user never reads a message that
    // ends after its colon for want of a reason.
    const char* reason = e.Reason();
    return reason != nullptr && *reason != '\0' ? reason : e.what();
}

constexpr const char* QuarantineMessage =
    "Failed to load plugin: '%1$s' (%2$s). The plugin is quarantined: the host ended %3$u time(s) in a row "
    "while %4$s.";
constexpr const char* HeldBackMessage =
    "Failed to load plugin: '%1$s' (%2$s). Held back for this start, to be probed at the next: %3$s.";

// `info` lives on this stack frame, so a plugin must copy what it wants to keep beyond the call.
void HandOverHostInfo(const std::string& version, const std::string& releaseType, HostInfoFunction function) {
    const PluginHostInfo info{version, releaseType};
    function(info);
}

// ---- Refusals that say what to do ----

// The fix is the library's own words: the foundation's reason for the
// refusal stays with the refusal, which kept it when it was built, and is
// not kept a second time by the fix. A successful foundation call forgets it.
void ForgetFoundationReason() noexcept {
    char none[1];
    qPath_BaseName("", none, sizeof none);
}

// Throws `refusal` unchanged with its fix nested inside it, as the cause
// spelled out: every report of the chain (the log's, the inspector's, a
// host's own) then ends in what to do, and the refusal's own text and
// status stay as they are.
[[noreturn]] void ThrowWithFix(const Orv::Exception& refusal, const std::string& fix) {
    ForgetFoundationReason();
    try {
        throw Orv::Exception(__LINE__, ORV_SOURCE_LABEL, refusal.Status(), refusal.Operation(), "%s", fix.c_str());
    } catch (const Orv::Exception&) {
        std::throw_with_nested(Orv::Exception(refusal));
    }
}

[[noreturn]] void ThrowMissingCreate(const std::string& path, qStatus lookup) {
    const Orv::Exception refusal(__LINE__, ORV_SOURCE_LABEL, lookup, "Load", "Failed to find plugin entry function (%s)",
                                 qStatus_Name(lookup));
    ThrowWithFix(refusal, path + " exports no " + detail::CreateEntryPoint +
                              ", the entry point that builds its record. Fix: define it with ORVPLUGIN_ENTRY (from "
                              "<OrvPlugin/Export.h>), which exports it under its plain name: ORVPLUGIN_ENTRY int " +
                              detail::CreateEntryPoint + "(const OrvPlugin::PluginLib** record)");
}

// The version gate's refusal of the module at `path`, with the fix for what
// it refused; anything else (a plugin's own exception) passes unchanged.
[[noreturn]] void ThrowVersionRefusal(const Orv::Exception& refusal, PluginLoadPolicy policy, qStatus lookup,
                                      const PluginInfo& info) {
    if (refusal.Status() != StatusVersion || std::strcmp(refusal.Label(), ORV_SOURCE_LABEL) != 0) {
        throw;
    }
    const std::string& path = info.path;
    const std::string host = HostVersionText;
    const std::string declared = info.versionText;
    std::uint32_t packed = 0;
    if (lookup != StatusOk) {
        ThrowWithFix(refusal, path + " exports no " + detail::HostVersionEntryPoint +
                                  ", which every policy but Allow All needs. Fix: declare the host version it is built for with "
                                  "ORVPLUGIN_HOST_VERSION(OrvPlugin::HostVersionText) in one of its sources (or "
                                  "orvplugin_add_plugin(... HOST_VERSION " + host +
                                  ")), or load it under the policy Allow All");
    }
    if (declared.empty() || qVersion_Parse(&packed, declared.c_str()) != StatusOk) {
        ThrowWithFix(refusal, path + " declares no host version that can be read. Fix: make its " +
                                  detail::HostVersionEntryPoint + " return a dotted version such as \"" + host +
                                  "\", as ORVPLUGIN_HOST_VERSION(OrvPlugin::HostVersionText) does");
    }
    if (policy == CheckExact) {
        ThrowWithFix(refusal, path + " declares host version " + declared + ", and the policy Check Exact takes " +
                                  host + " only. Fix: build it for host version " + host +
                                  " (ORVPLUGIN_HOST_VERSION), or load it under Check Minimum, which also takes "
                                  "older versions");
    }
    ThrowWithFix(refusal, path + " declares host version " + declared + ", newer than this host's " + host +
                              ". Fix: build it for host version " + host +
                              " or an older one (ORVPLUGIN_HOST_VERSION), or run it on a host of version " +
                              declared + " or newer");
}

// ---- Failures that are not an Orv::Exception ----

// The entry point out of which the exception now leaving a load came,
// noted at the module boundary while the module was still open: Load names
// it in its record, after the module is closed. Null when the exception
// did not come out of a plugin's entry point.
thread_local const char* escapedFrom = nullptr;

const char* EntryPointAt(const void* address) {
    Dl_info symbol{};
    if (dladdr(address, &symbol) == 0 || symbol.dli_sname == nullptr) {
        return nullptr;
    }
    for (const char* name : detail::EntryPointNames) {
        if (std::strcmp(name, symbol.dli_sname) == 0) {
            return name;
        }
    }
    return nullptr;
}

std::string CurrentExceptionTypeName() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        return "an unknown type";
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    const std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
    std::free(demangled);
    return name;
}

// Only an Orv::Exception is translated and rethrown nested; anything else
// passes out of Load unchanged. This record is what names the file for it.
// `what` is null for an exception not derived from std::exception.
void ReportUntranslatedFailure(const char* path, const std::string& type, const char* what) {
    const std::string thrown = what != nullptr ? type + ": " + what
                                               : "an exception of type " + type + ", not derived from std::exception";
    if (escapedFrom != nullptr) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogError, "Load",
                "Failed to load plugin '%s': its %s threw %s. Such an exception reaches the host as it is, with no "
                "message for the user. Fix: catch it in the plugin, and return a failing status from %s or throw an "
                "Orv::Exception, whose status tells the user what failed.",
                path, escapedFrom, thrown.c_str(), detail::CreateEntryPoint);
        return;
    }
    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogError, "Load",
            "Failed to load plugin '%s': %s. It reaches the caller as it is, with no message for the user.", path,
            thrown.c_str());
}

}  // namespace

namespace detail {

void RethrowAsLibraryType(const void* entryPoint) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    int sameModule = 0;
    if (entryPoint == nullptr) {
        throw;
    }
    escapedFrom = EntryPointAt(entryPoint);
    if (type == nullptr || qAddress_SameModule(entryPoint, type, &sameModule) != StatusOk || sameModule == 0) {
        throw;
    }
    try {
        throw;
    } catch (const Orv::Exception& e) {
        throw Orv::Exception(e.Line(), e.Label(), e.Status(), e.Operation(), "%s", e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    } catch (...) {
        // Named now: the type's name lies in the module, which is closed
        // before anything is reported.
        const std::string typeName = CurrentExceptionTypeName();
        Dl_info module{};
        const bool found = dladdr(entryPoint, &module) != 0 && module.dli_fname != nullptr;
        ORV_THROW(StatusError, "Load",
                  "The plugin %s threw an exception of a type of its own (%s) out of %s. Fix: catch it in the "
                  "plugin, and return a failing status from %s or throw an Orv::Exception.",
                  found ? module.dli_fname : "", typeName.c_str(), escapedFrom != nullptr ? escapedFrom : "an entry point",
                  detail::CreateEntryPoint);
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
    // Inside LoadAll, which looked at the journal's file once for all its loads.
    const bool alone = !operating;
    const RaisedFlag operation(operating);
    detail::CloseDeferredModules(deferredModules, "Load", journal.get());
    if (alone && journal != nullptr) {
        journal->KeepAtPath();
    }
    std::optional<PluginItem> entry = PrepareModule(owner, path, policy);
    if (!entry) {
        return;
    }
    const JournalFileScope marking(journal.get(), entry->info.path);
    Register(std::move(*entry));
    if (journal != nullptr) {
        // The new entry, appended last, holds the path now.
        journal->LoadSucceeded(items.back().info.path);
    }
}

std::optional<PluginItem> PluginManager::Impl::PrepareModule(PluginManager& owner, const char* path,
                                                             PluginLoadPolicy policy) {
    std::string normalizedPath(path);
    char extension[ExtensionBufferSize];
    if (qPath_Extension(path, extension, sizeof extension) == StatusNotFound) {
        normalizedPath += ".so";
    }
    if (policy == BlockAll) {
        Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load", "Policy = %s, load plugin %s skipped.",
                PluginLoadPolicy_Name(policy).c_str(), normalizedPath.c_str());
        return std::nullopt;
    }

    Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogInfo, "Load", "Loading plugin at %s", normalizedPath.c_str());
    PluginInfo info;
    info.path = std::move(normalizedPath);

    CrashJournal* const marks = journal.get();
    if (marks != nullptr) {
        ConsultJournal(info.path);
    }
    const JournalFileScope marking(marks, info.path);

    // Taken before the open, so that a file replaced in between is seen as
    // changed by a later Refresh rather than the other way round.
    struct stat status {};
    const bool stamped = ::stat(info.path.c_str(), &status) == 0;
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
    try {
        detail::CallIntoModule(marks, journal::Step::HostVersion, versionFunction, [&] {
            detail::ApplyVersionGate(policy, versionLookup, detail::AsFunction<HostVersionFunction>(versionFunction),
                                     info);
        });
    } catch (const Orv::Exception& refusal) {
        ThrowVersionRefusal(refusal, policy, versionLookup, info);
    }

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
        ThrowMissingCreate(info.path, createLookup);
    }

    void* destroyFunction = nullptr;
    if (qDynamicLib_FindFunction(library.Get(), detail::DestroyEntryPoint, &destroyFunction) == StatusOk) {
        info.destroyFunction = detail::AsFunction<DestroyFunction>(destroyFunction);
    }

    PluginItem entry =
        CreateEntry(owner, detail::AsFunction<CreateFunction>(createFunction), std::move(library), std::move(info),
                    manifest.found ? &manifest.view : nullptr);
    entry.stamped = stamped;
    entry.stamp = qapi::FileStamp::Of(status);
    return entry;
}

void PluginManager::Impl::ConsultJournal(const std::string& path) {
    if (const journal::Entry* held = journal->Quarantine(path, "Load")) {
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
    const std::string heldBack = journal != nullptr ? journal->HeldBack() : std::string();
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

void PluginManager::Impl::RethrowLoadFailure(const char* path, const Orv::Exception& e) const {
    ReportLoadFailure(path, e);
    std::throw_with_nested(
        Orv::Exception(__LINE__, ORV_SOURCE_LABEL, e.Status(), "Load", "Failed to load plugin: '%s'.", path));
}

void PluginManager::Load(const char* path, PluginLoadPolicy policy) {
    escapedFrom = nullptr;
    try {
        impl_->LoadModule(*this, path, policy);
    } catch (const Orv::Exception& e) {
        // The module is closed by now: LoadModule's handle went with its frame.
        impl_->RethrowLoadFailure(path, e);
    } catch (const std::exception& e) {
        if (path != nullptr) {
            ReportUntranslatedFailure(path, Orv::Exception::TypeName(e), e.what());
        }
        throw;
    } catch (...) {
        if (path != nullptr) {
            ReportUntranslatedFailure(path, CurrentExceptionTypeName(), nullptr);
        }
        throw;
    }
}

}  // namespace OrvPlugin
