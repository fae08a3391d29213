/*
 * Explains the state of a plugin directory to whoever runs the tool. MissingDirectoryProblem tests
 * the path itself, while FilesLeftAlone lists it and asks the plugin manager about each name. The
 * resulting list feeds LeftAloneLines for text or LeftAloneJson for JSON, so both reports share
 * order and reasons.
 */
#include "DirectoryListing.h"

#include "Utf8Text.h"

#include "EntryPoints.h"

#include <OrvApi/Object.h>
#include <qApi/qApi.h>

#include <sys/stat.h>

#include <cerrno>

namespace Inspect {

std::string MissingDirectoryProblem(const std::string& directory) {
    struct stat status {};
    // ENOENT alone counts as missing, which covers a missing parent folder too; a permission error
    // gives the empty answer.
    if (::stat(directory.c_str(), &status) == 0 || errno != ENOENT) {
        return "";
    }
    return "the plugin directory '" + directory +
           "' does not exist: create it (the package liborvplugin1 makes the built-in one) and put the plugin "
           "files there, or name another with --dir DIR";
}

std::vector<LeftAloneFile> FilesLeftAlone(const std::string& directory, const OrvPlugin::PluginManager& manager) {
    Orv::Object<void*> names;
    // The order matters: the listing call fills the list that the first call constructs.
    if (qArrayList_Construct(names.Receive(), qItemType_String, 0, qAllocator_Application()) != StatusOk ||
        qDirectory_ListFiles(directory.c_str(), names.Get()) != StatusOk) {
        return {};
    }
    std::vector<LeftAloneFile> leftAlone;
    for (std::size_t index = 0; index < qArrayList_Count(names.Get()); ++index) {
        const char* name = qArrayList_StringAt(names.Get(), index);
        if (!manager.IsFileNamePlugin(name)) {
            leftAlone.push_back({name, "not a plugin file name: " + OrvPlugin::detail::FileNameRuleText()});
        }
    }
    return leftAlone;
}

std::vector<std::string> LeftAloneLines(const std::vector<LeftAloneFile>& files) {
    if (files.empty()) {
        return {};
    }
    std::vector<std::string> lines{"Files left alone: " + std::to_string(files.size())};
    for (const LeftAloneFile& file : files) {
        lines.push_back(Printable(file.name) + ": " + file.reason);
    }
    return lines;
}

void LeftAloneJson(JsonWriter& json, const std::vector<LeftAloneFile>& files) {
    // The array is written even when empty, whereas the text report then has no lines.
    json.Key("leftAlone").BeginArray();
    for (const LeftAloneFile& file : files) {
        json.BeginObject().Field("name", file.name).Field("reason", file.reason).EndObject();
    }
    json.EndArray();
}

}  // namespace Inspect
