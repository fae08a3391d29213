// The one reader of the ELF header and the header rules (HD1 to HD9).
#include "modulecheck/elf/Identity.h"

#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/elf/rules/Reading.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {
namespace {

static_assert(offsetof(Elf32_Ehdr, e_type) == offsetof(Elf64_Ehdr, e_type));
static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
static_assert(offsetof(Elf32_Ehdr, e_version) == offsetof(Elf64_Ehdr, e_version));

// Where the class-dependent fields lie, and how wide they are.
struct Layout {
    std::size_t headerSize;
    std::size_t programHeaderOffset;
    std::size_t offsetBytes;
    std::size_t headerSizeField;
    std::size_t programHeaderSize;
    std::size_t programHeaderCount;
    std::size_t sectionHeaderSize;
};

template <typename Header>
constexpr Layout LayoutOf(std::size_t offsetBytes) {
    return {sizeof(Header), offsetof(Header, e_phoff), offsetBytes, offsetof(Header, e_ehsize),
            offsetof(Header, e_phentsize), offsetof(Header, e_phnum), offsetof(Header, e_shentsize)};
}

constexpr Layout layout32 = LayoutOf<Elf32_Ehdr>(4);
constexpr Layout layout64 = LayoutOf<Elf64_Ehdr>(8);

// The padding bytes, EI_PAD to the end of e_ident, as the 8 bytes from
// EI_ABIVERSION hold them with EI_ABIVERSION masked out.
bool PaddingClear(const unsigned char* bytes) {
    static_assert(EI_ABIVERSION + 1 == EI_PAD && EI_NIDENT - EI_ABIVERSION == 8);
    std::uint64_t word;
    std::memcpy(&word, bytes + EI_ABIVERSION, sizeof word);
    constexpr std::uint64_t abiVersionByte =
        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0xff : std::uint64_t{0xff} << 56;
    return (word & ~abiVersionByte) == 0;
}

void ReadClassFields(const unsigned char* bytes, const Layout& layout, ElfIdentity& identity) {
    const unsigned char order = identity.byteOrder;
    identity.headerVersion = static_cast<std::uint32_t>(ReadField(bytes + offsetof(Elf64_Ehdr, e_version), 4, order));
    identity.programHeaderOffset = ReadField(bytes + layout.programHeaderOffset, layout.offsetBytes, order);
    identity.headerSize = static_cast<unsigned>(ReadField(bytes + layout.headerSizeField, 2, order));
    identity.programHeaderSize = static_cast<unsigned>(ReadField(bytes + layout.programHeaderSize, 2, order));
    identity.programHeaderCount = static_cast<unsigned>(ReadField(bytes + layout.programHeaderCount, 2, order));
    identity.sectionHeaderSize = static_cast<unsigned>(ReadField(bytes + layout.sectionHeaderSize, 2, order));
}

// The common file, a 64-bit little-endian one, without a byte's loop.
void ReadLittleEndian64(const unsigned char* bytes, ElfIdentity& identity) {
    const auto header = Load<Elf64_Ehdr>(bytes);
    identity.type = header.e_type;
    identity.machine = header.e_machine;
    identity.headerVersion = header.e_version;
    identity.programHeaderOffset = header.e_phoff;
    identity.headerSize = header.e_ehsize;
    identity.programHeaderSize = header.e_phentsize;
    identity.programHeaderCount = header.e_phnum;
    identity.sectionHeaderSize = header.e_shentsize;
}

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

__attribute__((noinline, cold)) Error NotBuiltForHost(const ElfIdentity& identity) {
    return Refusal(REFUSE(rules::builtForHost,
                          Describe(identity.machine, identity.elfClass, identity.byteOrder).c_str(),
                          DescribeHost(identity.elfClass, identity.byteOrder).c_str()));
}

const char* TypeName(unsigned type) {
    switch (type) {
        case ET_EXEC: return "an executable";
        case ET_REL: return "a relocatable object file";
        case ET_CORE: return "a core dump";
        default: return "of an unknown type";
    }
}

// The ABI versions glibc 2.36 implements under ELFOSABI_GNU: 1 for unique
// symbols, 2 for indirect functions, 3 for absolute symbols.
constexpr unsigned char gnuAbiVersions = 4;

bool AbiVersionTaken(const ElfIdentity& identity) {
    return identity.abiVersion == 0 || (identity.osAbi == ELFOSABI_GNU && identity.abiVersion < gnuAbiVersions);
}

}  // namespace

