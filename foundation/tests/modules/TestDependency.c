/* The dependency whose recorded name is a file that is never installed. */
__attribute__((visibility("default"))) int qApiTestDependency_Value(void) { return 7; }
