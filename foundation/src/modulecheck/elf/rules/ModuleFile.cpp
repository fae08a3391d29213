// The module file as the rules read it, and what a tool reads of it.
#include "modulecheck/elf/ElfRules.h"
#include "modulecheck/elf/rules/Reading.h"
#include "platform/FileAccess.h"
#include "platform/SystemText.h"
#include "platform/ThreadOwned.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace qapi {
namespace elfrules {

ModuleFile::ModuleFile(const char* path) noexcept
    : owned_(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)), descriptor_(owned_.Get()) {}

bool ModuleFile::ReadAt(void* into, std::size_t size, std::uint64_t offset) const noexcept {
    const ssize_t got = ReadUpTo(descriptor_, into, size, offset);
    if (got >= 0 && static_cast<std::size_t>(got) != size) {
        errno = 0;
    }
    return got >= 0 && static_cast<std::size_t>(got) == size;
}

// ---- The bytes the rules read ----

// The buffer a thread reads small files into, kept from one file to the
// next, so that a LoadAll reads every module into memory already paged in.
struct ModuleBytes::KeptCopy {
    std::unique_ptr<unsigned char[]> bytes;
    bool inUse = false;
};

namespace {

// Files up to this size are read whole with one pread, which costs less
// than mapping them and faulting their pages in.
constexpr std::uint64_t copiedFileLimit = 64 * 1024;

// A mapping's page past the end of its file raises SIGBUS when touched, and
// a file can shrink while it is checked. So a file is mapped only when no
// one but root and this process's user can write it: they replace a module
// by renaming a new file over it, which leaves the mapped one whole, and a
// truncation of theirs while it is checked would fault the dlopen that
// follows just the same. (Group and other bits stand for every ACL entry
// too: the group bits are the mask that bounds them.) A file that anyone
// else can write is read piece by piece instead, where shrinking ends a read
// short.
bool OnlyTrustedWriters(const struct stat& opened) {
    return (opened.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (opened.st_uid == 0 || opened.st_uid == geteuid());
}

}  // namespace

ModuleBytes::ModuleBytes(const FileReader& file, std::uint64_t size) : size_(size) { ReadInPieces(file); }

void ModuleBytes::ReadInPieces(const FileReader& file) {
    reader_ = &file;
    if (size_ == 0) {
        static const unsigned char nothing = 0;
        bytes_ = &nothing;  // what an empty read points at
        return;
    }
    // Reserved, not committed: only the pages of the pieces read take memory.
    void* reserved = mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        reserveError_ = errno;
        return;
    }
    mapping_ = reserved;
    mappedBytes_ = static_cast<std::size_t>(size_);
    bytes_ = static_cast<const unsigned char*>(reserved);
    pieceRead_.assign(static_cast<std::size_t>((size_ + pieceBytes - 1) / pieceBytes), false);
}

ModuleBytes::ModuleBytes(ModuleBytes&& other) noexcept
    : bytes_(other.bytes_), size_(other.size_), reader_(other.reader_), pieceRead_(std::move(other.pieceRead_)),
      reserveError_(other.reserveError_), mapping_(std::exchange(other.mapping_, nullptr)),
      mappedBytes_(std::exchange(other.mappedBytes_, 0)), keptCopy_(std::exchange(other.keptCopy_, nullptr)),
      ownCopy_(std::move(other.ownCopy_)), ownReader_(std::move(other.ownReader_)) {}

ModuleBytes::~ModuleBytes() {
    if (mapping_ != nullptr) {
        munmap(mapping_, mappedBytes_);
    }
    if (keptCopy_ != nullptr) {
        keptCopy_->inUse = false;
    }
}

Result<const unsigned char*> ModuleBytes::Read(std::uint64_t offset, std::uint64_t size) {
    if (offset > size_ || size > size_ - offset) {
        return Refuse(StatusNotFound, "the file ended");
    }
    if (mapping_ == nullptr && size_ > 0) {
        return Refuse(StatusOutOfMemory, "no room to read it into: " + SystemText(reserveError_));
    }
    auto* base = static_cast<unsigned char*>(mapping_);
    const std::uint64_t last = size == 0 ? offset / pieceBytes : (offset + size - 1) / pieceBytes;
    for (std::uint64_t piece = offset / pieceBytes; size > 0 && piece <= last; ++piece) {
        if (!pieceRead_[static_cast<std::size_t>(piece)] && !ReadPiece(piece)) {
            // A file that shrank may still hold the part asked for.
            if (!reader_->ReadAt(base + offset, static_cast<std::size_t>(size), offset)) {
                return Refuse(StatusNotFound, errno == 0 ? std::string("the file ended") : SystemText(errno));
            }
            break;
        }
    }
    return bytes_ + offset;
}

