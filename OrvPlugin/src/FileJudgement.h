// A plugin file judged as a Load would judge it before any of the module's
// code runs, without running any: for a catalogue of the plugin directory,
// and for replacing a loaded module only by a file that would load.
#pragma once

#include "journal/CrashJournal.h"

#include <OrvPlugin/PluginManager.h>
#include <OrvPlugin/PluginManifest.h>
#include <qApi/qApi.h>

#include <optional>
#include <string>
#include <vector>

namespace OrvPlugin::detail {

struct FileVerdict {
    // Every check before the module's code would pass.
    bool loadable = false;
    // The status the Load would fail with; StatusOk when it is loadable, and
    // when the policy skips every load (BlockAll).
    qStatus status = StatusOk;
    // Why not, in the words of the failure the Load would raise; "" when
    // loadable.
    std::string reason;
    // As the module's host-version note declares it; "" when it has none.
    std::string hostVersion;
    // What its manifest note declares, when it has one.
    std::optional<PluginManifest> manifest;
    // Refused only because it has no host-version note under a policy that
    // compares versions: every other check passed, and the version gate
    // needs its entry point run.
    bool versionNeedsRunning = false;
    // What the Load, going on, would warn of: the version gate's warnings and
    // a missing or invalid signature under SignatureWarn.
    std::vector<std::string> warnings;
};

// Puts `path` (".so" appended when it has no extension, as Load does)
// through the checks of a Load in their order: the policy's skip, the crash
// journal's quarantine (asked without probing: a death of unknown cause
// that awaits its probe leaves the file not loadable, since deciding it
// means opening the file in a probe), the checks of
// qDynamicLib_Check (trust, structure, dependencies, signature policy), and
// the version gate on the host version its note declares, and its manifest
// note, which a Load refuses when it is damaged. A file without
// that note is loadable only under AllowAll: under the other policies its
// version is known only by running it. Opens no module and logs nothing;
// only std::bad_alloc leaves it.
FileVerdict JudgeFile(const CrashJournal* journal, const std::string& path, PluginLoadPolicy policy);

// The refusal of a file that the journal holds out, as Load words it.
std::string QuarantineRefusal(const std::string& path, const journal::Entry& held);

}  // namespace OrvPlugin::detail
