// What the fuzz targets share: a check that stops the run with a message,
// and the fuzzer's input taken apart into zero-terminated texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A failed check is a finding: the message names it, abort() makes the
// fuzzer keep the input.
#define FUZZ_CHECK(condition, ...)                                                  \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, \
                         #condition);                                               \
            std::fprintf(stderr, __VA_ARGS__);                                      \
            std::fputc('\n', stderr);                                               \
            std::abort();                                                           \
        }                                                                           \
    } while (false)

namespace Fuzz {

// The input's bytes up to the first NUL, and those after it up to the next.
struct TwoTexts {
    std::string first;
    std::string second;
};

inline TwoTexts SplitAtNul(const std::uint8_t* data, std::size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = all.find('\0');
    if (nul == std::string::npos) {
        return {all, std::string()};
    }
    const std::string rest = all.substr(nul + 1);
    return {all.substr(0, nul), rest.substr(0, rest.find('\0'))};
}

// A buffer of exactly `capacity` bytes at the very end of its own heap
// block, so that AddressSanitizer reports a write of even one byte beyond.
class TightBuffer {
public:
    explicit TightBuffer(std::size_t capacity)
        : capacity_(capacity), bytes_(static_cast<char*>(std::malloc(capacity == 0 ? 1 : capacity))) {
        if (bytes_ == nullptr) {
            std::abort();
        }
        // A zero-capacity buffer still needs a pointer; ASan's malloc(1)
        // leaves the single byte addressable, so poison it by moving past it.
        data_ = capacity == 0 ? bytes_ + 1 : bytes_;
        for (std::size_t i = 0; i < capacity; ++i) {
            bytes_[i] = '#';
        }
    }
    ~TightBuffer() { std::free(bytes_); }
    TightBuffer(const TightBuffer&) = delete;
    TightBuffer& operator=(const TightBuffer&) = delete;

    char* Data() { return data_; }
    std::size_t Capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    char* bytes_;
    char* data_;
};

// The capacities a result of `needed` bytes (its NUL included) is written
// into: every size from 0 up to a little past the fit for short results, and
// for long ones the sizes around the fit and one roomy size.
template <typename Visit>
void ForEveryCapacity(std::size_t needed, Visit&& visit) {
    constexpr std::size_t everySizeUpTo = 64;
    for (std::size_t capacity = 0; capacity <= everySizeUpTo; ++capacity) {
        visit(capacity);
    }
    for (std::size_t capacity = needed > 2 ? needed - 2 : 0; capacity <= needed + 2; ++capacity) {
        if (capacity > everySizeUpTo) {
            visit(capacity);
        }
    }
    visit(needed + 512);
}

}  // namespace Fuzz
