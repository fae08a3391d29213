// The calling thread's kept failure: its status and its reason in words.
#include "platform/Failure.h"

#include "platform/ThreadOwned.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qapi {
namespace {

// Apart, so that the status, which every successful call clears, is a plain
// thread-local. The reason too is kept in thread-locals that need nothing
// freed (a thread_local std::string would register a destructor at its first
// use, which can fail and end the process): most fit the fixed room, and a
// longer one is made on the heap, freed when its thread ends.
thread_local qStatus keptStatus = StatusOk;
constexpr std::size_t shortReasonRoom = 256;
thread_local char shortReason[shortReasonRoom];
thread_local bool reasonIsLong = false;
thread_local bool reasonLost = false;
ThreadOwned<std::string> longReason;
// What stands for a reason that found no memory to be kept in.
constexpr const char* lostReason = "the reason could not be kept: out of memory";

void KeepReason(std::string_view reason) noexcept {
    reasonLost = false;
    reasonIsLong = reason.size() >= shortReasonRoom;
    if (!reasonIsLong) {
        std::memcpy(shortReason, reason.data(), reason.size());
        shortReason[reason.size()] = '\0';
        return;
    }
    try {
        longReason.Get().assign(reason);
    } catch (const std::exception&) {
        reasonLost = true;
    }
}

const char* KeptReason() noexcept {
    if (reasonLost) {
        return lostReason;
    }
    if (reasonIsLong) {
        const std::string* reason = longReason.Find();
        return reason != nullptr ? reason->c_str() : lostReason;
    }
    return shortReason;
}

}  // namespace

qStatus Fail(qStatus status, std::string_view reason) noexcept {
    keptStatus = status;
    KeepReason(reason);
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
    if (qapi::keptStatus == StatusOk) {
        return "";
    }
    return qapi::KeptReason();
}

extern "C" qStatus qError_Status(void) { return qapi::keptStatus; }
