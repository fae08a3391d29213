#include "journal/JournalProbe.h"

#include "journal/JournalFile.h"

#include "platform/SystemText.h"

#include <qApi/qApi.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <climits>
#include <cstring>
#include <vector>

extern char** environ;

namespace OrvPlugin::journal {
namespace {

constexpr const char* SurvivedLine = "survived\n";
// How often a running probe is looked at while its output is quiet.
constexpr std::int64_t LookEveryMilliseconds = 10;
// More than the probe ever says; the rest is not kept.
constexpr std::size_t AnswerLimit = 256;

struct ProbeProgram {
    std::string path;
    std::string problem;  // why it cannot run; "" when it can
};

// Beside the library, in the folder "orvplugin", as it is built and
// installed; nowhere else, so that no other program is ever taken for it.
ProbeProgram FindProbeProgram() {
    Dl_info self {};
    if (::dladdr(reinterpret_cast<void*>(&ProbeFile), &self) == 0 || self.dli_fname == nullptr) {
        return {"", "the probe program cannot be found: the library does not know where it was loaded from"};
    }
    const std::string library = self.dli_fname;
    const std::size_t slash = library.rfind('/');
    std::string beside = (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) +
                         "/orvplugin/orvplugin-probe";
    if (::access(beside.c_str(), X_OK) == 0) {
        return {std::move(beside), ""};
    }
    const int error = errno;
    const char* what = error == ENOENT || error == ENOTDIR ? " is not installed beside the library ("
                       : error == EACCES                    ? " is not executable ("
                                                            : " cannot be run (";
    return {beside, "the probe program " + beside + what + qapi::SystemText(error) + ")"};
}

// A cross build's tests run programs for another machine under an emulator,
// which cannot start another such program by itself: ORVPLUGIN_PROBE_EMULATOR,
// the emulator's command with its words joined by '|', goes before the
// probe's. Not taken from the environment of a set-user-ID process.
std::vector<std::string> EmulatorWords() {
    const char* emulator = ::secure_getenv("ORVPLUGIN_PROBE_EMULATOR");
    const std::string text = emulator != nullptr ? emulator : "";
    std::vector<std::string> words;
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t bar = std::min(text.find('|', begin), text.size());
        words.push_back(text.substr(begin, bar - begin));
        begin = bar + 1;
    }
    return words;
}

ProbeResult Unavailable(std::string why) {
    return {ProbeResult::Outcome::Unavailable, 0, std::move(why)};
}

std::vector<std::string> ProbeCommand(const std::vector<std::string>& emulator, const std::string& program,
                                      const std::string& path, bool early) {
    std::vector<std::string> words = emulator;
    words.push_back(program);
    if (early) {
        words.emplace_back("--early");
    }
    // The probe must judge the file as this process did: with the trust
    // check off here (a memory card without owners), a probe that
    // refused the file would clear every death it could confirm.
    if (qDynamicLib_TrustCheckIsOn() == 0) {
        words.emplace_back("--no-trust-check");
    }
    // And under the same signature policy and keys: what the probe loads is
    // what the host would let run, checked again in the probe.
    if (const int policy = qDynamicLib_SignaturePolicy(); policy != SignatureOff) {
        char keys[PATH_MAX];  // no path the system takes is longer
        if (qDynamicLib_KeyDirectory(keys, sizeof keys) == StatusOk) {
            words.emplace_back("--keys");
            words.emplace_back(keys);
        }
        words.emplace_back("--signature-policy");
        words.push_back(std::to_string(policy));
    }
    words.push_back(path);
    return words;
}

// The host's environment without what would change how the dynamic linker
// loads the probe and the file (LD_LIBRARY_PATH, LD_PRELOAD, LD_AUDIT and
// the rest): a library planted on such a route after the host started must
// not run in the probe, which loads as the host's user.
std::vector<char*> EnvironmentForProbe() {
    std::vector<char*> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_", 3) != 0) {
            kept.push_back(*entry);
        }
    }
    kept.push_back(nullptr);
    return kept;
}

// Owns a spawned probe and its process group: when it goes, whatever still
// runs in the group is killed and the probe reaped.
class Probe {
public:
    enum class State { Running, Ended, Gone };

    Probe(std::vector<std::string> words, bool emulated, int output) {
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The host's blocked and ignored signals are no concern of the probe's;
        // a group of its own lets every process in it be ended at once.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        // An emulator is looked up in PATH; the probe's own path is absolute.
        std::vector<char*> environment = EnvironmentForProbe();
        error_ = emulated ? ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environment.data())
                          : ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environment.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error_ != 0) {
            pid_ = -1;
        }
    }
    ~Probe() {
        if (pid_ > 0) {
            KillGroup();
            Reap();
        }
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    int Error() const { return error_; }

    // Whether it ended, without reaping it: until it is reaped its process
    // group's id stays taken, so that the group can still be killed.
    // Gone when another waiter in the host (or SIGCHLD ignored) took it.
    State Look() const {
        for (;;) {
            siginfo_t info {};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                return info.si_pid == pid_ ? State::Ended : State::Running;
            }
            if (errno != EINTR) {
                return State::Gone;
            }
        }
    }
    void KillGroup() const {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
        }
    }
    // The wait status, once it has ended; false when another waiter took it.
    bool Reap() {
        for (;;) {
            if (::waitpid(pid_, &status_, 0) == pid_) {
                pid_ = -1;
                return true;
            }
            if (errno != EINTR) {
                pid_ = -1;
                return false;
            }
        }
    }
    int Status() const { return status_; }

