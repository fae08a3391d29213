// What the exhaustion and long-run tests share: a private plugin directory
// filled with copies of real modules and with hostile files, the process's
// view of which modules are open, and silenced logging.
#pragma once

#include <OrvApi/Logging.h>

#include <string>
#include <vector>

namespace Exhaustion {

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TestFolder {
public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::string& Path() const { return path_; }
    // The full path of `name` inside the folder.
    std::string PathOf(const std::string& name) const;

    // Copies the file at `source` in as `name`; returns the full path.
    std::string AddCopy(const std::string& source, const std::string& name);
    // The first `bytes` bytes of `source`, as `name`.
    std::string AddTruncatedCopy(const std::string& source, const std::string& name, long bytes);
    // A copy of the module at `source` cut inside its loadable segments, so
    // that they reach past the end of the file (debug sections after them
    // may make half a file still whole where it matters).
    std::string AddTruncatedModule(const std::string& source, const std::string& name);
    std::string AddTextFile(const std::string& name, const std::string& text);
    std::string AddFifo(const std::string& name);

private:
    std::string path_;
};

// Points the foundation's plugin directory at `directory` and restores the
// default on destruction.
class PluginDirectoryScope {
public:
    explicit PluginDirectoryScope(const std::string& directory);
    ~PluginDirectoryScope();
    PluginDirectoryScope(const PluginDirectoryScope&) = delete;
    PluginDirectoryScope& operator=(const PluginDirectoryScope&) = delete;
};

// Whether the dynamic linker has the module at `path` loaded, asked without
// loading it.
bool IsModuleOpen(const std::string& path);

// Discards every log record while it lives; the sink it installs neither
// allocates nor writes.
class SilentLog {
public:
    SilentLog();
    ~SilentLog();
    SilentLog(const SilentLog&) = delete;
    SilentLog& operator=(const SilentLog&) = delete;

private:
    Orv::Logging::Sink previous_;
};

// Collects the messages of the records written under `operation` while it
// lives.
class MessageRecorder {
public:
    explicit MessageRecorder(std::string operation);
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    const std::vector<std::string>& Messages() const { return messages_; }

private:
    std::string operation_;
    std::vector<std::string> messages_;
    Orv::Logging::Sink previous_;
};

}  // namespace Exhaustion
