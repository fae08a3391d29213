// The inside of the test-only fault switch (qFault.h).
#pragma once

#include <qApi/qApi.h>

#include <atomic>
#include <optional>

namespace qapi {

// How many functions have a fault armed. Read relaxed on every call, so an
// unarmed switch costs one load.
extern std::atomic<int> armedFaultCount;

inline bool AnyFaultArmed() noexcept { return armedFaultCount.load(std::memory_order_relaxed) != 0; }

// Counts one call of `function`; the status to return instead of its work
// when this is the armed call, nothing otherwise.
std::optional<qStatus> TakeFault(const char* function) noexcept;

}  // namespace qapi
