// The plugin directory and directory listings.
#include "platform/Failure.h"
#include "platform/StringList.h"
#include "platform/Text.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef QAPI_DEFAULT_PLUGIN_DIR
#error "QAPI_DEFAULT_PLUGIN_DIR must name the built-in plugin directory"
#endif

namespace {

using qapi::Fail;

std::mutex pluginDirectoryMutex;
// Empty while the built-in default applies.
std::optional<std::string> pluginDirectory;

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { closedir(directory); }
};
using OpenDirectory = std::unique_ptr<DIR, DirectoryCloser>;

qapi::Error ListingError(const char* directory, int error) {
    const qStatus status = error == ENOENT || error == ENOTDIR ? StatusNotFound : StatusError;
    return qapi::Refuse(status, qapi::Format("%s: %s", directory, qapi::SystemText(error).c_str()));
}

bool IsDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// One listed name: where it is, and its eight bytes from the depth being
// sorted, first byte highest.
struct NameEntry {
    std::uint64_t key;
    const char* name;
    std::size_t length;
};
using NameIterator = std::vector<NameEntry>::iterator;

constexpr std::size_t keyBytes = sizeof(std::uint64_t);

// Eight loaded bytes as a number whose highest byte is the first.
std::uint64_t BigEndian(std::uint64_t bytes) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(bytes);
#else
    return bytes;
#endif
}

// Bytes past the name's end count as 0, below every byte a name can hold,
// so keys order as strcmp orders the names.
std::uint64_t KeyAt(const NameEntry& entry, std::size_t depth) {
    if (depth + keyBytes <= entry.length) {
        std::uint64_t bytes;
        std::memcpy(&bytes, entry.name + depth, keyBytes);
        return BigEndian(bytes);
    }
    std::uint64_t key = 0;
    for (std::size_t index = 0; index < keyBytes; ++index) {
        const std::size_t at = depth + index;
        const auto byte = at < entry.length ? static_cast<unsigned char>(entry.name[at]) : 0u;
        key = key << 8 | byte;
    }
    return key;
}

// Sorts by eight bytes at a time, then each run of equal keys by the next
// eight: comparisons stay on the entries themselves, which a sort that
// compares the names, far apart in memory and alike in their first bytes,
// cannot do. A run whose key ends inside the names holds equal names.
void SortByBytes(NameIterator begin, NameIterator end, std::size_t depth) {
    for (NameIterator entry = begin; entry != end; ++entry) {
        entry->key = KeyAt(*entry, depth);
    }
    std::sort(begin, end, [](const NameEntry& a, const NameEntry& b) { return a.key < b.key; });
    for (NameIterator run = begin; run != end;) {
        NameIterator runEnd = run + 1;
        while (runEnd != end && runEnd->key == run->key) {
            ++runEnd;
        }
        if (runEnd - run > 1 && (run->key & 0xff) != 0) {
            SortByBytes(run, runEnd, depth + keyBytes);
        }
        run = runEnd;
    }
}

// Names copied side by side into blocks of a fixed size that are never
// resized, so a copied name stays where it is and no growth copies them
// again.
class NameBlocks {
public:
    const char* Add(const char* name, std::size_t length) {
        const std::size_t bytes = length + 1;
        if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < bytes) {
            blocks_.emplace_back();
            blocks_.back().reserve(bytes > blockBytes ? bytes : blockBytes);
        }
        std::vector<char>& block = blocks_.back();
        const char* copy = block.data() + block.size();
        block.insert(block.end(), name, name + bytes);
        return copy;
    }

    std::vector<std::vector<char>> Take() noexcept { return std::move(blocks_); }

private:
    // Below the heap's threshold for mapping fresh pages, so a listing
    // reuses memory that an earlier one gave back.
    static constexpr std::size_t blockBytes = 64 * 1024;
    std::vector<std::vector<char>> blocks_;
};

}  // namespace

extern "C" qStatus qDirectory_Plugin(char* buffer, std::size_t capacity) {
    return qapi::Call("qDirectory_Plugin", [&] {
        const std::lock_guard<std::mutex> lock(pluginDirectoryMutex);
        const std::string_view chosen = pluginDirectory ? std::string_view(*pluginDirectory) : QAPI_DEFAULT_PLUGIN_DIR;
        return qapi::Keep(qapi::WriteText(chosen, buffer, capacity));
    });
}

extern "C" qStatus qDirectory_SetPlugin(const char* directory) {
    return qapi::Call("qDirectory_SetPlugin", [&] {
        if (directory != nullptr && *directory == '\0') {
            return Fail(StatusInvalidArgument, "an empty plugin directory");
        }
        std::optional<std::string> replacement;
        if (directory != nullptr) {
            replacement = directory;
        }
        const std::lock_guard<std::mutex> lock(pluginDirectoryMutex);
        pluginDirectory.swap(replacement);
        return StatusOk;
    });
}

extern "C" qStatus qDirectory_ListFiles(const char* directory, void* list) {
    return qapi::Call("qDirectory_ListFiles", [&] {
        if (directory == nullptr) {
            return Fail(StatusInvalidArgument, "no directory");
        }
        auto* strings = qapi::As<qapi::StringList>(list);
        if (strings == nullptr) {
            return Fail(StatusInvalidArgument, "not a list of strings");
        }
        const OpenDirectory opened(opendir(directory));
        if (!opened) {
            return qapi::Keep(ListingError(directory, errno));
        }
        // The names in blocks, each with its NUL, sorted as entries that
        // point into them.
        NameBlocks names;
        std::vector<NameEntry> entries;
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(opened.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    return qapi::Keep(ListingError(directory, errno));
                }
                break;
            }
            if (!IsDotEntry(entry->d_name)) {
                const std::size_t length = std::strlen(entry->d_name);
                entries.push_back({0, names.Add(entry->d_name, length), length});
            }
        }
        // Byte order, whatever the file system's own order or the locale, so
        // every device sees the same sequence.
        SortByBytes(entries.begin(), entries.end(), 0);
        // The list keeps the blocks themselves: no copy of any name.
        strings->Adopt(names.Take(), entries, [](const NameEntry& entry) { return entry.name; });
        return StatusOk;
    });
}
