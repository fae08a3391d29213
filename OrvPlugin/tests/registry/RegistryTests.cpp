// The registry: registering records, telling listeners, indexed access,
// unloading one entry, all entries or all of one type, and teardown.
#include "RegistryScripts.h"

#include <OrvPlugin/PluginManager.h>
#include <qApi/qFault.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace RegistryTest;
using Orv::Logging::LogInfo;
using OrvPlugin::PluginInfo;
using OrvPlugin::PluginLib;
using OrvPlugin::PluginLibEvent;
using OrvPlugin::PluginManager;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

using Registry = RegistryTestBase;

// The text ends in a space after the version, and the comparisons are exact, so that space has to
// stay.
std::string Loaded(const std::string& name, const std::string& version) {
    return "Loaded Tamber plugin: \"" + name + "\"; version " + version + " ";
}

}  // namespace

// ---- Registering ----

TEST_F(Registry, NewManagerIsEmpty) {
    const PluginManager manager;
    EXPECT_EQ(manager.Count(), 0u);
}

// Both listeners and the log write to the one trace, so a single list proves the order across
// them. Each lambda copies its tag, because the loop variable is gone by the time the listener
// runs, but refers to the manager, whose count it has to read live.
TEST_F(Registry, LoadByFunctionLogsThenTellsEveryListenerFrontToBackThenAppends) {
    PluginManager manager;
    for (const std::string tag : {"first", "second"}) {
        manager.LoadEvent().push_back([&manager, tag](const PluginLib& record, PluginLibEvent event) {
            // The entry is not registered yet while listeners hear of it.
            Note(tag + " " + std::to_string(event) + " " + record.Name() + " count " +
                 std::to_string(manager.Count()));
        });
    }
    Script(0).name = "Alpha";
    Script(0).version = 0x01020304;
    Script(1).name = "Beta";
    Script(1).version = 0x0A00FF07;
    // The capture also notes its messages in the trace; without that, the log line could not be
    // placed before the listener lines.
    const LogCapture log(true);

    manager.LoadByFunction(&Create<0>);
    manager.LoadByFunction(&Create<1>);

    EXPECT_THAT(Trace(), ElementsAre("log: " + Loaded("Alpha", "1.2.3.4"), "first 0 Alpha count 0",
                                     "second 0 Alpha count 0", "log: " + Loaded("Beta", "10.0.255.7"),
                                     "first 0 Beta count 1", "second 0 Beta count 1"));
    ASSERT_EQ(log.Records().size(), 2u);
    ExpectRecord(log.Records()[0], LogInfo, "LogPluginLibLoaded", Loaded("Alpha", "1.2.3.4"));
    ExpectRecord(log.Records()[1], LogInfo, "LogPluginLibLoaded", Loaded("Beta", "10.0.255.7"));
    ASSERT_EQ(manager.Count(), 2u);
    EXPECT_EQ(manager.At(0), Stored(0));
    EXPECT_EQ(manager.At(1), Stored(1));
}

// One load and one unload give two calls, both with the address that the create function stored,
// so listeners see the entry's record itself and not a copy. The record is already destroyed when
// the addresses are compared, so nothing may read through them. The manager is empty by the end,
// so its teardown has nothing to announce to a listener that refers to the shorter-lived vector.
TEST_F(Registry, ListenersReceiveTheEntrysOwnRecord) {
    PluginManager manager;
    std::vector<const PluginLib*> told;
    manager.LoadEvent().push_back([&told](const PluginLib& record, PluginLibEvent) { told.push_back(&record); });
    manager.LoadByFunction(&Create<0>);
    manager.Unload(0);
    EXPECT_THAT(told, ElementsAre(Stored(0), Stored(0)));
}

