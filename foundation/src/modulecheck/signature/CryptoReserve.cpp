#include "modulecheck/signature/CryptoReserve.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qapi::crypto {

namespace {

// libcrypto's whole set-up, its default provider and a first digest and
// signature check, takes about 220 KiB in some 5,800 allocations, which
// the reserve's headers and rounding make about 360 KiB.
constexpr std::size_t reserveSize = 1024 * 1024;
constexpr std::size_t alignment = alignof(std::max_align_t);

// Before each block from the reserve: its size, for a later realloc.
struct alignas(alignment) Header {
    std::size_t size;
};

std::atomic<std::uintptr_t> base{0};
// Bytes of the reserve that may hold blocks: all of it while it is in use,
// only what was handed out once it is released.
std::atomic<std::size_t> extent{0};

// Handing out and releasing take turns: a host's thread may allocate
// through libcrypto while the set-up ends, and must not be handed a block
// of a page being unmapped. Taken only when the heap has refused.
class Turn {
public:
    Turn() noexcept {
        while (taken_.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Turn() noexcept { taken_.clear(std::memory_order_release); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    static inline std::atomic_flag taken_ = ATOMIC_FLAG_INIT;
};
// Under a Turn:
std::size_t used = 0;
bool open = false;

bool InReserve(const void* address) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t start = base.load(std::memory_order_acquire);
    return start != 0 && at >= start && at < start + extent.load(std::memory_order_acquire);
}

void* FromReserve(std::size_t size) noexcept {
    const Turn turn;
    if (!open || size > reserveSize) {
        return nullptr;
    }
    const std::size_t total = (sizeof(Header) + size + alignment - 1) / alignment * alignment;
    if (total > reserveSize - used) {
        return nullptr;
    }
    auto* header = reinterpret_cast<Header*>(base.load(std::memory_order_relaxed) + used);
    used += total;
    header->size = size;
    return header + 1;
}

void OpenReserve(bool opened) noexcept {
    const Turn turn;
    open = opened;
}

std::size_t SizeOf(void* block) noexcept {
    return InReserve(block) ? (static_cast<Header*>(block) - 1)->size : malloc_usable_size(block);
}

// The defaults' meaning, kept: nothing for no bytes, realloc of nothing
// allocates, realloc to no bytes frees.
void* Allocate(std::size_t size, const char*, int) noexcept {
    if (size == 0) {
        return nullptr;
    }
    void* block = std::malloc(size);
    return block != nullptr ? block : FromReserve(size);
}

void Free(void* block, const char*, int) noexcept {
    // A block of the reserve is not used again: the reserve only serves
    // a set-up that runs once.
    if (!InReserve(block)) {
        std::free(block);
    }
}

void* Reallocate(void* block, std::size_t size, const char* file, int line) noexcept {
    if (block == nullptr) {
        return Allocate(size, file, line);
    }
    if (size == 0) {
        Free(block, file, line);
        return nullptr;
    }
    if (!InReserve(block)) {
        if (void* moved = std::realloc(block, size); moved != nullptr) {
            return moved;
        }
    }
    void* moved = Allocate(size, file, line);
    if (moved != nullptr) {
        std::memcpy(moved, block, std::min(size, SizeOf(block)));
        Free(block, file, line);
    }
    return moved;
}

bool MapReserve() noexcept {
    if (base.load(std::memory_order_relaxed) != 0) {
        return true;
    }
    void* mapping = mmap(nullptr, reserveSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    extent.store(reserveSize, std::memory_order_relaxed);
    base.store(reinterpret_cast<std::uintptr_t>(mapping), std::memory_order_release);
    return true;
}

// libcrypto is never unloaded (it is linked with -z nodelete) and calls
// these functions until the process ends, its clean-up at exit included:
// the object that holds them must stay mapped as long, also when a host
// unloads the library that loaded it.
bool KeepTheseFunctionsMapped() noexcept {
    Dl_info info{};
    void* extra = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&Allocate), &info, &extra, RTLD_DL_LINKMAP) == 0 || extra == nullptr) {
        return false;
    }
    const auto* object = static_cast<const link_map*>(extra);
    if (object->l_name == nullptr || object->l_name[0] == '\0') {
        return true;  // the program itself
    }
    return dlopen(object->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

bool routed = false;

}  // namespace

bool RouteAllocations(decltype(&CRYPTO_set_mem_functions) install) {
    if (routed) {
        return true;
    }
    if (!KeepTheseFunctionsMapped()) {
        return false;
    }
    routed = install(&Allocate, &Reallocate, &Free) == 1;
    return true;
}

ReserveWindow::ReserveWindow() {
    ready_ = !routed || MapReserve();
    OpenReserve(routed && ready_);
}

ReserveWindow::~ReserveWindow() { OpenReserve(false); }

void ReleaseReserve() noexcept {
    const Turn turn;
    open = false;
    const std::uintptr_t start = base.load(std::memory_order_relaxed);
    if (start == 0) {
        return;
    }
    const std::size_t kept = used;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t keptPages = (kept + page - 1) / page * page;
    extent.store(kept, std::memory_order_release);
    if (keptPages < reserveSize) {
        munmap(reinterpret_cast<void*>(start + keptPages), reserveSize - keptPages);
    }
    if (kept == 0) {
        base.store(0, std::memory_order_release);
    }
}

}  // namespace qapi::crypto
