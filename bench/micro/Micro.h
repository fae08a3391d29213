// Shared by the micro-benchmarks: the work sizes, which --smoke shrinks to
// one quick run each so that CI keeps them compiling and running.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct MicroOptions {
    bool smoke = false;
};

const MicroOptions& Options();

// Two sizes, the second ten times the first, to show how the cost grows;
// in smoke mode only the small size, run once.
benchmark::internal::Benchmark* Sized(benchmark::internal::Benchmark* benchmark, long small, long large);

// Ends the benchmark with an error when its last result does not hold what
// it should (`got` of `what`, not `expected`): an empty or short result must
// not pass for a fast one. bench/run fails on such an error.
inline bool Holds(benchmark::State& state, std::size_t got, std::size_t expected, const char* what) {
    if (got == expected) {
        return true;
    }
    state.SkipWithError((std::to_string(got) + " " + what + ", not " + std::to_string(expected)).c_str());
    return false;
}

void RegisterRegistryBenchmarks();
void RegisterDiscoveryBenchmarks();

}  // namespace bench
