#include "load/ChildInspection.h"

#include "load/Inspection.h"
#include "LogCapture.h"
#include "platform/SystemText.h"

#include <OrvPlugin/PluginManager.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Inspect {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// A scratch file of the inspection, removed when it is over.
class ScratchFile {
public:
    explicit ScratchFile(const char* tag) {
        const char* directory = std::getenv("TMPDIR");
        std::string pattern = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                              "/orvplugin-inspect-" + tag + "-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("cannot make a scratch file in the temporary directory: " +
                                     qapi::SystemText(errno));
        }
        ::close(fd);
        path_ = pattern;
    }
    ~ScratchFile() { ::unlink(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::string SelfPath() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        throw std::runtime_error("cannot find this program's own file to start a child process: " +
                                 qapi::SystemText(errno));
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

std::string Seconds(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

struct Finished {
    int status = 0;
    bool timedOut = false;
};

// Under user-mode emulation (qemu-user without binfmt_misc) a program cannot
// start another of its own machine by itself: ORVPLUGIN_INSPECT_EMULATOR, the
// emulator's command with its words joined by '|', is put before the child's.
std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
    const char* emulator = std::getenv("ORVPLUGIN_INSPECT_EMULATOR");
    const std::string text = emulator != nullptr ? emulator : "";
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t bar = std::min(text.find('|', begin), text.size());
        if (bar > begin) {
            words.push_back(text.substr(begin, bar - begin));
        }
        begin = bar + 1;
    }
    return words;
}

pid_t Start(const std::vector<std::string>& arguments, const std::string& outPath) {
    std::vector<std::string> words = EmulatorWords();
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
    pid_t child = 0;
    // The emulator is looked up in PATH; this program's own path is absolute.
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start a child process (" + words[0] + "): " + qapi::SystemText(spawned));
    }
    return child;
}

// Ends a child that gave no answer in time with SIGABRT, which its crash
// journal records as what ended the step under way (a SIGKILL it could not
// tell from a kill from outside), then with SIGKILL if it lingers.
void EndHungChild(pid_t child, int& status) {
    ::kill(child, SIGABRT);
    const Clock::time_point grace = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < grace) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the child; one that gives no answer in time is ended.
Finished Wait(pid_t child, double timeoutSeconds) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    Finished finished;
    for (auto pause = std::chrono::microseconds(200);; pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
        const pid_t done = ::waitpid(child, &finished.status, WNOHANG);
        if (done == child) {
            return finished;
        }
        if (done < 0 && errno != EINTR) {
            throw std::runtime_error("cannot wait for the child process: " + qapi::SystemText(errno));
        }
        if (Clock::now() >= deadline) {
            finished.timedOut = true;
            EndHungChild(child, finished.status);
            return finished;
        }
        std::this_thread::sleep_for(pause);
    }
}

// The death that the journal counted when opened after the child ended:
// the mark it found names the file and the step.
std::optional<Death> CountedDeath(const std::string& journal, const std::string& ending) {
    const LogCapture quiet;  // the journal's warning is told here as a finding
    OrvPlugin::PluginManager manager;
    manager.SetCrashJournal(journal, 1);
    for (const OrvPlugin::CrashJournalEntry& entry : manager.CrashJournalEntries()) {
        if (!entry.lastRunStep.empty()) {
            Death death;
            death.path = entry.path;
            death.step = entry.lastRunStep;
            death.ending = ending;
            death.unloading = entry.unloadDeaths > 0 && entry.unloadStep == entry.lastRunStep;
            return death;
        }
    }
    return std::nullopt;
}

bool SameDeath(const Death& a, const Death& b) {
    return a.path == b.path && a.step == b.step && a.unloading == b.unloading;
}

}  // namespace

std::string DescribeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* abbreviation = sigabbrev_np(signal);
        const char* description = sigdescr_np(signal);
        return "signal " + (abbreviation != nullptr ? "SIG" + std::string(abbreviation) : std::to_string(signal)) +
               (description != nullptr ? " (" + std::string(description) + ")" : std::string());
    }
    return "wait status " + std::to_string(status);
}

std::optional<std::string> EndingOfExit(double timeoutSeconds) {
    const pid_t child = ::fork();
    if (child < 0) {
        return "cannot start a copy of this process to end: " + qapi::SystemText(errno);
    }
    if (child == 0) {
        // Whatever the handlers write, and what stdio still holds, is not the report's.
        const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nowhere >= 0) {
            ::dup2(nowhere, STDOUT_FILENO);
            ::dup2(nowhere, STDERR_FILENO);
        }
        std::exit(0);
    }
    const Finished finished = Wait(child, timeoutSeconds);
    if (finished.timedOut) {
        return "no answer in " + Seconds(timeoutSeconds) + " seconds";
    }
    if (WIFSIGNALED(finished.status)) {
        return DescribeWaitStatus(finished.status);
    }
    return std::nullopt;
}

ChildRun InspectInChildren(const std::vector<std::string>& arguments, const Options& options) {
    const ScratchFile journal("journal");
    const ScratchFile deathsFile("deaths");
    const ScratchFile report("report");
    std::vector<std::string> command = {SelfPath(), "--in-process", "--child-journal", journal.Path(),
                                        "--child-deaths", deathsFile.Path()};
    // Before the caller's words, which may end the options with "--".
    command.insert(command.end(), arguments.begin(), arguments.end());

    std::vector<Death> deaths;
    for (;;) {
        WriteDeaths(deathsFile.Path(), deaths);
        const Finished finished = Wait(Start(command, report.Path()), options.timeoutSeconds);
        const std::string ending = finished.timedOut ? "no answer in " + Seconds(options.timeoutSeconds) + " seconds"
                                                     : DescribeWaitStatus(finished.status);
        // A child writes its report as its very last act: one that exited
        // with a report has completed, and its journal holds no mark.
        const bool exited = !finished.timedOut && WIFEXITED(finished.status);
        std::string output = exited ? ReadFile(report.Path()) : std::string();
        if (exited && !output.empty()) {
            return {WEXITSTATUS(finished.status), std::move(output)};
        }
        const std::optional<Death> death = CountedDeath(journal.Path(), ending);
        if (!death) {
            if (exited) {
                return {WEXITSTATUS(finished.status), std::move(output)};
            }
            throw std::runtime_error("the inspection's child process ended outside any plugin's code: " + ending);
        }
        for (const Death& earlier : deaths) {
            if (SameDeath(earlier, *death)) {
                throw std::runtime_error("the inspection's child process ended twice in the same place: " +
                                         death->path + ", while " + death->step + " (" + ending + ")");
            }
        }
        deaths.push_back(*death);
    }
}

}  // namespace Inspect
