#include "check/PluginCheck.h"

#include "EntryPoints.h"
#include "load/Inspection.h"
#include "check/LibrarySearch.h"
#include "LogCapture.h"
#include "check/SignatureFinding.h"
#include "check/TrustFinding.h"
#include "ManifestFormat.h"
#include "VersionGate.h"

#include <OrvPlugin/Export.h>
#include <qApi/qApi.h>

#include <elf.h>

#include <algorithm>

namespace Inspect {
namespace {

bool IsExportedBinding(unsigned binding) {
    return binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
}

bool IsExportedVisibility(unsigned visibility) {
    return visibility == STV_DEFAULT || visibility == STV_PROTECTED;
}

const ElfSymbol* FindSymbol(const std::vector<ElfSymbol>& symbols, const std::string& name, bool defined) {
    for (const ElfSymbol& symbol : symbols) {
        if (symbol.name == name && symbol.defined == defined) {
            return &symbol;
        }
    }
    return nullptr;
}

const ElfSymbol* FindMangled(const std::vector<ElfSymbol>& symbols, const std::string& name) {
    for (const ElfSymbol& symbol : symbols) {
        if (symbol.defined && symbol.name.compare(0, 2, "_Z") == 0 && symbol.name.find(name) != std::string::npos) {
            return &symbol;
        }
    }
    return nullptr;
}

// The same for the names of the section symbol table, which holds hidden
// definitions too.
const std::string* FindMangledName(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& candidate : names) {
        if (candidate.compare(0, 2, "_Z") == 0 && candidate.find(name) != std::string::npos) {
            return &candidate;
        }
    }
    return nullptr;
}

bool Exported(const ElfSymbol& symbol) {
    return symbol.defined && IsExportedBinding(symbol.binding) && IsExportedVisibility(symbol.visibility);
}

// What the loader can bind to at all: an exported definition that a lookup
// through its module's hash table reaches.
bool Findable(const ElfSymbol& symbol) { return Exported(symbol) && symbol.hashed; }

// The definition dlsym returns for `name`, as glibc's lookup without a
// version takes one: an unversioned definition at once, else the only
// versioned definition that is not hidden.
const ElfSymbol* LookUp(const std::vector<ElfSymbol>& symbols, const std::string& name) {
    const ElfSymbol* versioned = nullptr;
    int versions = 0;
    for (const ElfSymbol& symbol : symbols) {
        if (symbol.name != name || !Findable(symbol)) {
            continue;
        }
        if (symbol.version.empty()) {
            return &symbol;
        }
        if (!symbol.hiddenVersion && versions++ == 0) {
            versioned = &symbol;
        }
    }
    return versions == 1 ? versioned : nullptr;
}

// Why the lookup passes over an exported definition of `name`.
std::string WhyNotLookedUp(const std::vector<ElfSymbol>& symbols, const std::string& name) {
    for (const ElfSymbol& symbol : symbols) {
        if (symbol.name == name && Findable(symbol)) {
            return "exported only under a hidden version, or under several, which a lookup without a version "
                   "does not take";
        }
    }
    return "in the dynamic symbol table, but the dynamic linker's hash lookup does not find it";
}

EntryPointReport CheckEntryPoint(const ElfFacts& facts, const std::string& name, bool required) {
    EntryPointReport report{name, required, false, ""};
    const ElfSymbol* symbol = FindSymbol(facts.dynamicSymbols, name, true);
    if (symbol != nullptr && Exported(*symbol)) {
        const ElfSymbol* found = LookUp(facts.dynamicSymbols, name);
        if (found == nullptr) {
            report.problem = WhyNotLookedUp(facts.dynamicSymbols, name);
        } else {
            report.exported = true;
            if (found->type != STT_FUNC && found->type != STT_GNU_IFUNC) {
                report.problem = "exported, but not as a function";
            }
        }
        return report;
    }
    if (symbol != nullptr) {
        report.problem = "in the dynamic symbol table, but local or hidden";
    } else if (std::find(facts.sectionSymbols.begin(), facts.sectionSymbols.end(), name) !=
               facts.sectionSymbols.end()) {
        report.problem = "defined but not exported (hidden visibility): declare it with ORVPLUGIN_ENTRY";
    } else if (const ElfSymbol* mangled = FindMangled(facts.dynamicSymbols, name)) {
        report.problem = "exported only under the C++ name " + mangled->name +
                         ": declare it with ORVPLUGIN_ENTRY, which makes it extern \"C\"";
    } else if (const std::string* hidden = FindMangledName(facts.sectionSymbols, name)) {
        report.problem = "defined only under the C++ name " + *hidden +
                         ", and not exported (hidden visibility): declare it with ORVPLUGIN_ENTRY, which makes it "
                         "extern \"C\" and exported";
    } else if (FindSymbol(facts.dynamicSymbols, name, false) != nullptr) {
        report.problem = "referenced but not defined";
    } else {
        report.problem = "not defined";
    }
    return report;
}

using OrvPlugin::detail::EntryPointNames;
using OrvPlugin::detail::EntryPointRequired;

void CheckEntryPoints(FileCheck& check, OrvPlugin::PluginLoadPolicy policy) {
    if (!check.facts->symbolsRead) {
        // The loader would not get as far as the symbols either.
        for (const char* name : EntryPointNames) {
            check.entryPoints.push_back({name, EntryPointRequired(name, policy), false,
                                         check.facts->structureChecked
                                             ? "not looked for: the file's structure stops the load"
                                             : "not looked for: the symbols of this machine's modules are not read"});
        }
        return;
    }
    for (const char* name : EntryPointNames) {
        EntryPointReport report = CheckEntryPoint(*check.facts, name, EntryPointRequired(name, policy));
        if (report.required && (!report.exported || !report.problem.empty())) {
            std::string problem = std::string(name) + ": " + report.problem;
            if (std::string(name) == OrvPlugin::detail::HostVersionEntryPoint) {
                problem += " (required under every policy but Allow All)";
            }
            check.problems.push_back(problem);
        } else if (!report.problem.empty() && report.exported) {
            check.problems.push_back(std::string(name) + ": " + report.problem);
        }
        check.entryPoints.push_back(std::move(report));
    }
}

const qapi::elfrules::ModuleNote* HostVersionNote(const ElfFacts& facts) {
    for (const qapi::elfrules::ModuleNote& note : facts.notes) {
        if (note.name == OrvPlugin::HostVersionNoteName && note.type == OrvPlugin::HostVersionNoteType) {
            return &note;
        }
    }
    return nullptr;
}

// What the load's version gate makes of the host version the module's note
// declares, in the gate's own words: its refusal is a problem, its warnings
// are notes.
void CheckDeclaredHostVersion(FileCheck& check, OrvPlugin::PluginLoadPolicy policy) {
    const auto entry = std::find_if(check.entryPoints.begin(), check.entryPoints.end(), [](const EntryPointReport& e) {
        return e.name == OrvPlugin::detail::HostVersionEntryPoint;
    });
    if (entry == check.entryPoints.end() || !entry->exported || policy == OrvPlugin::BlockAll) {
        return;
    }
    const qapi::elfrules::ModuleNote* note = HostVersionNote(*check.facts);
    if (note == nullptr) {
        check.notes.push_back("the host version it declares can only be read by running it: it has no host version "
                              "note (declare the version with ORVPLUGIN_HOST_VERSION)");
        return;
    }
    // Up to its NUL, as the entry point would return it.
    const std::string declared = note->description.c_str();
    check.declaredHostVersion = declared;
    const OrvPlugin::detail::VersionVerdict verdict = OrvPlugin::detail::JudgeHostVersion(
        policy, OrvPlugin::detail::DeclaredHostVersion::Of(declared.c_str()));
    if (verdict.refusal) {
        check.problems.push_back("declared host version: " + *verdict.refusal);
    }
    for (const std::string& warning : verdict.warnings) {
        check.notes.push_back("declared host version: " + warning);
    }
}

// What the module's manifest note declares, read as a load reads it: a
// damaged note or a second one is a problem, since a load refuses it.
void CheckManifest(FileCheck& check) {
    if (!check.facts->notesProblem.empty()) {
        check.problems.push_back("notes: " + check.facts->notesProblem);
        return;
    }
    const qapi::elfrules::ModuleNote* found = nullptr;
    for (const qapi::elfrules::ModuleNote& note : check.facts->notes) {
        if (note.name == OrvPlugin::HostVersionNoteName && note.type == OrvPlugin::ManifestNoteType) {
            if (found != nullptr) {
                check.problems.push_back("manifest: two manifest notes");
                return;
            }
            found = &note;
        }
    }
    if (found == nullptr) {
        check.notes.push_back("no manifest: what it offers is known only by running it (declare it with "
                              "orvplugin_add_plugin's LIBRARY_NAME, LIBRARY_VERSION and PROVIDES)");
        return;
    }
    OrvPlugin::manifest::ManifestView view;
    const auto* bytes = reinterpret_cast<const unsigned char*>(found->description.data());
    if (const std::string damage = OrvPlugin::manifest::Decode(bytes, found->description.size(), view);
        !damage.empty()) {
        check.problems.push_back("manifest: damaged: " + damage);
        return;
    }
    check.manifest = OrvPlugin::manifest::ToManifest(view);
    check.manifest->hostVersion = check.declaredHostVersion.value_or("");
}

bool CheckDependencies(FileCheck& check, LibrarySearch& search, LoadedLibraries& loaded) {
    return search.LoadNeeds(SearchingObjectOf(check.path, *check.facts), *check.facts, loaded,
                            [&](const qapi::modulesearch::Need& need, const std::optional<FoundLibrary>& found) {
                                const std::string& neededBy = need.chain.front().path;
                                DependencyReport dependency{need.name, neededBy, need.direct, std::nullopt, "", ""};
                                if (found) {
                                    dependency.path = found->path;
                                    dependency.via = found->via;
                                } else {
                                    check.problems.push_back("needs " + need.name + ", which cannot be found" +
                                                             (need.direct ? "" : " (needed by " + neededBy + ")"));
                                }
                                check.dependencies.push_back(std::move(dependency));
                            });
}

// The global scope a host gives every module it opens, which the loader
// searches before the module's own: the executable and what it was linked
// with, which in every host holds libOrvPlugin and the libraries it needs.
// The inspector links the same library, so that is found as for the
// inspector's own executable. Looked for once, when first asked.
class HostScope {
public:
    HostScope(LibrarySearch& search, const std::optional<ElfFacts>& host) : search_(search), host_(host) {}

