/*
 * Turns a finished InspectionReport into one string, either indented text or a single JSON object.
 * InspectionText and InspectionJson are the two ways in; each creates its own writer, passes it
 * through the helpers section by section, and takes the finished string out at the end. The report
 * is only read, so the order of the calls decides nothing but the order of the output. In both
 * forms the loaded total is the number of libraries, while the failed and skipped totals are
 * counted from the attempts.
 */
#include "JsonWriter.h"
#include "Output.h"
#include "Utf8Text.h"

#include <cstdio>

namespace Inspect {
namespace {

// Counts afresh on each call instead of keeping a total, so a section's heading and the closing
// result line cannot disagree about the same report.
std::size_t CountOutcome(const InspectionReport& report, Outcome outcome) {
    std::size_t count = 0;
    for (const Attempt& attempt : report.attempts) {
        count += attempt.outcome == outcome ? 1 : 0;
    }
    return count;
}

// The width counts the digits after "0x" and is a minimum: Hex(0x2a, 16) gives
// "0x000000000000002a", and a value with more digits than the width is not cut. The longest 64-bit
// value needs 19 bytes with its terminator; a width above 29 would no longer fit the buffer and
// snprintf would shorten the result.
std::string Hex(std::uint64_t value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%0*llx", width, static_cast<unsigned long long>(value));
    return buffer;
}

// ---- Text ----

class Text {
public:
    // One indent step is two spaces, so an indent of 3 puts the text after six. The indent must
    // not be negative: the cast to an unsigned type would turn it into a huge count.
    void Line(int indent, const std::string& text) {
        out_.append(static_cast<std::size_t>(indent) * 2, ' ');
        out_ += text;
        out_ += '\n';
    }
    void Blank() { out_ += '\n'; }
    // Moves the text out instead of copying it, so it has to be the last call on the object.
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

// Picks the fullest form that the level has data for. The first test asks whether a status is
// present, not whether it is nonzero, so a status of 0 is still printed with its name and
// operation. Without a status, an empty text leaves just the type, with no dangling colon.
std::string LevelText(const ExceptionLevel& level) {
    if (level.status) {
        return Printable(level.type) + " " + Printable(level.statusName) + " (" + std::to_string(*level.status) +
               ") in " + Printable(level.operation) + ": " + Printable(level.text);
    }
    if (level.text.empty()) {
        return Printable(level.type);
    }
    return Printable(level.type) + ": " + Printable(level.text);
}

// Each level moves right by its depth: called with indent 3, the outermost exception starts after
// six spaces and the one nested in it after eight. The reason line returns to the caller's indent
// because it speaks for the whole chain. For an empty chain the loop writes nothing.
void ChainText(Text& text, int indent, const ExceptionChain& chain) {
    for (const ExceptionLevel& level : chain) {
        text.Line(indent + level.depth, std::string(level.depth == 0 ? "exception: " : "nested: ") + LevelText(level));
    }
    const std::string reason = DeepestReason(chain);
    if (!reason.empty()) {
        text.Line(indent, "reason: " + Printable(reason));
    }
}

void HeaderText(Text& text, const InspectionReport& report) {
    if (report.directoryMode) {
        text.Line(0, "Plugin directory: " + Printable(report.directory) + " (LoadAll)");
    } else {
        // Counts every file that was attempted, including the failed and skipped ones, so it can
        // be larger than the number of loaded libraries below.
        text.Line(0, "Files: " + std::to_string(report.attempts.size()) + " (Load each)");
    }
    std::string policy = "Policy: " + OrvPlugin::PluginLoadPolicy_Name(report.policy) + "; host version " +
                         OrvPlugin::HostVersionText;
    text.Line(0, policy);
    // One of the two values is enough to bring up the line, and the other then shows as empty
    // quotes. The text therefore does not tell an unset value from an empty one; the JSON form
    // does, by writing null.
    if (report.hostAppVersion || report.hostAppReleaseType) {
        text.Line(0, "Host information handed to plugins: version \"" +
                         Printable(report.hostAppVersion.value_or("")) + "\", release type \"" +
                         Printable(report.hostAppReleaseType.value_or("")) + "\"");
    }
    for (const std::string& warning : report.warnings) {
        text.Line(0, "Warning: " + Printable(warning));
    }
}

void EarlyText(Text& text, const InspectionReport& report) {
    // Depends on whether early loading was asked for, not on whether it found files: with an empty
    // list the section still appears and says "0 opened, 0 failed".
    if (!report.early) {
        return;
    }
    text.Blank();
    std::size_t opened = 0;
    for (const EarlyPluginReport& early : report.earlyPlugins) {
        opened += early.opened ? 1 : 0;
    }
    // Failures are what remains after the opened ones: 5 files with 3 opened give "3 opened, 2
    // failed".
    text.Line(0, "Early plugins: " + std::to_string(opened) + " opened, " +
                     std::to_string(report.earlyPlugins.size() - opened) + " failed");
    for (const EarlyPluginReport& early : report.earlyPlugins) {
        // Both words are padded to seven characters so that the paths line up.
        text.Line(1, std::string(early.opened ? "opened " : "FAILED ") + Printable(early.path));
        ChainText(text, 3, early.chain);
    }
}

void LibrariesText(Text& text, const InspectionReport& report) {
    text.Blank();
    text.Line(0, "Loaded libraries: " + std::to_string(report.libraries.size()));
    for (const LibraryReport& library : report.libraries) {
        // An entry without a record gets a heading with its index alone, as name and version
        // belong to the record. The lines after it are written for both kinds of entry.
        if (!library.hasRecord) {
            text.Line(1, "#" + std::to_string(library.index) + " (no record: its module could not be released)");
        } else {
            text.Line(1, "#" + std::to_string(library.index) + " " + Printable(library.name) + ", version " +
                             library.version);
        }
        text.Line(3, "path: " + Printable(library.path));
        text.Line(3, "declared host version: " +
                         (library.declaredHostVersion.empty() ? std::string("(none)")
                                                              : Printable(library.declaredHostVersion)));
        std::string plugins = "plugins: " + std::to_string(library.pluginCount);
        std::string byType;
        for (const auto& [type, count] : library.pluginsByType) {
            // The separator goes in front of each type but the first, so nothing has to be trimmed
            // afterwards. Two types with 2 and 1 plugins give "plugins: 3 (A: 2, B: 1)", and a
            // library with no plugins gives "plugins: 0" without brackets.
            byType += (byType.empty() ? "" : ", ") + Printable(type) + ": " + std::to_string(count);
        }
        if (!byType.empty()) {
            plugins += " (" + byType + ")";
        }
        text.Line(3, plugins);
        for (const std::string& warning : library.warnings) {
            text.Line(3, "warning: " + Printable(warning));
        }
    }
}

void FailuresText(Text& text, const InspectionReport& report) {
    const std::size_t failed = CountOutcome(report, Outcome::Failed);
    if (failed == 0) {
        return;
    }
    text.Blank();
    text.Line(0, "Failed files: " + std::to_string(failed));
    for (const Attempt& attempt : report.attempts) {
        if (attempt.outcome != Outcome::Failed) {
            continue;
        }
        text.Line(1, Printable(attempt.path));
        // The parts that follow are tested one by one and do not exclude each other: a file can
        // show a death, a message, warnings and a chain together. The ending decides whether there
        // was a death; the step is printed only along with it.
        if (!attempt.death.empty()) {
            text.Line(3, "ended the inspection: " + Printable(attempt.death) + " while " +
                             Printable(attempt.deathStep));
        }
        if (!attempt.userMessage.empty()) {
            text.Line(3, "message: " + Printable(attempt.userMessage));
        }
        if (!attempt.untranslatedError.empty()) {
            text.Line(3, "error: " + Printable(attempt.untranslatedError));
        }
        for (const std::string& warning : attempt.warnings) {
            text.Line(3, "warning: " + Printable(warning));
        }
        ChainText(text, 3, attempt.chain);
    }
}

void SkippedText(Text& text, const InspectionReport& report) {
    const std::size_t skipped = CountOutcome(report, Outcome::Skipped);
    if (skipped == 0) {
        return;
    }
    text.Blank();
    text.Line(0, "Skipped files (policy " + OrvPlugin::PluginLoadPolicy_Name(report.policy) +
                     "): " + std::to_string(skipped));
    for (const Attempt& attempt : report.attempts) {
        if (attempt.outcome == Outcome::Skipped) {
            text.Line(1, Printable(attempt.path));
        }
    }
}

void LeftAloneText(Text& text, const InspectionReport& report) {
    const std::vector<std::string> lines = LeftAloneLines(report.leftAlone);
    // The first line serves as the heading and the rest are set one step in. The blank line is
    // written inside the loop so that an empty list leaves no gap in the report.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            text.Blank();
        }
        text.Line(i == 0 ? 0 : 1, lines[i]);
    }
}

void ProblemsText(Text& text, const InspectionReport& report) {
    if (report.problems.empty()) {
        return;
    }
    text.Blank();
    text.Line(0, "Problems: " + std::to_string(report.problems.size()));
    for (const Problem& problem : report.problems) {
        text.Line(1, Printable(problem.what));
        ChainText(text, 3, problem.chain);
    }
}

void LogText(Text& text, const Records& log) {
    text.Line(0, "Log records: " + std::to_string(log.size()));
    for (const Orv::Logging::Record& record : log) {
        text.Line(1, std::string("[") + LevelName(record.flags) + "] " + Printable(record.label) + " " +
                         Printable(record.operation) + ": " + Printable(record.message));
    }
    // The other sections begin with a blank line, but the header that comes after the log does
    // not, so the log has to supply the gap itself.
    text.Blank();
}

// ---- JSON ----

void OptionalString(JsonWriter& json, const char* key, const std::optional<std::string>& value) {
    json.Key(key);
    // The key is written in either case, so a reader of the JSON finds it every time and tests its
    // value for null.
    if (value) {
        json.String(*value);
    } else {
        json.Null();
    }
}

void StringArray(JsonWriter& json, const char* key, const std::vector<std::string>& values) {
    json.Key(key).BeginArray();
    for (const std::string& value : values) {
        json.String(value);
    }
    json.EndArray();
}

// Writes the keys "reason" and "exceptions" into the object that the caller has open. The caller
// must have begun that object, must end it, and must not write either key itself.
void ChainJson(JsonWriter& json, const ExceptionChain& chain) {
    const std::string reason = DeepestReason(chain);
    // DeepestReason signals "no reason" with an empty string, which becomes null here.
    OptionalString(json, "reason", reason.empty() ? std::nullopt : std::optional<std::string>(reason));
    json.Key("exceptions").BeginArray();
    for (const ExceptionLevel& level : chain) {
        json.BeginObject().Field("depth", level.depth).Field("type", level.type);
        // Written by hand because a level without a status needs null, which keeps it apart from a
        // status of 0.
        json.Key("status");
        if (level.status) {
            json.Integer(*level.status);
        } else {
            json.Null();
        }
        json.Field("statusName", level.statusName)
            .Field("operation", level.operation)
            .Field("text", level.text)
            .Field("reason", level.reason)
            .EndObject();
    }
    json.EndArray();
}

void LibraryJson(JsonWriter& json, const LibraryReport& library) {
    json.BeginObject()
        .Field("index", static_cast<unsigned long long>(library.index))
        .Field("hasRecord", library.hasRecord)
        .Field("name", library.name)
        .Field("version", library.version)
        .Field("packedVersion", library.packedVersion)
        .Field("declaredHostVersion", library.declaredHostVersion)
        .Field("path", library.path)
        .Field("pluginCount", static_cast<unsigned long long>(library.pluginCount));
    // The type names become the keys of an object, in the order of the vector. Each type must
    // stand in the vector once, or the object would hold the same key twice.
    json.Key("pluginsByType").BeginObject();
    for (const auto& [type, count] : library.pluginsByType) {
        json.Field(type, static_cast<unsigned long long>(count));
    }
    json.EndObject();
    StringArray(json, "warnings", library.warnings);
    json.EndObject();
}

// Writes one complete element of the "failures" array. Message and error are plain strings in
// Attempt where empty means absent, so they are turned into null here.
void AttemptJson(JsonWriter& json, const Attempt& attempt) {
    json.BeginObject().Field("path", attempt.path);
    OptionalString(json, "message",
                   attempt.userMessage.empty() ? std::nullopt : std::optional<std::string>(attempt.userMessage));
    OptionalString(json, "error",
                   attempt.untranslatedError.empty() ? std::nullopt
                                                     : std::optional<std::string>(attempt.untranslatedError));
    ChainJson(json, attempt.chain);
    StringArray(json, "warnings", attempt.warnings);
    json.Key("death");
    // Step and ending are grouped in one object, so a single null says that the file ended no
    // process.
    if (attempt.death.empty()) {
        json.Null();
    } else {
        json.BeginObject().Field("step", attempt.deathStep).Field("ending", attempt.death).EndObject();
    }
    json.EndObject();
}

void LogJson(JsonWriter& json, const Records& log) {
    json.Key("log").BeginArray();
    // The flags go out as a string of 16 hexadecimal digits, since many JSON readers hold numbers
    // as doubles, which cannot keep all 64 bits exactly.
    for (const Orv::Logging::Record& record : log) {
        json.BeginObject()
            .Field("level", LevelName(record.flags))
            .Field("flags", Hex(record.flags, 16))
            .Field("label", record.label)
            .Field("line", record.line)
            .Field("operation", record.operation)
            .Field("message", record.message)
            .EndObject();
    }
    json.EndArray();
}

}  // namespace

