/// \file
/// The host-facing side: a registry of loaded plugin libraries, their
/// discovery in the plugin directory, loading under a version policy,
/// listeners, and unloading in a safe order.
///
/// A manager is used from one thread at a time. Listeners, entry points,
/// create and destroy functions run synchronously on that thread. The plugin
/// references that records hand out may be dropped on any thread: a module
/// is closed only after the destructors they ran have returned.
#pragma once

#include <OrvApi/Object.h>
#include <OrvPlugin/Export.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManifest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OrvPlugin {

// ---- Host information and the module entry points ----

/// A fresh copy of the manager's host information, made for one call.
struct PluginHostInfo {
    std::string hostAppVersion;      ///< as SetHostAppVersion set it
    std::string hostAppReleaseType;  ///< as SetHostAppReleaseType set it
};

/// "OrvPlugin_HostVersion": the dotted host version the plugin was built for;
/// the text must stay valid while the module is loaded.
using HostVersionFunction = const char* (*)();
/// "OrvPlugin_SetHostInfo": receives the host information for the call only;
/// its result is ignored.
using HostInfoFunction = int (*)(const PluginHostInfo&);
/// "OrvPlugin_Create": stores a record made by PluginLib::Create through its
/// argument and returns StatusOk. Whatever it stored belongs to the host.
using CreateFunction = int (*)(const PluginLib**);
/// "OrvPlugin_Destroy": the module's last call before its record is destroyed;
/// it must not destroy the record.
using DestroyFunction = void (*)();

// ---- Load policy ----

/// Travels as a 32-bit value: any value a host passes is a valid value of the type.
enum PluginLoadPolicy : std::int32_t {
    CheckExact = 0,    ///< the declared host version must equal the host's
    CheckMinimum = 1,  ///< it must not be newer; an older one loads with a warning
    AllowAll = 2,      ///< no comparison; a module without a version loads with a warning
    BlockAll = 3,      ///< nothing is loaded; each load is skipped with a warning
};

/// "Check Exact", "Check Minimum", "Allow All", "Block All"; "Unknown" otherwise.
ORVPLUGIN_EXPORT std::string PluginLoadPolicy_Name(PluginLoadPolicy policy);
/// `value` when it is 0 to 3; otherwise CheckExact, after a warning record.
ORVPLUGIN_EXPORT PluginLoadPolicy PluginLoadPolicy_Parse(int value);

/// The host version compiled into the manager, as text and packed.
///@{
inline constexpr const char* HostVersionText = "8.5.62.52";
inline constexpr std::uint32_t HostVersionValue = 0x08053E34;
///@}

// ---- File names ----

/// Plugin files are named "RuxApp<anything>.<dll|a|so|qext>", any letter case;
/// early plugins carry the inner extension "x" before the library extension.
///@{
inline constexpr const char* PluginFileNamePrefix = "RuxApp";
inline constexpr const char* EarlyPluginMarker = "x";
///@}

// ---- The registry ----

/// What a LoadEventListener is told.
enum PluginLibEvent : std::uint32_t {
    Loaded = 0,     ///< a record was created and logged, just before its entry is appended
    Unloading = 1,  ///< an entry is about to go; it is still registered and loaded
};

/// Receives the entry's own record and the event.
using LoadEventListener = std::function<void(const PluginLib&, PluginLibEvent)>;

/// The descriptive part of a registry entry.
struct PluginInfo {
    std::string path;                         ///< empty for LoadByFunction entries
    std::string versionText;                  ///< what the version entry point returned
    DestroyFunction destroyFunction = nullptr;  ///< the module's destroy entry point, if it has one
};

/// What a crash journal holds about one plugin file: how often the process
/// ended while running its code, and in which step it did last. Each text
/// is "" when there is nothing to tell.
struct CrashJournalEntry {
    std::string path;          ///< the file's path as it was loaded
    unsigned loadDeaths = 0;   ///< deaths in a row while loading it
    std::string loadStep;      ///< the loading step of the last of them
    unsigned unloadDeaths = 0; ///< deaths while unloading it not reported yet
    std::string unloadStep;    ///< the unloading step of the last of them
    bool quarantined = false;  ///< loadDeaths reached the journal's strikes: Load refuses it
    std::string lastRunStep;   ///< the step the process before ended in with this file
    std::string loadCause;     ///< how the last death while loading ended, such as "signal SIGSEGV"
    std::string unloadCause;   ///< the same for the last death while unloading
    std::string lastRunCause;  ///< the same for lastRunStep
    std::string probeStep;     ///< the step of a death of unknown cause that the next Load probes first
    unsigned unprobedDeaths = 0;  ///< deaths of unknown cause in a row no probe could tell; strikes from the third
};

