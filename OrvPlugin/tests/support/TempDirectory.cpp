/*
 * Builds a throwaway directory and fills it with whole, cut and special files, and points the
 * plugin directory at a folder for the length of a scope. The Add methods resolve names through
 * PathOf and throw when they notice a failure, so a test does not go on with a half-made fixture.
 * A truncated module is made in steps: its ELF headers give the cut, and the shortened bytes are
 * then written as an ordinary file.
 */
#include "TempDirectory.h"

#include <qApi/qApi.h>

#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace TestSupport {

namespace {

// Call it directly after the failing call, before anything else can change errno.
[[noreturn]] void FailWithErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The end of the last loadable segment's bytes in the file, and the end of
// the program headers, of the 64-bit ELF module at `path`.
struct LoadableExtent {
    std::uint64_t headersEnd = 0;
    std::uint64_t loadEnd = 0;
};

LoadableExtent LoadableExtentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || header.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error(path + " is no 64-bit ELF file");
    }
    LoadableExtent extent;
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr segment{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + index * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) {
            throw std::runtime_error("cannot read the program headers of " + path);
        }
        // Keeps the furthest end whatever the order of the headers. The size in the file counts,
        // not the size in memory, which may include zero-filled data that the file does not hold.
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > extent.loadEnd) {
            extent.loadEnd = segment.p_offset + segment.p_filesz;
        }
    }
    extent.headersEnd = header.e_phoff + std::uint64_t{header.e_phnum} * header.e_phentsize;
    return extent;
}

}  // namespace

TempDirectory::TempDirectory() {
    // mkdtemp replaces the six X in place, so the pattern must be a writable string; afterwards it
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvplugin-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        FailWithErrno("cannot make a temporary directory " + pattern);
    }
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    // The error_code overload is used because an exception must not leave a destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDirectory::AddCopy(const std::string& source, const std::string& name) {
    const std::string target = PathOf(name);
    // Throws if the name is already taken, since copy_file does not overwrite by default.
    std::filesystem::copy_file(source, target);
    return target;
}

std::string TempDirectory::AddTruncatedCopy(const std::string& source, const std::string& name, std::size_t bytes) {
    std::ifstream in(source, std::ios::binary);
    std::string content(bytes, '\0');
    // A source shorter than the requested size fails the read, so a cut copy is never silently
    // padded with zeros.
    if (!in.read(content.data(), static_cast<std::streamsize>(bytes))) {
        throw std::runtime_error("cannot read " + std::to_string(bytes) + " bytes of " + source);
    }
    return AddFile(name, content);
}

std::string TempDirectory::AddTruncatedModule(const std::string& source, const std::string& name) {
    const LoadableExtent extent = LoadableExtentOf(source);
    // At least two bytes must lie between the two ends, so that half of them is one or more and
    // the cut falls strictly inside. With headers ending at 568 and loadable bytes at 16568, the
    // cut is at 8568.
    if (extent.loadEnd <= extent.headersEnd + 1) {
        throw std::runtime_error(source + " has no loadable segment to cut");
    }
    // Past the program headers, inside the loadable part.
    const std::uint64_t cut = extent.headersEnd + (extent.loadEnd - extent.headersEnd) / 2;
    return AddTruncatedCopy(source, name, static_cast<std::size_t>(cut));
}

std::string TempDirectory::AddFile(const std::string& name, const std::string& content) {
    const std::string target = PathOf(name);
    std::ofstream out(target, std::ios::binary);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + target);
    }
    return target;
}

std::string TempDirectory::AddDirectory(const std::string& name) {
    const std::string target = PathOf(name);
    // Also makes missing parents, and accepts a directory that already exists.
    std::filesystem::create_directories(target);
    return target;
}

std::string TempDirectory::AddFifo(const std::string& name) {
    const std::string target = PathOf(name);
    if (mkfifo(target.c_str(), 0600) != 0) {
        FailWithErrno("cannot make the FIFO " + target);
    }
    return target;
}

std::string TempDirectory::AddSymlink(const std::string& name, const std::string& target) {
    const std::string link = PathOf(name);
    // The target is stored as given and need not exist, so dangling links can be made too.
    std::filesystem::create_symlink(target, link);
    return link;
}

PluginDirectoryScope::PluginDirectoryScope(const std::string& directory) {
    if (qDirectory_SetPlugin(directory.c_str()) != StatusOk) {
        throw std::runtime_error("cannot set the plugin directory to " + directory + ": " + qError_Reason());
    }
}

PluginDirectoryScope::~PluginDirectoryScope() {
    // Goes back to the default and not to an earlier setting, so an inner scope's end also undoes
    // an outer one.
    qDirectory_SetPlugin(nullptr);
}

}  // namespace TestSupport