TEST_F(Registry, LogPluginLibLoadedFormatsTheNameAndTheVersionWhole) {
    struct Case {
        std::string name;
        unsigned version;
        std::string versionText;
    };
    // Each byte becomes one decimal number: 0x08053E34 splits into 08, 05, 3E and 34, which are 8,
    // 5, 62 and 52. The all-ones value covers the widest version text, and the name of 3000
    // characters would show a message cut to a fixed buffer.
    const std::vector<Case> cases = {
        {"Tamber", 0x08053E34, "8.5.62.52"},
        {"", 0, "0.0.0.0"},
        {"100% %s %n", 0xFFFFFFFF, "255.255.255.255"},  // the name is an argument, not a format
        {std::string(3000, 'x'), 0x00000001, "0.0.0.1"},
    };
    PluginManager manager;
    for (const Case& c : cases) {
        // This record is never registered, so the test owns it and has to give it back through
        // PluginLib::Destroy, here as the deleter of the smart pointer.
        const std::unique_ptr<PluginLib, void (*)(const PluginLib*)> record(PluginLib::Create(c.name, c.version),
                                                                             &PluginLib::Destroy);
        // A new capture for each case, so the expected count is one record and not a running
        // total.
        const LogCapture log;
        manager.LogPluginLibLoaded(*record);
        ASSERT_EQ(log.Records().size(), 1u);
        ExpectRecord(log.Records()[0], LogInfo, "LogPluginLibLoaded", Loaded(c.name, c.versionText));
    }
    EXPECT_EQ(manager.Count(), 0u);
}

// LoadByFunction takes nothing but the create function, so the rest of the entry's info stays
// empty. The null destroy function matters later: unloading such an entry has none to call.
TEST_F(Registry, LoadByFunctionEntryHasNoPathVersionOrDestroyFunction) {
    PluginManager manager;
    manager.LoadByFunction(&Create<0>);
    const PluginInfo& info = manager.InfoAt(0);
    EXPECT_EQ(info.path, "");
    EXPECT_EQ(info.versionText, "");
    EXPECT_EQ(info.destroyFunction, nullptr);
}

// Slot 3 is registered as the first entry, so its index in the manager is 0 while its texts and
// functions carry the 3. Slot numbers and registry indices are independent of each other.
TEST_F(Registry, ConstructPluginLibKeepsTheGivenInfo) {
    PluginManager manager;
    Register<3>(manager);
    const PluginInfo& info = manager.InfoAt(0);
    EXPECT_EQ(info.path, "/plugins/L3.so");
    EXPECT_EQ(info.versionText, "3.0");
    EXPECT_EQ(info.destroyFunction, &Destroy<3>);
    EXPECT_EQ(manager.At(0), Stored(3));
}

