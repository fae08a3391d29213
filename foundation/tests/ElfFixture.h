// A module file's bytes with its program headers and dynamic section found,
// for tests that break one thing in a real module. 64-bit little-endian only,
// as every machine the project builds for.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qapitest {

// Keeps a whole ELF file in memory and reads or overwrites its structures by file offset. Lookups
// go from the ELF header to the program headers, from PT_DYNAMIC to the dynamic entries, and from
// an entry's virtual address back to a file offset through the loadable segments. Section and
// symbol lookups use the section headers instead. Nothing is cached: each call reads the bytes
// again, so an edit shows in the next lookup, and breaking a header also changes what later
// lookups find. Find what you need before you break it.
class ElfFixture {
public:
    // Only the size is checked, not the magic: 64 bytes are enough for Header() to be read.
    explicit ElfFixture(std::vector<char> bytes) : bytes_(std::move(bytes)) {
        if (bytes_.size() < sizeof(Elf64_Ehdr)) {
            throw std::runtime_error("not an ELF file");
        }
    }

    // Tests may resize the vector through this. Offsets found before stay meaningful, but pointers
    // into the bytes may not.
    std::vector<char>& Bytes() { return bytes_; }
    const std::vector<char>& Bytes() const { return bytes_; }

    // Copies the bytes out, as a structure in a char vector need not be aligned for T. T must be
    // trivially copyable, and sizeof(T) bytes must follow the offset.
    template <typename T>
    T Get(std::size_t offset) const {
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }
    template <typename T>
    void Set(std::size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }

    Elf64_Ehdr Header() const { return Get<Elf64_Ehdr>(0); }
    std::size_t SegmentCount() const { return Header().e_phnum; }
    // With the table at 64 and 56-byte headers, index 2 is at 64 + 112 = 176.
    std::size_t SegmentOffset(std::size_t index) const { return Header().e_phoff + index * sizeof(Elf64_Phdr); }
    // Returns a copy; a change reaches the file only through SetSegment.
    Elf64_Phdr Segment(std::size_t index) const { return Get<Elf64_Phdr>(SegmentOffset(index)); }
    void SetSegment(std::size_t index, const Elf64_Phdr& segment) { Set(SegmentOffset(index), segment); }

    // The index of the first program header of `type` (after `after`).
    std::optional<std::size_t> FindSegment(std::uint32_t type, std::size_t after = 0) const {
        // The search includes `after` itself, so pass the last index found plus one to go on to
        // the next match.
        for (std::size_t i = after; i < SegmentCount(); ++i) {
            if (Segment(i).p_type == type) {
                return i;
            }
        }
        return std::nullopt;
    }

    // The file offset of a virtual address in a loadable segment's file part.
    std::optional<std::size_t> FileOffset(std::uint64_t address) const {
        for (std::size_t i = 0; i < SegmentCount(); ++i) {
            const Elf64_Phdr s = Segment(i);
            // The lower bound is tested first, so the subtraction cannot wrap. For a segment at
            // address 0x2000, offset 0x1000 and 0x300 file bytes, 0x2010 gives 0x1010, while
            // 0x2300 is already outside, even if the segment goes on in memory.
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz) {
                return static_cast<std::size_t>(s.p_offset + (address - s.p_vaddr));
            }
        }
        return std::nullopt;
    }

    std::size_t DynamicOffset() const {
        const auto index = FindSegment(PT_DYNAMIC);
        if (!index) {
            throw std::runtime_error("no dynamic segment");
        }
        return static_cast<std::size_t>(Segment(*index).p_offset);
    }
    // Counts the closing DT_NULL as well: three entries and the terminator give 4. The table must
    // have its terminator, as that alone ends the loop.
    std::size_t DynamicCount() const {
        std::size_t count = 0;
        while (Get<Elf64_Dyn>(DynamicOffset() + count * sizeof(Elf64_Dyn)).d_tag != DT_NULL) {
            ++count;
        }
        return count + 1;
    }
    std::size_t DynamicEntryOffset(std::size_t index) const { return DynamicOffset() + index * sizeof(Elf64_Dyn); }
    Elf64_Dyn DynamicEntry(std::size_t index) const { return Get<Elf64_Dyn>(DynamicEntryOffset(index)); }

    // The index of the first dynamic entry with `tag`.
    std::optional<std::size_t> FindDynamic(std::int64_t tag) const {
        for (std::size_t i = 0; i < DynamicCount(); ++i) {
            if (DynamicEntry(i).d_tag == tag) {
                return i;
            }
        }
        return std::nullopt;
    }
    // d_val shares its union with d_ptr, so this serves sizes and addresses alike. Of a repeated
    // tag such as DT_NEEDED it gives the first.
    std::uint64_t DynamicValue(std::int64_t tag) const {
        const auto index = FindDynamic(tag);
        if (!index) {
            throw std::runtime_error("no dynamic entry " + std::to_string(tag));
        }
        return DynamicEntry(*index).d_un.d_val;
    }
    void SetDynamic(std::int64_t tag, std::uint64_t value) {
        const auto index = FindDynamic(tag);
        if (!index) {
            throw std::runtime_error("no dynamic entry " + std::to_string(tag));
        }
        // Writes only the 8-byte value behind the 8-byte tag: for entry 3 that is 3 * 16 + 8 = 56
        // bytes into the table.
        Set<std::uint64_t>(DynamicEntryOffset(*index) + offsetof(Elf64_Dyn, d_un), value);
    }
    // Only for tags whose value is a virtual address, such as DT_SYMTAB; a size would be looked up
    // as if it were one.
    std::size_t TableOffset(std::int64_t tag) const {
        const auto offset = FileOffset(DynamicValue(tag));
        if (!offset) {
            throw std::runtime_error("table outside the file");
        }
        return *offset;
    }

    // A section by name, from the section headers, which the fixtures keep.
    std::optional<Elf64_Shdr> Section(const std::string& name) const {
        const Elf64_Ehdr header = Header();
        if (header.e_shoff == 0 || header.e_shstrndx >= header.e_shnum) {
            return std::nullopt;
        }
        const auto names = Get<Elf64_Shdr>(header.e_shoff + header.e_shstrndx * sizeof(Elf64_Shdr));
        for (std::size_t i = 0; i < header.e_shnum; ++i) {
            const auto section = Get<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr));
            // sh_name is an offset into the name section, where each name ends with a zero byte,
            // so this compares whole names.
            if (name == bytes_.data() + names.sh_offset + section.sh_name) {
                return section;
            }
        }
        return std::nullopt;
    }

    // The file offset of the dynamic symbol called `name`.
    std::size_t SymbolOffset(const std::string& name) const {
        const auto symbols = Section(".dynsym");
        const auto strings = Section(".dynstr");
        if (!symbols || !strings) {
            throw std::runtime_error("no dynamic symbols");
        }
        // A table of 240 bytes holds 10 symbols of 24 bytes each. The offset returned is that of
        // the Elf64_Sym record, ready for Get and Set.
        for (std::size_t i = 0; i < symbols->sh_size / sizeof(Elf64_Sym); ++i) {
            const std::size_t offset = symbols->sh_offset + i * sizeof(Elf64_Sym);
            if (name == bytes_.data() + strings->sh_offset + Get<Elf64_Sym>(offset).st_name) {
                return offset;
            }
        }
        throw std::runtime_error("no dynamic symbol " + name);
    }

private:
    std::vector<char> bytes_;
};

}  // namespace qapitest
