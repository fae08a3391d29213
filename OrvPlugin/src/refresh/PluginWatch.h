// An inotify descriptor on the plugin directory, for a host's own poll loop:
// the library starts no thread to watch for it.
#pragma once

#include "platform/Descriptor.h"

#include <string>

namespace OrvPlugin::detail {

class PluginWatch {
public:
    // The descriptor, watching `directory` from now on; made at the first
    // call, and the same one afterwards, so that a host polling it need not
    // learn of a new one. -1 with `problem` saying why when it cannot be.
    int Watch(const std::string& directory, std::string& problem);
    // Reads away every event that is waiting, so that the descriptor is
    // readable again only for changes after this call. A watch the system
    // dropped (its directory removed or moved) is set again when the
    // directory is back.
    void Drain();

private:
    bool AddWatch(std::string& problem);

    qapi::Descriptor inotify_;
    int watch_ = -1;
    std::string directory_;
};

}  // namespace OrvPlugin::detail