// A create function may store a record and still report failure, or fail with nothing stored. In
// the first case the manager has to destroy the record, in the second there is nothing to destroy.
// An entry registered beforehand shows that the rest of the registry is left alone.
TEST_F(Registry, FailingCreateThrowsItsStatusAndLeavesTheRegistryAsItWas) {
    struct Case {
        int status;
        const char* name;
        bool store;
    };
    // The value -5 has no name of its own, so its expected text is the number in brackets,
    // "Status(-5)".
    const Case cases[] = {
        {StatusError, "StatusError", true},          {StatusError, "StatusError", false},
        {StatusNotFound, "StatusNotFound", true},    {StatusIncomplete, "StatusIncomplete", false},
        {StatusOutOfMemory, "StatusOutOfMemory", true}, {-5, "Status(-5)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.store ? ", record stored" : ", nothing stored"));
        ResetScripts();
        PluginManager manager;
        manager.LoadByFunction(&Create<0>);
        // Added after the first load, so a line from this listener could only come from the
        // failing one.
        manager.LoadEvent().push_back(NotingListener("listener"));
        Script(1).status = c.status;
        Script(1).store = c.store;
        Trace().clear();
        const LogCapture log;

        // The reported operation is ConstructPluginLib although the call is to LoadByFunction.
        ExpectOrvException([&] { manager.LoadByFunction(&Create<1>); }, c.status, "ConstructPluginLib",
                           std::string("Plugin entry function failed (") + c.name + ")");

        // The record it stored was destroyed, once; no listener heard of it.
        if (c.store) {
            EXPECT_THAT(Trace(), ElementsAre("L1.0 destroyed"));
        } else {
            EXPECT_THAT(Trace(), IsEmpty());
        }
        EXPECT_THAT(log.Messages(), IsEmpty());
        ASSERT_EQ(manager.Count(), 1u);
        EXPECT_EQ(manager.At(0), Stored(0));
        // The manager goes at the end of each round and would announce L0 to the listener; with
        // the list cleared, teardown tells nobody.
        manager.LoadEvent().clear();
    }
}

// The code that destroys a plugin object can lie in its module, so closing the module first could
// leave the destructor call pointing at unmapped code. The failure path has to keep the same order
// as a normal unload.
TEST_F(Registry, FailingCreateDestroysTheRecordBeforeClosingTheModule) {
    PluginManager manager;
    Script(0).status = StatusError;
    EXPECT_THROW(Register<0>(manager, OpenTraceModule(0, "module L0")), Orv::Exception);
    EXPECT_THAT(Trace(), ElementsAre("L0.0 destroyed", "module L0 closed"));
    EXPECT_EQ(manager.Count(), 0u);
}

TEST_F(Registry, ThrowingCreatePassesItsExceptionOnAndDestroysTheStoredRecord) {
    PluginManager manager;
    manager.LoadEvent().push_back(NotingListener("listener"));
    // The hook runs after the record pointer is set but before a status is returned. The manager
    // therefore has to look at the pointer even when the create function leaves by an exception.
    Script(0).afterStore = [] { throw std::runtime_error("create threw"); };
    Script(1).afterStore = [] { throw Orv::Exception(7, "Plugin/Create", StatusIncomplete, "Build", "half built"); };

    try {
        manager.LoadByFunction(&Create<0>);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "create threw");
    }
    // An Orv::Exception from the create function arrives with its own status, operation and text.
    // It is not wrapped in the "Plugin entry function failed" message that a returned status gets.
    ExpectOrvException([&] { manager.LoadByFunction(&Create<1>); }, StatusIncomplete, "Build", "half built");

    EXPECT_THAT(Trace(), ElementsAre("L0.0 destroyed", "L1.0 destroyed"));
    EXPECT_EQ(manager.Count(), 0u);
}

// The create function has succeeded when the version text is formatted for the log, so a failure
// there has to undo a finished record. The trace holds the destruction alone, which shows that
// formatting comes before the first listener is told.
TEST_F(Registry, FailingVersionFormatThrowsItsStatusUnderLogPluginLibLoaded) {
    for (const qStatus status : {StatusError, StatusOutOfMemory}) {
        SCOPED_TRACE(qStatus_Name(status));
        ResetScripts();
        PluginManager manager;
        manager.LoadByFunction(&Create<0>);
        manager.LoadEvent().push_back(NotingListener("listener"));
        Trace().clear();
        const LogCapture log;

        // Set after L0 is loaded, because that load logs a version too and has to succeed.
        qFault_Set("qVersion_Format", 1, status);
        ExpectOrvException([&] { manager.LoadByFunction(&Create<1>); }, status, "LogPluginLibLoaded",
                           std::string("LogPluginLibLoaded: ") + qStatus_Name(status) + ": injected fault");

        EXPECT_THAT(Trace(), ElementsAre("L1.0 destroyed"));
        EXPECT_THAT(log.Messages(), IsEmpty());
        ASSERT_EQ(manager.Count(), 1u);
        EXPECT_EQ(manager.At(0), Stored(0));
        manager.LoadEvent().clear();
    }
}

