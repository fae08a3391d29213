// Loads plugin modules with a real PluginManager, the way a host does, and
// gathers what a plugin author needs to know: what was registered, and for
// each file that failed, the whole reason.
#pragma once

#include "DirectoryListing.h"
#include "ExceptionChain.h"
#include "LogCapture.h"
#include "Options.h"

#include <OrvPlugin/PluginManager.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Inspect {

enum class Outcome { Loaded, Failed, Skipped };

// One file that a Load call was given.
struct Attempt {
    std::string path;
    Outcome outcome = Outcome::Loaded;
    std::string userMessage;            // the translated, user-facing record
    // The manager's own error record, for a failure that gets no translated
    // one (an exception other than Orv::Exception): it names the file and
    // what was thrown.
    std::string untranslatedError;
    ExceptionChain chain;               // empty unless Failed
    std::vector<std::string> warnings;  // warnings the load wrote about this file
    // When the file ended the process that examined it: the step and how
    // ("signal SIGSEGV (Segmentation fault)", "no answer in 10 seconds").
    std::string deathStep;
    std::string death;
};

// A file that ended a child process of the inspector.
struct Death {
    std::string path;
    std::string step;
    std::string ending;
    bool unloading = false;  // in an unloading step: the child unloads it no more
};

// One registered plugin library.
struct LibraryReport {
    std::uint64_t index = 0;
    bool hasRecord = false;  // false for an entry whose module could not be released
    std::string name;
    unsigned packedVersion = 0;
    std::string version;              // qVersion_Format of packedVersion
    std::string declaredHostVersion;  // what "OrvPlugin_HostVersion" returned
    std::string path;
    std::size_t pluginCount = 0;
    std::vector<std::pair<std::string, std::size_t>> pluginsByType;  // in order of first appearance
    std::vector<std::string> warnings;
};

struct EarlyPluginReport {
    std::string path;
    bool opened = false;
    ExceptionChain chain;
};

// A failure that belongs to no single file: the directory cannot be listed,
// a library cannot be unloaded, the load reported a failure the log does not
// explain.
struct Problem {
    std::string what;
    ExceptionChain chain;
};

struct InspectionReport {
    bool directoryMode = false;  // LoadAll over the plugin directory, or Load per FILE
    std::string directory;
    OrvPlugin::PluginLoadPolicy policy = OrvPlugin::CheckMinimum;
    std::string policyText;  // what --policy said, "" by default
    std::optional<std::string> hostAppVersion;
    std::optional<std::string> hostAppReleaseType;
    bool early = false;
    std::vector<EarlyPluginReport> earlyPlugins;
    std::vector<LibraryReport> libraries;
    std::vector<Attempt> attempts;     // in load order
    std::vector<std::string> warnings; // warnings about no single file (an unknown policy number)
    std::vector<Problem> problems;
    std::vector<LeftAloneFile> leftAlone;  // directory mode: files that are no plugin files
    Records log;

    bool Succeeded() const;
};

// Runs the inspection. The caller has validated the options; a plugin
// directory that cannot be listed is reported as a problem, not thrown.
// With options.childJournal (a child of the inspector) the loads go through
// that crash journal with strikes 1, and the deaths in options.childDeaths
// become failures of their files.
InspectionReport Inspect(const Options& options);

// Whether the process must end without running its exit handlers and
// static destructors (std::_Exit) once the report is out: it keeps loaded a
// module that ended an earlier child while unloading, or trying to end it
// showed that code a plugin left behind dies there.
bool EndsWithoutExitHandlers();

// The deaths file that a parent hands to its child: one death a line,
// "<unloading 0|1>\t<step>\t<ending>\t<path>".
std::vector<Death> ReadDeaths(const std::string& file);
void WriteDeaths(const std::string& file, const std::vector<Death>& deaths);

// What LoadEarlyPlugins, run over `paths` (its listing), did with each
// file, from the records it wrote from record `first` on. Exposed for the
// tests.
std::vector<EarlyPluginReport> EarlyPluginsFromRecords(const std::vector<std::string>& paths,
                                                       const LogCapture& capture, std::size_t first);

// The policy --policy names, by the library's own reading of a number;
// CheckMinimum when none was given.
OrvPlugin::PluginLoadPolicy ResolvePolicy(const PolicyChoice& choice);

// The plugin directory that the foundation reports now.
std::string CurrentPluginDirectory();

}  // namespace Inspect
