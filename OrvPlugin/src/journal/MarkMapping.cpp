/*
 * Reserves and maps the file's head, then publishes it to the slot; Map starts with Release, so a
 * failed remap leaves the slot's head null.
 */
#include "journal/MarkMapping.h"

#include "journal/JournalFormat.h"
#include "platform/SystemText.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace OrvPlugin::journal {

std::string MarkMapping::Map(int fd) {
    Release();
    const std::size_t size = MarkEnd();
    const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    // posix_fallocate returns its error number and leaves errno unset.
    if (reserved != 0) {
        return std::string("its first page cannot be reserved: ") + qapi::SystemText(reserved);
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        return std::string("it cannot be mapped: ") + qapi::SystemText(errno);
    }
    head_ = static_cast<unsigned char*>(mapped);
    size_ = size;
    slot_.length.store(size, std::memory_order_relaxed);
    // Stored after the length, with release order, so an acquiring reader that sees this head also
    // sees its length.
    slot_.head.store(head_, std::memory_order_release);
    return "";
}

void MarkMapping::Release() {
    if (head_ == nullptr) {
        return;
    }
    // Withdrawn before munmap, so a signal interrupting this thread in between finds null, not an
    // unmapped address.
    slot_.head.store(nullptr, std::memory_order_release);
    ::munmap(head_, size_);
    head_ = nullptr;
    size_ = 0;
}

}  // namespace OrvPlugin::journal
