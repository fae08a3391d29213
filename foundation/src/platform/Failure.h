// The calling thread's kept failure and the guard that every status-returning
// entry point runs its work in.
#pragma once

#include "platform/Fault.h"
#include "platform/SystemText.h"

#include <qApi/qApi.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qapi {

// Keeps `reason` as the calling thread's failure and returns `status`, so a
// failing branch reads `return Fail(StatusNotFound, reason);`.
qStatus Fail(qStatus status, std::string_view reason) noexcept;
// Marks the calling thread's last call as successful. Only a status write, so
// it costs nothing on the paths that run once per plugin.
void ClearFailure() noexcept;

// printf-style text for failure reasons.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs `body` for the entry point `function`: an armed fault answers instead
// of the body, a successful body clears the kept failure, and no exception
// crosses into the caller (memory exhaustion becomes StatusOutOfMemory).
template <typename Body>
qStatus Call(const char* function, Body&& body) noexcept {
    if (AnyFaultArmed()) {
        if (const std::optional<qStatus> injected = TakeFault(function)) {
            if (*injected == StatusOk) {
                ClearFailure();
                return StatusOk;
            }
            return Fail(*injected, "injected fault");
        }
    }
    try {
        const qStatus status = body();
        if (status == StatusOk) {
            ClearFailure();
        }
        return status;
    } catch (const std::bad_alloc&) {
        return Fail(StatusOutOfMemory, "out of memory");
    } catch (const std::length_error&) {
        return Fail(StatusOutOfMemory, "out of memory: a size beyond what a container can hold");
    } catch (const std::exception& e) {
        return Fail(StatusError, e.what());
    } catch (...) {
        return Fail(StatusError, "an unknown exception");
    }
}

}  // namespace qapi
