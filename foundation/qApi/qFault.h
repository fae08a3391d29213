// Test-only fault switch of the foundation library: makes a named foundation
// function return a chosen status, so that every failure path of a caller can
// be driven from a test. Production code never calls these.
#pragma once

#include <qApi/qApi.h>

extern "C" {

// The `nth` next call (1 = the very next) of the foundation function named
// `function` (e.g. "qDirectory_ListFiles") returns `status` instead of doing
// its work, keeping the reason "injected fault". xqObject_DestroyImpl still
// releases the object, since its callers drop the object whatever the status.
// Arming a function again replaces its earlier fault; `nth` below 1 disarms
// it. Calls on every thread count. Only functions that return a status can be
// armed; any other name (a typo, qStrEquals) arms nothing and keeps
// StatusInvalidArgument with a reason as the calling thread's failure.
QAPI_EXPORT void qFault_Set(const char* function, int nth, qStatus status);
// Disarms every fault.
QAPI_EXPORT void qFault_Clear(void);

}  // extern "C"
