/* A module that needs the marking dependency, directly or through the
   chained library. */
#include <stdlib.h>

#ifdef QAPI_THROUGH_CHAINED
int qApiTrustChained_Value(void);
#define QAPI_NEEDED qApiTrustChained_Value
#else
int qApiTrustDependency_Value(void);
#define QAPI_NEEDED qApiTrustDependency_Value
#endif

__attribute__((constructor)) static void MarkLoaded(void) { setenv("QAPI_TEST_MODULE_RAN", "1", 1); }

__attribute__((visibility("default"))) int qApiTrustNeeds_Value(void) { return QAPI_NEEDED(); }
