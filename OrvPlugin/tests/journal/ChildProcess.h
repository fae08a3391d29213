// Starts a program as a child process under a time limit and tells how it
// ended: the tests whose plugins end their host run the host this way.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace JournalTest {

struct Ending {
    bool exited = false;
    int exitCode = -1;   // when exited
    int signal = 0;      // the signal that ended it, when not exited
    bool killed = false; // ended by the time limit (SIGKILL)
    std::string out;     // what it wrote to standard output
};

// "exit 3", "signal SIGSEGV", "killed after the time limit", for messages.
std::string Describe(const Ending& ending);

struct ChildOptions {
    std::vector<std::string> arguments;          // the program first
    std::map<std::string, std::string> extraEnvironment;
    double limitSeconds = 120;
    // Polled while the child runs; true ends it with SIGKILL at once, as a
    // time limit would, so that a test can stop a child it knows is stuck.
    std::function<bool()> stopWhen;
    double graceSeconds = 0.3;                   // after stopWhen first holds
};

// Under a cross build the emulator's words come first, as for every test.
Ending RunChild(const ChildOptions& options);

// A started child, for one that must be running while the test acts.
class RunningChild {
public:
    explicit RunningChild(const ChildOptions& options);
    ~RunningChild();  // kills it if it still runs
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    int Pid() const { return pid_; }
    // Waits until its output contains `text`; false after the time limit.
    bool WaitForOutput(const std::string& text, double limitSeconds);
    // Waits up to `limitSeconds` for it to end, then kills it.
    Ending WaitForEnd(double limitSeconds);
    Ending Kill();
    // Sends `signal` and waits up to `limitSeconds` for the child to end,
    // then kills it (Ending::killed tells).
    Ending SignalAndWait(int signal, double limitSeconds);

private:
    int pid_ = -1;
    std::string outPath_;
};

}  // namespace JournalTest
