// Refresh over a plugin directory that an update agent changes while the
// host runs, and the descriptor a host polls to learn of it. The modules are
// versions of one plugin: each record says which, and so does the trace of
// every entry point that runs.
#include "LoadingSupport.h"

#include <OrvPlugin/PluginManager.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace RefreshTest {
namespace {

using namespace LoadingTest;
using Orv::Logging::LogWarning;
using OrvPlugin::CheckMinimum;
using OrvPlugin::PluginLoadPolicy;
using OrvPlugin::PluginRefresh;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* V1 = REFRESH_MODULE_v1;
constexpr const char* V2 = REFRESH_MODULE_v2;
constexpr const char* Newer = REFRESH_MODULE_newer;
constexpr const char* Unnoted = REFRESH_MODULE_unnoted;
constexpr const char* Failing = REFRESH_MODULE_failing;
constexpr const char* PluginName = "RuxAppRefreshed.so";

struct FileId {
    dev_t device;
    ino_t inode;
};

FileId IdOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return {status.st_dev, status.st_ino};
}

bool IsMapped(const FileId& file) {
    return LoadingTest::IsMapped(file.device, file.inode);
}

bool Readable(int descriptor, int milliseconds) {
    pollfd watched{descriptor, POLLIN, 0};
    return poll(&watched, 1, milliseconds) == 1 && (watched.revents & POLLIN) != 0;
}

void RunCommand(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class RefreshTest : public LoadingTestBase {
public:
    void SetUp() override {
        LoadingTestBase::SetUp();
        directory_.emplace(Folder().Path());
        Manager().LoadEvent().push_back(TracingListener());
    }

    void TearDown() override {
        qDynamicLib_SetSignaturePolicy(SignatureOff);
        qDynamicLib_SetKeyDirectory(nullptr);
        directory_.reset();
        LoadingTestBase::TearDown();
        for (const FileId& file : replaced_) {
            EXPECT_FALSE(IsMapped(file)) << "a replaced module file is still loaded after the test";
        }
    }

    std::string Plugin() { return Folder().PathOf(PluginName); }

    // As install(1) replaces a file: the new one written beside it, then
    // renamed over it, so that whoever maps the old one keeps it.
    void Install(const std::string& source, const std::string& name = PluginName) {
        const std::string target = Folder().PathOf(name);
        const std::string beside = Folder().PathOf("." + name + ".new");
        std::filesystem::copy_file(source, beside, std::filesystem::copy_options::overwrite_existing);
        Rename(beside, target);
    }

    void InstallTruncated(const std::string& source) {
        const std::string beside = Folder().AddTruncatedModule(source, ".truncated.new");
        Rename(beside, Plugin());
    }

    // As cp writes into a file, but with the file's own bytes and without
    // cutting it first (a truncation takes even the relocated copies of its
    // pages from the process, which then jumps through unrelocated ones), so
    // that the test process survives it; and a modification time of its own.
    void WriteInPlace() {
        const std::string bytes = ReadAll(Plugin());
        const int file = open(Plugin().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        struct stat status {};
        ASSERT_EQ(fstat(file, &status), 0);
        const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec + 10, status.st_mtim.tv_nsec}};
        ASSERT_EQ(futimens(file, times), 0);
        close(file);
    }

    // V1 signed by a key of a key directory of its own, under SignatureRequire.
    void InstallSignedUnderSignatureRequire(const std::string& source) {
        keys_.emplace();
        const std::string key = keys_->PathOf("fixture.key");
        RunCommand("openssl genpkey -algorithm ed25519 -out " + key + " 2>/dev/null");
        const std::string publicKeys = keys_->AddDirectory("keys");
        RunCommand("openssl pkey -in " + key + " -pubout -out " + publicKeys + "/fixture.pem");
        const std::string beside = Folder().PathOf(".signed.new");
        std::filesystem::copy_file(source, beside);
        RunCommand(std::string(ORVPLUGIN_SIGN) + " " + key + " " + beside + " >/dev/null");
        Rename(beside, Plugin());
        ASSERT_EQ(qDynamicLib_SetKeyDirectory(publicKeys.c_str()), StatusOk);
        ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    }

    // The record of every entry, and a call into each one's plugin (its
    // Type(), asked by PluginsByType), which the trace tells the code of.
    std::vector<std::string> Serving() {
        std::vector<std::string> serving;
        for (std::uint64_t index = 0; index < Manager().Count(); ++index) {
            const OrvPlugin::PluginLib* record = Manager().At(index);
            serving.push_back(record->Name());
            EXPECT_EQ(record->PluginsByType("refreshed").size(), 1u);
        }
        return serving;
    }

    LogCapture log;

private:
    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void Rename(const std::string& from, const std::string& to) {
        if (struct stat old {}; stat(to.c_str(), &old) == 0) {
            replaced_.push_back({old.st_dev, old.st_ino});
        }
        ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
    }

    std::optional<PluginDirectoryScope> directory_;
    std::optional<TempDirectory> keys_;
    std::vector<FileId> replaced_;
};

