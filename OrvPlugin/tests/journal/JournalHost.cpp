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

// Exit status 0; 4 when the journal was refused (its reason printed).
#include <OrvApi/Logging.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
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

void HostHandler(int signal) {
    static const char text[] = "host handler ran\n";
    static_cast<void>(::write(STDOUT_FILENO, text, sizeof text - 1));
    ::signal(signal, SIG_DFL);
    ::raise(signal);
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
