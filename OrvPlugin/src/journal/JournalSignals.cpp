#include "journal/JournalSignals.h"

#include "journal/JournalFormat.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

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
// Host handlers found in place of ours when a journal opens, kept per
// signal to be passed on to, newest first.
constexpr std::size_t MaxLaterActions = 4;

std::atomic<MarkSlot*> slots[MaxSlots];

// Where a signal goes after the journal's handler has recorded it. The
// action in place before the first journal of the process is saved once and
// never over-written: a handler the host installs later has ours as its own
// "previous", and saving it as ours would make the two call each other for
// ever. Such a handler found in our place is kept apart, passed on to before
// the original, and never twice.
struct SignalChain {
    struct sigaction original;
    struct sigaction later[MaxLaterActions];
    std::size_t laterCount = 0;
    // How often the handler has passed this signal on since it was installed;
    // one more than the chain holds restores the default action.
    std::atomic<unsigned> passes{0};
};
SignalChain chains[SignalCount];
bool originalsSaved = false;
bool exitHooked = false;
bool forkHooked = false;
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

void OnSignal(int signal, siginfo_t* info, void*);

bool IsOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &OnSignal;
}

bool SameHandler(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_handler == b.sa_handler && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

// Only when the kernel called it, with it installed, are the details its
// own: a host handler that chains to it calls it as a function, perhaps
// through a one-argument pointer that leaves the others unset.
bool CalledByTheKernel(int signal) {
    struct sigaction installed {};
    return ::sigaction(signal, nullptr, &installed) == 0 && IsOurs(installed);
}

// The action the signal goes to on its `pass`-th way through: the host's
// handlers found in our place, newest first, then the original, then the
// default action, which ends any loop between the host's handlers and ours.
struct sigaction NextAction(const SignalChain& chain, unsigned pass) {
    if (pass < chain.laterCount) {
        return chain.later[chain.laterCount - 1 - pass];
    }
    if (pass == chain.laterCount) {
        return chain.original;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    return fallback;
}

void OnSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const std::size_t index = IndexOf(signal);
    const siginfo_t* details = index < SignalCount && CalledByTheKernel(signal) ? info : nullptr;
    if (signal == SIGBUS && details != nullptr && TakeOverCutMapping(details->si_addr)) {
        errno = savedErrno;
        return;
    }
    if (index < SignalCount) {
        SignalChain& chain = chains[index];
        const unsigned pass = chain.passes.fetch_add(1, std::memory_order_acq_rel);
        if (pass == 0) {
            Record(signal, details);
        }
        const struct sigaction next = NextAction(chain, pass);
        ::sigaction(signal, &next, nullptr);
    }
    if (!ComesAgain(signal, details)) {
        ::raise(signal);
    }
    errno = savedErrno;
}

void OnExit() {
    MarkCause(threadMark, Cause::Exit, 0, BootTimeNow());
}

// In a process forked from the host (a plugin's helper): every journal's
// mapping and descriptor, which it shares with the host, would keep the
// file's lock for as long as the helper lives, and the next start of the
// host could not open its journal. The mapping becomes private memory, the
// descriptor /dev/null. Only calls that are safe right after a fork.
void LetGoInForkedChild() {
    for (std::atomic<MarkSlot*>& entry : slots) {
        MarkSlot* slot = entry.load(std::memory_order_acquire);
        if (slot == nullptr) {
            continue;
        }
        slot->detached.store(true, std::memory_order_release);
        slot->lost.store(true, std::memory_order_release);
        if (void* head = slot->head.load(std::memory_order_acquire)) {
            ::mmap(head, slot->length.load(std::memory_order_relaxed), PROT_READ | PROT_WRITE,
                   MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        const int file = slot->file.load(std::memory_order_acquire);
        if (file < 0) {
            continue;
        }
        const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nothing < 0) {
            ::close(file);
            continue;
        }
        ::dup3(nothing, file, O_CLOEXEC);
        ::close(nothing);
    }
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

// Ours, in place of `replaced`, interrupts what it interrupted alike: a read
// that restarted under the host's handler restarts under ours, and the
// signals it held back stay held back.
struct sigaction OursInPlaceOf(const struct sigaction& replaced) {
    struct sigaction ours {};
    ours.sa_sigaction = &OnSignal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (replaced.sa_flags & SA_RESTART);
    ours.sa_mask = replaced.sa_mask;
    return ours;
}

bool IsKnown(const SignalChain& chain, const struct sigaction& action) {
    if (SameHandler(action, chain.original)) {
        return true;
    }
    for (std::size_t at = 0; at < chain.laterCount; ++at) {
        if (SameHandler(action, chain.later[at])) {
            return true;
        }
    }
    return false;
}

// Installs ours over what is in place for one signal, keeping what it
// replaces; false when the host's handler must stay, the chain being full.
bool InstallOne(std::size_t index) {
    const int signal = RecordedSignals[index];
    SignalChain& chain = chains[index];
    struct sigaction found {};
    if (::sigaction(signal, nullptr, &found) != 0 || IsOurs(found)) {
        return true;
    }
    if (!originalsSaved) {
        chain.original = found;
    } else if (!IsKnown(chain, found)) {
        if (chain.laterCount == MaxLaterActions) {
            return false;
        }
        chain.later[chain.laterCount++] = found;
    }
    const struct sigaction ours = OursInPlaceOf(found);
    chain.passes.store(0, std::memory_order_release);
    return ::sigaction(signal, &ours, nullptr) == 0;
}

void Install() {
    const SignalsHeld held;
    for (std::size_t index = 0; index < SignalCount; ++index) {
        static_cast<void>(InstallOne(index));
    }
    originalsSaved = true;
}

// Where ours is still in place, what it replaced last comes back; where the
// host put a handler of its own over ours, it stays.
void Uninstall() {
    const SignalsHeld held;
    for (std::size_t index = 0; index < SignalCount; ++index) {
        SignalChain& chain = chains[index];
        struct sigaction found {};
        if (::sigaction(RecordedSignals[index], nullptr, &found) != 0 || !IsOurs(found)) {
            continue;
        }
        const struct sigaction back = chain.laterCount > 0 ? chain.later[--chain.laterCount] : chain.original;
        ::sigaction(RecordedSignals[index], &back, nullptr);
    }
}

}  // namespace

SignalRecording::SignalRecording(MarkSlot& slot) : slot_(slot) {
    const std::lock_guard<std::mutex> lock(installMutex);
    // Tried again at the next journal when the C library had no room for them.
    exitHooked = exitHooked || std::atexit(&OnExit) == 0;
    forkHooked = forkHooked || ::pthread_atfork(nullptr, nullptr, &LetGoInForkedChild) == 0;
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
