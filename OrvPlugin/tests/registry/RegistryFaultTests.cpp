// The registry under faults: a create function that stores nothing,
// listeners that reach into the registry, destroy functions that throw odd
// things, and module handles that fail to be released.
#include "RegistryScripts.h"

#include <OrvPlugin/PluginManager.h>
#include <qApi/qFault.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace RegistryTest;
using Orv::Logging::LogError;
using Orv::Logging::LogInfo;
using OrvPlugin::PluginInfo;
using OrvPlugin::PluginLib;
using OrvPlugin::PluginLibEvent;
using OrvPlugin::PluginManager;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

using RegistryFaults = RegistryTestBase;

// Expects the records of a failure caught in a destructor: the headline under
// `operation`, then the exception (and what it nests), then its back trace.
void ExpectDestructorRecords(const std::vector<Orv::Logging::Record>& records, const std::string& operation,
                             const std::string& exceptionText) {
    // An ASSERT leaves only this helper and not the calling test, and it needs a function that
    // returns void. Three is the least possible: headline, exception and back trace.
    ASSERT_GE(records.size(), 3u);
    ExpectRecord(records[0], LogError, operation, "Exception thrown in destructor");
    EXPECT_EQ(records[1].operation, "LogException");
    EXPECT_EQ(records[1].flags, LogError);
    // An empty exceptionText matches any message. Callers pass one when the thrown value carries
    // no text to look for.
    EXPECT_THAT(records[1].message, HasSubstr(exceptionText));
    bool backTrace = false;
    // Nested exceptions may add records between the first one and the back trace, so the trace is
    // searched for and not expected at index 2.
    for (std::size_t index = 2; index < records.size(); ++index) {
        EXPECT_NE(records[index].message, "Exception thrown in destructor") << "logged twice";
        backTrace = backTrace || records[index].operation == "LogBackTrace";
    }
    EXPECT_TRUE(backTrace) << "no back trace record";
}

// Not derived from std::exception, so a handler for that class misses it and only a catch-all can
// deal with it.
struct OwnFailure {
    int code;
};

}  // namespace

// ---- A create function that reports success without a record ----

TEST_F(RegistryFaults, CreateReportingSuccessWithoutARecordIsAnIncompleteLoad) {
    PluginManager manager;
    // Loaded before the listener is added. It is the entry that must survive both failed loads
    // below.
    manager.LoadByFunction(&Create<0>);
    manager.LoadEvent().push_back(NotingListener("listener"));
    Script(1).store = false;
    Script(2).store = false;
    Trace().clear();
    const LogCapture log;

    // The same failure is tried with and without a module handle, because only the first has
    // something to release.
    for (const bool withModule : {false, true}) {
        SCOPED_TRACE(withModule ? "with a module" : "linked in");
        Trace().clear();
        try {
            if (withModule) {
                Register<2>(manager, OpenTraceModule(0, "module L2"));
            } else {
                manager.LoadByFunction(&Create<1>);
            }
            ADD_FAILURE() << "no exception";
        } catch (const Orv::Exception& e) {
            EXPECT_EQ(e.Status(), StatusIncomplete) << qStatus_Name(e.Status());
            EXPECT_STREQ(e.Operation(), "ConstructPluginLib");
            EXPECT_THAT(e.what(), HasSubstr("stored no"));
            EXPECT_THAT(e.what(), HasSubstr("record"));
        }
        if (withModule) {
            // The module is closed, but neither the listener nor a destroy function leaves a line:
            // an entry without a record is never announced or destroyed through its library.
            EXPECT_THAT(Trace(), ElementsAre("module L2 closed"));
        } else {
            EXPECT_THAT(Trace(), IsEmpty());
        }
        ASSERT_EQ(manager.Count(), 1u);
        EXPECT_EQ(manager.At(0), Stored(0));
    }
    // The failure reaches the caller as an exception only; the registry does not log it as well.
    EXPECT_THAT(log.Messages(), IsEmpty());
}

// ---- Listeners that reach into the registry ----

