// The structure rules of a module file: everything the dynamic linker reads
// and trusts before any of the module's code runs, checked from the file's
// bytes alone. Compiled into libqApi (the check before dlopen) and into the
// inspector (--check), so both report the same findings; nothing here is
// exported.
#pragma once

#include "platform/Descriptor.h"
#include "modulecheck/elf/Identity.h"
#include "platform/Result.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qapi {
namespace elfrules {

// Where the rules read a file piece by piece: bounded reads at file
// offsets, so that a file that shrinks meanwhile gives a short read rather
// than SIGBUS.
class FileReader {
public:
    // Reads `size` bytes at `offset`; false (errno set, or 0 at the end of
    // the file) when fewer arrive.
    virtual bool ReadAt(void* into, std::size_t size, std::uint64_t offset) const noexcept = 0;

protected:
    ~FileReader() = default;
};

// A file opened for the rules' reads.
class ModuleFile final : public FileReader {
public:
    // O_NONBLOCK: should the path have become a FIFO since it was looked
    // at, opening it must not wait for a writer.
    explicit ModuleFile(const char* path) noexcept;
    // A descriptor the caller keeps.
    explicit ModuleFile(int descriptor) noexcept : descriptor_(descriptor) {}
    ModuleFile(const ModuleFile&) = delete;
    ModuleFile& operator=(const ModuleFile&) = delete;

    bool IsOpen() const noexcept { return descriptor_ >= 0; }
    int Descriptor() const noexcept { return descriptor_; }
    bool ReadAt(void* into, std::size_t size, std::uint64_t offset) const noexcept override;

private:
    qapi::Descriptor owned_;
    int descriptor_;
};

// The bytes of a module file as the rules read them: one span of the
// file's size, held whole (a mapping of the file, a copy of it read at once,
// or bytes the caller has) or filled from a FileReader as the rules reach
// each part. Every access is bounded by the size, so nothing past it is
// touched. Pointers it hands out stay valid while it lives.
class ModuleBytes {
public:
    // The caller's `size` bytes, which outlive this.
    ModuleBytes(const unsigned char* bytes, std::uint64_t size) noexcept : bytes_(bytes), size_(size) {}
    // A file of `size` bytes (as its fstat said), read through `file`,
    // which outlives this, a piece at a time into memory reserved for the
    // whole; only the pieces read take memory.
    ModuleBytes(const FileReader& file, std::uint64_t size);
    ModuleBytes(ModuleBytes&& other) noexcept;
    ModuleBytes& operator=(ModuleBytes&&) = delete;
    ModuleBytes(const ModuleBytes&) = delete;
    ModuleBytes& operator=(const ModuleBytes&) = delete;
    ~ModuleBytes();

    std::uint64_t Size() const noexcept { return size_; }
    // Every byte is at hand, so reading one inside Size cannot fail.
    bool Whole() const noexcept { return reader_ == nullptr; }
    // The `size` bytes at `offset` when they are at hand without a read,
    // else null.
    const unsigned char* Held(std::uint64_t offset, std::uint64_t size) const noexcept {
        return Whole() && offset <= size_ && size <= size_ - offset ? bytes_ + offset : nullptr;
    }
    // The `size` bytes at `offset`, or why they cannot be read: the file
    // ends before them, or the system's reason for a failed read.
    Result<const unsigned char*> At(std::uint64_t offset, std::uint64_t size) {
        if (const unsigned char* held = Held(offset, size)) {
            return held;
        }
        return Read(offset, size);
    }

private:
    struct KeptCopy;
    friend ModuleBytes ReadModuleBytes(int descriptor, const struct stat& opened);
    ModuleBytes() noexcept = default;
    Result<const unsigned char*> Read(std::uint64_t offset, std::uint64_t size);
    bool ReadPiece(std::uint64_t piece);
    // The ways ReadModuleBytes takes the bytes; false when it could not.
    bool ReadWhole(int descriptor);
    bool Map(int descriptor, const struct stat& opened);
    void ReadInPieces(const FileReader& file);

