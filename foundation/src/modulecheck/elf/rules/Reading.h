// How the rules read a module file: bounded windows of its bytes, the
// records in them, the short lists they keep, and what a step found wrong.
#pragma once

#include "modulecheck/elf/ElfRules.h"
#include "modulecheck/elf/rules/Rules.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the rules read the file's little-endian fields as this host's own");

namespace qapi {
namespace elfrules {

using Wide = unsigned long long;

std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Why `what` cannot be read: errno `error`, 0 when the file ended, or Windows::scattered.
std::string ReadFailure(const char* what, int error);

// A refusal under `rule`: `text`, its message filled in, ending in the
// rule's id.
std::string NameRule(const Rule& rule, std::string text);
inline std::string NameRule(const Rule& rule) { return NameRule(rule, rule.message); }

// REFUSE(rules::x, arguments...): the refusal under rules::x, its message
// filled in with the arguments (checked against it as a printf format).
#define REFUSE(rule, ...) ::qapi::elfrules::NameRule(rule, ::qapi::elfrules::Text((rule).message, __VA_ARGS__))

// What a step of the check found wrong, or nothing. Nothing is a null
// pointer, one word to make, test and drop, where an empty string takes
// several; the steps pass it on at every call, and mostly it is nothing.
class Problem {
public:
    Problem() = default;
    // An empty text is no problem.
    Problem(std::string text)
        : text_(text.empty() ? nullptr : std::make_unique<std::string>(std::move(text))) {}
    Problem(const char* text) : Problem(std::string(text)) {}

    explicit operator bool() const { return text_ != nullptr; }
    std::string Reason() && { return std::move(*text_); }

private:
    std::unique_ptr<std::string> text_;
};

// [start, start + size) lies within [low, high), without overflow.
inline bool Within(std::uint64_t start, std::uint64_t size, std::uint64_t low, std::uint64_t high) {
    return start >= low && start <= high && size <= high - start;
}

inline bool PowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// ---- Reading ----

// The file's bytes in a few windows, each read with one pread: the tables a
// linker writes sit together, so one window mostly holds them all. Pointers
// handed out stay valid for the reading's lifetime.
// The window buffers a thread keeps from one check to the next, so that a
// large module's tables are read into memory that is paged in already
// rather than into fresh pages for every file of a LoadAll.
class KeptBuffers {
public:
    // This thread's, or null while a check of this thread holds them.
    static KeptBuffers* Acquire() noexcept;
    // The check's `index`th buffer, of at least `size` bytes.
    unsigned char* Get(std::size_t index, std::size_t size);
    // After the check: keeps them up to a bound.
    void Release() noexcept;

private:
    struct Buffer {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size = 0;
    };
    std::vector<Buffer> buffers_;
    bool inUse_ = false;
};

class Windows {
public:
    Windows(const FileReader& file, std::uint64_t fileSize, const unsigned char* start, std::size_t startSize)
        : file_(file), fileSize_(fileSize), start_(start), startSize_(startSize) {}
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;
    ~Windows() {
        if (kept_ != nullptr) {
            kept_->Release();
        }
    }

    // The `size` bytes at `offset`, which the caller has found inside the
    // file; null with error() set when they cannot be read.
    const unsigned char* At(std::uint64_t offset, std::uint64_t size) {
        if (const unsigned char* bytes = Held(offset, size)) {
            return bytes;
        }
        return Read(offset, size);
    }

    // The bytes when a window already holds them, else null: inline, as
    // most tables are found there.
    const unsigned char* Held(std::uint64_t offset, std::uint64_t size) const {
        if (Within(offset, size, 0, startSize_)) {
            return start_ + offset;
        }
        for (std::size_t i = 0; i < used_; ++i) {
            if (Within(offset, size, windows_[i].offset, windows_[i].offset + windows_[i].size)) {
                return windows_[i].bytes + (offset - windows_[i].offset);
            }
        }
        return nullptr;
    }

    // The bytes at `offset` that a window already holds, up to `size` of
    // them, their number in `held`; null and 0 when none.
    const unsigned char* HeldPart(std::uint64_t offset, std::uint64_t size, std::uint64_t& held) const {
        const auto part = [&](std::uint64_t low, std::uint64_t high, const unsigned char* bytes) {
            held = high - offset < size ? high - offset : size;
            return bytes + (offset - low);
        };
        if (offset < startSize_) {
            return part(0, startSize_, start_);
        }
        for (std::size_t i = 0; i < used_; ++i) {
            if (offset >= windows_[i].offset && offset - windows_[i].offset < windows_[i].size) {
                return part(windows_[i].offset, windows_[i].offset + windows_[i].size, windows_[i].bytes);
            }
        }
        held = 0;
        return nullptr;
    }

