#include "TestFolder.h"

#include <qApi/qApi.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Exhaustion {

namespace fs = std::filesystem;

TestFolder::TestFolder() {
    std::string pattern = (fs::temp_directory_path() / "orvplugin-proof-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TestFolder::~TestFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TestFolder::PathOf(const std::string& name) const {
    return (fs::path(path_) / name).string();
}

std::string TestFolder::AddCopy(const std::string& source, const std::string& name) {
    const std::string target = PathOf(name);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
}

std::string TestFolder::AddTruncatedCopy(const std::string& source, const std::string& name, long bytes) {
    const std::string target = AddCopy(source, name);
    fs::resize_file(target, static_cast<std::uintmax_t>(bytes));
    return target;
}

std::string TestFolder::AddTextFile(const std::string& name, const std::string& text) {
    const std::string target = PathOf(name);
    std::ofstream(target) << text;
    return target;
}

std::string TestFolder::AddFifo(const std::string& name) {
    const std::string target = PathOf(name);
    if (mkfifo(target.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo " + target);
    }
    return target;
}

PluginDirectoryScope::PluginDirectoryScope(const std::string& directory) {
    if (qDirectory_SetPlugin(directory.c_str()) != StatusOk) {
        throw std::runtime_error("qDirectory_SetPlugin " + directory + ": " + qError_Reason());
    }
}

PluginDirectoryScope::~PluginDirectoryScope() {
    qDirectory_SetPlugin(nullptr);
}

bool IsModuleOpen(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

namespace {

void Discard(const Orv::Logging::Record&) {}

}  // namespace

SilentLog::SilentLog() : previous_(Orv::Logging::SetSink(&Discard)) {}

SilentLog::~SilentLog() {
    Orv::Logging::SetSink(std::move(previous_));
}

MessageRecorder::MessageRecorder(std::string operation)
    : operation_(std::move(operation)),
      previous_(Orv::Logging::SetSink([this](const Orv::Logging::Record& record) {
          if (record.operation == operation_) {
              messages_.push_back(record.message);
          }
      })) {}

MessageRecorder::~MessageRecorder() {
    Orv::Logging::SetSink(std::move(previous_));
}

}  // namespace Exhaustion
