// The program headers: the loadable segments the loader maps and the
// special segments it reads in place.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

// ---- Program headers ----

namespace {

// The segments other than PT_LOAD and PT_DYNAMIC that the loader reads.
bool IsSpecialSegment(std::uint32_t type) {
    return type == PT_GNU_RELRO || type == PT_TLS || type == PT_GNU_PROPERTY;
}

// The loader reads a note segment from the file, for the ABI tag, when it
// is at least 32 bytes and aligned to 4 or 8.
bool IsReadNote(const unsigned char* at) {
    return Load<Elf64_Word>(at + offsetof(Elf64_Phdr, p_type)) == PT_NOTE &&
           Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_filesz)) >= 32 &&
           (Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_align)) == 4 ||
            Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_align)) == 8);
}

}  // namespace

namespace {

// The segment the loader aligns the image by, for the refusal.
__attribute__((noinline, cold)) std::string AlignmentProblem(const Image& image, const Machine& machine,
                                                             std::uint64_t align, std::uint64_t span) {
    std::size_t widest = 0;
    while (widest + 1 < image.Count() && image[widest].align != align) {
        ++widest;
    }
    return REFUSE(rules::alignedSpanFits, image[widest].index, static_cast<Wide>(align), static_cast<Wide>(span),
                  machine.name, static_cast<Wide>(machine.userSpace));
}

// The loader reserves the whole image with one mmap, which no memory can
// make succeed when it is larger than the user address space.
inline Problem SpanProblem(const Image& image, const Machine& machine, std::uint64_t widestAlign) {
    // PH13 keeps the end from wrapping, and the user space is whole pages,
    // so the span need not be rounded up to the page to be compared.
    const std::uint64_t low = image.Low() & ~(machine.smallestPage - 1);
    const std::uint64_t span = image.High() - low;
    if (span > machine.userSpace) {
        return REFUSE(rules::spanFits, static_cast<Wide>(span), static_cast<Wide>(low), machine.name,
                      static_cast<Wide>(machine.userSpace));
    }
    // An alignment above the page makes the loader reserve span + p_align,
    // or 2 * p_align when that is more, to place the image on it.
    if (widestAlign > machine.smallestPage &&
        (widestAlign >= span ? widestAlign > machine.userSpace / 2 : widestAlign > machine.userSpace - span)) {
        return AlignmentProblem(image, machine, widestAlign, span);
    }
    return Problem();
}

}  // namespace

Problem Checker::CheckProgramHeaders() {
    if (header_.e_phnum == 0 || header_.e_phnum == PN_XNUM) {
        return NameRule(header_.e_phnum == 0 ? rules::programHeadersPresent : rules::programHeadersCounted);
    }
    if (header_.e_phentsize != sizeof(Elf64_Phdr)) {
        return REFUSE(rules::programHeaderSize, header_.e_phentsize, sizeof(Elf64_Phdr));
    }
    const std::uint64_t tableSize = std::uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr);
    if (!Within(header_.e_phoff, tableSize, 0, fileSize_)) {
        return REFUSE(rules::programHeadersInFile,
                    static_cast<Wide>(header_.e_phoff) + static_cast<Wide>(tableSize), static_cast<Wide>(fileSize_));
    }
    Result<const unsigned char*> table = FileBytes("the program headers", header_.e_phoff, tableSize);
    if (!table) {
        return table.TakeFailure();
    }
    programHeaders_ = *table;
    bool dynamic = false;
    for (std::size_t index = 0; index < header_.e_phnum; ++index) {
        const unsigned char* at = programHeaders_ + index * sizeof(Elf64_Phdr);
        const auto type = Load<Elf64_Word>(at + offsetof(Elf64_Phdr, p_type));
        // The loader maps every loadable segment's file range, and reads
        // some notes from the file.
        const auto offset = Load<Elf64_Off>(at + offsetof(Elf64_Phdr, p_offset));
        const auto fileSize = Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_filesz));
        if ((type == PT_LOAD || IsReadNote(at)) && !Within(offset, fileSize, 0, fileSize_)) {
            return REFUSE(rules::segmentInFile,
                        static_cast<Wide>(offset) + static_cast<Wide>(fileSize), static_cast<Wide>(fileSize_));
        }
        if (type == PT_LOAD) {
            if (Problem problem = CheckLoadSegment(Load<Elf64_Phdr>(at), index)) {
                return problem;
            }
        } else if (type == PT_DYNAMIC) {
            // The loader takes the last; one without file contents, as a
            // debug file has, it refuses.
            if (fileSize == 0) {
                return NameRule(rules::oneDynamicSegment);
            }
            dynamicSegment_ = Load<Elf64_Phdr>(at);
            dynamic = true;
        } else if (IsSpecialSegment(type)) {
            specialSegments_.Add(index);
        }
    }
    if (image_.Count() == 0) {
        return NameRule(rules::loadableSegment);
    }
    if (Problem problem = SpanProblem(image_, *machine_, widestAlign_)) {
        return problem;
    }
    NoteHeldPart();
    return dynamic ? Problem() : NameRule(rules::oneDynamicSegment);
}

// Where Table finds a table at once: where it would find it readable in
// the first segment, when the file is at hand whole.
void Checker::NoteHeldPart() {
    const Segment& first = image_[0];
    if ((first.flags & PF_R) == 0) {
        return;
    }
    // PH5 has kept the segment's file contents inside the file.
    if (const unsigned char* bytes = file_.Held(first.offset, first.filesz)) {
        heldLow_ = first.vaddr;
        heldSpan_ = first.filesz;
        heldBytes_ = bytes;
    }
}

