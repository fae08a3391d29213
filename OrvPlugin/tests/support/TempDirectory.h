// A private plugin folder for one test: real modules copied in, and the
// hostile files that a plugin directory may hold.
#pragma once

#include <cstddef>
#include <string>

namespace TestSupport {

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& Path() const { return path_; }
    // The full path of `name` inside the directory.
    std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

    // Each of these makes `name` inside the directory and returns its full
    // path.
    std::string AddCopy(const std::string& source, const std::string& name);
    // The first `bytes` bytes of `source`.
    std::string AddTruncatedCopy(const std::string& source, const std::string& name, std::size_t bytes);
    // A copy of the module at `source` cut inside its loadable segments, so
    // that they reach past the end of the file (debug sections after them
    // may make half a file still whole where it matters).
    std::string AddTruncatedModule(const std::string& source, const std::string& name);
    std::string AddFile(const std::string& name, const std::string& content);
    std::string AddDirectory(const std::string& name);
    // A FIFO, which blocks whoever opens it for reading until a writer comes.
    std::string AddFifo(const std::string& name);
    std::string AddSymlink(const std::string& name, const std::string& target);

private:
    std::string path_;
};

// Points the foundation's plugin directory at `directory`; restores the
// default on destruction.
class PluginDirectoryScope {
public:
    explicit PluginDirectoryScope(const std::string& directory);
    ~PluginDirectoryScope();
    PluginDirectoryScope(const PluginDirectoryScope&) = delete;
    PluginDirectoryScope& operator=(const PluginDirectoryScope&) = delete;
};

}  // namespace TestSupport