// The log comes first when it is wanted, so the summary and the result line stay at the end of the
// output, where a terminal shows them last.
std::string InspectionText(const InspectionReport& report, bool verbose) {
    Text text;
    if (verbose) {
        LogText(text, report.log);
    }
    HeaderText(text, report);
    EarlyText(text, report);
    LibrariesText(text, report);
    FailuresText(text, report);
    SkippedText(text, report);
    LeftAloneText(text, report);
    ProblemsText(text, report);
    text.Blank();
    // The first three counts are printed even when zero; the other two only when there is
    // something to count. A run can thus end with "Result: 4 loaded, 1 failed, 0 skipped, 2 left
    // alone." Early plugins are not part of these numbers.
    text.Line(0, "Result: " + std::to_string(report.libraries.size()) + " loaded, " +
                     std::to_string(CountOutcome(report, Outcome::Failed)) + " failed, " +
                     std::to_string(CountOutcome(report, Outcome::Skipped)) + " skipped" +
                     (report.leftAlone.empty() ? "" : ", " + std::to_string(report.leftAlone.size()) + " left alone") +
                     (report.problems.empty() ? "" : ", " + std::to_string(report.problems.size()) + " problem(s)") +
                     ".");
    if (CountOutcome(report, Outcome::Failed) > 0) {
        text.Line(0, "To examine a failed file without running its code: orvplugin-inspect --check FILE");
    }
    return text.Take();
}