// ---- A registered plugin, and what the update agent does to its file ----

enum class Listed { Updated, Failed, Kept, Removed };

struct UpdateCase {
    const char* name;
    void (*change)(RefreshTest& test);
    Listed listed;
    std::vector<std::string> events;
    std::vector<std::string> serving;
    // What Refresh must warn of, or "".
    std::string warning;
    // The trace of the new file's code: empty when none of it may run.
    std::vector<std::string> newCode;
    void (*install)(RefreshTest& test) = [](RefreshTest& t) { t.Install(V1); };
};

void PrintTo(const UpdateCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string NotUpdated = "is not updated, and the version loaded before goes on serving: ";

const UpdateCase UpdateCases[] = {
    {"ReplacedByRename", [](RefreshTest& t) { t.Install(V2); }, Listed::Updated,
     {"listener: Unloading Refreshed v1", "listener: Loaded Refreshed v2"}, {"Refreshed v2"}, "",
     {"v2: loaded", "v2: Create", "v2: Type"}},
    {"Unchanged", [](RefreshTest&) {}, Listed::Kept, {}, {"Refreshed v1"}, "", {}},
    {"Removed", [](RefreshTest& t) { std::filesystem::remove(t.Plugin()); }, Listed::Removed,
     {"listener: Unloading Refreshed v1"}, {}, "", {}},
    // Refused from its note, before any of its code runs.
    {"ByANewerVersionThanTheHost", [](RefreshTest& t) { t.Install(Newer); }, Listed::Failed, {}, {"Refreshed v1"},
     NotUpdated + "Policy = Check Minimum, plugin version '8.5.62.53' > host version '8.5.62.52'.", {}},
    // Its entry point alone declares the version: the gate runs it.
    {"ByANewerVersionDeclaredOnlyByItsEntryPoint", [](RefreshTest& t) { t.Install(Unnoted); }, Listed::Failed, {},
     {"Refreshed v1"}, "its new file did not load", {"unnoted: loaded", "unnoted: HostVersion", "unnoted: unloaded"}},
    {"ByOneWhoseCreateFails", [](RefreshTest& t) { t.Install(Failing); }, Listed::Failed, {}, {"Refreshed v1"},
     "its new file did not load", {"failing: loaded", "failing: Create", "failing: unloaded"}},
    {"ByAnUnsignedOneUnderSignatureRequire", [](RefreshTest& t) { t.Install(V2); }, Listed::Failed, {},
     {"Refreshed v1"}, NotUpdated + "Load: StatusUnsigned: " , {},
     [](RefreshTest& t) { t.InstallSignedUnderSignatureRequire(V1); }},
    // As an update being copied in looks.
    {"ByATruncatedOne", [](RefreshTest& t) { t.InstallTruncated(V2); }, Listed::Failed, {}, {"Refreshed v1"},
     NotUpdated + "Load: StatusNotFound: ", {}},
    {"WrittenInPlace", [](RefreshTest& t) { t.WriteInPlace(); }, Listed::Failed, {}, {"Refreshed v1"},
     "was written to in place while its module is loaded", {}},
};

class UpdateTest : public RefreshTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateTest, ListsTellsAndServesAsTheChangeCalls) {
    const UpdateCase& c = GetParam();
    c.install(*this);
    ASSERT_THAT(Manager().Refresh(CheckMinimum).added, ElementsAre(Plugin()));
    ASSERT_THAT(Serving(), ElementsAre("Refreshed v1"));
    const OrvPlugin::PluginLib* before = Manager().At(0);
    c.change(*this);
    Trace().clear();
    log.Clear();