    static constexpr std::uint64_t pieceBytes = 64 * 1024;

    const unsigned char* bytes_ = nullptr;
    std::uint64_t size_ = 0;
    // Set while the bytes are read piece by piece, into the reservation.
    const FileReader* reader_ = nullptr;
    std::vector<bool> pieceRead_;
    int reserveError_ = 0;  // errno when there is no reservation
    // What this owns: a mapping (of the file, or the reservation) of
    // `mappedBytes_`, this thread's kept copy, or a copy of its own.
    void* mapping_ = nullptr;
    std::size_t mappedBytes_ = 0;
    KeptCopy* keptCopy_ = nullptr;
    std::unique_ptr<unsigned char[]> ownCopy_;
    // The reader of a file read piece by piece through its descriptor.
    std::unique_ptr<ModuleFile> ownReader_;
};

// The bytes of the regular file the caller holds open at `descriptor`,
// whose fstat is `opened`, for the rules: a small file read at once, a
// larger one mapped read-only (so that the page cache serves the dlopen
// that follows) when only root or this process's user can write it, and
// anything else, or a file that comes up short, read piece by piece.
ModuleBytes ReadModuleBytes(int descriptor, const struct stat& opened);

// Whether the rules know this ELF machine number (x86-64 and AArch64, the
// machines the project builds for), for 64-bit little-endian files.
bool KnowsMachine(unsigned machine) noexcept;

// A dynamic symbol as the loader binds it.
struct ModuleSymbol {
    std::string name;
    std::string version;        // its version's name, empty when it has none
    bool defined = false;       // st_shndx != SHN_UNDEF
    bool hiddenVersion = false;  // a defined version other than the default one
    unsigned char binding = 0;  // STB_*
    unsigned char type = 0;     // STT_*
    unsigned char visibility = 0;  // STV_*
    // A lookup of its name through the module's hash table, the way the
    // loader looks (DT_GNU_HASH when there is one, else DT_HASH), reaches it.
    bool hashed = false;
};

// An ELF note of a PT_NOTE segment.
struct ModuleNote {
    std::string name;
    std::uint32_t type = 0;
    std::string description;
};

// A version a module defines (DT_VERDEF) or needs (DT_VERNEED). The loader
// takes a definition for a need of the same name and hash.
struct ModuleVersion {
    std::string name;
    std::uint32_t hash = 0;  // vd_hash or vna_hash, as the file holds it
    bool weak = false;       // a need's VER_FLG_WEAK: a missing one is only a warning
};

// The versions a module needs from one library: DT_VERNEED's record.
struct VersionNeed {
    std::string file;
    std::vector<ModuleVersion> versions;
};

// What the dynamic linker reads of a module to find the modules it needs,
// as the file writes it ($ORIGIN and the like unexpanded).
struct ModuleFacts {
    std::vector<std::string> needed;  // DT_NEEDED, in order
    std::string soname;               // DT_SONAME
    std::string rpath;                // DT_RPATH
    std::string runpath;              // DT_RUNPATH
    bool hasSoname = false;
    bool hasRpath = false;
    bool hasRunpath = false;
    bool noDefaultLibraries = false;  // DF_1_NODEFLIB: no cache, no default directories
    // DT_AUXILIARY and DT_FILTER, in order: the linker maps these after the
    // needed libraries, found the same way.
    std::vector<std::string> filtees;

