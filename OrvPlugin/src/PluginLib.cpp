/*
 * Keeps what one plugin module registered: a name, a packed version, the plugin objects and the
 * assemblies. Create and Destroy pair the new and the delete of a record in this library. A plugin
 * reference passes through PluginReleases on its way in, by AddPlugin, and again on its way out,
 * by PluginsByType. The destructor gives up the assemblies first and the plugins after them, each
 * in the order they were added, so the module must still be loaded when a record is destroyed.
 */
#include <OrvPlugin/PluginLib.h>

#include "lifetime/PluginRelease.h"

#include <qApi/qApi.h>

#include <stdexcept>
#include <utility>

namespace OrvPlugin {

IPlugin::~IPlugin() = default;

PluginLib::PluginLib(const std::string& displayName, unsigned packedVersion)
    : name(displayName), version(packedVersion) {}

PluginLib::~PluginLib() {
    // Assemblies go first: plugin objects may still be reachable from them,
    // and releasing the plugins runs the module's code.
    for (auto& assembly : assemblies) {
        // The local takes the assembly over and releases it at the end of each pass, which fixes
        // the order as front to back.
        const Orv::Object<void*> released(std::move(assembly));
    }
    std::vector<Orv::Object<void*>>().swap(assemblies);
    for (auto& plugin : plugins) {
        // Drops only this record's reference; an object that is still shared elsewhere lives on.
        plugin.reset();
    }
    std::vector<std::shared_ptr<IPlugin>>().swap(plugins);
}

PluginLib* PluginLib::Create(const std::string& displayName, unsigned packedVersion) {
    return new PluginLib(displayName, packedVersion);
}

void PluginLib::Destroy(const PluginLib* lib) {
    // A null record is accepted, which ~PluginItem relies on for entries that were moved from.
    delete lib;
}

const char* PluginLib::Name() const {
    return name.c_str();
}

unsigned PluginLib::Version() const {
    return version;
}

std::size_t PluginLib::PluginCount() const {
    return plugins.size();
}

const std::shared_ptr<IPlugin>& PluginLib::PluginAt(std::size_t index) const {
    // An index outside the list throws std::out_of_range.
    return plugins.at(index);
}

void PluginLib::AddPlugin(std::shared_ptr<IPlugin> plugin) {
    // Every later PluginsByType calls Type() through each entry.
    if (!plugin) {
        throw std::invalid_argument("PluginLib::AddPlugin: empty plugin reference refused");
    }
    plugins.push_back(detail::PluginReleases::Store(std::move(plugin)));
}

void PluginLib::AddAssembly(Orv::Object<void*> assembly) {
    assemblies.push_back(std::move(assembly));
}

std::vector<std::shared_ptr<IPlugin>> PluginLib::PluginsByType(const std::string& type) const {
    std::vector<std::shared_ptr<IPlugin>> matching;
    for (std::size_t index = 0; index < PluginCount(); ++index) {
        const std::shared_ptr<IPlugin>& plugin = PluginAt(index);
        if (qStrEquals(plugin->Type(), type.c_str()) != 0) {
            matching.push_back(detail::PluginReleases::HandOut(plugin));
        }
    }
    return matching;
}

}  // namespace OrvPlugin
