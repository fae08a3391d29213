// The inspector's default way: the examination runs in child processes, so
// that a plugin that crashes, aborts, exits or hangs ends a child, not the
// inspector. Each child loads the plugin directory as LoadAll does (or the
// files given) through a crash journal of its own with strikes 1; after a
// death the journal names the file and the step, and the next child goes on
// without that file.
#pragma once

#include "Options.h"

#include <optional>
#include <string>
#include <vector>

namespace Inspect {

struct ChildRun {
    int exitStatus = 0;
    std::string output;  // the report of the child that completed, or the parent's own
};

// Runs the inspection described by `arguments` (already parsed into
// `options`) in child processes of this program until one completes.
ChildRun InspectInChildren(const std::vector<std::string>& arguments, const Options& options);

// "signal SIGSEGV (Segmentation fault)", "exit status 3".
std::string DescribeWaitStatus(int status);

// How ending this process now would end it, tried in a copy of it (fork,
// then exit): a signal, or no answer in `timeoutSeconds`; nothing when it
// exits. What runs at exit is code that plugins may have left behind.
std::optional<std::string> EndingOfExit(double timeoutSeconds);

}  // namespace Inspect