    const LoadedLibraries& Libraries() {
        if (!libraries_) {
            libraries_.emplace();
            Load();
        }
        return *libraries_;
    }

private:
    void Load() {
        const std::string executable = qapi::modulesearch::ExecutablePath();
        ElfReadError ignored;
        const std::optional<ElfFacts> facts = executable.empty() ? std::nullopt : ReadElf(executable, false, ignored);
        if (!host_ || !facts) {
            return;
        }
        qapi::modulesearch::SearchingObject inspector = SearchingObjectOf(executable, *facts);
        inspector.facts.needed = {ORVPLUGIN_LIBRARY_SONAME};
        search_.LoadNeeds(std::move(inspector), *host_, *libraries_,
                          [](const qapi::modulesearch::Need&, const std::optional<FoundLibrary>&) {});
    }

    LibrarySearch& search_;
    const std::optional<ElfFacts>& host_;
    std::optional<LoadedLibraries> libraries_;
};

// As the loader matches a reference to a definition: a versioned reference
// takes the same version or an unversioned definition, an unversioned one
// any definition but a hidden version.
bool Satisfies(const ElfSymbol& definition, const ElfSymbol& reference) {
    if (!Findable(definition) || definition.name != reference.name) {
        return false;
    }
    if (reference.version.empty()) {
        return !definition.hiddenVersion;
    }
    return definition.version == reference.version || (definition.version.empty() && !definition.hiddenVersion);
}

bool Defines(const LoadedLibraries& loaded, const ElfSymbol& reference) {
    for (const LoadedLibrary& library : loaded) {
        for (const ElfSymbol& definition : library.facts.dynamicSymbols) {
            if (Satisfies(definition, reference)) {
                return true;
            }
        }
    }
    return false;
}

// The loader's match of a needed version: a definition with the same hash
// (vd_hash, vna_hash) and the same name.
bool DefinesVersion(const ElfFacts& library, const qapi::elfrules::ModuleVersion& needed) {
    return std::any_of(library.definedVersions.begin(), library.definedVersions.end(),
                       [&](const qapi::elfrules::ModuleVersion& defined) {
                           return defined.hash == needed.hash && defined.name == needed.name;
                       });
}

// The library a version need names, among the objects loaded: by the name
// it was loaded under or its DT_SONAME, as the loader matches it.
const LoadedLibrary* Named(const LoadedLibraries& loaded, const std::string& file) {
    const auto library = std::find_if(loaded.begin(), loaded.end(), [&](const LoadedLibrary& l) {
        return l.name == file || l.facts.soname == file;
    });
    return library == loaded.end() ? nullptr : &*library;
}

// What the loader checks first: each version the module needs from a
// library is one that library defines.
void CheckVersionNeeds(FileCheck& check, const LoadedLibraries& loaded, HostScope& host) {
    for (const qapi::elfrules::VersionNeed& need : check.facts->versionNeeds) {
        const LoadedLibrary* library = Named(loaded, need.file);
        if (library == nullptr) {
            library = Named(host.Libraries(), need.file);
        }
        // A library without versions was built without them; the loader
        // accepts it.
        if (library == nullptr || library->facts.definedVersions.empty()) {
            continue;
        }
        for (const qapi::elfrules::ModuleVersion& version : need.versions) {
            if (!version.weak && !DefinesVersion(library->facts, version)) {
                check.problems.push_back(library->path + ": version `" + version.name + "' not found (required by " +
                                         check.path + ")");
            }
        }
    }
}

// What the loader does next, binding every symbol at once as a host opens
// the module: each undefined one that is not weak must be defined in its
// scope, the host's global scope or the libraries it needs itself.
void CheckUndefinedSymbols(FileCheck& check, const LoadedLibraries& loaded, HostScope& host) {
    for (const ElfSymbol& reference : check.facts->dynamicSymbols) {
        if (reference.defined || reference.binding == STB_WEAK || Defines(loaded, reference) ||
            Defines(host.Libraries(), reference)) {
            continue;
        }
        check.problems.push_back("undefined symbol: " + reference.name +
                                 (reference.version.empty() ? "" : ", version " + reference.version));
    }
}

void CheckName(FileCheck& check, const OrvPlugin::PluginManager& names) {
    const std::size_t slash = check.path.rfind('/');
    const std::string base = slash == std::string::npos ? check.path : check.path.substr(slash + 1);
    check.pluginName = names.IsFileNamePlugin(base.c_str());
    try {
        check.earlyPluginName = names.IsFileNameEarlyPlugin(check.path.c_str());
    } catch (const std::exception& e) {
        check.notes.push_back(std::string("cannot tell whether this is an early plugin: ") + e.what());
    }
    if (!check.pluginName) {
        check.warnings.push_back("not a plugin file name, so LoadAll and discovery never list it (only Load of its "
                                 "path opens it): " + OrvPlugin::detail::FileNameRuleText() +
                                 ". Fix: name it " + OrvPlugin::PluginFileNamePrefix + "<name>.so (" +
                                 OrvPlugin::PluginFileNamePrefix +
                                 "<name>.x.so for an early plugin), as orvplugin_add_plugin does");
    } else if (check.earlyPluginName) {
        check.notes.push_back(
            "an early plugin: LoadEarlyPlugins opens it as a plain library, and LoadAll also loads it as a "
            "plugin, so it needs the entry points too");
    }
}

// The library's own checks before dlopen, in their order and with the
// process's settings, have the last word: a refusal that none of the
// findings above explains is a problem too, so that --check never passes a
// file that a load refuses before opening it.
void CheckAsALoadDoes(FileCheck& check) {
    if (check.problems.empty() && qDynamicLib_Check(check.path.c_str()) != StatusOk) {
        check.problems.push_back(std::string("a load refuses it before opening it: ") + qError_Reason());
    }
}

FileCheck CheckFile(const std::string& path, const CheckReport& report, LibrarySearch& search, HostScope& host,
                    const OrvPlugin::PluginManager& names) {
    FileCheck check;
    check.path = path;
    CheckName(check, names);
    CheckTrust(check, report.trustCheck);
    CheckSignature(check, report);
    ElfReadError error;
    check.facts = ReadElf(path, true, error);
    if (!check.facts) {
        check.readError = error.message;
        check.problems.push_back(error.message);
        return check;
    }
    const ElfFacts& facts = *check.facts;
    if (facts.fileType != ET_DYN || facts.positionIndependentExecutable) {
        check.problems.push_back(Describe(facts) + ": not a shared library, so it cannot be loaded as a plugin");
    } else {
        check.problems.insert(check.problems.end(), facts.structureProblems.begin(), facts.structureProblems.end());
    }
    check.architectureMatches = report.host && Compatible(*report.host, facts);
    // A class or byte order of no defined value is a problem of the header.
    const bool architectureKnown = facts.elfClass != 0 && facts.byteOrderKnown;
    if (!report.host) {
        check.notes.push_back("this machine's architecture is unknown: " + report.hostProblem);
    } else if (!check.architectureMatches && architectureKnown) {
        check.problems.push_back("built for " + MachineName(facts.machine) + " (" + std::to_string(facts.elfClass) +
                                 "-bit), but this machine is " + MachineName(report.host->machine) + " (" +
                                 std::to_string(report.host->elfClass) +
                                 "-bit): its needed libraries were not looked for here");
    }
    if (check.architectureMatches) {
        LoadedLibraries loaded;
        if (!CheckDependencies(check, search, loaded) || !facts.symbolsRead) {
            check.notes.push_back("its undefined symbols were not looked up: not every library it needs could be read");
        } else if (facts.structureProblems.empty()) {
            CheckVersionNeeds(check, loaded, host);
            CheckUndefinedSymbols(check, loaded, host);
        }
        CheckDependencyTrust(check, report.trustCheck);
        CheckDependencySignatures(check, report);
    }
    CheckEntryPoints(check, report.policy);
    CheckDeclaredHostVersion(check, report.policy);
    CheckManifest(check);
    for (const ElfSymbol& symbol : facts.dynamicSymbols) {
        if (symbol.defined && symbol.binding == STB_GNU_UNIQUE) {
            ++check.uniqueSymbols;
        }
    }
    if (check.uniqueSymbols > 0) {
        check.notes.push_back(std::to_string(check.uniqueSymbols) +
                              " unique global symbol(s) (STB_GNU_UNIQUE) keep the module mapped after it is "
                              "unloaded; build it with -fno-gnu-unique (orvplugin_add_plugin does)");
    }
    if (facts.noDelete) {
        check.notes.push_back("marked NODELETE: the module stays mapped after it is unloaded");
    }
    CheckAsALoadDoes(check);
    return check;
}

std::vector<std::string> PluginDirectoryFiles(CheckReport& report, const OrvPlugin::PluginManager& manager) {
    try {
        return manager.GetAllPluginPaths();
    } catch (const std::exception& e) {
        report.problems.push_back("cannot list the plugin directory '" + report.directory + "': " + e.what());
        return {};
    }
}

}  // namespace

