// Which allocation fails, for both of this folder's failing allocators (the
// operator new one and the malloc one): armed, it counts the allocations
// asked for and tells which one fails (the n-th alone, or it and every
// later one). Lock-free, so that an allocator may ask it from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace Exhaustion {

enum class FailureMode {
    // Only the n-th allocation fails; later ones succeed again, so that the
    // code that handles the failure runs as it would after a passing shortage.
    Once,
    // The n-th allocation and every later one fail, so that the handlers
    // themselves run out of memory too.
    FromThenOn,
};

class FailurePlan {
public:
    // Counting starts at zero; allocation number `nth` (1 = the next) fails.
    void Arm(std::size_t nth, FailureMode mode) {
        requested_.store(0, std::memory_order_relaxed);
        refused_.store(false, std::memory_order_relaxed);
        failAt_.store(nth, std::memory_order_relaxed);
        mode_.store(mode, std::memory_order_relaxed);
        armed_.store(true, std::memory_order_seq_cst);
    }
    void Disarm() { armed_.store(false, std::memory_order_seq_cst); }

    // Counts one allocation; whether it fails, and whether it is the first
    // that failed since Arm.
    bool Fails(bool* first = nullptr) {
        if (!armed_.load(std::memory_order_relaxed)) {
            return false;
        }
        const std::size_t number = requested_.fetch_add(1, std::memory_order_relaxed) + 1;
        const std::size_t nth = failAt_.load(std::memory_order_relaxed);
        const bool fail = mode_.load(std::memory_order_relaxed) == FailureMode::Once ? number == nth : number >= nth;
        const bool wasRefused = fail && refused_.exchange(true, std::memory_order_relaxed);
        if (first != nullptr) {
            *first = fail && !wasRefused;
        }
        return fail;
    }

    bool Refused() const { return refused_.load(std::memory_order_relaxed); }
    std::size_t Requested() const { return requested_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> armed_{false};
    std::atomic<FailureMode> mode_{FailureMode::Once};
    std::atomic<std::size_t> failAt_{0};
    std::atomic<std::size_t> requested_{0};
    std::atomic<bool> refused_{false};
};

}  // namespace Exhaustion
