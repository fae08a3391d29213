// An owned file descriptor, closed when it goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace qapi {

// Holds one descriptor number, or -1 for none, and closes it on destruction or when another is
// moved in. Copying is deleted, so ownership passes only by a move, which leaves the source at -1
// with nothing to close.
class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            // The source gives up its number before Reset closes the one held here.
            Reset(std::exchange(other.descriptor_, -1));
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(-1); }

    bool IsOpen() const noexcept { return descriptor_ >= 0; }
    int Get() const noexcept { return descriptor_; }

private:
    void Reset(int descriptor) noexcept {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
        descriptor_ = descriptor;
    }

    int descriptor_ = -1;
};

}  // namespace qapi
