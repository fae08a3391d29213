/*
 * Observes what Load does to the process and compares it with what a test expects. Fixture modules
 * and listeners append to one process-wide trace, while the log capture asks /proc/self/maps, as
 * each record arrives, whether a watched file is mapped. CatchNested flattens a thrown exception
 * into plain fields; ExpectLoadFailure compares these, and ExpectFailureReport the log records,
 * with the same InnerFailure. The test base clears the shared state before it makes a manager, and
 * destroys that manager before it checks that no module is left mapped.
 */
#include "LoadingSupport.h"

#include <qApi/qFault.h>

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

// Fixture modules find this through dlsym(RTLD_DEFAULT, ...): the test
// programs are linked with their symbols exported.
extern "C" __attribute__((visibility("default"))) void OrvTestTrace(const char* event) {
    // The text is copied into a std::string here, so the trace stays readable after the module
    // that owns the characters is unmapped. The pointer must not be null.
    LoadingTest::Note(event);
}

namespace LoadingTest {

namespace {

// gettext translates nothing under the "C" locale. Every test program runs
// under C.UTF-8 with LANGUAGE=de, so that a missing translation is seen as
// the catalogue's absence and not as the locale's. Set before main, so that
// test tables built at start-up see the same system texts as the tests.
struct LocaleSetting {
    LocaleSetting() {
        // The 1 lets setenv replace a LANGUAGE that the caller's environment already has. A
        // failure aborts, since before main there is no test that could report it.
        if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr || setenv("LANGUAGE", "de", 1) != 0) {
            std::fputs("the tests need the C.UTF-8 locale\n", stderr);
            std::abort();
        }
    }
};

const LocaleSetting localeSetting;

}  // namespace

// ---- The trace ----

std::vector<std::string>& Trace() {
    // Never destroyed: modules still unmapping at exit may write to it.
    static auto* trace = new std::vector<std::string>;
    return *trace;
}

void Note(const std::string& event) {
    // Appends without a lock, so events must not come from two threads at once.
    Trace().push_back(event);
}

std::vector<std::string> EventsOf(const std::string& prefix) {
    std::vector<std::string> events;
    // The colon belongs to the comparison: without it, "WithoutSetHostInfo" would also collect the
    // events of "WithoutSetHostInfoOrDestroy".
    const std::string head = prefix + ": ";
    for (const std::string& event : Trace()) {
        if (event.compare(0, head.size(), head) == 0) {
            events.push_back(event);
        }
    }
    return events;
}

OrvPlugin::LoadEventListener TracingListener() {
    return [](const OrvPlugin::PluginLib& lib, OrvPlugin::PluginLibEvent event) {
        // An event other than Loaded is noted as "Unloading". The plugin is asked for its name in
        // both cases, so the listener has to be called while the plugin exists.
        Note(std::string("listener: ") + (event == OrvPlugin::Loaded ? "Loaded " : "Unloading ") + lib.Name());
    };
}

// ---- Modules in the process ----

