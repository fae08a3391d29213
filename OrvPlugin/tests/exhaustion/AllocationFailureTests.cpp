// Memory exhaustion at every allocation. Each operation is run once for
// every allocation it makes, with that allocation failing (alone, or with
// every later one as well), until a run makes no allocation fail. After each
// run the operation has either completed or failed with the failure the
// library promises for running out of memory; the registry and the early
// plugins are as they were before or as a completed call leaves them; the
// modules that are open are exactly those that an entry holds; and once the
// manager is gone, no allocation made in the run is still alive.
#include "ExhaustionSupport.h"
#include "FailingAllocator.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Object.h>
#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <support/LogCapture.h>
#include <support/TempDirectory.h>
#include <qApi/qApi.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

using Exhaustion::FailureMode;
using OrvPlugin::PluginLib;
using OrvPlugin::PluginManager;

// No operation here comes near this many allocations; reaching it means the
// loop would never end.
constexpr std::size_t AllocationLimit = 100000;
constexpr std::size_t NeverFail = std::numeric_limits<std::size_t>::max();

const std::string AlphaModule = EXHAUSTION_PLUGIN_ALPHA;
const std::string BetaModule = EXHAUSTION_PLUGIN_BETA;
const std::string PlainLibrary = EXHAUSTION_PLAIN_LIBRARY;
const std::string AlphaName = EXHAUSTION_ALPHA_NAME;
const std::string BetaName = EXHAUSTION_BETA_NAME;
const std::string FixtureType = EXHAUSTION_PLUGIN_TYPE;

// Longer than any short-string buffer, so that copying it allocates.
const std::string LinkedName = "A plugin linked into the host, with a long display name";
const std::string LinkedType = "linked";
constexpr unsigned LinkedVersion = 0x08053E34u;

// ---- Running one call with an allocation failing ----

struct Outcome {
    std::exception_ptr failure;  // what the call threw, if it threw
    bool refused = false;        // whether an allocation failed during the call
};

template <typename Call>
Outcome RunArmed(std::size_t nth, FailureMode mode, Call&& call) {
    Outcome outcome;
    {
        const Exhaustion::ArmedScope armed(nth, mode);
        try {
            call();
        } catch (...) {
            // Takes a reference to the thrown object; allocates nothing.
            outcome.failure = std::current_exception();
        }
    }
    outcome.refused = Exhaustion::Refused();
    return outcome;
}

std::string Describe(const std::exception& e) {
    std::string text = e.what();
    if (const auto* orv = dynamic_cast<const Orv::Exception*>(&e)) {
        text = std::string("Orv::Exception ") + qStatus_Name(orv->Status()) + ": " + text;
    }
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
        text += " <- " + Describe(nested);
    } catch (...) {
        text += " <- an exception not derived from std::exception";
    }
    return text;
}

// Every Orv::Exception in the chain of `e` carries one of `statuses`, and
// what lies at the bottom of the chain is an Orv::Exception as well.
bool IsOrvChainWith(const std::exception& e, const std::vector<qStatus>& statuses) {
    const auto* orv = dynamic_cast<const Orv::Exception*>(&e);
    if (orv == nullptr || std::find(statuses.begin(), statuses.end(), orv->Status()) == statuses.end()) {
        return false;
    }
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
        return IsOrvChainWith(nested, statuses);
    } catch (...) {
        return false;
    }
    return true;
}

// A failure is allowed when it is std::bad_alloc itself or, where the
// library reports foundation failures as Orv::Exception, an Orv::Exception
// (with its nested chain) carrying one of `statuses`: StatusOutOfMemory,
// which is what the foundation reports when its own allocation fails, and
// whatever the operation reports without any shortage.
void ExpectAllowedFailure(const std::exception_ptr& failure, const std::vector<qStatus>& statuses) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        EXPECT_TRUE(IsOrvChainWith(e, statuses)) << "unexpected failure: " << Describe(e);
    } catch (...) {
        ADD_FAILURE() << "an exception not derived from std::exception";
    }
}

