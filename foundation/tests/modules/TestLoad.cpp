/* Opens one module in a process of its own, so that the environment the
   dynamic linker starts with is the test's to set, and prints the status,
   whether the module's and its dependency's code ran, the reason, and
   whether the process runs in secure mode (AT_SECURE). The signature
   policy QAPI_TEST_SIGNATURE_POLICY names, when set, is set first.

   Built with QAPI_TEST_LATE_LIBRARY (the library's path), it is not linked
   with the library: it first sets LD_LIBRARY_PATH to the value of
   QAPI_TEST_PUT_BACK_LIBRARY_PATH, when that is set, and then opens the
   library, as a host that loads it late may do. In a secure process the
   linker has taken LD_LIBRARY_PATH out of the environment as it started, so
   what the library then reads is a path the linker never searches. With
   QAPI_TEST_UNLOAD_LIBRARY set, it closes the library again before it
   returns, as a host that unloads what it loaded late does. */
#include <qApi/qApi.h>

#include <dlfcn.h>
#include <sys/auxv.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Library {
    decltype(&qDynamicLib_Construct) construct;
    decltype(&qAllocator_Application) allocator;
    decltype(&qStatus_Name) statusName;
    decltype(&qError_Reason) reason;
    decltype(&xqObject_DestroyImpl) destroy;
    decltype(&qDynamicLib_SetSignaturePolicy) setPolicy;
};

void* opened = nullptr;  // the library, when this program opened it

#ifdef QAPI_TEST_LATE_LIBRARY
template <typename Function>
bool Find(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

bool Open(Library& library) {
    if (const char* value = getenv("QAPI_TEST_PUT_BACK_LIBRARY_PATH")) {
        setenv("LD_LIBRARY_PATH", value, 1);
    }
    void* handle = dlopen(QAPI_TEST_LATE_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        fprintf(stderr, "cannot open %s: %s\n", QAPI_TEST_LATE_LIBRARY, dlerror());
        return false;
    }
    opened = handle;
    return Find(handle, "qDynamicLib_Construct", library.construct) &&
           Find(handle, "qAllocator_Application", library.allocator) &&
           Find(handle, "qStatus_Name", library.statusName) && Find(handle, "qError_Reason", library.reason) &&
           Find(handle, "xqObject_DestroyImpl", library.destroy) &&
           Find(handle, "qDynamicLib_SetSignaturePolicy", library.setPolicy);
}
#else
bool Open(Library& library) {
    library = {&qDynamicLib_Construct, &qAllocator_Application, &qStatus_Name, &qError_Reason,
               &xqObject_DestroyImpl, &qDynamicLib_SetSignaturePolicy};
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    Library qapi{};
    if (!Open(qapi)) {
        fprintf(stderr, "%s: the library's functions cannot be found\n", argv[0]);
        return 1;
    }
    if (const char* policy = getenv("QAPI_TEST_SIGNATURE_POLICY")) {
        // A policy that cannot be checked is set all the same; the load says why.
        qapi.setPolicy(atoi(policy));
    }
    void* library = nullptr;
    const qStatus status = qapi.construct(&library, argv[1], qapi.allocator());
    printf("%s\n%s\n%s\n%s\n%s\n", qapi.statusName(status),
           getenv("QAPI_TEST_MODULE_RAN") ? "module ran" : "module did not run",
           getenv("QAPI_TEST_DEPENDENCY_RAN") ? "dependency ran" : "dependency did not run",
           status == StatusOk ? "" : qapi.reason(), getauxval(AT_SECURE) != 0 ? "secure" : "not secure");
    // The report reaches the test even if the process ends otherwise than
    // by returning from main.
    fflush(stdout);
    if (status == StatusOk) {
        qapi.destroy(library, 1);
    }
    if (getenv("QAPI_TEST_UNLOAD_LIBRARY") != nullptr && opened != nullptr) {
        dlclose(opened);
    }
    return 0;
}