namespace {

// Whether a line of /proc/self/maps, for `match` given the line's device,
// inode and name, is found.
template <typename Match>
bool AnyMapping(Match&& match) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        int pathStart = 0;
        // Skips address range, permissions and offset, then reads the device in hexadecimal and
        // the inode in decimal. For "7f00-7f10 r-xp 00000000 08:01 1234   /x/Foo.so" that is 8, 1
        // and 1234, and %n stores where "/x/Foo.so" starts. %n does not count in the result, so 3
        // means a complete line.
        if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu %n", &major, &minor, &inode, &pathStart) < 3) {
            continue;
        }
        // The rest of the line is taken whole, so a name with spaces stays in one piece. Mappings
        // without a file have an empty name.
        const std::string name = pathStart > 0 ? line.substr(static_cast<std::size_t>(pathStart)) : std::string();
        if (match(makedev(major, minor), inode, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool IsMapped(const std::string& path) {
    struct stat file {};
    // A path that no longer leads to a file counts as not mapped, even if its old contents still
    // are. For a file that was replaced or removed, note device and inode beforehand and use the
    // other overload.
    if (stat(path.c_str(), &file) != 0) {
        return false;
    }
    std::error_code ignored;
    // The maps list resolved names, so links in `path` have to be resolved before names can be
    // compared. This form of canonical reports an error through its argument instead of throwing.
    const std::string canonical = std::filesystem::canonical(path, ignored).string();
    return AnyMapping([&](dev_t device, unsigned long long inode, const std::string& name) {
        // Overlay file systems show the lower layer's device; the name then decides.
        return inode == file.st_ino && (device == file.st_dev || name == canonical);
    });
}

bool IsMapped(dev_t device, ino_t inode) {
    return AnyMapping([&](dev_t mappedDevice, unsigned long long mappedInode, const std::string&) {
        return mappedInode == inode && mappedDevice == device;
    });
}

void* SymbolOfLoadedModule(const std::string& path, const char* name) {
    // RTLD_NOLOAD gives a handle just for a module that is already loaded and maps nothing itself,
    // so asking cannot change what the tests observe.
    void* const module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) {
        return nullptr;
    }
    void* const symbol = dlsym(module, name);
    // Gives back the reference that the successful dlopen added. The address stays valid for as
    // long as the manager holds the module.
    dlclose(module);
    return symbol;
}

// ---- Log capture ----

LogCapture::LogCapture()
    : watching_(std::make_shared<Watching>()),
      capture_([watching = watching_](const Orv::Logging::Record&) {
          // Runs while the record is being written; by the time a test looks, the module may be
          // gone. One value is added per record, false when no file is watched, so that both lists
          // keep the same length.
          watching->mapped.push_back(!watching->path.empty() && IsMapped(watching->path));
      }) {}

void LogCapture::Watch(const std::string& path) {
    // Applies to records written from now on; the values already noted stay as they are.
    watching_->path = path;
}

void LogCapture::Clear() {
    // Both lists are emptied together, because Captured pairs them by index. The watched path is
    // kept.
    capture_.Clear();
    watching_->mapped.clear();
}

std::vector<CapturedRecord> LogCapture::Captured() const {
    std::vector<CapturedRecord> captured;
    const std::vector<Orv::Logging::Record>& records = capture_.Records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        captured.push_back({records[i], watching_->mapped[i]});
    }
    return captured;
}

// ---- Temporary plugin directories ----

std::string AddForeignArchModule(TempDirectory& folder, const std::string& name) {
    if (std::strlen(Fixtures::ForeignArch) > 0) {
        return folder.AddCopy(Fixtures::ForeignArch, name);
    }
    // e_machine: two bytes at offset 18, in the file's own byte order,
    // which is this host's.
    const std::string target = folder.AddCopy(Fixtures::AllEntryPoints, name);
#if defined(__aarch64__)
    // The machine that this host is not: a module marked with the host's own would simply load.
    const std::uint16_t machine = EM_X86_64;
#else
    const std::uint16_t machine = EM_AARCH64;
#endif
    // Opening for both reading and writing keeps the contents; for writing alone, the copy would
    // be emptied first.
    std::fstream file(target, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offsetof(Elf64_Ehdr, e_machine));
    file.write(reinterpret_cast<const char*>(&machine), sizeof machine);
    // One check is enough for open, seek and write, because a failed stream stays failed. Going on
    // would leave a module for this host under a name that promises a foreign one.
    if (!file) {
        throw std::runtime_error("cannot change the machine of " + target);
    }
    return target;
}

std::string HostMachineName() {
#if defined(__aarch64__)
    return "AArch64";
#else
    return "x86-64";
#endif
}

std::string ForeignMachineName() {
    // The same condition as in AddForeignArchModule, so that the name fits the module made there.
    // Keep the two in step.
    if (std::strlen(Fixtures::ForeignArch) > 0) {
        return std::string(Fixtures::ForeignArchProcessor) == "aarch64" ? "AArch64" : "x86-64";
    }
    return HostMachineName() == "AArch64" ? "x86-64" : "AArch64";
}