namespace {

// The manager is passed in and not captured, so the same list of calls works for the new manager
// that each pass creates.
struct Reentry {
    const char* name;
    std::function<void(PluginManager&)> call;
};

// Create<5> is used nowhere else in the test, so Stored(5) reveals whether a refused load still
// ran its create function.
std::vector<Reentry> RegistryChanges() {
    return {
        {"Unload", [](PluginManager& m) { m.Unload(0); }},
        {"LoadByFunction", [](PluginManager& m) { m.LoadByFunction(&Create<5>); }},
        {"ConstructPluginLib",
         [](PluginManager& m) { m.ConstructPluginLib(&Create<5>, Orv::Object<void*>(), PluginInfo()); }},
        {"UnloadAll of every type", [](PluginManager& m) { m.UnloadAll(""); }},
        {"UnloadAll of a type", [](PluginManager& m) { m.UnloadAll("A"); }},
        {"LoadAll", [](PluginManager& m) { m.LoadAll(OrvPlugin::AllowAll); }},
        {"Load", [](PluginManager& m) { m.Load("/nonexistent/RuxAppNothing.so", OrvPlugin::AllowAll); }},
    };
}

}  // namespace

TEST_F(RegistryFaults, RegistryChangeFromInsideANotificationIsRefused) {
    // Two events times seven calls give fourteen cases, each with reset scripts and its own
    // manager, so a wrongly allowed change cannot affect the next case.
    for (const PluginLibEvent event : {OrvPlugin::Loaded, OrvPlugin::Unloading}) {
        for (const Reentry& reentry : RegistryChanges()) {
            SCOPED_TRACE(std::string(reentry.name) + (event == OrvPlugin::Loaded ? " in Loaded" : " in Unloading"));
            ResetScripts();
            PluginManager manager;
            manager.LoadByFunction(&Create<0>);
            manager.LoadByFunction(&Create<1>);
            std::vector<std::string> outcomes;
            // The listener writes to outcomes, which is destroyed before manager. The list must
            // therefore be cleared before the scope ends, or the Unloading notifications of
            // teardown would write to a dead vector.
            manager.LoadEvent().push_back([&, event](const PluginLib&, PluginLibEvent told) {
                if (told != event) {
                    return;
                }
                // The refusal is caught here so that the outer load or unload can finish.
                // std::logic_error derives from std::exception, so its handler has to come first,
                // or each refusal would be noted as "other".
                try {
                    reentry.call(manager);
                    outcomes.push_back("allowed");
                } catch (const std::logic_error&) {
                    outcomes.push_back("refused");
                } catch (const std::exception& e) {
                    outcomes.push_back(std::string("other: ") + e.what());
                }
            });
            Trace().clear();

            if (event == OrvPlugin::Loaded) {
                manager.LoadByFunction(&Create<2>);
                EXPECT_THAT(outcomes, ElementsAre("refused"));
                // The two existing entries plus the one being loaded: the refused inner call must
                // not stop the outer load.
                ASSERT_EQ(manager.Count(), 3u);
                EXPECT_EQ(manager.At(0), Stored(0));
                EXPECT_EQ(manager.At(1), Stored(1));
                EXPECT_EQ(manager.At(2), Stored(2));
                EXPECT_THAT(Trace(), IsEmpty());
            } else {
                manager.Unload(1);
                EXPECT_THAT(outcomes, ElementsAre("refused"));
                // Only entry 1 went, as the outer call asked. A nested Unload(0) that got through
                // would have removed L0 too.
                ASSERT_EQ(manager.Count(), 1u);
                EXPECT_EQ(manager.At(0), Stored(0));
                EXPECT_THAT(Trace(), ElementsAre("L1.0 destroyed"));
            }
            EXPECT_EQ(Stored(5), nullptr) << "the create function ran inside the notification";

            // The refusal ended with the notification: the registry changes again.
            manager.LoadEvent().clear();
            manager.LoadByFunction(&Create<6>);
            // New entries go to the end, so the last index finds this one after either branch,
            // whether two or three entries came before it.
            EXPECT_EQ(manager.At(manager.Count() - 1), Stored(6));
        }
    }
}

TEST_F(RegistryFaults, RefusedChangeEscapingTheListenerLeavesTheRegistryAsItWas) {
    PluginManager manager;
    manager.LoadByFunction(&Create<0>);
    // Unlike the test above, this listener lets the refusal escape, so the std::logic_error
    // travels on through the call that sent the notification.
    manager.LoadEvent().push_back([&manager](const PluginLib&, PluginLibEvent) { manager.Unload(0); });
    Trace().clear();

    EXPECT_THROW(manager.LoadByFunction(&Create<1>), std::logic_error);
    // The new library had been created before its Loaded notification failed, so the load is
    // undone: L1 is destroyed and the count returns to 1.
    EXPECT_THAT(Trace(), ElementsAre("L1.0 destroyed"));
    ASSERT_EQ(manager.Count(), 1u);
    EXPECT_EQ(manager.At(0), Stored(0));

    Trace().clear();
    EXPECT_THROW(manager.Unload(0), std::logic_error);
    // For an unload the notification comes before any destruction, so a throwing listener stops it
    // while the entry is still whole.
    EXPECT_THAT(Trace(), IsEmpty());
    ASSERT_EQ(manager.Count(), 1u);
    EXPECT_EQ(manager.At(0), Stored(0));

    // Without this the listener would refuse the next Unload as well.
    manager.LoadEvent().clear();
    manager.Unload(0);
    EXPECT_EQ(manager.Count(), 0u);
}

