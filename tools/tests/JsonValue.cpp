/*
 * Turns JSON text into a tree of Value nodes and gives checked access to it. Parse sets up one
 * Reader, whose recursive descent moves a single shared offset forward: ReadValue picks a branch
 * from the next character, and the object and array readers call it again for their children. The
 * first fault throws, so a caller gets a whole tree or none. The Value accessors then test a
 * node's kind before they use the field that belongs to it, and throw on a mismatch.
 */
#include "JsonValue.h"

#include <cmath>
#include <cstdlib>

namespace JsonTest {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Only whitespace may follow the top-level value: "1 2" reads the 1, skips to offset 2 and
    // fails there. An empty document fails earlier, in ReadNumber, with "expected a value".
    Value Document() {
        Value value = ReadValue(0);
        SkipSpace();
        if (position_ != text_.size()) {
            Fail("text after the document");
        }
        return value;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at byte " + std::to_string(position_));
    }

    void SkipSpace() {
        while (position_ < text_.size() &&
               (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\n' ||
                text_[position_] == '\r')) {
            ++position_;
        }
    }

    // The end of input reads as NUL. No token starts with NUL, so callers can test the next
    // character without a bounds check of their own.
    char Peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }

    void Expect(char c) {
        if (Peek() != c) {
            Fail(std::string("expected '") + c + "'");
        }
        ++position_;
    }

    // substr clamps at the end of the text, so a cut-off "tru" compares unequal. What follows the
    // word is left to the caller: "truex" passes here and fails at the next token.
    void Literal(std::string_view word) {
        if (text_.substr(position_, word.size()) != word) {
            Fail("bad literal");
        }
        position_ += word.size();
    }

    Value ReadValue(int depth) {
        // Bounds the recursion, and so the stack. The outermost value has depth 0, so 201 nested
        // arrays are accepted, but a value inside the innermost one is at depth 201 and fails.
        if (depth > 200) {
            Fail("nesting too deep");
        }
        SkipSpace();
        Value value;
        switch (Peek()) {
        case '{':
            value.kind = Value::Kind::Object;
            ReadObject(value, depth);
            break;
        case '[':
            value.kind = Value::Kind::Array;
            ReadArray(value, depth);
            break;
        case '"':
            value.kind = Value::Kind::String;
            value.text = ReadString();
            break;
        case 't':
            Literal("true");
            value.kind = Value::Kind::Bool;
            value.boolean = true;
            break;
        case 'f':
            Literal("false");
            value.kind = Value::Kind::Bool;
            // boolean keeps its default of false here, just as null below keeps the default kind.
            break;
        case 'n':
            Literal("null");
            break;
        // Everything else goes to ReadNumber, which also rejects stray characters and the end of
        // input.
        default:
            value.kind = Value::Kind::Number;
            value.number = ReadNumber();
            break;
        }
        return value;
    }

    void ReadObject(Value& value, int depth) {
        Expect('{');
        SkipSpace();
        // The empty object is settled before the loop because the loop demands a key each time
        // round. That is also what rejects a trailing comma: after the comma in {"a":1,}
        // ReadString wants a quote and finds the brace.
        if (Peek() == '}') {
            ++position_;
            return;
        }
        while (true) {
            SkipSpace();
            const std::string key = ReadString();
            if (value.members.count(key) != 0) {
                Fail("duplicate key '" + key + "'");
            }
            SkipSpace();
            Expect(':');
            value.members.emplace(key, ReadValue(depth + 1));
            SkipSpace();
            if (Peek() == ',') {
                ++position_;
                continue;
            }
            Expect('}');
            return;
        }
    }

    void ReadArray(Value& value, int depth) {
        Expect('[');
        SkipSpace();
        if (Peek() == ']') {
            ++position_;
            return;
        }
        while (true) {
            // After a comma a value is required, so in "[1,]" the bracket reaches ReadNumber and
            // fails.
            value.items.push_back(ReadValue(depth + 1));
            SkipSpace();
            if (Peek() == ',') {
                ++position_;
                continue;
            }
            Expect(']');
            return;
        }
    }

    // The grammar is checked by hand because strtod accepts more than JSON does, such as
    // hexadecimal, "inf" or a leading plus. A leading zero ends the integer part: "01" yields 0,
    // and the caller then trips over the 1.
    double ReadNumber() {
        const std::size_t begin = position_;
        if (Peek() == '-') {
            ++position_;
        }
        if (Peek() == '0') {
            ++position_;
        } else if (Peek() >= '1' && Peek() <= '9') {
            while (Peek() >= '0' && Peek() <= '9') {
                ++position_;
            }
        } else {
            Fail("expected a value");
        }
        if (Peek() == '.') {
            ++position_;
            if (!(Peek() >= '0' && Peek() <= '9')) {
                Fail("digits after '.'");
            }
            while (Peek() >= '0' && Peek() <= '9') {
                ++position_;
            }
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++position_;
            if (Peek() == '+' || Peek() == '-') {
                ++position_;
            }
            if (!(Peek() >= '0' && Peek() <= '9')) {
                Fail("digits in the exponent");
            }
            while (Peek() >= '0' && Peek() <= '9') {
                ++position_;
            }
        }
        // The copy supplies the terminating NUL that strtod needs and a string_view does not
        // promise.
        return std::strtod(std::string(text_.substr(begin, position_ - begin)).c_str(), nullptr);
    }

    // Reads four hex digits, highest first, so "00e9" gives 0xE9 and the result never exceeds
    // 0xFFFF. The end of input reads as NUL, which is no digit, and fails.
    unsigned Hex4() {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = Peek();
            ++position_;
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                Fail("bad \\u escape");
            }
        }
        return value;
    }

    // The lead byte carries the length and the top bits, each later byte six more: 0xE9 becomes
    // 0xC3 0xA9. The caller has already ruled out lone surrogates, and a combined pair cannot
    // exceed 0x10FFFF.
    static void AppendUtf8(std::string& out, unsigned codePoint) {
        if (codePoint < 0x80) {
            out += static_cast<char>(codePoint);
        } else if (codePoint < 0x800) {
            out += static_cast<char>(0xC0 | (codePoint >> 6));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            out += static_cast<char>(0xE0 | (codePoint >> 12));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (codePoint >> 18));
            out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
    }

    // Raw bytes must be well-formed UTF-8 (a document is UTF-8 text).
    void CopyUtf8(std::string& out) {
        // Past the end this gives 0, which is below every permitted continuation byte, so a
        // truncated sequence fails like a malformed one.
        const auto byte = [&](std::size_t offset) {
            return position_ + offset < text_.size() ? static_cast<unsigned char>(text_[position_ + offset]) : 0u;
        };
        const unsigned lead = byte(0);
        std::size_t length = 0;
        // These bounds apply to the second byte only. They exclude overlong forms after 0xE0 and
        // 0xF0, surrogates after 0xED and values above 0x10FFFF after 0xF4.
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            Fail("invalid UTF-8 lead byte");
        }
        for (std::size_t i = 1; i < length; ++i) {
            const unsigned next = byte(i);
            if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
                Fail("invalid UTF-8 sequence");
            }
        }
        out.append(text_.substr(position_, length));
        position_ += length;
    }

    std::string ReadString() {
        Expect('"');
        std::string out;
        while (true) {
            if (position_ >= text_.size()) {
                Fail("unterminated string");
            }
            // Where char is signed, bytes from 0x80 up would be negative without the cast and be
            // taken for control characters.
            const auto c = static_cast<unsigned char>(text_[position_]);
            if (c == '"') {
                ++position_;
                return out;
            }
            if (c < 0x20) {
                Fail("raw control character in a string");
            }
            // Must come before the step past c, since CopyUtf8 starts at the lead byte and
            // advances by itself.
            if (c >= 0x80) {
                CopyUtf8(out);
                continue;
            }
            ++position_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            const char escape = Peek();
            ++position_;
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned codePoint = Hex4();
                if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                    Expect('\\');
                    Expect('u');
                    const unsigned low = Hex4();
                    if (low < 0xDC00 || low > 0xDFFF) {
                        Fail("unpaired surrogate");
                    }
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
                    Fail("unpaired surrogate");
                }
                AppendUtf8(out, codePoint);
                break;
            }
            default:
                Fail("bad escape");
            }
        }
    }

    std::string_view text_;
    // Offset of the next unread byte; it only moves forward, as the parser never backtracks.
    std::size_t position_ = 0;
};

