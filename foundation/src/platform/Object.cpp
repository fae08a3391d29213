// Reference counting, destruction and the application allocator.
#include "platform/Object.h"

#include <cstdlib>

namespace qapi {
namespace {

void* AllocateWithMalloc(qAllocator*, std::size_t size) { return std::malloc(size); }
void ReleaseWithFree(qAllocator*, void* memory) { std::free(memory); }

qAllocator applicationAllocator{AllocateWithMalloc, ReleaseWithFree};

}  // namespace

qStatus Object::Release(Object* object, int dispose) noexcept {
    // fetch_sub gives the count from before the drop, so 1 marks the last reference. The release
    // half publishes this thread's writes and the acquire half lets the last holder see everyone's
    // before it closes the object.
    if (object->references_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return StatusOk;
    }
    // Both are read out first, because destroy ends the object's lifetime and its fields must not
    // be read after that.
    const ObjectOps* ops = object->ops_;
    qAllocator* allocator = object->allocator_;
    // Close needs a live object, so it runs before destroy. A failed close is only reported: the
    // object is destroyed and its memory given back all the same.
    const qStatus status = ops->close(object, dispose);
    ops->destroy(object);
    allocator->release(allocator, object);
    return status;
}

Outcome CheckAllocator(qAllocator* allocator) {
    if (allocator == nullptr) {
        return Refuse(StatusInvalidArgument, "no allocator");
    }
    if (allocator->allocate == nullptr || allocator->release == nullptr) {
        return Refuse(StatusInvalidArgument, "the allocator lacks its allocate or release function");
    }
    return {};
}

}  // namespace qapi

extern "C" qAllocator* qAllocator_Application(void) { return &qapi::applicationAllocator; }

extern "C" void xqObject_AddRef(void* object) {
    // A null or foreign handle is ignored, since there is no status to return.
    if (auto* live = static_cast<qapi::Object*>(object); live != nullptr && live->IsObject()) {
        live->AddRef();
    }
}

// Not run through Call: an injected fault still releases the object, because
// callers drop their handle whatever the status.
extern "C" qStatus xqObject_DestroyImpl(void* object, int dispose) {
    using namespace qapi;
    const std::optional<qStatus> injected =
        AnyFaultArmed() ? TakeFault("xqObject_DestroyImpl") : std::nullopt;
    auto* live = static_cast<Object*>(object);
    // Kept in a local because Release may free the object. After it, `live` may only be compared
    // with null, not read through.
    const bool valid = live != nullptr && live->IsObject();
    const qStatus status = valid ? Object::Release(live, dispose) : StatusInvalidArgument;
    if (injected) {
        if (*injected == StatusOk) {
            ClearFailure();
            return StatusOk;
        }
        return Fail(*injected, "injected fault");
    }
    if (!valid) {
        return Fail(StatusInvalidArgument, live == nullptr ? "no object" : "not a foundation object");
    }
    if (status == StatusOk) {
        ClearFailure();
    }
    return status;
}