std::uint64_t ReadField(const unsigned char* at, std::size_t bytes, unsigned char byteOrder) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::size_t from = byteOrder == ELFDATA2MSB ? i : bytes - 1 - i;
        value = value << 8 | at[from];
    }
    return value;
}

bool ElfIdentity::HasClass() const noexcept { return elfClass == ELFCLASS32 || elfClass == ELFCLASS64; }

bool ElfIdentity::HasByteOrder() const noexcept { return byteOrder == ELFDATA2LSB || byteOrder == ELFDATA2MSB; }

std::size_t ElfIdentity::ProgramHeaderEntrySize() const noexcept {
    return elfClass == ELFCLASS32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
}

Result<ElfIdentity> ReadIdentity(const unsigned char* start, std::size_t size, std::uint64_t fileSize) {
    if (fileSize < SELFMAG || std::memcmp(start, ELFMAG, SELFMAG) != 0) {
        return Refusal(NameRule(rules::elfMagic));
    }
    // Until the class is read, the header is taken to be the larger one.
    const Layout& layout = fileSize > EI_CLASS && start[EI_CLASS] == ELFCLASS32 ? layout32 : layout64;
    if (fileSize < layout.headerSize || size < layout.headerSize) {
        return Truncated(layout.headerSize, fileSize);
    }
    ElfIdentity identity;
    identity.elfClass = start[EI_CLASS];
    identity.byteOrder = start[EI_DATA];
    identity.version = start[EI_VERSION];
    identity.osAbi = start[EI_OSABI];
    identity.abiVersion = start[EI_ABIVERSION];
    identity.paddingClear = PaddingClear(start);
    if (identity.elfClass == ELFCLASS64 && identity.byteOrder == ELFDATA2LSB) {
        ReadLittleEndian64(start, identity);
        return identity;
    }
    identity.type = static_cast<unsigned>(ReadField(start + offsetof(Elf64_Ehdr, e_type), 2, identity.byteOrder));
    identity.machine = static_cast<unsigned>(ReadField(start + offsetof(Elf64_Ehdr, e_machine), 2, identity.byteOrder));
    if (identity.HasClass()) {
        ReadClassFields(start, layout, identity);
    }
    return identity;
}

bool BuiltForThisHost(const ElfIdentity& identity) noexcept {
    return identity.elfClass == hostClass && identity.byteOrder == hostByteOrder && identity.machine == hostMachine;
}

Outcome CheckClassAndMachine(const ElfIdentity& identity, BuiltFor builtFor) {
    const bool taken = builtFor == BuiltFor::ThisHost ? BuiltForThisHost(identity)
                                                      : identity.HasClass() && identity.HasByteOrder();
    if (!taken) {
        return NotBuiltForHost(identity);
    }
    return {};
}

Outcome CheckHeaderFields(const ElfIdentity& identity) {
    if (identity.version != EV_CURRENT) {
        return Refusal(REFUSE(rules::identVersion, identity.version));
    }
    if (identity.osAbi != ELFOSABI_SYSV && identity.osAbi != ELFOSABI_GNU) {
        return Refusal(NameRule(rules::osAbi));
    }
    if (!AbiVersionTaken(identity)) {
        return Refusal(NameRule(rules::abiVersion));
    }
    if (!identity.paddingClear) {
        return Refusal(NameRule(rules::identPadding));
    }
    if (identity.headerVersion != EV_CURRENT) {
        return Refusal(NameRule(rules::headerVersion));
    }
    if (identity.type != ET_DYN) {
        return Refusal(REFUSE(rules::sharedObject, TypeName(identity.type)));
    }
    return {};
}

}  // namespace elfrules
}  // namespace qapi