const char* KindName(Value::Kind kind) {
    switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
    }
    return "?";
}

void Require(const Value& value, Value::Kind kind) {
    if (value.kind != kind) {
        throw std::runtime_error(std::string("JSON: expected ") + KindName(kind) + ", found " + KindName(value.kind));
    }
}

}  // namespace

// The reference points into this tree, so it must not outlive the Value it came from.
const Value& Value::operator[](const std::string& key) const {
    Require(*this, Kind::Object);
    const auto found = members.find(key);
    if (found == members.end()) {
        throw std::runtime_error("JSON: no member '" + key + "'");
    }
    return found->second;
}

const Value& Value::operator[](std::size_t index) const {
    Require(*this, Kind::Array);
    if (index >= items.size()) {
        throw std::runtime_error("JSON: index " + std::to_string(index) + " beyond " + std::to_string(items.size()));
    }
    return items[index];
}

// Asking anything but an object throws instead of answering false, so a wrong document is not
// mistaken for a missing member.
bool Value::Has(const std::string& key) const {
    Require(*this, Kind::Object);
    return members.count(key) != 0;
}

// Objects are answered first; any other kind must then be an array, so a string reports "expected
// array, found string".
std::size_t Value::Size() const {
    if (kind == Kind::Object) {
        return members.size();
    }
    Require(*this, Kind::Array);
    return items.size();
}

const std::string& Value::Str() const {
    Require(*this, Kind::String);
    return text;
}

long long Value::Int() const {
    Require(*this, Kind::Number);
    // The test looks at the value, not the spelling: 1e2 and 100.0 both give 100, while 2.5
    // throws.
    if (std::floor(number) != number) {
        throw std::runtime_error("JSON: not an integer");
    }
    return static_cast<long long>(number);
}

bool Value::Bool() const {
    Require(*this, Kind::Bool);
    return boolean;
}

// The tree holds its own copies of all strings, so the document is needed only during this call.
Value Parse(std::string_view document) {
    return Reader(document).Document();
}

}  // namespace JsonTest
