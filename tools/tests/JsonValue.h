// A strict JSON reader for the tests (RFC 8259): anything the inspector
// prints with --json must parse here, or the test fails with the position.
// Independent of the writer, so that a fault in one is not mirrored by the
// other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace JsonTest {

class Value {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;                      // strings, decoded to UTF-8
    std::vector<Value> items;              // arrays
    std::map<std::string, Value> members;  // objects

    bool IsNull() const { return kind == Kind::Null; }
    // Throw std::runtime_error naming what was expected, so a test that
    // navigates a wrong document fails with a message, not a crash.
    const Value& operator[](const std::string& key) const;
    const Value& operator[](std::size_t index) const;
    bool Has(const std::string& key) const;
    std::size_t Size() const;
    const std::string& Str() const;
    long long Int() const;
    bool Bool() const;
};

// Throws std::runtime_error with the byte offset of the first fault.
Value Parse(std::string_view document);

}  // namespace JsonTest
