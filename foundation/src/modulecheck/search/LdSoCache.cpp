// The cache's new format as glibc (2.3x) writes it, alone or after a table
// of the old format.
#include "modulecheck/search/LdSoCache.h"

#include "platform/Descriptor.h"
#include "platform/FileAccess.h"
#include "platform/SystemText.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qapi {
namespace modulesearch {
namespace {

// Answers which files the ld.so cache lists for a library name and machine, from one reading of
// the file kept in a string. The first FilesFor call runs Load, which reads the bytes, finds where
// the new format starts and checks its magic and entry count before it keeps them. Lookups then
// read numbers straight from those bytes without bounds checks, so they rely on the count Load has
// checked. A failed Load leaves the count at 0: lookups find nothing, and the reason is kept as
// the problem text.
constexpr char cacheMagic[] = "glibc-ld.so.cache1.1";
constexpr char oldCacheMagic[] = "ld.so-1.7.0";
constexpr std::size_t headerSize = 48;
// FilesFor reads an entry's flags at 0, the offset of its name at 4, the offset of its path at 8
// and its processor feature word at 16.
constexpr std::size_t entrySize = 24;
constexpr std::size_t oldEntrySize = 12;
constexpr std::int32_t flagElfLibc6 = 0x0003;
constexpr std::int32_t flagTypeMask = 0x00ff;
constexpr std::int32_t flagRequiredMask = 0xff00;
// ldconfig writes some tens of KiB; a cache past this is no cache.
constexpr std::size_t cacheLimit = 64 << 20;

// The -1 for other machines matches no entry, since flags masked with 0xff00 cannot be negative.
std::int32_t RequiredFlag(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return 0x0300;
        case EM_AARCH64: return 0x0a00;
        default: return -1;
    }
}

// Copies the bytes out because an offset in the file need not be aligned for Value. The caller
// must know that offset + sizeof(Value) stays within the string.
template <typename Value>
Value Read(const std::string& bytes, std::size_t offset) {
    Value value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

Result<std::string> ReadCacheFile(const std::string& path) {
    // O_NONBLOCK: a FIFO put in its place must not hold the search.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0) {
        return Refuse(StatusNotFound, "cannot read " + path + ": " + SystemText(errno));
    }
    // Only a regular file's st_size tells how much there is to read, and it sizes the buffer
    // below.
    if (!S_ISREG(status.st_mode)) {
        return Refuse(StatusNotFound, "cannot read " + path + ": not a regular file");
    }
    if (static_cast<std::uint64_t>(status.st_size) > cacheLimit) {
        return Refuse(StatusNotFound, path + " is larger than " + std::to_string(cacheLimit) + " bytes");
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    const ssize_t got = ReadUpTo(file.Get(), reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), 0);
    if (got < 0) {
        return Refuse(StatusNotFound, "cannot read " + path + ": " + SystemText(errno));
    }
    // ldconfig replaces the file rather than writing it over; a shorter
    // read is a cache that ends early, which the format checks then see.
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

// Where the new format starts: at 0, or past an old-format table.
std::size_t NewFormatStart(const std::string& bytes) {
    if (bytes.compare(0, sizeof oldCacheMagic - 1, oldCacheMagic) != 0) {
        return 0;
    }
    constexpr std::size_t oldHeader = sizeof oldCacheMagic - 1 + 4;
    if (bytes.size() < oldHeader) {
        // A start at the end of the file leaves no room for a header, so Load refuses the file.
        return bytes.size();
    }
    const auto count = Read<std::uint32_t>(bytes, sizeof oldCacheMagic - 1);
    const std::uint64_t end = oldHeader + std::uint64_t{count} * oldEntrySize;
    return static_cast<std::size_t>(std::min<std::uint64_t>((end + 7) & ~std::uint64_t{7}, bytes.size()));
}

// The NUL-ended text at `offset` from `base`; empty outside the file.
std::string StringAt(const std::string& bytes, std::size_t base, std::uint32_t offset) {
    const std::size_t at = base + offset;
    if (at >= bytes.size()) {
        return {};
    }
    const std::size_t end = bytes.find('\0', at);
    // Text that runs to the end of the file without a NUL counts as empty, and FilesFor skips such
    // an entry.
    return end == std::string::npos ? std::string() : bytes.substr(at, end - at);
}

// Compares in place, so a scan builds no string for each entry. The strict > leaves room for the
// closing NUL: libfoo.so has 10 characters and needs 11 bytes, and the NUL test keeps it from
// matching libfoo.so.1.
bool NamedAt(const std::string& bytes, std::size_t base, std::uint32_t offset, const std::string& name) {
    const std::size_t at = base + offset;
    return at < bytes.size() && bytes.size() - at > name.size() && bytes.compare(at, name.size(), name) == 0 &&
           bytes[at + name.size()] == '\0';
}

}  // namespace

Outcome LdSoCache::Load() {
    Result<std::string> read = ReadCacheFile(path_);
    if (!read) {
        return read.TakeFailure();
    }
    std::string& bytes = read.Value();
    const std::size_t base = NewFormatStart(bytes);
    if (bytes.size() < base + headerSize || bytes.compare(base, sizeof cacheMagic - 1, cacheMagic) != 0) {
        return Refuse(StatusNotFound, path_ + " is not an ld.so cache of the format glibc writes");
    }
    const auto count = Read<std::uint32_t>(bytes, base + sizeof cacheMagic - 1);
    // Dividing the room left, rather than multiplying the count, cannot overflow. With 100 bytes
    // after the header, 100 / 24 allows 4 entries.
    if (count > (bytes.size() - base - headerSize) / entrySize) {
        return Refuse(StatusNotFound, path_ + " lists " + std::to_string(count) + " entries, more than it holds");
    }
    bytes_ = std::move(bytes);
    base_ = base;
    count_ = count;
    return {};
}

std::vector<CacheEntry> LdSoCache::FilesFor(const std::string& name, unsigned machine) {
    if (!loaded_) {
        // Set before the attempt, so a cache that failed to load is not read again by this object.
        loaded_ = true;
        if (Outcome loaded = Load(); !loaded) {
            problem_ = loaded.Reason();
        }
    }
    std::vector<CacheEntry> found;
    const std::int32_t required = RequiredFlag(machine);
    for (std::uint32_t i = 0; i < count_; ++i) {
        const std::size_t at = base_ + headerSize + std::size_t{i} * entrySize;
        const auto flags = Read<std::int32_t>(bytes_, at);
        if ((flags & flagTypeMask) != flagElfLibc6 || (flags & flagRequiredMask) != required ||
            !NamedAt(bytes_, base_, Read<std::uint32_t>(bytes_, at + 4), name)) {
            continue;
        }
        std::string path = StringAt(bytes_, base_, Read<std::uint32_t>(bytes_, at + 8));
        if (!path.empty()) {
            // A feature word of 0 means the file is listed for no special processor feature, which
            // makes the entry certain.
            found.push_back({std::move(path), Read<std::uint64_t>(bytes_, at + 16) == 0});
        }
    }
    return found;
}

}  // namespace modulesearch
}  // namespace qapi