/// What one Refresh did, each list a file's full path per change, in the
/// order the changes were made.
struct PluginRefresh {
    std::vector<std::string> added;    ///< files without an entry, now loaded
    std::vector<std::string> updated;  ///< entries replaced by the new file's
    std::vector<std::string> removed;  ///< entries unloaded: their file is gone
    std::vector<std::string> kept;     ///< entries of unchanged files, untouched
    std::vector<std::string> failed;   ///< files not taken in, each reason logged; an entry the file had stays as it was
};

/// One plugin file of the plugin directory as PluginManager::Catalogue judges
/// it, without running any of its code.
struct PluginCatalogueEntry {
    std::string path;                         ///< as LoadAll would load it
    std::optional<PluginManifest> manifest;   ///< what the file declares; none without a manifest note
    bool loadable = false;                    ///< every check before the module's code would pass
    std::string reason;                       ///< why not, as the Load's failure would say; "" when loadable
};

/// The registry of loaded plugin libraries: a host makes one, loads the
/// plugin directory's modules into it and reads their records. The
/// \ref host_order "order of calls" and what each failure looks like are on
/// the main page.
///
/// Failures: an Orv::Exception carries a status (qStatus_Name names it) and a
/// reason; std::logic_error and std::invalid_argument mean a call the
/// manager refuses (a registry change from a listener, a null argument).
class ORVPLUGIN_EXPORT PluginManager {
public:
    /// An empty registry with no listeners and no host information.
    PluginManager();
    /// Unloads every entry newest first with listeners told, then closes the
    /// early plugins that are still open. Never throws. A module whose plugins
    /// are still \ref host_references "referenced" stays mapped for the rest
    /// of the process, after a warning.
    ~PluginManager();

    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    /// The live listener list, called front to back. Neither it nor the
    /// registry may be changed from inside a notification: a registry change
    /// there is refused with std::logic_error.
    std::list<LoadEventListener>& LoadEvent();

    /// Calls `create`, then registers the record it stored with `library`
    /// (moved in) and `info`. On any failure the record is destroyed, the
    /// module closed, and the registry unchanged.
    /// \throw Orv::Exception with the create function's own status when it
    ///        returns one other than StatusOk; StatusIncomplete when it
    ///        reports StatusOk without storing a record; whatever a listener
    ///        or the create function throws passes unchanged.
    /// \throw std::invalid_argument for a null `create`; std::logic_error
    ///        when called from inside a listener.
    void ConstructPluginLib(CreateFunction create, Orv::Object<void*> library, PluginInfo info);
    /// Registers a plugin linked into the host: no module, path or version.
    /// \throw as ConstructPluginLib.
    void LoadByFunction(CreateFunction create);
    /// Logs "Loaded Tamber plugin: ..." for a newly created record.
    /// \throw Orv::Exception with the foundation's status when the record's
    ///        version cannot be formatted.
    void LogPluginLibLoaded(const PluginLib& record);

    /// The number of registered entries.
    std::uint64_t Count() const;
    /// The entry's record (the entry keeps it). An entry whose module could
    /// not be released during an unload stays counted with no record: At gives
    /// null for it.
    /// \throw Orv::Exception StatusNotFound for an index not below Count().
    const PluginLib* At(unsigned long long index) const;
    /// The entry's description.
    /// \throw Orv::Exception StatusNotFound for an index not below Count().
    const PluginInfo& InfoAt(unsigned long long index) const;

    /// Tells the listeners Unloading, calls the destroy function, destroys the
    /// record, closes the module; later entries move down one index. While a
    /// plugin of the record is still referenced from outside it, the module's
    /// close is put off, with a warning (see \ref host_references).
    /// \throw Orv::Exception StatusNotFound for an index not below Count();
    ///        what a listener or the module's destroy function throws passes,
    ///        and the entry then stays registered with its record and module.
    /// \throw std::logic_error when called from inside a listener.
    void Unload(unsigned long long index);
    /// Empty type: every entry, newest first. Otherwise every entry whose
    /// plugins are all of `type` (a library without plugins is never taken).
    /// \throw as Unload, for the first entry (newest first) whose unload
    ///        fails: the newer ones are unloaded, it and the older ones stay.
    void UnloadAll(const std::string& type);

    /// The host information handed to every plugin loaded afterwards.
    ///@{
    void SetHostAppVersion(std::string version);
    void SetHostAppReleaseType(std::string releaseType);
    ///@}
    /// Calls `function` once with the current host information.
    /// \throw std::invalid_argument for a null `function`; what it throws passes.
    void SetHostInfoByFunction(HostInfoFunction function);

