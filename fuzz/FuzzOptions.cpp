// Sanitizer defaults for every fuzz target.
//
// With the shared sanitizer runtime, clang links libFuzzer's C++ library
// ahead of the runtime, which AddressSanitizer would refuse at start-up; the
// runtime is still loaded before anything runs, so the order is harmless.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "verify_asan_link_order=0:detect_leaks=1";
}