// Calling an empty std::function throws std::bad_function_call, so an empty listener fails the
// load just as a throwing one does. The first failure ends the round: "after" never appears in the
// trace. No Unloading event follows to take back the Loaded that "before" already heard.
TEST_F(Registry, EmptyOrThrowingListenerFailsTheLoadAndDestroysTheRecord) {
    const std::vector<std::pair<std::string, OrvPlugin::LoadEventListener>> failing = {
        {"empty", OrvPlugin::LoadEventListener()},
        {"throwing", [](const PluginLib&, PluginLibEvent) { throw std::runtime_error("listener refused"); }},
    };
    for (const auto& [kind, listener] : failing) {
        SCOPED_TRACE(kind + " listener");
        ResetScripts();
        PluginManager manager;
        manager.LoadByFunction(&Create<0>);
        manager.LoadEvent().push_back(NotingListener("before"));
        manager.LoadEvent().push_back(listener);
        manager.LoadEvent().push_back(NotingListener("after"));
        Trace().clear();

        if (kind == "empty") {
            EXPECT_THROW(manager.LoadByFunction(&Create<1>), std::bad_function_call);
        } else {
            try {
                manager.LoadByFunction(&Create<1>);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "listener refused");
            }
        }
        // The listener before it heard Loaded and hears nothing more.
        EXPECT_THAT(Trace(), ElementsAre("before Loaded L1", "L1.0 destroyed"));
        ASSERT_EQ(manager.Count(), 1u);
        EXPECT_EQ(manager.At(0), Stored(0));
        manager.LoadEvent().clear();
    }
}

// ---- Indexed access ----

TEST_F(Registry, IndexNotBelowCountIsRefusedWithStatusNotFound) {
    PluginManager manager;
    manager.LoadEvent().push_back(NotingListener("listener"));
    // All three calls have to refuse the same index with the same text and differ in the operation
    // they report. The parameter is 64 bits wide so that the large values below reach the manager
    // uncut.
    const auto expectRefused = [&](unsigned long long index, const std::string& message) {
        SCOPED_TRACE(message);
        const std::uint64_t count = manager.Count();
        ExpectOrvException([&] { manager.At(index); }, StatusNotFound, "At", message);
        ExpectOrvException([&] { manager.InfoAt(index); }, StatusNotFound, "InfoAt", message);
        ExpectOrvException([&] { manager.Unload(index); }, StatusNotFound, "Unload", message);
        EXPECT_EQ(manager.Count(), count);
    };
    expectRefused(0, "Plugin index 0 >= 0, out of range.");
    expectRefused(7, "Plugin index 7 >= 0, out of range.");

    manager.LoadByFunction(&Create<0>);
    manager.LoadByFunction(&Create<1>);
    Trace().clear();
    expectRefused(2, "Plugin index 2 >= 2, out of range.");
    expectRefused(3, "Plugin index 3 >= 2, out of range.");
    // The message prints 32-bit values, but the test uses the whole index: an
    // index that would wrap to a valid one is still out of range.
    expectRefused(0x100000000ull, "Plugin index 0 >= 2, out of range.");
    // The low 32 bits are 1, which is a valid index here, so a check on a shortened value would
    // let it through and Unload would remove L1.
    expectRefused(0x100000001ull, "Plugin index 1 >= 2, out of range.");
    // The largest 64-bit index; its low 32 bits print as 4294967295.
    expectRefused(~0ull, "Plugin index 4294967295 >= 2, out of range.");

    EXPECT_THAT(Trace(), IsEmpty());  // no listener heard of any of it
    EXPECT_EQ(manager.At(1), Stored(1));
}

// ---- Unloading ----

TEST_F(Registry, UnloadTellsListenersThenCallsDestroyThenDestroysRecordThenClosesModule) {
    PluginManager manager;
    for (const std::string tag : {"first", "second"}) {
        manager.LoadEvent().push_back([&manager, tag](const PluginLib& record, PluginLibEvent event) {
            if (event != OrvPlugin::Unloading) {
                return;
            }
            // Still registered, at its own index, while listeners are told.
            const bool registered = manager.Count() == 1 && manager.At(0) == &record;
            Note(tag + " Unloading " + record.Name() + (registered ? " registered" : " NOT registered"));
        });
    }
    Register<0>(manager, OpenTraceModule(0, "module L0"));
    Trace().clear();

    manager.Unload(0);

    // The module comes last because the destroy function and the plugin code can live in it, and
    // the listeners come first because they still look at the registered record.
    EXPECT_THAT(Trace(), ElementsAre("first Unloading L0 registered", "second Unloading L0 registered", "destroy L0",
                                     "L0.0 destroyed", "module L0 closed"));
    EXPECT_EQ(manager.Count(), 0u);
}

