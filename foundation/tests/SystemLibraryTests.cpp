// Every shared library of the build machine through the structure check:
// each that the check refuses, the dynamic linker must refuse too (or die
// of). Only the refused ones are opened, each in a child, so that no other
// library's constructors run.
#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/elf/ElfRules.h"
#include "platform/Descriptor.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The system's libraries, and those of the other machine the rules know
// where its cross toolchain's root is installed.
const char* const libraryRoots[] = {"/usr/lib", "/usr/aarch64-linux-gnu", "/usr/x86_64-linux-gnu"};

struct Library {
    std::string path;
    unsigned machine = 0;
};

// A 64-bit little-endian ELF shared object (or position-independent
// executable) with a dynamic section, of a machine the rules know.
bool IsCheckedKind(int descriptor, unsigned& machine) {
    Elf64_Ehdr header{};
    if (pread(descriptor, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_type != ET_DYN ||
        !qapi::elfrules::KnowsMachine(header.e_machine)) {
        return false;
    }
    // A debug file's dynamic segment has no contents: no shared object.
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (pread(descriptor, &segment, sizeof segment, static_cast<off_t>(header.e_phoff + i * sizeof segment)) ==
                static_cast<ssize_t>(sizeof segment) &&
            segment.p_type == PT_DYNAMIC && segment.p_filesz != 0) {
            machine = header.e_machine;
            return true;
        }
    }
    return false;
}

// Each such file under the roots once, whatever names it has; links are
// not followed.
std::vector<Library> SystemLibraries() {
    std::vector<Library> found;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const char* root : libraryRoots) {
        std::error_code error;
        namespace fs = std::filesystem;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            std::error_code statError;
            if (it->symlink_status(statError).type() != fs::file_type::regular) {
                continue;
            }
            const std::string path = it->path().string();
            const qapi::Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            struct stat opened {};
            unsigned machine = 0;
            if (file.IsOpen() && fstat(file.Get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
                seen.insert({opened.st_dev, opened.st_ino}).second && IsCheckedKind(file.Get(), machine)) {
                found.push_back({path, machine});
            }
        }
    }
    return found;
}

// The structure check's refusal of the file, as the check before dlopen
// reads it; "" when it passes.
std::string StructureRefusal(const std::string& path) {
    const qapi::Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat opened {};
    if (!file.IsOpen() || fstat(file.Get(), &opened) != 0) {
        return "cannot open it: " + std::string(std::strerror(errno));
    }
    qapi::elfrules::ModuleBytes bytes = qapi::elfrules::ReadModuleBytes(file.Get(), opened);
    return qapi::elfrules::FindInconsistency(bytes).Reason();
}

TEST(SystemLibraries, EachPassesTheStructureCheckOrTheLoaderRefusesItToo) {
    const std::vector<Library> libraries = SystemLibraries();
    std::size_t ofThisMachine = 0;
    std::size_t refused = 0;
    bool cLibrary = false;
    for (const Library& library : libraries) {
        ofThisMachine += library.machine == qapi::hostMachine ? 1 : 0;
        cLibrary = cLibrary || (library.machine == qapi::hostMachine &&
                                std::filesystem::path(library.path).filename() == "libc.so.6");
        const std::string refusal = StructureRefusal(library.path);
        if (refusal.empty()) {
            continue;
        }
        ++refused;
        if (library.machine != qapi::hostMachine) {
            ADD_FAILURE() << library.path << " (" << qapi::MachineName(library.machine)
                          << ") is refused, and no loader for it here could say otherwise: " << refusal;
            continue;
        }
        const std::string loader = qapitest::LoaderRefusal(library.path);
        if (loader.empty()) {
            ADD_FAILURE() << library.path << " is refused, but the dynamic linker loads it: " << refusal;
        } else {
            std::cout << "refused, as by the dynamic linker: " << library.path << "\n  check:  " << refusal
                      << "\n  loader: " << loader << "\n";
        }
    }
    std::cout << libraries.size() << " shared objects checked (" << ofThisMachine << " for "
              << qapi::MachineName(qapi::hostMachine) << "), " << refused << " refused\n";
    // The precondition: the walk found this machine's libraries, the C
    // library among them.
    EXPECT_TRUE(cLibrary) << "the C library is not among the " << ofThisMachine
                          << " shared objects for this machine under the library roots";
}

}  // namespace
