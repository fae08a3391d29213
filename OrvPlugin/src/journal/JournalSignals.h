// How the crash journal learns what ended the process inside a step: the
// fatal signals and SIGTERM are caught, recorded in the mark, and passed on
// to whatever the host had installed; exit() is seen by an exit hook.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace OrvPlugin::journal {

// Where one open journal's mark is mapped. It moves when the file is
// replaced, so the handlers read it anew each time.
struct MarkSlot {
    std::atomic<unsigned char*> head{nullptr};
    std::atomic<std::size_t> length{0};
    // Set by the SIGBUS handler when another process cut the file under the
    // mapping: the mapping is now anonymous memory and records nothing.
    std::atomic<bool> lost{false};
    // The journal's descriptor, which a process forked from the host lets go
    // of, and the mark that it did: such a process (a plugin's helper) is not
    // the host, and must neither write the journal nor keep its lock.
    std::atomic<int> file{-1};
    std::atomic<bool> detached{false};
};

// Records into `slot` for as long as it lives. The first one of the process
// installs the handlers over the actions found, which they pass each signal
// on to; each later one installs them again where the host put a handler of
// its own in their place since, which is then passed on to first. A signal
// goes to each of those once, and should it come back to the journal's
// handler once more, the default action ends the process. The last to go
// restores what the handlers replaced where they are still installed.
class SignalRecording {
public:
    explicit SignalRecording(MarkSlot& slot);
    ~SignalRecording();
    SignalRecording(const SignalRecording&) = delete;
    SignalRecording& operator=(const SignalRecording&) = delete;

    // False when too many journals are open at once to record into this one.
    bool Recording() const { return registered_; }

private:
    MarkSlot& slot_;
    bool registered_ = false;
};

// The journal whose file the calling thread is marking steps in.
void SetThreadMark(MarkSlot* slot);

// CLOCK_BOOTTIME in nanoseconds: it counts time suspended too, so that a
// step's start and a death compare within one boot. No system call where
// the system offers it through the vDSO.
std::uint64_t BootTimeNow();

}  // namespace OrvPlugin::journal
