// The program headers: the loadable segments the loader maps and the
// special segments it reads in place.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

// ---- Program headers ----

// The segments other than PT_LOAD that the loader reads or maps.
bool IsSpecialSegment(std::uint32_t type) {
    return type == PT_DYNAMIC || type == PT_GNU_RELRO || type == PT_TLS || type == PT_PHDR ||
           type == PT_GNU_PROPERTY || type == PT_GNU_EH_FRAME;
}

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
    std::size_t dynamicCount = 0;
    for (std::size_t index = 0; index < header_.e_phnum; ++index) {
        const unsigned char* at = programHeaders_ + index * sizeof(Elf64_Phdr);
        const auto type = Load<Elf64_Word>(at + offsetof(Elf64_Phdr, p_type));
        // The loader maps every segment's file range; a page of it past the
        // end of the file faults when touched.
        const auto offset = Load<Elf64_Off>(at + offsetof(Elf64_Phdr, p_offset));
        const auto fileSize = Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_filesz));
        if (!Within(offset, fileSize, 0, fileSize_)) {
            return REFUSE(rules::segmentInFile,
                        static_cast<Wide>(offset) + static_cast<Wide>(fileSize), static_cast<Wide>(fileSize_));
        }
        if (type == PT_LOAD) {
            if (Problem problem = CheckLoadSegment(Load<Elf64_Phdr>(at), index)) {
                return problem;
            }
        } else {
            if (type == PT_DYNAMIC) {
                dynamicSegment_ = Load<Elf64_Phdr>(at);
                ++dynamicCount;
            }
            if (IsSpecialSegment(type)) {
                specialSegments_.Add(index);
            }
        }
    }
    if (image_.Count() == 0) {
        return NameRule(rules::loadableSegment);
    }
    if (Problem problem = SpanProblem(image_, *machine_, widestAlign_)) {
        return problem;
    }
    NoteHeldPart();
    if (dynamicCount != 1) {
        return dynamicCount == 0 ? NameRule(rules::oneDynamicSegment)
                                 : REFUSE(rules::onlyOneDynamicSegment, dynamicCount);
    }
    return Problem();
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
    if (!PowerOfTwo(segment.p_align)) {
        return REFUSE(rules::alignmentPowerOfTwo, index,
                    static_cast<Wide>(segment.p_align));
    }
    if (segment.p_align < machine_->smallestPage) {
        return REFUSE(rules::alignmentAtLeastPage, index,
                    static_cast<Wide>(segment.p_align), machine_->name, static_cast<Wide>(machine_->smallestPage));
    }
    if (((segment.p_offset - segment.p_vaddr) & (segment.p_align - 1)) != 0) {
        return REFUSE(rules::offsetMatchesAddress, index,
                    static_cast<Wide>(segment.p_offset), static_cast<Wide>(segment.p_vaddr),
                    static_cast<Wide>(segment.p_align));
    }
    if (segment.p_memsz > ~std::uint64_t{0} - segment.p_vaddr) {
        return REFUSE(rules::addressNoWrap, index,
                    static_cast<Wide>(segment.p_vaddr), static_cast<Wide>(segment.p_memsz));
    }
    // Code past p_filesz would be zeros; no linker writes an executable
    // segment like that.
    if ((segment.p_flags & PF_X) != 0 && segment.p_filesz != segment.p_memsz) {
        return REFUSE(rules::codeNotZeroFilled, index,
                    static_cast<Wide>(segment.p_filesz), static_cast<Wide>(segment.p_memsz));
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
        // Each byte of the file is loaded once: segments whose file contents
        // overlap show contents that belong elsewhere.
        if (segment.p_filesz != 0 && previous.filesz != 0 && segment.p_offset < previous.offset + previous.filesz) {
            return REFUSE(rules::fileContentsApart,
                        index, static_cast<Wide>(segment.p_offset), previous.index, static_cast<Wide>(previous.offset));
        }
    }
    widestAlign_ = segment.p_align > widestAlign_ ? segment.p_align : widestAlign_;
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
    std::size_t relroCount = 0;
    std::size_t tlsCount = 0;
    for (std::size_t i = 0; i < specialSegments_.Size(); ++i) {
        const auto segment = Load<Elf64_Phdr>(programHeaders_ + specialSegments_[i] * sizeof(Elf64_Phdr));
        switch (segment.p_type) {
            case PT_DYNAMIC: {
                if (segment.p_vaddr % 8 != 0) {
                    return REFUSE(rules::dynamicAligned,
                                static_cast<Wide>(segment.p_vaddr));
                }
                const Segment* holder = image_.Holding(segment.p_vaddr);
                if (holder == nullptr ||
                    !Within(segment.p_vaddr, segment.p_filesz, holder->vaddr, holder->vaddr + holder->filesz)) {
                    return REFUSE(rules::dynamicInFile,
                                static_cast<Wide>(segment.p_vaddr), static_cast<Wide>(segment.p_filesz));
                }
                // The loader adds the load address to a writable dynamic
                // section's entries in place.
                if ((segment.p_flags & PF_W) != 0 && (holder->flags & PF_W) == 0) {
                    return REFUSE(rules::dynamicWritableWhereMapped,
                                holder->index);
                }
                break;
            }
            case PT_GNU_RELRO:
                if (++relroCount > 1) {
                    return NameRule(rules::oneRelro);
                }
                if (segment.p_memsz != 0 && !image_.WritablePages(segment.p_vaddr, segment.p_memsz)) {
                    return REFUSE(rules::relroWritable,
                                static_cast<Wide>(segment.p_vaddr), static_cast<Wide>(segment.p_memsz));
                }
                break;
            case PT_TLS: {
                if (++tlsCount > 1) {
                    return NameRule(rules::oneTls);
                }
                if (segment.p_memsz < segment.p_filesz) {
                    return REFUSE(rules::tlsMemoryHoldsFile,
                                static_cast<Wide>(segment.p_memsz), static_cast<Wide>(segment.p_filesz));
                }
                if (segment.p_align > 1 && !PowerOfTwo(segment.p_align)) {
                    return REFUSE(rules::tlsAlignment,
                                static_cast<Wide>(segment.p_align));
                }
                if (Problem problem =
                        PlaceProblem(image_, "TLS initialization image", segment.p_vaddr, segment.p_filesz)) {
                    return problem;
                }
                break;
            }
            case PT_PHDR:
                if (segment.p_memsz != std::uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr)) {
                    return REFUSE(rules::programHeaderSegment,
                                static_cast<Wide>(segment.p_memsz),
                                static_cast<Wide>(std::uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr)));
                }
                if (Problem problem = PlaceProblem(image_, "program header table", segment.p_vaddr, segment.p_memsz)) {
                    return problem;
                }
                break;
            // Read in place: the properties as the module is loaded, the
            // unwinding table whenever any code throws.
            case PT_GNU_PROPERTY:
            case PT_GNU_EH_FRAME: {
                const char* what = segment.p_type == PT_GNU_PROPERTY ? "GNU property note (PT_GNU_PROPERTY)"
                                                                     : "unwinding table (PT_GNU_EH_FRAME)";
                if (Problem problem = PlaceProblem(image_, what, segment.p_vaddr, segment.p_memsz)) {
                    return problem;
                }
                break;
            }
            default: break;
        }
    }
    return Problem();
}

}  // namespace elfrules
}  // namespace qapi
