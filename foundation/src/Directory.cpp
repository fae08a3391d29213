// The plugin directory and directory listings.
#include "Failure.h"
#include "StringList.h"
#include "Text.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef QAPI_DEFAULT_PLUGIN_DIR
#error "QAPI_DEFAULT_PLUGIN_DIR must name the built-in plugin directory"
#endif

namespace {

using qapi::Fail;

// Guards pluginDirectory, which one thread may read while another replaces it.
std::mutex pluginDirectoryMutex;
// Empty while the built-in default applies.
std::optional<std::string> pluginDirectory;

// Lets OpenDirectory close the stream on every way out of a listing, early failures and exceptions
// included.
struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { closedir(directory); }
};
using OpenDirectory = std::unique_ptr<DIR, DirectoryCloser>;

// A missing path or one that is no directory gives StatusNotFound; other errors, such as EACCES,
// give StatusError.
qStatus FailListing(const char* directory, int error) {
    const qStatus status = error == ENOENT || error == ENOTDIR ? StatusNotFound : StatusError;
    return Fail(status, qapi::Format("%s: %s", directory, qapi::SystemText(error).c_str()));
}

// Compares whole names, so a hidden file such as ".config" is still listed.
bool IsDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

extern "C" qStatus qDirectory_Plugin(char* buffer, std::size_t capacity) {
    return qapi::Call("qDirectory_Plugin", [&] {
        // Held while the conditional below copies the string, so a concurrent qDirectory_SetPlugin
        // can't change it midway.
        const std::lock_guard<std::mutex> lock(pluginDirectoryMutex);
        return qapi::WriteText(pluginDirectory ? *pluginDirectory : std::string(QAPI_DEFAULT_PLUGIN_DIR), buffer,
                               capacity);
    });
}

// Null brings the built-in default back; an empty string is refused and changes nothing.
extern "C" qStatus qDirectory_SetPlugin(const char* directory) {
    return qapi::Call("qDirectory_SetPlugin", [&] {
        if (directory != nullptr && *directory == '\0') {
            return Fail(StatusInvalidArgument, "an empty plugin directory");
        }
        // Built before the lock is taken, so no allocation happens under it. After the swap it
        // holds the old value, freed once the lock, declared later, is gone.
        std::optional<std::string> replacement;
        if (directory != nullptr) {
            replacement = directory;
        }
        const std::lock_guard<std::mutex> lock(pluginDirectoryMutex);
        pluginDirectory.swap(replacement);
        return StatusOk;
    });
}

// Appends bare names, subdirectories included. The list is touched only after the whole directory
// has been read, so a read error leaves it unchanged.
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
            return FailListing(directory, errno);
        }
        // The names side by side in one buffer, each with its NUL, and
        // sorted by their offsets: far fewer allocations and moves than a
        // string per name.
        std::string text;
        std::vector<std::size_t> offsets;
        for (;;) {
            // A null from readdir means either the end or an error, and only errno tells them
            // apart, so it is cleared before each call.
            errno = 0;
            const dirent* entry = readdir(opened.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    return FailListing(directory, errno);
                }
                break;
            }
            if (!IsDotEntry(entry->d_name)) {
                // Offsets stay valid when the buffer grows and moves; pointers would not. Reading
                // "b" then "a" gives offsets 0 and 2, sorted to 2, 0.
                offsets.push_back(text.size());
                text.append(entry->d_name, std::strlen(entry->d_name) + 1);
            }
        }
        // Byte order, whatever the file system's own order or the locale, so
        // every device sees the same sequence.
        const char* const base = text.c_str();
        // Sorts only the new names, not those already in the list; "B" comes before "a".
        std::sort(offsets.begin(), offsets.end(),
                  [base](std::size_t a, std::size_t b) { return std::strcmp(base + a, base + b) < 0; });
        std::vector<std::string> names;
        names.reserve(offsets.size());
        for (const std::size_t offset : offsets) {
            names.emplace_back(base + offset);
        }
        strings->AddAll(std::move(names));
        return StatusOk;
    });
}
