/* A module for the dynamic-library tests. */
#include <stdlib.h>

__attribute__((constructor)) static void MarkLoaded(void) { setenv("QAPI_TEST_MODULE_RAN", "1", 1); }

__attribute__((visibility("default"))) int qApiTestModule_Answer(void) { return 42; }
