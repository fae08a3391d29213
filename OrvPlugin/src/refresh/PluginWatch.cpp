// Watching the plugin directory.
#include "refresh/PluginWatch.h"

#include "platform/SystemText.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace OrvPlugin::detail {

namespace {

// What ends a change to a file, not each write: a file being copied in
// wakes the host once, when it is whole. IN_CREATE covers a link made into
// the directory; the SELF events, the directory itself going away.
constexpr std::uint32_t WatchedEvents = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

int PluginWatch::Watch(const std::string& directory, std::string& problem) {
    if (!inotify_.IsOpen()) {
        inotify_ = qapi::Descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify_.IsOpen()) {
            problem = "inotify_init1: " + qapi::SystemText(errno);
            return -1;
        }
    }
    if (directory != directory_ || watch_ < 0) {
        if (watch_ >= 0) {
            inotify_rm_watch(inotify_.Get(), watch_);
            watch_ = -1;
        }
        directory_ = directory;
        if (!AddWatch(problem)) {
            return -1;
        }
    }
    return inotify_.Get();
}

bool PluginWatch::AddWatch(std::string& problem) {
    watch_ = inotify_add_watch(inotify_.Get(), directory_.c_str(), WatchedEvents);
    if (watch_ < 0) {
        problem = "inotify_add_watch " + directory_ + ": " + qapi::SystemText(errno);
        return false;
    }
    return true;
}

void PluginWatch::Drain() {
    if (!inotify_.IsOpen()) {
        return;
    }
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = read(inotify_.Get(), events, sizeof events);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            if ((event.mask & IN_IGNORED) != 0 && event.wd == watch_) {
                watch_ = -1;
            }
            at += sizeof(inotify_event) + event.len;
        }
    }
    if (watch_ < 0 && !directory_.empty()) {
        std::string ignored;
        AddWatch(ignored);
    }
}

}  // namespace OrvPlugin::detail
