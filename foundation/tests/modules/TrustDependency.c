/* A library that a module needs; its constructor leaves a mark, so a test
   can tell whether the load of a module that needs it ran any of its code. */
#include <stdlib.h>

#ifndef QAPI_TEST_DEPENDENCY_MARK
#define QAPI_TEST_DEPENDENCY_MARK "QAPI_TEST_DEPENDENCY_RAN"
#endif

__attribute__((constructor)) static void MarkLoaded(void) { setenv(QAPI_TEST_DEPENDENCY_MARK, "1", 1); }

__attribute__((visibility("default"))) int qApiTrustDependency_Value(void) { return 7; }
