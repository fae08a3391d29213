// The readers of what a module declares before it runs, on any bytes:
// the note segment reader (the foundation's) and the manifest note's
// decoder (the library's), against these rules:
// - neither crashes, hangs or reads outside the input;
// - the segment reader keeps only notes that lie whole in the segment, and
//   names the first that does not;
// - a manifest the decoder takes holds together (its texts within their
//   bounds, its offers within the count), and written again by the layout's
//   own rules gives back the very bytes it was read from;
// - a refusal says why.
#include "FuzzCheck.h"

#include "ManifestFormat.h"
#include "modulecheck/elf/rules/Notes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void Put(Bytes& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

void PutText(Bytes& bytes, std::string_view text) {
    Put(bytes, static_cast<std::uint32_t>(text.size()), 2);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
}

Bytes Written(const OrvPlugin::manifest::ManifestView& view) {
    Bytes bytes;
    Put(bytes, OrvPlugin::ManifestLayout, 4);
    Put(bytes, static_cast<std::uint32_t>(view.offerCount), 2);
    Put(bytes, 0, 2);
    PutText(bytes, view.libraryName);
    PutText(bytes, view.libraryVersion);
    PutText(bytes, view.description);
    for (std::size_t i = 0; i < view.offerCount; ++i) {
        PutText(bytes, view.offers[i].type);
        PutText(bytes, view.offers[i].name);
    }
    return bytes;
}

void CheckSegmentReader(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the alignment, the rest is the segment.
    if (size == 0) {
        return;
    }
    const std::uint64_t alignment = (data[0] & 1) != 0 ? 8 : 4;
    const Bytes segment(data + 1, data + size);
    std::vector<qapi::elfrules::ModuleNote> notes;
    std::size_t used = 0;
    const std::string problem =
        qapi::elfrules::ReadNoteSegment(segment.data(), segment.size(), alignment, notes, used);
    FUZZ_CHECK(used == notes.size(), "%zu notes used of %zu", used, notes.size());
    std::uint64_t bytes = 0;
    for (const auto& note : notes) {
        bytes += 12 + note.description.size();
    }
    FUZZ_CHECK(bytes <= segment.size(), "notes of %llu bytes in a segment of %zu",
               static_cast<unsigned long long>(bytes), segment.size());
    FUZZ_CHECK(!problem.empty() || segment.empty() || !notes.empty(), "a segment read whole gave no note");
}

void CheckManifestDecoder(const std::uint8_t* data, std::size_t size) {
    // Exactly `size` bytes, so that a read past them is one past the allocation.
    const Bytes note(data, data + size);
    OrvPlugin::manifest::ManifestView view;
    const std::string problem = OrvPlugin::manifest::Decode(note.data(), note.size(), view);
    if (!problem.empty()) {
        return;
    }
    FUZZ_CHECK(view.offerCount <= OrvPlugin::ManifestMaxOffers, "%zu offers", view.offerCount);
    FUZZ_CHECK(!view.libraryName.empty() && view.libraryName.size() <= OrvPlugin::ManifestMaxLibraryName,
               "a library name of %zu bytes", view.libraryName.size());
    FUZZ_CHECK(view.description.size() <= OrvPlugin::ManifestMaxDescription, "a description of %zu bytes",
               view.description.size());
    FUZZ_CHECK(Written(view) == note, "taken, but written again it differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckSegmentReader(data, size);
    CheckManifestDecoder(data, size);
    return 0;
}
