/*
 * Reads a host's crash journal through a PluginManager, forgives one quarantined file if asked,
 * and reports the entries as text or JSON. ShowJournal gathers the log warnings and reads the
 * entries only after forgiving, so the report describes the journal as it then stands. Both
 * formatters work from the same entries and warnings. They and ShowJournal dereference
 * options.journal without a test, so the caller must have set it.
 */
#include "load/JournalReport.h"

#include "JsonWriter.h"
#include "LogCapture.h"
#include "Utf8Text.h"

#include <OrvPlugin/PluginManager.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Inspect {
namespace {

using OrvPlugin::CrashJournalEntry;

std::string Times(unsigned count) {
    return std::to_string(count) + " time(s)";
}

// Goes through the entries twice, so that quarantined files come first whatever their order in the
// journal. Of a quarantined file it prints only the deaths while loading; the JSON form carries
// its other fields too.
std::string Text(const Options& options, const std::vector<CrashJournalEntry>& entries,
                 const std::vector<std::string>& warnings) {
    std::string out = "Crash journal: " + Printable(*options.journal) + " (strikes " +
                      std::to_string(options.strikes) + ")\n";
    for (const std::string& warning : warnings) {
        out += "Warning: " + Printable(warning) + "\n";
    }
    if (options.forgive) {
        out += "Forgiven: " + Printable(*options.forgive) + "\n";
    }
    const auto quarantined = std::count_if(entries.begin(), entries.end(),
                                           [](const CrashJournalEntry& entry) { return entry.quarantined; });
    out += "\nQuarantined files: " + std::to_string(quarantined) + "\n";
    for (const CrashJournalEntry& entry : entries) {
        if (entry.quarantined) {
            out += "  " + Printable(entry.path) + "\n      ended the host " + Times(entry.loadDeaths) +
                   " in a row while " + entry.loadStep + "\n      the last time: " + entry.loadCause + "\n";
        }
    }
    // Collected in a string of its own because its heading may be written only once it is known
    // that at least one file belongs under it.
    std::string others;
    for (const CrashJournalEntry& entry : entries) {
        if (entry.quarantined) {
            continue;
        }
        others += "  " + Printable(entry.path) + "\n";
        // The four tests are independent, so one file can get several lines, for example one for
        // deaths while loading and another for deaths while unloading.
        if (entry.loadDeaths > 0) {
            others += "      ended the host " + Times(entry.loadDeaths) + " in a row while " + entry.loadStep +
                      " (not yet quarantined)\n";
        }
        if (!entry.probeStep.empty()) {
            others += "      ended the host of an unknown cause while " + entry.probeStep +
                      " (probed in a separate process at its next load; counted only if the probe dies too)\n";
        }
        if (entry.unprobedDeaths > 0) {
            others += "      ended the host " + Times(entry.unprobedDeaths) +
                      " in a row of an unknown cause that no probe could tell (they count once 3 come in a row)\n";
        }
        if (entry.unloadDeaths > 0) {
            others += "      ended the host " + Times(entry.unloadDeaths) + " while " + entry.unloadStep +
                      " (reported at its next load; never quarantined)\n";
        }
    }
    if (!others.empty()) {
        out += "\nOther files that ended the host:\n" + others;
    }
    if (quarantined > 0) {
        out += "\nTo let a file load again: orvplugin-inspect --journal " + Printable(*options.journal) +
               " --forgive PATH\n";
    }
    return out;
}

// Keeps the entries in one list in the manager's order and marks each with "quarantined" instead
// of splitting them. Zero counts and empty steps are written as they are; null is used only for
// "forgiven".
std::string Json(const Options& options, const std::vector<CrashJournalEntry>& entries,
                 const std::vector<std::string>& warnings) {
    JsonWriter json;
    json.BeginObject()
        .Field("tool", "orvplugin-inspect")
        .Field("journal", *options.journal)
        .Field("strikes", static_cast<unsigned long long>(options.strikes));
    json.Key("forgiven");
    if (options.forgive) {
        json.String(*options.forgive);
    } else {
        json.Null();
    }
    json.Key("warnings").BeginArray();
    for (const std::string& warning : warnings) {
        json.String(warning);
    }
    json.EndArray();
    json.Key("files").BeginArray();
    for (const CrashJournalEntry& entry : entries) {
        json.BeginObject()
            .Field("path", entry.path)
            .Field("quarantined", entry.quarantined)
            .Field("loadDeaths", static_cast<unsigned long long>(entry.loadDeaths))
            .Field("loadStep", entry.loadStep)
            .Field("loadCause", entry.loadCause)
            .Field("unloadDeaths", static_cast<unsigned long long>(entry.unloadDeaths))
            .Field("unloadStep", entry.unloadStep)
            .Field("unloadCause", entry.unloadCause)
            .Field("probeStep", entry.probeStep)
            .Field("unprobedDeaths", static_cast<unsigned long long>(entry.unprobedDeaths))
            .EndObject();
    }
    json.EndArray();
    json.EndObject();
    return json.Finish();
}

}  // namespace

JournalRun ShowJournal(const Options& options) {
    // Created before the manager, so that warnings logged while the journal is being set are
    // captured as well.
    const LogCapture capture;
    OrvPlugin::PluginManager manager;
    manager.SetCrashJournal(*options.journal, options.strikes);
    if (options.forgive) {
        // The path must equal a quarantined one character for character: "./a.so" does not match
        // "/opt/a.so". Without a match the exception leaves before ForgivePlugin is called. Its
        // message names the strikes because they are handed over with the journal and bear on what
        // counts as quarantined.
        const std::vector<std::string> held = manager.QuarantinedPlugins();
        if (std::find(held.begin(), held.end(), *options.forgive) == held.end()) {
            throw std::runtime_error("'" + *options.forgive + "' is not quarantined in the crash journal '" +
                                     *options.journal + "' (strikes " + std::to_string(options.strikes) + ")");
        }
        manager.ForgivePlugin(*options.forgive);
    }
    std::vector<std::string> warnings;
    for (const Orv::Logging::Record& record : capture.All()) {
        // Compares the whole flags value, so a record that carries further bits besides LogWarning
        // is not picked up.
        if (record.flags == Orv::Logging::LogWarning) {
            warnings.push_back(record.message);
        }
    }
    const std::vector<CrashJournalEntry> entries = manager.CrashJournalEntries();
    const bool anyQuarantined = std::any_of(entries.begin(), entries.end(),
                                            [](const CrashJournalEntry& entry) { return entry.quarantined; });
    // The status is 1 while any file is still quarantined, even after a successful forgive:
    // forgiving one of two leaves 1, forgiving the only one gives 0.
    return {anyQuarantined ? 1 : 0, options.json ? Json(options, entries, warnings) : Text(options, entries, warnings)};
}

}  // namespace Inspect
