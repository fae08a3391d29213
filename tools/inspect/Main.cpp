// orvplugin-inspect: what a new user runs first, and what a plugin author
// runs when a plugin does not load.
#include "load/ChildInspection.h"
#include "load/Inspection.h"
#include "load/JournalReport.h"
#include "Options.h"
#include "Output.h"
#include "check/PluginCheck.h"
#include "check/SignatureFinding.h"
#include "list/CatalogueListing.h"

#include "platform/SystemText.h"

#include <qApi/qApi.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Turns a command line into one report on standard output and an exit status. main parses the
// arguments and hands them to Run, which applies the trust and signature settings, takes the first
// mode that matches and passes the finished text to Emit. The settings come first because the
// journal, list, check and load branches all run after them. Failures are written to standard
// error, so they do not mix with a report that a script parses.
constexpr int ExitSuccess = 0;
constexpr int ExitFailures = 1;
constexpr int ExitUsage = 2;

int UsageFailure(const std::string& message) {
    std::cerr << "orvplugin-inspect: " << message << "\n"
              << "Try 'orvplugin-inspect --help' for more information.\n";
    return ExitUsage;
}

// Why `path` cannot serve as the plugin directory, or "".
std::string DirectoryProblem(const std::string& path) {
    // stat follows links, so a link to a directory passes. Only ENOENT counts as missing: for
    // "file/x", where "file" is a regular file, errno is ENOTDIR and the text comes from
    // SystemText.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? "does not exist" : "cannot be examined: " + qapi::SystemText(errno);
    }
    return S_ISDIR(status.st_mode) ? "" : "is not a directory";
}

// Everything to standard output at once; a failed write is a failure too.
int Emit(const std::string& text, int status) {
    std::cout << text << std::flush;
    // The flush above makes a full disk or a closed pipe show here, while the exit status can
    // still change. The given status is dropped then, even if it was 0.
    if (!std::cout) {
        std::cerr << "orvplugin-inspect: cannot write the report to standard output\n";
        return ExitFailures;
    }
    return status;
}

int Run(const std::vector<std::string>& arguments, const Inspect::Options& options) {
    if (options.help) {
        return Emit(Inspect::HelpText(), ExitSuccess);
    }
    if (options.version) {
        return Emit(Inspect::VersionText(), ExitSuccess);
    }
    if (options.directory) {
        const std::string problem = DirectoryProblem(*options.directory);
        if (!problem.empty()) {
            return UsageFailure("plugin directory '" + *options.directory + "' " + problem);
        }
    }
    if (options.noTrustCheck) {
        qDynamicLib_SetTrustCheck(0);
    }
    if (const std::string problem = Inspect::ApplySignatureOptions(options); !problem.empty()) {
        std::cerr << "orvplugin-inspect: " << problem << "\n";
        return ExitFailures;
    }
    if (options.journal) {
        const Inspect::JournalRun shown = Inspect::ShowJournal(options);
        return Emit(shown.output, shown.exitStatus);
    }
    if (options.list) {
        const Inspect::CatalogueReport report = Inspect::ListCatalogue(options);
        return Emit(options.json ? Inspect::CatalogueJson(report) : Inspect::CatalogueText(report),
                    report.Passed() ? ExitSuccess : ExitFailures);
    }
    // Tested before inProcess, so "--check --in-process" still only checks the files.
    if (options.check) {
        const Inspect::CheckReport report = Inspect::CheckFiles(options);
        return Emit(options.json ? Inspect::CheckJson(report) : Inspect::CheckText(report),
                    report.Passed() ? ExitSuccess : ExitFailures);
    }
    if (!options.inProcess) {
        // The same inspection, in child processes that a plugin may end.
        const Inspect::ChildRun run = Inspect::InspectInChildren(arguments, options);
        return Emit(run.output, run.exitStatus);
    }
    const Inspect::InspectionReport report = Inspect::Inspect(options);
    const int status = Emit(options.json ? Inspect::InspectionJson(report, options.verbose)
                                         : Inspect::InspectionText(report, options.verbose),
                            report.Succeeded() ? ExitSuccess : ExitFailures);
    // _Exit runs no exit handlers and no static destructors, and need not flush streams. It is
    // reached only after Emit has flushed the report, and it keeps Emit's status so that a failed
    // write is still reported.
    if (Inspect::EndsWithoutExitHandlers()) {
        std::_Exit(status);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        return Run(arguments, Inspect::ParseOptions(arguments));
    } catch (const Inspect::UsageError& e) {
        // UsageError derives from std::runtime_error, so this handler must stay ahead of the one
        // for std::exception, or a bad command line would end with ExitFailures instead of
        // ExitUsage.
        return UsageFailure(e.what());
    } catch (const std::exception& e) {
        std::cerr << "orvplugin-inspect: " << e.what() << "\n";
        return ExitFailures;
    } catch (...) {
        std::cerr << "orvplugin-inspect: an unknown exception\n";
        return ExitFailures;
    }
}
