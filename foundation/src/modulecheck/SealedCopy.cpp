/*
 * Copies an open module file into an anonymous memory file, confirms that the size taken at
 * opening still holds, and seals the copy. The order matters: a sealed memfd takes no more writes,
 * so the bytes and the look past their end come first. The remaining functions serve loading from
 * the copy: one names it by its descriptor, the other tells whether library lookups depend on the
 * module's own directory.
 */
#include "modulecheck/SealedCopy.h"

#include "platform/FileAccess.h"
#include "platform/SystemText.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace qapi {
namespace {

// Kernels that can refuse executable memfds (vm.memfd_noexec) know MFD_EXEC;
// older ones refuse the flag itself, and map any memfd executable.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

Descriptor MakeSealableMemory() {
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    Descriptor memory(memfd_create("orvplugin-module", flags | MFD_EXEC));
    // EINVAL is the answer to an unknown flag; after other errors there is no retry, and the
    // caller reads errno.
    if (!memory.IsOpen() && errno == EINVAL) {
        memory = Descriptor(memfd_create("orvplugin-module", flags));
    }
    return memory;
}

// Copies `size` bytes from the start of `from`; false with errno set, or
// with errno 0 when the file ended early.
bool CopyBytes(int from, int to, std::uint64_t size) {
    // sendfile advances this offset and leaves the descriptor's own position alone, so a partial
    // transfer resumes: of 10000 bytes, after 4096 the next call asks for 5904.
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        const ssize_t sent = sendfile(to, from, &offset, static_cast<std::size_t>(size - static_cast<std::uint64_t>(offset)));
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            if (sent == 0) {
                errno = 0;
            }
            return false;
        }
    }
    return true;
}

Error CopyFailure(const char* path, const char* what, int error) {
    return Refuse(StatusNotFound, std::string(path) + ": " + what + ": " + SystemText(error));
}

}  // namespace

Result<OpenedFile> SealedCopyOf(const char* path, const OpenedFile& file) {
    const auto size = static_cast<std::uint64_t>(file.status.st_size);
    OpenedFile copy{MakeSealableMemory(), {}};
    if (!copy.descriptor.IsOpen()) {
        return CopyFailure(path, "cannot make the sealed copy that is loaded in its place", errno);
    }
    if (!CopyBytes(file.descriptor.Get(), copy.descriptor.Get(), size)) {
        if (errno == 0) {
            return Refuse(StatusNotFound, std::string(path) + ": it shrank while it was copied to be loaded");
        }
        return CopyFailure(path, "cannot copy it to be loaded", errno);
    }
    unsigned char beyond = 0;
    // One byte is tried at offset `size`: getting none means the file still ends there.
    const ssize_t past = ReadUpTo(file.descriptor.Get(), &beyond, 1, size);
    if (past < 0) {
        return CopyFailure(path, "cannot copy it to be loaded", errno);
    }
    if (past != 0) {
        return Refuse(StatusNotFound, std::string(path) + ": it grew while it was copied to be loaded");
    }
    constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    // The status comes from the filled copy, so later checks see the memfd's size and inode, not
    // the file's.
    if (fcntl(copy.descriptor.Get(), F_ADD_SEALS, seals) != 0 || fstat(copy.descriptor.Get(), &copy.status) != 0) {
        return CopyFailure(path, "cannot seal the copy that is loaded in its place", errno);
    }
    return copy;
}

// Valid only while `copy` keeps its descriptor open, and only in this process: descriptor 7 gives
// /proc/self/fd/7.
std::string LinkerPathOf(const OpenedFile& copy) { return "/proc/self/fd/" + std::to_string(copy.descriptor.Get()); }

namespace {

// Matches anywhere in the text, so one entry suffices, as in /opt/lib:$ORIGIN/../lib.
bool NamesOrigin(const std::string& text) {
    return text.find("$ORIGIN") != std::string::npos || text.find("${ORIGIN}") != std::string::npos;
}

}  // namespace

bool FindsLibrariesThroughOrigin(const elfrules::ModuleFacts& facts) {
    bool origin = NamesOrigin(facts.rpath) || NamesOrigin(facts.runpath);
    for (const std::vector<std::string>* names : {&facts.needed, &facts.filtees}) {
        for (const std::string& name : *names) {
            origin = origin || NamesOrigin(name);
        }
    }
    return origin;
}

}  // namespace qapi