// ---- Load's failure ----

std::string UserMessage(qStatus status, const std::string& path) {
    const std::string head = "Failed to load plugin: '" + path + "' (" + qStatus_Name(status) + ").";
    // A status without a hint gets the bare sentence: StatusUnsigned for "/x/Foo.so" ends after
    // "(StatusUnsigned).".
    switch (status) {
    case StatusVersion:
        return head + " Version unknown or mismatched.";
    case StatusIncomplete:
        return head + " Plugin load was incomplete.";
    case StatusOutOfMemory:
        return head + " Sensor may be out of memory.";
    case StatusNotFound:
        return head + " The extension may be the incorrect architecture, or missing one or more dependencies.";
    default:
        return head;
    }
}

std::string RefusalUserMessage(qStatus status, const std::string& path, const std::string& reason) {
    // Whatever is not StatusUntrusted is worded as a signature refusal, so pass one of the two
    // refusal statuses.
    const std::string refusal = status == StatusUntrusted ? "Refused as untrusted: " : "Refused for its signature: ";
    return "Failed to load plugin: '" + path + "' (" + qStatus_Name(status) + "). " + refusal + reason;
}

std::string FinalMessage(const std::string& path) {
    return "Failed to load plugin: '" + path + "'.";
}

NestedFailure CatchNested(const std::function<void()>& action) {
    NestedFailure failure;
    try {
        action();
        // Reached when the action returns normally. `other` then explains the failed check on
        // `thrown` in ExpectLoadFailure.
        failure.other = "nothing was thrown";
    } catch (const Orv::Exception& outer) {
        failure.thrown = true;
        failure.isNested = dynamic_cast<const std::nested_exception*>(&outer) != nullptr;
        failure.status = outer.Status();
        failure.operation = outer.Operation();
        failure.what = outer.what();
        try {
            // Returns without throwing when the exception carries nothing nested, and the next
            // line notes that. The inner handlers sit inside the outer one, so the outer
            // exception's fields are kept whatever the nested one turns out to be.
            std::rethrow_if_nested(outer);
            failure.other = "no nested exception";
        } catch (const Orv::Exception& inner) {
            failure.innerIsOrv = true;
            failure.innerStatus = inner.Status();
            failure.innerOperation = inner.Operation();
            failure.innerWhat = inner.what();
        } catch (const std::exception& inner) {
            failure.other = std::string("nested std::exception: ") + inner.what();
        } catch (...) {
            failure.other = "nested exception of another type";
        }
    } catch (const std::exception& e) {
        failure.other = std::string("std::exception: ") + e.what();
    } catch (...) {
        failure.other = "exception of another type";
    }
    return failure;
}

void ExpectLoadFailure(const NestedFailure& failure, const std::string& callerPath, const InnerFailure& inner) {
    // A failed ASSERT leaves this helper but not the test that called it, so the caller runs on
    // with its own checks.
    ASSERT_TRUE(failure.thrown) << failure.other;
    EXPECT_TRUE(failure.isNested);
    // The rethrown exception must carry the status of the one inside it, so both are compared with
    // the same expected value.
    EXPECT_EQ(failure.status, inner.status) << qStatus_Name(failure.status);
    EXPECT_EQ(failure.operation, "Load");
    EXPECT_EQ(failure.what, FinalMessage(callerPath));
    ASSERT_TRUE(failure.innerIsOrv) << failure.other;
    EXPECT_EQ(failure.innerStatus, inner.status) << qStatus_Name(failure.innerStatus);
    if (inner.operation) {
        EXPECT_EQ(failure.innerOperation, *inner.operation);
    }
    if (inner.what) {
        EXPECT_EQ(failure.innerWhat, *inner.what);
    }
    for (const std::string& part : inner.whatContains) {
        EXPECT_NE(failure.innerWhat.find(part), std::string::npos)
            << "'" << part << "' not in the nested exception's text: " << failure.innerWhat;
    }
}

