// How the rules read a module file: the records in its bytes, the short
// lists they keep, and what a step found wrong.
#pragma once

#include "modulecheck/elf/ElfRules.h"
#include "modulecheck/elf/rules/Rules.h"

#include <array>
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

// The refusal of a table, `what`, whose bytes cannot be read, and `why`.
std::string ReadFailure(const char* what, const std::string& why);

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
    Problem(Error error) : Problem(std::move(error.reason)) {}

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
