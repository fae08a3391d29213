// What a directory run says about the plugin directory itself: that it is
// missing, and which of its files discovery leaves alone and why.
#pragma once

#include "JsonWriter.h"

#include <OrvPlugin/PluginManager.h>

#include <string>
#include <vector>

namespace Inspect {

// A file in the plugin directory that is no plugin file.
struct LeftAloneFile {
    std::string name;
    std::string reason;
};

// "the plugin directory '<directory>' does not exist: ..." with what to do,
// or "" when it exists (or cannot be looked at, which listing it reports).
std::string MissingDirectoryProblem(const std::string& directory);

// The directory's files whose names discovery does not take, in listing
// order. A directory that cannot be listed gives none: listing it for the
// plugins reports that.
std::vector<LeftAloneFile> FilesLeftAlone(const std::string& directory, const OrvPlugin::PluginManager& manager);

// The report's lines: "Files left alone: <n>", then "<name>: <reason>" for
// each (names made printable); none when no file was left alone.
std::vector<std::string> LeftAloneLines(const std::vector<LeftAloneFile>& files);
// "leftAlone": [{"name": ..., "reason": ...}, ...]
void LeftAloneJson(JsonWriter& json, const std::vector<LeftAloneFile>& files);

}  // namespace Inspect