// An entry consists of record, info and module handle, and all of them have to move together. Were
// one left behind, unloading L2 later would call the wrong destroy function or close the wrong
// module, which the second half of the test would show.
TEST_F(Registry, UnloadOfTheMiddleEntryMovesTheNewestDownWhole) {
    PluginManager manager;
    manager.LoadEvent().push_back(NotingListener("listener"));
    Register<0>(manager, OpenTraceModule(0, "module L0"));
    Register<1>(manager, OpenTraceModule(1, "module L1"));
    Register<2>(manager, OpenTraceModule(2, "module L2"));
    Trace().clear();

    // L2 goes from index 2 to index 1, so an index kept from before this call may now be out of
    // range or name another entry.
    manager.Unload(1);
    EXPECT_THAT(Trace(), ElementsAre("listener Unloading L1", "destroy L1", "L1.0 destroyed", "module L1 closed"));
    ASSERT_EQ(manager.Count(), 2u);
    EXPECT_EQ(manager.At(0), Stored(0));
    EXPECT_EQ(manager.At(1), Stored(2));
    EXPECT_EQ(manager.InfoAt(1).path, "/plugins/L2.so");
    EXPECT_EQ(manager.InfoAt(1).versionText, "2.0");
    EXPECT_EQ(manager.InfoAt(1).destroyFunction, &Destroy<2>);
    EXPECT_EQ(manager.InfoAt(0).path, "/plugins/L0.so");

    // The moved entry took its own module and destroy function along.
    Trace().clear();
    manager.Unload(1);
    EXPECT_THAT(Trace(), ElementsAre("listener Unloading L2", "destroy L2", "L2.0 destroyed", "module L2 closed"));
    Trace().clear();
    manager.Unload(0);
    EXPECT_THAT(Trace(), ElementsAre("listener Unloading L0", "destroy L0", "L0.0 destroyed", "module L0 closed"));
    EXPECT_EQ(manager.Count(), 0u);
}

// Slot 0 does have a Destroy<0> that would note "destroy L0", but LoadByFunction never hands it to
// the manager, so the record's own destruction is all the trace shows.
TEST_F(Registry, UnloadOfALoadByFunctionEntryCallsNoDestroyFunction) {
    PluginManager manager;
    manager.LoadByFunction(&Create<0>);
    manager.LoadByFunction(&Create<1>);
    manager.Unload(0);
    EXPECT_THAT(Trace(), ElementsAre("L0.0 destroyed"));
    ASSERT_EQ(manager.Count(), 1u);
    EXPECT_EQ(manager.At(0), Stored(1));
}

TEST_F(Registry, EmptyOrThrowingListenerDuringUnloadLeavesTheEntry) {
    const std::vector<std::pair<std::string, OrvPlugin::LoadEventListener>> failing = {
        {"empty", OrvPlugin::LoadEventListener()},
        {"throwing",
         [](const PluginLib&, PluginLibEvent event) {
             if (event == OrvPlugin::Unloading) {
                 throw std::runtime_error("listener refused");
             }
         }},
    };
    for (const auto& [kind, listener] : failing) {
        SCOPED_TRACE(kind + " listener");
        ResetScripts();
        PluginManager manager;
        // Registered before the listeners are added, so the load cannot fail on them and the trace
        // starts with the unload.
        Register<0>(manager, OpenTraceModule(0, "module L0"));
        manager.LoadEvent().push_back(NotingListener("before"));
        manager.LoadEvent().push_back(listener);
        manager.LoadEvent().push_back(NotingListener("after"));
        Trace().clear();

        if (kind == "empty") {
            EXPECT_THROW(manager.Unload(0), std::bad_function_call);
        } else {
            EXPECT_THROW(manager.Unload(0), std::runtime_error);
        }
        // The failing listener stops the unload before the destroy function is called, so the
        // entry has lost nothing and "after" hears nothing.
        EXPECT_THAT(Trace(), ElementsAre("before Unloading L0"));
        ASSERT_EQ(manager.Count(), 1u);
        EXPECT_EQ(manager.At(0), Stored(0));

        // The same listener would refuse the next Unload as well, so it has to go before the
        // retry.
        manager.LoadEvent().clear();
        Trace().clear();
        manager.Unload(0);  // still whole: destroy function, record and module are there
        EXPECT_THAT(Trace(), ElementsAre("destroy L0", "L0.0 destroyed", "module L0 closed"));
    }
}

