/* A library between a module and the marking dependency, with a run path of
   its own. */
int qApiTrustDependency_Value(void);

__attribute__((visibility("default"))) int qApiTrustChained_Value(void) { return qApiTrustDependency_Value() + 1; }
