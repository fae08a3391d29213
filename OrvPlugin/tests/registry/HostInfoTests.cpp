// Host information: the two setters and their records, and the hand-over to
// a plugin linked into the host.
#include "TestSupport.h"

#include <OrvPlugin/PluginManager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace RegistryTest;
using Orv::Logging::LogInfo;
using OrvPlugin::PluginHostInfo;
using OrvPlugin::PluginManager;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Keeps both texts as strings of its own, so a recorded call can still be compared after the
// PluginHostInfo it came from is gone.
struct Received {
    std::string version;
    std::string releaseType;

    bool operator==(const Received& other) const {
        return version == other.version && releaseType == other.releaseType;
    }
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print a mismatch as
// readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Received& received) {
    return out << '{' << received.version << ", " << received.releaseType << '}';
}

// The callbacks are plain functions and can capture nothing, so they share this one list. Because
// it outlives a single test, the fixture has to empty it.
std::vector<Received>& Calls() {
    static std::vector<Received> calls;
    return calls;
}

int ReceiveHostInfo(const PluginHostInfo& info) {
    Calls().push_back({info.hostAppVersion, info.hostAppReleaseType});
    return StatusError;  // ignored
}

int ThrowingHostInfo(const PluginHostInfo& info) {
    // The call is noted before the throw, so the test can tell a callback that failed from one
    // that never ran.
    Calls().push_back({info.hostAppVersion, info.hostAppReleaseType});
    throw std::runtime_error("host info refused");
}

class HostInfo : public testing::Test {
protected:
    // Cleared at both ends, so neither an earlier test nor this one leaves calls behind for the
    // next.
    HostInfo() { Calls().clear(); }
    ~HostInfo() override { Calls().clear(); }
};

}  // namespace

TEST_F(HostInfo, SettersLogTheStoredText) {
    PluginManager manager;
    // The percent signs would come out changed if the text were used as a format string, and the
    // 4000 characters would be cut by a small fixed buffer.
    const std::vector<std::string> texts = {"10.2.0", "", "Release", "100% %s %n", std::string(4000, 'v')};
    for (const std::string& text : texts) {
        // A new capture for each text keeps the two expected records at indexes 0 and 1.
        const LogCapture log;
        manager.SetHostAppVersion(text);
        manager.SetHostAppReleaseType(text + " type");
        ASSERT_EQ(log.Records().size(), 2u);
        ExpectRecord(log.Records()[0], LogInfo, "SetHostAppVersion", "Host app version set to " + text + ".");
        ExpectRecord(log.Records()[1], LogInfo, "SetHostAppReleaseType",
                     "Host app release type set to " + text + " type.");
    }
}

TEST_F(HostInfo, FunctionReceivesEmptyTextsBeforeAnySetter) {
    PluginManager manager;
    manager.SetHostInfoByFunction(&ReceiveHostInfo);
    EXPECT_THAT(Calls(), ElementsAre(Received{"", ""}));
}

TEST_F(HostInfo, EachCallSeesTheValuesCurrentAtThatCallAndWritesNoRecord) {
    PluginManager manager;
    manager.SetHostAppVersion("1.0");
    manager.SetHostAppReleaseType("Beta");
    LogCapture log;
    manager.SetHostInfoByFunction(&ReceiveHostInfo);
    EXPECT_THAT(log.Messages(), IsEmpty());

    manager.SetHostAppVersion("2.0");
    // Drops the record that the setter just wrote, so the check below sees only what the hand-over
    // itself logs.
    log.Clear();
    manager.SetHostInfoByFunction(&ReceiveHostInfo);
    EXPECT_THAT(log.Messages(), IsEmpty());

    manager.SetHostAppReleaseType("Release");
    manager.SetHostInfoByFunction(&ReceiveHostInfo);

    // Each call was handed a copy: later setters did not change what the
    // earlier calls were given.
    EXPECT_THAT(Calls(), ElementsAre(Received{"1.0", "Beta"}, Received{"2.0", "Beta"},
                                     Received{"2.0", "Release"}));
}

TEST_F(HostInfo, ExceptionFromTheFunctionPassesAndTheManagerGoesOn) {
    PluginManager manager;
    manager.SetHostAppVersion("3.1");
    try {
        manager.SetHostInfoByFunction(&ThrowingHostInfo);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "host info refused");
    }
    manager.SetHostInfoByFunction(&ReceiveHostInfo);
    // The first entry comes from the throwing function and the second from the call after it.
    // Equal values show that the exception left the stored version alone.
    EXPECT_THAT(Calls(), ElementsAre(Received{"3.1", ""}, Received{"3.1", ""}));
}
