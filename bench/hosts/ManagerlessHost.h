// What the two hosts without a manager share (the bare floor over its
// minimal modules, the floor over the library's): listing the plugin
// directory, opening each plugin file as the manager does, finding entry
// points, and closing the modules newest first. What a host does with a
// module's entry points is its own. Header only, so that the bare floor
// still links nothing but the C++ runtime.
#pragma once

#include "HostReport.h"
#include "PluginName.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// The function `name` of the module, or null.
template <typename Function>
Function Find(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    Function function = nullptr;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// Asks the kernel to read `path` into the page cache without waiting, as
// the library's read-ahead does.
inline void ReadAhead(const std::string& path) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file >= 0) {
        posix_fadvise(file, 0, 0, POSIX_FADV_WILLNEED);
        close(file);
    }
}

// Opens every plugin file of `directory`, in listing order, with RTLD_NOW |
// RTLD_LOCAL and hands each handle and path to `take`, which keeps the
// module or closes it and returns a failure (Fail's) to stop. Returns the
// first failure, 0 when there is none. With a `readAhead` window of files,
// the paths are listed first and, as LoadAll does, up to eight more files
// read ahead before each open while fewer than `readAhead` are ahead
// (bench/run's cold "bare, read ahead"; its modules are too small for
// LoadAll's bound of bytes to matter).
template <typename Take>
int OpenEveryPlugin(const std::string& directory, Take take, std::size_t readAhead = 0) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return Fail("opendir", std::strerror(errno));
    }
    int failed = 0;
    if (readAhead == 0) {
        for (const dirent* entry = readdir(listing); entry != nullptr && failed == 0; entry = readdir(listing)) {
            if (!IsPluginName(entry->d_name)) {
                continue;
            }
            const std::string path = directory + '/' + entry->d_name;
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            failed = handle == nullptr ? Fail("dlopen", dlerror()) : take(handle, path);
        }
        closedir(listing);
        return failed;
    }
    std::vector<std::string> paths;
    for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        if (IsPluginName(entry->d_name)) {
            paths.push_back(directory + '/' + entry->d_name);
        }
    }
    closedir(listing);
    std::size_t advised = 0;
    for (std::size_t index = 0; index < paths.size() && failed == 0; ++index) {
        for (std::size_t asked = 0; asked < 8 && advised < paths.size() && advised < index + readAhead;
             ++asked, ++advised) {
            ReadAhead(paths[advised]);
        }
        void* handle = dlopen(paths[index].c_str(), RTLD_NOW | RTLD_LOCAL);
        failed = handle == nullptr ? Fail("dlopen", dlerror()) : take(handle, paths[index]);
    }
    return failed;
}

// The read-ahead window that BENCH_READ_AHEAD asks for, 0 (none) without it.
inline std::size_t ReadAheadWindow() {
    const char* window = std::getenv("BENCH_READ_AHEAD");
    return window != nullptr ? static_cast<std::size_t>(std::strtoul(window, nullptr, 10)) : 0;
}

// Calls each module's destroy function, `release`s what it made and closes
// it, newest first.
template <typename Module, typename Release>
void CloseNewestFirst(std::vector<Module>& modules, Release release) {
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        if (it->destroy != nullptr) {
            it->destroy();
        }
        release(*it);
        dlclose(it->handle);
    }
    modules.clear();
}

}  // namespace bench
