// Reading a manifest note's description, with every length checked against
// what is left of it.
#include "ManifestFormat.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace OrvPlugin::manifest {

namespace {

// Assembles a little-endian number from its last byte down, whatever the host's own byte order:
// the bytes 01 02 with count 2 give 2, then 2 << 8 | 1 = 513. More than 4 bytes would shift the
// first ones out of the result.
std::uint32_t Little(const unsigned char* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return value;
}

// Which text is read, named only when it is refused: reading a sound
// manifest builds no text.
struct Field {
    const char* what;        // "the library name", "the type", ...
    std::size_t offer = 0;   // 1 and up for an offer's texts
    std::size_t offers = 0;

    // An offer number of 0 stands for a text of the library itself and adds nothing. "the type"
    // with offer 2 and offers 3 becomes "the type of offer 2 of 3".
    std::string Name() const {
        std::string name = what;
        if (offer != 0) {
            name += " of offer " + std::to_string(offer) + " of " + std::to_string(offers);
        }
        return name;
    }
};

class Reader {
public:
    Reader(const unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    std::size_t At() const { return at_; }
    // Cannot wrap below zero: at_ starts at 8, Decode refuses a smaller size before it makes a
    // Reader, and Text moves at_ to size_ at the furthest.
    std::size_t Left() const { return size_ - at_; }
    // Moves the text out, so it is taken once, after a Text call has returned false.
    std::string TakeProblem() { return std::move(problem_); }

    // One text: its length, its bytes and its NUL, each within the note.
    // False, with the problem kept, when they are not.
    bool Text(const Field& field, std::size_t limit, bool mayBeEmpty, std::string_view& text) {
        if (Left() < 2) {
            problem_ = field.Name() + ": the note ends at byte " + std::to_string(size_) + ", where its length would be";
            return false;
        }
        const std::size_t length = Little(bytes_ + at_, 2);
        const std::size_t start = at_ + 2;
        // Equality is refused too, because the NUL needs a byte after the text. With size_ 20 and
        // at_ 8, start is 10 and 10 bytes remain: a length of 9 puts the NUL at byte 19, while 10
        // would put it at byte 20, outside the note. The check above keeps start within size_, so
        // the subtraction cannot wrap.
        if (length >= size_ - start) {
            problem_ = field.Name() + ": its length of " + std::to_string(length) + " bytes at byte " +
                       std::to_string(at_) + " runs past the note's end at byte " + std::to_string(size_);
            return false;
        }
        const char* characters = reinterpret_cast<const char*>(bytes_ + start);
        if (bytes_[start + length] != 0) {
            problem_ = field.Name() + ": no terminator: byte " + std::to_string(start + length) + " is " +
                       std::to_string(bytes_[start + length]) + ", not 0";
            return false;
        }
        // The content is judged last, once the length and the terminator have shown that all the
        // characters lie inside the note. A null result means there is nothing to object to.
        if (const char* problem = detail::ManifestTextProblem(characters, length, limit, mayBeEmpty)) {
            problem_ = field.Name() + " (at byte " + std::to_string(start) + "): " + problem;
            return false;
        }
        // No copy is made: the view points into the note. The output and the position change only
        // here, so a refused text leaves both as they were.
        text = std::string_view(characters, length);
        at_ = start + length + 1;
        return true;
    }

private:
    const unsigned char* bytes_;
    std::size_t size_;
    std::size_t at_ = 8;
    std::string problem_;
};

}  // namespace

// The head is 8 bytes: the layout in 0 to 3, the offer count in 4 and 5, the reserved pair in 6
// and 7. After it come the library's name, version and description, then a type and a name for
// each offer. A refusal part of the way through leaves the texts read so far in the view, so only
// a view whose decoding returned "" is to be used.
std::string Decode(const unsigned char* bytes, std::size_t size, ManifestView& view) {
    if (size < 8) {
        return "a manifest of " + std::to_string(size) + " bytes, shorter than its 8-byte head";
    }
    if (size > detail::ManifestMaxSize) {
        return "a manifest of " + std::to_string(size) + " bytes, more than the " +
               std::to_string(detail::ManifestMaxSize) + " the format allows";
    }
    if (const std::uint32_t layout = Little(bytes, 4); layout != ManifestLayout) {
        return "layout " + std::to_string(layout) + ", not the " + std::to_string(ManifestLayout) +
               " this library reads";
    }
    const std::size_t count = Little(bytes + 4, 2);
    // This bound also protects the loop below, which indexes the fixed array view.offers by this
    // count without another check.
    if (count > ManifestMaxOffers) {
        return std::to_string(count) + " offers, more than the " + std::to_string(ManifestMaxOffers) +
               " the format allows";
    }
    if (Little(bytes + 6, 2) != 0) {
        return "the reserved bytes 6 and 7 are not 0";
    }
    Reader reader(bytes, size);
    // The || stops at the first text refused, so the problem returned belongs to that text and
    // nothing is read beyond it.
    if (!reader.Text({"the library name"}, ManifestMaxLibraryName, false, view.libraryName) ||
        !reader.Text({"the library version"}, ManifestMaxLibraryVersion, false, view.libraryVersion)) {
        return reader.TakeProblem();
    }
    if (const char* version =
            detail::ManifestVersionProblem(view.libraryVersion.data(), view.libraryVersion.size(), &view.packedVersion)) {
        return "the library version '" + std::string(view.libraryVersion) + "': " + version;
    }
    if (!reader.Text({"the description"}, ManifestMaxDescription, true, view.description)) {
        return reader.TakeProblem();
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Tells a count that is too high from a text cut short: a note that counts 3 offers and
        // ends cleanly after 2 is reported here, while one that ends inside an offer is reported
        // by Text.
        if (reader.Left() == 0) {
            return "the manifest counts " + std::to_string(count) + " offers, but its bytes end after " +
                   std::to_string(i);
        }
        if (!reader.Text({"the type", i + 1, count}, ManifestMaxType, false, view.offers[i].type) ||
            !reader.Text({"the name", i + 1, count}, ManifestMaxObjectName, false, view.offers[i].name)) {
            return reader.TakeProblem();
        }
    }
    // The texts must fill the note exactly, so trailing bytes make it no manifest even when every
    // text was sound.
    if (reader.Left() != 0) {
        return std::to_string(reader.Left()) + " bytes after the last text, at byte " + std::to_string(reader.At());
    }
    // Set last, so that a fresh view whose decoding failed still counts 0 offers, and ToManifest
    // and Lists find none in it.
    view.offerCount = count;
    return std::string();
}

// Leaves hostVersion alone, since that comes from another note; ReadPluginManifest fills it in
// afterwards.
PluginManifest ToManifest(const ManifestView& view) {
    PluginManifest manifest;
    manifest.libraryName = view.libraryName;
    manifest.libraryVersion = view.libraryVersion;
    manifest.description = view.description;
    manifest.plugins.reserve(view.offerCount);
    for (std::size_t i = 0; i < view.offerCount; ++i) {
        manifest.plugins.push_back({std::string(view.offers[i].type), std::string(view.offers[i].name)});
    }
    return manifest;
}

bool Lists(const ManifestView& view, std::string_view type) {
    // Only the first offerCount elements belong to the manifest. Searching the whole array would
    // let an empty type match the unused ones.
    const auto end = view.offers.begin() + static_cast<std::ptrdiff_t>(view.offerCount);
    return std::any_of(view.offers.begin(), end, [&](const OfferView& offer) { return offer.type == type; });
}

}  // namespace OrvPlugin::manifest
