/// \file
/// Owning handle of one reference-counted foundation object, or of nothing.
#pragma once

#include <OrvApi/Exception.h>
#include <qApi/qApi.h>

#include <utility>

namespace Orv {

/// T is the foundation's handle type (void*, say).
template <typename T>
class Object {
public:
    Object() noexcept = default;
    /// Takes over the one reference that `object` carries.
    explicit Object(T object) noexcept : object_(object) {}

    /// Copying shares the object: one more reference.
    ///@{
    Object(const Object& other) noexcept : object_(other.object_) { xqObject_AddRef(object_); }
    Object& operator=(const Object& other) {
        if (this != &other) {
            Object copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    ///@}

    /// Moving transfers ownership and empties the source.
    Object(Object&& other) noexcept : object_(std::exchange(other.object_, T{})) {}

    /// Destroys the held object with dispose 1 first, then takes the source's.
    /// A failure status throws (operation "operator=") with this handle empty
    /// and the source untouched.
    Object& operator=(Object&& other) {
        if (this == &other) {
            return *this;
        }
        const qStatus status = Release(1);
        if (status != StatusOk) {
            throw Exception(__LINE__, "OrvApi/Object", status, "operator=");
        }
        object_ = std::exchange(other.object_, T{});
        return *this;
    }

    /// Destroys with dispose 1 and swallows every failure.
    ~Object() {
        try {
            Release(1);
        } catch (const std::exception&) {
        }
    }

    /// Destroys the held object with dispose 0 and empties the handle; a
    /// failure status throws (operation "Reset") after the handle is empty.
    void Reset() {
        const qStatus status = Release(0);
        if (status != StatusOk) {
            throw Exception(__LINE__, "OrvApi/Object", status, "Reset");
        }
    }

    /// The held object, which the handle keeps.
    T Get() const noexcept { return object_; }
    /// Whether the handle holds an object.
    explicit operator bool() const noexcept { return object_ != T{}; }

    /// Where a foundation constructor writes a new object. The handle must be
    /// empty, so that nothing held is overwritten.
    T* Receive() noexcept { return &object_; }

private:
    qStatus Release(int dispose) noexcept {
        T object = std::exchange(object_, T{});
        return object != T{} ? xqObject_DestroyImpl(object, dispose) : StatusOk;
    }

    T object_{};
};

}  // namespace Orv
