// Reading the library's notes of a module file, which the foundation reads
// with the structure check's own reader and without opening the module.
#include "ModuleNotes.h"

#include "ManagerInternals.h"

#include <OrvApi/Exception.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace OrvPlugin {

namespace detail {

namespace {

// The exception is built only for its text and is not thrown, so the caller can keep the failure
// as a value and decide later whether to throw.
std::string FoundationFailure(qStatus status, const char* operation) {
    return Orv::Exception(__LINE__, ORV_SOURCE_LABEL, status, operation).what();
}

}  // namespace

// A missing note is no failure: found stays false and problem empty. Any other result sets found,
// even a failed read, so callers must look at problem before they use the text.
NotedHostVersion ReadHostVersionNote(const char* path, const char* operation) {
    char buffer[VersionTextBufferSize] = {};
    std::size_t size = 0;
    const qStatus read = qDynamicLib_ReadNote(path, HostVersionNoteName, HostVersionNoteType, buffer, sizeof buffer, &size);
    NotedHostVersion noted;
    if (read == StatusNotFound) {
        return noted;
    }
    noted.found = true;
    if (read == StatusBufferTooSmall) {
        noted.status = StatusVersion;
        noted.problem = "Plugin '" + std::string(path) + "': its host-version note holds " + std::to_string(size) +
                        " bytes, more than the " + std::to_string(sizeof buffer) + " of a version text.";
    } else if (read != StatusOk) {
        noted.status = read;
        noted.problem = FoundationFailure(read, operation);
    } else {
        // The search for the NUL is bounded by the note's size, so a note without one is taken
        // whole. A note of 6 bytes holding "1.2", a NUL and two more bytes gives "1.2".
        noted.text.assign(buffer, strnlen(buffer, size));
    }
    return noted;
}

// The view in the result points into the caller's bytes, which must stay alive and unchanged for
// as long as the view is used.
NotedManifest ReadManifestNote(const char* path, ManifestBytes& bytes, const char* operation) {
    std::size_t size = 0;
    const qStatus read = qDynamicLib_ReadNote(path, HostVersionNoteName, ManifestNoteType, bytes.data(), bytes.size(), &size);
    NotedManifest noted;
    if (read == StatusNotFound) {
        return noted;
    }
    noted.found = true;
    if (read == StatusBufferTooSmall) {
        noted.status = StatusError;
        noted.problem = "Plugin '" + std::string(path) + "': its manifest note holds " + std::to_string(size) +
                        " bytes, more than the " + std::to_string(bytes.size()) + " the format allows.";
    } else if (read != StatusOk) {
        noted.status = read;
        noted.problem = FoundationFailure(read, operation);
    } else if (std::string damage = manifest::Decode(bytes.data(), size, noted.view); !damage.empty()) {
        // Decode may have filled part of the view before it refused, so with a problem set the
        // view is not to be read.
        noted.status = StatusError;
        noted.problem = "Plugin '" + std::string(path) + "': its manifest note is damaged: " + damage + ".";
    }
    return noted;
}

}  // namespace detail

// Gives nullopt for a module without a manifest note, and throws for a note that cannot be read or
// decoded. The host-version note is read only once a manifest was found.
std::optional<PluginManifest> ReadPluginManifest(const std::string& path) {
    detail::ManifestBytes bytes;
    const detail::NotedManifest noted = detail::ReadManifestNote(path.c_str(), bytes, "ReadPluginManifest");
    // Asked before found, because a failed read sets found as well.
    if (!noted.problem.empty()) {
        ORV_THROW(noted.status, "ReadPluginManifest", "%s", noted.problem.c_str());
    }
    if (!noted.found) {
        return std::nullopt;
    }
    PluginManifest manifest = manifest::ToManifest(noted.view);
    const detail::NotedHostVersion host = detail::ReadHostVersionNote(path.c_str(), "ReadPluginManifest");
    if (!host.problem.empty()) {
        ORV_THROW(host.status, "ReadPluginManifest", "%s", host.problem.c_str());
    }
    // A module without a host-version note is no error here: the text is then empty, and so is
    // hostVersion.
    manifest.hostVersion = host.text;
    return manifest;
}

}  // namespace OrvPlugin
