// A value each thread has its own of, made on the thread's first use and
// freed when the thread ends. Unlike a thread_local of a type with a
// destructor, nothing is registered with the C library at first use, which
// can fail with no way to tell the caller ("failed to register TLS
// destructor" ends the process): a failure here is std::bad_alloc, thrown
// where the first use can report it.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

namespace qapi {

template <typename T>
class ThreadOwned {
public:
    ThreadOwned() noexcept { made_ = pthread_key_create(&key_, &Free) == 0; }
    // The key is never deleted: a thread may still hold its value while the
    // library is unloaded, and the C library frees the key's values only
    // while the key exists. A library of the process's lifetime loses
    // nothing by it.
    ~ThreadOwned() = default;
    ThreadOwned(const ThreadOwned&) = delete;
    ThreadOwned& operator=(const ThreadOwned&) = delete;

    // Null until the calling thread's first Get.
    T* Find() const noexcept { return made_ ? static_cast<T*>(pthread_getspecific(key_)) : nullptr; }

    // The calling thread's value, made on first use. Throws std::bad_alloc
    // when there is no memory for it or no room left for the key.
    T& Get() {
        if (T* held = Find()) {
            return *held;
        }
        if (!made_) {
            throw std::bad_alloc();
        }
        auto value = std::make_unique<T>();
        if (pthread_setspecific(key_, value.get()) != 0) {
            throw std::bad_alloc();
        }
        return *value.release();
    }

private:
    static void Free(void* value) noexcept { delete static_cast<T*>(value); }

    pthread_key_t key_{};
    bool made_ = false;
};

}  // namespace qapi
