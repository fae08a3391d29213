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
#include <cstring>
#include <vector>

extern char** environ;

namespace OrvPlugin::journal {
namespace {

// A good plugin loads in milliseconds; one that takes this long, even on a
// loaded machine, would have stopped the host's start as well.
constexpr int ProbeLimitMilliseconds = 10000;
constexpr const char* SurvivedLine = "survived\n";

// Beside the library, in the folder "orvplugin", as it is built and
// installed; nowhere else, so that no other program is ever taken for it.
std::string ProbeProgram() {
    Dl_info self {};
    if (::dladdr(reinterpret_cast<void*>(&ProbeFile), &self) == 0 || self.dli_fname == nullptr) {
        return "";
    }
    const std::string library = self.dli_fname;
    const std::size_t slash = library.rfind('/');
    std::string beside = (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) +
                         "/orvplugin/orvplugin-probe";
    return ::access(beside.c_str(), X_OK) == 0 ? beside : "";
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

// Owns a spawned probe: killed and reaped if still running when it goes.
class Probe {
public:
    Probe(const std::string& program, const std::string& path, bool early, int output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The host's blocked and ignored signals are no concern of the probe's.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> words = EmulatorWords();
        const bool emulated = !words.empty();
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
        words.push_back(path);
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        // An emulator is looked up in PATH; the probe's own path is absolute.
        error_ = emulated ? ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ)
                          : ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error_ != 0) {
            pid_ = -1;
        }
    }
    ~Probe() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Reap(0);
        }
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    int Error() const { return error_; }
    void Kill() { ::kill(pid_, SIGKILL); }
    // The wait status once it ended; false while it runs (`flags` WNOHANG).
    bool Reap(int flags) {
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status_, flags);
            if (done == pid_) {
                pid_ = -1;
                return true;
            }
            if (done < 0 && errno == EINTR) {
                continue;
            }
            return false;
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

// Reads what the probe says until it closes its end or the deadline
// passes; false when the deadline passed.
bool ReadAnswer(int input, std::int64_t deadline, std::string& answer) {
    for (;;) {
        const std::int64_t left = deadline - MillisecondsNow();
        if (left <= 0) {
            return false;
        }
        pollfd wait{input, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[64];
        const ssize_t got = ::read(input, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return true;
        }
        if (answer.size() < 256) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
}

ProbeResult Judge(int status, bool answered, const std::string& answer) {
    if (!answered) {
        return {ProbeResult::Outcome::Died, 0,
                "gave no answer in " + std::to_string(ProbeLimitMilliseconds / 1000) + " s and was killed"};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer == SurvivedLine) {
        return {ProbeResult::Outcome::Survived, 0, "loaded it and ended normally"};
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return {ProbeResult::Outcome::Died, static_cast<std::uint32_t>(signal),
                std::string("died of signal ") + (name != nullptr ? std::string("SIG") + name : std::to_string(signal))};
    }
    return {ProbeResult::Outcome::Died, 0,
            "ended with exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                " before it could load it"};
}

}  // namespace

ProbeResult ProbeFile(const std::string& path, bool early) {
    const std::string program = ProbeProgram();
    if (program.empty()) {
        return Unavailable("the probe program orvplugin-probe is not installed beside the library");
    }
    if (qDynamicLib_CheckTrust(program.c_str()) != StatusOk) {
        return Unavailable(std::string("the probe program is refused: ") + qError_Reason());
    }
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return Unavailable("no pipe for the probe: " + qapi::SystemText(errno));
    }
    const Descriptor input(channel[0]);
    Descriptor output(channel[1]);
    Probe probe(program, path, early, output.Get());
    output = Descriptor();
    if (probe.Error() != 0) {
        return Unavailable("cannot start " + program + ": " + qapi::SystemText(probe.Error()));
    }
    const std::int64_t deadline = MillisecondsNow() + ProbeLimitMilliseconds;
    std::string answer;
    bool answered = ReadAnswer(input.Get(), deadline, answer);
    // It may close its output and go on running: the deadline holds for its end too.
    while (answered && !probe.Reap(WNOHANG)) {
        if (MillisecondsNow() >= deadline) {
            answered = false;
            break;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    if (!answered) {
        probe.Kill();
        if (!probe.Reap(0)) {
            return Unavailable("cannot wait for the probe: " + qapi::SystemText(errno));
        }
    }
    const int status = probe.Status();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && answer.empty()) {
        return Unavailable("cannot run " + program + " (exit status 127)");
    }
    return Judge(status, answered, answer);
}

}  // namespace OrvPlugin::journal
