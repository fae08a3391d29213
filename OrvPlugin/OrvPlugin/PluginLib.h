/// \file
/// The record through which a plugin module presents itself to the host: a
/// named, versioned list of plugin objects and of the foundation assemblies
/// the module registers.
#pragma once

#include <OrvApi/Object.h>
#include <OrvPlugin/Export.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace OrvPlugin {

/// One plugin object, implemented by plugin modules and held only through
/// std::shared_ptr. The slot order (destructor, then Type) is part of the
/// module boundary.
class ORVPLUGIN_EXPORT IPlugin {
public:
    /// Defined in the library, so that the type information lives in one place
    /// and dynamic_cast works across modules opened with RTLD_LOCAL.
    virtual ~IPlugin();
    /// The plugin's type text; read at once, no pointer to it is kept.
    virtual const char* Type() = 0;
};

/// Made by a plugin's create entry point with Create, then owned by the host,
/// which destroys it with Destroy while the module is still loaded.
class ORVPLUGIN_EXPORT PluginLib {
public:
    /// A record with no plugins and no assemblies; see Create.
    PluginLib(const std::string& displayName, unsigned packedVersion);
    /// Destroys every assembly (dispose 1, failures swallowed), first to last,
    /// then releases the plugin references, first to last, then the name.
    ~PluginLib();

    PluginLib(const PluginLib&) = delete;
    PluginLib& operator=(const PluginLib&) = delete;

    /// Allocates and constructs one record.
    /// \throw std::bad_alloc without memory; nothing is left behind.
    static PluginLib* Create(const std::string& displayName, unsigned packedVersion);
    /// Destroys a record made by Create; null does nothing. Never throws.
    static void Destroy(const PluginLib* lib);

    /// Valid while the record lives.
    const char* Name() const;
    /// The packed version, one byte per dotted component, first component in
    /// the most significant byte.
    unsigned Version() const;
    /// The number of plugin references.
    std::size_t PluginCount() const;
    /// The stored reference itself.
    /// \throw std::out_of_range for index >= PluginCount().
    const std::shared_ptr<IPlugin>& PluginAt(std::size_t index) const;

    /// Appends one reference.
    /// \throw std::invalid_argument for an empty reference; std::bad_alloc
    ///        without memory. Either way the record is unchanged.
    void AddPlugin(std::shared_ptr<IPlugin> plugin);
    /// Moves the handle to the end of the assemblies; `assembly` is left empty.
    /// \throw std::bad_alloc without memory: the record is unchanged and the
    ///        handle, already moved in, is released.
    void AddAssembly(Orv::Object<void*> assembly);

    /// New references to every plugin whose Type() equals `type`, in list order.
    /// \throw std::bad_alloc without memory; what a plugin's Type() throws passes.
    std::vector<std::shared_ptr<IPlugin>> PluginsByType(const std::string& type) const;

private:
    std::string name;
    unsigned version;
    std::vector<std::shared_ptr<IPlugin>> plugins;
    std::vector<Orv::Object<void*>> assemblies;
};

}  // namespace OrvPlugin
