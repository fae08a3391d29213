// The ELF header as the dynamic linker reads it, read in one place for the
// check before dlopen, the structure rules, the dependency walk and the
// inspector, so that all of them take a file for the same thing and refuse
// the same headers (the HD rules in rules/Rules.h) in the same words.
// Nothing here is exported. The common case, a header of this host's kind
// that passes, is inline: the check before dlopen reads one per module.
#pragma once

#include "modulecheck/elf/ElfMachine.h"
#include "platform/Result.h"

#include <elf.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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
    std::uint16_t type = 0;     // e_type
    std::uint16_t machine = 0;  // e_machine
    // Only where the class is one of the two (HasClass()), else 0.
    std::uint16_t headerSize = 0;          // e_ehsize
    std::uint16_t programHeaderSize = 0;   // e_phentsize
    std::uint16_t programHeaderCount = 0;  // e_phnum
    std::uint16_t sectionHeaderSize = 0;   // e_shentsize
    std::uint32_t headerVersion = 0;       // e_version
    std::uint64_t programHeaderOffset = 0;  // e_phoff

    bool HasClass() const noexcept { return elfClass == ELFCLASS32 || elfClass == ELFCLASS64; }
    bool HasByteOrder() const noexcept { return byteOrder == ELFDATA2LSB || byteOrder == ELFDATA2MSB; }
    // The size of a program header of the file's class.
    std::size_t ProgramHeaderEntrySize() const noexcept {
        return elfClass == ELFCLASS32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
    }
};

// Reads the header from the file's first `size` bytes, at least the whole
// header or, of a shorter file, all of it; `fileSize` is the file's size.
// Fails, under HD1 or HD2, only where it is no ELF file or too short for a
// header: every other value is read as it is, for the checks below.
inline Result<ElfIdentity> ReadIdentity(const unsigned char* start, std::size_t size, std::uint64_t fileSize);

// Whom a header is judged for: this process, for a load; or the machine it
// names, for a tool that checks a module of another machine by its own
// loader's rules.
enum class BuiltFor { ItsOwnMachine, ThisHost };

// The class, byte order and machine are this process's, as the linker's
// search demands of a library it takes.
inline bool BuiltForThisHost(const ElfIdentity& identity) noexcept {
    return identity.elfClass == hostClass && identity.byteOrder == hostByteOrder && identity.machine == hostMachine;
}

// HD3: the class, byte order and machine are this host's (BuiltFor::ThisHost),
// or the class and byte order are values some loader takes.
inline Outcome CheckClassAndMachine(const ElfIdentity& identity, BuiltFor builtFor);

// HD4 to HD9: everything else the loader checks in the header before it
// maps the file, the first that fails.
inline Outcome CheckHeaderFields(const ElfIdentity& identity);

// The field of `bytes` bytes (at most 8) at `at`, in `byteOrder`:
// little-endian where it is none of the two.
std::uint64_t ReadField(const unsigned char* at, std::size_t bytes, unsigned char byteOrder) noexcept;

// ---- The inline part ----

