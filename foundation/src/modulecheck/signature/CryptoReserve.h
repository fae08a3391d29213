// Memory for libcrypto's one-time set-up that an exhausted heap cannot take
// away. libcrypto sets up its process-wide state once and keeps a failure
// of it for good: a lock or a table that could not be allocated then makes
// every later check fail, or crash on the null lock. So while the set-up
// runs, an allocation the heap refuses is carved from a reserve mapped
// beforehand; a reserve that cannot be mapped is a failure reported before
// libcrypto has kept anything.
#pragma once

#include <openssl/crypto.h>

namespace qapi::crypto {

// Routes libcrypto's allocations through the reserve's functions, given
// its CRYPTO_set_mem_functions, and keeps them mapped for the process.
// When libcrypto has allocated already (a host that loaded it first), they
// cannot be routed, and its set-up has no reserve. False only when they
// could not be kept mapped, for want of memory: nothing was routed.
bool RouteAllocations(decltype(&CRYPTO_set_mem_functions) install);

// While one lives, an allocation of libcrypto's that the heap refuses is
// taken from the reserve. Not nested; Load's lock keeps it to one thread.
class ReserveWindow {
public:
    ReserveWindow();
    ~ReserveWindow();
    ReserveWindow(const ReserveWindow&) = delete;
    ReserveWindow& operator=(const ReserveWindow&) = delete;

    // False when the reserve could not be mapped: memory is short.
    bool Ready() const noexcept { return ready_; }

private:
    bool ready_ = false;
};

// The set-up went through: no reserve is needed again, and what it did not
// hand out goes back to the system.
void ReleaseReserve() noexcept;

}  // namespace qapi::crypto
