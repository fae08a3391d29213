// Shared by the micro-benchmarks: the work sizes, which --smoke shrinks to
// one quick run each so that CI keeps them compiling and running.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace bench {

struct MicroOptions {
    bool smoke = false;
};

const MicroOptions& Options();

// Two sizes, the second ten times the first, to show how the cost grows;
// in smoke mode only the small size, run once.
benchmark::internal::Benchmark* Sized(benchmark::internal::Benchmark* benchmark, long small, long large);

void RegisterRegistryBenchmarks();
void RegisterDiscoveryBenchmarks();

}  // namespace bench