// The destroy function is called before the record and module are touched. When it throws, both
// are still in place and the caller can try again.
TEST_F(Registry, ThrowingDestroyFunctionLeavesTheEntryRegistered) {
    PluginManager manager;
    Register<0>(manager, OpenTraceModule(0, "module L0"));
    Script(0).destroyThrows = true;
    Trace().clear();

    try {
        manager.Unload(0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "destroy function of L0 failed");
    }
    // RunDestroy notes its line before it throws, so the failed call is visible while no
    // destruction follows it.
    EXPECT_THAT(Trace(), ElementsAre("destroy L0"));
    ASSERT_EQ(manager.Count(), 1u);
    EXPECT_EQ(manager.At(0), Stored(0));

    manager.Unload(0);
    // The trace was not cleared in between, so the first line is the failed attempt and the second
    // is the retry: the destroy function runs again from the start.
    EXPECT_THAT(Trace(), ElementsAre("destroy L0", "destroy L0", "L0.0 destroyed", "module L0 closed"));
}

TEST_F(Registry, UnloadAllWithoutTypeUnloadsNewestFirstAndLogsNothing) {
    PluginManager manager;
    manager.LoadEvent().push_back(NotingListener("listener"));
    Script(1).types = {};  // a library without plugins goes too
    Script(2).types = {"A", "B"};
    manager.LoadByFunction(&Create<0>);
    manager.LoadByFunction(&Create<1>);
    manager.LoadByFunction(&Create<2>);
    Trace().clear();
    const LogCapture log;

    // An empty type text selects every entry, whatever its plugins are, and writes no log line for
    // them.
    manager.UnloadAll("");

    // The plugins of one record go in the order they were added, L2.0 before L2.1, although the
    // records go newest first. L1 has no plugins, so its listener line is the only sign of it.
    EXPECT_THAT(Trace(), ElementsAre("listener Unloading L2", "L2.0 destroyed", "L2.1 destroyed",
                                     "listener Unloading L1", "listener Unloading L0", "L0.0 destroyed"));
    EXPECT_THAT(log.Messages(), IsEmpty());
    EXPECT_EQ(manager.Count(), 0u);

    for (const std::string type : {"", "A", "Z"}) {
        manager.UnloadAll(type);  // an empty registry: nothing, and nothing logged
    }
    EXPECT_THAT(log.Messages(), IsEmpty());
}

// A type matches a library when all its plugins have that type: A with two X plugins and C with
// one do, B does not. B sits between them, so the walk has to pass over an entry that stays and
// still find the older one.
TEST_F(Registry, UnloadAllOfATypeUnloadsNewestFirstTheLibrariesWhollyOfThatType) {
    PluginManager manager;
    manager.LoadEvent().push_back(NotingListener("listener"));
    Script(0).name = "A";
    Script(0).types = {"X", "X"};
    Script(1).name = "B";
    Script(1).types = {"Y"};
    Script(2).name = "C";
    Script(2).types = {"X"};
    Register<0>(manager);
    Register<1>(manager);
    Register<2>(manager);
    Trace().clear();
    const LogCapture log(true);

    manager.UnloadAll("X");

    // Each log line stands directly before its own unload, so the log names a library before its
    // listeners and destroy function run.
    EXPECT_THAT(Trace(), ElementsAre("log: PluginManager unloading /plugins/C.so (1 plugins)",
                                     "listener Unloading C", "destroy C", "C.0 destroyed",
                                     "log: PluginManager unloading /plugins/A.so (2 plugins)",
                                     "listener Unloading A", "destroy A", "A.0 destroyed", "A.1 destroyed"));
    ASSERT_EQ(log.Records().size(), 2u);
    ExpectRecord(log.Records()[0], LogInfo, "UnloadAll", "PluginManager unloading /plugins/C.so (1 plugins)");
    ExpectRecord(log.Records()[1], LogInfo, "UnloadAll", "PluginManager unloading /plugins/A.so (2 plugins)");
    ASSERT_EQ(manager.Count(), 1u);
    // B moved from index 1 to 0 when A was removed, and brought its path along.
    EXPECT_EQ(manager.At(0), Stored(1));
    EXPECT_EQ(manager.InfoAt(0).path, "/plugins/B.so");
}

