// A library that a test module needs but that the dynamic linker cannot find
// at run time: it is built into a folder that no search path names.
extern "C" __attribute__((visibility("default"))) int OrvApiTestDependency() {
    return 7;
}
