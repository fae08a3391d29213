// A host's start under memory exhaustion: a LoadAll with the crash journal
// on, the trust check on and signatures required, run once for every
// allocation the process makes in it (the library's, the foundation's, the
// dynamic linker's and libcrypto's alike), with that allocation failing
// alone, or with every later one as well; cold (the first load of the
// process) and warm (after one that went through). Each run is a child
// process, so that a crash or a hang is one failed run, not the end of the
// test. A run passes when the child ends normally; its load reported false
// or holds every plugin; the journal opens again afterwards; a second
// LoadAll with memory back loads everything; and what it left allocated is
// within a bound of what a run without a failure leaves.
#include "MallocShim.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using MallocShim::FailureMode;

// No run comes near this many allocations; reaching it means the sweep
// would not end.
constexpr std::size_t AllocationLimit = 50000;
constexpr std::size_t NeverFail = ~std::size_t{0};
// A run that takes this long hangs.
constexpr auto RunLimit = std::chrono::seconds(120);
// What a run may leave allocated beyond what a run without a failure
// leaves: a failure may leave a cache half filled, never a manager's worth.
constexpr long LeakBoundBlocks = 16;
constexpr long long LeakBoundBytes = 4096;

// What a child tells its parent, in memory they share.
struct Report {
    bool finished = false;
    bool refused = false;
    std::size_t requested = 0;
    long leakedBlocks = 0;
    long long leakedBytes = 0;
    char failure[768] = {};  // "" when every check held
    MallocShim::Frames refusal;  // where the first failed allocation was made
    MallocShim::Frames death;    // where a fatal signal came from
};

// Set in each child: where its fatal signal is kept.
Report* dyingReport = nullptr;

// Where a fault came from and what called it, read from the state the
// kernel saved: a walk from inside a handler often stops at its frame.
std::size_t FaultAddresses(const void* context, void* (&addresses)[2]) {
    const auto* saved = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    addresses[0] = reinterpret_cast<void*>(saved->uc_mcontext.gregs[REG_RIP]);
    addresses[1] = *reinterpret_cast<void* const*>(saved->uc_mcontext.gregs[REG_RSP]);
    return 2;
#elif defined(__aarch64__)
    addresses[0] = reinterpret_cast<void*>(saved->uc_mcontext.pc);
    addresses[1] = reinterpret_cast<void*>(saved->uc_mcontext.regs[30]);
    return 2;
#else
    static_cast<void>(saved);
    static_cast<void>(addresses);
    return 0;
#endif
}

