// A host that the journal tests start as a child process, so that a plugin
// may end it:
//   journal_host JOURNAL STRIKES DIRECTORY [--forgive PATH] [--early] [--keep]
//                [--forgive-when-unloading PATH]
//   journal_host JOURNAL STRIKES --hold
// It opens the crash journal, loads the plugin directory with LoadAll (or
// its early plugins), and prints each of the manager's records as
// "[<level>] <operation>: <message>", then "loaded <path>" for each entry
// and "quarantined <path>" for each file held out, and unloads everything.
// --keep holds the "dying" plugins across the unload, so that their module's
// close is put off, drops them, and unloads again, which closes it.
// --forgive-when-unloading has a listener call ForgivePlugin(PATH) as each
// entry is unloaded, and print "forgive refused: <reason>" or "forgiven".
// --hold prints "holding" once the journal is open and waits to be killed.
// --host-handler installs, before the journal, a SIGSEGV handler of the
// host's own that prints "host handler ran" and lets the signal end it.
// --crash-reporter STYLE WHEN installs a crash reporter of the host's own
// for SIGSEGV and SIGABRT that prints "host handler ran" each time it runs:
// STYLE is siginfo-chaining or siginfo-alone (sigaction with SA_SIGINFO,
// calling the action it replaced, or restoring the default and raising the
// signal again), signal-chaining or signal-alone (the same with signal());
// WHEN is before (the journal), after (it, untouched), reopened (after it,
// and then SetCrashJournal again) or second-manager (after it, and then a
// second manager opens a journal of its own, JOURNAL.second).
// --restart-read FIFO installs a SIGTERM handler with SA_RESTART that
// prints "term handled", opens the journal, prints "reading", and reads a
// line from FIFO: "read <line>", or "read failed: <reason>" and exit 1.
// --wait-for FILE prints "journal open" once the journal is open and waits
// (at most a minute) until FILE exists before it loads.

// Exit status 0; 4 when the journal was refused (its reason printed).
#include <OrvApi/Logging.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* Level(std::uint64_t flags) {
    switch (flags) {
    case Orv::Logging::LogInfo:
        return "info";
    case Orv::Logging::LogWarning:
        return "warning";
    case Orv::Logging::LogError:
        return "error";
    case Orv::Logging::LogUserError:
        return "user error";
    default:
        return "other";
    }
}

void SayHandlerRan() {
    static const char text[] = "host handler ran\n";
    static_cast<void>(::write(STDOUT_FILENO, text, sizeof text - 1));
}

