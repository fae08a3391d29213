#include "load/Inspection.h"

#include "load/ChildInspection.h"

#include <qApi/qApi.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>

namespace Inspect {
namespace {

using Orv::Logging::Record;

// Records are told apart by their fields, never by their wording.
constexpr const char* ManagerLabel = "OrvPlugin/PluginManager";

bool FromManager(const Record& record, const char* operation) {
    return record.label == ManagerLabel && record.operation == operation;
}

// What a Load call wrote about its file from record `first` on: the
// translated message for the user, or the error record of a failure that
// has none, and its warnings.
void TakeLoadRecords(Attempt& attempt, const LogCapture& capture, std::size_t first) {
    std::string lastError;
    for (const CapturedRecord& captured : capture.Since(first)) {
        const Record& record = captured.record;
        if (record.flags == Orv::Logging::LogUserError) {
            attempt.userMessage = record.message;
        } else if (record.flags == Orv::Logging::LogError && FromManager(record, "Load")) {
            lastError = record.message;
        } else if (record.flags == Orv::Logging::LogWarning && FromManager(record, "Load") &&
                   attempt.outcome != Outcome::Skipped) {
            // A skipped load's one warning is why it was skipped.
            attempt.warnings.push_back(record.message);
        }
    }
    if (attempt.userMessage.empty()) {
        attempt.untranslatedError = lastError;
    }
}

std::string FormatVersion(unsigned packed) {
    char buffer[64];  // VersionTextBufferSize
    if (qVersion_Format(packed, buffer, sizeof buffer) == StatusOk) {
        return buffer;
    }
    std::snprintf(buffer, sizeof buffer, "0x%08x", packed);
    return buffer;
}


// A child's manager that still holds a file it must not unload (it ended
// an earlier child there) is kept to the end of the process instead.
OrvPlugin::PluginManager* keptUntilExit = nullptr;
// Set when ending the process was tried and died in code a plugin left.
bool exitFails = false;

class Run {
public:
    Run(const Options& options, InspectionReport& report, const LogCapture& capture)
        : options_(options), report_(report), capture_(capture) {}

    void Execute() {
        report_.directoryMode = options_.files.empty();
        report_.early = options_.early;
        report_.policyText = options_.policy.text;
        report_.hostAppVersion = options_.hostAppVersion;
        report_.hostAppReleaseType = options_.hostAppReleaseType;
        if (options_.directory && qDirectory_SetPlugin(options_.directory->c_str()) != StatusOk) {
            report_.problems.push_back({"cannot use '" + *options_.directory + "' as the plugin directory: " +
                                            qError_Reason(),
                                        {}});
            return;
        }
        report_.directory = CurrentPluginDirectory();
        if (report_.directoryMode || options_.early) {
            const std::string missing = MissingDirectoryProblem(report_.directory);
            if (!missing.empty()) {
                report_.problems.push_back({missing, {}});
                return;
            }
        }

        const std::size_t beforePolicy = capture_.Size();
        report_.policy = ResolvePolicy(options_.policy);
        for (const CapturedRecord& captured : capture_.Since(beforePolicy)) {
            report_.warnings.push_back(captured.record.message);
        }

        if (options_.childJournal) {
            if (options_.childDeaths) {
                deaths_ = ReadDeaths(*options_.childDeaths);
            }
            bool opened = false;
            Guarded("cannot open the inspection's crash journal", [&] {
                manager_->SetCrashJournal(*options_.childJournal, 1);
                opened = true;
            });
            if (!opened) {
                return;
            }
        }
        if (options_.hostAppVersion) {
            manager_->SetHostAppVersion(*options_.hostAppVersion);
        }
        if (options_.hostAppReleaseType) {
            manager_->SetHostAppReleaseType(*options_.hostAppReleaseType);
        }
        if (options_.early) {
            LoadEarlyPlugins();
        }
        if (report_.directoryMode) {
            LoadDirectory();
        } else {
            LoadFiles();
        }
        DescribeRegistry();
        ApplyDeaths();
        UnloadEverything();
    }

    ~Run() {
        const bool holdsUnloadDeaths =
            std::any_of(deaths_.begin(), deaths_.end(), [](const Death& death) { return death.unloading; });
        if (holdsUnloadDeaths && manager_->Count() > 0) {
            keptUntilExit = manager_.release();
        }
    }

private:
    void Guarded(const std::string& what, const std::function<void()>& action) {
        try {
            action();
        } catch (const std::exception& e) {
            report_.problems.push_back({what, ChainOf(e)});
        } catch (...) {
            report_.problems.push_back({what, UnknownChain()});
        }
    }