TEST_F(Registry, UnloadAllOfATypeLogsAnEmptyPathForALoadByFunctionEntry) {
    PluginManager manager;
    manager.LoadByFunction(&Create<0>);
    const LogCapture log;
    manager.UnloadAll("A");
    ASSERT_EQ(log.Records().size(), 1u);
    // The two spaces are intended: the empty path stands between them.
    ExpectRecord(log.Records()[0], LogInfo, "UnloadAll", "PluginManager unloading  (1 plugins)");
    EXPECT_EQ(manager.Count(), 0u);
}

// A library without plugins is not treated as matching every type, and one with X and Y matches
// neither. The texts are compared whole and by case: "X " and "XY" do not match X, nor does X
// match the plugin of type "x".
TEST_F(Registry, UnloadAllOfATypeNeverTakesALibraryWithoutPluginsOrWithMixedTypes) {
    PluginManager manager;
    Script(0).name = "Empty";
    Script(0).types = {};
    Script(1).name = "Mixed";
    Script(1).types = {"X", "Y"};
    Script(2).name = "Lower";
    Script(2).types = {"x"};
    manager.LoadByFunction(&Create<0>);
    manager.LoadByFunction(&Create<1>);
    manager.LoadByFunction(&Create<2>);
    Trace().clear();
    const LogCapture log;

    for (const std::string type : {"X", "Y", "Z", "X ", "XY"}) {
        manager.UnloadAll(type);
    }
    EXPECT_THAT(Trace(), IsEmpty());
    EXPECT_THAT(log.Messages(), IsEmpty());
    ASSERT_EQ(manager.Count(), 3u);

    manager.Unload(0);  // Unload does take the library without plugins
    EXPECT_EQ(manager.Count(), 2u);
    // Removing index 0 shifts the others down in order, Mixed from 1 to 0 and Lower from 2 to 1.
    // The newest-first unload below confirms it, with Lower going before Mixed.
    EXPECT_EQ(manager.At(0), Stored(1));
    manager.UnloadAll("");
    EXPECT_THAT(Trace(), ElementsAre("Lower.0 destroyed", "Mixed.0 destroyed", "Mixed.1 destroyed"));
}

// ---- Teardown ----

TEST_F(Registry, TeardownUnloadsNewestFirstEachDestroyRightAfterItsNotification) {
    // Declared outside the block so that it outlives the manager, but filled at the block's end,
    // so it records what the teardown logs and none of the load messages.
    std::optional<LogCapture> log;
    {
        PluginManager manager;
        manager.LoadEvent().push_back(NotingListener("listener"));
        Register<0>(manager, OpenTraceModule(0, "module L0"));
        Register<1>(manager, OpenTraceModule(1, "module L1"));
        Register<2>(manager, OpenTraceModule(2, "module L2"));
        manager.SetHostAppVersion("1.0");
        Trace().clear();
        log.emplace();
    }
    // Each entry is finished, down to its module, before the next one is announced. Telling all
    // listeners first and destroying afterwards would give a different trace.
    EXPECT_THAT(Trace(), ElementsAre("listener Unloading L2", "destroy L2", "L2.0 destroyed", "module L2 closed",
                                     "listener Unloading L1", "destroy L1", "L1.0 destroyed", "module L1 closed",
                                     "listener Unloading L0", "destroy L0", "L0.0 destroyed", "module L0 closed"));
    EXPECT_THAT(log->Messages(), IsEmpty());
}
