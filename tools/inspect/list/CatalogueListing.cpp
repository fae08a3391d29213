/*
 * Builds the plugin directory's catalogue as a report and renders it as text or as JSON.
 * ListCatalogue selects the directory, resolves the policy and asks a PluginManager for the
 * entries; what goes wrong on the way is kept as a problem in the report instead of being thrown.
 * Both renderers only read that finished report, so they can be called in either order, and they
 * show failed listings too.
 */
#include "list/CatalogueListing.h"

#include "JsonWriter.h"
#include "Utf8Text.h"
#include "load/Inspection.h"

#include <OrvApi/Exception.h>
#include <qApi/qApi.h>

#include <algorithm>
#include <exception>
#include <string>

namespace Inspect {

// An empty directory passes, since all_of is true for no entries; a failed listing also has no
// entries, which is why the problems must be tested as well.
bool CatalogueReport::Passed() const {
    return problems.empty() && std::all_of(entries.begin(), entries.end(),
                                           [](const OrvPlugin::PluginCatalogueEntry& entry) { return entry.loadable; });
}

CatalogueReport ListCatalogue(const Options& options) {
    CatalogueReport report;
    // Returning here keeps another directory from being listed in place of the one asked for. The
    // report then has an empty directory and the default policy, CheckMinimum.
    if (options.directory && qDirectory_SetPlugin(options.directory->c_str()) != StatusOk) {
        report.problems.push_back("cannot use '" + *options.directory + "' as the plugin directory: " +
                                  qError_Reason());
        return report;
    }
    // Read back from the library after the set, so it also names the directory in use when the
    // options gave none; it is empty if the library cannot tell.
    report.directory = CurrentPluginDirectory();
    report.policy = ResolvePolicy(options.policy);
    try {
        const OrvPlugin::PluginManager manager;
        // Assigned only once Catalogue has returned, so an exception leaves the entries empty and
        // adds one problem.
        report.entries = manager.Catalogue(report.policy);
    } catch (const std::exception& e) {
        report.problems.push_back(std::string("cannot list the plugin directory: ") + e.what());
    }
    return report;
}

namespace {

std::string OffersText(const std::vector<OrvPlugin::PluginOffer>& offers) {
    std::string text;
    for (const OrvPlugin::PluginOffer& offer : offers) {
        // The quotes make `text` non-empty after the first offer, so the comma goes only between
        // offers: types A and B with names x and y give A "x", B "y".
        text += (text.empty() ? "" : ", ") + Printable(offer.type) + " \"" + Printable(offer.name) + "\"";
    }
    return text.empty() ? "nothing" : text;
}

}  // namespace

std::string CatalogueText(const CatalogueReport& report) {
    std::string text = "Plugin directory: " + Printable(report.directory) + " (catalogue, policy " +
                       OrvPlugin::PluginLoadPolicy_Name(report.policy) + "; no plugin's code runs)\n";
    for (const std::string& problem : report.problems) {
        text += "Problem: " + Printable(problem) + "\n";
    }
    std::size_t loadable = 0;
    for (const OrvPlugin::PluginCatalogueEntry& entry : report.entries) {
        // Counted before the manifest test below, whose `continue` would otherwise leave files
        // without a manifest out of the total. Three entries with one refused end in "3 file(s), 2
        // loadable".
        loadable += entry.loadable ? 1 : 0;
        text += "\n" + Printable(entry.path) + ": " +
                (entry.loadable ? std::string("loadable") : "not loadable: " + Printable(entry.reason)) + "\n";
        if (!entry.manifest) {
            text += "  no manifest: what it offers is known only by running it\n";
            continue;
        }
        const OrvPlugin::PluginManifest& manifest = *entry.manifest;
        text += "  " + Printable(manifest.libraryName) + " " + Printable(manifest.libraryVersion) + ", host version " +
                (manifest.hostVersion.empty() ? std::string("not declared") : Printable(manifest.hostVersion)) + "\n";
        if (!manifest.description.empty()) {
            text += "  " + Printable(manifest.description) + "\n";
        }
        text += "  offers: " + OffersText(manifest.plugins) + "\n";
    }
    text += "\n" + std::to_string(report.entries.size()) + " file(s), " + std::to_string(loadable) + " loadable\n";
    return text;
}

// Strings go to the writer without Printable, unlike in the text form, and the keys stay the same
// for every file, with empty values written out.
std::string CatalogueJson(const CatalogueReport& report) {
    JsonWriter json;
    json.BeginObject();
    json.Field("mode", "list");
    json.Field("directory", report.directory);
    json.Field("policy", OrvPlugin::PluginLoadPolicy_Name(report.policy));
    json.Key("problems").BeginArray();
    for (const std::string& problem : report.problems) {
        json.String(problem);
    }
    json.EndArray();
    json.Key("files").BeginArray();
    for (const OrvPlugin::PluginCatalogueEntry& entry : report.entries) {
        json.BeginObject();
        json.Field("path", entry.path);
        json.Field("loadable", entry.loadable);
        json.Field("reason", entry.reason);
        json.Key("manifest");
        // The key is already written and needs a value, so a missing manifest becomes null,
        // distinct from a manifest with an empty plugins array.
        if (!entry.manifest) {
            json.Null();
        } else {
            const OrvPlugin::PluginManifest& manifest = *entry.manifest;
            json.BeginObject();
            json.Field("libraryName", manifest.libraryName);
            json.Field("libraryVersion", manifest.libraryVersion);
            json.Field("description", manifest.description);
            json.Field("hostVersion", manifest.hostVersion);
            json.Key("plugins").BeginArray();
            for (const OrvPlugin::PluginOffer& offer : manifest.plugins) {
                json.BeginObject().Field("type", offer.type).Field("name", offer.name).EndObject();
            }
            json.EndArray();
            json.EndObject();
        }
        json.EndObject();
    }
    json.EndArray();
    json.Field("passed", report.Passed());
    json.EndObject();
    return json.Finish();
}

}  // namespace Inspect