    const PluginRefresh refresh = Manager().Refresh(CheckMinimum);

    const std::vector<std::string> path{Plugin()};
    const std::vector<std::string> none;
    EXPECT_EQ(refresh.added, none);
    EXPECT_EQ(refresh.updated, c.listed == Listed::Updated ? path : none);
    EXPECT_EQ(refresh.failed, c.listed == Listed::Failed ? path : none);
    EXPECT_EQ(refresh.kept, c.listed == Listed::Kept ? path : none);
    EXPECT_EQ(refresh.removed, c.listed == Listed::Removed ? path : none);
    EXPECT_EQ(EventsOf("listener"), c.events);
    const std::string newName = c.newCode.empty() ? "" : c.newCode.front().substr(0, c.newCode.front().find(':'));
    const std::vector<std::string> serving = Serving();
    EXPECT_EQ(serving, c.serving);
    if (c.listed != Listed::Updated && !serving.empty()) {
        EXPECT_EQ(Manager().At(0), before) << "the old entry must stay as it was";
        EXPECT_THAT(EventsOf("v1"), ElementsAre("v1: Type")) << "the old version must serve, untouched";
    }
    if (!newName.empty()) {
        EXPECT_EQ(EventsOf(newName), c.newCode);
    }
    for (const char* other : {"v2", "newer", "unnoted", "failing"}) {
        if (other != newName) {
            EXPECT_THAT(EventsOf(other), IsEmpty()) << other << "'s code ran";
        }
    }
    if (!c.warning.empty()) {
        const auto messages = log.Messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.find(c.warning) != std::string::npos; }))
            << ::testing::PrintToString(messages);
    }
    if (c.listed == Listed::Failed) {
        // Looked at again, it is still not taken in, nor the old one touched.
        Trace().clear();
        EXPECT_THAT(Manager().Refresh(CheckMinimum).failed, ElementsAre(Plugin()));
        EXPECT_THAT(EventsOf("listener"), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Refresh, UpdateTest, ::testing::ValuesIn(UpdateCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Files that come, and what is not Refresh's ----

TEST_F(RefreshTest, ANewFileIsLoadedAsLoadLoadsItAndAnOldOneTakesItsPlaceWhenWhole) {
    Install(V1, "RuxAppFirst.so");
    Install(V2, "RuxAppSecond.so");
    PluginRefresh refresh = Manager().Refresh(CheckMinimum);
    EXPECT_THAT(refresh.added, ElementsAre(Folder().PathOf("RuxAppFirst.so"), Folder().PathOf("RuxAppSecond.so")));
    EXPECT_THAT(EventsOf("listener"), ElementsAre("listener: Loaded Refreshed v1", "listener: Loaded Refreshed v2"));
    EXPECT_EQ(log.Find("Loading plugin at " + Folder().PathOf("RuxAppFirst.so")), 0u);
    EXPECT_EQ(Manager().InfoAt(1).path, Folder().PathOf("RuxAppSecond.so"));

    // A version that fails is no reason to keep the file out later.
    Install(Failing, "RuxAppThird.so");
    EXPECT_THAT(Manager().Refresh(CheckMinimum).failed, ElementsAre(Folder().PathOf("RuxAppThird.so")));
    Install(V2, "RuxAppThird.so");
    refresh = Manager().Refresh(CheckMinimum);
    EXPECT_THAT(refresh.added, ElementsAre(Folder().PathOf("RuxAppThird.so")));
    EXPECT_THAT(refresh.kept, ElementsAre(Folder().PathOf("RuxAppFirst.so"), Folder().PathOf("RuxAppSecond.so")));
}

// The update agent writes straight into the directory. Between Refresh's two
// looks at the file, made deterministic here: an entry whose file is gone is
// unloaded first, and its listener writes more of the new file.
TEST_F(RefreshTest, AFileStillBeingWrittenIsLeftForTheNextRefreshNeverLoadedHalfWritten) {
    Install(V1, "RuxAppGoing.so");
    ASSERT_THAT(Manager().Refresh(CheckMinimum).added, ElementsAre(Folder().PathOf("RuxAppGoing.so")));
    const std::string growing = Folder().AddTruncatedModule(V2, PluginName);
    std::filesystem::remove(Folder().PathOf("RuxAppGoing.so"));
    const std::uintmax_t whole = std::filesystem::file_size(V2);
    Manager().LoadEvent().push_back([&](const OrvPlugin::PluginLib&, OrvPlugin::PluginLibEvent event) {
        if (event == OrvPlugin::Unloading) {
            std::filesystem::resize_file(growing, whole);  // as more bytes come in
        }
    });
    PluginRefresh refresh = Manager().Refresh(CheckMinimum);
    EXPECT_THAT(refresh.removed, ElementsAre(Folder().PathOf("RuxAppGoing.so")));
    EXPECT_THAT(refresh.failed, ElementsAre(growing));
    EXPECT_NE(log.Find("Plugin " + growing +
                       " changed while Refresh looked at it: it is still being written, and is left for the next "
                       "Refresh."),
              std::string::npos);
    EXPECT_THAT(EventsOf("v2"), IsEmpty());

    // Cut inside its loadable part, it fails the structure check as truncated.
    Folder().AddTruncatedModule(V2, PluginName);
    EXPECT_THAT(Manager().Refresh(CheckMinimum).failed, ElementsAre(growing));
    EXPECT_THAT(EventsOf("v2"), IsEmpty());

    std::filesystem::copy_file(V2, growing, std::filesystem::copy_options::overwrite_existing);
    EXPECT_THAT(Manager().Refresh(CheckMinimum).added, ElementsAre(growing));
    EXPECT_THAT(Serving(), ElementsAre("Refreshed v2"));
    Manager().LoadEvent().pop_back();  // it refers to this test's locals
}

int CreateLinkedRecord(const OrvPlugin::PluginLib** record) {
    *record = OrvPlugin::PluginLib::Create("Linked into the host", 0x01000000);
    return StatusOk;
}

TEST_F(RefreshTest, EntriesFromElsewhereLinkedOnesAndEarlyPluginFilesAreLeftAlone) {
    Manager().Load(Fixtures::AllEntryPoints, CheckMinimum);
    Manager().LoadByFunction(CreateLinkedRecord);
    // Loaded from the directory by the host, then gone: not a file Refresh
    // may touch either way, since its name is an early plugin's.
    Folder().AddCopy(Fixtures::EarlyFull, "RuxAppBoot.x.so");
    Manager().Load(Folder().PathOf("RuxAppBoot.x.so").c_str(), OrvPlugin::AllowAll);
    std::filesystem::remove(Folder().PathOf("RuxAppBoot.x.so"));
    Folder().AddCopy(Fixtures::EarlyFull, "RuxAppLater.x.so");
    Trace().clear();

    const PluginRefresh refresh = Manager().Refresh(CheckMinimum);
    EXPECT_THAT(refresh.added, IsEmpty());
    EXPECT_THAT(refresh.removed, IsEmpty());
    EXPECT_THAT(refresh.kept, IsEmpty());
    EXPECT_THAT(refresh.failed, IsEmpty());
    EXPECT_THAT(Trace(), IsEmpty());
    EXPECT_EQ(Manager().Count(), 3u);
}

TEST_F(RefreshTest, ABlockAllRefreshTakesNothingInAndStillLetsGoneFilesGo) {
    Install(V1);
    Install(V1, "RuxAppGone.so");
    ASSERT_EQ(Manager().Refresh(CheckMinimum).added.size(), 2u);
    Install(V2);
    std::filesystem::remove(Folder().PathOf("RuxAppGone.so"));
    Install(V2, "RuxAppNew.so");

    const PluginRefresh refresh = Manager().Refresh(OrvPlugin::BlockAll);
    EXPECT_THAT(refresh.removed, ElementsAre(Folder().PathOf("RuxAppGone.so")));
    EXPECT_THAT(refresh.failed, ElementsAre(Folder().PathOf("RuxAppNew.so"), Plugin()));
    EXPECT_THAT(Serving(), ElementsAre("Refreshed v1"));
    EXPECT_THAT(EventsOf("v2"), IsEmpty());
}

TEST_F(RefreshTest, FromAListenerItIsRefused) {
    Install(V1);
    bool refused = false;
    OrvPlugin::PluginManager& manager = Manager();
    manager.LoadEvent().push_back([&](const OrvPlugin::PluginLib&, OrvPlugin::PluginLibEvent event) {
        if (event == OrvPlugin::Loaded) {
            EXPECT_THROW(manager.Refresh(CheckMinimum), std::logic_error);
            refused = true;
        }
    });
    EXPECT_THAT(manager.Refresh(CheckMinimum).added, ElementsAre(Plugin()));
    EXPECT_TRUE(refused);
}

// ---- A reference kept across an update ----

TEST_F(RefreshTest, AReferenceKeptFromTheOldVersionWorksUntilReleasedThenItsModuleCloses) {
    Install(V1);
    Manager().Refresh(CheckMinimum);
    std::vector<std::shared_ptr<OrvPlugin::IPlugin>> kept = Manager().At(0)->PluginsByType("refreshed");
    ASSERT_EQ(kept.size(), 1u);
    const FileId oldFile = IdOf(Plugin());
    Install(V2);
    Trace().clear();

    EXPECT_THAT(Manager().Refresh(CheckMinimum).updated, ElementsAre(Plugin()));
    // Both versions are mapped, each under the one path: the new one
    // registered and serving, the old one behind the kept reference.
    EXPECT_THAT(Serving(), ElementsAre("Refreshed v2"));
    EXPECT_STREQ(kept.front()->Type(), "refreshed");
    // The first Type() names the plugin in the put-off close's warning.
    EXPECT_THAT(EventsOf("v1"), ElementsAre("v1: Destroy", "v1: Type", "v1: Type"));
    EXPECT_THAT(EventsOf("v2"), ElementsAre("v2: loaded", "v2: Create", "v2: Type"));
    EXPECT_TRUE(IsMapped(oldFile));

    kept.clear();
    EXPECT_TRUE(IsMapped(oldFile)) << "closed at the next registry operation, not on another thread";
    EXPECT_THAT(Manager().Refresh(CheckMinimum).kept, ElementsAre(Plugin()));
    EXPECT_FALSE(IsMapped(oldFile));
    EXPECT_THAT(EventsOf("v1"), ElementsAre("v1: Destroy", "v1: Type", "v1: Type", "v1: unloaded"));
}

// ---- The watch ----

TEST_F(RefreshTest, TheWatchBecomesReadableForARenameIntoTheDirectoryAndARemovalAndRefreshDrainsIt) {
    const int watch = Manager().WatchDescriptor();
    if (watch < 0) {
        GTEST_SKIP() << "this system cannot watch a directory: " << ::testing::PrintToString(log.Messages());
    }
    EXPECT_NE(fcntl(watch, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(watch, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(Readable(watch, 0));

    Install(V1);
    EXPECT_TRUE(Readable(watch, 60000));
    EXPECT_THAT(Manager().Refresh(CheckMinimum).added, ElementsAre(Plugin()));
    EXPECT_FALSE(Readable(watch, 0)) << "Refresh drains it";

    std::filesystem::remove(Plugin());
    EXPECT_TRUE(Readable(watch, 60000));
    EXPECT_THAT(Manager().Refresh(CheckMinimum).removed, ElementsAre(Plugin()));
    EXPECT_FALSE(Readable(watch, 0));
    EXPECT_EQ(Manager().WatchDescriptor(), watch);
}

TEST_F(RefreshTest, WhereTheDirectoryCannotBeWatchedTheWatchIsMinusOneWithAWarning) {
    const std::string missing = Folder().PathOf("missing");
    const PluginDirectoryScope elsewhere(missing);
    log.Clear();
    EXPECT_EQ(Manager().WatchDescriptor(), -1);
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].flags, LogWarning);
    EXPECT_THAT(log.Records()[0].message, HasSubstr("The plugin directory " + missing + " cannot be watched ("));
}

}  // namespace
}  // namespace RefreshTest
