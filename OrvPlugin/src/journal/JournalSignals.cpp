#include "journal/JournalSignals.h"

#include "journal/JournalFormat.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace OrvPlugin::journal {
namespace {

constexpr int RecordedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGTERM};
constexpr std::size_t SignalCount = std::size(RecordedSignals);
// Journals open at once in one process; the handlers walk them all.
constexpr std::size_t MaxSlots = 16;

std::atomic<MarkSlot*> slots[MaxSlots];
// The actions the handlers replaced, read by the handlers to pass a signal on.
struct sigaction previous[SignalCount];
std::mutex installMutex;
std::size_t openRecordings = 0;

__attribute__((tls_model("initial-exec"))) thread_local MarkSlot* threadMark = nullptr;

std::size_t IndexOf(int signal) {
    for (std::size_t index = 0; index < SignalCount; ++index) {
        if (RecordedSignals[index] == signal) {
            return index;
        }
    }
    return SignalCount;
}

bool InMapping(const MarkSlot& slot, const void* address) {
    const unsigned char* head = slot.head.load(std::memory_order_acquire);
    const auto* at = static_cast<const unsigned char*>(address);
    return head != nullptr && at >= head && at < head + slot.length.load(std::memory_order_relaxed);
}

// A store into a journal that another process cut short: the page goes
// over to anonymous memory, so that the store completes and the host goes
// on, with the journal off. mmap is a plain system call, safe here.
bool TakeOverCutMapping(const void* address) {
    for (std::atomic<MarkSlot*>& entry : slots) {
        MarkSlot* slot = entry.load(std::memory_order_acquire);
        if (slot == nullptr || !InMapping(*slot, address)) {
            continue;
        }
        void* head = slot->head.load(std::memory_order_acquire);
        if (::mmap(head, slot->length.load(std::memory_order_relaxed), PROT_READ | PROT_WRITE,
                   MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
            return false;
        }
        slot->lost.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

// A thread's mark may name a journal that another thread has closed since:
// only a slot still registered is touched.
bool Registered(const MarkSlot* slot) {
    for (std::atomic<MarkSlot*>& entry : slots) {
        if (slot != nullptr && entry.load(std::memory_order_acquire) == slot) {
            return true;
        }
    }
    return false;
}

bool MarkCause(MarkSlot* slot, Cause cause, std::uint32_t signal, std::uint64_t time) {
    if (!Registered(slot) || slot->lost.load(std::memory_order_acquire)) {
        return false;
    }
    unsigned char* head = slot->head.load(std::memory_order_acquire);
    return head != nullptr && SetMarkCause(head, cause, signal, time);
}

// A signal sent to the whole process (kill, a service manager's SIGTERM)
// reaches any thread: it is recorded in every step under way. One the
// kernel or the thread itself raised is the marking thread's own.
bool SentToProcess(const siginfo_t* info) {
    return info != nullptr && info->si_code <= 0 && info->si_code != SI_TKILL;
}

void Record(int signal, const siginfo_t* info) {
    const std::uint64_t now = BootTimeNow();
    const auto number = static_cast<std::uint32_t>(signal);
    if (MarkCause(threadMark, Cause::Signal, number, now) || !SentToProcess(info)) {
        return;
    }
    for (std::atomic<MarkSlot*>& entry : slots) {
        MarkCause(entry.load(std::memory_order_acquire), Cause::Signal, number, now);
    }
}

// A fault the kernel raised comes again when the instruction is retried,
// to the restored action with its own details; any other is raised again,
// and arrives once this handler returns.
bool ComesAgain(int signal, const siginfo_t* info) {
    return info != nullptr && info->si_code > 0 &&
           (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE);
}

void OnSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    if (signal == SIGBUS && info != nullptr && TakeOverCutMapping(info->si_addr)) {
        errno = savedErrno;
        return;
    }
    Record(signal, info);
    const std::size_t index = IndexOf(signal);
    if (index < SignalCount) {
        ::sigaction(signal, &previous[index], nullptr);
    }
    if (!ComesAgain(signal, info)) {
        ::raise(signal);
    }
    errno = savedErrno;
}

void OnExit() {
    MarkCause(threadMark, Cause::Exit, 0, BootTimeNow());
}

bool IsOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &OnSignal;
}

// Held back while the actions change hands, so that a handler never passes
// a signal on to an action not yet saved.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t recorded;
        sigemptyset(&recorded);
        for (const int signal : RecordedSignals) {
            sigaddset(&recorded, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &recorded, &before_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_;
};

void Install() {
    struct sigaction ours {};
    ours.sa_sigaction = &OnSignal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    const SignalsHeld held;
    for (std::size_t index = 0; index < SignalCount; ++index) {
        struct sigaction found {};
        if (::sigaction(RecordedSignals[index], &ours, &found) == 0 && !IsOurs(found)) {
            previous[index] = found;
        }
    }
}

// Where the host put a handler of its own over ours, it stays.
void Uninstall() {
    const SignalsHeld held;
    for (std::size_t index = 0; index < SignalCount; ++index) {
        struct sigaction found {};
        if (::sigaction(RecordedSignals[index], &previous[index], &found) == 0 && !IsOurs(found)) {
            ::sigaction(RecordedSignals[index], &found, nullptr);
        }
    }
}

}  // namespace

SignalRecording::SignalRecording(MarkSlot& slot) : slot_(slot) {
    const std::lock_guard<std::mutex> lock(installMutex);
    static const bool exitHooked = std::atexit(&OnExit) == 0;
    static_cast<void>(exitHooked);
    for (std::atomic<MarkSlot*>& entry : slots) {
        MarkSlot* empty = nullptr;
        if (entry.compare_exchange_strong(empty, &slot_, std::memory_order_acq_rel)) {
            registered_ = true;
            break;
        }
    }
    Install();
    ++openRecordings;
}

SignalRecording::~SignalRecording() {
    const std::lock_guard<std::mutex> lock(installMutex);
    for (std::atomic<MarkSlot*>& entry : slots) {
        MarkSlot* mine = &slot_;
        entry.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
    }
    if (threadMark == &slot_) {
        threadMark = nullptr;
    }
    if (--openRecordings == 0) {
        Uninstall();
    }
}

void SetThreadMark(MarkSlot* slot) {
    threadMark = slot;
}

std::uint64_t BootTimeNow() {
    timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace OrvPlugin::journal
