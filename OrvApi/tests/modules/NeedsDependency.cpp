// A module whose one dependency is missing at run time, so opening it fails
// in the dynamic linker with the missing library's name.
extern "C" int OrvApiTestDependency();

extern "C" __attribute__((visibility("default"))) int OrvApiTestUsesDependency() {
    return OrvApiTestDependency();
}