    // A new window holding the bytes, read from the file.
    __attribute__((noinline)) const unsigned char* Read(std::uint64_t offset, std::uint64_t size) {
        if (used_ == windows_.size()) {
            error_ = scattered;
            return nullptr;
        }
        if (!Within(offset, size, 0, fileSize_)) {
            error_ = 0;
            return nullptr;
        }
        // From the page holding the start: a table's neighbours before it
        // (the init arrays before the dynamic section) come along.
        const std::uint64_t windowStart = offset & ~std::uint64_t{0xfff};
        const std::uint64_t room = used_ == 0 ? firstWindowBytes : used_ == 1 ? secondWindowBytes : windowBytes;
        const std::uint64_t want = size + (offset - windowStart) > room ? size + (offset - windowStart) : room;
        const std::uint64_t length = want < fileSize_ - windowStart ? want : fileSize_ - windowStart;
        Window& window = windows_[used_];
        unsigned char* bytes = used_ == 0 ? firstWindow_.data() : used_ == 1 ? secondWindow_.data() : nullptr;
        if (bytes == nullptr || length > room) {
            bytes = OwnedWindow(static_cast<std::size_t>(length));
        }
        window.bytes = bytes;
        window.offset = windowStart;
        window.size = length;
        // A file that shrank may still hold the part asked for.
        if (!file_.ReadAt(bytes, static_cast<std::size_t>(length), windowStart)) {
            window.offset = offset;
            window.size = size;
            if (!file_.ReadAt(bytes, static_cast<std::size_t>(size), offset)) {
                error_ = errno;
                return nullptr;
            }
        }
        ++used_;
        return window.bytes + (offset - window.offset);
    }

    // A buffer for a window that does not fit the inline ones.
    unsigned char* OwnedWindow(std::size_t length) {
        if (ownedCount_ == 0) {
            kept_ = KeptBuffers::Acquire();
        }
        if (kept_ != nullptr) {
            return kept_->Get(ownedCount_++, length);
        }
        ++ownedCount_;
        // Owned before the list grows, which may throw.
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]);
        unsigned char* bytes = buffer.get();
        owned_.push_back(std::move(buffer));
        return bytes;
    }

    const unsigned char* Start() const { return start_; }
    std::size_t StartSize() const { return startSize_; }

    // errno of the failed read, 0 when the file ended, or `scattered`.
    int Error() const { return error_; }
    static constexpr int scattered = -1;

private:
    // Only the first used_ are set, and only they are read.
    struct Window {
        std::uint64_t offset;
        std::uint64_t size;
        const unsigned char* bytes;
    };
    static constexpr std::uint64_t windowBytes = 8192;
    // The first window mostly starts at the data segment's page; in a small
    // module it reaches the section headers at the end of the file too.
    static constexpr std::uint64_t firstWindowBytes = 12288;
    static constexpr std::uint64_t secondWindowBytes = 4096;

    const FileReader& file_;
    std::uint64_t fileSize_;
    const unsigned char* start_;
    std::size_t startSize_;
    // More than a linker's layout ever needs; the first two on the stack
    // (the data segment's start and, in a small module, the section headers
    // too; then what the first did not reach).
    std::array<Window, 12> windows_;
    std::array<unsigned char, firstWindowBytes> firstWindow_;
    std::array<unsigned char, secondWindowBytes> secondWindow_;
    // Windows that do not fit the inline ones: this thread's kept buffers,
    // or, should a check of this thread hold them, buffers of its own.
    KeptBuffers* kept_ = nullptr;
    std::size_t ownedCount_ = 0;
    std::vector<std::unique_ptr<unsigned char[]>> owned_;
    std::size_t used_ = 0;
    int error_ = 0;
};

template <typename Record>
Record Load(const unsigned char* bytes) {
    Record record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

// A short list on the stack, all of it on the heap once it grows past N, so
// that its items lie together either way. It points at its own items, so it
// stays where it was made.
template <typename T, std::size_t N>
class ShortList {
public:
    ShortList() = default;
    ShortList(const ShortList&) = delete;
    ShortList& operator=(const ShortList&) = delete;

    void Add(const T& item) {
        if (count_ < N) {
            inline_[count_] = item;
        } else {
            AddToHeap(item);
        }
        ++count_;
    }
    std::size_t Size() const { return count_; }
    const T* Data() const { return items_; }
    T* Data() { return items_; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T& operator[](std::size_t i) { return items_[i]; }

private:
    void AddToHeap(const T& item) {
        if (count_ == N) {
            more_.assign(inline_.begin(), inline_.end());
        }
        more_.push_back(item);
        items_ = more_.data();
    }

    // Written by Add before any read, so left unset.
    std::array<T, N> inline_;
    T* items_ = inline_.data();
    std::vector<T> more_;
    std::size_t count_ = 0;
};

}  // namespace elfrules
}  // namespace qapi
