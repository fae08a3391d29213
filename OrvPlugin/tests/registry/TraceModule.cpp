// A module that tells its host when the dynamic linker unloads it, so that a
// test sees the moment a handle really closed it.

namespace {

using UnloadCallback = void (*)(void* context);

UnloadCallback unloadCallback = nullptr;
void* unloadContext = nullptr;

__attribute__((destructor)) void ReportUnload() {
    if (unloadCallback != nullptr) {
        unloadCallback(unloadContext);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void TraceModule_OnUnload(UnloadCallback callback, void* context) {
    unloadCallback = callback;
    unloadContext = context;
}
