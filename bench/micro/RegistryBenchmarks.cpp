// PluginsByType over one large record, and UnloadAll by type over many
// entries registered through their create functions.
#include "Micro.h"

#include <OrvPlugin/PluginLib.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <memory>
#include <string>

namespace bench {

namespace {

using OrvPlugin::IPlugin;
using OrvPlugin::PluginLib;
using OrvPlugin::PluginManager;

class Camera final : public IPlugin {
public:
    const char* Type() override { return "Camera"; }
};

class Grid final : public IPlugin {
public:
    const char* Type() override { return "Grid"; }
};

using Record = std::unique_ptr<PluginLib, void (*)(const PluginLib*)>;

Record MakeRecord() {
    return Record(PluginLib::Create("Bench", OrvPlugin::HostVersionValue), &PluginLib::Destroy);
}

// Every other plugin is a Camera, so half of them match.
void PluginsByType(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Record record = MakeRecord();
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            record->AddPlugin(std::make_shared<Camera>());
        } else {
            record->AddPlugin(std::make_shared<Grid>());
        }
    }
    const std::string type = "Camera";
    std::size_t matched = 0;
    for (auto _ : state) {
        auto matching = record->PluginsByType(type);
        benchmark::DoNotOptimize(matching.data());
        matched = matching.size();
    }
    Holds(state, matched, (count + 1) / 2, "plugins of the type");
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

template <typename Plugin>
int CreateOne(const PluginLib** stored) {
    Record record = MakeRecord();
    record->AddPlugin(std::make_shared<Plugin>());
    *stored = record.release();
    return StatusOk;
}

std::unique_ptr<PluginManager> MakeRegistry(std::size_t count, bool alternate) {
    auto manager = std::make_unique<PluginManager>();
    for (std::size_t i = 0; i < count; ++i) {
        manager->LoadByFunction(alternate && i % 2 == 1 ? &CreateOne<Grid> : &CreateOne<Camera>);
    }
    return manager;
}

// Unloads the Camera entries of a registry in which every other entry is a
// Grid, so the entries removed are spread through it. The registry is made
// anew, untimed, for every iteration.
void UnloadAllEveryOther(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string type = "Camera";
    std::size_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<PluginManager> manager = MakeRegistry(count, true);
        state.ResumeTiming();
        manager->UnloadAll(type);
        state.PauseTiming();
        left = manager->Count();
        manager.reset();
        state.ResumeTiming();
    }
    Holds(state, left, count / 2, "entries left");
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Asks for a type no entry has: every record is looked at, nothing goes, so
// one registry serves every iteration.
void UnloadAllNoneMatch(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::unique_ptr<PluginManager> manager = MakeRegistry(count, false);
    const std::string type = "Grid";
    for (auto _ : state) {
        manager->UnloadAll(type);
    }
    Holds(state, manager->Count(), count, "entries left");
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

void RegisterRegistryBenchmarks() {
    Sized(benchmark::RegisterBenchmark("PluginsByType/half_match", PluginsByType), 1000, 10000);
    Sized(benchmark::RegisterBenchmark("UnloadAll/every_other_entry", UnloadAllEveryOther), 100, 1000);
    Sized(benchmark::RegisterBenchmark("UnloadAll/no_entry_matches", UnloadAllNoneMatch), 100, 1000);
}

}  // namespace bench
