/*
 * Routes the global operator new and delete forms through one allocating and one releasing
 * function. An allocation first asks the plan whether it must fail, then takes memory from malloc
 * or posix_memalign and raises the live count; a release lowers the count and frees. The throwing
 * forms turn a null result into std::bad_alloc, while the nothrow forms hand it on.
 */
#include "FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace Exhaustion {

namespace {

// Both are constant-initialized, so allocations made by static constructors already find a
// disarmed plan and a zero count.
FailurePlan plan;
std::atomic<long> live{0};

void* Allocate(std::size_t size, std::size_t alignment) {
    // Asked before any memory is taken, so a refused request never enters the live count. Armed
    // with 3 and Once, the third call returns null here and the fourth succeeds; with FromThenOn
    // the fourth fails too.
    if (plan.Fails()) {
        return nullptr;
    }
    // malloc(0) may return null, which would pass for a failure; operator new must give a non-null
    // pointer even for size zero.
    if (size == 0) {
        size = 1;
    }
    void* memory = nullptr;
    // The forms without an alignment pass 0 and so take malloc; where max_align_t is aligned to
    // 16, a request for 32 goes to posix_memalign.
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

// free accepts memory from both sources, so the delete forms can ignore size and alignment.
// Deleting null must leave the count alone.
void Release(void* memory) noexcept {
    if (memory != nullptr) {
        live.fetch_sub(1, std::memory_order_relaxed);
        std::free(memory);
    }
}

}  // namespace

void Arm(std::size_t nth, FailureMode mode) {
    plan.Arm(nth, mode);
}

void Disarm() {
    plan.Disarm();
}

bool Refused() {
    return plan.Refused();
}

// Still readable after Disarm, since a disarmed plan neither counts nor resets.
std::size_t AllocationsSinceArm() {
    return plan.Requested();
}

// Arm does not reset this count, so a leak shows as the difference between two readings.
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
// The nothrow deletes run when a constructor throws after a nothrow new.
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