    /// Loads the plugin module at `path` (".so" appended when it has no
    /// extension) under `policy` and registers it; under BlockAll it only logs
    /// a warning. The file is judged before any of its code runs
    /// (\ref host_checks), then its host version under `policy`; then the host
    /// information is handed over and the record created (ConstructPluginLib).
    ///
    /// A failing Orv::Exception is logged, with one translated record for the
    /// user (flags LogUserError), and rethrown nested in one naming the path,
    /// with the same status and the module already closed. When the module
    /// has a manifest, each difference between it and the record the create
    /// function made is a warning record; the record is registered.
    /// \throw Orv::Exception with the cause's status:
    ///        - StatusNotFound: the file cannot be opened (missing, not a
    ///          regular file, not an ELF shared object for this machine, an
    ///          inconsistent structure, a library it needs is missing), or it
    ///          exports no "OrvPlugin_Create";
    ///        - StatusUntrusted: others than root and this user could have
    ///          written it (the reason names the path and the rule);
    ///        - StatusUnsigned: refused for its signature;
    ///        - StatusQuarantined: the crash journal holds it in quarantine,
    ///          or holds it back for this start (its probe had no time left);
    ///        - StatusError: its manifest note is damaged (see \ref manifests);
    ///        - StatusVersion: no or an unreadable "OrvPlugin_HostVersion", or
    ///          `policy` refuses the version it declares;
    ///        - StatusIncomplete, StatusOutOfMemory or the create function's own
    ///          status: the record could not be made (see ConstructPluginLib);
    ///        - a plugin's or listener's own Orv::Exception, rethrown the same way.
    /// \throw std::logic_error for a null `path` or when called from inside a
    ///        listener. Exceptions of other types pass unchanged.
    void Load(const char* path, PluginLoadPolicy policy);

    /// ASCII capitals lowered; every other byte unchanged.
    std::string ToLower(const std::string& text) const;
    /// Whether a bare file name is a plugin file's name.
    /// \throw std::logic_error for a null `fileName`.
    bool IsFileNamePlugin(const char* fileName) const;
    /// Whether the last component of `path` is an early plugin's name.
    /// \throw Orv::Exception with the foundation's status when `path` has no
    ///        last component that fits a file name.
    bool IsFileNameEarlyPlugin(const char* path) const;
    /// Full paths of the plugin files in the plugin directory
    /// (qDirectory_Plugin), in listing order.
    /// \throw Orv::Exception (operation "GetAllPluginPaths") when the
    ///        directory cannot be listed: StatusNotFound when it does not
    ///        exist or is not a directory, StatusError for any other reason
    ///        (such as no permission), each with the path and the system's
    ///        words; StatusBufferTooSmall for a path that does not fit.
    std::vector<std::string> GetAllPluginPaths() const;
    /// Full paths of the early plugin files among them, in listing order.
    /// \throw as GetAllPluginPaths.
    std::vector<std::string> GetEarlyPluginPaths() const;

    /// Unloads everything, then loads every plugin file with Load; false if
    /// any failed. A file's failure is logged as Load logs it and never
    /// leaves LoadAll.
    /// \throw Orv::Exception as GetAllPluginPaths when the plugin directory
    ///        cannot be listed, a missing one included (StatusNotFound): the
    ///        unload has happened by then, and nothing is loaded.
    /// \throw std::logic_error when called from inside a listener; as Unload
    ///        when an entry cannot be unloaded first.
    bool LoadAll(PluginLoadPolicy policy);
    /// The plugin directory as LoadAll lists it, each file put through every
    /// check a Load under `policy` makes before the module's code runs (the
    /// crash journal's quarantine, trust, structure, dependencies, signature
    /// policy, the version gate on the host version its note declares), with
    /// its manifest (see \ref manifests). Registers nothing, tells no
    /// listener, opens no module, logs nothing, and may be called from a
    /// listener. What a catalogue cannot know without running code makes a
    /// file not loadable, with the reason saying so: a module without a
    /// host-version note (under every policy but AllowAll), and one whose
    /// quarantine hangs on a probe that a Load would run first. A file whose
    /// full path does not fit is listed by its name, not loadable.
    /// \throw Orv::Exception as GetAllPluginPaths when the plugin directory
    ///        cannot be listed.
    std::vector<PluginCatalogueEntry> Catalogue(PluginLoadPolicy policy) const;
    /// Loads, in listing order and as LoadAll loads each file (the same
    /// records, a failure logged and the next file tried), only the files
    /// whose manifest lists a plugin of `type`, and the files without a
    /// manifest, since what those offer is known only by running them. Unlike
    /// LoadAll it unloads nothing: registered entries stay, and a file
    /// registered already (by its path) is not loaded again. False if any
    /// load failed.
    /// \throw as LoadAll, except that nothing is unloaded.
    bool LoadProviding(const std::string& type, PluginLoadPolicy policy);
    /// Opens every early plugin file as a plain library, apart from the
    /// registry; false if any could not be opened (each failure is logged,
    /// a quarantined file's with StatusQuarantined).
    /// \throw Orv::Exception as GetAllPluginPaths when the plugin directory
    ///        cannot be listed, a missing one included (StatusNotFound);
    ///        nothing is opened then.
    bool LoadEarlyPlugins();
    /// Closes every early plugin, first to last; entries stay, emptied.
    void UnloadEarlyPlugins();

