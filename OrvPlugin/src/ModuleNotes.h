// The notes through which a plugin module tells, before any of its code
// runs, the host version it was built for and what it offers.
#pragma once

#include "ManifestFormat.h"

#include <OrvPlugin/PluginManifest.h>
#include <qApi/qApi.h>

#include <array>
#include <string>

namespace OrvPlugin::detail {

// The host-version note as the module's entry point would return its text
// (up to the first NUL). `problem` tells why it cannot be read, as a
// failure of `operation` would.
struct NotedHostVersion {
    bool found = false;
    std::string text;
    qStatus status = StatusOk;
    std::string problem;
};
NotedHostVersion ReadHostVersionNote(const char* path, const char* operation);

// Room for the largest manifest the format allows.
using ManifestBytes = std::array<unsigned char, ManifestMaxSize>;

// The manifest note, decoded where it lies in `bytes`. `problem` tells why
// it cannot be read, or why it is no manifest, naming the file.
struct NotedManifest {
    bool found = false;
    manifest::ManifestView view;
    qStatus status = StatusOk;
    std::string problem;
};
NotedManifest ReadManifestNote(const char* path, ManifestBytes& bytes, const char* operation);

}  // namespace OrvPlugin::detail
