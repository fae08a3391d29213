/*
 * Turns a finished check report into its two printed forms, indented text for a terminal and one
 * JSON document. CheckText writes the lines about the whole run, then hands each file to FileText
 * and counts the results for its last line; CheckJson walks the same files through FileJson. The
 * verdict on a file comes from Passed() in both forms, so they cannot disagree on it. FileJson and
 * StringArray write into their caller's JsonWriter, so whatever they begin they must also end
 * before they return.
 */
#include "DirectoryListing.h"
#include "JsonWriter.h"
#include "Output.h"
#include "Utf8Text.h"

#include <elf.h>

namespace Inspect {
namespace {

// ET_DYN is the type of shared objects and of position-independent executables alike, so the flag
// has to tell them apart. These short names are for the JSON type field; Describe words the kind
// more fully.
std::string FileTypeName(const ElfFacts& facts) {
    switch (facts.fileType) {
    case ET_DYN:
        return facts.positionIndependentExecutable ? "executable" : "shared object";
    case ET_EXEC:
        return "executable";
    case ET_REL:
        return "relocatable object";
    case ET_CORE:
        return "core dump";
    default:
        return "other";
    }
}

// The early name is tested first, so a file with both flags set is described as an early plugin.
std::string NameText(const FileCheck& check) {
    if (check.earlyPluginName) {
        return "an early plugin file name";
    }
    return check.pluginName ? "a plugin file name" : "not a plugin file name";
}

// The indent counts levels of two spaces, so 2 gives four spaces. It must not be negative, because
// it is cast to an unsigned size. The text is written as it is: a caller with text from a plugin
// passes it through Printable first, or a newline in it would start a line of its own.
void Line(std::string& out, int indent, const std::string& text) {
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
    out += text;
    out += '\n';
}

void FileText(std::string& out, const FileCheck& check, const CheckReport& report) {
    // A failed file says just FAILED here, even when it has warnings too; the loop below still
    // lists them.
    const std::string verdict = !check.Passed()            ? "FAILED"
                                : check.warnings.empty() ? "passed"
                                                         : "passed, with " + std::to_string(check.warnings.size()) +
                                                               " warning(s)";
    Line(out, 0, Printable(check.path) + ": " + verdict);
    for (const std::string& warning : check.warnings) {
        Line(out, 1, "warning: " + Printable(warning));
    }
    Line(out, 1, "name: " + NameText(check));
    // Without facts there is nothing to say about the ELF contents, so the part down to the
    // dependencies is left out. Problems and notes stand outside this block and are printed either
    // way.
    if (check.facts) {
        const ElfFacts& facts = *check.facts;
        std::string file = "file: " + Describe(facts);
        // The host's machine is added so that a mismatch shows at a glance, and left out when the
        // report has no host.
        if (report.host) {
            file += " (this machine: " + MachineName(report.host->machine) + ")";
        }
        Line(out, 1, file);
        if (!facts.soname.empty()) {
            Line(out, 1, "soname: " + Printable(facts.soname));
        }
        if (check.declaredHostVersion) {
            Line(out, 1, "declared host version: " + Printable(*check.declaredHostVersion) + " (its note)");
        }
        if (check.manifest) {
            const OrvPlugin::PluginManifest& manifest = *check.manifest;
            Line(out, 1, "manifest: " + Printable(manifest.libraryName) + " " + Printable(manifest.libraryVersion) +
                             (manifest.description.empty() ? "" : ": " + Printable(manifest.description)));
            for (const OrvPlugin::PluginOffer& offer : manifest.plugins) {
                Line(out, 2, "offers " + Printable(offer.type) + " \"" + Printable(offer.name) + "\"");
            }
        }
        Line(out, 1, "entry points:");
        for (const EntryPointReport& entry : check.entryPoints) {
            std::string state = entry.exported ? "exported" : "missing";
            state += entry.required ? " (required)" : " (optional)";
            if (!entry.problem.empty()) {
                state += ": " + Printable(entry.problem);
            }
            // Pads the name to 23 columns so that the states line up: a name of 20 characters gets
            // three spaces. A name must not be longer than 23, since the subtraction is unsigned;
            // a longer entry point needs a wider column here.
            Line(out, 2, entry.name + std::string(23 - entry.name.size(), ' ') + state);
        }
        // Lets the heading appear once, before the first dependency, and not at all when there are
        // none.
        bool any = false;
        for (const DependencyReport& dependency : check.dependencies) {
            if (!any) {
                Line(out, 1, "needs:");
                any = true;
            }
            std::string line = Printable(dependency.name) + " => " +
                               (dependency.path ? Printable(*dependency.path) + " (" + Printable(dependency.via) + ")"
                                                : std::string("NOT FOUND"));
            // A direct dependency is needed by the checked file itself, so the needing library is
            // named just for the indirect ones.
            if (!dependency.direct) {
                line += ", needed by " + Printable(dependency.neededBy);
            }
            // Trust is a property of a file that was found, so a NOT FOUND line says nothing of
            // it.
            if (dependency.path) {
                line += dependency.trustProblem.empty() ? ", trusted" : ", UNTRUSTED: " + Printable(dependency.trustProblem);
            }
            Line(out, 2, line);
        }
    }
    for (const std::string& problem : check.problems) {
        Line(out, 1, "problem: " + Printable(problem));
    }
    for (const std::string& note : check.notes) {
        Line(out, 1, "note: " + Printable(note));
    }
}

// An empty list still writes its key, with an empty array, so a reader of the JSON need not test
// whether the key is there.
void StringArray(JsonWriter& json, const char* key, const std::vector<std::string>& values) {
    json.Key(key).BeginArray();
    for (const std::string& value : values) {
        json.String(value);
    }
    json.EndArray();
}

// Writes the same keys for each file whatever was learned of it: a part that is absent becomes
// null or an empty array instead of being left out. Keep to this when adding a field.
void FileJson(JsonWriter& json, const FileCheck& check) {
    json.BeginObject().Field("path", check.path).Field("passed", check.Passed());
    json.Key("error");
    // An empty text means there was no read error, and null says so more plainly than an empty
    // string would.
    if (check.readError.empty()) {
        json.Null();
    } else {
        json.String(check.readError);
    }
    json.Field("pluginName", check.pluginName).Field("earlyPluginName", check.earlyPluginName);
    // Discovery lists exactly the files with a plugin file name.
    json.Field("listedByDiscovery", check.pluginName);
    StringArray(json, "warnings", check.warnings);
    json.Key("elf");
    if (!check.facts) {
        json.Null();
    } else {
        const ElfFacts& facts = *check.facts;
        // The byte order must be tested for being known first: littleEndian is false for an
        // unknown order as well, which would otherwise be reported as big. An unknown class
        // appears as 0. The machine is given as a name for people and as a number for programs.
        json.BeginObject()
            .Field("class", facts.elfClass)
            .Field("endianness", !facts.byteOrderKnown ? "unknown" : facts.littleEndian ? "little" : "big")
            .Field("machine", MachineName(facts.machine))
            .Field("machineNumber", facts.machine)
            .Field("type", FileTypeName(facts))
            .Field("description", Describe(facts))
            .Field("soname", facts.soname);
        StringArray(json, "needed", facts.needed);
        StringArray(json, "runpath", facts.runpath);
        StringArray(json, "rpath", facts.rpath);
        json.EndObject();
    }
    // From here on the fields stand beside the elf object, not in it, and are written even when it
    // is null.
    json.Field("architectureMatches", check.architectureMatches);
    json.Key("entryPoints").BeginObject();
    for (const EntryPointReport& entry : check.entryPoints) {
        // The entry point's name is the key of its object, so two reports with one name would give
        // a duplicate key.
        json.Key(entry.name).BeginObject().Field("exported", entry.exported).Field("required", entry.required);
        json.Key("problem");
        if (entry.problem.empty()) {
            json.Null();
        } else {
            json.String(entry.problem);
        }
        json.EndObject();
    }
    json.EndObject();
    json.Key("dependencies").BeginArray();
    // Gathered during the loop and written after it, because the dependencies array is still open
    // until then.
    std::vector<std::string> missing;
    for (const DependencyReport& dependency : check.dependencies) {
        json.BeginObject()
            .Field("name", dependency.name)
            .Field("neededBy", dependency.neededBy)
            .Field("direct", dependency.direct)
            .Field("found", dependency.path.has_value());
        json.Key("path");
        if (dependency.path) {
            json.String(*dependency.path);
        } else {
            json.Null();
            missing.push_back(dependency.name);
        }
        // A library that was not found is not trusted, although its trustProblem is empty and
        // becomes null below. A null trustProblem therefore means trusted only together with
        // found.
        json.Field("via", dependency.via).Field("trusted", dependency.path && dependency.trustProblem.empty());
        json.Key("trustProblem");
        if (dependency.trustProblem.empty()) {
            json.Null();
        } else {
            json.String(dependency.trustProblem);
        }
        json.EndObject();
    }
    json.EndArray();
    StringArray(json, "missing", missing);
    json.Key("declaredHostVersion");
    if (check.declaredHostVersion) {
        json.String(*check.declaredHostVersion);
    } else {
        json.Null();
    }
    json.Key("manifest");
    if (check.manifest) {
        json.BeginObject();
        json.Field("libraryName", check.manifest->libraryName);
        json.Field("libraryVersion", check.manifest->libraryVersion);
        json.Field("description", check.manifest->description);
        // This is the manifest's own host version, apart from declaredHostVersion above, which
        // comes from the file's note. The text form shows just the note's.
        json.Field("hostVersion", check.manifest->hostVersion);
        json.Key("plugins").BeginArray();
        for (const OrvPlugin::PluginOffer& offer : check.manifest->plugins) {
            json.BeginObject().Field("type", offer.type).Field("name", offer.name).EndObject();
        }
        json.EndArray();
        json.EndObject();
    } else {
        json.Null();
    }
    // This count appears in the JSON alone; FileText does not print it.
    json.Field("uniqueSymbols", static_cast<unsigned long long>(check.uniqueSymbols));
    StringArray(json, "problems", check.problems);
    StringArray(json, "notes", check.notes);
    json.EndObject();
}

}  // namespace

std::string CheckText(const CheckReport& report) {
    std::string out;
    if (!report.directory.empty()) {
        Line(out, 0, "Plugin directory: " + Printable(report.directory));
    }
    Line(out, 0, "Policy: " + OrvPlugin::PluginLoadPolicy_Name(report.policy));
    if (!report.cacheProblem.empty()) {
        Line(out, 0, "Note: the ld.so cache was not consulted: " + report.cacheProblem);
    }
    for (const std::string& problem : report.problems) {
        Line(out, 0, "Problem: " + Printable(problem));
    }
    const std::vector<std::string> leftAlone = LeftAloneLines(report.leftAlone);
    // The first line is the heading of the block and stays at the margin; the others are indented
    // beneath it.
    for (std::size_t i = 0; i < leftAlone.size(); ++i) {
        Line(out, i == 0 ? 0 : 1, leftAlone[i]);
    }
    std::size_t passed = 0;
    std::size_t warned = 0;
    for (const FileCheck& check : report.files) {
        out += '\n';
        FileText(out, check, report);
        // Files with warnings are counted within the passed ones, so passed and failed always add
        // up to checked. With five files, four passed and one of those with a warning, the last
        // line reads "Result: 5 checked, 4 passed (1 with warnings), 1 failed."
        passed += check.Passed() ? 1 : 0;
        warned += check.Passed() && !check.warnings.empty() ? 1 : 0;
    }
    out += '\n';
    Line(out, 0, "Result: " + std::to_string(report.files.size()) + " checked, " + std::to_string(passed) +
                     " passed" + (warned == 0 ? "" : " (" + std::to_string(warned) + " with warnings)") + ", " +
                     std::to_string(report.files.size() - passed) + " failed" +
                     (report.leftAlone.empty() ? "" : ", " + std::to_string(report.leftAlone.size()) + " left alone") +
                     ".");
    return out;
}

// Builds the whole document in memory and returns it at the end. Unlike CheckText it writes the
// directory even when it is empty, and it has no field for the ld.so cache note.
std::string CheckJson(const CheckReport& report) {
    JsonWriter json;
    json.BeginObject()
        .Field("tool", "orvplugin-inspect")
        .Field("toolVersion", ORVPLUGIN_INSPECT_VERSION)
        .Field("mode", "check")
        .Field("success", report.Passed());
    json.Key("host");
    if (report.host) {
        json.BeginObject()
            .Field("machine", MachineName(report.host->machine))
            .Field("class", report.host->elfClass)
            .EndObject();
    } else {
        json.Null();
    }
    // The name is for people, the number for programs that compare policies.
    json.Key("policy")
        .BeginObject()
        .Field("name", OrvPlugin::PluginLoadPolicy_Name(report.policy))
        .Field("value", static_cast<int>(report.policy))
        .EndObject();
    json.Field("directory", report.directory);
    json.Key("files").BeginArray();
    for (const FileCheck& check : report.files) {
        FileJson(json, check);
    }
    json.EndArray();
    LeftAloneJson(json, report.leftAlone);
    StringArray(json, "problems", report.problems);
    json.EndObject();
    // The outermost object has to be closed before the text is taken from the writer.
    return json.Finish();
}

}  // namespace Inspect
