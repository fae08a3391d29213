// Status names.
#include <qApi/qApi.h>

#include <map>
#include <mutex>
#include <string>

namespace {

const char* KnownName(qStatus status) noexcept {
    switch (status) {
        case StatusOk: return "StatusOk";
        case StatusError: return "StatusError";
        case StatusNotFound: return "StatusNotFound";
        case StatusVersion: return "StatusVersion";
        case StatusIncomplete: return "StatusIncomplete";
        case StatusOutOfMemory: return "StatusOutOfMemory";
        case StatusBufferTooSmall: return "StatusBufferTooSmall";
        case StatusInvalidArgument: return "StatusInvalidArgument";
        case StatusUntrusted: return "StatusUntrusted";
        case StatusQuarantined: return "StatusQuarantined";
        case StatusUnsigned: return "StatusUnsigned";
        default: return nullptr;
    }
}

// Names of unknown statuses, made once each and kept for the process, so a
// returned text never changes under a caller on any thread. Map nodes never
// move, so the texts stay where they are.
const char* NumberName(qStatus status) noexcept {
    static std::mutex mutex;
    static std::map<qStatus, std::string> names;
    try {
        const std::lock_guard<std::mutex> lock(mutex);
        auto found = names.find(status);
        if (found == names.end()) {
            found = names.emplace(status, "Status(" + std::to_string(status) + ")").first;
        }
        return found->second.c_str();
    } catch (const std::exception&) {
        return "Status(unknown)";
    }
}

}  // namespace

extern "C" const char* qStatus_Name(qStatus status) {
    const char* known = KnownName(status);
    return known != nullptr ? known : NumberName(status);
}
