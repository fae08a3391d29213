// A plugin reference kept past its unload and dropped on another thread
// while the manager's thread goes on loading and unloading: the module that
// was put off closes only after the plugin's destructor returned, never
// while it runs.
#include <OrvPlugin/PluginManager.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using OrvPlugin::CheckExact;
using OrvPlugin::IPlugin;
using Clock = std::chrono::steady_clock;

constexpr auto PatienceLimit = std::chrono::seconds(20);

// What the modules report through the hooks below.
struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    bool destructorBegan = false;
    // While set, the destructor that began waits (bounded) until it is cleared.
    bool holdDestructor = false;
    std::atomic<bool> slowClosed{false};
    // The module's count of finished destructors, read inside its close.
    std::atomic<unsigned> destructionsAtClose{0};

    void Reset(bool hold) {
        const std::lock_guard<std::mutex> guard(lock);
        destructorBegan = false;
        holdDestructor = hold;
        slowClosed = false;
        destructionsAtClose = 0;
    }
    bool WaitUntilDestructorBegan() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, PatienceLimit, [this] { return destructorBegan; });
    }
    void LetDestructorFinish() {
        const std::lock_guard<std::mutex> guard(lock);
        holdDestructor = false;
        changed.notify_all();
    }
};

Reports& TheReports() {
    // Never destroyed: a module kept mapped may report during exit.
    static auto* reports = new Reports;
    return *reports;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void OrvThreadTestDestructorBegan(const char* module) {
    if (std::strcmp(module, "Slow") != 0) {
        return;
    }
    Reports& reports = TheReports();
    std::unique_lock<std::mutex> guard(reports.lock);
    reports.destructorBegan = true;
    reports.changed.notify_all();
    reports.changed.wait_for(guard, PatienceLimit, [&reports] { return !reports.holdDestructor; });
}

extern "C" __attribute__((visibility("default"))) void OrvThreadTestModuleClosed(const char* module,
                                                                                  unsigned destructions) {
    if (std::strcmp(module, "Slow") == 0) {
        TheReports().destructionsAtClose = destructions;
        TheReports().slowClosed = true;
    }
}

namespace {

// The thread that drops the host's last references to the slow plugin. It
// is let go and joined on every way out of a test, failed ones included.
class Dropper {
public:
    explicit Dropper(std::vector<std::shared_ptr<IPlugin>> kept)
        : thread_([kept = std::move(kept)]() mutable { kept.clear(); }) {}
    ~Dropper() {
        TheReports().LetDestructorFinish();
        thread_.join();
    }
    Dropper(const Dropper&) = delete;
    Dropper& operator=(const Dropper&) = delete;

private:
    std::thread thread_;
};

// How the host got the reference it keeps: each way is its own release.
enum class KeptThrough { PluginsByType, PluginAtCopy };

class KeptReferenceThreadTest : public ::testing::TestWithParam<KeptThrough> {
protected:
    // Loads the slow module, keeps its plugin, and unloads it: the close is
    // put off.
    std::vector<std::shared_ptr<IPlugin>> LoadKeepAndUnload() {
        manager.Load(THREAD_SLOW_MODULE, CheckExact);
        const OrvPlugin::PluginLib& record = *manager.At(0);
        std::vector<std::shared_ptr<IPlugin>> kept = GetParam() == KeptThrough::PluginsByType
                                                         ? record.PluginsByType("Slow")
                                                         : std::vector<std::shared_ptr<IPlugin>>{record.PluginAt(0)};
        manager.Unload(0);
        return kept;
    }
    // A registry operation of the manager's thread, each of which closes
    // what it finds ready to close first.
    void LoadAndUnloadAnother() {
        manager.Load(THREAD_OTHER_MODULE, CheckExact);
        manager.Unload(0);
    }
    bool PutOffWarned() const {
        return log.Find(std::string("Closing ") + THREAD_SLOW_MODULE +
                        " put off: its plugin of type \"Slow\" is still referenced from outside the plugin library "
                        "(outside references: 1); the module stays loaded until the last of them is dropped") !=
               std::string::npos;
    }

    TestSupport::LogCapture log;
    OrvPlugin::PluginManager manager;
};

// The destructor is held while the manager's thread runs two registry
// operations: the reference has expired by then, but the close must wait.
TEST_P(KeptReferenceThreadTest, TheCloseWaitsForADestructorRunningOnAnotherThread) {
    for (unsigned round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TheReports().Reset(true);
        std::vector<std::shared_ptr<IPlugin>> kept = LoadKeepAndUnload();
        ASSERT_EQ(kept.size(), 1u);
        ASSERT_TRUE(PutOffWarned());
        {
            const Dropper dropper(std::move(kept));
            ASSERT_TRUE(TheReports().WaitUntilDestructorBegan());
            LoadAndUnloadAnother();
            EXPECT_FALSE(TheReports().slowClosed);
        }
        manager.UnloadAll("");
        EXPECT_TRUE(TheReports().slowClosed);
        EXPECT_EQ(TheReports().destructionsAtClose, 1u);
        log.Clear();
    }
}

// Nothing of the test orders the two threads: only the library's own
// handover does, which ThreadSanitizer checks in its build.
TEST_P(KeptReferenceThreadTest, AReferenceDroppedWhileTheManagerWorksClosesAfterTheDestructor) {
    for (unsigned round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TheReports().Reset(false);
        std::vector<std::shared_ptr<IPlugin>> kept = LoadKeepAndUnload();
        ASSERT_EQ(kept.size(), 1u);
        {
            const Dropper dropper(std::move(kept));
            const Clock::time_point end = Clock::now() + PatienceLimit;
            for (unsigned operation = 0; operation < 100000 && !TheReports().slowClosed && Clock::now() < end;
                 ++operation) {
                LoadAndUnloadAnother();
            }
            EXPECT_TRUE(TheReports().slowClosed) << "the module was not closed after its plugin was dropped";
        }
        manager.UnloadAll("");
        EXPECT_TRUE(TheReports().slowClosed);
        EXPECT_EQ(TheReports().destructionsAtClose, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(EachWayOfKeeping, KeptReferenceThreadTest,
                         ::testing::Values(KeptThrough::PluginsByType, KeptThrough::PluginAtCopy),
                         [](const ::testing::TestParamInfo<KeptThrough>& row) {
                             return row.param == KeptThrough::PluginsByType ? "PluginsByType" : "PluginAtCopy";
                         });

}  // namespace