// A listener that changes the listener list while it is being told must not
// pull a running listener out from under its call. Listeners are told from
// the list as it was when the notification began: one added during it hears
// the next event, one removed during it still hears this one.
TEST_F(RegistryFaults, ListenerListChangesDuringANotificationTakeEffectAfterIt) {
    PluginManager manager;
    auto& listeners = manager.LoadEvent();
    // Captured state that a listener reads after clearing the list: if the
    // running listener had been destroyed, AddressSanitizer would report it.
    auto clearing = [&listeners, tag = std::string("clearing")](const PluginLib& record, PluginLibEvent) {
        listeners.clear();
        Note(tag + " " + record.Name());
    };
    listeners.push_back([&listeners](const PluginLib& record, PluginLibEvent) {
        Note(std::string("adding ") + record.Name());
        // True in the first notification, while the list holds exactly the two original listeners.
        // "added" then makes it three, and the clearing listener empties the list straight
        // afterwards.
        if (listeners.size() == 2) {
            listeners.push_back(NotingListener("added"));
        }
    });
    listeners.push_back(clearing);

    manager.LoadByFunction(&Create<0>);
    // "added" is missing because it joined after the notification began and was cleared before
    // another event could reach it.
    EXPECT_THAT(Trace(), ElementsAre("adding L0", "clearing L0"));
    EXPECT_TRUE(listeners.empty());
    EXPECT_EQ(manager.Count(), 1u);

    Trace().clear();
    listeners.push_back(NotingListener("kept"));
    listeners.push_back([&listeners, tag = std::string("removing itself and the rest")](const PluginLib& record,
                                                                                        PluginLibEvent) {
        // Keeps only the first listener. The erased range includes the one now running, which
        // still reads its captured tag on the next line.
        listeners.erase(std::next(listeners.begin()), listeners.end());
        Note(tag + " " + record.Name());
    });
    listeners.push_back(NotingListener("removed before its turn"));
    manager.Unload(0);
    // The last listener was already erased when its turn came, but it is still told, since the
    // calls follow the list as it stood at the start.
    EXPECT_THAT(Trace(), ElementsAre("kept Unloading L0", "removing itself and the rest L0",
                                     "removed before its turn Unloading L0", "L0.0 destroyed"));
    EXPECT_EQ(listeners.size(), 1u);
    EXPECT_EQ(manager.Count(), 0u);
}

// ---- Teardown ----

