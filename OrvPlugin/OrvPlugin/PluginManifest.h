/// \file
/// What a plugin module offers, readable without running any of its code:
/// the manifest that ORVPLUGIN_MANIFEST (or orvplugin_add_plugin's
/// LIBRARY_NAME, LIBRARY_VERSION, DESCRIPTION and PROVIDES) writes into the
/// module as an ELF note, and ReadPluginManifest, which reads it back. The
/// note's byte layout is in the README ("What a plugin offers"), for build
/// systems that write it themselves.
#pragma once

#include <OrvPlugin/Export.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

/// \cond
// Whether the code runs at compile time; where the compiler cannot tell, as
// if it did, which takes the plain path.
#if defined(__has_builtin)
#if __has_builtin(__builtin_is_constant_evaluated)
#define ORVPLUGIN_DETAIL_CONSTANT_EVALUATED() __builtin_is_constant_evaluated()
#endif
#endif
#ifndef ORVPLUGIN_DETAIL_CONSTANT_EVALUATED
#define ORVPLUGIN_DETAIL_CONSTANT_EVALUATED() true
#endif
/// \endcond

namespace OrvPlugin {

/// One plugin object the module's record will hold: its type text (what
/// IPlugin::Type returns) and a name for it.
struct PluginOffer {
    std::string type;  ///< what IPlugin::Type returns for it
    std::string name;  ///< a name for people and settings, not looked at by the library
};

/// What a module's manifest declares, in the order its record will list it.
struct PluginManifest {
    std::string libraryName;     ///< the name the module gives PluginLib::Create
    std::string libraryVersion;  ///< its dotted version, as PluginLib::Create gets it packed
    std::string description;     ///< one line, possibly ""
    std::string hostVersion;     ///< from the host-version note; "" when the module has none
    std::vector<PluginOffer> plugins;  ///< in registration order
};

/// Reads the manifest of the plugin module at `path` without opening it with
/// the dynamic linker: none of its code runs. The file must pass the
/// structure check of a load (no trust check or signature policy is applied).
/// \return std::nullopt for a module that has no manifest note.
/// \throw Orv::Exception (operation "ReadPluginManifest") naming the file and
///        the reason: StatusNotFound for a file that is no readable module
///        for this machine; StatusError for a damaged note (a length past
///        its end, a text without its terminator, a count the bytes cannot
///        hold, two manifest notes...).
ORVPLUGIN_EXPORT std::optional<PluginManifest> ReadPluginManifest(const std::string& path);

/// The manifest's ELF note: name HostVersionNoteName ("OrvPlugin"), this type.
inline constexpr std::uint32_t ManifestNoteType = 2;

/// The bounds of a manifest, each a number of bytes without the terminator,
/// and of the offers.
///@{
inline constexpr std::size_t ManifestMaxLibraryName = 127;
inline constexpr std::size_t ManifestMaxLibraryVersion = 15;  // "255.255.255.255"
inline constexpr std::size_t ManifestMaxDescription = 255;
inline constexpr std::size_t ManifestMaxType = 127;
inline constexpr std::size_t ManifestMaxObjectName = 127;
inline constexpr std::size_t ManifestMaxOffers = 32;
///@}
/// The layout this library writes and reads; any other is refused.
inline constexpr std::uint32_t ManifestLayout = 1;

namespace detail {

// Each text: a 16-bit length, the bytes, a NUL.
constexpr std::size_t ManifestTextSize(std::size_t length) { return 2 + length + 1; }

/// The largest description a manifest note may hold: a layout word, the
/// count of offers and a reserved half-word, and every text at its longest.
inline constexpr std::size_t ManifestMaxSize =
    8 + ManifestTextSize(ManifestMaxLibraryName) + ManifestTextSize(ManifestMaxLibraryVersion) +
    ManifestTextSize(ManifestMaxDescription) +
    ManifestMaxOffers * (ManifestTextSize(ManifestMaxType) + ManifestTextSize(ManifestMaxObjectName));

constexpr std::size_t ManifestTextLength(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

/// Why `length` bytes at `text` cannot be a manifest text of at most `limit`
/// bytes, or null: longer than the limit, empty where `mayBeEmpty` is false,
/// a NUL or another control character (it is one line), or not UTF-8.
/// The one statement of the rule, for the note written at compile time and
/// the note read back.
constexpr const char* ManifestTextProblem(const char* text, std::size_t length, std::size_t limit,
                                          bool mayBeEmpty) {
    if (length > limit) {
        return "longer than the format allows";
    }
    if (length == 0 && !mayBeEmpty) {
        return "empty";
    }
    std::size_t at = 0;
    // Most texts are printable ASCII: when reading a note, eight bytes at a
    // time while they all are (none below 0x20, none 0x7f or above).
    if (!ORVPLUGIN_DETAIL_CONSTANT_EVALUATED()) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        for (std::uint64_t word = 0; length - at >= 8; at += 8) {
            std::memcpy(&word, text + at, sizeof word);
            if ((((word - 0x20 * ones) & ~word) | word | (word + ones)) & highs) {
                break;
            }
        }
    }
    while (at < length) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // One test a byte for the rest.
        if (byte >= 0x20 && byte < 0x7f) {
            ++at;
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) {
            return "a control character, which a one-line text cannot hold";
        }
        // The lead byte tells how many continuation bytes follow, and the
        // least code point that needs that many (shorter forms are not UTF-8).
        std::size_t continuation = 0;
        std::uint32_t lowest = 0;
        std::uint32_t point = byte;
        if (byte >= 0xc2 && byte <= 0xdf) {
            continuation = 1;
            lowest = 0x80;
            point = byte & 0x1fu;
        } else if (byte >= 0xe0 && byte <= 0xef) {
            continuation = 2;
            lowest = 0x800;
            point = byte & 0x0fu;
        } else if (byte >= 0xf0 && byte <= 0xf4) {
            continuation = 3;
            lowest = 0x10000;
            point = byte & 0x07u;
        } else if (byte >= 0x80) {
            return "not UTF-8";
        }
        if (length - at - 1 < continuation) {
            return "not UTF-8";
        }
        for (std::size_t i = 1; i <= continuation; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xc0u) != 0x80u) {
                return "not UTF-8";
            }
            point = point << 6 | (next & 0x3fu);
        }
        if (point < lowest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
            return "not UTF-8";
        }
        at += continuation + 1;
    }
    return nullptr;
}

