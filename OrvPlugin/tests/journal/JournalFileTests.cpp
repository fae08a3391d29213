// The crash journal's file from inside the library: kills at every instant
// of a rewrite, records dropped one by one, the bound on records, and marks
// that a nested file's marking leaves as they were.
#include "journal/CrashJournal.h"
#include "journal/JournalFile.h"
#include "journal/JournalFormat.h"

#include <support/TempDirectory.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using OrvPlugin::CrashJournal;
using namespace OrvPlugin::journal;

Entry Quarantined(const std::string& path) {
    Entry entry;
    entry.path = path;
    entry.loadDeaths = 1;
    entry.load = {Step::Create, Cause::Signal, SIGSEGV};
    return entry;
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A journal with two quarantined files and a mark left by a SIGSEGV in a
// third file's create function: opening it counts the mark and rewrites.
std::vector<unsigned char> JournalWithAPendingDeath() {
    std::vector<unsigned char> bytes = Write({Quarantined("/plugins/A.so"), Quarantined("/plugins/B.so")});
    SetMarkPath(bytes.data(), "/plugins/C.so");
    SetMarkStep(bytes.data(), Step::Create, 1000);
    SetMarkCause(bytes.data(), Cause::Signal, SIGSEGV, 2000);
    return bytes;
}

std::vector<std::string> Sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

int killAtCall = 0;

void KillAtTheChosenCall(int call) {
    if (call == killAtCall) {
        ::raise(SIGKILL);
    }
}

// Runs `body` in a forked child; how it ended, killed after a time limit.
int InChild(void (*body)(const std::string&), const std::string& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        body(path);
        _exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

void OpenWithHook(const std::string& path) {
    SetReplaceHook(&KillAtTheChosenCall);
    try {
        const CrashJournal journal(path, 1);
    } catch (...) {
        _exit(3);
    }
}

TEST(JournalFile, AKillAtEveryInstantOfARewriteLosesNoQuarantine) {
    TestSupport::TempDirectory scratch;
    const std::string path = scratch.PathOf("host.journal");
    const std::vector<std::string> all = {"/plugins/A.so", "/plugins/B.so", "/plugins/C.so"};
    bool finished = false;
    // Bounded: the rewrite has fewer calls than this.
    for (killAtCall = 1; killAtCall <= 20 && !finished; ++killAtCall) {
        WriteBytes(path, JournalWithAPendingDeath());
        const int status = InChild(&OpenWithHook, path);
        finished = WIFEXITED(status);
        ASSERT_TRUE(finished ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == SIGKILL) << "call " << killAtCall;
        // Before the rename the next start counts the mark itself; after
        // it, it finds the death counted: the same three either way.
        const CrashJournal next(path, 1);
        EXPECT_EQ(Sorted(next.QuarantinedPaths()), all) << "killed before call " << killAtCall;
    }
    EXPECT_TRUE(finished) << "the rewrite was never let finish";
    EXPECT_GT(killAtCall, 5) << "the hook saw too few calls";
}

TEST(JournalFile, ADamagedRecordIsDroppedAloneWithAWarning) {
    TestSupport::TempDirectory scratch;
    const std::string path = scratch.PathOf("host.journal");
    std::vector<unsigned char> bytes = Write({Quarantined("/plugins/A.so"), Quarantined("/plugins/B.so")});
    // A byte of the first record's path.
    const std::string name = "A.so";
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    *at ^= 0x20;
    WriteBytes(path, bytes);

    const CrashJournal journal(path, 1);
    EXPECT_EQ(journal.QuarantinedPaths(), std::vector<std::string>{"/plugins/B.so"});
    ASSERT_EQ(journal.Warnings().size(), 1u);
    EXPECT_EQ(journal.Warnings()[0],
              "Crash journal " + path + ": its record 0 is damaged; it is dropped, the rest is kept.");
    // Written again without the damaged record, it reads back without a word.
    const std::vector<unsigned char> written = ReadBytes(path);
    const Reading again = Read(written.data(), written.size());
    EXPECT_TRUE(again.problem.empty() && again.dropped.empty());
    EXPECT_EQ(again.contents.entries.size(), 1u);
}

// The count of deaths no probe could tell lies in the record's last word,
// once reserved: kept, and checked when it is not 0, so that a record that
// holds 0 reads as one written before the count was kept.
TEST(JournalFile, TheCountOfUnprobedDeathsIsKeptAndChecked) {
    Entry unprobed = Quarantined("/plugins/A.so");
    unprobed.unprobedDeaths = 2;
    std::vector<unsigned char> bytes = Write({unprobed});
    Reading read = Read(bytes.data(), bytes.size());
    ASSERT_EQ(read.contents.entries.size(), 1u);
    EXPECT_EQ(read.contents.entries[0].unprobedDeaths, 2u);

    bytes[FileSize(1) - 4] ^= 0x01;
    read = Read(bytes.data(), bytes.size());
    EXPECT_TRUE(read.contents.entries.empty());
    EXPECT_EQ(read.dropped, std::vector<std::string>{"its record 0 is damaged"});

    const std::vector<unsigned char> none = Write({Quarantined("/plugins/A.so")});
    EXPECT_EQ(none[FileSize(1) - 4], 0u);
    EXPECT_EQ(Read(none.data(), none.size()).contents.entries.size(), 1u);
}

TEST(JournalFile, AFullJournalDropsItsOldestRecordButKeepsQuarantines) {
    TestSupport::TempDirectory scratch;
    const std::string path = scratch.PathOf("host.journal");
    std::vector<Entry> entries;
    for (std::uint32_t index = 0; index < MaxRecords; ++index) {
        Entry entry;
        entry.path = "/plugins/" + std::to_string(index) + ".so";
        entry.unloadDeaths = 1;
        entry.unload = {Step::Destroy, Cause::Signal, SIGSEGV};
        entries.push_back(index % 2 == 0 ? Quarantined(entry.path) : entry);
    }
    std::vector<unsigned char> bytes = Write(entries);
    SetMarkPath(bytes.data(), "/plugins/new.so");
    SetMarkStep(bytes.data(), Step::HostVersion, 1000);
    SetMarkCause(bytes.data(), Cause::Exit, 0, 2000);
    WriteBytes(path, bytes);

    const CrashJournal journal(path, 1);
    const std::vector<Entry> kept = journal.Entries();
    EXPECT_EQ(kept.size(), MaxRecords);
    EXPECT_EQ(kept.back().path, "/plugins/new.so");
    EXPECT_EQ(kept.back().load.cause, Cause::Exit);
    EXPECT_EQ(journal.QuarantinedPaths().size(), MaxRecords / 2 + 1) << "a quarantine was dropped";
    EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [](const Entry& entry) { return entry.path == "/plugins/1.so"; }))
        << "the oldest record that quarantines nothing should have gone";
}

TEST(JournalFile, ANestedFileLeavesTheOuterMarkAsItWas) {
    TestSupport::TempDirectory scratch;
    const std::string path = scratch.PathOf("host.journal");
    CrashJournal journal(path, 1);
    const OrvPlugin::JournalFileScope outer(&journal, "/plugins/B.so");
    const OrvPlugin::JournalStepScope step(&journal, Step::Create);
    {
        // A put-off close of another file, inside B's load.
        const OrvPlugin::JournalFileScope inner(&journal, "/plugins/A.so");
        const OrvPlugin::JournalStepScope closing(&journal, Step::ClosingModule);
    }
    const std::vector<unsigned char> bytes = ReadBytes(path);
    const Reading reading = Read(bytes.data(), bytes.size());
    ASSERT_TRUE(reading.contents.pending.has_value());
    EXPECT_EQ(reading.contents.pending->path, "/plugins/B.so");
    EXPECT_EQ(reading.contents.pending->step, Step::Create);
    EXPECT_TRUE(journal.Active());
}

}  // namespace
