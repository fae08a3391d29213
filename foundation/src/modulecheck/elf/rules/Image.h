// The module's image as the loader maps it: its loadable segments.
#pragma once

#include "modulecheck/elf/rules/Reading.h"

#include <elf.h>

namespace qapi {
namespace elfrules {

// ---- The image: the loadable segments ----

// Set in full where one is made, so that the image's inline list of them is
// not zeroed first.
struct Segment {
    std::uint64_t vaddr;
    std::uint64_t memsz;
    std::uint64_t offset;
    std::uint64_t filesz;
    std::uint64_t align;
    std::uint32_t flags;
    std::size_t index;  // in the program header table
};

class Image {
public:
    void Add(const Segment& segment) { loads_.Add(segment); }
    std::size_t Count() const { return loads_.Size(); }
    const Segment& operator[](std::size_t i) const { return loads_[i]; }
    std::uint64_t Low() const { return loads_[0].vaddr; }
    std::uint64_t High() const { return loads_[loads_.Size() - 1].vaddr + loads_[loads_.Size() - 1].memsz; }

    // The segment whose memory holds `address`, or null.
    const Segment* Holding(std::uint64_t address) const {
        const Segment* segments = loads_.Data();
        for (std::size_t i = 0, count = loads_.Size(); i < count; ++i) {
            if (address - segments[i].vaddr < segments[i].memsz) {
                return &segments[i];
            }
        }
        return nullptr;
    }

    bool Executable(std::uint64_t address) const {
        const Segment* segment = Holding(address);
        return segment != nullptr && (segment->flags & PF_X) != 0;
    }

    // The pages of segment `i` as the loader maps them, `page` bytes each:
    // from the page holding its start to the page end after its memory,
    // short of the next segment's first page, which that one's mapping
    // takes.
    void PagesOf(std::size_t i, std::uint64_t page, std::uint64_t& low, std::uint64_t& high) const {
        const Segment& s = loads_[i];
        low = s.vaddr & ~(page - 1);
        const std::uint64_t end = s.vaddr + s.memsz;
        high = end > ~(page - 1) ? ~(page - 1) : (end + page - 1) & ~(page - 1);
        if (i + 1 < loads_.Size()) {
            const std::uint64_t next = loads_[i + 1].vaddr & ~(page - 1);
            high = next < high ? next : high;
        }
    }

    // [address, address + size) lies in the pages of one segment, writable
    // unless `anySegment`; the pages found in `low` and `high`.
    bool Writable(std::uint64_t address, std::uint64_t size, bool anySegment, std::uint64_t page, std::uint64_t& low,
                  std::uint64_t& high) const {
        for (std::size_t i = loads_.Size(); i-- > 0;) {
            if (anySegment || (loads_[i].flags & PF_W) != 0) {
                PagesOf(i, page, low, high);
                if (Within(address, size, low, high)) {
                    return true;
                }
            }
        }
        return false;
    }

    bool Writable(std::uint64_t address, std::uint64_t size, bool anySegment, std::uint64_t page) const {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        return Writable(address, size, anySegment, page, low, high);
    }

    bool InsideImage(std::uint64_t address) const { return address >= Low() && address <= High(); }

    // The first writable segment, or null.
    const Segment* FirstWritable() const {
        for (std::size_t i = 0; i < loads_.Size(); ++i) {
            if ((loads_[i].flags & PF_W) != 0) {
                return &loads_[i];
            }
        }
        return nullptr;
    }

private:
    ShortList<Segment, 8> loads_;
};

// [address, address + size) lies in the memory of `segment` (its file part
// and the zeros after it), which is readable.
inline bool InMemoryOf(const Segment* segment, std::uint64_t address, std::uint64_t size) {
    return segment != nullptr && size <= segment->memsz && address - segment->vaddr <= segment->memsz - size &&
           (segment->flags & PF_R) != 0;
}

// [address, address + size) lies in the file part of `segment`, which is
// readable.
inline bool ReadableIn(const Segment* segment, std::uint64_t address, std::uint64_t size) {
    return segment != nullptr && size <= segment->filesz && address - segment->vaddr <= segment->filesz - size &&
           (segment->flags & PF_R) != 0;
}

// Why a table that the loader reads in memory cannot be read there.
__attribute__((noinline, cold)) inline std::string Misplaced(const Image& image, const char* what,
                                                             std::uint64_t address, std::uint64_t size) {
    const Segment* segment = image.Holding(address);
    if (segment == nullptr) {
        return REFUSE(rules::tableInSegment, what, static_cast<Wide>(address));
    }
    if ((segment->flags & PF_R) == 0) {
        return REFUSE(rules::tableReadable, what, static_cast<Wide>(address), segment->index);
    }
    return REFUSE(rules::tableInFileContents, what, static_cast<Wide>(address), static_cast<Wide>(size),
                  segment->index);
}

// Only why not, for tables whose bytes are not read here; the reason built
// only when there is one.
inline Problem MemoryProblem(const Image& image, const char* what, std::uint64_t address, std::uint64_t size) {
    if (InMemoryOf(image.Holding(address), address, size)) {
        return Problem();
    }
    return Misplaced(image, what, address, size);
}

}  // namespace elfrules
}  // namespace qapi
