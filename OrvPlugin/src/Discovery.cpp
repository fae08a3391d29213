// Which files of the plugin directory are plugin modules and early plugins,
// from their names alone.
#include "EntryPoints.h"
#include "ManagerInternals.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Object.h>
#include <qApi/qApi.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace OrvPlugin {

namespace {

void ThrowOnFailure(qStatus status, const char* operation) {
    if (status != StatusOk) {
        ORV_THROW(status, operation);
    }
}

// ASCII only, as ToLower: the rules are about byte texts, not a locale.
char LowerByte(char byte) {
    // 'Q' (81) becomes 'q' (113). Bytes outside A to Z, such as those of a UTF-8 sequence, pass
    // unchanged whether char is signed or not.
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : byte;
}

// Whether `text` begins with `prefix`, both lowered.
bool StartsWithIgnoringCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        // The text's end never matches: a prefix holds no NUL.
        if (LowerByte(*text) != LowerByte(*prefix)) {
            return false;
        }
    }
    return true;
}

bool EqualsIgnoringCase(const char* text, const char* other) {
    // The prefix test must come first: once it holds, `text` has at least strlen(other) bytes, so
    // the index reaches its NUL at the furthest. "SOx" against "so" passes the prefix test and
    // fails here on the 'x'.
    return StartsWithIgnoringCase(text, other) && text[std::strlen(other)] == '\0';
}

