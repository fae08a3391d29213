/*
 * Sends each operator new and delete below through one Allocate and one Release, which share a set
 * of atomics with the control functions. A request first asks ShouldFail, which numbers it while
 * armed and may turn it down; otherwise malloc or posix_memalign serves it and the live count
 * rises. Arm restarts the numbering, while the live count runs on through arming and disarming, so
 * that two readings of it can be compared.
 */
#include "FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace Exhaustion {

namespace {

// Constant initialised, so that allocations made by static constructors of other files already
// find valid values.
std::atomic<bool> armed{false};
std::atomic<FailureMode> failureMode{FailureMode::Once};
std::atomic<std::size_t> failAt{0};
std::atomic<std::size_t> requested{0};
std::atomic<bool> refused{false};
std::atomic<long> live{0};

bool ShouldFail() {
    if (!armed.load(std::memory_order_relaxed)) {
        return false;
    }
    // fetch_add returns the old value, so numbers start at 1 and no two threads share one. With
    // nth 3, requests 1 and 2 pass and 3 fails; request 4 passes under Once and fails under
    // FromThenOn.
    const std::size_t number = requested.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::size_t nth = failAt.load(std::memory_order_relaxed);
    const bool fail = failureMode.load(std::memory_order_relaxed) == FailureMode::Once ? number == nth : number >= nth;
    if (fail) {
        refused.store(true, std::memory_order_relaxed);
    }
    return fail;
}

void* Allocate(std::size_t size, std::size_t alignment) {
    if (ShouldFail()) {
        return nullptr;
    }
    // malloc(0) may return null, which AllocateOrThrow would take for exhaustion.
    if (size == 0) {
        size = 1;
    }
    void* memory = nullptr;
    // The plain forms pass alignment 0 and land here, as malloc already aligns for max_align_t.
    // Larger alignments need posix_memalign.
    if (alignment <= alignof(std::max_align_t)) {
        memory = std::malloc(size);
    } else if (posix_memalign(&memory, alignment, size) != 0) {
        memory = nullptr;
    }
    if (memory != nullptr) {
        live.fetch_add(1, std::memory_order_relaxed);
    }
    return memory;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
    void* memory = Allocate(size, alignment);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

// free accepts memory from both malloc and posix_memalign, so the delete forms can drop their size
// and alignment. Null was never counted and leaves the count alone.
void Release(void* memory) noexcept {
    if (memory != nullptr) {
        live.fetch_sub(1, std::memory_order_relaxed);
        std::free(memory);
    }
}

}  // namespace

void Arm(std::size_t nth, FailureMode mode) {
    requested.store(0, std::memory_order_relaxed);
    refused.store(false, std::memory_order_relaxed);
    failAt.store(nth, std::memory_order_relaxed);
    failureMode.store(mode, std::memory_order_relaxed);
    // Raised last, so that the calling thread's next request is number 1 under the new settings.
    armed.store(true, std::memory_order_seq_cst);
}

// The request count and the refused flag keep their values until the next Arm, so they can be read
// after disarming.
void Disarm() {
    armed.store(false, std::memory_order_seq_cst);
}

bool Refused() {
    return refused.load(std::memory_order_relaxed);
}

std::size_t AllocationsSinceArm() {
    return requested.load(std::memory_order_relaxed);
}

long LiveAllocations() {
    return live.load(std::memory_order_relaxed);
}

}  // namespace Exhaustion

// Every replaceable form, so that no allocation of the process escapes the
// count and no memory is released by a form that did not allocate it.
void* operator new(std::size_t size) {
    return Exhaustion::AllocateOrThrow(size, 0);
}
void* operator new[](std::size_t size) {
    return Exhaustion::AllocateOrThrow(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return Exhaustion::AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return Exhaustion::AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
// The nothrow forms report a refusal as null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Exhaustion::Allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Exhaustion::Allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return Exhaustion::Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return Exhaustion::Allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* memory) noexcept {
    Exhaustion::Release(memory);
}
void operator delete[](void* memory) noexcept {
    Exhaustion::Release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    Exhaustion::Release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    Exhaustion::Release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    Exhaustion::Release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    Exhaustion::Release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    Exhaustion::Release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    Exhaustion::Release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    Exhaustion::Release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    Exhaustion::Release(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    Exhaustion::Release(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    Exhaustion::Release(memory);
}
