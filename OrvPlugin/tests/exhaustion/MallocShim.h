// A replacement of the C library's malloc family for the load sweep's test
// executable: every allocation of the process (the library's, the
// foundation's, the dynamic linker's, libcrypto's, operator new's) passes
// through it, is counted, and when armed one chosen allocation (or that one
// and every later one) fails as malloc fails, with a null result and ENOMEM.
// The sanitizers replace malloc themselves; a build with them has no shim
// (Active() is false).
#pragma once

#include "FailurePlan.h"

#include <cstddef>

namespace MallocShim {

using Exhaustion::FailureMode;

// A call stack: up to MaxFrames callers, innermost first, each as
// "<object file name> <nearest exported symbol>".
struct Frames {
    static constexpr std::size_t MaxFrames = 24;
    static constexpr std::size_t FrameText = 128;
    std::size_t frames = 0;
    char where[MaxFrames][FrameText];
};

bool Active();
// Counting starts at zero; allocation number `nth` (1 = the next) fails,
// and where the first failed one was made is kept in `refusal` (may be null).
void Arm(std::size_t nth, FailureMode mode, Frames* refusal);
void Disarm();
bool Refused();
// Allocations requested since the last Arm.
std::size_t Requested();
// Blocks and bytes allocated and not yet released.
long LiveBlocks();
long long LiveBytes();
// The calls that led to the caller of KeepFrames, the innermost `skip` left
// out, after `first` (addresses named before them, such as where a fault
// came from, when a signal handler's walk cannot see past its frame).
void KeepFrames(Frames& frames, int skip, void* const* first = nullptr, std::size_t firstCount = 0);
// Loads what the stack walk needs, so that no walk allocates.
void PrepareStackWalk();

}  // namespace MallocShim