void HostHandler(int signal) {
    SayHandlerRan();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// ---- A crash reporter of the host's own ----

constexpr int ReportedSignals[] = {SIGSEGV, SIGABRT};
struct sigaction replacedActions[2];
sighandler_t replacedHandlers[2];

std::size_t ReportedIndex(int signal) {
    return signal == SIGSEGV ? 0 : 1;
}

// What a handler that does not chain does: the default action, raised again.
void EndByDefault(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void SiginfoChaining(int signal, siginfo_t* info, void* context) {
    SayHandlerRan();
    const struct sigaction& replaced = replacedActions[ReportedIndex(signal)];
    if ((replaced.sa_flags & SA_SIGINFO) != 0) {
        replaced.sa_sigaction(signal, info, context);
    } else if (replaced.sa_handler == SIG_DFL || replaced.sa_handler == SIG_IGN) {
        ::sigaction(signal, &replaced, nullptr);
        ::raise(signal);
    } else {
        replaced.sa_handler(signal);
    }
}

void SiginfoAlone(int signal, siginfo_t*, void*) {
    SayHandlerRan();
    EndByDefault(signal);
}

void SignalChaining(int signal) {
    SayHandlerRan();
    const sighandler_t replaced = replacedHandlers[ReportedIndex(signal)];
    if (replaced == SIG_DFL || replaced == SIG_IGN) {
        ::signal(signal, replaced);
        ::raise(signal);
    } else {
        replaced(signal);
    }
}

void SignalAlone(int signal) {
    SayHandlerRan();
    EndByDefault(signal);
}

bool InstallCrashReporter(const std::string& style) {
    for (const int signal : ReportedSignals) {
        const std::size_t index = ReportedIndex(signal);
        if (style == "signal-chaining" || style == "signal-alone") {
            replacedHandlers[index] = ::signal(signal, style == "signal-chaining" ? &SignalChaining : &SignalAlone);
            continue;
        }
        if (style != "siginfo-chaining" && style != "siginfo-alone") {
            return false;
        }
        struct sigaction action {};
        action.sa_sigaction = style == "siginfo-chaining" ? &SiginfoChaining : &SiginfoAlone;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, &replacedActions[index]);
    }
    return true;
}

// ---- A blocking read under a SIGTERM handler with SA_RESTART ----

void OnTerm(int) {
    static const char text[] = "term handled\n";
    static_cast<void>(::write(STDOUT_FILENO, text, sizeof text - 1));
}

void InstallRestartingTermHandler() {
    struct sigaction action {};
    action.sa_handler = &OnTerm;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
}

int ReadOneLine(const std::string& fifo) {
    // Open for writing too, so that the open does not wait for a writer
    // and the read waits for a line, not for an end.
    const int file = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) {
        std::printf("read failed: cannot open %s: %s\n", fifo.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("reading\n");
    char line[64] = {};
    const ssize_t got = ::read(file, line, sizeof line - 1);
    if (got < 0) {
        std::printf("read failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("read %s", line);
    return 0;
}

void WaitFor(const std::string& file) {
    for (int tick = 0; tick < 6000 && ::access(file.c_str(), F_OK) != 0; ++tick) {
        ::usleep(10000);
    }
}

// The value after `option`, or "" when it is not given.
std::string OptionValue(int argc, char** argv, const std::string& option, int after = 1) {
    for (int i = 4; i + after < argc; ++i) {
        if (argv[i] == option) {
            return argv[i + after];
        }
    }
    return "";
}

// What must be in place before the journal opens.
void PrepareHost(int argc, char** argv) {
    for (int i = 4; i < argc; ++i) {
        if (std::string(argv[i]) == "--host-handler") {
            ::signal(SIGSEGV, &HostHandler);
        } else if (std::string(argv[i]) == "--no-trust-check") {
            qDynamicLib_SetTrustCheck(0);
        }
    }
    if (OptionValue(argc, argv, "--crash-reporter", 2) == "before") {
        InstallCrashReporter(OptionValue(argc, argv, "--crash-reporter"));
    }
    if (!OptionValue(argc, argv, "--restart-read").empty()) {
        InstallRestartingTermHandler();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: journal_host JOURNAL STRIKES DIRECTORY [--forgive PATH] [--early] [--keep] [--no-trust-check] | "
                     "--hold\n");
        return 2;
    }
    // Whatever a plugin does, what was printed before is in the file.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Orv::Logging::SetSink([](const Orv::Logging::Record& record) {
        std::printf("[%s] %s: %s\n", Level(record.flags), record.operation.c_str(), record.message.c_str());
    });
    const std::string mode = argv[3];
    PrepareHost(argc, argv);
    OrvPlugin::PluginManager manager;
    try {
        manager.SetCrashJournal(argv[1], static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    } catch (const std::exception& e) {
        std::printf("journal refused: %s\n", e.what());
        return 4;
    }
    if (mode == "--hold") {
        std::printf("holding\n");
        for (;;) {
            ::pause();
        }
    }
    if (const std::string fifo = OptionValue(argc, argv, "--restart-read"); !fifo.empty()) {
        return ReadOneLine(fifo);
    }
    // Kept until the end: its journal and handlers stay open while the host loads.
    OrvPlugin::PluginManager secondManager;
    if (const std::string when = OptionValue(argc, argv, "--crash-reporter", 2); !when.empty() && when != "before") {
        InstallCrashReporter(OptionValue(argc, argv, "--crash-reporter"));
        if (when == "reopened") {
            manager.SetCrashJournal(argv[1], static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
        } else if (when == "second-manager") {
            secondManager.SetCrashJournal(std::string(argv[1]) + ".second");
        }
    }
    if (const std::string file = OptionValue(argc, argv, "--wait-for"); !file.empty()) {
        std::printf("journal open\n");
        WaitFor(file);
    }
    bool early = false;
    bool keep = false;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--forgive" && i + 1 < argc) {
            manager.ForgivePlugin(argv[++i]);
        } else if (option == "--early") {
            early = true;
        } else if (option == "--keep") {
            keep = true;
        } else if (option == "--forgive-when-unloading" && i + 1 < argc) {
            const std::string forgiven = argv[++i];
            manager.LoadEvent().push_back([&manager, forgiven](const OrvPlugin::PluginLib&,
                                                               OrvPlugin::PluginLibEvent event) {
                if (event != OrvPlugin::Unloading) {
                    return;
                }
                try {
                    manager.ForgivePlugin(forgiven);
                    std::printf("forgiven\n");
                } catch (const std::exception& e) {
                    std::printf("forgive refused: %s\n", e.what());
                }
            });
        }
    }
    if (qDirectory_SetPlugin(mode.c_str()) != StatusOk) {
        std::fprintf(stderr, "journal_host: cannot use %s: %s\n", mode.c_str(), qError_Reason());
        return 2;
    }
    if (early) {
        manager.LoadEarlyPlugins();
    } else {
        manager.LoadAll(OrvPlugin::AllowAll);
    }
    for (std::uint64_t index = 0; index < manager.Count(); ++index) {
        std::printf("loaded %s\n", manager.InfoAt(index).path.c_str());
    }
    for (const std::string& path : manager.QuarantinedPlugins()) {
        std::printf("quarantined %s\n", path.c_str());
    }
    std::vector<std::shared_ptr<OrvPlugin::IPlugin>> kept;
    for (std::uint64_t index = 0; keep && index < manager.Count(); ++index) {
        if (const OrvPlugin::PluginLib* record = manager.At(index)) {
            for (const std::shared_ptr<OrvPlugin::IPlugin>& plugin : record->PluginsByType("dying")) {
                kept.push_back(plugin);
            }
        }
    }
    manager.UnloadAll("");
    if (keep) {
        kept.clear();
        manager.UnloadAll("");
    }
    manager.UnloadEarlyPlugins();
    return 0;
}
