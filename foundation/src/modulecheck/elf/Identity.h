// The ELF header as the dynamic linker reads it, read in one place for the
// check before dlopen, the structure rules, the dependency walk and the
// inspector, so that all of them take a file for the same thing and refuse
// the same headers (the HD rules) in the same words. Nothing here is
// exported.
#pragma once

#include "platform/Result.h"

#include <cstddef>
#include <cstdint>

namespace qapi {
namespace elfrules {

// The identification and the header fields, in the file's own class and
// byte order.
struct ElfIdentity {
    unsigned char elfClass = 0;     // e_ident[EI_CLASS], any value the file holds
    unsigned char byteOrder = 0;    // e_ident[EI_DATA], any value the file holds
    unsigned char version = 0;      // e_ident[EI_VERSION]
    unsigned char osAbi = 0;        // e_ident[EI_OSABI]
    unsigned char abiVersion = 0;   // e_ident[EI_ABIVERSION]
    bool paddingClear = false;      // e_ident[EI_PAD] to its end all zero
    // At the same place in either class; read little-endian where the byte
    // order is none of the two.
    unsigned type = 0;     // e_type
    unsigned machine = 0;  // e_machine
    // Only where the class is one of the two (HasClass()), else 0.
    std::uint32_t headerVersion = 0;         // e_version
    std::uint64_t programHeaderOffset = 0;   // e_phoff
    unsigned headerSize = 0;                 // e_ehsize
    unsigned programHeaderSize = 0;          // e_phentsize
    unsigned programHeaderCount = 0;         // e_phnum
    unsigned sectionHeaderSize = 0;          // e_shentsize

    bool HasClass() const noexcept;
    bool HasByteOrder() const noexcept;
    // The size of a program header of the file's class.
    std::size_t ProgramHeaderEntrySize() const noexcept;
};

// Reads the header from the file's first `size` bytes, at least the whole
// header or, of a shorter file, all of it; `fileSize` is the file's size.
// Fails, under HD1 or HD2, only where it is no ELF file or too short for a
// header: every other value is read as it is, for CheckIdentity to judge.
Result<ElfIdentity> ReadIdentity(const unsigned char* start, std::size_t size, std::uint64_t fileSize);

// Whom a header is judged for: this process, for a load; or the machine it
// names, for a tool that checks a module of another machine by its own
// loader's rules.
enum class BuiltFor { ItsOwnMachine, ThisHost };

// The class, byte order and machine are this host's (BuiltFor::ThisHost),
// or the class and byte order are values some loader takes (HD3).
Outcome CheckClassAndMachine(const ElfIdentity& identity, BuiltFor builtFor);

// Everything else the loader checks in the header before it maps the file
// (HD4 to HD9), the first that fails.
Outcome CheckHeaderFields(const ElfIdentity& identity);

// The class, byte order and machine are this process's, as the linker's
// search demands of a library it takes.
bool BuiltForThisHost(const ElfIdentity& identity) noexcept;

// The field of `bytes` bytes (at most 8) at `at`, in `byteOrder`:
// little-endian where it is none of the two.
std::uint64_t ReadField(const unsigned char* at, std::size_t bytes, unsigned char byteOrder) noexcept;

}  // namespace elfrules
}  // namespace qapi
