// Which loaded module an address belongs to.
#include "platform/Failure.h"

#include <dlfcn.h>

namespace {

// Two addresses share a module when dladdr reports the same load base for both; a null address, or
// one in no loaded object, has a null base.
const void* ModuleBase(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

}  // namespace

extern "C" qStatus qAddress_SameModule(const void* first, const void* second, int* same) {
    return qapi::Call("qAddress_SameModule", [&] {
        if (same == nullptr) {
            return qapi::Fail(StatusInvalidArgument, "no place for the answer");
        }
        // Tested for null below, since two unknown addresses would otherwise compare equal.
        const void* firstBase = ModuleBase(first);
        *same = firstBase != nullptr && firstBase == ModuleBase(second) ? 1 : 0;
        return StatusOk;
    });
}
