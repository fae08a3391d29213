/*
 * Judges plugin files by reading them as ELF data, without running their code. CheckFiles first
 * settles the policy, the host's own ELF facts and the list of paths in a CheckReport; CheckFile
 * then reads those settings and builds one FileCheck per path. Findings go either to `problems` or
 * to `notes`, the latter for what a maintainer should know but what is not reported as a failure.
 * One LibrarySearch serves all the files, and its cache problem is collected after the last of
 * them.
 */
#include "PluginCheck.h"

#include "Inspection.h"
#include "LibrarySearch.h"
#include "LogCapture.h"
#include "StructureCheck.h"
#include "SignatureFinding.h"
#include "TrustFinding.h"

#include <qApi/qApi.h>

#include <elf.h>

#include <deque>
#include <set>

namespace Inspect {
namespace {

// A local symbol cannot be found from outside its module. STB_GNU_UNIQUE is a GNU binding that
// lookups treat as global, so it counts too.
bool IsExportedBinding(unsigned binding) {
    return binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
}

// Protected symbols are visible to other modules; the setting only keeps the module's own
// references from being redirected. Hidden and internal ones are not visible.
bool IsExportedVisibility(unsigned visibility) {
    return visibility == STV_DEFAULT || visibility == STV_PROTECTED;
}

// Compares the exact name; with `defined` false it finds a mere reference. The pointer leads into
// `symbols` and is good only while that vector is unchanged.
const ElfSymbol* FindSymbol(const std::vector<ElfSymbol>& symbols, const std::string& name, bool defined) {
    for (const ElfSymbol& symbol : symbols) {
        if (symbol.name == name && symbol.defined == defined) {
            return &symbol;
        }
    }
    return nullptr;
}

// Finds an entry point compiled without extern "C": a function OrvPlugin_Create() without
// parameters becomes _Z16OrvPlugin_Createv, where 16 is the length of the name. It is a substring
// search, so a namespace or class around the name does not hide it.
const ElfSymbol* FindMangled(const std::vector<ElfSymbol>& symbols, const std::string& name) {
    for (const ElfSymbol& symbol : symbols) {
        if (symbol.defined && symbol.name.compare(0, 2, "_Z") == 0 && symbol.name.find(name) != std::string::npos) {
            return &symbol;
        }
    }
    return nullptr;
}

// An exported symbol settles the matter at once. Otherwise the tests run from the most telling
// cause to the least, so that the author learns what to change; "not defined" is left for when
// nothing resembling the name was found.
EntryPointReport CheckEntryPoint(const ElfFacts& facts, const std::string& name, bool required) {
    EntryPointReport report{name, required, false, ""};
    const ElfSymbol* symbol = FindSymbol(facts.dynamicSymbols, name, true);
    if (symbol != nullptr && IsExportedBinding(symbol->binding) && IsExportedVisibility(symbol->visibility)) {
        report.exported = true;
        // An STT_GNU_IFUNC symbol is resolved to a function when it is bound, so it is as callable
        // as STT_FUNC.
        if (symbol->type != STT_FUNC && symbol->type != STT_GNU_IFUNC) {
            report.problem = "exported, but not as a function";
        }
        return report;
    }
    if (symbol != nullptr) {
        report.problem = "in the dynamic symbol table, but local or hidden";
    } else if (FindSymbol(facts.staticSymbols, name, true) != nullptr) {
        report.problem = "defined but not exported (hidden visibility): declare it with ORVPLUGIN_ENTRY";
    } else if (const ElfSymbol* mangled = FindMangled(facts.dynamicSymbols, name)) {
        report.problem = "exported only under the C++ name " + mangled->name +
                         ": declare it with ORVPLUGIN_ENTRY, which makes it extern \"C\"";
    } else if (FindSymbol(facts.dynamicSymbols, name, false) != nullptr) {
        report.problem = "referenced but not defined";
    } else {
        report.problem = "not defined";
    }
    return report;
}

// AllowAll is the one policy that does without OrvPlugin_HostVersion; OrvPlugin_Create is needed
// under each of them.
bool EntryPointRequired(const std::string& name, OrvPlugin::PluginLoadPolicy policy) {
    if (name == "OrvPlugin_Create") {
        return true;
    }
    return name == "OrvPlugin_HostVersion" && policy != OrvPlugin::AllowAll;
}

// Needs check.facts to be set, which CheckFile ensures by returning early. A required entry point
// is a problem when missing or not a function; an optional one only when it is exported as
// something else. A missing optional one is still recorded in entryPoints with its reason.
void CheckEntryPoints(FileCheck& check, OrvPlugin::PluginLoadPolicy policy) {
    for (const char* name : EntryPointNames) {
        EntryPointReport report = CheckEntryPoint(*check.facts, name, EntryPointRequired(name, policy));
        if (report.required && (!report.exported || !report.problem.empty())) {
            std::string problem = std::string(name) + ": " + report.problem;
            if (std::string(name) == "OrvPlugin_HostVersion") {
                problem += " (required under every policy but Allow All)";
            }
            check.problems.push_back(problem);
        } else if (!report.problem.empty() && report.exported) {
            check.problems.push_back(std::string(name) + ": " + report.problem);
        }
        check.entryPoints.push_back(std::move(report));
    }
}

// An object waiting to have its needed libraries looked up. inheritedRpath is already expanded,
// since $ORIGIN means the directory of the object that named it, not of the one being searched
// for.
struct DependencyNode {
    std::string path;
    ElfFacts facts;
    std::vector<std::string> inheritedRpath;
};

// Breadth first, as the dynamic linker loads; each name once.
void CheckDependencies(FileCheck& check, LibrarySearch& search) {
    std::deque<DependencyNode> pending{{check.path, *check.facts, {}}};
    // Shared by the whole walk, so libraries that need each other do not keep it going forever. A
    // missing library is reported once, with the first object that needed it.
    std::set<std::string> seen;
    bool root = true;
    while (!pending.empty()) {
        DependencyNode node = std::move(pending.front());
        pending.pop_front();
        const std::string origin = OriginOf(node.path);
        SearchScope scope;
        scope.runpath = ExpandOrigin(node.facts.runpath, origin);
        // An object's own DT_RPATH counts only if it has no DT_RUNPATH, and goes ahead of the
        // inherited directories. If the plugin gives /p/lib and a library it needs gives /x, that
        // library's needs are searched with /x, then /p/lib.
        if (node.facts.runpath.empty()) {
            scope.rpathChain = ExpandOrigin(node.facts.rpath, origin);
        }
        scope.rpathChain.insert(scope.rpathChain.end(), node.inheritedRpath.begin(), node.inheritedRpath.end());
        for (const std::string& name : node.facts.needed) {
            if (!seen.insert(name).second) {
                continue;
            }
            DependencyReport dependency{name, node.path, root, std::nullopt, ""};
            // Candidates are compared with the plugin's facts, not the node's, because everything
            // loaded into one process must share its class and machine.
            if (std::optional<FoundLibrary> found = search.Find(name, scope, *check.facts)) {
                dependency.path = found->path;
                dependency.via = found->via;
                ElfReadError ignored;
                // If the library cannot be read again, it still counts as found; only its own
                // needs are not followed.
                if (std::optional<ElfFacts> facts = ReadElf(found->path, false, ignored)) {
                    pending.push_back({found->path, std::move(*facts), scope.rpathChain});
                }
            } else {
                check.problems.push_back("needs " + name + ", which cannot be found" +
                                         (root ? "" : " (needed by " + node.path + ")"));
            }
            check.dependencies.push_back(std::move(dependency));
        }
        root = false;
    }
}

void CheckName(FileCheck& check, const OrvPlugin::PluginManager& names) {
    const std::size_t slash = check.path.rfind('/');
    const std::string base = slash == std::string::npos ? check.path : check.path.substr(slash + 1);
    check.pluginName = names.IsFileNamePlugin(base.c_str());
    // The early-plugin test may throw. That costs only this one answer and becomes a note, so the
    // rest of the file's checks go on.
    try {
        check.earlyPluginName = names.IsFileNameEarlyPlugin(check.path.c_str());
    } catch (const std::exception& e) {
        check.notes.push_back(std::string("cannot tell whether this is an early plugin: ") + e.what());
    }
    if (!check.pluginName) {
        check.notes.push_back(
            "not a plugin file name, so discovery does not list it: a plugin file's name begins with "
            "\"RuxApp\" and ends in .so, .dll, .a or .qext (any letter case)");
    } else if (check.earlyPluginName) {
        check.notes.push_back(
            "an early plugin: LoadEarlyPlugins opens it as a plain library, and LoadAll also loads it as a "
            "plugin, so it needs the entry points too");
    }
}

FileCheck CheckFile(const std::string& path, const CheckReport& report, LibrarySearch& search,
                    const OrvPlugin::PluginManager& names) {
    FileCheck check;
    check.path = path;
    CheckName(check, names);
    // Name, trust and signature are judged before the ELF data is read, so a file that is no ELF
    // object at all still gets those findings.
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
    // A position-independent executable is also of type ET_DYN, so the type alone would let it
    // pass, yet dlopen refuses it.
    if (facts.fileType != ET_DYN || facts.positionIndependentExecutable) {
        check.problems.push_back(Describe(facts) + ": not a shared library, so it cannot be loaded as a plugin");
    } else if (!facts.hasDynamicSection) {
        check.problems.push_back("no dynamic section: not a loadable shared library");
    } else if (std::string problem = FindStructureProblem(path); !problem.empty()) {
        check.problems.push_back(std::move(problem));
    }
    // Stays false when the host is unknown, which also skips the dependency search below. For a
    // foreign architecture that search would report library after library as missing, since
    // candidates must match the object's machine.
    check.architectureMatches = report.host && Compatible(*report.host, facts);
    if (!report.host) {
        check.notes.push_back("this machine's architecture is unknown: " + report.hostProblem);
    } else if (!check.architectureMatches) {
        check.problems.push_back("built for " + MachineName(facts.machine) + " (" + std::to_string(facts.elfClass) +
                                 "-bit), but this machine is " + MachineName(report.host->machine) + " (" +
                                 std::to_string(report.host->elfClass) +
                                 "-bit): its needed libraries were not looked for here");
    }
    if (check.architectureMatches) {
        CheckDependencies(check, search);
    }
    CheckEntryPoints(check, report.policy);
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
    return check;
}

// A directory that cannot be listed becomes a problem of the report and an empty list, so
// CheckFiles still returns a report, and Passed() is false for it.
std::vector<std::string> PluginDirectoryFiles(CheckReport& report, const OrvPlugin::PluginManager& manager) {
    try {
        return manager.GetAllPluginPaths();
    } catch (const std::exception& e) {
        report.problems.push_back("cannot list the plugin directory '" + report.directory + "': " + e.what());
        return {};
    }
}

}  // namespace

// No files and no problems count as passed, as for an empty plugin directory.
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
    // --require-signature outranks --keys: with both, the signature is required and not merely
    // warned about.
    if (options.requireSignature) {
        report.signature = CheckReport::Signature::Required;
    } else if (options.keys) {
        report.signature = CheckReport::Signature::Warned;
    }
    // The name tests and the directory listing are the library's own; they
    // log nothing, but a capture keeps any record off standard error.
    LogCapture capture;
    const OrvPlugin::PluginManager manager;
    // With neither a name nor a number, report.policy keeps its initial value. A number goes
    // through the library's own parser, so it means here what it would mean to a host.
    if (options.policy.named) {
        report.policy = *options.policy.named;
    } else if (options.policy.number) {
        report.policy = OrvPlugin::PluginLoadPolicy_Parse(*options.policy.number);
    }
    ElfReadError hostError;
    // On Linux this link leads to the running executable, whose class and machine stand for what
    // can be loaded here. It has to be read before `search` is built from it.
    report.host = ReadElf("/proc/self/exe", false, hostError);
    report.hostProblem = hostError.message;
    LibrarySearch search(report.host);

    std::vector<std::string> paths = options.files;
    // The plugin directory is set and listed only when no FILE was given.
    if (paths.empty()) {
        if (options.directory && qDirectory_SetPlugin(options.directory->c_str()) != StatusOk) {
            report.problems.push_back("cannot use '" + *options.directory + "' as the plugin directory");
            return report;
        }
        // Must be set before the listing, whose error message names report.directory.
        report.directory = CurrentPluginDirectory();
        paths = PluginDirectoryFiles(report, manager);
    }
    for (const std::string& path : paths) {
        report.files.push_back(CheckFile(path, report, search, manager));
    }
    // Read after the loop because the ld.so cache is consulted only when a dependency search needs
    // it.
    report.cacheProblem = search.CacheProblem();
    return report;
}

}  // namespace Inspect
