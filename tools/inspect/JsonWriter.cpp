/*
 * Appends JSON text to one string while a stack of open levels decides where commas, line breaks
 * and indentation go. Each value first passes through BeforeValue, which checks that a value may
 * stand there; inside an object, Key must come before it. The document is done once a value or a
 * closing bracket leaves the stack empty, and only then does Finish hand it out.
 */
#include "JsonWriter.h"

#include "Utf8Text.h"

#include <stdexcept>

namespace Inspect {

void JsonWriter::NewLine() {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
}

// In an array this places the comma and the line break; in an object it only uses up the pending
// key. At the top level nothing is placed.
void JsonWriter::BeforeValue() {
    if (done_) {
        throw std::logic_error("JsonWriter: a second value after the document");
    }
    if (levels_.empty()) {
        return;
    }
    Level& level = levels_.back();
    if (level.isObject) {
        if (!keyPending_) {
            throw std::logic_error("JsonWriter: an object member without a key");
        }
        keyPending_ = false;
        return;  // Key() already placed the comma and the indentation
    }
    if (!level.empty) {
        out_ += ',';
    }
    level.empty = false;
    NewLine();
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    if (levels_.empty() || !levels_.back().isObject || keyPending_) {
        throw std::logic_error("JsonWriter: a key outside an object or after another key");
    }
    Level& level = levels_.back();
    if (!level.empty) {
        out_ += ',';
    }
    // The level counts as filled before the value arrives; Close rejects a key left without one.
    level.empty = false;
    NewLine();
    out_ += JsonQuoted(key);
    out_ += ": ";
    keyPending_ = true;
    return *this;
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    out_ += '{';
    levels_.push_back({true, true});
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    out_ += '[';
    levels_.push_back({false, true});
    return *this;
}

JsonWriter& JsonWriter::Close(bool isObject, char bracket) {
    if (levels_.empty() || levels_.back().isObject != isObject || keyPending_) {
        throw std::logic_error("JsonWriter: a closing bracket that matches nothing open");
    }
    // The flag is saved before the pop, and the line break comes after it, so the bracket gets the
    // outer level's indentation. An empty array stays on one line as [].
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty) {
        NewLine();
    }
    out_ += bracket;
    done_ = levels_.empty();
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    return Close(true, '}');
}

JsonWriter& JsonWriter::EndArray() {
    return Close(false, ']');
}

JsonWriter& JsonWriter::String(std::string_view text) {
    BeforeValue();
    out_ += JsonQuoted(text);
    done_ = levels_.empty();
    return *this;
}

JsonWriter& JsonWriter::Integer(std::int64_t value) {
    BeforeValue();
    out_ += std::to_string(value);
    done_ = levels_.empty();
    return *this;
}

JsonWriter& JsonWriter::Unsigned(std::uint64_t value) {
    BeforeValue();
    out_ += std::to_string(value);
    done_ = levels_.empty();
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ += value ? "true" : "false";
    done_ = levels_.empty();
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
    done_ = levels_.empty();
    return *this;
}

std::string JsonWriter::Finish() {
    if (!done_) {
        throw std::logic_error("JsonWriter: the document is not complete");
    }
    // Returns a copy and leaves the writer unchanged, so a repeated call gives the same text.
    return out_ + '\n';
}

}  // namespace Inspect
