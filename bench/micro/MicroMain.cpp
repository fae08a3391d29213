// Micro-benchmarks of the library's paths whose cost grows with the work.
// Log records go to a sink that drops them, so what is measured is the
// library's own work, formatting included, and not the terminal's.
#include "Micro.h"

#include <OrvApi/Logging.h>

#include <cstring>

namespace bench {

namespace {

MicroOptions options;

}  // namespace

const MicroOptions& Options() {
    return options;
}

benchmark::internal::Benchmark* Sized(benchmark::internal::Benchmark* benchmark, long small, long large) {
    if (options.smoke) {
        return benchmark->Arg(small / 100 > 0 ? small / 100 : 1)->Iterations(1);
    }
    return benchmark->Arg(small)->Arg(large)->Complexity(benchmark::oN);
}

}  // namespace bench

int main(int argc, char** argv) {
    // --smoke is ours; everything else goes to Google Benchmark.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            bench::options.smoke = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;

    Orv::Logging::SetSink([](const Orv::Logging::Record&) {});
    bench::RegisterRegistryBenchmarks();
    bench::RegisterDiscoveryBenchmarks();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