    // What the rest of the loader's work reads, for a tool that tells
    // without running anything whether the module will load. Filled as far
    // as the tables they come from are found sound.
    unsigned machine = 0;                       // e_machine
    bool positionIndependentExecutable = false;  // DF_1_PIE
    bool noDelete = false;                       // DF_1_NODELETE
    bool symbolsRead = false;                    // dynamicSymbols and the versions below are set
    std::vector<ModuleSymbol> dynamicSymbols;    // in table order, the null symbol left out
    std::vector<ModuleVersion> definedVersions;  // DT_VERDEF's, the base one first
    std::vector<VersionNeed> versionNeeds;       // DT_VERNEED's records
    // Defined in the section symbol table (.symtab) when the file still has
    // one; the loader never reads it, so it serves hints only.
    std::vector<std::string> sectionSymbols;
    std::vector<ModuleNote> notes;  // in the PT_NOTE segments, in file order
    // The first note that does not lie whole in its segment, or a segment
    // that cannot be read; "" when the notes are sound. The notes before it
    // are in `notes`.
    std::string notesProblem;
};

// Where an object the process has mapped holds its dynamic section: the
// entries in memory, up to DT_NULL, as the linker left them. The linker
// relocates some of the section's addresses in place and leaves others, so
// an address within [low, high), where the loadable segments lie in memory,
// is taken as it is, and any other is an offset from `bias`.
struct MappedDynamic {
    const void* entries;  // this process's own kind of dynamic entry
    std::uint64_t bias;
    std::uint64_t low;
    std::uint64_t high;
};

// The names and run paths a library search reads of such an object: the
// same reading of the entries as the check of a file makes.
ModuleFacts MappedSearchFacts(const MappedDynamic& dynamic);

// How a check is made.
enum class FactsWanted { All, Search };
struct CheckOptions {
    // All the facts, or only the names and run paths a library search needs
    // and the notes (the check before dlopen, which pays for each; the notes
    // lie in the first page, which it reads anyway).
    FactsWanted wanted = FactsWanted::All;
    // The machine the header must name: this host's, for a load; the file's
    // own, for a tool that checks a module of either machine.
    BuiltFor builtFor = BuiltFor::ItsOwnMachine;
    // The relocation entries of the common kinds pass through a loop of
    // their own before the full rules; off, every entry takes the full
    // rules. Only the tests, which compare the two, turn it off.
    bool relocationFastPath = true;
};

// Checks a 64-bit little-endian ELF shared object for a machine that
// KnowsMachine: the header, the program headers, the dynamic section and
// the tables it names (strings, symbols, hashes, versions, relocations,
// init and fini functions), reading `file`. Fails with the first
// inconsistency found, naming the field, its value and the rule it breaks.
// When there is none and `facts` is given, it holds the module's
// ModuleFacts: all of them, or with FactsWanted::Search only those a
// library search needs, written over those of the module checked before in
// place; the rest is left as it was.
Outcome FindInconsistency(ModuleBytes& file, ModuleFacts* facts = nullptr, const CheckOptions& options = {});

// The same check, going on past a finding with every step that does not
// rely on the step that found it: every finding, in the order found. The
// first is FindInconsistency's.
std::vector<std::string> FindInconsistencies(ModuleBytes& file, ModuleFacts* facts = nullptr,
                                             const CheckOptions& options = {});

// For a module of a machine whose loader the rules do not know: the header
// rules and that the program headers and the segments they list lie in the
// file (PH1 to PH6), in the file's own class and byte order. Fails with the
// first finding.
Outcome CheckHeaderAndSegments(ModuleBytes& file, BuiltFor builtFor);

// The same, going on past a finding where the next step does not rely on
// it: every finding, in the order found.
std::vector<std::string> FindHeaderAndSegmentProblems(ModuleBytes& file, BuiltFor builtFor);

// What a tool reads of a file without loading it, with the reads and rules
// of the check before dlopen.
struct ModuleReading {
    ElfIdentity identity;
    // The rules know the file's machine, so `problems` and `facts` are
    // theirs; otherwise `problems` are FindHeaderAndSegmentProblems's.
    bool structureChecked = false;
    // Every inconsistency, the first as the check before dlopen refuses it.
    std::vector<std::string> problems;
    ModuleFacts facts;
};
// Fails where the file cannot be read or is no ELF file.
Result<ModuleReading> ReadModule(const char* path);

}  // namespace elfrules
}  // namespace qapi
