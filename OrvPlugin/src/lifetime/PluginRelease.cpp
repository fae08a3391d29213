#include "lifetime/PluginRelease.h"

#include <stdexcept>
#include <utility>

namespace OrvPlugin::detail {

void ReleaseGuard::operator()(IPlugin*) noexcept {
    plugin_.reset();
    // Moved out, so that the releases (which remember the reference handed
    // out) do not keep this control block allocated, nor it them.
    const std::shared_ptr<PluginReleases> releases = std::move(releases_);
    releases->unreleased_.fetch_sub(1, std::memory_order_release);
}

std::shared_ptr<IPlugin> PluginReleases::Guard(std::shared_ptr<IPlugin> plugin,
                                               std::shared_ptr<PluginReleases> releases) {
    IPlugin* const object = plugin.get();
    // Counted first: when the control block cannot be made, the guard is
    // called at once, and counts itself released.
    releases->unreleased_.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<IPlugin>(object, ReleaseGuard(std::move(plugin), std::move(releases)));
}

std::shared_ptr<IPlugin> PluginReleases::Store(std::shared_ptr<IPlugin> plugin) {
    return Guard(std::move(plugin), std::make_shared<PluginReleases>());
}

std::shared_ptr<IPlugin> PluginReleases::HandOut(const std::shared_ptr<IPlugin>& stored) {
    // The record's reference lives, and with it its guard's members.
    const ReleaseGuard& guard = GuardOf(stored);
    PluginReleases& releases = *guard.Releases();
    const std::lock_guard<std::mutex> lock(releases.handing_);
    if (std::shared_ptr<IPlugin> handedOut = releases.handedOut_.lock()) {
        return handedOut;
    }
    std::shared_ptr<IPlugin> handedOut = Guard(guard.Plugin(), guard.Releases());
    releases.handedOut_ = handedOut;
    return handedOut;
}

const ReleaseGuard& PluginReleases::GuardOf(const std::shared_ptr<IPlugin>& stored) {
    const ReleaseGuard* guard = std::get_deleter<ReleaseGuard>(stored);
    if (guard == nullptr) {
        throw std::logic_error("PluginLib: a stored plugin reference was not made by AddPlugin");
    }
    return *guard;
}

std::size_t PluginReleases::HandedOutCopies() const {
    const std::lock_guard<std::mutex> lock(handing_);
    return static_cast<std::size_t>(handedOut_.use_count());
}

}  // namespace OrvPlugin::detail