// A PT_LOAD segment whose file range lies inside the file.
inline Problem Checker::CheckLoadSegment(const Elf64_Phdr& segment, std::size_t index) {
    if (segment.p_memsz < segment.p_filesz) {
        return REFUSE(rules::memoryHoldsFile, index,
                    static_cast<Wide>(segment.p_memsz), static_cast<Wide>(segment.p_filesz));
    }
    // Of p_align the loader reads no more than whether it is a power of
    // two to align the image on.
    if (((segment.p_offset - segment.p_vaddr) & (machine_->smallestPage - 1)) != 0) {
        return REFUSE(rules::offsetMatchesAddress, index, static_cast<Wide>(segment.p_offset),
                      static_cast<Wide>(segment.p_vaddr), machine_->name, static_cast<Wide>(machine_->smallestPage));
    }
    if (segment.p_memsz > ~std::uint64_t{0} - segment.p_vaddr) {
        return REFUSE(rules::addressNoWrap, index,
                    static_cast<Wide>(segment.p_vaddr), static_cast<Wide>(segment.p_memsz));
    }
    if (image_.Count() > 0) {
        const Segment& previous = image_[image_.Count() - 1];
        if (segment.p_vaddr < previous.vaddr) {
            return REFUSE(rules::segmentsAscend,
                        index, static_cast<Wide>(segment.p_vaddr), previous.index, static_cast<Wide>(previous.vaddr));
        }
        if (segment.p_vaddr < previous.vaddr + previous.memsz) {
            return REFUSE(rules::segmentsApart, index, previous.index);
        }
    }
    if (PowerOfTwo(segment.p_align) && segment.p_align > widestAlign_) {
        widestAlign_ = segment.p_align;
    }
    Segment load;
    load.vaddr = segment.p_vaddr;
    load.memsz = segment.p_memsz;
    load.offset = segment.p_offset;
    load.filesz = segment.p_filesz;
    load.align = segment.p_align;
    load.flags = segment.p_flags;
    load.index = index;
    image_.Add(load);
    return Problem();
}

Problem Checker::CheckSpecialSegments() {
    // The dynamic section, read in the mapped image.
    const Segment* holder = image_.Holding(dynamicSegment_.p_vaddr);
    if (holder == nullptr) {
        return REFUSE(rules::dynamicInFile, static_cast<Wide>(dynamicSegment_.p_vaddr),
                      static_cast<Wide>(dynamicSegment_.p_filesz));
    }
    if ((dynamicSegment_.p_flags & PF_W) != 0 && (holder->flags & PF_W) == 0) {
        return REFUSE(rules::dynamicWritableWhereMapped, holder->index);
    }
    // Of the others, the loader takes the last of each kind.
    const unsigned char* relro = nullptr;
    const unsigned char* tls = nullptr;
    for (std::size_t i = 0; i < specialSegments_.Size(); ++i) {
        const unsigned char* at = programHeaders_ + specialSegments_[i] * sizeof(Elf64_Phdr);
        const auto type = Load<Elf64_Word>(at + offsetof(Elf64_Phdr, p_type));
        relro = type == PT_GNU_RELRO ? at : relro;
        // One without memory it passes over.
        tls = type == PT_TLS && Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_memsz)) != 0 ? at : tls;
        // The properties are read in place as the module is mapped, when
        // aligned to the words of their notes.
        if (type == PT_GNU_PROPERTY && Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_align)) == 8) {
            const auto segment = Load<Elf64_Phdr>(at);
            if (Problem problem = MemoryProblem(image_, "GNU property note (PT_GNU_PROPERTY)", segment.p_vaddr,
                                                segment.p_memsz)) {
                return problem;
            }
        }
    }
    if (relro != nullptr) {
        if (Problem problem = CheckRelro(Load<Elf64_Phdr>(relro))) {
            return problem;
        }
    }
    if (tls != nullptr) {
        const auto segment = Load<Elf64_Phdr>(tls);
        if (segment.p_memsz < segment.p_filesz) {
            return REFUSE(rules::tlsMemoryHoldsFile, static_cast<Wide>(segment.p_memsz),
                          static_cast<Wide>(segment.p_filesz));
        }
        if (segment.p_align > 1 && !PowerOfTwo(segment.p_align)) {
            return REFUSE(rules::tlsAlignment, static_cast<Wide>(segment.p_align));
        }
        // Copied into every thread's block.
        return MemoryProblem(image_, "TLS initialization image", segment.p_vaddr, segment.p_filesz);
    }
    return Problem();
}

// The loader protects the whole pages of the RELRO range, rounded down at
// both ends, once it has relocated them.
Problem Checker::CheckRelro(const Elf64_Phdr& segment) const {
    const std::uint64_t page = machine_->smallestPage;
    const std::uint64_t start = segment.p_vaddr & ~(page - 1);
    const std::uint64_t end = (segment.p_vaddr + segment.p_memsz) & ~(page - 1);
    const std::uint64_t imageStart = image_.Low() & ~(page - 1);
    const std::uint64_t imageEnd = (image_.High() + page - 1) & ~(page - 1);
    const bool wraps = segment.p_memsz > ~std::uint64_t{0} - segment.p_vaddr;
    if (wraps || (start != end && (start < imageStart || end > imageEnd))) {
        return REFUSE(rules::relroWritable, static_cast<Wide>(segment.p_vaddr), static_cast<Wide>(segment.p_memsz));
    }
    // Read-only code runs no more: the init functions the loader calls next.
    for (std::size_t i = 0; i < image_.Count() && start != end; ++i) {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        image_.PagesOf(i, page, low, high);
        if ((image_[i].flags & PF_X) != 0 && start < high && low < end) {
            return REFUSE(rules::relroOverCode, static_cast<Wide>(segment.p_vaddr),
                          static_cast<Wide>(segment.p_memsz), image_[i].index);
        }
    }
    return Problem();
}

}  // namespace elfrules
}  // namespace qapi
