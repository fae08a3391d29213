// The test-only fault switch: the n-th next call of a named function returns
// a chosen status instead of doing its work.
#include "platform/Fault.h"

#include "platform/Failure.h"

#include <qApi/qFault.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

namespace qapi {

// Faults are armed by name in a map guarded by a mutex, and the map's size is published in this
// atomic. Call reads the atomic first and takes the mutex in TakeFault only when it is not zero. A
// fault fires once: TakeFault counts its calls down, then removes it and publishes the new size.
std::atomic<int> armedFaultCount{0};

namespace {

// The functions that return a status. The others (names, counts, texts,
// AddRef, the allocator) have no status to fail with.
constexpr const char* faultableFunctions[] = {
    "qDynamicLib_Construct", "qDynamicLib_FindFunction", "qAddress_SameModule", "qPath_Extension",
    "qPath_BaseName",        "qPath_StripExtension",     "qPath_Combine",       "qDirectory_Plugin",
    "qDirectory_SetPlugin",  "qDirectory_ListFiles",     "qArrayList_Construct", "qArrayList_AddString",
    "qVersion_Parse",        "qVersion_Format",          "xqObject_DestroyImpl", "qDynamicLib_CheckTrust", "qDynamicLib_CheckDependencies",
    "qFile_ReadAhead",
};

bool IsFaultable(const char* function) {
    return std::any_of(std::begin(faultableFunctions), std::end(faultableFunctions),
                       [function](const char* name) { return std::strcmp(name, function) == 0; });
}

struct ArmedFault {
    int callsLeft;
    qStatus status;
};

std::mutex faultMutex;
// The transparent comparison lets TakeFault search by string_view, with no std::string built
// inside a noexcept function.
std::map<std::string, ArmedFault, std::less<>> armedFaults;

// Called with faultMutex held, so the count matches the map. Relaxed order is enough because the
// map itself is read only under the mutex.
void PublishCount() { armedFaultCount.store(static_cast<int>(armedFaults.size()), std::memory_order_relaxed); }

}  // namespace

std::optional<qStatus> TakeFault(const char* function) noexcept {
    const std::lock_guard<std::mutex> lock(faultMutex);
    const auto found = armedFaults.find(std::string_view(function));
    // Armed with 3, the first two calls leave 2 and 1 and run normally; the third reaches 0 and
    // takes the fault.
    if (found == armedFaults.end() || --found->second.callsLeft > 0) {
        return std::nullopt;
    }
    const qStatus status = found->second.status;
    armedFaults.erase(found);
    PublishCount();
    return status;
}

}  // namespace qapi

extern "C" void qFault_Set(const char* function, int nth, qStatus status) {
    using namespace qapi;
    if (function == nullptr || !IsFaultable(function)) {
        Fail(StatusInvalidArgument,
             Format("no foundation function named \"%s\" returns a status that a fault could replace",
                    function != nullptr ? function : "(null)"));
        return;
    }
    try {
        const std::lock_guard<std::mutex> lock(faultMutex);
        // Below 1 disarms the function; otherwise a new fault replaces an armed one and its
        // remaining count.
        if (nth < 1) {
            armedFaults.erase(function);
        } else {
            armedFaults.insert_or_assign(function, ArmedFault{nth, status});
        }
        PublishCount();
    } catch (const std::bad_alloc&) {
        Fail(StatusOutOfMemory, "out of memory");
        return;
    }
    // With no status returned, the caller learns the outcome from the thread's kept failure.
    ClearFailure();
}

extern "C" void qFault_Clear(void) {
    using namespace qapi;
    const std::lock_guard<std::mutex> lock(faultMutex);
    armedFaults.clear();
    PublishCount();
}