TEST_F(RegistryFaults, TeardownLogsAnyExceptionFromADestroyFunctionAndGoesOn) {
    struct Case {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer, which
        // is what PluginInfo stores.
        void (*destroy)();
        const char* logged;  // what the exception record must mention
    };
    const Case cases[] = {
        {"std::exception", [] { throw std::runtime_error("destroy failed"); }, "destroy failed"},
        {"int", [] { throw 42; }, ""},
        {"a class of its own", [] { throw OwnFailure{7}; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetScripts();
        Trace().clear();
        // Declared outside the block but filled at its end: the capture misses the setup, records
        // the manager's teardown and can still be read afterwards.
        std::optional<LogCapture> log;
        {
            PluginManager manager;
            manager.LoadEvent().push_back(NotingListener("listener"));
            Register<0>(manager, OpenTraceModule(0, "module L0"));
            Register<1>(manager, OpenTraceModule(1, "module L1"));
            // Calls the manager directly and not through Register, because this entry needs the
            // throwing destroy function of the current case.
            manager.ConstructPluginLib(&Create<2>, OpenTraceModule(2, "module L2"),
                                       PluginInfo{"/plugins/L2.so", "2.0", c.destroy});
            Trace().clear();
            log.emplace();
        }
        // The newest entry's destroy function threw: the remaining entries go
        // without notification and without their destroy functions, each
        // record before its module.
        EXPECT_THAT(Trace(), ElementsAre("listener Unloading L2", "L0.0 destroyed", "module L0 closed",
                                         "L1.0 destroyed", "module L1 closed", "L2.0 destroyed",
                                         "module L2 closed"));
        ExpectDestructorRecords(log->Records(), "~PluginManager", c.logged);
    }
}

TEST_F(RegistryFaults, TeardownLogsAThrowingListenerAndGoesOn) {
    std::optional<LogCapture> log;
    {
        PluginManager manager;
        manager.LoadByFunction(&Create<0>);
        manager.LoadByFunction(&Create<1>);
        // Teardown starts with the newest entry, so L1 is unloaded normally and the failure comes
        // at L0. Throwing for L0 alone shows that the exception is caught after some entries have
        // already gone.
        manager.LoadEvent().push_back([](const PluginLib& record, PluginLibEvent event) {
            if (event == OrvPlugin::Unloading && std::string(record.Name()) == "L0") {
                throw std::runtime_error("listener refused L0");
            }
        });
        Trace().clear();
        log.emplace();
    }
    EXPECT_THAT(Trace(), ElementsAre("L1.0 destroyed", "L0.0 destroyed"));
    ExpectDestructorRecords(log->Records(), "~PluginManager", "listener refused L0");
}

// ---- Module handles that fail to be released ----

TEST_F(RegistryFaults, FailingReleaseOfTheLastEntrysModuleIsLoggedAndTheEntryGoes) {
    PluginManager manager;
    manager.LoadEvent().push_back(NotingListener("listener"));
    Register<0>(manager);
    Register<1>(manager, MakeList());
    Trace().clear();
    const LogCapture log;

    // Armed right before the unload, so that destroy call number 1 is the release of L1's list.
    qFault_Set("xqObject_DestroyImpl", 1, StatusError);
    // No entry follows L1, so its handle is released in the item's destructor, which logs a
    // failure and does not throw. For an entry with others behind it the same failure leaves
    // Unload as an exception, as the RegistryOrphan fixture shows.
    EXPECT_NO_THROW(manager.Unload(1));

    // The failed release comes last: the listener, the destroy function and the record have all
    // had their turn by then.
    EXPECT_THAT(Trace(), ElementsAre("listener Unloading L1", "destroy L1", "L1.0 destroyed"));
    ASSERT_EQ(manager.Count(), 1u);
    EXPECT_EQ(manager.At(0), Stored(0));
    ExpectDestructorRecords(log.Records(), "~PluginItem", "injected fault");
}

TEST_F(RegistryFaults, FailingReleaseDuringTeardownIsLoggedUnderPluginItem) {
    std::optional<LogCapture> log;
    {
        PluginManager manager;
        Register<0>(manager, MakeList());
        // Registered without a module. Teardown takes L1 first, but it has no handle to release,
        // so the first destroy call is the one for L0's list.
        Register<1>(manager);
        Trace().clear();
        log.emplace();
        // The last statement of the block, so the fault is waiting when the manager's destructor
        // runs.
        qFault_Set("xqObject_DestroyImpl", 1, StatusError);
    }
    EXPECT_THAT(Trace(), ElementsAre("destroy L1", "L1.0 destroyed", "destroy L0", "L0.0 destroyed"));
    ExpectDestructorRecords(log->Records(), "~PluginItem", "injected fault");
}

TEST_F(RegistryFaults, FailingReleaseAfterAFailedCreateIsLoggedAndTheCreateFailurePasses) {
    PluginManager manager;
    Script(0).status = StatusNotFound;
    const LogCapture log;

    qFault_Set("xqObject_DestroyImpl", 1, StatusError);
    // Two things fail here. The create failure is the one the caller must see, so the failed
    // release is only logged and must not replace it.
    ExpectOrvException([&] { Register<0>(manager, MakeList()); }, StatusNotFound, "ConstructPluginLib",
                       "Plugin entry function failed (StatusNotFound)");
    // The record stored by the failing create function is still destroyed, but there is no
    // "destroy L0" line: the destroy function is not called for a load that did not succeed.
    EXPECT_THAT(Trace(), ElementsAre("L0.0 destroyed"));
    EXPECT_EQ(manager.Count(), 0u);
    ExpectDestructorRecords(log.Records(), "~PluginItem", "injected fault");
}

// Releasing the module of an entry that is not the last fails: the entry
// stays counted without record or module. What the registry then does with it.
class RegistryOrphan : public RegistryTestBase {
protected:
    // The types let a typed unload tell the entries apart: entry 0 becomes the orphan of type X,
    // entry 1 is an intact X and entry 2 a Y. Only entry 0 gets a handle, so the single fault can
    // hit nothing else.
    void SetUp() override {
        Script(0).types = {"X"};
        Script(1).types = {"X"};
        Script(2).types = {"Y"};
        manager_.LoadEvent().push_back(NotingListener("listener"));
        Register<0>(manager_, MakeList());
        Register<1>(manager_);
        Register<2>(manager_);
        Trace().clear();

        qFault_Set("xqObject_DestroyImpl", 1, StatusError);
        // The operation name shows where it fails: in the assignment that moves a later item over
        // entry 0. L0's record is gone by then, but the list has not become shorter.
        ExpectOrvException([&] { manager_.Unload(0); }, StatusError, "operator=",
                           "operator=: StatusError: injected fault");
        // Removes the fault so that it cannot affect the releases that the tests make afterwards.
        qFault_Clear();
    }

    PluginManager manager_;
};

TEST_F(RegistryOrphan, EntryStaysCountedWithItsInfoAndNoRecordLaterEntriesUnmoved) {
    EXPECT_THAT(Trace(), ElementsAre("listener Unloading L0", "destroy L0", "L0.0 destroyed"));
    ASSERT_EQ(manager_.Count(), 3u);
    // An index below Count() can therefore give a null record, and code that walks the registry
    // has to check for it.
    EXPECT_EQ(manager_.At(0), nullptr);
    EXPECT_EQ(manager_.InfoAt(0).path, "/plugins/L0.so");
    EXPECT_EQ(manager_.InfoAt(0).versionText, "0.0");
    // The info still names the destroy function although nothing is left to destroy. Whether to
    // call it must depend on the record and not on this pointer.
    EXPECT_EQ(manager_.InfoAt(0).destroyFunction, &Destroy<0>);
    EXPECT_EQ(manager_.At(1), Stored(1));
    EXPECT_EQ(manager_.At(2), Stored(2));
    EXPECT_EQ(manager_.InfoAt(1).path, "/plugins/L1.so");
    EXPECT_EQ(manager_.InfoAt(2).path, "/plugins/L2.so");
}

TEST_F(RegistryOrphan, UnloadRemovesItWithoutNotificationOrDestroyFunction) {
    Trace().clear();
    // A second unload finishes what the first could not. There is no record to hand to a listener,
    // which takes one by reference, so nobody is told.
    manager_.Unload(0);
    EXPECT_THAT(Trace(), IsEmpty());
    ASSERT_EQ(manager_.Count(), 2u);
    // The later entries move down by one: what was at 1 is now at 0, and what was at 2 is at 1.
    EXPECT_EQ(manager_.At(0), Stored(1));
    EXPECT_EQ(manager_.At(1), Stored(2));
}

TEST_F(RegistryOrphan, TypedUnloadAllSkipsItAndUnloadAllOfEveryTypeRemovesIt) {
    Trace().clear();
    const LogCapture log;
    // Matching a type needs a record to ask, so the orphan cannot match, although its library was
    // of type X.
    manager_.UnloadAll("X");
    EXPECT_THAT(log.Messages(), ElementsAre("PluginManager unloading /plugins/L1.so (1 plugins)"));
    EXPECT_THAT(Trace(), ElementsAre("listener Unloading L1", "destroy L1", "L1.0 destroyed"));
    ASSERT_EQ(manager_.Count(), 2u);
    EXPECT_EQ(manager_.At(0), nullptr);
    EXPECT_EQ(manager_.At(1), Stored(2));

    Trace().clear();
    // An empty type selects entries without looking at their plugins, so the orphan goes too. It
    // leaves no line in the trace, which shows only L2.
    manager_.UnloadAll("");
    EXPECT_THAT(Trace(), ElementsAre("listener Unloading L2", "destroy L2", "L2.0 destroyed"));
    EXPECT_EQ(manager_.Count(), 0u);
}

TEST_F(RegistryOrphan, TeardownRemovesItQuietly) {
    std::optional<LogCapture> log;
    {
        // The fixture's manager outlives the test body, so a local one is used, whose teardown can
        // be watched from here.
        PluginManager manager;
        // The list must belong to the first of two entries, since only an entry with another
        // behind it becomes an orphan when its release fails.
        Register<3>(manager, MakeList());
        Register<4>(manager);
        qFault_Set("xqObject_DestroyImpl", 1, StatusError);
        EXPECT_THROW(manager.Unload(0), Orv::Exception);
        qFault_Clear();
        Trace().clear();
        log.emplace();
    }
    EXPECT_THAT(Trace(), ElementsAre("destroy L4", "L4.0 destroyed"));
    // The orphan no longer holds its module, so teardown has nothing to release for it and no
    // failure to log.
    EXPECT_THAT(log->Messages(), IsEmpty());
}
