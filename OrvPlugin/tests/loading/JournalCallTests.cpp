// Crash journal changes asked for from inside a load or unload, by a
// listener or by a plugin's code, while the operation's steps are being
// marked in the journal open now: refused, with the journal left as it was.
#include "LoadingSupport.h"

#include <OrvPlugin/PluginLib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

namespace LoadingTest {
namespace {

using OrvPlugin::CheckExact;
using OrvPlugin::PluginLib;
using OrvPlugin::PluginLibEvent;
using OrvPlugin::PluginManager;

enum class From { LoadedListener, UnloadingListener, CreateFunction };

struct JournalCall {
    const char* name;
    const char* operation;
    void (*call)(PluginManager& manager, const std::string& otherJournal);
};

const JournalCall JournalCalls[] = {
    {"SetCrashJournal", "SetCrashJournal",
     [](PluginManager& manager, const std::string& other) { manager.SetCrashJournal(other); }},
    {"ClosingTheJournal", "SetCrashJournal",
     [](PluginManager& manager, const std::string&) { manager.SetCrashJournal(""); }},
    {"ForgivePlugin", "ForgivePlugin",
     [](PluginManager& manager, const std::string&) { manager.ForgivePlugin(Fixtures::AllEntryPoints); }},
};

void PrintTo(const JournalCall& call, std::ostream* out) {
    *out << call.name;
}

std::string RefusalOf(const char* operation) {
    return std::string("PluginManager::") + operation +
           " refused: the crash journal cannot change while a plugin is being loaded or unloaded (the call came "
           "from a listener or from a plugin's code); call it after that operation has returned";
}

// What the call inside the operation ran into; set by the create function
// below as well, which has no other way out.
struct Attempt {
    std::function<void()> call;
    std::optional<std::string> refusal;
    qStatus status = 0;

    void Make() {
        try {
            call();
            refusal = "(nothing thrown)";
        } catch (const Orv::Exception& e) {
            refusal = e.what();
            status = e.Status();
        }
    }
};

Attempt* attemptInCreate = nullptr;

int CreateThatChangesTheJournal(const PluginLib** record) {
    attemptInCreate->Make();
    *record = PluginLib::Create("Linked journal caller", 0x01000000);
    return StatusOk;
}

using JournalCallRow = std::tuple<From, JournalCall>;

class JournalCallTest : public LoadingTestBase, public ::testing::WithParamInterface<JournalCallRow> {
protected:
    // Runs the operation in which the call is made: a load, or a load and an
    // unload, with the listener in place.
    void RunOperation(From from, Attempt& attempt) {
        if (from == From::CreateFunction) {
            attemptInCreate = &attempt;
            Manager().LoadByFunction(CreateThatChangesTheJournal);
            attemptInCreate = nullptr;
            Manager().Unload(0);
            return;
        }
        const PluginLibEvent event = from == From::LoadedListener ? OrvPlugin::Loaded : OrvPlugin::Unloading;
        Manager().LoadEvent().push_back([&attempt, event](const PluginLib&, PluginLibEvent told) {
            if (told == event) {
                attempt.Make();
            }
        });
        Manager().Load(Fixtures::AllEntryPoints, CheckExact);
        Manager().Unload(0);
        Manager().LoadEvent().clear();
    }
};

TEST_P(JournalCallTest, IsRefusedAndLeavesTheJournalAsItWas) {
    const auto& [from, journalCall] = GetParam();
    const std::string journal = Folder().PathOf("host.journal");
    const std::string other = Folder().PathOf("other.journal");
    Manager().SetCrashJournal(journal, 1);

    Attempt attempt{[&, call = journalCall.call] { call(Manager(), other); }, std::nullopt, 0};
    RunOperation(from, attempt);

    ASSERT_TRUE(attempt.refusal.has_value()) << "the call was never made";
    EXPECT_EQ(*attempt.refusal, RefusalOf(journalCall.operation));
    EXPECT_EQ(attempt.status, StatusError);
    EXPECT_FALSE(std::filesystem::exists(other));
    // The journal opened before is still open and marks what follows.
    EXPECT_NO_THROW(Manager().ForgivePlugin("unknown"));
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    Manager().Unload(0);

    // After the operation the same call goes through.
    Attempt after{attempt.call, std::nullopt, 0};
    after.Make();
    EXPECT_EQ(after.refusal, "(nothing thrown)");
}

std::string RowName(const ::testing::TestParamInfo<JournalCallRow>& row) {
    static const char* const places[] = {"FromALoadedListener", "FromAnUnloadingListener", "FromCreate"};
    return std::string(std::get<1>(row.param).name) + places[static_cast<int>(std::get<0>(row.param))];
}

INSTANTIATE_TEST_SUITE_P(EachCallFromEachPlace, JournalCallTest,
                         ::testing::Combine(::testing::Values(From::LoadedListener, From::UnloadingListener,
                                                              From::CreateFunction),
                                            ::testing::ValuesIn(JournalCalls)),
                         RowName);

class JournalReadTest : public LoadingTestBase {};

// Reading the journal changes nothing, and stays allowed from a listener.
TEST_F(JournalReadTest, IsAllowedFromAListener) {
    Manager().SetCrashJournal(Folder().PathOf("host.journal"), 1);
    std::size_t reads = 0;
    Manager().LoadEvent().push_back([&](const PluginLib&, PluginLibEvent) {
        EXPECT_TRUE(Manager().QuarantinedPlugins().empty());
        Manager().CrashJournalEntries();
        ++reads;
    });
    Manager().Load(Fixtures::AllEntryPoints, CheckExact);
    Manager().Unload(0);
    EXPECT_EQ(reads, 2u);
}

}  // namespace
}  // namespace LoadingTest
