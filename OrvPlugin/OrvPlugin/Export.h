/// \file
/// The export markers of libOrvPlugin and of plugin modules' entry points.
#pragma once

/// Marks the library's interface; everything else is hidden (-fvisibility=hidden).
#define ORVPLUGIN_EXPORT __attribute__((visibility("default")))

/// Marks a plugin module's entry points: plain, unmangled, exported names,
/// whatever visibility the module is built with.
#define ORVPLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

#include <cstddef>
#include <cstdint>

namespace OrvPlugin {

/// The ELF note in which ORVPLUGIN_HOST_VERSION records a module's declared
/// host version, so that a tool can read it without running the module: name
/// HostVersionNoteName, type HostVersionNoteType, the text with its NUL as the
/// description.
///@{
inline constexpr char HostVersionNoteName[] = "OrvPlugin";
inline constexpr std::uint32_t HostVersionNoteType = 1;
///@}

namespace detail {

constexpr std::size_t NoteTextSize(const char* text) {
    std::size_t size = 0;
    while (text[size] != '\0') {
        ++size;
    }
    return size + 1;
}

constexpr std::size_t NoteWords(std::size_t bytes) { return (bytes + 3) / 4 * 4; }

// One of the library's notes, laid out as an ELF note: three words, then the
// name and the description, each padded to a word.
template <typename Byte, std::size_t DescriptionSize>
struct Note {
    std::uint32_t nameSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char name[NoteWords(sizeof HostVersionNoteName)];
    Byte description[NoteWords(DescriptionSize)];
};

// A note of `type` named HostVersionNoteName, its description still zeros.
template <typename Byte, std::size_t DescriptionSize>
constexpr Note<Byte, DescriptionSize> MakeNote(std::uint32_t type) {
    Note<Byte, DescriptionSize> note{sizeof HostVersionNoteName, DescriptionSize, type, {}, {}};
    for (std::size_t i = 0; i < sizeof HostVersionNoteName; ++i) {
        note.name[i] = HostVersionNoteName[i];
    }
    return note;
}

template <std::size_t TextSize>
constexpr Note<char, TextSize> MakeHostVersionNote(const char* text) {
    Note<char, TextSize> note = MakeNote<char, TextSize>(HostVersionNoteType);
    for (std::size_t i = 0; i < TextSize; ++i) {
        note.description[i] = text[i];
    }
    return note;
}

}  // namespace detail
}  // namespace OrvPlugin

/// Declares the host version a plugin module was built for, once, in one
/// source file of the module: defines the OrvPlugin_HostVersion entry point,
/// which returns `versionText`, and records the same text in an ELF note, where
/// `orvplugin-inspect --check` reads it without running any of the module's
/// code. `versionText` is a constant expression, such as "8.5.62.52" or
/// OrvPlugin::HostVersionText.
#define ORVPLUGIN_HOST_VERSION(versionText)                                                                  \
    __attribute__((section(".note.orvplugin.host-version"), used, aligned(4))) static constexpr auto          \
        orvplugin_hostVersionNote =                                                                          \
            ::OrvPlugin::detail::MakeHostVersionNote<::OrvPlugin::detail::NoteTextSize(versionText)>(        \
                versionText);                                                                                \
    ORVPLUGIN_ENTRY const char* OrvPlugin_HostVersion() { return orvplugin_hostVersionNote.description; }
