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

    // [address, address + size) lies in the memory of one segment, writable
    // unless `anySegment`.
    bool Writable(std::uint64_t address, std::uint64_t size, bool anySegment) const {
        if (last_ != nullptr && Within(address, size, last_->vaddr, last_->vaddr + last_->memsz)) {
            return true;
        }
        for (std::size_t i = 0; i < loads_.Size(); ++i) {
            const Segment& s = loads_[i];
            const bool writable = (s.flags & PF_W) != 0;
            if ((anySegment || writable) && Within(address, size, s.vaddr, s.vaddr + s.memsz)) {
                last_ = writable ? &s : last_;
                return true;
            }
        }
        return false;
    }

    // [address, address + size) starts in a writable segment's memory and
    // ends within the pages that map it, where the loader's page-wise
    // protection applies.
    bool WritablePages(std::uint64_t address, std::uint64_t size) const {
        const Segment* s = Holding(address);
        if (s == nullptr || (s->flags & PF_W) == 0) {
            return false;
        }
        const std::uint64_t end = s->vaddr + s->memsz;
        const std::uint64_t pagesEnd = end + (s->align - end % s->align) % s->align;
        return pagesEnd >= end && Within(address, size, s->vaddr, pagesEnd);
    }

    // As Writable, also giving the memory of the segment found.
    bool Writable(std::uint64_t address, std::uint64_t size, bool anySegment, std::uint64_t& low,
                  std::uint64_t& high) const {
        for (std::size_t i = 0; i < loads_.Size(); ++i) {
            const Segment& s = loads_[i];
            if ((anySegment || (s.flags & PF_W) != 0) && Within(address, size, s.vaddr, s.vaddr + s.memsz)) {
                low = s.vaddr;
                high = s.vaddr + s.memsz;
                return true;
            }
        }
        return false;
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
    mutable const Segment* last_ = nullptr;
};

// Why a table that the loader reads in memory cannot be read there.
__attribute__((noinline, cold)) inline std::string Misplaced(const Image& image, const char* what,
                                                             std::uint64_t address, std::uint64_t size) {
    const Segment* segment = image.Holding(address);
    if (segment == nullptr) {
        return REFUSE(rules::tableInSegment, what, static_cast<Wide>(address));
    }
    if (!Within(address, size, segment->vaddr, segment->vaddr + segment->filesz)) {
        return REFUSE(rules::tableInFileContents, what,
                    static_cast<Wide>(address), static_cast<Wide>(size), segment->index);
    }
    return REFUSE(rules::tableReadable, what,
                static_cast<Wide>(address), segment->index);
}

// [address, address + size) lies in the file part of `segment`, which is
// readable.
inline bool ReadableIn(const Segment* segment, std::uint64_t address, std::uint64_t size) {
    return segment != nullptr && size <= segment->filesz && address - segment->vaddr <= segment->filesz - size &&
           (segment->flags & PF_R) != 0;
}

// Only why not, for tables whose bytes are not read here; the reason built
// only when there is one.
inline Problem PlaceProblem(const Image& image, const char* what, std::uint64_t address, std::uint64_t size) {
    if (ReadableIn(image.Holding(address), address, size)) {
        return Problem();
    }
    return Misplaced(image, what, address, size);
}

}  // namespace elfrules
}  // namespace qapi
