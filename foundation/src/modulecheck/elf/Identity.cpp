// The one reader of the ELF header and the header rules (HD1 to HD9).
#include "modulecheck/elf/Identity.h"

#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/elf/rules/Reading.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {
namespace header {
namespace {

// Decodes the ELF headers that the inline path in Identity.h doesn't take, and words the refusals
// for every header. ReadIdentity comes to ReadAny only when IsNative says no; ReadAny judges the
// magic, then the length, then reads the identification bytes, whose byte order every later
// ReadField call depends on. The inline checks call NotBuiltFor and FirstFieldRefused once a rule
// has already failed, so these two only choose and build the message.
static_assert(offsetof(Elf32_Ehdr, e_type) == offsetof(Elf64_Ehdr, e_type));
// With these three offsets equal in both classes, ReadAny and ReadClassFields can take them from
// Elf64_Ehdr even for a 32-bit file or one of unknown class. The layouts part only after
// e_version, where the address-sized fields begin.
static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
static_assert(offsetof(Elf32_Ehdr, e_version) == offsetof(Elf64_Ehdr, e_version));

// Where the class-dependent fields lie, and how wide they are.
struct Layout {
    std::size_t headerSize;
    std::size_t programHeaderOffset;
    // The width of e_phoff itself, 4 or 8 bytes, not a position.
    std::size_t offsetBytes;
    // The offset of e_ehsize, whereas headerSize is the size of the whole struct. The three
    // members below are offsets of fields too, despite their names.
    std::size_t headerSizeField;
    std::size_t programHeaderSize;
    std::size_t programHeaderCount;
    std::size_t sectionHeaderSize;
};

template <typename Header>
constexpr Layout LayoutOf(std::size_t offsetBytes) {
    // The values are matched to Layout's members by position, and all are std::size_t, so a
    // swapped pair would still compile.
    return {sizeof(Header), offsetof(Header, e_phoff), offsetBytes, offsetof(Header, e_ehsize),
            offsetof(Header, e_phentsize), offsetof(Header, e_phnum), offsetof(Header, e_shentsize)};
}

// For example, e_phoff is 4 bytes at offset 28 of a 52-byte header here, and 8 bytes at offset 32
// of a 64-byte header in layout64.
constexpr Layout layout32 = LayoutOf<Elf32_Ehdr>(4);
constexpr Layout layout64 = LayoutOf<Elf64_Ehdr>(8);

// Relies on identity.byteOrder being set already and on layout.headerSize bytes being readable at
// `bytes`.
void ReadClassFields(const unsigned char* bytes, const Layout& layout, ElfIdentity& identity) {
    const unsigned char order = identity.byteOrder;
    const auto half = [&](std::size_t offset) {
        return static_cast<std::uint16_t>(ReadField(bytes + offset, 2, order));
    };
    identity.headerVersion = static_cast<std::uint32_t>(ReadField(bytes + offsetof(Elf64_Ehdr, e_version), 4, order));
    identity.programHeaderOffset = ReadField(bytes + layout.programHeaderOffset, layout.offsetBytes, order);
    identity.headerSize = half(layout.headerSizeField);
    identity.programHeaderSize = half(layout.programHeaderSize);
    identity.programHeaderCount = half(layout.programHeaderCount);
    identity.sectionHeaderSize = half(layout.sectionHeaderSize);
}

__attribute__((noinline, cold)) Error NotElf() { return Refusal(NameRule(rules::elfMagic)); }

__attribute__((noinline, cold)) Error Truncated(std::size_t headerSize, std::uint64_t fileSize) {
    return Refusal(REFUSE(rules::headerInFile, headerSize, static_cast<Wide>(fileSize)));
}

// "AArch64", or "AArch64 (32-bit, big-endian)" where the file's class or
// byte order differs from this host's, so that both sides of a mismatch read
// as what they are.
std::string Describe(unsigned machine, unsigned char elfClass, unsigned char byteOrder) {
    std::string qualifiers;
    if (elfClass != hostClass) {
        qualifiers = elfClass == ELFCLASS64 ? "64-bit" : elfClass == ELFCLASS32 ? "32-bit" : "unknown class";
    }
    if (byteOrder != hostByteOrder) {
        qualifiers += qualifiers.empty() ? "" : ", ";
        qualifiers += byteOrder == ELFDATA2MSB   ? "big-endian"
                      : byteOrder == ELFDATA2LSB ? "little-endian"
                                                 : "unknown byte order";
    }
    return qualifiers.empty() ? MachineName(machine) : MachineName(machine) + " (" + qualifiers + ")";
}

// The file's values only decide which qualifiers appear; the words describe the host. On a 64-bit
// little-endian x86-64 host, a 32-bit big-endian ARM file gives "ARM (32-bit, big-endian)" from
// Describe and "x86-64 (64-bit, little-endian)" here.
std::string DescribeHost(unsigned char fileClass, unsigned char fileByteOrder) {
    std::string qualifiers;
    if (fileClass != hostClass) {
        qualifiers = hostClass == ELFCLASS64 ? "64-bit" : "32-bit";
    }
    if (fileByteOrder != hostByteOrder) {
        qualifiers += qualifiers.empty() ? "" : ", ";
        qualifiers += hostByteOrder == ELFDATA2MSB ? "big-endian" : "little-endian";
    }
    return qualifiers.empty() ? MachineName(hostMachine) : MachineName(hostMachine) + " (" + qualifiers + ")";
}

// ET_DYN has no case because FirstFieldRefused gets here only when the type is what failed.
const char* TypeName(unsigned type) {
    switch (type) {
        case ET_EXEC: return "an executable";
        case ET_REL: return "a relocatable object file";
        case ET_CORE: return "a core dump";
        default: return "of an unknown type";
    }
}

}  // namespace

Result<ElfIdentity> ReadAny(const unsigned char* start, std::size_t size, std::uint64_t fileSize) {
    // The size test comes first so that memcmp never reads past a file shorter than the magic.
    if (fileSize < SELFMAG || std::memcmp(start, ELFMAG, SELFMAG) != 0) {
        return NotElf();
    }
    // Until the class is read, the header is taken to be the larger one.
    const Layout& layout = fileSize > EI_CLASS && start[EI_CLASS] == ELFCLASS32 ? layout32 : layout64;
    // A 60-byte file passes as 32-bit (52 needed) but is refused as 64-bit or of unknown class (64
    // needed).
    if (fileSize < layout.headerSize || size < layout.headerSize) {
        return Truncated(layout.headerSize, fileSize);
    }
    ElfIdentity identity;
    ReadIdentification(start, identity);
    identity.type = static_cast<std::uint16_t>(ReadField(start + offsetof(Elf64_Ehdr, e_type), 2, identity.byteOrder));
    identity.machine =
        static_cast<std::uint16_t>(ReadField(start + offsetof(Elf64_Ehdr, e_machine), 2, identity.byteOrder));
    // With an unknown class the width of the fields is unknown too, so they stay 0 and
    // CheckClassAndMachine refuses the file.
    if (identity.HasClass()) {
        ReadClassFields(start, layout, identity);
    }
    return identity;
}

Error NotBuiltFor(const ElfIdentity& identity) {
    return Refusal(REFUSE(rules::builtForHost,
                          Describe(identity.machine, identity.elfClass, identity.byteOrder).c_str(),
                          DescribeHost(identity.elfClass, identity.byteOrder).c_str()));
}

// The first field that fails, in the loader's order.
Error FirstFieldRefused(const ElfIdentity& identity) {
    // Keep these tests in step with the condition in CheckHeaderFields: a rule added only there
    // would fall through to the last return and be reported as a wrong type.
    if (!IdentVersionCurrent(identity)) {
        return Refusal(REFUSE(rules::identVersion, identity.version));
    }
    if (!OsAbiTaken(identity)) {
        return Refusal(NameRule(rules::osAbi));
    }
    if (!AbiVersionTaken(identity)) {
        return Refusal(NameRule(rules::abiVersion));
    }
    if (!identity.paddingClear) {
        return Refusal(NameRule(rules::identPadding));
    }
    if (!HeaderVersionCurrent(identity)) {
        return Refusal(NameRule(rules::headerVersion));
    }
    return Refusal(REFUSE(rules::sharedObject, TypeName(identity.type)));
}

}  // namespace header

std::uint64_t ReadField(const unsigned char* at, std::size_t bytes, unsigned char byteOrder) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Takes the most significant byte first in either order. The little-endian bytes 3E 00 are
        // read as 00, then 3E, giving 0x3E, or 62, which is EM_X86_64.
        const std::size_t from = byteOrder == ELFDATA2MSB ? i : bytes - 1 - i;
        value = value << 8 | at[from];
    }
    return value;
}

}  // namespace elfrules
}  // namespace qapi
