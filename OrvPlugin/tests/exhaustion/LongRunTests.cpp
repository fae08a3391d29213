// Long runs: a plugin directory of real modules and hostile files loaded
// and unloaded thousands of times in one process. Whatever a cycle opens,
// maps or allocates, it gives back: open descriptors, memory mappings, live
// allocations and resident memory end where they started.
//
// ORVPLUGIN_LONG_CYCLES=<n> sets the number of cycles (default 2000).
#include "ExhaustionSupport.h"
#include "FailingAllocator.h"

#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <support/TempDirectory.h>

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string AlphaModule = EXHAUSTION_PLUGIN_ALPHA;
const std::string BetaModule = EXHAUSTION_PLUGIN_BETA;
const std::string PlainLibrary = EXHAUSTION_PLAIN_LIBRARY;

constexpr long DefaultCycles = 2000;
// Cycles run before the starting point is taken, so that everything the
// process builds once (the dynamic linker's caches, the translation
// catalogue, the allocator's first pools) already exists.
constexpr long WarmUpCycles = 20;
// Resident memory may end this much above the start: the allocator keeps
// freed pages instead of returning them, and where a freed block is reused
// can vary from cycle to cycle, so a few more pages may stay touched. A leak
// of 32 bytes per cycle exceeds it over the default run.
constexpr long ResidentSlackBytes = 64 * 1024;

long Cycles() {
    const char* text = std::getenv("ORVPLUGIN_LONG_CYCLES");
    if (text == nullptr || *text == '\0') {
        return DefaultCycles;
    }
    char* end = nullptr;
    const long cycles = std::strtol(text, &end, 10);
    if (*end != '\0' || cycles <= 0) {
        ADD_FAILURE() << "ORVPLUGIN_LONG_CYCLES must be a positive number, not '" << text << "'";
        return DefaultCycles;
    }
    return cycles;
}

long OpenDescriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

struct Mappings {
    long all = 0;
    long ofFiles = 0;  // the mappings of modules and other files
};

Mappings CountMappings() {
    std::ifstream maps("/proc/self/maps");
    Mappings count;
    for (std::string line; std::getline(maps, line);) {
        ++count.all;
        // "address perms offset dev inode [path]": a file's path starts with '/'.
        if (line.find(" /") != std::string::npos) {
            ++count.ofFiles;
        }
    }
    return count;
}

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// The memory the C allocator holds from the system, in its heap and in
// blocks mapped of their own.
long HeapHeldBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.arena + info.hblkhd);
}

// Under user-mode emulation (qemu-user) /proc/self/statm describes the
// emulator, whose cache of translated code grows each time a module is
// mapped anew; /proc/self/status then names the emulator, not this program
// (the kernel keeps the first 15 characters of a task's name).
bool ResidentMemoryIsThisProgramsOwn() {
    std::ifstream status("/proc/self/status");
    const std::string ownName = std::string(program_invocation_short_name).substr(0, 15);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 5)) == ownName;
        }
    }
    return true;
}

struct Usage {
    long descriptors;
    Mappings mappings;
    long allocations;
    long resident;
    long heapHeld;
};

Usage Measure() {
    return {OpenDescriptors(), CountMappings(), Exhaustion::LiveAllocations(), ResidentBytes(), HeapHeldBytes()};
}

bool BuiltWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

class LongRun : public testing::Test {
protected:
    void SetUp() override {
        alpha = folder.AddCopy(AlphaModule, "RuxAppAlpha.so");
        beta = folder.AddCopy(BetaModule, "RuxAppBeta.so");
        boot = folder.AddCopy(PlainLibrary, "RuxAppBoot.x.so");
        // Hostile files, named like plugins: a library cut off in the
        // middle, text, an empty file, and a FIFO that would block whoever
        // opened it for reading.
        folder.AddTruncatedModule(AlphaModule, "RuxAppCut.so");
        folder.AddFile("RuxAppText.so", "#!/bin/sh\necho this is no library\n");
        folder.AddFile("RuxAppEmpty.so", "");
        folder.AddFifo("RuxAppFifo.so");
        manager.LoadEvent().push_back([this](const OrvPlugin::PluginLib&, OrvPlugin::PluginLibEvent event) {
            ++(event == OrvPlugin::Loaded ? loaded : unloading);
        });
    }

    // One cycle: the early plugins opened and closed by a manager of their
    // own, and the long-lived manager reloading the whole directory, which
    // first unloads what the previous cycle loaded.
    void Cycle() {
        {
            OrvPlugin::PluginManager early;
            ASSERT_TRUE(early.LoadEarlyPlugins());
            ASSERT_TRUE(Exhaustion::IsModuleOpen(boot));
            early.UnloadEarlyPlugins();
        }
        ASSERT_FALSE(manager.LoadAll(OrvPlugin::CheckExact)) << "the hostile files were accepted";
        ASSERT_EQ(manager.Count(), 2u);
        ASSERT_EQ(manager.InfoAt(0).path, alpha);
        ASSERT_EQ(manager.InfoAt(1).path, beta);
        ASSERT_FALSE(Exhaustion::IsModuleOpen(boot));
    }

    // Back to nothing loaded, where every measurement is taken.
    void Rest() {
        manager.UnloadAll("");
        ASSERT_FALSE(Exhaustion::IsModuleOpen(alpha));
        ASSERT_FALSE(Exhaustion::IsModuleOpen(beta));
    }

    const Exhaustion::SilentLog silentLog;
    TestSupport::TempDirectory folder;
    const TestSupport::PluginDirectoryScope directory{folder.Path()};
    OrvPlugin::PluginManager manager;
    long loaded = 0;
    long unloading = 0;
    std::string alpha;
    std::string beta;
    std::string boot;
};

TEST_F(LongRun, LoadAllCyclesGiveBackDescriptorsMappingsAndMemory) {
    const long cycles = Cycles();
    for (long cycle = 0; cycle < WarmUpCycles; ++cycle) {
        ASSERT_NO_FATAL_FAILURE(Cycle());
    }
    ASSERT_NO_FATAL_FAILURE(Rest());
    const Usage start = Measure();
    const long loadedAtStart = loaded;

    for (long cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_NO_FATAL_FAILURE(Cycle()) << "cycle " << cycle;
    }
    ASSERT_NO_FATAL_FAILURE(Rest());
    const Usage end = Measure();

    EXPECT_EQ(loaded - loadedAtStart, 2 * cycles);
    EXPECT_EQ(unloading, loaded);
    EXPECT_EQ(end.descriptors, start.descriptors);
    EXPECT_EQ(end.mappings.ofFiles, start.mappings.ofFiles);
    EXPECT_EQ(end.allocations, start.allocations);
    // AddressSanitizer holds freed memory back in its quarantine and maps
    // fresh anonymous regions for its allocator as that fills, so anonymous
    // mappings and resident memory grow by design there; its leak check
    // covers that build instead.
    if (!BuiltWithAddressSanitizer()) {
        EXPECT_EQ(end.mappings.all, start.mappings.all);
        if (ResidentMemoryIsThisProgramsOwn()) {
            EXPECT_LE(end.resident - start.resident, ResidentSlackBytes)
                << "resident memory grew from " << start.resident << " to " << end.resident << " bytes";
        } else {
            // The emulated program's own view: the heap that a leak of
            // memory taken with malloc, outside operator new, would grow.
            EXPECT_LE(end.heapHeld - start.heapHeld, ResidentSlackBytes)
                << "the heap grew from " << start.heapHeld << " to " << end.heapHeld << " bytes";
        }
    }
    RecordProperty("cycles", static_cast<int>(cycles));
}

}  // namespace
