// What the loading, discovery and bulk-loading tests share: the trace that
// fixture modules write into, a log capture that also notes whether a module
// was mapped when each record was written, temporary plugin directories,
// and checks of Load's failure report and of the exception it throws.
#pragma once

#include <LoadingFixtures.h>
#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>
#include <support/LogCapture.h>
#include <support/TempDirectory.h>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LoadingTest {

using TestSupport::ManagerLabel;

// ---- The trace ----

// Every event in the order it happened: fixture modules write
// "<module>: <event>" through OrvTestTrace, listeners "listener: ...".
std::vector<std::string>& Trace();
void Note(const std::string& event);
// The events of the trace that begin with "<prefix>: ", in order.
std::vector<std::string> EventsOf(const std::string& prefix);

// A listener that notes "listener: Loaded <name>" or "listener: Unloading <name>".
OrvPlugin::LoadEventListener TracingListener();

// ---- Modules in the process ----

// Whether the file at `path` is mapped into this process (found by device
// and inode in /proc/self/maps), asked without the dynamic linker.
bool IsMapped(const std::string& path);
// Whether the file of this device and inode, which may have no name any
// more (replaced by a rename), is mapped into this process.
bool IsMapped(dev_t device, ino_t inode);

// The exported symbol `name` of the already loaded module at `path`, or
// null; the module's reference count is left as it was.
void* SymbolOfLoadedModule(const std::string& path, const char* name);

// ---- Log capture ----

struct CapturedRecord {
    Orv::Logging::Record record;
    bool watchedMapped;  // whether the watched file was mapped as it was written
};

// Collects every record while it lives; the previous sink comes back after.
// When a file is watched, each record notes whether that file was mapped.
class LogCapture {
public:
    LogCapture();

    void Watch(const std::string& path);
    void Clear();
    std::vector<CapturedRecord> Captured() const;
    const std::vector<Orv::Logging::Record>& Records() const { return capture_.Records(); }
    std::vector<std::string> Messages() const { return capture_.Messages(); }
    // Index of the first record from `from` on whose message is `message`, or npos.
    std::size_t Find(const std::string& message, std::size_t from = 0) const { return capture_.Find(message, from); }

private:
    struct Watching {
        std::string path;
        std::vector<bool> mapped;  // one per record
    };
    std::shared_ptr<Watching> watching_;
    TestSupport::LogCapture capture_;
};

using TestSupport::ExpectRecord;

// ---- Temporary plugin directories ----

using TestSupport::PluginDirectoryScope;
using TestSupport::TempDirectory;

// A plugin module for another machine than this one, as `name` in `folder`:
// the one the build made, or a copy of a real module whose ELF machine
// field says another.
std::string AddForeignArchModule(TempDirectory& folder, const std::string& name);

// The machine names that the foundation's check prints.
std::string HostMachineName();
std::string ForeignMachineName();

// ---- Load's failure ----

// The translated record's message for `status`, before translation.
std::string UserMessage(qStatus status, const std::string& path);
// The user-facing record of a load refused as untrusted (StatusUntrusted)
// or for its signature (StatusUnsigned): the foundation's reason, which says
// what to fix, follows the status.
std::string RefusalUserMessage(qStatus status, const std::string& path, const std::string& reason);
// The foundation's reason for an unsigned file, after "<path>: ", with its fix.
inline const std::string NoSignatureReason =
    "no signature. Fix: sign it as the last step of its build, after anything that rewrites it: orvplugin-sign KEY FILE";
// "Failed to load plugin: '<path>'.", the message of the rethrown exception.
std::string FinalMessage(const std::string& path);

// What came out of a call that was expected to throw Load's nested exception.
struct NestedFailure {
    bool thrown = false;       // an Orv::Exception came out
    bool isNested = false;     // ... that is also a std::nested_exception
    qStatus status = 0;
    std::string operation;
    std::string what;
    bool innerIsOrv = false;   // the nested exception is an Orv::Exception
    qStatus innerStatus = 0;
    std::string innerOperation;
    std::string innerWhat;
    std::string other;         // what else came out, when not an Orv::Exception
};
NestedFailure CatchNested(const std::function<void()>& action);

// The inner exception expected inside Load's nested one.
struct InnerFailure {
    qStatus status;
    std::optional<std::string> operation;  // unchecked when empty
    std::optional<std::string> what;       // exact; unchecked when empty
    std::vector<std::string> whatContains;
};

// Expects `failure` to be the exception Load throws for `callerPath`.
void ExpectLoadFailure(const NestedFailure& failure, const std::string& callerPath, const InnerFailure& inner);

// Expects the records from `from` on to be Load's failure report and the
// last records written: "EXCEPTION THROWN: ", the caught exception's
// records (the first naming `inner`), its back trace, then the user record
// with `userOperation` and `userMessage`.
void ExpectFailureReport(const std::vector<Orv::Logging::Record>& records, std::size_t from,
                         const InnerFailure& inner, const std::string& userOperation,
                         const std::string& userMessage);

// ---- The test base ----

// Owns the manager and the temporary folder of one test. Every test starts
// with an empty trace, no armed fault and the default plugin directory; at
// its end the manager is destroyed and neither a fixture module nor a file
// of the folder may be left mapped.
class LoadingTestBase : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    OrvPlugin::PluginManager& Manager() { return *manager_; }
    // Destroys the manager now (a new one takes its place).
    void DestroyManager();
    // Made on first use, removed after the end-of-test checks.
    TempDirectory& Folder();

private:
    std::unique_ptr<OrvPlugin::PluginManager> manager_;
    std::unique_ptr<TempDirectory> folder_;
};

}  // namespace LoadingTest