/// Why `text` is not a library version the manifest can hold (one to four
/// dot-separated decimal components, each 0 to 255, as PluginLib packs it),
/// or null; when it is one and `packed` is given, the packed version there
/// (first component in the most significant byte, missing ones 0).
constexpr const char* ManifestVersionProblem(const char* text, std::size_t length,
                                             std::uint32_t* packed = nullptr) {
    std::size_t components = 1;
    std::size_t digits = 0;
    unsigned value = 0;
    std::uint32_t version = 0;
    for (std::size_t at = 0; at <= length; ++at) {
        if (at == length || text[at] == '.') {
            if (digits == 0) {
                return "not a dotted version such as 1.2.0";
            }
            if (at < length && ++components > 4) {
                return "more than four components";
            }
            version |= static_cast<std::uint32_t>(value) << (8 * (4 - components + (at < length ? 1 : 0)));
            digits = 0;
            value = 0;
        } else if (text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            if (++digits > 3 || value > 255) {
                return "a component above 255";
            }
        } else {
            return "not a dotted version such as 1.2.0";
        }
    }
    if (packed != nullptr) {
        *packed = version;
    }
    return nullptr;
}

/// Whether `texts` (the library name, version and description, then a type
/// and an object name per offer) make a manifest the format can hold.
template <std::size_t Count>
constexpr bool ManifestTextsFit(const char* const (&texts)[Count]) {
    if (Count < 3 || (Count - 3) % 2 != 0 || (Count - 3) / 2 > ManifestMaxOffers) {
        return false;
    }
    const std::size_t versionLength = ManifestTextLength(texts[1]);
    if (ManifestTextProblem(texts[0], ManifestTextLength(texts[0]), ManifestMaxLibraryName, false) != nullptr ||
        ManifestTextProblem(texts[1], versionLength, ManifestMaxLibraryVersion, false) != nullptr ||
        ManifestVersionProblem(texts[1], versionLength) != nullptr ||
        ManifestTextProblem(texts[2], ManifestTextLength(texts[2]), ManifestMaxDescription, true) != nullptr) {
        return false;
    }
    for (std::size_t i = 3; i < Count; i += 2) {
        if (ManifestTextProblem(texts[i], ManifestTextLength(texts[i]), ManifestMaxType, false) != nullptr ||
            ManifestTextProblem(texts[i + 1], ManifestTextLength(texts[i + 1]), ManifestMaxObjectName, false) !=
                nullptr) {
            return false;
        }
    }
    return true;
}