    // ---- Updates while the host runs ----

    /// Brings the registry's entries of plugin files in the plugin directory
    /// in line with the directory (\ref host_updates): a file without an
    /// entry is loaded as Load loads it; the entry of a file that is gone is
    /// unloaded as Unload unloads it; the entry of a file replaced by another
    /// (a new device, inode, size or modification time) is replaced by the
    /// new file's, which is judged first by every check a Load makes before
    /// running a module's code. When the new file fails any step, the old
    /// entry stays registered and serving. An unchanged file's entry is left
    /// as it is, and no listener hears of it; a file changed in place under
    /// its loaded module is refused with a warning. Entries of files from
    /// elsewhere, of early plugin files and of LoadByFunction are left alone.
    /// Listeners are told as Unload and Load tell them; for a replaced
    /// entry, Unloading of the old, then Loaded of the new. Drains the
    /// WatchDescriptor. A file's failure is logged and never leaves Refresh.
    /// \throw Orv::Exception as GetAllPluginPaths when the plugin directory
    ///        cannot be listed: nothing is changed then.
    /// \throw std::logic_error when called from inside a listener.
    PluginRefresh Refresh(PluginLoadPolicy policy);
    /// A descriptor (close-on-exec, non-blocking) that becomes readable when
    /// a file in the plugin directory is written and closed, created, moved
    /// in or out, or removed, for a host to poll in its own loop and call
    /// Refresh, which drains it. The manager owns it: the host never reads
    /// or closes it. Called again after the plugin directory changed, the
    /// same descriptor watches the new one. -1, after a warning naming why,
    /// where the directory cannot be watched.
    int WatchDescriptor();

    // ---- The crash journal ----

    /// Opens the crash journal at `path` (created when missing), closing the
    /// one open before; `""` only closes it. While it is open, each step that
    /// runs module code is marked in it, and a file that ended the process
    /// `strikes` times in a row while loading is quarantined: Load and
    /// LoadEarlyPlugins refuse it with StatusQuarantined before opening it.
    /// How deaths are told apart and counted, and what a damaged or unwritable
    /// journal does, is told in \ref crash_journal. Each warning found on
    /// opening is logged.
    /// \throw Orv::Exception naming the path and the rule when the file or a
    ///        directory above it fails the trust check of plugin files, or the
    ///        path is not a regular file with one link (nothing is written);
    ///        naming the path and the system's reason when the file cannot be
    ///        created, opened or locked, or when another process holds it (an
    ///        exclusive file lock, which the system releases when the holder
    ///        dies) or another manager of this process holds it;
    ///        StatusInvalidArgument for `strikes` 0. The journal open
    ///        before is closed either way.
    /// \throw Orv::Exception StatusError, saying so, when called from inside a
    ///        load or unload (a listener, or a plugin's code run by the
    ///        manager): the journal open then stays open, unchanged.
    void SetCrashJournal(const std::string& path, unsigned strikes = 2);
    /// The paths that the open journal holds in quarantine; none without one.
    /// Like CrashJournalEntries, it only reads, and may be called from a listener.
    std::vector<std::string> QuarantinedPlugins() const;
    /// Lifts the quarantine of `path` (its deaths while loading are
    /// forgotten); a path not held is left as it is.
    /// \throw Orv::Exception StatusNotFound when no journal is open;
    ///        StatusError, with the journal unchanged, when called from inside
    ///        a load or unload, as for SetCrashJournal.
    void ForgivePlugin(const std::string& path);
    /// Every file that the open journal knows of; none without one.
    std::vector<CrashJournalEntry> CrashJournalEntries() const;

private:
    // Kept in the library alone, so that its layout is no part of the ABI.
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace OrvPlugin