namespace header {

// The padding bytes, EI_PAD to the end of e_ident, as the 8 bytes from
// EI_ABIVERSION hold them with EI_ABIVERSION masked out.
inline bool PaddingClear(const unsigned char* bytes) {
    static_assert(EI_ABIVERSION + 1 == EI_PAD && EI_NIDENT - EI_ABIVERSION == 8);
    std::uint64_t word;
    std::memcpy(&word, bytes + EI_ABIVERSION, sizeof word);
    constexpr std::uint64_t abiVersionByte =
        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0xff : std::uint64_t{0xff} << 56;
    return (word & ~abiVersionByte) == 0;
}

inline void ReadIdentification(const unsigned char* bytes, ElfIdentity& identity) {
    identity.elfClass = bytes[EI_CLASS];
    identity.byteOrder = bytes[EI_DATA];
    identity.version = bytes[EI_VERSION];
    identity.osAbi = bytes[EI_OSABI];
    identity.abiVersion = bytes[EI_ABIVERSION];
    identity.paddingClear = PaddingClear(bytes);
}

template <typename Field>
Field Native(const unsigned char* at) {
    Field value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A file of this host's class and byte order, without a byte's loop.
inline ElfIdentity Native(const unsigned char* bytes) {
    using Header = ElfW(Ehdr);
    ElfIdentity identity;
    ReadIdentification(bytes, identity);
    identity.type = Native<std::uint16_t>(bytes + offsetof(Header, e_type));
    identity.machine = Native<std::uint16_t>(bytes + offsetof(Header, e_machine));
    identity.headerVersion = Native<std::uint32_t>(bytes + offsetof(Header, e_version));
    identity.programHeaderOffset = Native<decltype(Header{}.e_phoff)>(bytes + offsetof(Header, e_phoff));
    identity.headerSize = Native<std::uint16_t>(bytes + offsetof(Header, e_ehsize));
    identity.programHeaderSize = Native<std::uint16_t>(bytes + offsetof(Header, e_phentsize));
    identity.programHeaderCount = Native<std::uint16_t>(bytes + offsetof(Header, e_phnum));
    identity.sectionHeaderSize = Native<std::uint16_t>(bytes + offsetof(Header, e_shentsize));
    return identity;
}

// A whole header of this host's class and byte order, as Native reads it.
inline bool IsNative(const unsigned char* start, std::size_t size, std::uint64_t fileSize) {
    constexpr std::size_t headerSize = sizeof(ElfW(Ehdr));
    return fileSize >= headerSize && size >= headerSize && std::memcmp(start, ELFMAG, SELFMAG) == 0 &&
           start[EI_CLASS] == hostClass && start[EI_DATA] == hostByteOrder;
}

// Every other file: no ELF file, a short one, or one of another class or
// byte order, whose fields are read in its own.
Result<ElfIdentity> ReadAny(const unsigned char* start, std::size_t size, std::uint64_t fileSize);

// The refusals, made only where one is given.
__attribute__((cold)) Error NotBuiltFor(const ElfIdentity& identity);
__attribute__((cold)) Error FirstFieldRefused(const ElfIdentity& identity);

// How many ABI versions glibc 2.36 takes under ELFOSABI_GNU, 0 included,
// for a module of `machine`: its loader for x86-64 takes 1 (unique symbols),
// 2 (indirect functions) and 3 (absolute symbols); the AArch64 one refuses 3.
inline unsigned char GnuAbiVersions(unsigned machine) { return machine == EM_X86_64 ? 4 : 3; }

// The header fields, a predicate each.
inline bool IdentVersionCurrent(const ElfIdentity& identity) { return identity.version == EV_CURRENT; }  // HD4
inline bool OsAbiTaken(const ElfIdentity& identity) {  // HD5
    return identity.osAbi == ELFOSABI_SYSV || identity.osAbi == ELFOSABI_GNU;
}
inline bool AbiVersionTaken(const ElfIdentity& identity) {  // HD6
    return identity.abiVersion == 0 ||
           (identity.osAbi == ELFOSABI_GNU && identity.abiVersion < GnuAbiVersions(identity.machine));
}
inline bool HeaderVersionCurrent(const ElfIdentity& identity) { return identity.headerVersion == EV_CURRENT; }  // HD8
inline bool SharedObject(const ElfIdentity& identity) { return identity.type == ET_DYN; }  // HD9

}  // namespace header

inline Result<ElfIdentity> ReadIdentity(const unsigned char* start, std::size_t size, std::uint64_t fileSize) {
    if (header::IsNative(start, size, fileSize)) {
        return header::Native(start);
    }
    return header::ReadAny(start, size, fileSize);
}

inline Outcome CheckClassAndMachine(const ElfIdentity& identity, BuiltFor builtFor) {
    const bool taken = builtFor == BuiltFor::ThisHost ? BuiltForThisHost(identity)
                                                      : identity.HasClass() && identity.HasByteOrder();
    if (!taken) {
        return header::NotBuiltFor(identity);
    }
    return {};
}

inline Outcome CheckHeaderFields(const ElfIdentity& identity) {
    using namespace header;
    if (!IdentVersionCurrent(identity) || !OsAbiTaken(identity) || !AbiVersionTaken(identity) ||
        !identity.paddingClear || !HeaderVersionCurrent(identity) || !SharedObject(identity)) {
        return FirstFieldRefused(identity);
    }
    return {};
}

}  // namespace elfrules
}  // namespace qapi