void ExpectFailureReport(const std::vector<Orv::Logging::Record>& records, std::size_t from,
                         const InnerFailure& inner, const std::string& userOperation,
                         const std::string& userMessage) {
    ASSERT_LT(from, records.size()) << "no failure report";
    ExpectRecord(records[from], Orv::Logging::LogError, "Load", "EXCEPTION THROWN: ");

    std::size_t next = from + 1;
    ASSERT_LT(next, records.size());
    const Orv::Logging::Record& logged = records[next];
    EXPECT_EQ(logged.operation, "LogException") << logged.message;
    EXPECT_EQ(logged.flags, Orv::Logging::LogError);
    // The status as name and number, in the form "StatusNotFound (<number>)".
    const std::string statusText = std::string(qStatus_Name(inner.status)) + " (" + std::to_string(inner.status) + ")";
    EXPECT_NE(logged.message.find(statusText), std::string::npos) << logged.message;
    if (inner.what) {
        // The text ends the record, or is followed only by the kept reason.
        const std::string text = ": " + *inner.what;
        const std::size_t at = logged.message.find(text);
        EXPECT_NE(at, std::string::npos) << logged.message << "\ndoes not hold\n" << text;
        if (at != std::string::npos) {
            const std::string rest = logged.message.substr(at + text.size());
            EXPECT_TRUE(rest.empty() || rest.rfind(" [reason: ", 0) == 0) << logged.message;
        }
    }
    for (const std::string& part : inner.whatContains) {
        EXPECT_NE(logged.message.find(part), std::string::npos) << "'" << part << "' not in: " << logged.message;
    }
    // The caught exception may take several records. The first was checked above; the rest are
    // passed over unread, up to the back trace, which must have at least one record.
    while (next < records.size() && records[next].operation == "LogException") {
        ++next;
    }
    ASSERT_LT(next, records.size());
    EXPECT_EQ(records[next].operation, "LogBackTrace") << records[next].message;
    while (next < records.size() && records[next].operation == "LogBackTrace") {
        EXPECT_EQ(records[next].flags, Orv::Logging::LogError);
        ++next;
    }
    // Nothing may follow the user record, so a caller has to fetch the records before it does
    // anything else that logs.
    ASSERT_EQ(next + 1, records.size()) << "the user record must come last, once";
    ExpectRecord(records[next], Orv::Logging::LogUserError, userOperation, userMessage);
}

// ---- The test base ----

void LoadingTestBase::SetUp() {
    Trace().clear();
    // A fault or plugin directory left by an earlier test is reset before the manager is made, so
    // that the manager starts from the defaults.
    qFault_Clear();
    qDirectory_SetPlugin(nullptr);
    manager_ = std::make_unique<OrvPlugin::PluginManager>();
}

void LoadingTestBase::DestroyManager() {
    // The new manager is built before the assignment destroys the old one, so for a moment both
    // exist. The unload events in the trace come from the old one.
    manager_ = std::make_unique<OrvPlugin::PluginManager>();
}

void LoadingTestBase::TearDown() {
    // Has to come first: the manager holds the modules, and the checks below would find them still
    // mapped.
    manager_.reset();
    qFault_Clear();
    qDirectory_SetPlugin(nullptr);
    for (const char* module : Fixtures::AllModules) {
        EXPECT_FALSE(IsMapped(module)) << module << " is still loaded after the test";
    }
    if (folder_) {
        // Done while the folder still exists, because IsMapped answers false for a file that has
        // been removed. The folder itself goes with the fixture object, after TearDown.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_->Path())) {
            EXPECT_FALSE(IsMapped(entry.path().string())) << entry.path() << " is still loaded after the test";
        }
    }
    Trace().clear();
}

TempDirectory& LoadingTestBase::Folder() {
    // A test that does not ask for the folder creates none, and TearDown then skips its check.
    if (!folder_) {
        folder_ = std::make_unique<TempDirectory>();
    }
    return *folder_;
}

}  // namespace LoadingTest