// Keeps where the signal came from, and lets it end the child as it would
// have: the journal's handlers pass each signal on to this one.
void KeepWhereItDied(int signal, siginfo_t*, void* context) {
    if (dyingReport != nullptr) {
        void* addresses[2] = {};
        const std::size_t known = context != nullptr ? FaultAddresses(context, addresses) : 0;
        MallocShim::KeepFrames(dyingReport->death, 1, addresses, known);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void KeepDeathsIn(Report& report) {
    dyingReport = &report;
    struct sigaction keep {};
    keep.sa_sigaction = &KeepWhereItDied;
    keep.sa_flags = SA_SIGINFO;
    sigemptyset(&keep.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        ::sigaction(signal, &keep, nullptr);
    }
}

void Note(Report& report, const std::string& failure) {
    if (report.failure[0] == '\0') {
        std::snprintf(report.failure, sizeof report.failure, "%s", failure.c_str());
    }
}

std::string Describe(const std::exception& e) {
    if (const auto* orv = dynamic_cast<const Orv::Exception*>(&e)) {
        return std::string("Orv::Exception ") + qStatus_Name(orv->Status()) + ": " + e.what();
    }
    return e.what();
}

bool Mentions(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A failure that names the want of memory: std::bad_alloc, a foundation
// status, or the system's words for ENOMEM in a reason.
bool IsShortageFailure(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return true;
    }
    const auto* orv = dynamic_cast<const Orv::Exception*>(&e);
    return orv != nullptr && (orv->Status() == StatusOutOfMemory || Mentions(e.what(), "memory"));
}

struct SweepSetup {
    std::string scratch;
    std::string plugins = SWEEP_PLUGINS;
    std::string keys = SWEEP_KEYS;
};

// The names of the records a load left, kept without allocating: the
// failing allocation must be one the host makes, not the test.
struct Loaded {
    std::size_t count = 0;
    char names[4][128] = {};

    void Add(const char* name) {
        if (count < std::size(names)) {
            std::snprintf(names[count++], sizeof names[0], "%s", name);
        }
    }
};

// The start of a host: the signature policy, the journal, and the load.
// A failure that is no clear failure for want of memory is noted; `loaded`
// tells what the registry held.
void StartHost(const std::string& journal, Report& report, bool& allLoaded, Loaded& loaded) {
    std::optional<OrvPlugin::PluginManager> manager;
    try {
        manager.emplace();
        qDynamicLib_SetSignaturePolicy(SignatureRequire);
        manager->SetCrashJournal(journal);
        allLoaded = manager->LoadAll(OrvPlugin::CheckMinimum);
        for (std::uint64_t index = 0; index < manager->Count(); ++index) {
            const OrvPlugin::PluginLib* record = manager->At(index);
            loaded.Add(record != nullptr ? record->Name() : "<no record>");
        }
    } catch (const std::exception& e) {
        if (!IsShortageFailure(e)) {
            Note(report, "the start failed, but not for want of memory: " + Describe(e));
        }
    }
    manager.reset();
}

bool HoldsBoth(const Loaded& loaded) {
    std::vector<std::string> sorted(loaded.names, loaded.names + loaded.count);
    std::sort(sorted.begin(), sorted.end());
    return sorted == std::vector<std::string>{SWEEP_ALPHA_NAME, SWEEP_BETA_NAME};
}

std::string Listed(const Loaded& loaded) {
    std::string text;
    for (std::size_t at = 0; at < loaded.count; ++at) {
        text += (text.empty() ? "" : ", ") + std::string(loaded.names[at]);
    }
    return "[" + text + "]";
}

// With memory back, everything works as if nothing had failed.
void StartAgain(const std::string& journal, Report& report) {
    try {
        OrvPlugin::PluginManager manager;
        manager.SetCrashJournal(journal);
        if (qDynamicLib_SetSignaturePolicy(SignatureRequire) != StatusOk) {
            Note(report, std::string("with memory back, qDynamicLib_SetSignaturePolicy fails: ") + qError_Reason());
            return;
        }
        if (!manager.LoadAll(OrvPlugin::CheckMinimum) || manager.Count() != 2) {
            Note(report, "with memory back, LoadAll loads " + std::to_string(manager.Count()) + " of 2 plugins");
        }
    } catch (const std::exception& e) {
        Note(report, "with memory back, the start fails: " + Describe(e));
    }
}

// One run, in the child: never returns.
[[noreturn]] void Run(const SweepSetup& setup, std::size_t nth, FailureMode mode, Report& report) {
    KeepDeathsIn(report);
    // What the libraries say when they lose a record for want of memory.
    const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(nothing, STDERR_FILENO);
    Orv::Logging::SetSink([](const Orv::Logging::Record&) {});
    qDirectory_SetPlugin(setup.plugins.c_str());
    qDynamicLib_SetKeyDirectory(setup.keys.c_str());
    const std::string journal = setup.scratch + "/run-" + std::to_string(nth) + ".journal";
    const long blocks = MallocShim::LiveBlocks();
    const long long bytes = MallocShim::LiveBytes();

    bool allLoaded = false;
    Loaded loaded;
    MallocShim::Arm(nth, mode, &report.refusal);
    StartHost(journal, report, allLoaded, loaded);
    MallocShim::Disarm();
    report.refused = MallocShim::Refused();
    report.requested = MallocShim::Requested();
    if (allLoaded && !HoldsBoth(loaded)) {
        Note(report, "LoadAll returned true with " + Listed(loaded));
    }
    if (!report.refused && !HoldsBoth(loaded)) {
        Note(report, "with no allocation failing, LoadAll loaded " + Listed(loaded));
    }
    StartAgain(journal, report);
    std::filesystem::remove(journal);
    report.leakedBlocks = MallocShim::LiveBlocks() - blocks;
    report.leakedBytes = MallocShim::LiveBytes() - bytes;
    report.finished = true;
    _exit(0);
}

// ---- What a run ended in ----

struct Ending {
    std::size_t nth = 0;
    int status = 0;
    bool hung = false;
    Report report;
};

std::string HowItEnded(const Ending& ending) {
    if (ending.hung) {
        return "hung";
    }
    if (WIFSIGNALED(ending.status)) {
        const char* name = sigabbrev_np(WTERMSIG(ending.status));
        return std::string("died of SIG") + (name != nullptr ? name : "?");
    }
    if (!ending.report.finished) {
        return "exited with status " + std::to_string(WEXITSTATUS(ending.status)) + " before it finished";
    }
    return ending.report.failure[0] != '\0' ? std::string(ending.report.failure) : "passed";
}

bool Passed(const Ending& ending) {
    return !ending.hung && WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0 && ending.report.finished &&
           ending.report.failure[0] == '\0';
}

std::string Shown(const MallocShim::Frames& frames) {
    std::string text;
    for (std::size_t frame = 0; frame < frames.frames; ++frame) {
        text += std::string("\n    ") + frames.where[frame];
    }
    return text;
}

std::string Frames(const Ending& ending) {
    std::string text = Shown(ending.report.refusal);
    if (ending.report.death.frames != 0) {
        text += "\n  and it died in:" + Shown(ending.report.death);
    }
    return text;
}

// ---- Running the children ----

// Children at once: each run is short and mostly waits on nothing, so a
// few in parallel shorten the sweep even on a small machine.
unsigned Parallel() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

class Runs {
public:
    explicit Runs(const SweepSetup& setup) : setup_(setup), slots_(Parallel()) {
        void* shared = ::mmap(nullptr, sizeof(Report) * slots_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            throw std::runtime_error("no shared memory for the runs' reports");
        }
        reports_ = static_cast<Report*>(shared);
        free_.resize(slots_, true);
    }
    ~Runs() {
        for (const auto& [pid, started] : running_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::munmap(reports_, sizeof(Report) * slots_);
    }
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    bool Room() const { return running_.size() < slots_; }
    bool Busy() const { return !running_.empty(); }

    void Start(std::size_t nth, FailureMode mode) {
        const std::size_t slot = static_cast<std::size_t>(std::find(free_.begin(), free_.end(), true) - free_.begin());
        free_[slot] = false;
        new (&reports_[slot]) Report();
        const pid_t child = ::fork();
        if (child == 0) {
            Run(setup_, nth, mode, reports_[slot]);
        }
        if (child < 0) {
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        running_[child] = {nth, slot, std::chrono::steady_clock::now()};
    }

    // The next run to end; one past its time is killed and ends as hung.
    Ending Next() {
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(-1, &status, WNOHANG);
            if (done > 0 && running_.count(done) != 0) {
                return Collect(done, status, false);
            }
            for (const auto& [pid, started] : running_) {
                if (std::chrono::steady_clock::now() - started.at > RunLimit) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    return Collect(pid, status, true);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    struct Started {
        std::size_t nth;
        std::size_t slot;
        std::chrono::steady_clock::time_point at;
    };

    Ending Collect(pid_t pid, int status, bool hung) {
        const Started started = running_[pid];
        running_.erase(pid);
        Ending ending;
        ending.nth = started.nth;
        ending.status = status;
        ending.hung = hung;
        ending.report = reports_[started.slot];
        free_[started.slot] = true;
        return ending;
    }

    const SweepSetup& setup_;
    std::size_t slots_;
    Report* reports_ = nullptr;
    std::vector<bool> free_;
    std::map<pid_t, Started> running_;
};

struct Sweep {
    std::size_t allocations = 0;  // in the run without a failure
    std::vector<Ending> failed;
    std::vector<Ending> leaky;
    long mostLeakedBlocks = 0;  // beyond the run without a failure, of the runs that passed
    long long mostLeakedBytes = 0;
};

// Every allocation in turn, until a run refuses none.
Sweep SweepEveryAllocation(const SweepSetup& setup, FailureMode mode, const Ending& clean) {
    Sweep sweep;
    sweep.allocations = clean.report.requested;
    Runs runs(setup);
    std::size_t next = 1;
    std::size_t beyond = AllocationLimit;  // the first run that refused nothing
    while (next < beyond || runs.Busy()) {
        while (runs.Room() && next < beyond) {
            runs.Start(next++, mode);
        }
        const Ending ending = runs.Next();
        if (ending.report.finished && !ending.report.refused) {
            beyond = std::min(beyond, ending.nth);
            continue;
        }
        if (ending.nth >= beyond) {
            continue;
        }
        if (Passed(ending)) {
            sweep.mostLeakedBlocks = std::max(sweep.mostLeakedBlocks, ending.report.leakedBlocks - clean.report.leakedBlocks);
            sweep.mostLeakedBytes = std::max(sweep.mostLeakedBytes, ending.report.leakedBytes - clean.report.leakedBytes);
            if (ending.report.leakedBlocks > clean.report.leakedBlocks + LeakBoundBlocks ||
                ending.report.leakedBytes > clean.report.leakedBytes + LeakBoundBytes) {
                sweep.leaky.push_back(ending);
            }
            continue;
        }
        sweep.failed.push_back(ending);
    }
    if (beyond == AllocationLimit) {
        ADD_FAILURE() << "runs still refused allocations at " << AllocationLimit;
    }
    return sweep;
}

// Reports the sweep; fails on every run that failed, and on one that left
// too much allocated.
void ExpectSwept(const Sweep& sweep, const Ending& clean) {
    testing::Test::RecordProperty("allocations", static_cast<int>(sweep.allocations));
    std::printf("A start of the host made %zu allocations; a run that passed left at most %ld block(s), %lld "
                "byte(s) more allocated than the run without a failure.\n",
                sweep.allocations, sweep.mostLeakedBlocks, sweep.mostLeakedBytes);
    for (const Ending& ending : sweep.failed) {
        ADD_FAILURE() << "allocation " << ending.nth << " failing: the run " << HowItEnded(ending)
                      << "; the failed allocation was made in:" << Frames(ending);
    }
    for (const Ending& ending : sweep.leaky) {
        ADD_FAILURE() << "allocation " << ending.nth << " failing: the run left " << ending.report.leakedBlocks
                      << " block(s), " << ending.report.leakedBytes << " byte(s) allocated, against "
                      << clean.report.leakedBlocks << " and " << clean.report.leakedBytes
                      << " without a failure; the failed allocation was made in:" << Frames(ending);
    }
}

// The run without a failure: what every other run is held to.
Ending CleanRun(const SweepSetup& setup) {
    Runs runs(setup);
    runs.Start(NeverFail, FailureMode::Once);
    Ending clean = runs.Next();
    EXPECT_TRUE(Passed(clean)) << "without a failure the run " << HowItEnded(clean);
    EXPECT_FALSE(clean.report.refused);
    return clean;
}

class LoadSweep : public testing::TestWithParam<std::tuple<bool, FailureMode>> {
protected:
    void SetUp() override {
        if (!MallocShim::Active()) {
            GTEST_SKIP() << "the sanitizers replace malloc themselves, and a second replacement cannot stand "
                            "beside theirs: the sweep runs in the other builds";
        }
        // valgrind puts its own malloc in every process it watches, ahead
        // of the shim.
        if (const char* preloaded = std::getenv("LD_PRELOAD");
            preloaded != nullptr && std::strstr(preloaded, "vgpreload") != nullptr) {
            GTEST_SKIP() << "valgrind replaces malloc itself, and the shim cannot stand beside it: the sweep runs "
                            "in the release build";
        }
        // The first load of the process is what a cold sweep fails in.
        if (::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD) != nullptr) {
            GTEST_SKIP() << "libcrypto is loaded already: each sweep needs a process of its own, as ctest runs it";
        }
        MallocShim::PrepareStackWalk();
        setup_.scratch = scratch_.Path();
        if (Warm()) {
            // Forked after a start that went through, each run is warm.
            Orv::Logging::SetSink([](const Orv::Logging::Record&) {});
            qDirectory_SetPlugin(setup_.plugins.c_str());
            qDynamicLib_SetKeyDirectory(setup_.keys.c_str());
            Report ignored;
            bool allLoaded = false;
            Loaded loaded;
            StartHost(setup_.scratch + "/warm-up.journal", ignored, allLoaded, loaded);
            ASSERT_TRUE(allLoaded && HoldsBoth(loaded)) << ignored.failure;
        }
    }

    bool Warm() const { return std::get<0>(GetParam()); }
    FailureMode Mode() const { return std::get<1>(GetParam()); }

    class Scratch {
    public:
        Scratch() {
            std::string pattern = (std::filesystem::temp_directory_path() / "orvplugin-sweep-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("mkdtemp failed");
            }
            path_ = pattern;
        }
        ~Scratch() { std::filesystem::remove_all(path_); }
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        const std::string& Path() const { return path_; }

    private:
        std::string path_;
    };

    Scratch scratch_;
    SweepSetup setup_;
};

TEST_P(LoadSweep, EveryAllocationFailingEndsInAClearFailureOrAFullLoad) {
    const Ending clean = CleanRun(setup_);
    ASSERT_TRUE(Passed(clean)) << HowItEnded(clean);
    ASSERT_GT(clean.report.requested, 0u) << "the run made no allocation: the shim sees nothing";
    ExpectSwept(SweepEveryAllocation(setup_, Mode(), clean), clean);
}

INSTANTIATE_TEST_SUITE_P(, LoadSweep,
                         testing::Combine(testing::Bool(), testing::Values(FailureMode::Once, FailureMode::FromThenOn)),
                         [](const testing::TestParamInfo<std::tuple<bool, FailureMode>>& param) {
                             return std::string(std::get<0>(param.param) ? "Warm" : "Cold") +
                                    (std::get<1>(param.param) == FailureMode::Once ? "Once" : "FromThenOn");
                         });

}  // namespace
