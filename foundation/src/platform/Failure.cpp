// The calling thread's kept failure: its status and its reason in words.
#include "platform/Failure.h"

#include <cstdarg>
#include <cstdio>

namespace qapi {
namespace {

// Apart, so that the status, which every successful call clears, is a plain
// thread-local with no first-use check; only the reason, a string with a
// destructor to register, pays for that check, and only on a failure or when
// it is read.
thread_local qStatus keptStatus = StatusOk;
thread_local std::string keptReason;

}  // namespace

qStatus Fail(qStatus status, std::string_view reason) noexcept {
    keptStatus = status;
    try {
        keptReason.assign(reason);
    } catch (const std::bad_alloc&) {
        keptReason.clear();
    }
    return status;
}

void ClearFailure() noexcept { keptStatus = StatusOk; }

std::string Format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text;
    if (size > 0) {
        text.resize(static_cast<std::size_t>(size));
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    }
    va_end(arguments);
    return text;
}

}  // namespace qapi

extern "C" const char* qError_Reason(void) {
    return qapi::keptStatus == StatusOk ? "" : qapi::keptReason.c_str();
}

extern "C" qStatus qError_Status(void) { return qapi::keptStatus; }
