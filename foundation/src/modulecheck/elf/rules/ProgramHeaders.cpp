// The program headers: the loadable segments the loader maps and the
// special segments it reads in place.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qapi {
namespace elfrules {

// ---- Program headers ----

// The segments other than PT_LOAD that the loader reads or maps.
bool IsSpecialSegment(std::uint32_t type) {
    return type == PT_DYNAMIC || type == PT_GNU_RELRO || type == PT_TLS || type == PT_PHDR ||
           type == PT_GNU_PROPERTY || type == PT_GNU_EH_FRAME;
}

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

// PH5: the loader maps every segment's file range; a page of it past the
// end of the file faults when touched.
inline bool SegmentInFile(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
    return Within(offset, size, 0, fileSize);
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
};

template <typename ProgramHeader>
SegmentRange ReadSegmentRange(const unsigned char* at, unsigned char byteOrder) {
    const ProgramHeader* none = nullptr;
    const auto field = [&](std::size_t offset, std::size_t bytes) { return ReadField(at + offset, bytes, byteOrder); };
    return {static_cast<std::uint32_t>(field(offsetof(ProgramHeader, p_type), sizeof none->p_type)),
            field(offsetof(ProgramHeader, p_offset), sizeof none->p_offset),
            field(offsetof(ProgramHeader, p_filesz), sizeof none->p_filesz)};
}

// PH1 to PH6 over the table as the file holds it.
Outcome CheckSegmentsInFile(const ElfIdentity& identity, const FileReader& file, std::uint64_t fileSize,
                            const unsigned char* start, std::size_t startSize) {
    if (Outcome table = CheckProgramHeaderTable(identity, fileSize); !table) {
        return table;
    }
    const std::size_t entrySize = identity.programHeaderSize;
    const std::size_t tableSize = static_cast<std::size_t>(ProgramHeaderTableSize(identity));
    std::vector<unsigned char> read;
    const unsigned char* table = start + identity.programHeaderOffset;
    if (!Within(identity.programHeaderOffset, tableSize, 0, startSize)) {
        read.resize(tableSize);
        if (!file.ReadAt(read.data(), tableSize, identity.programHeaderOffset)) {
            return Refusal(ReadFailure("the program headers", errno));
        }
        table = read.data();
    }
    bool loadable = false;
    for (std::size_t index = 0; index < identity.programHeaderCount; ++index) {
        const unsigned char* at = table + index * entrySize;
        const SegmentRange segment = identity.elfClass == ELFCLASS32
                                         ? ReadSegmentRange<Elf32_Phdr>(at, identity.byteOrder)
                                         : ReadSegmentRange<Elf64_Phdr>(at, identity.byteOrder);
        if (!SegmentInFile(segment.offset, segment.size, fileSize)) {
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
Outcome HeaderAndSegments(const FileReader& file, std::uint64_t fileSize, const unsigned char* start,
                               std::size_t startSize, BuiltFor builtFor, std::vector<std::string>* findings) {
    Result<ElfIdentity> identity = ReadIdentity(start, startSize, fileSize);
    Outcome built = identity ? CheckClassAndMachine(*identity, builtFor) : Outcome(identity.TakeFailure());
    // The fields and the segments rely only on the class and the byte order.
    Outcome steps[] = {std::move(built), Outcome(), Outcome()};
    if (steps[0]) {
        steps[1] = CheckHeaderFields(*identity);
        if (steps[1] || findings != nullptr) {
            steps[2] = CheckSegmentsInFile(*identity, file, fileSize, start, startSize);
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

Outcome CheckHeaderAndSegments(const FileReader& file, std::uint64_t fileSize, const unsigned char* start,
                               std::size_t startSize, BuiltFor builtFor) {
    return HeaderAndSegments(file, fileSize, start, startSize, builtFor, nullptr);
}

std::vector<std::string> FindHeaderAndSegmentProblems(const FileReader& file, std::uint64_t fileSize,
                                                      const unsigned char* start, std::size_t startSize,
                                                      BuiltFor builtFor) {
    std::vector<std::string> findings;
    // With the findings asked for, every one is there and none is returned.
    static_cast<void>(HeaderAndSegments(file, fileSize, start, startSize, builtFor, &findings));
    return findings;
}

Outcome Checker::CheckProgramHeaders() {
    if (Outcome table = CheckProgramHeaderTable(identity_, fileSize_); !table) {
        return table;
    }
    programHeaders_ = windows_.At(header_.e_phoff, ProgramHeaderTableSize(identity_));
    if (programHeaders_ == nullptr) {
        return Refused(ReadFailure("the program headers", windows_.Error()));
    }
    std::size_t dynamicCount = 0;
    for (std::size_t index = 0; index < header_.e_phnum; ++index) {
        const unsigned char* at = programHeaders_ + index * sizeof(Elf64_Phdr);
        const auto type = Load<Elf64_Word>(at + offsetof(Elf64_Phdr, p_type));
        const auto offset = Load<Elf64_Off>(at + offsetof(Elf64_Phdr, p_offset));
        const auto fileSize = Load<Elf64_Xword>(at + offsetof(Elf64_Phdr, p_filesz));
        if (!SegmentInFile(offset, fileSize, fileSize_)) {
            return SegmentPastTheFile(offset, fileSize, fileSize_);
        }
        if (type == PT_LOAD) {
            if (Problem problem = CheckLoadSegment(Load<Elf64_Phdr>(at), index)) {
                return Refused(std::move(problem));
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
        return NoLoadableSegment();
    }
    if (Problem problem = SpanProblem(image_, *machine_, widestAlign_)) {
        return Refused(std::move(problem));
    }
    NoteHeldPart();
    if (dynamicCount != 1) {
        return Refused(dynamicCount == 0 ? NameRule(rules::oneDynamicSegment)
                                         : REFUSE(rules::onlyOneDynamicSegment, dynamicCount));
    }
    return {};
}

// Where Table finds a table at once: where it would find it readable in
// the first segment and held in the file's first bytes.
void Checker::NoteHeldPart() {
    const Segment& first = image_[0];
    if ((first.flags & PF_R) == 0 || first.offset >= windows_.StartSize()) {
        return;
    }
    const std::uint64_t held = windows_.StartSize() - first.offset;
    heldLow_ = first.vaddr;
    heldSpan_ = first.filesz < held ? first.filesz : held;
    heldBytes_ = windows_.Start() + first.offset;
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
