/*
 * Puts wrappers in front of the C library's allocation functions so that a test can make a chosen
 * request fail and can see what is still allocated. Each request first asks the shared failure
 * plan. A refused one returns null with ENOMEM, while a granted one goes to the C library and is
 * added to the live totals, which free takes back. The first refusal also records its call stack
 * in the buffer given to Arm. PrepareStackWalk belongs before any measured run.
 */
#include "MallocShim.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#if ORVPLUGIN_MALLOC_SHIM
extern "C" {
// These glibc entry points reach the real allocator; calling malloc from its own replacement would
// recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}
#endif

namespace MallocShim {
namespace {

Exhaustion::FailurePlan plan;
std::atomic<Frames*> keptRefusal{nullptr};
// Relaxed order is enough for these two, since they are plain totals and no other data is
// published through them.
std::atomic<long> liveBlocks{0};
std::atomic<long long> liveBytes{0};
// The stack walk may itself allocate; what it asks for is never refused.
__attribute__((tls_model("initial-exec"))) thread_local bool walking = false;

[[maybe_unused]] bool ShouldFail() {
    // Returning before the plan is asked also keeps an allocation made by the walk from starting
    // another walk.
    if (walking) {
        return false;
    }
    bool first = false;
    const bool fail = plan.Fails(&first);
    if (first) {
        if (Frames* refusal = keptRefusal.load(std::memory_order_relaxed)) {
            walking = true;
            // Skips KeepFrames, this function and the replaced allocation function, where each has
            // a frame of its own.
            KeepFrames(*refusal, 3);
            walking = false;
        }
    }
    return fail;
}

[[maybe_unused]] void* Counted(void* memory) {
    if (memory != nullptr) {
        liveBlocks.fetch_add(1, std::memory_order_relaxed);
        // Counts the usable size, which may exceed the size asked for, because Uncount can read
        // that same figure back from the block alone.
        liveBytes.fetch_add(static_cast<long long>(::malloc_usable_size(memory)), std::memory_order_relaxed);
    }
    return memory;
}

[[maybe_unused]] void Uncount(void* memory) {
    if (memory != nullptr) {
        liveBlocks.fetch_sub(1, std::memory_order_relaxed);
        liveBytes.fetch_sub(static_cast<long long>(::malloc_usable_size(memory)), std::memory_order_relaxed);
    }
}

[[maybe_unused]] void* Refuse() {
    errno = ENOMEM;
    return nullptr;
}

}  // namespace

bool Active() {
    return ORVPLUGIN_MALLOC_SHIM != 0;
}

void Arm(std::size_t nth, FailureMode mode, Frames* refusal) {
    // Stored before the plan is armed, so that a refusal right afterwards finds its buffer. The
    // buffer stays the caller's and must outlive the armed period.
    keptRefusal.store(refusal, std::memory_order_relaxed);
    plan.Arm(nth, mode);
}

void Disarm() {
    plan.Disarm();
}

bool Refused() {
    return plan.Refused();
}

std::size_t Requested() {
    return plan.Requested();
}

long LiveBlocks() {
    return liveBlocks.load(std::memory_order_relaxed);
}

long long LiveBytes() {
    return liveBytes.load(std::memory_order_relaxed);
}

namespace {

void Name(Frames& frames, void* address) {
    if (frames.frames == Frames::MaxFrames) {
        return;
    }
    Dl_info info {};
    const bool known = ::dladdr(address, &info) != 0;
    const char* file = known && info.dli_fname != nullptr ? info.dli_fname : "?";
    const char* slash = std::strrchr(file, '/');
    // Keeps only the file name after the last slash, and cuts text that would overrun the
    // FrameText bytes.
    std::snprintf(frames.where[frames.frames], Frames::FrameText, "%s %s", slash != nullptr ? slash + 1 : file,
                  known && info.dli_sname != nullptr ? info.dli_sname : "?");
    ++frames.frames;
}

}  // namespace

void KeepFrames(Frames& frames, int skip, void* const* first, std::size_t firstCount) {
    frames.frames = 0;
    for (std::size_t at = 0; at < firstCount; ++at) {
        Name(frames, first[at]);
    }
    // With 28 slots and a skip of 3, up to 25 callers remain; Name drops those past 24.
    void* callers[Frames::MaxFrames + 4];
    const int depth = ::backtrace(callers, static_cast<int>(std::size(callers)));
    for (int at = skip; at < depth; ++at) {
        Name(frames, callers[at]);
    }
}

void PrepareStackWalk() {
    // The first backtrace call in glibc may load libgcc, whose allocations would otherwise land in
    // the live totals mid-run.
    void* callers[4];
    ::backtrace(callers, 4);
    Dl_info info {};
    ::dladdr(reinterpret_cast<void*>(&PrepareStackWalk), &info);
}

}  // namespace MallocShim

#if ORVPLUGIN_MALLOC_SHIM
// The C library supports replacing these four and the aligned forms in the
// program itself: its own calls, the dynamic linker's and every library's
// come here then.
extern "C" {

void* malloc(std::size_t size) {
    return MallocShim::ShouldFail() ? MallocShim::Refuse() : MallocShim::Counted(__libc_malloc(size));
}

void free(void* memory) {
    // Must come before the release, as the size is read from the block itself.
    MallocShim::Uncount(memory);
    __libc_free(memory);
}

void* calloc(std::size_t count, std::size_t size) {
    return MallocShim::ShouldFail() ? MallocShim::Refuse() : MallocShim::Counted(__libc_calloc(count, size));
}

void* realloc(void* memory, std::size_t size) {
    if (memory == nullptr) {
        return malloc(size);
    }
    // Acts as a plain free, so the plan is not asked.
    if (size == 0) {
        free(memory);
        return nullptr;
    }
    if (MallocShim::ShouldFail()) {
        return MallocShim::Refuse();
    }
    MallocShim::Uncount(memory);
    void* moved = __libc_realloc(memory, size);
    // A failed realloc leaves the block as it was, and counted.
    MallocShim::Counted(moved != nullptr ? moved : memory);
    return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
    return MallocShim::ShouldFail() ? MallocShim::Refuse() : MallocShim::Counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    // A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16, so
    // 24 is rejected.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* memory = memalign(alignment, size);
    if (memory == nullptr) {
        return ENOMEM;
    }
    *result = memory;
    return 0;
}

void* valloc(std::size_t size) {
    return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 = 2 pages, or 8192
    // bytes.
    return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
#endif
