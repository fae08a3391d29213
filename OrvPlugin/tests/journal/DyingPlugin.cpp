// One plugin module source, built into modules that end the process that
// loads them, each in one place and one way:
//   DYING_NAME   the module's name, "Journal fixture <name>" its record
//   DYING_WHERE  0 nowhere (a healthy module), 1 a static constructor,
//                2 the host-version entry point, 3 the create function,
//                4 the destroy function, 5 a static destructor (it runs
//                inside dlclose)
//   DYING_HOW    1 a segfault, 2 abort(), 3 exit(3), 4 a throw out of a
//                static initializer, 5 an endless loop, 6 raise(DYING_SIGNAL),
//                7 no death but a pause of 400 ms (a good, slow plugin)
//                8 no death, but a helper process forked first that holds
//                  the process's output open for 2 minutes, then a pause of
//                  400 ms (a good plugin that starts a helper)
//                9 a child forked that sleeps for 2 minutes, then an endless
//                  loop
// Its constructor first appends the module's name to the file named by the
// environment variable ORV_DYING_MARKER, so that a test can count how often
// the module's code ran; with ORV_DYING_SPARED set, it does not die; a child
// it forks appends "child <pid> <group>".
#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#ifndef DYING_WHERE
#define DYING_WHERE 0
#endif
#ifndef DYING_HOW
#define DYING_HOW 0
#endif
#ifndef DYING_SIGNAL
#define DYING_SIGNAL 0
#endif

namespace {

enum Where { Nowhere = 0, InConstructor = 1, InHostVersion = 2, InCreate = 3, InDestroy = 4, InStaticDestructor = 5 };
enum How { Segfault = 1, Abort = 2, Exit = 3, Throw = 4, Loop = 5, Raise = 6, Pause = 7, Helper = 8, ForkedChild = 9 };

void NoteThatCodeRan() {
    const char* marker = std::getenv("ORV_DYING_MARKER");
    if (marker == nullptr) {
        return;
    }
    if (std::FILE* file = std::fopen(marker, "a")) {
        std::fputs(DYING_NAME "\n", file);
        std::fclose(file);
    }
}

// A child that notes its process and its group, and sleeps long enough to
// outlive any test that does not end it; only calls safe after a fork.
void ForkSleeper() {
    if (::fork() != 0) {
        return;
    }
    if (const char* marker = std::getenv("ORV_DYING_MARKER")) {
        char line[64];
        const int length = std::snprintf(line, sizeof line, "child %d %d\n", static_cast<int>(::getpid()),
                                         static_cast<int>(::getpgrp()));
        const int file = ::open(marker, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (file >= 0 && length > 0) {
            static_cast<void>(::write(file, line, static_cast<std::size_t>(length)));
        }
    }
    timespec rest{120, 0};
    while (::nanosleep(&rest, &rest) != 0) {
    }
    _exit(0);
}

// An address no process maps, taken through a volatile so that the
// compiler cannot see the fault coming.
volatile std::uintptr_t nowhere = 16;

void Die() {
    // A run with ORV_DYING_SPARED set lives, as a plugin that dies only now
    // and then does.
    if (std::getenv("ORV_DYING_SPARED") != nullptr) {
        return;
    }
    switch (DYING_HOW) {
    case Segfault:
        *reinterpret_cast<volatile int*>(nowhere) = 1;
        break;
    case Abort:
        std::abort();
    case Exit:
        std::exit(3);
    case Throw:
        throw std::runtime_error(DYING_NAME ": a static initializer threw");
    case Loop:
        for (volatile bool forever = true; forever;) {
        }
        break;
    case Raise:
        std::raise(DYING_SIGNAL);
        break;
    case Pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        break;
    case Helper:
        ForkSleeper();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        break;
    case ForkedChild:
        ForkSleeper();
        for (volatile bool forever = true; forever;) {
        }
        break;
    default:
        break;
    }
}

void DieIn(Where where) {
    if (DYING_WHERE == where) {
        Die();
    }
}

int Initialize() {
    NoteThatCodeRan();
    DieIn(InConstructor);
    return 1;
}

// The module's static initialization: it runs inside dlopen.
[[maybe_unused]] const int initialized = Initialize();

// The module's static destruction: it runs inside dlclose.
struct Finalizer {
    ~Finalizer() { DieIn(InStaticDestructor); }
} finalizer;

class DyingPlugin : public OrvPlugin::IPlugin {
public:
    const char* Type() override { return "dying"; }
};

}  // namespace

ORVPLUGIN_ENTRY const char* OrvPlugin_HostVersion() {
    DieIn(InHostVersion);
    return OrvPlugin::HostVersionText;
}

ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record) {
    DieIn(InCreate);
    OrvPlugin::PluginLib* lib = OrvPlugin::PluginLib::Create("Journal fixture " DYING_NAME, 0x01000000);
    *record = lib;
    lib->AddPlugin(std::make_shared<DyingPlugin>());
    return StatusOk;
}

ORVPLUGIN_ENTRY void OrvPlugin_Destroy() {
    DieIn(InDestroy);
}
