// Builds one indented JSON document. The writer tracks nesting, so commas
// and indentation are always right; a misuse (a value where a key belongs,
// a document left open) is a programming error and throws std::logic_error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Inspect {

class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    // Inside an object: the key of the next value.
    JsonWriter& Key(std::string_view key);

    JsonWriter& String(std::string_view text);
    JsonWriter& Integer(std::int64_t value);
    JsonWriter& Unsigned(std::uint64_t value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    // Key and value in one call.
    template <typename Value>
    JsonWriter& Field(std::string_view key, const Value& value) {
        Key(key);
        return Write(value);
    }

    // The finished document, ending in a new line.
    std::string Finish();

private:
    struct Level {
        bool isObject;
        bool empty;
    };

    JsonWriter& Write(std::string_view text) { return String(text); }
    JsonWriter& Write(const std::string& text) { return String(text); }
    JsonWriter& Write(const char* text) { return String(text); }
    JsonWriter& Write(bool value) { return Bool(value); }
    JsonWriter& Write(int value) { return Integer(value); }
    JsonWriter& Write(long value) { return Integer(value); }
    JsonWriter& Write(long long value) { return Integer(value); }
    JsonWriter& Write(unsigned value) { return Unsigned(value); }
    JsonWriter& Write(unsigned long value) { return Unsigned(value); }
    JsonWriter& Write(unsigned long long value) { return Unsigned(value); }

    void BeforeValue();
    void NewLine();
    JsonWriter& Close(bool isObject, char bracket);

    std::string out_;
    std::vector<Level> levels_;
    bool keyPending_ = false;
    bool done_ = false;
};

}  // namespace Inspect