template <std::size_t Count>
constexpr std::size_t ManifestSizeOf(const char* const (&texts)[Count]) {
    std::size_t size = 8;
    for (const char* text : texts) {
        size += ManifestTextSize(ManifestTextLength(text));
    }
    return size;
}

template <std::size_t Size, std::size_t Count>
constexpr Note<unsigned char, Size> MakeManifestNote(const char* const (&texts)[Count]) {
    Note<unsigned char, Size> note = MakeNote<unsigned char, Size>(ManifestNoteType);
    // Every number little-endian, whatever the machine.
    std::size_t at = 0;
    const auto put = [&](std::uint32_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) {
            note.description[at++] = static_cast<unsigned char>(value >> (8 * i));
        }
    };
    put(ManifestLayout, 4);
    put(static_cast<std::uint32_t>((Count - 3) / 2), 2);
    put(0, 2);
    for (const char* text : texts) {
        const std::size_t length = ManifestTextLength(text);
        put(static_cast<std::uint32_t>(length), 2);
        for (std::size_t i = 0; i < length; ++i) {
            note.description[at++] = static_cast<unsigned char>(text[i]);
        }
        note.description[at++] = 0;
    }
    return note;
}

}  // namespace detail
}  // namespace OrvPlugin

/// Writes the module's manifest, once, in one source file of the module:
/// `ORVPLUGIN_MANIFEST("Weather", "1.2.0", "Readings of the station",
/// "weather.source", "Station", "exporter", "CSV")`: the library's name and
/// dotted version (what the module gives PluginLib::Create), a one-line
/// description, then for each plugin object its record will hold, in
/// registration order, its type text and a name for it. Every argument is a
/// string literal or another constant expression. A text the format cannot
/// hold (too long, a control character, not UTF-8, a version that is not one
/// to four numbers up to 255) fails the build.
#define ORVPLUGIN_MANIFEST(...)                                                                                  \
    static constexpr const char* const orvplugin_manifestTexts[] = {__VA_ARGS__};                                \
    static_assert(::OrvPlugin::detail::ManifestTextsFit(orvplugin_manifestTexts),                               \
                  "ORVPLUGIN_MANIFEST: a name, a dotted version of up to four numbers (each at most 255), a "   \
                  "description, then a type and a name per offer (at most 32), each within its bound and "      \
                  "one line of UTF-8");                                                                         \
    __attribute__((section(".note.orvplugin.manifest"), used, aligned(4))) static constexpr auto                 \
        orvplugin_manifestNote =                                                                                 \
            ::OrvPlugin::detail::MakeManifestNote<::OrvPlugin::detail::ManifestSizeOf(orvplugin_manifestTexts)>( \
                orvplugin_manifestTexts)
