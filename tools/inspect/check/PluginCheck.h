// --check: examines plugin files without running any of their code.
#pragma once

#include "DirectoryListing.h"
#include "check/ElfFile.h"
#include "Options.h"

#include <OrvPlugin/PluginManager.h>

#include <optional>
#include <string>
#include <vector>

namespace Inspect {

struct DependencyReport {
    std::string name;      // as in DT_NEEDED
    std::string neededBy;  // the object whose DT_NEEDED names it
    bool direct = false;   // needed by the plugin file itself
    std::optional<std::string> path;  // where it was found
    std::string via;
    std::string trustProblem;  // why the trust check refuses it or its route; empty when it passes
};

struct EntryPointReport {
    std::string name;
    bool required = false;
    bool exported = false;
    std::string problem;  // why it is not usable, when it is not
};

struct FileCheck {
    std::string path;
    std::string readError;  // set when the file is not a readable ELF file
    std::optional<ElfFacts> facts;
    bool architectureMatches = false;
    bool pluginName = false;
    bool earlyPluginName = false;
    std::vector<DependencyReport> dependencies;
    std::vector<EntryPointReport> entryPoints;
    // The host version its note declares, when it has the note.
    std::optional<std::string> declaredHostVersion;
    // What its manifest note declares, when it has a sound one.
    std::optional<OrvPlugin::PluginManifest> manifest;
    std::size_t uniqueSymbols = 0;  // STB_GNU_UNIQUE: they keep a module loaded
    std::vector<std::string> problems;  // each makes the file fail the check
    // What loads but not as meant, such as a name that discovery does not
    // list: the file passes, with these said first.
    std::vector<std::string> warnings;
    std::vector<std::string> notes;

    bool Passed() const { return problems.empty(); }
};

struct CheckReport {
    std::optional<ElfFacts> host;
    std::string hostProblem;
    std::string cacheProblem;
    OrvPlugin::PluginLoadPolicy policy = OrvPlugin::CheckMinimum;
    bool trustCheck = true;  // off under --no-trust-check
    // Looked at under --keys (warn) or --require-signature.
    enum class Signature { NotChecked, Warned, Required } signature = Signature::NotChecked;
    std::string directory;  // when the plugin directory's files were checked
    std::vector<FileCheck> files;
    std::vector<std::string> problems;  // the directory could not be listed
    std::vector<LeftAloneFile> leftAlone;  // directory's files that are no plugin files

    bool Passed() const;
};

CheckReport CheckFiles(const Options& options);

}  // namespace Inspect
