// A plain shared library without plugin entry points: what an early plugin
// is, and what Load refuses.
extern "C" __attribute__((visibility("default"))) int FixtureLibrary_Answer() {
    return 42;
}
