/*
 * Builds a throwaway directory of module copies and malformed files, and swaps process-wide
 * settings for the length of a scope. The Add functions resolve a name through PathOf, create the
 * file and return its full path; setup errors surface as exceptions. The plugin directory and the
 * log sink are global state, so scopes that change the same one must end in reverse order of
 * construction.
 */
#include "TestFolder.h"

#include <qApi/qApi.h>

#include <dlfcn.h>
#include <elf.h>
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
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the real
    // path exists only after it returns.
    std::string pattern = (fs::temp_directory_path() / "orvplugin-proof-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TestFolder::~TestFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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

std::string TestFolder::AddTruncatedModule(const std::string& source, const std::string& name) {
    std::ifstream in(source, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || header.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error(source + " is no 64-bit ELF file");
    }
    // Becomes the file offset where the furthest loadable segment ends; p_filesz counts only bytes
    // stored in the file, unlike the size in memory.
    std::uint64_t loadEnd = 0;
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr segment{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + index * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) {
            throw std::runtime_error("cannot read the program headers of " + source);
        }
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > loadEnd) {
            loadEnd = segment.p_offset + segment.p_filesz;
        }
    }
    const std::uint64_t headersEnd = header.e_phoff + std::uint64_t{header.e_phnum} * header.e_phentsize;
    // At least two bytes must follow the headers, so that half of them is at least one and the cut
    // falls strictly between both ends. With headers ending at 624 and segments at 10624, the copy
    // keeps 5624 bytes.
    if (loadEnd <= headersEnd + 1) {
        throw std::runtime_error(source + " has no loadable segment to cut");
    }
    // Past the program headers, inside the loadable part.
    return AddTruncatedCopy(source, name, static_cast<long>(headersEnd + (loadEnd - headersEnd) / 2));
}

std::string TestFolder::AddTextFile(const std::string& name, const std::string& text) {
    const std::string target = PathOf(name);
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is returned.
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
    // A successful RTLD_NOLOAD call still adds a reference, which the dlclose below gives back;
    // otherwise asking would keep the module open.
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

// The sink captures this, so it is installed by the last member initialised, once operation_ and
// messages_ exist.
MessageRecorder::MessageRecorder(std::string operation)
    : operation_(std::move(operation)),
      previous_(Orv::Logging::SetSink([this](const Orv::Logging::Record& record) {
          if (record.operation == operation_) {
              messages_.push_back(record.message);
          }
      })) {}

// The body runs before the members are destroyed, so the capturing sink is replaced while they are
// still alive.
MessageRecorder::~MessageRecorder() {
    Orv::Logging::SetSink(std::move(previous_));
}

}  // namespace Exhaustion
