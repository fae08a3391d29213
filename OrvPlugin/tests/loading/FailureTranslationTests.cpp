// How a failed load is reported: the records in their order, the module
// already closed when they are written, one user-facing record chosen by
// the status, and the exception rethrown nested around the unchanged one.
// Exceptions of other types pass unchanged; exceptions of types that a
// module defines itself must not outlive the module's code.
#include "LoadingSupport.h"

#include <LoadingFixtures.h>
#include <OrvApi/OrvGetText.h>
#include <OrvPlugin/PluginManager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

namespace Fixtures {
// gtest finds this function by argument-dependent lookup, so it has to stand in the namespace of
// ThrowingFixture. Failing parameterised tests then show the fixture's name instead of its raw
// bytes.
void PrintTo(const ThrowingFixture& fixture, std::ostream* out) {
    *out << fixture.name;
}
}  // namespace Fixtures

namespace LoadingTest {
namespace {

using Orv::Logging::LogInfo;
using OrvPlugin::CheckExact;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The records of these tests are checked untranslated: the program runs
// under a locale that translates, but binds no catalogue for "BE".
TEST(UntranslatedTest, NoCatalogueIsBoundForTheDomain) {
    // A bound catalogue would return a translation, and the comparisons with English messages
    // below would fail for a reason that has nothing to do with loading. This test makes that
    // cause visible.
    const char* const text = "PluginManager";
    EXPECT_EQ(Orv::OrvGetText::GetInstance().DPGetText("BE", "beApp", text), text);
}

// ---- Every throw site, every message ----

struct ThrowSite {
    // Becomes the last part of the test's name, so it must be unique within the table and consist
    // of letters, digits and underscores.
    std::string label;
    // A function and not a finished path, because the table is built when the tests are
    // registered, while the temporary folder belongs to the single test that runs later.
    std::function<std::string(TempDirectory&)> path;  // makes or names the module to load
    InnerFailure inner;
    std::vector<std::string> events;  // the module's own trace, in order; empty: unchecked
};

// For modules that lie at a fixed path and need no folder. The lambda keeps the bare pointer, so
// the text behind it must live as long as the table, as string constants do.
std::function<std::string(TempDirectory&)> Module(const char* path) {
    return [path](TempDirectory&) { return std::string(path); };
}

std::string EntryFunctionFailed(qStatus status) {
    return std::string("Plugin entry function failed (") + qStatus_Name(status) + ")";
}

// The trace of a load whose Create was called and failed without storing a record. No "plugin
// destroyed" stands between Create and the unloading, because there was nothing to destroy.
std::vector<std::string> CreateFailed(const std::string& name) {
    return {name + ": loaded", name + ": HostVersion", name + ": SetHostInfo |", name + ": Create",
            name + ": unloaded"};
}

// The rows follow a load from opening the file, through the version check and the lookup of the
// entry function, to the calls into the module. A status may occur at several steps: StatusVersion
// comes from "Load" when the version check refuses and from "ConstructPluginLib" when Create
// returns it. Where the loader words the text, a row gives fragments instead of the whole message.
std::vector<ThrowSite> ThrowSites() {
    return {
        {"ModuleIsNotALibrary", Module(Fixtures::NotALibrary),
         {StatusNotFound, "Load", std::nullopt, {"not an ELF file"}}, {}},
        {"ModuleNeedsAnAbsentLibrary", Module(Fixtures::NeedsAbsentDependency),
         {StatusNotFound, "Load", std::nullopt, {Fixtures::AbsentDependencyName}}, {}},
        {"ModuleIsMissing", [](TempDirectory& folder) { return folder.PathOf("RuxAppNowhere.so"); },
         {StatusNotFound, "Load", std::nullopt, {"RuxAppNowhere.so"}}, {}},
        {"ModuleIsForAnotherMachine",
         [](TempDirectory& folder) { return AddForeignArchModule(folder, "RuxAppForeign.so"); },
         {StatusNotFound, "Load", std::nullopt, {ForeignMachineName(), HostMachineName()}}, {}},
        {"VersionGateRefuses", Module(Fixtures::VersionNewer),
         {StatusVersion, "Load", "Policy = Check Exact, plugin version '8.5.62.53' != host version '8.5.62.52'.", {}},
         {"VersionNewer: loaded", "VersionNewer: HostVersion", "VersionNewer: unloaded"}},
        {"NoCreateEntryPoint", Module(Fixtures::WithoutCreate),
         {StatusNotFound, "Load", "Failed to find plugin entry function (StatusNotFound)", {}}, {}},
        {"CreateReturnsStatusVersion", Module(Fixtures::CreateStatusVersion),
         {StatusVersion, "ConstructPluginLib", EntryFunctionFailed(StatusVersion), {}},
         CreateFailed("CreateStatusVersion")},
        {"CreateReturnsStatusIncomplete", Module(Fixtures::CreateStatusIncomplete),
         {StatusIncomplete, "ConstructPluginLib", EntryFunctionFailed(StatusIncomplete), {}},
         CreateFailed("CreateStatusIncomplete")},
        {"CreateReturnsStatusOutOfMemory", Module(Fixtures::CreateStatusOutOfMemory),
         {StatusOutOfMemory, "ConstructPluginLib", EntryFunctionFailed(StatusOutOfMemory), {}},
         CreateFailed("CreateStatusOutOfMemory")},
        {"CreateReturnsStatusNotFound", Module(Fixtures::CreateStatusNotFound),
         {StatusNotFound, "ConstructPluginLib", EntryFunctionFailed(StatusNotFound), {}},
         CreateFailed("CreateStatusNotFound")},
        {"CreateReturnsStatusError", Module(Fixtures::CreateStatusError),
         {StatusError, "ConstructPluginLib", EntryFunctionFailed(StatusError), {}},
         CreateFailed("CreateStatusError")},
        // The record it stored is the host's, destroyed once, before the module closes.
        {"CreateStoresARecordThenFails", Module(Fixtures::CreateStoresThenFails),
         {StatusIncomplete, "ConstructPluginLib", EntryFunctionFailed(StatusIncomplete), {}},
         {"CreateStoresThenFails: loaded", "CreateStoresThenFails: HostVersion", "CreateStoresThenFails: SetHostInfo |",
          "CreateStoresThenFails: Create", "CreateStoresThenFails: plugin destroyed", "CreateStoresThenFails: unloaded"}},
        {"CreateReportsSuccessWithoutARecord", Module(Fixtures::CreateOkWithoutRecord),
         {StatusIncomplete, std::nullopt, std::nullopt, {}}, CreateFailed("CreateOkWithoutRecord")},
        {"CreateThrowsAnOrvException", Module(Fixtures::ThrowCreateOrvException),
         {StatusIncomplete, "OrvPlugin_Create", "ThrowCreateOrvException: OrvPlugin_Create threw an Orv::Exception", {}},
         {"ThrowCreateOrvException: loaded", "ThrowCreateOrvException: HostVersion",
          "ThrowCreateOrvException: SetHostInfo |", "ThrowCreateOrvException: Create",
          "ThrowCreateOrvException: plugin destroyed", "ThrowCreateOrvException: unloaded"}},
        {"HostVersionThrowsAnOrvException", Module(Fixtures::ThrowHostVersionOrvException),
         {StatusIncomplete, "OrvPlugin_HostVersion",
          "ThrowHostVersionOrvException: OrvPlugin_HostVersion threw an Orv::Exception", {}},
         {"ThrowHostVersionOrvException: loaded", "ThrowHostVersionOrvException: HostVersion",
          "ThrowHostVersionOrvException: unloaded"}},
        {"SetHostInfoThrowsAnOrvException", Module(Fixtures::ThrowSetHostInfoOrvException),
         {StatusIncomplete, "OrvPlugin_SetHostInfo",
          "ThrowSetHostInfoOrvException: OrvPlugin_SetHostInfo threw an Orv::Exception", {}},
         {"ThrowSetHostInfoOrvException: loaded", "ThrowSetHostInfoOrvException: HostVersion",
          "ThrowSetHostInfoOrvException: SetHostInfo |", "ThrowSetHostInfoOrvException: unloaded"}},
    };
}

// Prints the label for a failing test, since the function object and the nested expectations of a
// row have no readable form.
void PrintTo(const ThrowSite& site, std::ostream* out) {
    *out << site.label;
}

class ThrowSiteTest : public LoadingTestBase, public ::testing::WithParamInterface<ThrowSite> {
protected:
    LogCapture log;
};

TEST_P(ThrowSiteTest, IsLoggedTranslatedAndRethrownNestedWithTheModuleClosed) {
    const ThrowSite& site = GetParam();
    // Built here, in the folder of the running test, since some rows have to write their module or
    // name a file that does not exist there.
    const std::string path = site.path(Folder());
    // A healthy entry is registered first. With an empty registry, a failed load that wiped all
    // entries could not be told from one that left them alone.
    Manager().Load(Fixtures::WithoutSetHostInfoOrDestroy, CheckExact);
    // The address shows later that the entry is the same object and was not loaded anew; the info
    // kept beside it shows that its path and version text are unchanged.
    const OrvPlugin::PluginLib* const existing = Manager().At(0);
    const OrvPlugin::PluginInfo existingInfo = Manager().InfoAt(0);
    // Installed after the first load, and the log and trace are cleared below, so from there on
    // everything recorded belongs to the failing load.
    Manager().LoadEvent().push_back(TracingListener());
    log.Clear();
    log.Watch(path);
    Trace().clear();

    const NestedFailure failure = CatchNested([&] { Manager().Load(path.c_str(), CheckExact); });

    ExpectLoadFailure(failure, path, site.inner);
    const auto records = log.Records();
    ASSERT_FALSE(records.empty());
    ExpectRecord(records[0], LogInfo, "Load", "Loading plugin at " + path);
    const std::size_t report = log.Find("EXCEPTION THROWN: ");
    ASSERT_NE(report, std::string::npos);
    ExpectFailureReport(records, report, site.inner, "PluginManager", UserMessage(site.inner.status, path));
    // Starts at the header, not at record 0, because "Loading plugin at" and whatever is logged
    // during the attempt may be written while the module is open. From the report onwards it must
    // be closed.
    for (std::size_t i = report; i < records.size(); ++i) {
        EXPECT_FALSE(log.Captured()[i].watchedMapped) << "the module was still mapped at: " << records[i].message;
    }
    // The whole trace is compared, so a single event too many, such as one from the listener,
    // fails the check. Rows without events are modules that do not get opened or whose trace is
    // not set down.
    if (!site.events.empty()) {
        EXPECT_THAT(Trace(), ElementsAreArray(site.events)) << "no listener may hear of a failed load";
    }

    // The failed module must not be added and the earlier entry must not be lost: one entry
    // before, one entry after.
    ASSERT_EQ(Manager().Count(), 1u) << "a failed load must leave the registry as it was";
    EXPECT_EQ(Manager().At(0), existing);
    EXPECT_EQ(Manager().InfoAt(0).path, existingInfo.path);
    EXPECT_EQ(Manager().InfoAt(0).versionText, existingInfo.versionText);
    EXPECT_FALSE(IsMapped(path));
}

INSTANTIATE_TEST_SUITE_P(EveryThrowSite, ThrowSiteTest, ::testing::ValuesIn(ThrowSites()),
                         [](const ::testing::TestParamInfo<ThrowSite>& cell) { return cell.param.label; });

// A listener is code of the host: its Orv::Exception is translated like
// the module's, its other exceptions pass unchanged.
class ListenerFailureTest : public LoadingTestBase {
protected:
    LogCapture log;
};

TEST_F(ListenerFailureTest, AListenersOrvExceptionIsTranslated) {
    // Throws on whatever event it gets. During a load that is the Loaded event, which comes after
    // Create has succeeded, so the load fails at its very last step.
    Manager().LoadEvent().push_back([](const OrvPlugin::PluginLib&, OrvPlugin::PluginLibEvent) {
        throw Orv::Exception(1, "Test/Listener", StatusOutOfMemory, "Listener", "the listener gave up");
    });
    const std::string path = Fixtures::AllEntryPoints;
    log.Watch(path);
    const NestedFailure failure = CatchNested([&] { Manager().Load(path.c_str(), CheckExact); });

    const InnerFailure inner{StatusOutOfMemory, "Listener", "the listener gave up", {}};
    ExpectLoadFailure(failure, path, inner);
    const std::size_t report = log.Find("EXCEPTION THROWN: ");
    ASSERT_NE(report, std::string::npos);
    ExpectFailureReport(log.Records(), report, inner, "PluginManager", UserMessage(StatusOutOfMemory, path));
    // Checked at the header of the report: by the time the failure is written, the plugin record
    // is gone and the module closed, just as when the module itself fails.
    EXPECT_FALSE(log.Captured()[report].watchedMapped);
    EXPECT_EQ(Manager().Count(), 0u);
    // Create ran to its end, then the record was destroyed and the module closed. The trace has no
    // "Destroy" event, which a normal unload of this module does show before "plugin destroyed".
    EXPECT_THAT(EventsOf("AllEntryPoints"),
                ElementsAre("AllEntryPoints: loaded", "AllEntryPoints: HostVersion", "AllEntryPoints: SetHostInfo |",
                            "AllEntryPoints: Create", "AllEntryPoints: plugin destroyed", "AllEntryPoints: unloaded"));
}

TEST_F(ListenerFailureTest, AnEmptyListenerPassesBadFunctionCallUnchanged) {
    // Adds an empty std::function. Calling it throws std::bad_function_call, which is not an
    // Orv::Exception and so takes the path without translation and without a report.
    Manager().LoadEvent().emplace_back();
    EXPECT_THROW(Manager().Load(Fixtures::AllEntryPoints, CheckExact), std::bad_function_call);
    EXPECT_EQ(log.Find("EXCEPTION THROWN: "), std::string::npos);
    // Passing the exception on unchanged does not mean skipping the clean-up: no entry is left and
    // the module is closed.
    EXPECT_EQ(Manager().Count(), 0u);
    EXPECT_FALSE(IsMapped(Fixtures::AllEntryPoints));
}

// ---- Exceptions thrown by entry points ----

std::string EntryName(Fixtures::ThrowFrom from) {
    // No default case, so that compilers which check switches over enumerations can point out an
    // enumerator added later. The return after the switch only serves the path that no enumerator
    // takes.
    switch (from) {
    case Fixtures::ThrowFrom::HostVersion:
        return "OrvPlugin_HostVersion";
    case Fixtures::ThrowFrom::SetHostInfo:
        return "OrvPlugin_SetHostInfo";
    case Fixtures::ThrowFrom::Create:
        return "OrvPlugin_Create";
    case Fixtures::ThrowFrom::Destroy:
        return "OrvPlugin_Destroy";
    }
    return "";
}

std::string ThrownText(const Fixtures::ThrowingFixture& f) {
    // Builds the text the fixtures throw. A fixture named ThrowCreateRuntimeError that throws from
    // Create gives "ThrowCreateRuntimeError: OrvPlugin_Create threw a std::runtime_error". Kinds
    // without a text of their own, such as the int, give an empty string.
    const std::string head = std::string(f.name) + ": " + EntryName(f.from);
    switch (f.kind) {
    case Fixtures::ThrowKind::OrvException:
        return head + " threw an Orv::Exception";
    case Fixtures::ThrowKind::RuntimeError:
        return head + " threw a std::runtime_error";
    case Fixtures::ThrowKind::OwnOrvException:
        return head + " threw its own Orv::Exception";
    case Fixtures::ThrowKind::OwnStdException:
        return head + " threw its own std::exception";
    default:
        return "";
    }
}

// The record that names the file whose entry point threw an exception that
// is not an Orv::Exception.
std::string UntranslatedMessage(const std::string& path, const Fixtures::ThrowingFixture& f,
                                const std::string& thrown) {
    return "Failed to load plugin '" + path + "': its " + EntryName(f.from) + " threw " + thrown +
           ". Such an exception reaches the host as it is, with no message for the user. Fix: catch it in the "
           "plugin, and return a failing status from OrvPlugin_Create or throw an Orv::Exception, whose status "
           "tells the user what failed.";
}

// The module's trace up to the throw, then its record released (when
// Create had stored one) and the module closed.
std::vector<std::string> EventsOfAThrowingLoad(const Fixtures::ThrowingFixture& f) {
    const std::string name = f.name;
    std::vector<std::string> events = {name + ": loaded", name + ": HostVersion"};
    // HostVersion is called before SetHostInfo, so a module that throws in HostVersion never sees
    // the later calls.
    if (f.from != Fixtures::ThrowFrom::HostVersion) {
        events.push_back(name + ": SetHostInfo |");
    }
    // These fixtures store a record before Create throws, so the record has to be destroyed before
    // the module closes. A throw from Create thus gives five events in all, from "loaded" to
    // "unloaded", with the SetHostInfo event, while a throw from HostVersion gives three.
    if (f.from == Fixtures::ThrowFrom::Create) {
        events.push_back(name + ": Create");
        events.push_back(name + ": plugin destroyed");
    }
    events.push_back(name + ": unloaded");
    return events;
}

// Leaves out the fixtures that throw from Destroy, which only matter when unloading, and those
// that throw a plain Orv::Exception, which the table of throw sites checks already.
std::vector<Fixtures::ThrowingFixture> ThrowingLoads() {
    std::vector<Fixtures::ThrowingFixture> loads;
    for (const Fixtures::ThrowingFixture& f : Fixtures::ThrowingFixtures) {
        if (f.from != Fixtures::ThrowFrom::Destroy && f.kind != Fixtures::ThrowKind::OrvException) {
            loads.push_back(f);
        }
    }
    return loads;
}

// Takes each kind of exception, the plain Orv::Exception included, since the table of throw sites
// covers loading only.
std::vector<Fixtures::ThrowingFixture> ThrowingUnloads() {
    std::vector<Fixtures::ThrowingFixture> unloads;
    for (const Fixtures::ThrowingFixture& f : Fixtures::ThrowingFixtures) {
        if (f.from == Fixtures::ThrowFrom::Destroy) {
            unloads.push_back(f);
        }
    }
    return unloads;
}

std::string FixtureLabel(const ::testing::TestParamInfo<Fixtures::ThrowingFixture>& cell) {
    return cell.param.name;
}

class ThrowingEntryPointTest : public LoadingTestBase,
                               public ::testing::WithParamInterface<Fixtures::ThrowingFixture> {
protected:
    LogCapture log;
};

// What reaches the host once the module is closed must be made of the
// host's own code: catching, reading and dropping it must not touch the
// module. A crash here is the fault.
TEST_P(ThrowingEntryPointTest, WhatReachesTheHostOutlivesTheClosedModule) {
    const Fixtures::ThrowingFixture& f = GetParam();
    const std::string path = f.path;
    const std::string text = ThrownText(f);
    // Watched before the load, so that each record tells whether the module was still mapped when
    // it was written.
    log.Watch(path);

    switch (f.kind) {
    case Fixtures::ThrowKind::RuntimeError:
        try {
            Manager().Load(path.c_str(), CheckExact);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // Asked inside the handler, while the exception object is alive. Reading what() after
            // this point shows that the text does not depend on the closed module.
            EXPECT_FALSE(IsMapped(path));
            EXPECT_EQ(dynamic_cast<const Orv::Exception*>(&e), nullptr);
            EXPECT_EQ(std::string(e.what()), text);
        }
        break;
    case Fixtures::ThrowKind::Integer:
        try {
            Manager().Load(path.c_str(), CheckExact);
            ADD_FAILURE() << "no exception";
        } catch (int value) {
            EXPECT_FALSE(IsMapped(path));
            // An int carries no code or type of the module, so the value can pass through the
            // closing unchanged.
            EXPECT_EQ(value, 42);
        }
        break;
    case Fixtures::ThrowKind::OwnStdException:
        // Replaced by an exception of a standard type with the same text.
        try {
            Manager().Load(path.c_str(), CheckExact);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_FALSE(IsMapped(path));
            EXPECT_EQ(dynamic_cast<const Orv::Exception*>(&e), nullptr) << "only Orv::Exception is translated";
            // The name of a type contains the name of its class, so finding FixtureStdError here
            // would mean that the module's own object got out, with its virtual functions and type
            // information in code that is no longer mapped.
            EXPECT_EQ(std::string(typeid(e).name()).find("FixtureStdError"), std::string::npos);
            EXPECT_EQ(std::string(e.what()), text);
        } catch (...) {
            ADD_FAILURE() << "not a std::exception";
        }
        break;
    case Fixtures::ThrowKind::OwnOrvException: {
        // Replaced by an Orv::Exception with the same status and text, then
        // translated like any other.
        const InnerFailure inner{StatusOutOfMemory, std::nullopt, text, {}};
        const NestedFailure failure = CatchNested([&] { Manager().Load(path.c_str(), CheckExact); });
        ExpectLoadFailure(failure, path, inner);
        const std::size_t report = log.Find("EXCEPTION THROWN: ");
        ASSERT_NE(report, std::string::npos);
        ExpectFailureReport(log.Records(), report, inner, "PluginManager", UserMessage(StatusOutOfMemory, path));
        break;
    }
    case Fixtures::ThrowKind::OwnPlainType: {
        // Replaced by an Orv::Exception with StatusError saying so.
        const InnerFailure inner{StatusError, std::nullopt, std::nullopt, {}};
        const NestedFailure failure = CatchNested([&] { Manager().Load(path.c_str(), CheckExact); });
        ExpectLoadFailure(failure, path, inner);
        // The wording is not fixed for a type that brings no text along; the replacement just has
        // to say something.
        EXPECT_FALSE(failure.innerWhat.empty());
        const std::size_t report = log.Find("EXCEPTION THROWN: ");
        ASSERT_NE(report, std::string::npos);
        ExpectFailureReport(log.Records(), report, inner, "PluginManager", UserMessage(StatusError, path));
        break;
    }
    case Fixtures::ThrowKind::OrvException:
        // ThrowingLoads filters this kind out, so the case is reached only if that selection
        // changes.
        FAIL() << "covered by the throw-site table";
    }

    // The two kinds that end up as an Orv::Exception get the full report checked above. The others
    // must leave exactly the two records compared below.
    const bool translated =
        f.kind == Fixtures::ThrowKind::OwnOrvException || f.kind == Fixtures::ThrowKind::OwnPlainType;
    if (!translated) {
        // Neither logged as caught nor translated, but named: one record says
        // which file's entry point threw what, and what to do.
        const std::string thrown = f.kind == Fixtures::ThrowKind::Integer
                                       ? "an exception of type int, not derived from std::exception"
                                       : "std::runtime_error: " + text;
        // Comparing the complete list also shows that no "EXCEPTION THROWN: " record was written
        // for an exception that is only passed on.
        EXPECT_THAT(log.Messages(), ElementsAre("Loading plugin at " + path, UntranslatedMessage(path, f, thrown)));
        EXPECT_EQ(log.Records().back().flags, Orv::Logging::LogError);
    }
    // Holds for the translated kinds only in effect, since the others write no such header. The
    // record that names the entry point is not tied to the module being closed.
    for (const CapturedRecord& captured : log.Captured()) {
        if (captured.record.message == "EXCEPTION THROWN: ") {
            EXPECT_FALSE(captured.watchedMapped);
        }
    }
    EXPECT_EQ(Trace(), EventsOfAThrowingLoad(f));
    EXPECT_EQ(Manager().Count(), 0u);
    EXPECT_FALSE(IsMapped(path));
}

INSTANTIATE_TEST_SUITE_P(EachEntryPointEachKind, ThrowingEntryPointTest, ::testing::ValuesIn(ThrowingLoads()),
                         FixtureLabel);

// A destroy function that throws stops the unload; the entry stays with its
// record and module, and the exception reaches the host intact.
class ThrowingDestroyTest : public LoadingTestBase,
                            public ::testing::WithParamInterface<Fixtures::ThrowingFixture> {};

TEST_P(ThrowingDestroyTest, LeavesTheEntryRegisteredAndTheExceptionReadable) {
    const Fixtures::ThrowingFixture& f = GetParam();
    const std::string path = f.path;
    Manager().Load(path.c_str(), CheckExact);
    ASSERT_EQ(Manager().Count(), 1u);

    // What the destroy function threw comes out as it is: each kind in the
    // one handler that fits it.
    enum class Caught { Nothing, OrvException, StdException, Integer, OtherType };
    // Stands for the module's own plain type, whose case below changes nothing. The other kinds
    // replace it with the handler they should reach.
    Caught expected = Caught::OtherType;
    switch (f.kind) {
    case Fixtures::ThrowKind::OrvException:
    case Fixtures::ThrowKind::OwnOrvException:
        expected = Caught::OrvException;
        break;
    case Fixtures::ThrowKind::RuntimeError:
    case Fixtures::ThrowKind::OwnStdException:
        expected = Caught::StdException;
        break;
    case Fixtures::ThrowKind::Integer:
        expected = Caught::Integer;
        break;
    case Fixtures::ThrowKind::OwnPlainType:
        break;
    }
    Caught caught = Caught::Nothing;
    // Handlers are tried from top to bottom, so Orv::Exception has to come before std::exception,
    // or the wider type could take it first. The last handler catches what none of the others
    // names.
    try {
        Manager().Unload(0);
    } catch (const Orv::Exception& e) {
        caught = Caught::OrvException;
        // The two Orv::Exception kinds carry different statuses, so the check also shows that the
        // status was not exchanged on the way: StatusOutOfMemory for the module's own type,
        // StatusIncomplete for the shared one.
        const qStatus status = f.kind == Fixtures::ThrowKind::OwnOrvException ? StatusOutOfMemory : StatusIncomplete;
        EXPECT_EQ(e.Status(), status);
        EXPECT_EQ(std::string(e.what()), ThrownText(f));
    } catch (const std::exception& e) {
        caught = Caught::StdException;
        EXPECT_EQ(std::string(e.what()), ThrownText(f));
    } catch (int value) {
        caught = Caught::Integer;
        EXPECT_EQ(value, 42);
    } catch (...) {
        caught = Caught::OtherType;
    }
    // Converted to numbers because the local enumeration has no printer; the message below gives
    // their meaning. `Nothing` remains when Unload returns without throwing, and it matches no
    // expected value.
    EXPECT_EQ(static_cast<int>(caught), static_cast<int>(expected))
        << "caught as 0 nothing, 1 Orv::Exception, 2 std::exception, 3 int, 4 another type";
    // The entry and its module survive the failed unload. Code that belongs to the thrown type is
    // therefore still mapped when the host reads the exception, so unlike at loading no
    // replacement is needed.
    ASSERT_EQ(Manager().Count(), 1u);
    EXPECT_STREQ(Manager().At(0)->Name(), (std::string("Fixture ") + f.name).c_str());
    EXPECT_TRUE(IsMapped(path));
    // The call to Destroy is the last thing the module noted: neither "plugin destroyed" nor
    // "unloaded" may follow it.
    EXPECT_EQ(EventsOf(f.name).back(), std::string(f.name) + ": Destroy");
}

// The manager's destructor never throws: whatever the destroy function
// throws at teardown, the entry goes and the module is closed. Run in a
// forked child, since a destructor that lets an exception out ends the
// program (forked, not executed again: that works under user-mode emulation too).
TEST_P(ThrowingDestroyTest, TeardownSurvivesIt) {
    const Fixtures::ThrowingFixture& f = GetParam();
    const std::string path = f.path;
    // The "fast" style runs the statement in a child made by fork alone, while the "threadsafe"
    // style would start the test program again.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child uses a manager of its own in an inner block, so its destructor has finished before
    // the exit code is chosen: 0 if the module is closed, 3 if it is still mapped. An exception
    // leaving the destructor would end the child by a signal, which does not count as exit code 0
    // either.
    EXPECT_EXIT(
        {
            {
                OrvPlugin::PluginManager manager;
                manager.Load(path.c_str(), CheckExact);
            }
            std::exit(IsMapped(path) ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Both tests above run for each of these fixtures, so each kind of exception is tried on an
// explicit unload and at teardown.
INSTANTIATE_TEST_SUITE_P(EachKind, ThrowingDestroyTest, ::testing::ValuesIn(ThrowingUnloads()), FixtureLabel);

}  // namespace
}  // namespace LoadingTest