// The arrays written here are present even when empty, so a reader need not test for them. The
// exception is "log", which exists only in a verbose report.
std::string InspectionJson(const InspectionReport& report, bool verbose) {
    JsonWriter json;
    json.BeginObject()
        .Field("tool", "orvplugin-inspect")
        .Field("toolVersion", ORVPLUGIN_INSPECT_VERSION)
        .Field("mode", report.directoryMode ? "directory" : "files")
        .Field("directory", report.directory)
        .Field("success", report.Succeeded());
    json.Key("policy")
        .BeginObject()
        .Field("name", OrvPlugin::PluginLoadPolicy_Name(report.policy))
        .Field("value", static_cast<int>(report.policy));
    // Name and value give the policy in force; "given" repeats what the user typed and is null
    // when nothing was, so a default can be told from an explicit choice.
    OptionalString(json, "given", report.policyText.empty() ? std::nullopt
                                                            : std::optional<std::string>(report.policyText));
    json.EndObject();
    json.Field("hostVersion", OrvPlugin::HostVersionText);
    OptionalString(json, "hostAppVersion", report.hostAppVersion);
    OptionalString(json, "hostAppReleaseType", report.hostAppReleaseType);
    json.Key("summary")
        .BeginObject()
        .Field("loaded", static_cast<unsigned long long>(report.libraries.size()))
        .Field("failed", static_cast<unsigned long long>(CountOutcome(report, Outcome::Failed)))
        .Field("skipped", static_cast<unsigned long long>(CountOutcome(report, Outcome::Skipped)))
        .Field("leftAlone", static_cast<unsigned long long>(report.leftAlone.size()))
        .EndObject();
    json.Field("early", report.early);
    json.Key("earlyPlugins").BeginArray();
    for (const EarlyPluginReport& early : report.earlyPlugins) {
        json.BeginObject().Field("path", early.path).Field("opened", early.opened);
        ChainJson(json, early.chain);
        json.EndObject();
    }
    json.EndArray();
    json.Key("libraries").BeginArray();
    for (const LibraryReport& library : report.libraries) {
        LibraryJson(json, library);
    }
    json.EndArray();
    json.Key("failures").BeginArray();
    // The attempts are walked twice, once for each array: a failed file becomes an object with its
    // reasons, a skipped one just its path. Loaded attempts appear in neither, as their results
    // stand under "libraries".
    for (const Attempt& attempt : report.attempts) {
        if (attempt.outcome == Outcome::Failed) {
            AttemptJson(json, attempt);
        }
    }
    json.EndArray();
    json.Key("skipped").BeginArray();
    for (const Attempt& attempt : report.attempts) {
        if (attempt.outcome == Outcome::Skipped) {
            json.String(attempt.path);
        }
    }
    json.EndArray();
    LeftAloneJson(json, report.leftAlone);
    StringArray(json, "warnings", report.warnings);
    json.Key("problems").BeginArray();
    for (const Problem& problem : report.problems) {
        json.BeginObject().Field("what", problem.what);
        ChainJson(json, problem.chain);
        json.EndObject();
    }
    json.EndArray();
    if (verbose) {
        LogJson(json, report.log);
    }
    json.EndObject();
    return json.Finish();
}

}  // namespace Inspect