// Runs `attempt(nth)` for nth = 1, 2, 3 ... until a run refuses no
// allocation, after one run in which nothing fails (it completes the
// process's lazily built state and checks the plain outcome). `attempt`
// sets up, calls, checks and tears down, and returns whether an allocation
// was refused; every allocation it made must be released by its end.
template <typename Attempt>
void ForEveryAllocation(Attempt&& attempt) {
    EXPECT_FALSE(attempt(NeverFail)) << "the run without failures refused an allocation";
    for (std::size_t nth = 1; nth < AllocationLimit && !testing::Test::HasFailure(); ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " failing");
        const long liveBefore = Exhaustion::LiveAllocations();
        const bool refused = attempt(nth);
        EXPECT_EQ(Exhaustion::LiveAllocations(), liveBefore) << "allocations leaked";
        if (!refused) {
            testing::Test::RecordProperty("allocations", static_cast<int>(nth - 1));
            return;
        }
    }
    if (!testing::Test::HasFailure()) {
        ADD_FAILURE() << "still refusing allocations after " << AllocationLimit << " runs";
    }
}

// ---- Plugins linked into the host ----

class NamedPlugin final : public OrvPlugin::IPlugin {
public:
    explicit NamedPlugin(std::string type) : type_(std::move(type)) {}
    const char* Type() override { return type_.c_str(); }

private:
    std::string type_;
};

int CreateLinked(const PluginLib** out) {
    PluginLib* record = PluginLib::Create(LinkedName, LinkedVersion);
    *out = record;  // the host destroys it also when adding a plugin throws
    record->AddPlugin(std::make_shared<NamedPlugin>(LinkedType));
    return StatusOk;
}

struct RecordDestroyer {
    void operator()(const PluginLib* record) const { PluginLib::Destroy(record); }
};
using RecordPtr = std::unique_ptr<PluginLib, RecordDestroyer>;

// A foundation object whose text the allocator counts, so that an assembly
// left alive shows as a leak.
Orv::Object<void*> NewAssembly() {
    Orv::Object<void*> assembly;
    EXPECT_EQ(qArrayList_Construct(assembly.Receive(), qItemType_String, 0, qAllocator_Application()), StatusOk);
    EXPECT_EQ(qArrayList_AddString(assembly.Get(), LinkedName.c_str()), StatusOk);
    return assembly;
}

// ---- Observing a manager ----

struct EventCounts {
    int loaded = 0;
    int unloading = 0;
};

// The listener holds one reference, so std::function keeps it without
// allocating.
OrvPlugin::LoadEventListener CountingListener(EventCounts& counts) {
    return [&counts](const PluginLib&, OrvPlugin::PluginLibEvent event) {
        ++(event == OrvPlugin::Loaded ? counts.loaded : counts.unloading);
    };
}

// One text per entry: its record's name and its path.
using Registry = std::vector<std::string>;

std::string Entry(const std::string& name, const std::string& path) {
    return name + " @ " + path;
}

Registry Snapshot(const PluginManager& manager) {
    Registry entries;
    for (std::uint64_t index = 0; index < manager.Count(); ++index) {
        const PluginLib* record = manager.At(index);
        entries.push_back(Entry(record != nullptr ? record->Name() : "<no record>", manager.InfoAt(index).path));
    }
    return entries;
}

bool IsOneOf(const Registry& registry, std::initializer_list<Registry> states) {
    return std::find(states.begin(), states.end(), registry) != states.end();
}

