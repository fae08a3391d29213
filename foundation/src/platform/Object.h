// The reference-counted header of every object that a foundation constructor
// hands out as a void*.
#pragma once

#include "platform/Failure.h"
#include "platform/Result.h"

#include <qApi/qApi.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace qapi {

enum class ObjectKind : std::uint32_t { DynamicLib = 1, StringList = 2 };

class Object;

// How the last reference closes and destroys an object of one kind.
struct ObjectOps {
    qStatus (*close)(Object* object, int dispose) noexcept;
    void (*destroy)(Object* object) noexcept;
};

// Not polymorphic on purpose: a handle is checked by reading its tag before
// anything is called through it, so a stray pointer is refused rather than
// dispatched through.
class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectKind Kind() const noexcept { return kind_; }
    // False for memory that is not, or no longer, a foundation object.
    bool IsObject() const noexcept { return tag_ == liveTag; }

    void AddRef() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; at the last, closes the object and gives its
    // memory back to the allocator it came from. The status is the close's.
    static qStatus Release(Object* object, int dispose) noexcept;

protected:
    explicit Object(ObjectKind kind) noexcept : kind_(kind) {}
    ~Object() { tag_ = 0; }

private:
    template <typename T, typename... Args>
    friend Outcome MakeObject(qAllocator* allocator, void** out, Args&&... args);

    static constexpr std::uint32_t liveTag = 0x71417069u;  // "qApi"
    std::uint32_t tag_ = liveTag;
    ObjectKind kind_;
    std::atomic<std::uint32_t> references_{1};
    qAllocator* allocator_ = nullptr;
    const ObjectOps* ops_ = nullptr;
};

// Each kind T provides `static constexpr ObjectKind kind` and
// `qStatus Close(int dispose) noexcept`, run once at the last reference.
template <typename T>
struct OpsOf {
    static qStatus Close(Object* object, int dispose) noexcept { return static_cast<T*>(object)->Close(dispose); }
    static void Destroy(Object* object) noexcept { static_cast<T*>(object)->~T(); }
    static constexpr ObjectOps ops{Close, Destroy};
};

// Fails with StatusInvalidArgument unless `allocator` can allocate and release.
Outcome CheckAllocator(qAllocator* allocator);

// Builds a T in memory from `allocator` and hands it out through `out` with
// one reference. `*out` stays untouched on failure.
template <typename T, typename... Args>
Outcome MakeObject(qAllocator* allocator, void** out, Args&&... args) {
    if (Outcome usable = CheckAllocator(allocator); !usable) {
        return usable;
    }
    void* memory = allocator->allocate(allocator, sizeof(T));
    if (memory == nullptr) {
        return Refuse(StatusOutOfMemory, Format("the allocator gave no memory for an object of %zu bytes", sizeof(T)));
    }
    T* object = nullptr;
    try {
        object = new (memory) T(std::forward<Args>(args)...);
    } catch (...) {
        allocator->release(allocator, memory);
        throw;
    }
    object->allocator_ = allocator;
    object->ops_ = &OpsOf<T>::ops;
    *out = static_cast<Object*>(object);
    return {};
}

// The handle as a T, or null when it is not a live object of T's kind.
template <typename T>
T* As(void* handle) noexcept {
    auto* object = static_cast<Object*>(handle);
    if (object == nullptr || !object->IsObject() || object->Kind() != T::kind) {
        return nullptr;
    }
    return static_cast<T*>(object);
}

template <typename T>
const T* As(const void* handle) noexcept {
    return As<T>(const_cast<void*>(handle));
}

}  // namespace qapi
