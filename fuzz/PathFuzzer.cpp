// The foundation's path calls on any text, into buffers of every size: no
// write beyond the buffer, and a status of StatusOk only for a whole result
// equal to what the rules below give. A result that does not fit fails with
// StatusBufferTooSmall and leaves "" behind.
//
// The rules, stated apart from the library: the last component is what
// follows the last '/'; its extension is what follows its last '.', and a
// component without '.' has none; stripping removes that '.' and extension
// from the whole path; joining puts one '/' between a directory that does not
// already end in one and the name without its leading '/'s.
#include "FuzzCheck.h"

#include <qApi/qApi.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

std::string LastComponent(const std::string& path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/') {
            start = i + 1;
        }
    }
    return path.substr(start);
}

// Where the last component's last '.' is, as a position in `path`.
std::optional<std::size_t> ExtensionDot(const std::string& path) {
    std::optional<std::size_t> dot;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/') {
            dot.reset();
        } else if (path[i] == '.') {
            dot = i;
        }
    }
    return dot;
}

std::optional<std::string> Extension(const std::string& path) {
    const std::optional<std::size_t> dot = ExtensionDot(path);
    if (!dot) {
        return std::nullopt;
    }
    return path.substr(*dot + 1);
}

std::string StripExtension(const std::string& path) {
    const std::optional<std::size_t> dot = ExtensionDot(path);
    return dot ? path.substr(0, *dot) : path;
}

std::string Combine(const std::string& directory, const std::string& name) {
    std::size_t skip = 0;
    while (skip < name.size() && name[skip] == '/') {
        ++skip;
    }
    std::string joined = directory;
    if (!joined.empty() && joined.back() != '/') {
        joined += '/';
    }
    return joined + name.substr(skip);
}

// One call into buffers of every size against the expected result; an
// empty `expected` means the call must report StatusNotFound at every size.
template <typename Call>
void CheckAtEveryCapacity(const char* function, const std::optional<std::string>& expected, Call&& call) {
    const std::size_t needed = expected ? expected->size() + 1 : 1;
    Fuzz::ForEveryCapacity(needed, [&](std::size_t capacity) {
        Fuzz::TightBuffer buffer(capacity);
        const qStatus status = call(buffer.Data(), capacity);
        if (!expected) {
            FUZZ_CHECK(status == StatusNotFound, "%s: status %d at capacity %zu, expected StatusNotFound", function,
                       status, capacity);
            return;
        }
        if (capacity >= needed) {
            FUZZ_CHECK(status == StatusOk, "%s: status %d at capacity %zu for a result of %zu bytes", function, status,
                       capacity, needed);
            FUZZ_CHECK(std::strlen(buffer.Data()) == expected->size() &&
                           std::memcmp(buffer.Data(), expected->data(), expected->size()) == 0,
                       "%s: wrote \"%s\", expected \"%s\"", function, buffer.Data(), expected->c_str());
        } else {
            FUZZ_CHECK(status == StatusBufferTooSmall, "%s: status %d at capacity %zu for a result of %zu bytes",
                       function, status, capacity, needed);
            FUZZ_CHECK(capacity == 0 || buffer.Data()[0] == '\0', "%s: a cut result \"%.*s\" left behind", function,
                       static_cast<int>(capacity), buffer.Data());
        }
    });
}

void CheckSinglePathCalls(const std::string& path) {
    const char* text = path.c_str();
    CheckAtEveryCapacity("qPath_Extension", Extension(path),
                         [&](char* buffer, std::size_t capacity) { return qPath_Extension(text, buffer, capacity); });
    CheckAtEveryCapacity("qPath_BaseName", LastComponent(path),
                         [&](char* buffer, std::size_t capacity) { return qPath_BaseName(text, buffer, capacity); });
    CheckAtEveryCapacity("qPath_StripExtension", StripExtension(path), [&](char* buffer, std::size_t capacity) {
        return qPath_StripExtension(text, buffer, capacity);
    });

    // Stripping in place, the source being the destination.
    Fuzz::TightBuffer inPlace(path.size() + 1);
    std::memcpy(inPlace.Data(), text, path.size() + 1);
    const qStatus status = qPath_StripExtension(inPlace.Data(), inPlace.Data(), inPlace.Capacity());
    FUZZ_CHECK(status == StatusOk && inPlace.Data() == StripExtension(path), "qPath_StripExtension in place: %d \"%s\"",
               status, inPlace.Data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fuzz::TwoTexts texts = Fuzz::SplitAtNul(data, size);
    CheckSinglePathCalls(texts.first);
    CheckSinglePathCalls(texts.second);
    CheckAtEveryCapacity("qPath_Combine", Combine(texts.first, texts.second), [&](char* buffer, std::size_t capacity) {
        return qPath_Combine(texts.first.c_str(), texts.second.c_str(), buffer, capacity);
    });
    return 0;
}
