/*
 * Spawns a program with its standard output sent to a temporary file, polls until it ends or is
 * killed, and turns the raw wait status plus that file into an Ending. RunChild does this in one
 * blocking call, while RunningChild keeps the process id and the file between calls so that a test
 * can act on the live child. Because the output is a file and not a pipe, a helper process that
 * outlives the child and holds it open does not delay the reader. A child is reaped once, after
 * which its id must not be used again.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace JournalTest {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// mkstemp creates the file, so the name is already taken when the child opens it. The caller owns
// the file and has to unlink it.
std::string TempOutputPath() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvplugin-child-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    ::close(fd);
    return pattern;
}

// The environment of this process with the extra variables set, and the
// sanitizers told to let a fault end the child the way it would end a
// host (by its signal, with no report in between and no leak check).
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
    // Keyed by name, so that a variable set again below replaces the inherited one and does not
    // appear twice in the child's environment.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    std::string& asan = variables["ASAN_OPTIONS"];
    // Appended after the inherited options because the sanitizer lets the later setting of a flag
    // win. An ASAN_OPTIONS in `extra` replaces this whole string, as it is applied last.
    asan += std::string(asan.empty() ? "" : ":") + "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                                                    "detect_leaks=0";
    if (!std::string(JOURNAL_EMULATOR).empty()) {
        // The journal's probe is a program for the same machine as the host.
        variables["ORVPLUGIN_PROBE_EMULATOR"] = JOURNAL_EMULATOR;
    }
    for (const auto& [name, value] : extra) {
        variables[name] = value;
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

int Start(const ChildOptions& options, const std::string& outPath) {
    std::vector<std::string> words;
    const std::string emulator = JOURNAL_EMULATOR;
    // Splits at each bar: "qemu|-L|/sysroot" gives "qemu", "-L" and "/sysroot", the last because a
    // missing bar counts as the end of the string. An empty emulator adds no words, so the program
    // itself becomes argv[0].
    for (std::size_t begin = 0; begin < emulator.size();) {
        const std::size_t bar = std::min(emulator.find('|', begin), emulator.size());
        words.push_back(emulator.substr(begin, bar - begin));
        begin = bar + 1;
    }
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once `words` is complete, since growing the vector could move the
    // strings. It must stay unchanged until the spawn returns.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = ChildEnvironment(options.extraEnvironment);
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Without O_CREAT, this relies on the file TempOutputPath made.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // The error comes back as the return value, not through errno, hence strerror(spawned).
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));
    }
    return child;
}

// Takes the status of an already reaped child. Exit 3 gives exited, exitCode 3 and signal 0; a
// SIGSEGV gives exitCode -1 and signal 11 on Linux.
Ending Ended(int status, bool killed, const std::string& outPath) {
    Ending ending;
    ending.exited = WIFEXITED(status);
    ending.exitCode = ending.exited ? WEXITSTATUS(status) : -1;
    ending.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ending.killed = killed;
    ending.out = ReadFile(outPath);
    return ending;
}

// Waits for the child; kills it at the limit, or once stopWhen has held
// for the grace time.
int Wait(int pid, const ChildOptions& options, bool& killed) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.limitSeconds));
    std::optional<Clock::time_point> stopAt;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
        const Clock::time_point now = Clock::now();
        // Once stopWhen has held it is not asked again, so the kill follows even if the condition
        // lapses. With a grace of 0.3, a condition first seen at 2.0 s ends the child at about 2.3
        // s, unless the deadline comes first.
        if (!stopAt && options.stopWhen && options.stopWhen()) {
            stopAt = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.graceSeconds));
        }
        if (now >= deadline || (stopAt && now >= *stopAt)) {
            killed = true;
            ::kill(pid, SIGKILL);
            // SIGKILL only requests the end; this blocking wait reaps the child and fills
            // `status`. It starts over when a signal handler interrupts it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// `killed` is tested first because such a child normally also carries SIGKILL as its signal, which
// would otherwise be reported as a plain "signal SIGKILL".
std::string Describe(const Ending& ending) {
    if (ending.killed) {
        return "killed after the time limit";
    }
    if (ending.exited) {
        return "exit " + std::to_string(ending.exitCode);
    }
    // Gives the name without its prefix, "SEGV" for SIGSEGV, or null for a number it has no name
    // for, which is then printed instead.
    const char* name = sigabbrev_np(ending.signal);
    return std::string("signal SIG") + (name != nullptr ? name : std::to_string(ending.signal).c_str());
}

Ending RunChild(const ChildOptions& options) {
    const std::string outPath = TempOutputPath();
    bool killed = false;
    int status = 0;
    try {
        const int pid = Start(options, outPath);
        status = Wait(pid, options, killed);
    } catch (...) {
        ::unlink(outPath.c_str());
        throw;
    }
    Ending ending = Ended(status, killed, outPath);
    ::unlink(outPath.c_str());
    return ending;
}

RunningChild::RunningChild(const ChildOptions& options) : outPath_(TempOutputPath()) {
    pid_ = Start(options, outPath_);
}

RunningChild::~RunningChild() {
    if (pid_ > 0) {
        Kill();
    }
    ::unlink(outPath_.c_str());
}

// Reads the whole file again on each pass, so text that arrives in several writes is still found,
// as is text written before the call. A child that ends without writing it is not noticed; the
// wait then lasts the full limit.
bool RunningChild::WaitForOutput(const std::string& text, double limitSeconds) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
    while (Clock::now() < deadline) {
        if (ReadFile(outPath_).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Ending RunningChild::SignalAndWait(int signal, double limitSeconds) {
    ::kill(pid_, signal);
    return WaitForEnd(limitSeconds);
}

Ending RunningChild::WaitForEnd(double limitSeconds) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Marks the child as reaped, so the destructor does not signal an id the system may
            // have given to another process.
            pid_ = -1;
            return Ended(status, false, outPath_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Kill();
}

// Needs a child not yet reaped. The result has `killed` set even when the child ended by itself
// just before the signal.
Ending RunningChild::Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return Ended(status, true, outPath_);
}

}  // namespace JournalTest