    void LoadEarlyPlugins() {
        const std::string what = "cannot list the early plugins of '" + report_.directory + "'";
        std::vector<std::string> paths;
        bool listed = false;
        Guarded(what, [&] {
            paths = manager_->GetEarlyPluginPaths();
            listed = true;
        });
        if (!listed) {
            return;
        }
        const std::size_t first = capture_.Size();
        Guarded(what, [&] { manager_->LoadEarlyPlugins(); });
        report_.earlyPlugins = EarlyPluginsFromRecords(paths, capture_, first);
    }

    // LoadAll's own steps, taken one at a time (unload, list, then Load each
    // file in listing order), so that each file's exception reaches the
    // report as the exception itself.
    void LoadDirectory() {
        std::vector<std::string> paths;
        Guarded("cannot load the plugin directory '" + report_.directory + "'", [&] {
            manager_->UnloadAll("");
            paths = manager_->GetAllPluginPaths();
        });
        report_.leftAlone = FilesLeftAlone(report_.directory, *manager_);
        for (const std::string& path : paths) {
            report_.attempts.push_back(LoadOne(path));
        }
    }

    void LoadFiles() {
        for (const std::string& file : options_.files) {
            report_.attempts.push_back(LoadOne(file));
        }
    }

    Attempt LoadOne(const std::string& file) {
        const std::size_t first = capture_.Size();
        const std::uint64_t countBefore = manager_->Count();
        Attempt attempt;
        attempt.path = file;
        try {
            manager_->Load(file.c_str(), report_.policy);
            attempt.outcome = manager_->Count() > countBefore ? Outcome::Loaded : Outcome::Skipped;
        } catch (const std::exception& e) {
            attempt.outcome = Outcome::Failed;
            attempt.chain = ChainOf(e);
        } catch (...) {
            attempt.outcome = Outcome::Failed;
            attempt.chain = UnknownChain();
        }
        // The user-facing message and the warnings exist only as records.
        TakeLoadRecords(attempt, capture_, first);
        return attempt;
    }

    void DescribeRegistry() {
        // Every successful load appended one entry, in load order, to a
        // registry that started empty (LoadAll empties it first).
        std::vector<const Attempt*> loaded;
        for (const Attempt& attempt : report_.attempts) {
            if (attempt.outcome == Outcome::Loaded) {
                loaded.push_back(&attempt);
            }
        }
        const std::uint64_t count = manager_->Count();
        for (std::uint64_t index = 0; index < count; ++index) {
            LibraryReport library = Describe(index);
            if (loaded.size() == count) {
                library.warnings = loaded[index]->warnings;
            }
            report_.libraries.push_back(std::move(library));
        }
    }

    LibraryReport Describe(std::uint64_t index) {
        LibraryReport library;
        library.index = index;
        const OrvPlugin::PluginInfo& info = manager_->InfoAt(index);
        library.path = info.path;
        library.declaredHostVersion = info.versionText;
        const OrvPlugin::PluginLib* record = manager_->At(index);
        if (record == nullptr) {
            return library;
        }
        library.hasRecord = true;
        library.name = record->Name() != nullptr ? record->Name() : "";
        library.packedVersion = record->Version();
        library.version = FormatVersion(record->Version());
        library.pluginCount = record->PluginCount();
        Guarded("library #" + std::to_string(index) + ": asking its plugins for their type failed", [&] {
            for (std::size_t i = 0; i < record->PluginCount(); ++i) {
                const char* type = record->PluginAt(i)->Type();
                CountType(library.pluginsByType, type != nullptr ? type : "");
            }
        });
        return library;
    }

    static void CountType(std::vector<std::pair<std::string, std::size_t>>& counts, const std::string& type) {
        for (auto& [known, count] : counts) {
            if (known == type) {
                ++count;
                return;
            }
        }
        counts.emplace_back(type, 1);
    }

    // A file that ended an earlier child is a failed file, whatever this
    // child saw of it: quarantined, or loaded again after a death while
    // unloading.
    void ApplyDeaths() {
        for (const Death& death : deaths_) {
            Attempt* attempt = nullptr;
            for (Attempt& candidate : report_.attempts) {
                // A FILE given without extension was loaded with ".so".
                if (candidate.path == death.path || candidate.path + ".so" == death.path) {
                    attempt = &candidate;
                }
            }
            if (attempt == nullptr) {
                report_.attempts.emplace_back();
                attempt = &report_.attempts.back();
                attempt->path = death.path;
            }
            if (!death.unloading) {
                // The quarantine is the inspection's own doing: the death is the reason.
                attempt->userMessage.clear();
                attempt->untranslatedError.clear();
                attempt->chain.clear();
            }
            attempt->outcome = Outcome::Failed;
            attempt->deathStep = death.step;
            attempt->death = death.ending;
        }
    }

    bool MustNotUnload(const std::string& path) const {
        return std::any_of(deaths_.begin(), deaths_.end(),
                           [&](const Death& death) { return death.unloading && death.path == path; });
    }

