/* Opens one module in a process of its own, so that the environment the
   dynamic linker starts with is the test's to set, and prints the status,
   whether the module's and its dependency's code ran, and the reason. A
   second argument sets the signature policy first. */
#include <qApi/qApi.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s MODULE [SIGNATURE-POLICY]\n", argv[0]);
        return 2;
    }
    if (argc == 3) {
        /* A policy that cannot be checked is set all the same; the load says why. */
        qDynamicLib_SetSignaturePolicy(atoi(argv[2]));
    }
    void* library = nullptr;
    const qStatus status = qDynamicLib_Construct(&library, argv[1], qAllocator_Application());
    printf("%s\n%s\n%s\n%s\n", qStatus_Name(status), getenv("QAPI_TEST_MODULE_RAN") ? "module ran" : "module did not run",
           getenv("QAPI_TEST_DEPENDENCY_RAN") ? "dependency ran" : "dependency did not run",
           status == StatusOk ? "" : qError_Reason());
    if (status == StatusOk) {
        xqObject_DestroyImpl(library, 1);
    }
    return 0;
}
