/* Opens one module in a process of its own, so that the environment the
   dynamic linker starts with is the test's to set, and prints the status,
   whether the module's and its dependency's code ran, the reason, and
   whether the process runs in secure mode (AT_SECURE). */
#include <qApi/qApi.h>

#include <sys/auxv.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The linker takes LD_LIBRARY_PATH out of a secure process's environment as
// it starts. With QAPI_TEST_PUT_BACK_LIBRARY_PATH set, the program puts it
// back before any library's initializer runs, as a host may do: what the
// library then reads is a path the linker never searched.
void PutBackLibraryPath() {
    if (const char* value = getenv("QAPI_TEST_PUT_BACK_LIBRARY_PATH")) {
        setenv("LD_LIBRARY_PATH", value, 1);
    }
}

__attribute__((section(".preinit_array"), used)) void (*putBackLibraryPath)() = PutBackLibraryPath;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    void* library = nullptr;
    const qStatus status = qDynamicLib_Construct(&library, argv[1], qAllocator_Application());
    printf("%s\n%s\n%s\n%s\n%s\n", qStatus_Name(status),
           getenv("QAPI_TEST_MODULE_RAN") ? "module ran" : "module did not run",
           getenv("QAPI_TEST_DEPENDENCY_RAN") ? "dependency ran" : "dependency did not run",
           status == StatusOk ? "" : qError_Reason(), getauxval(AT_SECURE) != 0 ? "secure" : "not secure");
    if (status == StatusOk) {
        xqObject_DestroyImpl(library, 1);
    }
    return 0;
}
