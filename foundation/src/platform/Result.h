// What an internal step that can fail gives back: its value, or the status
// and the reason of its failure. Inside the foundation every function that
// can fail returns one; the calling thread's kept failure is set from it
// only at the C boundary, by Keep().
#pragma once

#include "platform/Failure.h"

#include <qApi/qApi.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qapi {

// A failure: never StatusOk.
struct Error {
    qStatus status = StatusError;
    std::string reason;
};

// `return Refuse(StatusNotFound, "no such file");` from a function that
// returns any Result.
inline Error Refuse(qStatus status, std::string reason) { return Error{status, std::move(reason)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, as the return of a value
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit, as the return of a failure

    explicit operator bool() const noexcept { return value_.has_value(); }
    bool Ok() const noexcept { return value_.has_value(); }
    qStatus Status() const noexcept { return value_ ? StatusOk : error_.status; }
    // "" on success.
    const std::string& Reason() const noexcept { return error_.reason; }
    const Error& Failure() const noexcept { return error_; }
    Error TakeFailure() { return std::move(error_); }

    // Only on success.
    T& Value() & noexcept { return *value_; }
    const T& Value() const& noexcept { return *value_; }
    T&& Value() && noexcept { return std::move(*value_); }
    T* operator->() noexcept { return &*value_; }
    const T* operator->() const noexcept { return &*value_; }
    T& operator*() & noexcept { return *value_; }
    const T& operator*() const& noexcept { return *value_; }

private:
    std::optional<T> value_;
    Error error_{StatusOk, {}};
};

// A step with nothing to give back but whether it passed.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() noexcept = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit, as the return of a failure

    explicit operator bool() const noexcept { return error_.status == StatusOk; }
    bool Ok() const noexcept { return error_.status == StatusOk; }
    qStatus Status() const noexcept { return error_.status; }
    const std::string& Reason() const noexcept { return error_.reason; }
    const Error& Failure() const noexcept { return error_; }
    Error TakeFailure() { return std::move(error_); }

private:
    Error error_{StatusOk, {}};
};

using Outcome = Result<void>;

// At the C boundary: keeps a failure as the thread's and returns its status.
template <typename T>
qStatus Keep(const Result<T>& result) noexcept {
    return result ? StatusOk : Fail(result.Status(), result.Reason());
}
inline qStatus Keep(const Error& error) noexcept { return Fail(error.status, error.reason); }

}  // namespace qapi