private:
    pid_t pid_ = -1;
    int error_ = 0;
    int status_ = 0;
};

std::int64_t MillisecondsNow() {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Takes what the pipe holds now, without waiting; false once it is at its
// end (every writer gone).
bool ReadAvailable(int input, std::string& answer) {
    for (;;) {
        char buffer[64];
        const ssize_t got = ::read(input, buffer, sizeof buffer);
        if (got > 0) {
            answer.append(buffer, std::min(static_cast<std::size_t>(got), AnswerLimit - std::min(AnswerLimit, answer.size())));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0;
    }
}

// Waits for the probe to end or the deadline to pass, taking its output as
// it comes so that it never blocks on a full pipe.
Probe::State WaitForEnd(const Probe& probe, int input, std::int64_t deadline, std::string& answer) {
    bool outputOpen = true;
    for (;;) {
        const Probe::State state = probe.Look();
        const std::int64_t left = deadline - MillisecondsNow();
        if (state != Probe::State::Running || left <= 0) {
            return state;
        }
        pollfd wait{input, POLLIN, 0};
        const int ready = ::poll(&wait, outputOpen ? 1 : 0, static_cast<int>(std::min(left, LookEveryMilliseconds)));
        if (ready > 0 && outputOpen) {
            outputOpen = ReadAvailable(input, answer);
        }
    }
}

std::string SignalName(int signal) {
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : std::to_string(signal);
}

ProbeResult Judge(int status, const std::string& answer) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer == SurvivedLine) {
        return {ProbeResult::Outcome::Survived, 0, "loaded it and ended normally"};
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        return {ProbeResult::Outcome::Died, static_cast<std::uint32_t>(signal), "died of signal " + SignalName(signal)};
    }
    return {ProbeResult::Outcome::Died, 0,
            "ended with exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                " before it could load it"};
}

std::string SecondsText(std::int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

}  // namespace

ProbeResult ProbeFile(const std::string& path, bool early, std::int64_t limitMilliseconds) {
    const std::int64_t limit = std::min(limitMilliseconds, ProbeLimitMilliseconds);
    const ProbeProgram program = FindProbeProgram();
    if (!program.problem.empty()) {
        return Unavailable(program.problem);
    }
    if (qDynamicLib_CheckTrust(program.path.c_str()) != StatusOk) {
        return Unavailable("the probe program " + program.path + " is refused: " + qError_Reason());
    }
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return Unavailable("no pipe for the probe: " + qapi::SystemText(errno));
    }
    const Descriptor input(channel[0]);
    Descriptor output(channel[1]);
    if (::fcntl(input.Get(), F_SETFL, O_NONBLOCK) != 0) {
        return Unavailable(std::string("no pipe for the probe: ") + qapi::SystemText(errno));
    }
    const std::vector<std::string> emulator = EmulatorWords();
    Probe probe(ProbeCommand(emulator, program.path, path, early), !emulator.empty(), output.Get());
    output = Descriptor();
    if (probe.Error() != 0) {
        return Unavailable("cannot start " + program.path + ": " + qapi::SystemText(probe.Error()));
    }
    std::string answer;
    const Probe::State state = WaitForEnd(probe, input.Get(), MillisecondsNow() + limit, answer);
    // Whatever it left running (a helper holding the pipe, a forked child)
    // goes with it, and what it wrote before it ended is in the pipe.
    probe.KillGroup();
    const bool reaped = probe.Reap();
    ReadAvailable(input.Get(), answer);
    if (state == Probe::State::Running) {
        if (limit < ProbeLimitMilliseconds) {
            return {ProbeResult::Outcome::CutShort, 0,
                    "was still running after " + SecondsText(limit) + ", when the time for probes ran out"};
        }
        return {ProbeResult::Outcome::Died, 0, "gave no answer in " + SecondsText(limit) + " and was killed"};
    }
    if (!reaped) {
        if (answer == SurvivedLine) {
            return {ProbeResult::Outcome::Survived, 0, "loaded it and ended normally"};
        }
        return Unavailable("the probe's end was taken by another waiter in the host (is SIGCHLD ignored?), "
                           "and it gave no answer");
    }
    const int status = probe.Status();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && answer.empty()) {
        return Unavailable("cannot run " + program.path + " (exit status 127)");
    }
    return Judge(status, answer);
}

}  // namespace OrvPlugin::journal
