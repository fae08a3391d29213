// The structure rules of a module file: everything the dynamic linker reads
// and trusts before any of the module's code runs, checked from the file's
// bytes alone. Compiled into libqApi (the check before dlopen) and into the
// inspector (--check), so both report the same findings; nothing here is
// exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qapi {
namespace elfrules {

// Where the rules read the file: bounded reads at file offsets, never a
// mapping, so that a file that shrinks meanwhile gives a short read rather
// than SIGBUS.
class FileReader {
public:
    // Reads `size` bytes at `offset`; false (errno set, or 0 at the end of
    // the file) when fewer arrive.
    virtual bool ReadAt(void* into, std::size_t size, std::uint64_t offset) const noexcept = 0;

protected:
    ~FileReader() = default;
};

// Whether the rules know this ELF machine number (x86-64 and AArch64, the
// machines the project builds for), for 64-bit little-endian files.
bool KnowsMachine(unsigned machine) noexcept;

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
};

// Checks a 64-bit little-endian ELF shared object for a machine that
// KnowsMachine: the program headers, the dynamic section and the tables it
// names (strings, symbols, hashes, versions, relocations, init and fini
// functions). `start` holds the file's first `startSize` bytes, already read
// (at least the ELF header), and `fileSize` is the size the reads are
// bounded by. Returns the first inconsistency found, naming the field, its
// value and the rule it breaks; empty when there is none. When there is
// none and `facts` is given, it holds the module's ModuleFacts.
std::string FindInconsistency(const FileReader& file, std::uint64_t fileSize, const unsigned char* start,
                              std::size_t startSize, ModuleFacts* facts = nullptr);

}  // namespace elfrules
}  // namespace qapi
