// The plugin library record: its contents, its lookups and the order in which
// it releases what it owns.
#include "TestSupport.h"

#include <OrvPlugin/PluginLib.h>
#include <qApi/qFault.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using OrvPlugin::IPlugin;
using OrvPlugin::PluginLib;
using RegistryTest::FaultScope;
using RegistryTest::MakeList;
using RegistryTest::OpenTraceModule;
using RegistryTest::Trace;
using RegistryTest::TracedPlugin;
using RegistryTest::TraceScope;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Owns a record made by Create, so that a failing test still destroys it.
struct RecordDeleter {
    // Records go back through Destroy, not a plain delete. unique_ptr skips the deleter for a null
    // pointer, so Destroy(nullptr) has to be tested by a direct call.
    void operator()(const PluginLib* lib) const { PluginLib::Destroy(lib); }
};
using Record = std::unique_ptr<PluginLib, RecordDeleter>;

Record MakeRecord(const std::string& name = "Lib", unsigned version = 0x01020304) {
    return Record(PluginLib::Create(name, version));
}

// The first argument is the name that shows up in the trace on destruction; the second is the text
// that PluginsByType compares.
std::shared_ptr<IPlugin> Plugin(const std::string& name, const std::string& type) {
    return std::make_shared<TracedPlugin>(name, type);
}

// Turns a result into raw pointers, so that tests compare object identity. It takes no references,
// which leaves the use counts checked afterwards undisturbed.
std::vector<const IPlugin*> Addresses(const std::vector<std::shared_ptr<IPlugin>>& plugins) {
    std::vector<const IPlugin*> addresses;
    for (const auto& plugin : plugins) {
        addresses.push_back(plugin.get());
    }
    return addresses;
}

// Stands for a plugin whose Type() fails during a lookup.
class ThrowingTypePlugin : public IPlugin {
public:
    const char* Type() override { throw std::runtime_error("Type failed"); }
};

}  // namespace

// A host may hand it what a failed create left, null included: it neither
// throws nor touches any other record.
TEST(PluginLibRecord, DestroyOfNullDoesNothing) {
    // Made before the record and so destroyed after it: the note that the plugin writes when the
    // record goes at the end of the test is cleared too.
    const TraceScope trace;
    const Record lib = MakeRecord("Kept");
    lib->AddPlugin(Plugin("a", "sensor"));
    EXPECT_NO_THROW(PluginLib::Destroy(nullptr));
    EXPECT_THAT(Trace(), IsEmpty());
    EXPECT_STREQ(lib->Name(), "Kept");
    EXPECT_EQ(lib->PluginCount(), 1u);
}

TEST(PluginLibRecord, FreshRecordHoldsItsNameAndVersionAndNoPlugins) {
    const Record lib = MakeRecord("Alpha", 0x08053E34);
    EXPECT_STREQ(lib->Name(), "Alpha");
    EXPECT_EQ(lib->Version(), 0x08053E34u);
    EXPECT_EQ(lib->PluginCount(), 0u);
    EXPECT_THAT(lib->PluginsByType("A"), IsEmpty());
    EXPECT_THAT(lib->PluginsByType(""), IsEmpty());
    EXPECT_THROW(lib->PluginAt(0), std::out_of_range);
}

TEST(PluginLibRecord, VersionIsAnyThirtyTwoBitValueUnchanged) {
    // The values from 0x80000000 up would turn negative in a signed 32-bit integer, and the
    // largest would be lost if it were kept as a marker for "no version".
    for (const unsigned version : {0u, 1u, 0x08053E34u, 0x80000000u, 0xFFFFFFFEu,
                                   std::numeric_limits<std::uint32_t>::max()}) {
        const Record lib = MakeRecord("Lib", version);
        EXPECT_EQ(lib->Version(), version);
    }
}

TEST(PluginLibRecord, NameIsTheGivenTextIncludingEmptyAndLong) {
    const std::string longName(5000, 'n');
    // "%s%n" would come back changed if the name were ever used as a format string, and 5000
    // characters would be cut by a small fixed buffer.
    for (const std::string& name : {std::string(), std::string("Tamber Plugin 2"), std::string("%s%n"), longName}) {
        const Record lib = MakeRecord(name);
        EXPECT_EQ(std::string(lib->Name()), name);
    }
}

TEST(PluginLibRecord, PluginAtOutOfRangeNamesTheIndexAndTheCount) {
    const Record lib = MakeRecord();
    lib->AddPlugin(Plugin("P1", "A"));
    lib->AddPlugin(Plugin("P2", "B"));
    lib->AddPlugin(Plugin("P3", "A"));
    try {
        // Index 3 is the first one past three plugins, so this catches a bound that is off by one.
        lib->PluginAt(3);
        ADD_FAILURE() << "PluginAt(3) of three plugins did not throw";
    } catch (const std::out_of_range& e) {
        // The text is that of libstdc++'s vector::at, so this expectation holds only with that
        // standard library.
        EXPECT_STREQ(e.what(), "vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)");
    }
    EXPECT_EQ(lib->PluginCount(), 3u);
    EXPECT_EQ(lib->PluginAt(2)->Type(), std::string("A"));
}

