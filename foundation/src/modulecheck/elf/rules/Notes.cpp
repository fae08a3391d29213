// Reading note segments. The dynamic linker itself reads only the GNU
// property notes, so a damaged note is no reason to refuse a load; it is
// named for whoever asks for the notes.
#include "modulecheck/elf/rules/Notes.h"

#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

namespace qapi {
namespace elfrules {
namespace {

std::uint64_t Padded(std::uint64_t size, std::uint64_t alignment) {
    return (size + alignment - 1) / alignment * alignment;
}

std::uint32_t Word(const unsigned char* bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace

std::string ReadNoteSegment(const unsigned char* bytes, std::uint64_t size, std::uint64_t alignment,
                            std::vector<ModuleNote>& notes, std::size_t& used) {
    for (std::uint64_t at = 0, index = 1; at < size; ++index) {
        if (size - at < 12) {
            return Text("note %llu at byte %llu of the note segment: its head of 12 bytes runs past the segment's "
                        "%llu bytes",
                        static_cast<unsigned long long>(index), static_cast<unsigned long long>(at),
                        static_cast<unsigned long long>(size));
        }
        const std::uint64_t nameSize = Word(bytes + at);
        const std::uint64_t descriptionSize = Word(bytes + at + 4);
        const std::uint64_t nameAt = at + 12;
        const std::uint64_t descriptionAt = nameAt + Padded(nameSize, alignment);
        const std::uint64_t end = descriptionAt + Padded(descriptionSize, alignment);
        // Each part on its own, so that the report names the one that runs past.
        if (Padded(nameSize, alignment) > size - nameAt) {
            return Text("note %llu at byte %llu of the note segment: its name of %llu bytes (n_namesz) runs past the "
                        "segment's %llu bytes",
                        static_cast<unsigned long long>(index), static_cast<unsigned long long>(at),
                        static_cast<unsigned long long>(nameSize), static_cast<unsigned long long>(size));
        }
        if (Padded(descriptionSize, alignment) > size - descriptionAt) {
            return Text("note %llu at byte %llu of the note segment: its description of %llu bytes (n_descsz) runs "
                        "past the segment's %llu bytes",
                        static_cast<unsigned long long>(index), static_cast<unsigned long long>(at),
                        static_cast<unsigned long long>(descriptionSize), static_cast<unsigned long long>(size));
        }
        if (used == notes.size()) {
            notes.emplace_back();
        }
        ModuleNote& note = notes[used++];
        const auto* name = reinterpret_cast<const char*>(bytes + nameAt);
        note.name.assign(name, strnlen(name, static_cast<std::size_t>(nameSize)));
        note.type = Word(bytes + at + 8);
        note.description.assign(reinterpret_cast<const char*>(bytes + descriptionAt),
                                static_cast<std::size_t>(descriptionSize));
        at = end;
    }
    return std::string();
}

// In the segments' file order; a segment that lies outside the file, or is
// too large to read, is named as the damage, and reading stops there.
void Checker::NoteNoteSegments() {
    std::size_t used = 0;
    facts_->notesProblem.clear();
    for (std::size_t index = 0; index < header_.e_phnum && facts_->notesProblem.empty(); ++index) {
        const auto segment = Load<Elf64_Phdr>(programHeaders_ + index * sizeof(Elf64_Phdr));
        if (segment.p_type != PT_NOTE || segment.p_filesz == 0) {
            continue;
        }
        if (segment.p_filesz > noteSegmentLimit || !Within(segment.p_offset, segment.p_filesz, 0, fileSize_)) {
            facts_->notesProblem = Text("the note segment (program header %zu) of %llu bytes at byte %llu %s", index,
                                        static_cast<unsigned long long>(segment.p_filesz),
                                        static_cast<unsigned long long>(segment.p_offset),
                                        segment.p_filesz > noteSegmentLimit ? "is larger than a reader takes"
                                                                            : "lies outside the file");
            break;
        }
        const Result<const unsigned char*> bytes = file_.At(segment.p_offset, segment.p_filesz);
        if (!bytes) {
            facts_->notesProblem = "the note segment (program header " + std::to_string(index) +
                                   ") cannot be read: " + bytes.Reason();
            break;
        }
        facts_->notesProblem = ReadNoteSegment(*bytes, segment.p_filesz, segment.p_align == 8 ? 8 : 4,
                                               facts_->notes, used);
    }
    facts_->notes.resize(used);
}

}  // namespace elfrules
}  // namespace qapi
