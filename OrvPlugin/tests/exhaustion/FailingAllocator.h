// A replacement of the global operator new and delete for the test
// executables of this folder: it counts the allocations that are alive and,
// when armed, makes one chosen allocation (or that one and every later one)
// throw std::bad_alloc. It lives in the test executable only; every library
// loaded into the process allocates through it.
#pragma once

#include "FailurePlan.h"

#include <cstddef>

namespace Exhaustion {

// Arms the allocator: counting starts at zero and allocation number `nth`
// (1 = the very next) throws std::bad_alloc, as `mode` says.
void Arm(std::size_t nth, FailureMode mode);
// Stops failing.
void Disarm();
// Whether an allocation was refused since the last Arm.
bool Refused();
// The allocations requested since the last Arm.
std::size_t AllocationsSinceArm();
// The allocations made by operator new and not yet released.
long LiveAllocations();

// Arms on construction and disarms on destruction, so that an assertion
// that fails (and allocates) never runs armed.
class ArmedScope {
public:
    ArmedScope(std::size_t nth, FailureMode mode) { Arm(nth, mode); }
    ~ArmedScope() { Disarm(); }
    ArmedScope(const ArmedScope&) = delete;
    ArmedScope& operator=(const ArmedScope&) = delete;
};

}  // namespace Exhaustion