bool CheckReport::Passed() const {
    if (!problems.empty()) {
        return false;
    }
    for (const FileCheck& file : files) {
        if (!file.Passed()) {
            return false;
        }
    }
    return true;
}

CheckReport CheckFiles(const Options& options) {
    CheckReport report;
    report.trustCheck = !options.noTrustCheck;
    if (options.requireSignature) {
        report.signature = CheckReport::Signature::Required;
    } else if (options.keys) {
        report.signature = CheckReport::Signature::Warned;
    }
    // The name tests and the directory listing are the library's own; they
    // log nothing, but a capture keeps any record off standard error.
    LogCapture capture;
    const OrvPlugin::PluginManager manager;
    if (options.policy.named) {
        report.policy = *options.policy.named;
    } else if (options.policy.number) {
        report.policy = OrvPlugin::PluginLoadPolicy_Parse(*options.policy.number);
    }
    report.host = HostFacts();
    LibrarySearch search(report.host);
    HostScope host(search, report.host);

    std::vector<std::string> paths = options.files;
    if (paths.empty()) {
        if (options.directory && qDirectory_SetPlugin(options.directory->c_str()) != StatusOk) {
            report.problems.push_back("cannot use '" + *options.directory + "' as the plugin directory");
            return report;
        }
        report.directory = CurrentPluginDirectory();
        const std::string missing = MissingDirectoryProblem(report.directory);
        if (!missing.empty()) {
            report.problems.push_back(missing);
            return report;
        }
        paths = PluginDirectoryFiles(report, manager);
        report.leftAlone = FilesLeftAlone(report.directory, manager);
    }
    for (const std::string& path : paths) {
        report.files.push_back(CheckFile(path, report, search, host, manager));
    }
    report.cacheProblem = search.CacheProblem();
    return report;
}

}  // namespace Inspect
