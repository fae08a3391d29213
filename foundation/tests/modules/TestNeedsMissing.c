/* A module that needs a library the dynamic linker cannot find. */
int qApiTestDependency_Value(void);

__attribute__((visibility("default"))) int qApiTestNeedsMissing_Value(void) { return qApiTestDependency_Value(); }