TEST(PluginLibRecord, PluginAtGivesTheStoredReferenceItself) {
    const Record lib = MakeRecord();
    const auto plugin = Plugin("P1", "A");
    lib->AddPlugin(plugin);
    const std::shared_ptr<IPlugin>& stored = lib->PluginAt(0);
    // Equal addresses show that PluginAt returns a reference to the record's own entry, not to a
    // fresh copy.
    EXPECT_EQ(&stored, &lib->PluginAt(0));
    EXPECT_EQ(stored.get(), plugin.get());
    EXPECT_EQ(plugin.use_count(), 2);  // the caller's and the record's, no more
}

TEST(PluginLibRecord, AddPluginRefusesAnEmptyReferenceAndLeavesTheRecordUnchanged) {
    const Record lib = MakeRecord();
    lib->AddPlugin(Plugin("P1", "A"));
    EXPECT_THROW(lib->AddPlugin(nullptr), std::invalid_argument);
    EXPECT_THROW(lib->AddPlugin(std::shared_ptr<IPlugin>()), std::invalid_argument);
    EXPECT_EQ(lib->PluginCount(), 1u);
    // Every later lookup still works: no empty entry slipped in.
    EXPECT_EQ(lib->PluginsByType("A").size(), 1u);
    // A search without a match has to ask each entry for its type, so an empty entry anywhere in
    // the list would be reached.
    EXPECT_THAT(lib->PluginsByType("B"), IsEmpty());
}

TEST(PluginLibRecord, PluginsByTypeListsExactMatchesInListOrder) {
    const TraceScope trace;
    const Record lib = MakeRecord();
    const auto p1 = Plugin("P1", "A");
    const auto p2 = Plugin("P2", "B");
    const auto p3 = Plugin("P3", "A");
    lib->AddPlugin(p1);
    lib->AddPlugin(p2);
    lib->AddPlugin(p3);

    // The temporary results in these checks are gone at the end of each statement, so they do not
    // add to the use counts read below.
    EXPECT_THAT(Addresses(lib->PluginsByType("A")), ElementsAre(p1.get(), p3.get()));
    EXPECT_THAT(Addresses(lib->PluginsByType("B")), ElementsAre(p2.get()));
    EXPECT_THAT(lib->PluginsByType("C"), IsEmpty());
    // The comparison is exact: no case folding, no prefix match, no trimming.
    for (const char* near : {"a", "A ", "", "AA", "B\n"}) {
        EXPECT_THAT(lib->PluginsByType(near), IsEmpty()) << '"' << near << '"';
    }
    // Each result holds its own references.
    const auto result = lib->PluginsByType("A");
    // Three owners: this test, the record and `result`. P2 is not in the result and stays at two.
    EXPECT_EQ(p1.use_count(), 3);
    EXPECT_EQ(p2.use_count(), 2);
}

TEST(PluginLibRecord, SameObjectTwiceIsListedTwice) {
    const Record lib = MakeRecord();
    const auto plugin = Plugin("P1", "A");
    lib->AddPlugin(plugin);
    lib->AddPlugin(plugin);
    EXPECT_EQ(lib->PluginCount(), 2u);
    EXPECT_THAT(Addresses(lib->PluginsByType("A")), ElementsAre(plugin.get(), plugin.get()));
    // One reference is the test's and two are the record's, one for each entry.
    EXPECT_EQ(plugin.use_count(), 3);
}

TEST(PluginLibRecord, PluginsByTypePassesOnAFailingTypeAndLeavesTheRecordUnchanged) {
    const Record lib = MakeRecord();
    lib->AddPlugin(Plugin("P1", "A"));
    // Added after P1, so the lookup has already matched P1 and holds a reference to it when this
    // plugin throws.
    lib->AddPlugin(std::make_shared<ThrowingTypePlugin>());
    EXPECT_THROW(lib->PluginsByType("A"), std::runtime_error);
    EXPECT_EQ(lib->PluginCount(), 2u);
    EXPECT_EQ(lib->PluginAt(0).use_count(), 1);  // the partial result was released
}

