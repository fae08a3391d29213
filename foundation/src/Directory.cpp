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

std::mutex pluginDirectoryMutex;
// Empty while the built-in default applies.
std::optional<std::string> pluginDirectory;

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { closedir(directory); }
};
using OpenDirectory = std::unique_ptr<DIR, DirectoryCloser>;

qStatus FailListing(const char* directory, int error) {
    const qStatus status = error == ENOENT || error == ENOTDIR ? StatusNotFound : StatusError;
    return Fail(status, qapi::Format("%s: %s", directory, qapi::SystemText(error).c_str()));
}

bool IsDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

extern "C" qStatus qDirectory_Plugin(char* buffer, std::size_t capacity) {
    return qapi::Call("qDirectory_Plugin", [&] {
        const std::lock_guard<std::mutex> lock(pluginDirectoryMutex);
        return qapi::WriteText(pluginDirectory ? *pluginDirectory : std::string(QAPI_DEFAULT_PLUGIN_DIR), buffer,
                               capacity);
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
            return FailListing(directory, errno);
        }
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(opened.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    return FailListing(directory, errno);
                }
                break;
            }
            if (!IsDotEntry(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        // Byte order, whatever the file system's own order or the locale, so
        // every device sees the same sequence.
        std::sort(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
        strings->AddAll(std::move(names));
        return StatusOk;
    });
}
