// How the library knows that a plugin reference has been let go of for good.
// Every reference to a plugin that a record stores or hands out owns a
// control block made here: its release drops the module's own reference
// (which runs the plugin's destructor when it is the last one) and only then
// counts itself done. The last reference may go on any thread; a module may
// be closed once every count is in, and not merely once the reference
// expired, which happens before the destructor runs.
#pragma once

#include <OrvPlugin/PluginLib.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace OrvPlugin::detail {

class PluginReleases;

// The deleter of each reference made here: it holds one of the module's
// references to the plugin, and the releases it reports to.
class ReleaseGuard {
public:
    ReleaseGuard(std::shared_ptr<IPlugin> plugin, std::shared_ptr<PluginReleases> releases) noexcept
        : plugin_(std::move(plugin)), releases_(std::move(releases)) {}
    // Drops the module's reference, then reports this reference released;
    // after that this thread runs none of the module's code.
    void operator()(IPlugin*) noexcept;

    const std::shared_ptr<IPlugin>& Plugin() const { return plugin_; }
    const std::shared_ptr<PluginReleases>& Releases() const { return releases_; }

private:
    std::shared_ptr<IPlugin> plugin_;
    std::shared_ptr<PluginReleases> releases_;
};

// One plugin of one record: the references made for it, the record's own
// and the one handed out by PluginsByType, and which of them are still to
// finish their release.
class PluginReleases {
public:
    // The reference the record keeps for `plugin` (not empty).
    static std::shared_ptr<IPlugin> Store(std::shared_ptr<IPlugin> plugin);
    // A reference to the plugin of `stored` (a reference Store made) for the
    // host: the one handed out before while it lives, so that its copies
    // can be counted, otherwise a new one.
    static std::shared_ptr<IPlugin> HandOut(const std::shared_ptr<IPlugin>& stored);
    // The releases of a reference Store made.
    static const ReleaseGuard& GuardOf(const std::shared_ptr<IPlugin>& stored);

    // Whether every reference made for the plugin has finished its release;
    // what their releases did (the plugin's destructor among it) is visible
    // to the caller once this is true.
    bool AllReleased() const { return unreleased_.load(std::memory_order_acquire) == 0; }
    // The references made for the plugin whose release has not returned.
    std::size_t Unreleased() const { return unreleased_.load(std::memory_order_relaxed); }
    // How many references the host holds through the one handed out.
    std::size_t HandedOutCopies() const;

private:
    friend class ReleaseGuard;
    static std::shared_ptr<IPlugin> Guard(std::shared_ptr<IPlugin> plugin, std::shared_ptr<PluginReleases> releases);

    std::atomic<std::size_t> unreleased_{0};
    mutable std::mutex handing_;
    // Not owning: the reference's deleter owns these releases.
    std::weak_ptr<IPlugin> handedOut_;
};

// Whether the plugin of `stored`, a reference of a live record, is held
// anywhere besides that record: by the host, or by the module itself.
inline bool ReferencedBesidesRecord(const std::shared_ptr<IPlugin>& stored) {
    return stored.use_count() > 1 || PluginReleases::GuardOf(stored).Plugin().use_count() > 1;
}

}  // namespace OrvPlugin::detail
