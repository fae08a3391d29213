// Judging a plugin file before running any of it.
#include "FileJudgement.h"

#include "ManagerInternals.h"
#include "VersionGate.h"

#include <OrvApi/Exception.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace OrvPlugin::detail {

namespace {

// The text of the failure a Load raises for `status` from its own step, so
// that a verdict says what the load's exception would say.
std::string LoadFailureText(qStatus status) {
    return Orv::Exception(__LINE__, ORV_SOURCE_LABEL, status, "Load").what();
}

FileVerdict Refused(qStatus status, std::string reason) {
    FileVerdict verdict;
    verdict.status = status;
    verdict.reason = std::move(reason);
    return verdict;
}

std::string NormalizedPath(const std::string& path) {
    char extension[ExtensionBufferSize];
    return qPath_Extension(path.c_str(), extension, sizeof extension) == StatusNotFound ? path + ".so" : path;
}

// What the module declares in its host-version note, as its entry point
// would return it (up to the first NUL); not found when it has no such
// note. A note longer than any version text is a problem.
struct NotedHostVersion {
    bool found = false;
    std::string text;
    std::string problem;
};

NotedHostVersion ReadHostVersionNote(const std::string& path) {
    char buffer[VersionTextBufferSize] = {};
    std::size_t size = 0;
    const qStatus read =
        qDynamicLib_ReadNote(path.c_str(), HostVersionNoteName, HostVersionNoteType, buffer, sizeof buffer, &size);
    NotedHostVersion noted;
    if (read == StatusNotFound) {
        return noted;
    }
    noted.found = true;
    if (read == StatusBufferTooSmall) {
        noted.problem = "Its host-version note holds " + std::to_string(size) + " bytes, more than the " +
                        std::to_string(sizeof buffer) + " of a version text.";
    } else if (read != StatusOk) {
        noted.problem = LoadFailureText(read);
    } else {
        noted.text.assign(buffer, strnlen(buffer, size));
    }
    return noted;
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
            return Refused(StatusQuarantined, QuarantineRefusal(file, *standing.entry));
        }
        if (standing.kind == CrashJournal::Standing::Kind::Undecided) {
            return Refused(StatusQuarantined,
                           "Plugin '" + file + "' may be quarantined: the host ended while " +
                               journal::Step_Text(standing.entry->probeStep) +
                               ", of an unknown cause; a load opens it in a probe process first and holds it out "
                               "if the probe dies too");
        }
    }
    const qStatus checked = qDynamicLib_Check(file.c_str());
    if (checked != StatusOk) {
        return Refused(checked, LoadFailureText(checked));
    }
    FileVerdict verdict;
    if (const char* warning = qDynamicLib_Warning(); *warning != '\0') {
        verdict.warnings.push_back(std::string("Opened without a valid signature: ") + warning);
    }
    const NotedHostVersion noted = ReadHostVersionNote(file);
    if (!noted.problem.empty()) {
        return Refused(StatusVersion, noted.problem);
    }
    if (!noted.found && policy != AllowAll) {
        FileVerdict unread = Refused(StatusVersion, "Plugin '" + file +
                                                        "' declares no host version in a note: whether Policy = " +
                                                        PluginLoadPolicy_Name(policy) +
                                                        " lets it in is known only by running it (declare the "
                                                        "version with ORVPLUGIN_HOST_VERSION).");
        unread.versionNeedsRunning = true;
        return unread;
    }
    // Under AllowAll a module without the note may still have the entry
    // point, so the gate's warning of a missing one would not be the load's.
    if (noted.found) {
        verdict.hostVersion = noted.text;
        const VersionVerdict gate = JudgeHostVersion(policy, DeclaredHostVersion::Of(noted.text.c_str()));
        if (gate.refusal) {
            return Refused(StatusVersion, *gate.refusal);
        }
        verdict.warnings.insert(verdict.warnings.end(), gate.warnings.begin(), gate.warnings.end());
    }
    verdict.loadable = true;
    return verdict;
}

}  // namespace OrvPlugin::detail
