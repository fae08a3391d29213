// The notes of a module's PT_NOTE segments, read with every length checked
// against the segment: the place where a module states small facts that a
// tool reads without running it (the GNU build id, the host version and the
// manifest a plugin declares).
#pragma once

#include "modulecheck/elf/ElfRules.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qapi {
namespace elfrules {

// A note segment larger than this is not read.
inline constexpr std::uint64_t noteSegmentLimit = std::uint64_t{1} << 20;

// Appends the notes of the `size` bytes of one PT_NOTE segment (each: three
// words, the name and the description, each padded to `alignment`, 4 or 8)
// to `notes` from index `used` on, writing over the texts kept there so
// that their room is reused, and advances `used`. Returns "" when every note
// lies whole in the segment, else the first that does not, naming its
// field, its value and where it lies; the notes before it are kept. Never
// reads outside [bytes, bytes + size).
std::string ReadNoteSegment(const unsigned char* bytes, std::uint64_t size, std::uint64_t alignment,
                            std::vector<ModuleNote>& notes, std::size_t& used);

}  // namespace elfrules
}  // namespace qapi