TEST(PluginLibRecord, AddedPluginLivesUntilTheRecordIsDestroyed) {
    const TraceScope trace;
    Record lib = MakeRecord();
    auto plugin = Plugin("P1", "A");
    const std::weak_ptr<IPlugin> watch = plugin;
    // The move gives up the test's own reference and leaves only `watch`, which does not keep the
    // plugin alive. The count of 1 below is therefore the record's alone.
    lib->AddPlugin(std::move(plugin));
    lib->AddPlugin(Plugin("P2", "B"));
    EXPECT_EQ(watch.use_count(), 1);  // exactly one new reference, the record's
    EXPECT_THAT(Trace(), IsEmpty());

    lib.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_THAT(Trace(), ElementsAre("P1 destroyed", "P2 destroyed"));
}

TEST(PluginLibRecord, ReferencesTakenFromTheRecordOutliveIt) {
    const TraceScope trace;
    Record lib = MakeRecord();
    lib->AddPlugin(Plugin("P1", "A"));
    lib->AddPlugin(Plugin("P2", "B"));
    // The declared type makes this a copy that owns the plugin. Binding a reference here would
    // leave it dangling once the record is gone.
    std::shared_ptr<IPlugin> kept = lib->PluginAt(0);
    auto byType = lib->PluginsByType("B");

    lib.reset();
    EXPECT_THAT(Trace(), IsEmpty());
    EXPECT_STREQ(kept->Type(), "A");
    kept.reset();
    byType.clear();
    EXPECT_THAT(Trace(), ElementsAre("P1 destroyed", "P2 destroyed"));
}

// Modules as assemblies show when each one is really destroyed; plugins note
// their own destruction in the same trace.
TEST(PluginLibRecord, DestructionDestroysEveryAssemblyFirstToLastBeforeAnyPlugin) {
    const TraceScope trace;
    // Declared before the record, so faults are disarmed only after the record has been destroyed,
    // even when an assertion ends the test early.
    const FaultScope faults;
    Record lib = MakeRecord();
    // Plugins and assemblies are added in turns, so that the expected trace can only come from
    // releasing by kind, not in the order of adding.
    lib->AddPlugin(Plugin("P1", "A"));
    Orv::Object<void*> first = OpenTraceModule(0, "assembly 1");
    lib->AddAssembly(std::move(first));
    // An empty handle is accepted, unlike an empty plugin reference, and must not cost a destroy
    // call: the fault below counts on three calls, not four.
    lib->AddAssembly(Orv::Object<void*>());
    lib->AddPlugin(Plugin("P2", "B"));
    lib->AddAssembly(OpenTraceModule(1, "assembly 2"));
    lib->AddAssembly(OpenTraceModule(2, "assembly 3"));
    lib->AddPlugin(Plugin("P1 again", "A"));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the record took it
    ASSERT_THAT(Trace(), IsEmpty());

    // The third destroy call fails and is the last foundation call if, and only
    // if, exactly the three non-empty handles are destroyed, once each.
    qFault_Set("xqObject_DestroyImpl", 3, StatusError);
    // The status is read straight after this, because a further foundation call in between could
    // replace it.
    lib.reset();
    EXPECT_EQ(qError_Status(), StatusError) << "the record made fewer or more than three destroy calls";
    EXPECT_THAT(Trace(), ElementsAre("assembly 1 closed", "assembly 2 closed", "assembly 3 closed", "P1 destroyed",
                                     "P2 destroyed", "P1 again destroyed"));
}

TEST(PluginLibRecord, AFailingAssemblyDestructionIsSwallowedAndTheRestGoOn) {
    const TraceScope trace;
    const FaultScope faults;
    Record lib = MakeRecord();
    lib->AddAssembly(OpenTraceModule(0, "assembly 1"));
    lib->AddAssembly(OpenTraceModule(1, "assembly 2"));
    // A foundation object that is not a module. It leaves nothing in the trace, so only two
    // closings are expected for three assemblies.
    lib->AddAssembly(MakeList());
    lib->AddPlugin(Plugin("P1", "A"));

    // The fault hits the first assembly, so the other releases all come after the failure. The
    // trace still expects "assembly 1 closed": the injected failure changes the reported status,
    // not the unloading.
    qFault_Set("xqObject_DestroyImpl", 1, StatusError);
    EXPECT_NO_THROW(lib.reset());
    EXPECT_THAT(Trace(), ElementsAre("assembly 1 closed", "assembly 2 closed", "P1 destroyed"));
}

TEST(PluginLibRecord, DestructionDropsOnlyTheRecordsReferenceToAnAssembly) {
    // A list shared with this test survives the record with its strings.
    Record lib = MakeRecord();
    Orv::Object<void*> list = MakeList("kept");
    // A second handle to the same list. The first one is moved into the record, so this is the
    // only handle left after the reset.
    const Orv::Object<void*> shared = list;
    lib->AddAssembly(std::move(list));
    lib.reset();
    // Asserted before the string is read, so that index 0 is known to exist.
    ASSERT_EQ(qArrayList_Count(shared.Get()), 1u);
    EXPECT_STREQ(qArrayList_StringAt(shared.Get(), 0), "kept");
}