bool IsPrefixOf(const Registry& part, const Registry& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

bool IsSubsequenceOf(const Registry& part, const Registry& whole) {
    auto next = whole.begin();
    for (const std::string& entry : part) {
        next = std::find(next, whole.end(), entry);
        if (next == whole.end()) {
            return false;
        }
        ++next;
    }
    return true;
}

std::string Show(const Registry& registry) {
    std::string text = "[";
    for (const std::string& entry : registry) {
        text += (text.size() > 1 ? ", " : "") + entry;
    }
    return text + "]";
}

// The early plugins, as UnloadEarlyPlugins names them while it closes them.
std::vector<std::string> CloseEarlyPlugins(PluginManager& manager) {
    const TestSupport::LogCapture log;
    manager.UnloadEarlyPlugins();
    std::vector<std::string> paths;
    const std::string prefix = "Unloading early plugin at ";
    for (const std::string& message : log.MessagesOf("UnloadEarlyPlugins")) {
        EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
        paths.push_back(message.substr(prefix.size()));
    }
    return paths;
}

// Every module of `modules` is open exactly when `open` names it.
void ExpectOpenExactly(const std::vector<std::string>& modules, const std::vector<std::string>& open) {
    for (const std::string& module : modules) {
        const bool expected = std::find(open.begin(), open.end(), module) != open.end();
        EXPECT_EQ(Exhaustion::IsModuleOpen(module), expected) << module;
    }
}

std::vector<std::string> PathsOf(const PluginManager& manager) {
    std::vector<std::string> paths;
    for (std::uint64_t index = 0; index < manager.Count(); ++index) {
        paths.push_back(manager.InfoAt(index).path);
    }
    return paths;
}

// A manager with one counting listener, optionally filled with
// [linked, Alpha, Beta] or another order of them.
struct Host {
    EventCounts counts;
    std::unique_ptr<PluginManager> manager = std::make_unique<PluginManager>();

    Host() { manager->LoadEvent().push_back(CountingListener(counts)); }

    void AddLinked() { manager->LoadByFunction(&CreateLinked); }
    void AddModule(const std::string& path) { manager->Load(path.c_str(), OrvPlugin::CheckExact); }

    // Destroys the manager, and with it every entry it still holds; then no
    // module of `modules` may be open, and no early plugin may be left.
    void TearDown(const std::vector<std::string>& modules) {
        EXPECT_TRUE(CloseEarlyPlugins(*manager).empty());
        manager.reset();
        ExpectOpenExactly(modules, {});
    }
};

int DestroyCallsOf(const std::string& module) {
    void* handle = dlopen(module.c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr) {
        ADD_FAILURE() << module << " is not open";
        return -1;
    }
    const auto calls = reinterpret_cast<int (*)()>(dlsym(handle, "FixturePlugin_DestroyCalls"));
    const int result = calls != nullptr ? calls() : -1;
    dlclose(handle);
    return result;
}

// ---- The fixture ----

// Log records are still built, and count among each operation's
// allocations; only their delivery is silenced. A record that cannot be
// built for lack of memory is reported on standard error and lost.
class AllocationFailure : public testing::TestWithParam<FailureMode> {
protected:
    static void SetUpTestSuite() {
        // Two plugins, a plugin-named copy that the prefix rule rejects, and
        // a file that is no library, for LoadAll and GetAllPluginPaths.
        pluginFolder = std::make_unique<TestSupport::TempDirectory>();
        alphaCopy = pluginFolder->AddCopy(AlphaModule, "RuxAppAlpha.so");
        betaCopy = pluginFolder->AddCopy(BetaModule, "RuxAppBeta.so");
        pluginFolder->AddCopy(AlphaModule, "libRuxAppGamma.so");
        pluginFolder->AddFile("notes.txt", "not a plugin\n");

        // One plugin and two early plugins, for LoadEarlyPlugins.
        earlyFolder = std::make_unique<TestSupport::TempDirectory>();
        earlyAlpha = earlyFolder->AddCopy(AlphaModule, "RuxAppAlpha.so");
        earlyBoot = earlyFolder->AddCopy(PlainLibrary, "RuxAppBoot.x.so");
        earlyCore = earlyFolder->AddCopy(PlainLibrary, "RuxAppCore.X.so");
    }

    static void TearDownTestSuite() {
        pluginFolder.reset();
        earlyFolder.reset();
    }

    FailureMode Mode() const { return GetParam(); }

    template <typename Call>
    Outcome Run(std::size_t nth, Call&& call) const {
        return RunArmed(nth, Mode(), std::forward<Call>(call));
    }

    static std::vector<std::string> AllModules() {
        return {AlphaModule, BetaModule, PlainLibrary, alphaCopy, betaCopy, earlyAlpha, earlyBoot, earlyCore};
    }

    // Foundation failures of a shortage read StatusOutOfMemory.
    const std::vector<qStatus> outOfMemory{StatusOutOfMemory};
    const Exhaustion::SilentLog silentLog;

    static std::unique_ptr<TestSupport::TempDirectory> pluginFolder;
    static std::unique_ptr<TestSupport::TempDirectory> earlyFolder;
    static std::string alphaCopy;
    static std::string betaCopy;
    static std::string earlyAlpha;
    static std::string earlyBoot;
    static std::string earlyCore;
};

std::unique_ptr<TestSupport::TempDirectory> AllocationFailure::pluginFolder;
std::unique_ptr<TestSupport::TempDirectory> AllocationFailure::earlyFolder;
std::string AllocationFailure::alphaCopy;
std::string AllocationFailure::betaCopy;
std::string AllocationFailure::earlyAlpha;
std::string AllocationFailure::earlyBoot;
std::string AllocationFailure::earlyCore;

// ---- The plugin library record ----

TEST_P(AllocationFailure, CreateRecordAddPluginAddAssembly) {
    ForEveryAllocation([&](std::size_t nth) {
        const auto plugin = std::make_shared<NamedPlugin>(LinkedType);
        Orv::Object<void*> assembly = NewAssembly();
        RecordPtr record;
        int stepsDone = 0;
        const Outcome outcome = Run(nth, [&] {
            record.reset(PluginLib::Create(LinkedName, LinkedVersion));
            ++stepsDone;
            record->AddPlugin(plugin);
            ++stepsDone;
            record->AddAssembly(std::move(assembly));
            ++stepsDone;
        });

        if (outcome.failure) {
            ExpectAllowedFailure(outcome.failure, {});
        } else {
            EXPECT_EQ(stepsDone, 3);
        }
        switch (stepsDone) {
        case 0:  // Create failed: no record
            EXPECT_EQ(record, nullptr);
            EXPECT_EQ(plugin.use_count(), 1);
            break;
        case 1:  // AddPlugin failed: the list and the reference count as before
            EXPECT_EQ(record->PluginCount(), 0u);
            EXPECT_EQ(plugin.use_count(), 1);
            break;
        default:
            EXPECT_STREQ(record->Name(), LinkedName.c_str());
            EXPECT_EQ(record->Version(), LinkedVersion);
            EXPECT_EQ(record->PluginCount(), 1u);
            EXPECT_EQ(record->PluginAt(0), plugin);
            EXPECT_EQ(plugin.use_count(), 2);
            EXPECT_EQ(record->PluginsByType(LinkedType).size(), 1u);
            break;
        }
        // A failed AddAssembly destroyed the assembly with its argument; a
        // completed one hands it to the record, destroyed with it here.
        record.reset();
        EXPECT_EQ(plugin.use_count(), 1);
        return outcome.refused;
    });
}

// ---- Registering ----

TEST_P(AllocationFailure, LoadByFunction) {
    ForEveryAllocation([&](std::size_t nth) {
        Host host;
        host.AddLinked();
        const Registry before = Snapshot(*host.manager);
        const EventCounts countsBefore = host.counts;

        const Outcome outcome = Run(nth, [&] { host.manager->LoadByFunction(&CreateLinked); });

        const Registry after = Snapshot(*host.manager);
        if (outcome.failure) {
            ExpectAllowedFailure(outcome.failure, {});
            EXPECT_EQ(after, before) << Show(after);
        } else {
            EXPECT_EQ(after, Registry({Entry(LinkedName, ""), Entry(LinkedName, "")})) << Show(after);
            EXPECT_EQ(host.counts.loaded, countsBefore.loaded + 1);
        }
        EXPECT_EQ(host.counts.unloading, countsBefore.unloading);
        host.TearDown(AllModules());
        return outcome.refused;
    });
}

// ---- Loading a module ----

TEST_P(AllocationFailure, LoadModule) {
    ForEveryAllocation([&](std::size_t nth) {
        Host host;
        host.AddLinked();
        const Registry before = Snapshot(*host.manager);

        const Outcome outcome = Run(nth, [&] { host.manager->Load(AlphaModule.c_str(), OrvPlugin::CheckExact); });

        const Registry after = Snapshot(*host.manager);
        if (outcome.failure) {
            ExpectAllowedFailure(outcome.failure, outOfMemory);
            EXPECT_EQ(after, before) << Show(after);
            ExpectOpenExactly(AllModules(), {});
        } else {
            EXPECT_EQ(after, Registry({Entry(LinkedName, ""), Entry(AlphaName, AlphaModule)})) << Show(after);
            EXPECT_EQ(host.manager->InfoAt(1).versionText, OrvPlugin::HostVersionText);
            EXPECT_NE(host.manager->InfoAt(1).destroyFunction, nullptr);
            EXPECT_EQ(host.manager->At(1)->PluginCount(), 2u);
            ExpectOpenExactly(AllModules(), {AlphaModule});
        }
        host.TearDown(AllModules());
        return outcome.refused;
    });
}

// A module that Load refuses: every run fails, with the refusal of the
// module or with a shortage, and the module is closed again.
TEST_P(AllocationFailure, LoadRefusedModule) {
    ForEveryAllocation([&](std::size_t nth) {
        Host host;
        host.AddLinked();
        const Registry before = Snapshot(*host.manager);

        const Outcome outcome = Run(nth, [&] { host.manager->Load(PlainLibrary.c_str(), OrvPlugin::AllowAll); });

        EXPECT_TRUE(outcome.failure) << "a module without create entry point was loaded";
        if (outcome.failure) {
            ExpectAllowedFailure(outcome.failure, {StatusNotFound, StatusOutOfMemory});
        }
        EXPECT_EQ(Snapshot(*host.manager), before);
        ExpectOpenExactly(AllModules(), {});
        host.TearDown(AllModules());
        return outcome.refused;
    });
}

// ---- Discovery and bulk loading ----

TEST_P(AllocationFailure, GetAllPluginPaths) {
    const TestSupport::PluginDirectoryScope directory(pluginFolder->Path());
    ForEveryAllocation([&](std::size_t nth) {
        const PluginManager manager;
        std::vector<std::string> paths;
        const Outcome outcome = Run(nth, [&] { paths = manager.GetAllPluginPaths(); });
        if (outcome.failure) {
            ExpectAllowedFailure(outcome.failure, outOfMemory);
            EXPECT_TRUE(paths.empty());
        } else {
            EXPECT_EQ(paths, std::vector<std::string>({alphaCopy, betaCopy}));
        }
        return outcome.refused;
    });
}

TEST_P(AllocationFailure, LoadAll) {
    const TestSupport::PluginDirectoryScope directory(pluginFolder->Path());
    const Registry full{Entry(AlphaName, alphaCopy), Entry(BetaName, betaCopy)};
    ForEveryAllocation([&](std::size_t nth) {
        Host host;
        host.AddLinked();
        host.AddModule(AlphaModule);
        const Registry before = Snapshot(*host.manager);

        bool allLoaded = false;
        const Outcome outcome = Run(nth, [&] { allLoaded = host.manager->LoadAll(OrvPlugin::CheckExact); });

        const Registry after = Snapshot(*host.manager);
        if (outcome.failure) {
            // Only unloading what was there, or listing the directory, can
            // fail the whole call: entries not yet unloaded stay, in order.
            ExpectAllowedFailure(outcome.failure, outOfMemory);
            EXPECT_TRUE(IsPrefixOf(after, before)) << Show(after);
        } else {
            // Each file that failed to load is left out; the result says so.
            EXPECT_TRUE(IsSubsequenceOf(after, full)) << Show(after);
            EXPECT_EQ(allLoaded, after == full) << Show(after);
            if (!outcome.refused) {
                EXPECT_EQ(after, full) << Show(after);
            }
        }
        ExpectOpenExactly(AllModules(), PathsOf(*host.manager));
        host.TearDown(AllModules());
        return outcome.refused;
    });
}

TEST_P(AllocationFailure, LoadEarlyPlugins) {
    const TestSupport::PluginDirectoryScope directory(earlyFolder->Path());
    const std::vector<std::string> full{earlyBoot, earlyCore};
    ForEveryAllocation([&](std::size_t nth) {
        PluginManager manager;
        bool allOpened = false;
        const Outcome outcome = Run(nth, [&] { allOpened = manager.LoadEarlyPlugins(); });

        EXPECT_EQ(manager.Count(), 0u);
        // The libraries open now are the ones the list holds.
        std::vector<std::string> open;
        for (const std::string& path : full) {
            if (Exhaustion::IsModuleOpen(path)) {
                open.push_back(path);
            }
        }
        const std::vector<std::string> listed = CloseEarlyPlugins(manager);
        EXPECT_EQ(listed, open);
        if (outcome.failure) {
            // Only listing the directory can fail the whole call.
            ExpectAllowedFailure(outcome.failure, outOfMemory);
            EXPECT_TRUE(listed.empty());
        } else {
            EXPECT_TRUE(IsSubsequenceOf(listed, full)) << Show(listed);
            EXPECT_EQ(allOpened, listed == full) << Show(listed);
            if (!outcome.refused) {
                EXPECT_EQ(listed, full);
            }
        }
        ExpectOpenExactly(AllModules(), {});
        return outcome.refused;
    });
}

// ---- Unloading ----

TEST_P(AllocationFailure, UnloadMiddleEntry) {
    ForEveryAllocation([&](std::size_t nth) {
        Host host;
        host.AddLinked();
        host.AddModule(AlphaModule);
        host.AddModule(BetaModule);
        const Registry before = Snapshot(*host.manager);

        const Outcome outcome = Run(nth, [&] { host.manager->Unload(1); });

        const Registry after = Snapshot(*host.manager);
        if (outcome.failure) {
            // Nothing happened: not even the module's destroy function ran.
            ExpectAllowedFailure(outcome.failure, {});
            EXPECT_EQ(after, before) << Show(after);
            EXPECT_EQ(DestroyCallsOf(AlphaModule), 0);
        } else {
            EXPECT_EQ(after, Registry({before[0], before[2]})) << Show(after);
            EXPECT_EQ(host.counts.unloading, 1);
        }
        ExpectOpenExactly(AllModules(), PathsOf(*host.manager));
        host.TearDown(AllModules());
        return outcome.refused;
    });
}

TEST_P(AllocationFailure, UnloadAll) {
    ForEveryAllocation([&](std::size_t nth) {
        Host host;
        host.AddLinked();
        host.AddModule(AlphaModule);
        host.AddModule(BetaModule);
        const Registry before = Snapshot(*host.manager);

        const Outcome outcome = Run(nth, [&] { host.manager->UnloadAll(""); });

        const Registry after = Snapshot(*host.manager);
        if (outcome.failure) {
            // Newest first: the entries not yet reached stay, in order.
            ExpectAllowedFailure(outcome.failure, {});
            EXPECT_TRUE(IsPrefixOf(after, before)) << Show(after);
        } else {
            EXPECT_TRUE(after.empty()) << Show(after);
        }
        ExpectOpenExactly(AllModules(), PathsOf(*host.manager));
        host.TearDown(AllModules());
        return outcome.refused;
    });
}

TEST_P(AllocationFailure, UnloadAllByType) {
    ForEveryAllocation([&](std::size_t nth) {
        Host host;
        host.AddModule(AlphaModule);
        host.AddLinked();
        host.AddModule(BetaModule);
        const Registry before = Snapshot(*host.manager);
        const Registry betaGone{before[0], before[1]};
        const Registry bothGone{before[1]};

        const Outcome outcome = Run(nth, [&] { host.manager->UnloadAll(FixtureType); });

        const Registry after = Snapshot(*host.manager);
        if (outcome.failure) {
            ExpectAllowedFailure(outcome.failure, {});
            EXPECT_TRUE(IsOneOf(after, {before, betaGone})) << Show(after);
        } else {
            EXPECT_EQ(after, bothGone) << Show(after);
        }
        ExpectOpenExactly(AllModules(), PathsOf(*host.manager));
        host.TearDown(AllModules());
        return outcome.refused;
    });
}

// Destroying a manager never throws, however little memory is left, and
// closes every module it holds.
TEST_P(AllocationFailure, ManagerTeardown) {
    ForEveryAllocation([&](std::size_t nth) {
        Host host;
        host.AddLinked();
        host.AddModule(AlphaModule);
        host.AddModule(BetaModule);

        const Outcome outcome = Run(nth, [&] { host.manager.reset(); });

        EXPECT_FALSE(outcome.failure);
        ExpectOpenExactly(AllModules(), {});
        return outcome.refused;
    });
}

// ---- The crash journal ----

// Whatever allocation fails while the journal opens, it either opens or
// fails leaving nothing held: its mapping and its lock go with it, so that
// it opens again at once.
TEST_P(AllocationFailure, SetCrashJournal) {
    const TestSupport::TempDirectory scratch;
    const std::string journal = scratch.PathOf("host.journal");
    ForEveryAllocation([&](std::size_t nth) {
        bool opened = false;
        const Outcome outcome = Run(nth, [&] {
            PluginManager manager;
            manager.SetCrashJournal(journal);
            opened = true;
        });
        if (outcome.failure) {
            ExpectAllowedFailure(outcome.failure, {StatusOutOfMemory, StatusError});
        } else {
            EXPECT_TRUE(opened);
        }
        PluginManager again;
        try {
            again.SetCrashJournal(journal);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the journal does not open again: " << Describe(e);
        }
        return outcome.refused;
    });
}

INSTANTIATE_TEST_SUITE_P(, AllocationFailure, testing::Values(FailureMode::Once, FailureMode::FromThenOn),
                         [](const testing::TestParamInfo<FailureMode>& mode) {
                             return mode.param == FailureMode::Once ? std::string("Once")
                                                                    : std::string("FromThenOn");
                         });

}  // namespace
