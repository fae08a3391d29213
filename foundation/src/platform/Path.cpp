// Path texts. Extension, base name and strip look at the last component
// only: the text after the last '/'. A dot in a folder's name is no
// extension ("plugins.d/RuxAppA" has none).
#include "platform/Failure.h"
#include "platform/Text.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using qapi::Call;
using qapi::Fail;
using qapi::Keep;
using qapi::WriteText;

// Where `byte` last occurs in `text`, or npos; memrchr scans a word at a
// time, and every plugin name goes through here.
std::size_t LastOf(std::string_view text, char byte) {
    const void* found = text.empty() ? nullptr : memrchr(text.data(), byte, text.size());
    return found == nullptr ? std::string_view::npos
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

std::string_view LastComponent(std::string_view path) {
    const std::size_t slash = LastOf(path, '/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where the extension's dot is in `path`, or npos when the last component
// has no dot.
std::size_t ExtensionDot(std::string_view path) {
    const std::string_view component = LastComponent(path);
    const std::size_t dot = LastOf(component, '.');
    return dot == std::string_view::npos ? dot : path.size() - component.size() + dot;
}

bool Overlaps(const char* buffer, std::size_t capacity, std::string_view text) {
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
    const auto textBegin = reinterpret_cast<std::uintptr_t>(text.data());
    // Distances rather than ends, so that no capacity can wrap around.
    return textBegin < begin ? begin - textBegin <= text.size() : textBegin - begin < capacity;
}

// Writes folder, slash and leaf straight into the caller's buffer when it is
// there, large enough and apart from both parts; false leaves it untouched.
bool JoinInto(std::string_view folder, bool needsSlash, std::string_view leaf, char* buffer,
              std::size_t capacity) {
    const std::size_t size = folder.size() + (needsSlash ? 1 : 0) + leaf.size();
    if (buffer == nullptr || size >= capacity || Overlaps(buffer, capacity, folder) ||
        Overlaps(buffer, capacity, leaf)) {
        return false;
    }
    char* out = buffer;
    std::memcpy(out, folder.data(), folder.size());
    out += folder.size();
    if (needsSlash) {
        *out++ = '/';
    }
    std::memcpy(out, leaf.data(), leaf.size());
    out[leaf.size()] = '\0';
    return true;
}

}  // namespace

extern "C" qStatus qPath_Extension(const char* path, char* buffer, std::size_t capacity) {
    return Call("qPath_Extension", [&] {
        if (path == nullptr) {
            return Fail(StatusInvalidArgument, "no path");
        }
        const std::string_view text(path);
        const std::size_t dot = ExtensionDot(text);
        if (dot == std::string_view::npos) {
            if (buffer != nullptr && capacity > 0) {
                buffer[0] = '\0';
            }
            return Fail(StatusNotFound, "the name has no extension");
        }
        return Keep(WriteText(text.substr(dot + 1), buffer, capacity));
    });
}

extern "C" qStatus qPath_BaseName(const char* path, char* buffer, std::size_t capacity) {
    return Call("qPath_BaseName", [&] {
        if (path == nullptr) {
            return Fail(StatusInvalidArgument, "no path");
        }
        return Keep(WriteText(LastComponent(path), buffer, capacity));
    });
}

extern "C" qStatus qPath_StripExtension(const char* path, char* buffer, std::size_t capacity) {
    return Call("qPath_StripExtension", [&] {
        if (path == nullptr) {
            return Fail(StatusInvalidArgument, "no path");
        }
        const std::string_view text(path);
        return Keep(WriteText(text.substr(0, ExtensionDot(text)), buffer, capacity));
    });
}

extern "C" qStatus qPath_Combine(const char* directory, const char* name, char* buffer, std::size_t capacity) {
    return Call("qPath_Combine", [&] {
        if (directory == nullptr || name == nullptr) {
            return Fail(StatusInvalidArgument, directory == nullptr ? "no directory" : "no name");
        }
        std::string_view folder(directory);
        std::string_view leaf(name);
        while (!leaf.empty() && leaf.front() == '/') {
            leaf.remove_prefix(1);
        }
        const bool needsSlash = !folder.empty() && folder.back() != '/';
        if (JoinInto(folder, needsSlash, leaf, buffer, capacity)) {
            return StatusOk;
        }
        // Too small, no buffer, or a buffer that holds one of the parts:
        // joined aside first, with every failure as WriteText reports it.
        std::string joined;
        joined.reserve(folder.size() + 1 + leaf.size());
        joined.append(folder).append(needsSlash ? "/" : "").append(leaf);
        return Keep(WriteText(joined, buffer, capacity));
    });
}