    // Unloading runs the modules' destroy functions: a plugin author wants
    // to hear when one throws, so it is done here, not in the destructor.
    void UnloadEverything() {
        if (std::any_of(deaths_.begin(), deaths_.end(), [](const Death& death) { return death.unloading; })) {
            Guarded("unloading the plugin libraries failed", [&] {
                for (std::uint64_t index = manager_->Count(); index-- > 0;) {
                    if (!MustNotUnload(manager_->InfoAt(index).path)) {
                        manager_->Unload(index);
                    }
                }
            });
            return;
        }
        Guarded("unloading the plugin libraries failed", [&] { manager_->UnloadAll(""); });
        if (options_.early) {
            Guarded("closing the early plugins failed", [&] { manager_->UnloadEarlyPlugins(); });
        }
    }

    const Options& options_;
    InspectionReport& report_;
    const LogCapture& capture_;
    std::unique_ptr<OrvPlugin::PluginManager> manager_ = std::make_unique<OrvPlugin::PluginManager>();
    std::vector<Death> deaths_;
};

}  // namespace

OrvPlugin::PluginLoadPolicy ResolvePolicy(const PolicyChoice& choice) {
    if (choice.named) {
        return *choice.named;
    }
    if (choice.number) {
        // The library's own reading of a stored number, warning included.
        return OrvPlugin::PluginLoadPolicy_Parse(*choice.number);
    }
    return OrvPlugin::CheckMinimum;
}

bool InspectionReport::Succeeded() const {
    for (const Attempt& attempt : attempts) {
        if (attempt.outcome == Outcome::Failed) {
            return false;
        }
    }
    for (const EarlyPluginReport& plugin : earlyPlugins) {
        if (!plugin.opened) {
            return false;
        }
    }
    return problems.empty();
}

std::vector<EarlyPluginReport> EarlyPluginsFromRecords(const std::vector<std::string>& paths,
                                                       const LogCapture& capture, std::size_t first) {
    // LoadEarlyPlugins writes one info record as it begins each file, in
    // listing order, and one error record, written while handling the
    // exception, for each file it could not open.
    std::vector<EarlyPluginReport> early;
    for (const CapturedRecord& captured : capture.Since(first)) {
        const Record& record = captured.record;
        if (!FromManager(record, "LoadEarlyPlugins")) {
            continue;
        }
        if (record.flags == Orv::Logging::LogInfo && early.size() < paths.size()) {
            early.push_back({paths[early.size()], true, {}});
        } else if (record.flags == Orv::Logging::LogError && !early.empty() && early.back().opened) {
            early.back().opened = false;
            early.back().chain = captured.handling;
        }
    }
    return early;
}

std::vector<Death> ReadDeaths(const std::string& file) {
    std::vector<Death> deaths;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::size_t fields[3];
        std::size_t at = 0;
        bool whole = true;
        for (std::size_t& tab : fields) {
            tab = line.find('\t', at);
            whole = whole && tab != std::string::npos;
            at = whole ? tab + 1 : line.size();
        }
        if (!whole) {
            continue;
        }
        Death death;
        death.unloading = line.compare(0, fields[0], "1") == 0;
        death.step = line.substr(fields[0] + 1, fields[1] - fields[0] - 1);
        death.ending = line.substr(fields[1] + 1, fields[2] - fields[1] - 1);
        death.path = line.substr(fields[2] + 1);
        deaths.push_back(std::move(death));
    }
    return deaths;
}

void WriteDeaths(const std::string& file, const std::vector<Death>& deaths) {
    std::ofstream out(file, std::ios::trunc);
    for (const Death& death : deaths) {
        out << (death.unloading ? "1" : "0") << '\t' << death.step << '\t' << death.ending << '\t' << death.path
            << '\n';
    }
    if (!out) {
        throw std::runtime_error("cannot write the deaths file " + file);
    }
}

bool EndsWithoutExitHandlers() {
    return keptUntilExit != nullptr || exitFails;
}

std::string CurrentPluginDirectory() {
    char buffer[512];  // FileNameBufferSize
    return qDirectory_Plugin(buffer, sizeof buffer) == StatusOk ? std::string(buffer) : std::string();
}

InspectionReport Inspect(const Options& options) {
    InspectionReport report;
    {
        // The capture outlives the manager, whose destruction may still log.
        LogCapture capture;
        {
            Run run(options, report, capture);
            run.Execute();
        }
        report.log = capture.All();
    }
    // With every module closed, what ending the process runs is code that
    // a plugin left behind (an on_exit handler, a thread); a host would die
    // there at its exit, after this report.
    if (!EndsWithoutExitHandlers()) {
        if (const std::optional<std::string> ending = EndingOfExit(options.timeoutSeconds)) {
            exitFails = true;
            report.problems.push_back({"ending the process after the plugins were unloaded ended it with " + *ending +
                                           ": a plugin left code to run at exit (an on_exit handler, a thread) that "
                                           "outlived its module",
                                       {}});
        }
    }
    return report;
}

}  // namespace Inspect