bool ModuleBytes::ReadPiece(std::uint64_t piece) {
    const std::uint64_t start = piece * pieceBytes;
    const std::uint64_t length = size_ - start < pieceBytes ? size_ - start : pieceBytes;
    if (!reader_->ReadAt(static_cast<unsigned char*>(mapping_) + start, static_cast<std::size_t>(length), start)) {
        return false;
    }
    pieceRead_[static_cast<std::size_t>(piece)] = true;
    return true;
}

ModuleBytes ReadModuleBytes(int descriptor, const struct stat& opened) {
    ModuleBytes bytes;
    bytes.size_ = static_cast<std::uint64_t>(opened.st_size);
    if (bytes.size_ <= copiedFileLimit ? bytes.ReadWhole(descriptor) : bytes.Map(descriptor, opened)) {
        return bytes;
    }
    // Short, failed, or not to be mapped: piece by piece, so that what
    // cannot be read is named.
    bytes.ownReader_ = std::make_unique<ModuleFile>(descriptor);
    bytes.ReadInPieces(*bytes.ownReader_);
    return bytes;
}

bool ModuleBytes::ReadWhole(int descriptor) {
    // Per thread, through a key rather than a thread_local with a
    // destructor, whose first use could fail with nothing to tell.
    static ThreadOwned<KeptCopy> keptCopies;
    KeptCopy& kept = keptCopies.Get();
    unsigned char* into = nullptr;
    if (!kept.inUse) {
        if (!kept.bytes) {
            kept.bytes.reset(new unsigned char[copiedFileLimit]);
        }
        kept.inUse = true;
        keptCopy_ = &kept;
        into = kept.bytes.get();
    } else {
        ownCopy_.reset(new unsigned char[size_ > 0 ? size_ : 1]);
        into = ownCopy_.get();
    }
    if (ReadUpTo(descriptor, into, static_cast<std::size_t>(size_), 0) != static_cast<ssize_t>(size_)) {
        if (keptCopy_ != nullptr) {
            keptCopy_->inUse = false;
            keptCopy_ = nullptr;
        }
        ownCopy_.reset();
        return false;
    }
    bytes_ = into;
    return true;
}

bool ModuleBytes::Map(int descriptor, const struct stat& opened) {
    if (!OnlyTrustedWriters(opened)) {
        return false;
    }
    void* mapped = mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    // The size the caller took, still the file's once it is mapped.
    struct stat now {};
    if (fstat(descriptor, &now) != 0 || now.st_size != opened.st_size) {
        munmap(mapped, static_cast<std::size_t>(size_));
        return false;
    }
    mapping_ = mapped;
    mappedBytes_ = static_cast<std::size_t>(size_);
    bytes_ = static_cast<const unsigned char*>(mapped);
    return true;
}

Result<ModuleReading> ReadModule(const char* path) {
    const ModuleFile file(path);
    struct stat opened {};
    if (!file.IsOpen() || fstat(file.Descriptor(), &opened) != 0) {
        return Refusal(SystemText(errno));
    }
    if (S_ISDIR(opened.st_mode) || !S_ISREG(opened.st_mode)) {
        return Refusal(S_ISDIR(opened.st_mode) ? "a directory, not a file" : "not a regular file");
    }
    ModuleBytes bytes = ReadModuleBytes(file.Descriptor(), opened);
    const std::uint64_t startSize = bytes.Size() < sizeof(Elf64_Ehdr) ? bytes.Size() : sizeof(Elf64_Ehdr);
    const Result<const unsigned char*> start = bytes.At(0, startSize);
    if (!start) {
        return Refusal(ReadFailure("the ELF header", start.Reason()));
    }
    Result<ElfIdentity> identity = ReadIdentity(*start, static_cast<std::size_t>(startSize), bytes.Size());
    if (!identity) {
        return identity.TakeFailure();
    }
    ModuleReading reading;
    reading.identity = *identity;
    reading.structureChecked = identity->elfClass == ELFCLASS64 && identity->byteOrder == ELFDATA2LSB &&
                               KnowsMachine(identity->machine);
    if (reading.structureChecked) {
        reading.problems = FindInconsistencies(bytes, &reading.facts);
    } else {
        reading.problems = FindHeaderAndSegmentProblems(bytes, BuiltFor::ItsOwnMachine);
    }
    return reading;
}

}  // namespace elfrules
}  // namespace qapi