// The extension of an already lowered name is one of the supported ones.
bool HasSupportedExtension(const char* loweredName) {
    char extension[FileNameBufferSize];
    // A name without an extension is an ordinary "no" and not an error, so one odd name does not
    // end a directory listing.
    if (qPath_Extension(loweredName, extension, sizeof extension) != StatusOk) {
        return false;
    }
    for (const char* supported : detail::PluginFileExtensions) {
        if (qStrEquals(extension, supported) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string PluginManager::ToLower(const std::string& text) const {
    std::string lowered(text);
    for (char& byte : lowered) {
        byte = LowerByte(byte);
    }
    return lowered;
}

// Takes a bare file name, not a path: the prefix is matched from the first byte, where a path
// would have its directory. IsFileNameEarlyPlugin cuts its path down to the base name for this
// reason.
bool PluginManager::IsFileNamePlugin(const char* fileName) const {
    if (fileName == nullptr) {
        throw std::logic_error("PluginManager::IsFileNamePlugin: null file name");
    }
    // Most names of a directory fail here, before anything is copied.
    if (!StartsWithIgnoringCase(fileName, PluginFileNamePrefix)) {
        return false;
    }
    const std::size_t length = std::strlen(fileName);
    // The NUL needs a byte too, so a name of exactly FileNameBufferSize bytes already takes the
    // heap copy. That temporary string lives until the return expression is done, which keeps its
    // c_str() valid during the call.
    if (length >= FileNameBufferSize) {
        return HasSupportedExtension(ToLower(fileName).c_str());
    }
    char lowered[FileNameBufferSize];
    for (std::size_t index = 0; index < length; ++index) {
        lowered[index] = LowerByte(fileName[index]);
    }
    lowered[length] = '\0';
    return HasSupportedExtension(lowered);
}

// Peels the name from the right: with M standing for the marker, "dir/RuxAppA.M.so" gives
// "RuxAppA.M.so", which passes the plugin rule, then "RuxAppA.M", whose own extension M is
// compared in any letter case. Only a failure to take the base name is raised; later ones answer
// false.
bool PluginManager::IsFileNameEarlyPlugin(const char* path) const {
    char baseName[FileNameBufferSize];
    ThrowOnFailure(qPath_BaseName(path, baseName, sizeof baseName), "IsFileNameEarlyPlugin");
    if (!IsFileNamePlugin(baseName)) {
        return false;
    }
    // Input and output are the same buffer, so from here on baseName lacks its last extension.
    if (qPath_StripExtension(baseName, baseName, sizeof baseName) != StatusOk) {
        return false;
    }
    char innerExtension[FileNameBufferSize];
    // An ordinary plugin such as "RuxAppA.so" is down to "RuxAppA" here, has no second extension,
    // and so is not early.
    if (qPath_Extension(baseName, innerExtension, sizeof innerExtension) != StatusOk) {
        return false;
    }
    return EqualsIgnoringCase(innerExtension, EarlyPluginMarker);
}

namespace detail {

std::vector<std::string> ListPluginPaths(const PluginManager& rules, std::vector<UnjoinableFile>* unjoinable) {
    // Failures carry this name even when the call came in through GetEarlyPluginPaths.
    constexpr const char* operation = "GetAllPluginPaths";
    std::vector<std::string> paths;
    char directory[FileNameBufferSize];
    ThrowOnFailure(qDirectory_Plugin(directory, sizeof directory), operation);

    Orv::Object<void*> names;
    ThrowOnFailure(qArrayList_Construct(names.Receive(), qItemType_String, 0, qAllocator_Application()), operation);
    ThrowOnFailure(qDirectory_ListFiles(directory, names.Get()), operation);

    for (std::size_t index = 0; index < qArrayList_Count(names.Get()); ++index) {
        const char* name = qArrayList_StringAt(names.Get(), index);
        // The name is filtered before it is joined, so an over-long path of a file that is no
        // plugin causes no failure.
        if (!rules.IsFileNamePlugin(name)) {
            continue;
        }
        char path[FileNameBufferSize];
        const qStatus joined = qPath_Combine(directory, name, path, sizeof path);
        // Only a path that is too long, and only with a collector to take it, costs just the one
        // file. Any other status, or a null `unjoinable`, goes on to the throw below and the whole
        // listing is lost.
        if (joined == StatusBufferTooSmall && unjoinable != nullptr) {
            unjoinable->push_back({name, std::make_exception_ptr(Orv::Exception(
                                             __LINE__, ORV_SOURCE_LABEL, joined, operation,
                                             "Plugin file '%s' skipped: its full path does not fit %zu characters (%s)",
                                             name, FileNameBufferSize, qStatus_Name(joined)))});
            continue;
        }
        ThrowOnFailure(joined, operation);
        paths.emplace_back(path);
    }
    return paths;
}

std::vector<std::string> ListEarlyPluginPaths(const PluginManager& rules, std::vector<UnjoinableFile>* unjoinable) {
    std::vector<UnjoinableFile> unjoinablePlugins;
    std::vector<std::string> earlyPaths;
    // The collector is passed down only if the caller gave one; without it an over-long path
    // throws out of this loop.
    for (const std::string& path : ListPluginPaths(rules, unjoinable != nullptr ? &unjoinablePlugins : nullptr)) {
        if (rules.IsFileNameEarlyPlugin(path.c_str())) {
            earlyPaths.push_back(path);
        }
    }
    // Only an early plugin that cannot be named is an early-loading failure.
    for (UnjoinableFile& file : unjoinablePlugins) {
        if (rules.IsFileNameEarlyPlugin(file.name.c_str())) {
            // `unjoinable` is not null here: when it is, unjoinablePlugins was never handed out,
            // stays empty, and this loop has no turns.
            unjoinable->push_back(std::move(file));
        }
    }
    return earlyPaths;
}

}  // namespace detail

// Without a collector, one plugin file whose full path does not fit makes the call throw instead
// of being left out.
std::vector<std::string> PluginManager::GetAllPluginPaths() const {
    return detail::ListPluginPaths(*this, nullptr);
}

// The same holds here even if the file that does not fit is no early plugin, since the full list
// is built before it is narrowed.
std::vector<std::string> PluginManager::GetEarlyPluginPaths() const {
    return detail::ListEarlyPluginPaths(*this, nullptr);
}

}  // namespace OrvPlugin
