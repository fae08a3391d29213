// Judging a plugin file before running any of it.
#include "FileJudgement.h"

#include "ManagerInternals.h"
#include "ModuleNotes.h"
#include "VersionGate.h"

#include <OrvApi/Exception.h>

#include <string>
#include <utility>

namespace OrvPlugin::detail {

namespace {

// The text of the failure a Load raises for `status` from its own step, so
// that a verdict says what the load's exception would say.
std::string LoadFailureText(qStatus status) {
    return Orv::Exception(__LINE__, ORV_SOURCE_LABEL, status, "Load").what();
}

// A file refused before its notes were read still shows what it offers,
// when its manifest can be read: reading runs none of its code.
FileVerdict Refused(const std::string& file, qStatus status, std::string reason) {
    FileVerdict verdict;
    verdict.status = status;
    verdict.reason = std::move(reason);
    ManifestBytes bytes;
    const NotedManifest manifest = ReadManifestNote(file.c_str(), bytes, "Load");
    if (manifest.found && manifest.problem.empty()) {
        verdict.manifest = manifest::ToManifest(manifest.view);
        verdict.manifest->hostVersion = ReadHostVersionNote(file.c_str(), "Load").text;
        verdict.hostVersion = verdict.manifest->hostVersion;
    }
    return verdict;
}

std::string NormalizedPath(const std::string& path) {
    char extension[ExtensionBufferSize];
    return qPath_Extension(path.c_str(), extension, sizeof extension) == StatusNotFound ? path + ".so" : path;
}

}  // namespace

std::string QuarantineRefusal(const std::string& path, const journal::Entry& held) {
    return "Plugin '" + path + "' is quarantined: the host ended " + std::to_string(held.loadDeaths) +
           " time(s) in a row while " + journal::Step_Text(held.load.step);
}

FileVerdict JudgeFile(const CrashJournal* journal, const std::string& path, PluginLoadPolicy policy) {
    const std::string file = NormalizedPath(path);
    if (policy == BlockAll) {
        FileVerdict skipped;
        skipped.reason = "Policy = " + PluginLoadPolicy_Name(policy) + ", load plugin " + file + " skipped.";
        return skipped;
    }
    if (journal != nullptr) {
        const CrashJournal::Standing standing = journal->QuarantineStanding(file);
        if (standing.kind == CrashJournal::Standing::Kind::Held) {
            return Refused(file, StatusQuarantined, QuarantineRefusal(file, *standing.entry));
        }
        if (standing.kind == CrashJournal::Standing::Kind::Undecided) {
            return Refused(file, StatusQuarantined,
                           "Plugin '" + file + "' may be quarantined: the host ended while " +
                               journal::Step_Text(standing.entry->probeStep) +
                               ", of an unknown cause; a load opens it in a probe process first and holds it out "
                               "if the probe dies too");
        }
    }
    const qStatus checked = qDynamicLib_Check(file.c_str());
    if (checked != StatusOk) {
        return Refused(file, checked, LoadFailureText(checked));
    }
    FileVerdict verdict;
    if (const char* warning = qDynamicLib_Warning(); *warning != '\0') {
        verdict.warnings.push_back(std::string("Opened without a valid signature: ") + warning);
    }
    // Both notes come from the one structure pass of the check above.
    const NotedHostVersion host = ReadHostVersionNote(file.c_str(), "Load");
    ManifestBytes bytes;
    const NotedManifest manifest = ReadManifestNote(file.c_str(), bytes, "Load");
    verdict.hostVersion = host.text;
    if (manifest.found && manifest.problem.empty()) {
        verdict.manifest = manifest::ToManifest(manifest.view);
        verdict.manifest->hostVersion = host.text;
    }
    const auto refuse = [&](qStatus status, std::string reason) {
        verdict.status = status;
        verdict.reason = std::move(reason);
        verdict.warnings.clear();
        return verdict;
    };
    if (!host.problem.empty()) {
        return refuse(host.status, host.problem);
    }
    if (!manifest.problem.empty()) {
        return refuse(manifest.status, manifest.problem);
    }
    // Under AllowAll a module without the note may still have the entry
    // point, so the gate's warning of a missing one would not be the load's.
    if (!host.found) {
        if (policy != AllowAll) {
            verdict.versionNeedsRunning = true;
            return refuse(StatusVersion, "Plugin '" + file + "' declares no host version in a note: whether Policy = " +
                                             PluginLoadPolicy_Name(policy) +
                                             " lets it in is known only by running it (declare the version with "
                                             "ORVPLUGIN_HOST_VERSION).");
        }
    } else {
        const VersionVerdict gate = JudgeHostVersion(policy, DeclaredHostVersion::Of(host.text.c_str()));
        if (gate.refusal) {
            return refuse(StatusVersion, *gate.refusal);
        }
        verdict.warnings.insert(verdict.warnings.end(), gate.warnings.begin(), gate.warnings.end());
    }
    verdict.loadable = true;
    return verdict;
}

}  // namespace OrvPlugin::detail
