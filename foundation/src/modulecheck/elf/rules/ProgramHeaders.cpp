// The program headers: the loadable segments the loader maps and the
// special segments it reads in place.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qapi {
namespace elfrules {

// ---- Program headers ----

namespace {

// The segments other than PT_LOAD and PT_DYNAMIC that the loader reads.
bool IsSpecialSegment(std::uint32_t type) {
    return type == PT_GNU_RELRO || type == PT_TLS || type == PT_GNU_PROPERTY;
}

}  // namespace

namespace {

// ---- The table and the segments in the file (PH1 to PH6) ----

// Stated once for a module of any machine, in either class and byte order:
// the structure check and the check of a module whose loader the rules do
// not know both ask these.

// PH1 and PH2: e_phnum counts the program headers.
bool ProgramHeadersCounted(const ElfIdentity& identity) {
    return identity.programHeaderCount != 0 && identity.programHeaderCount != PN_XNUM;
}

// PH3: of the class's size.
bool ProgramHeaderSized(const ElfIdentity& identity) {
    return identity.programHeaderSize == identity.ProgramHeaderEntrySize();
}

// PH4: the table lies in the file. e_phnum < 0xffff, so the table's size
// cannot overflow, but its offset is the file's word.
std::uint64_t ProgramHeaderTableSize(const ElfIdentity& identity) {
    return std::uint64_t{identity.programHeaderCount} * identity.programHeaderSize;
}

bool ProgramHeadersInFile(const ElfIdentity& identity, std::uint64_t fileSize) {
    return Within(identity.programHeaderOffset, ProgramHeaderTableSize(identity), 0, fileSize);
}

__attribute__((noinline, cold)) Error ProgramHeaderTableRefused(const ElfIdentity& identity, std::uint64_t fileSize) {
    if (!ProgramHeadersCounted(identity)) {
        return Refusal(NameRule(identity.programHeaderCount == 0 ? rules::programHeadersPresent
                                                                 : rules::programHeadersCounted));
    }
    if (!ProgramHeaderSized(identity)) {
        return Refusal(
            REFUSE(rules::programHeaderSize, identity.programHeaderSize, identity.ProgramHeaderEntrySize()));
    }
    return Refusal(REFUSE(rules::programHeadersInFile,
                          static_cast<Wide>(identity.programHeaderOffset) +
                              static_cast<Wide>(ProgramHeaderTableSize(identity)),
                          static_cast<Wide>(fileSize)));
}

// PH1 to PH4: the table that e_phnum, e_phentsize and e_phoff give.
inline Outcome CheckProgramHeaderTable(const ElfIdentity& identity, std::uint64_t fileSize) {
    if (!ProgramHeadersCounted(identity) || !ProgramHeaderSized(identity) ||
        !ProgramHeadersInFile(identity, fileSize)) {
        return ProgramHeaderTableRefused(identity, fileSize);
    }
    return {};
}

// PH5: the loader maps every loadable segment's file range, and a page of
// it past the end of the file faults when touched; and it reads a note
// segment from the file, for the ABI tag, when it is at least 32 bytes and
// aligned to 4 or 8. Other segments it reads in memory, if at all.
inline bool ReadFromFile(std::uint32_t type, std::uint64_t size, std::uint64_t align) {
    return type == PT_LOAD || (type == PT_NOTE && size >= 32 && (align == 4 || align == 8));
}

inline bool SegmentInFile(std::uint32_t type, std::uint64_t offset, std::uint64_t size, std::uint64_t align,
                          std::uint64_t fileSize) {
    return !ReadFromFile(type, size, align) || Within(offset, size, 0, fileSize);
}

__attribute__((noinline, cold)) Error SegmentPastTheFile(std::uint64_t offset, std::uint64_t size,
                                                         std::uint64_t fileSize) {
    return Refusal(REFUSE(rules::segmentInFile, static_cast<Wide>(offset) + static_cast<Wide>(size),
                          static_cast<Wide>(fileSize)));
}

// PH6, once every program header has been seen.
__attribute__((noinline, cold)) Error NoLoadableSegment() { return Refusal(NameRule(rules::loadableSegment)); }

__attribute__((noinline, cold)) Error Refused(Problem problem) { return Refusal(std::move(problem).Reason()); }

// What PH5 and PH6 read of a program header of either class.
struct SegmentRange {
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t align;
};

template <typename ProgramHeader>
SegmentRange ReadSegmentRange(const unsigned char* at, unsigned char byteOrder) {
    const ProgramHeader* none = nullptr;
    const auto field = [&](std::size_t offset, std::size_t bytes) { return ReadField(at + offset, bytes, byteOrder); };
    return {static_cast<std::uint32_t>(field(offsetof(ProgramHeader, p_type), sizeof none->p_type)),
            field(offsetof(ProgramHeader, p_offset), sizeof none->p_offset),
            field(offsetof(ProgramHeader, p_filesz), sizeof none->p_filesz),
            field(offsetof(ProgramHeader, p_align), sizeof none->p_align)};
}

// PH1 to PH6 over the table as the file holds it.
Outcome CheckSegmentsInFile(const ElfIdentity& identity, ModuleBytes& file) {
    const std::uint64_t fileSize = file.Size();
    if (Outcome table = CheckProgramHeaderTable(identity, fileSize); !table) {
        return table;
    }
    const std::size_t entrySize = identity.programHeaderSize;
    const Result<const unsigned char*> table = file.At(identity.programHeaderOffset, ProgramHeaderTableSize(identity));
    if (!table) {
        return Refusal(ReadFailure("the program headers", table.Reason()));
    }
    bool loadable = false;
    for (std::size_t index = 0; index < identity.programHeaderCount; ++index) {
        const unsigned char* at = *table + index * entrySize;
        const SegmentRange segment = identity.elfClass == ELFCLASS32
                                         ? ReadSegmentRange<Elf32_Phdr>(at, identity.byteOrder)
                                         : ReadSegmentRange<Elf64_Phdr>(at, identity.byteOrder);
        if (!SegmentInFile(segment.type, segment.offset, segment.size, segment.align, fileSize)) {
            return SegmentPastTheFile(segment.offset, segment.size, fileSize);
        }
        loadable = loadable || segment.type == PT_LOAD;
    }
    if (!loadable) {
        return NoLoadableSegment();
    }
    return {};
}

// ---- The image of the loadable segments ----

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

namespace {

// The header and the segments, the first finding or, with `findings`
// given, each one there.
Outcome HeaderAndSegments(ModuleBytes& file, BuiltFor builtFor, std::vector<std::string>* findings) {
    const std::uint64_t fileSize = file.Size();
    const std::uint64_t headerSize = fileSize < sizeof(Elf64_Ehdr) ? fileSize : sizeof(Elf64_Ehdr);
    const Result<const unsigned char*> start = file.At(0, headerSize);
    Result<ElfIdentity> identity = start ? ReadIdentity(*start, static_cast<std::size_t>(headerSize), fileSize)
                                         : Result<ElfIdentity>(Refusal(ReadFailure("the ELF header", start.Reason())));
    Outcome built = identity ? CheckClassAndMachine(*identity, builtFor) : Outcome(identity.TakeFailure());
    // The fields and the segments rely only on the class and the byte order.
    Outcome steps[] = {std::move(built), Outcome(), Outcome()};
    if (steps[0]) {
        steps[1] = CheckHeaderFields(*identity);
        if (steps[1] || findings != nullptr) {
            steps[2] = CheckSegmentsInFile(*identity, file);
        }
    }
    for (Outcome& step : steps) {
        if (!step && findings == nullptr) {
            return std::move(step);
        }
        if (!step) {
            findings->push_back(step.TakeFailure().reason);
        }
    }
    return {};
}

}  // namespace

Outcome CheckHeaderAndSegments(ModuleBytes& file, BuiltFor builtFor) {
    return HeaderAndSegments(file, builtFor, nullptr);
}

std::vector<std::string> FindHeaderAndSegmentProblems(ModuleBytes& file, BuiltFor builtFor) {
    std::vector<std::string> findings;
    // With the findings asked for, every one is there and none is returned.
    static_cast<void>(HeaderAndSegments(file, builtFor, &findings));
    return findings;
}

Outcome Checker::CheckProgramHeaders() {
    if (Outcome table = CheckProgramHeaderTable(identity_, fileSize_); !table) {
        return table;
    }
    Result<const unsigned char*> table =
        FileBytes("the program headers", header_.e_phoff, ProgramHeaderTableSize(identity_));
    if (!table) {
        return table.TakeFailure();
    }
    programHeaders_ = *table;
    bool dynamic = false;
    for (std::size_t index = 0; index < header_.e_phnum; ++index) {
        const unsigned char* at = programHeaders_ + index * sizeof(Elf64_Phdr);
        const auto type = Load<Elf64_Word>(at + offsetof(Elf64_Phdr, p_type));
        const auto offset = Load<Elf64_Off>(at + offsetof(Elf64_Phdr, p_offset));
        const auto fileSize = Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_filesz));
        const auto align = Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_align));
        if (!SegmentInFile(type, offset, fileSize, align, fileSize_)) {
            return SegmentPastTheFile(offset, fileSize, fileSize_);
        }
        if (type == PT_LOAD) {
            if (Problem problem = CheckLoadSegment(Load<Elf64_Phdr>(at), index)) {
                return Refused(std::move(problem));
            }
        } else if (type == PT_DYNAMIC) {
            // The loader takes the last; one without file contents, as a
            // debug file has, it refuses.
            if (fileSize == 0) {
                return Refusal(NameRule(rules::oneDynamicSegment));
            }
            dynamicSegment_ = Load<Elf64_Phdr>(at);
            dynamic = true;
        } else if (IsSpecialSegment(type)) {
            specialSegments_.Add(index);
        }
    }
    if (image_.Count() == 0) {
        return NoLoadableSegment();
    }
    if (Problem problem = SpanProblem(image_, *machine_, widestAlign_)) {
        return Refused(std::move(problem));
    }
    NoteHeldPart();
    if (!dynamic) {
        return Refusal(NameRule(rules::oneDynamicSegment));
    }
    return {};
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
