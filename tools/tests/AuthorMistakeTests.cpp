// The mistakes a plugin author makes on the way from build to device, each a
// real module: loaded as a host loads it, every one must leave a record that
// names the file and ends in what to do, and the records the load always
// writes must still be there, word for word.
#include <LoadingFixtures.h>
#include <OrvApi/Logging.h>
#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>
#include <TestSupport.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Orv::Logging::Record;

struct Mistake {
    const char* name;
    std::string path;
    bool requireSignature = false;
    bool emptyKeyDirectory = false;  // else the key of the module signed by the build
    // The translated record's message after "Failed to load plugin: '<path>' ";
    // none for a failure that gets none.
    std::optional<std::string> userMessageTail;
    // The load's own refusal, as it was always worded; "" when there is none.
    std::string refusal;
    // How the record that names the file ends: its fix.
    std::string fixTail;
};

void PrintTo(const Mistake& mistake, std::ostream* out) {
    *out << mistake.name;
}

const std::string SignedModule = ORVPLUGIN_SIGNED_MODULE;
const std::string Keys = ORVPLUGIN_SIGNING_KEYS;
const std::string NotFound =
    "(StatusNotFound). The extension may be the incorrect architecture, or missing one or more dependencies.";
const std::string VersionMismatch = "(StatusVersion). Version unknown or mismatched.";
const std::string CatchItFix =
    "Fix: catch it in the plugin, and return a failing status from OrvPlugin_Create or throw an Orv::Exception";

std::vector<Mistake> Mistakes() {
    return {
        {"NoEntryMacro", Fixtures::WithoutCreate, false, false, NotFound,
         "Failed to find plugin entry function (StatusNotFound)",
         "Fix: define it with ORVPLUGIN_ENTRY (from <OrvPlugin/Export.h>), which exports it under its plain name: "
         "ORVPLUGIN_ENTRY int OrvPlugin_Create(const OrvPlugin::PluginLib** record)"},
        {"NoHostVersion", Fixtures::WithoutHostVersion, false, false, VersionMismatch,
         "Failed to find plugin version function (StatusNotFound).",
         "Fix: declare the host version it is built for with ORVPLUGIN_HOST_VERSION(OrvPlugin::HostVersionText) in "
         "one of its sources (or orvplugin_add_plugin(... HOST_VERSION 8.5.62.52)), or load it under the policy "
         "Allow All"},
        {"NewerHostVersion", Fixtures::VersionNewer, false, false, VersionMismatch,
         "Policy = Check Minimum, plugin version '8.5.62.53' > host version '8.5.62.52'.",
         "declares host version 8.5.62.53, newer than this host's 8.5.62.52. Fix: build it for host version 8.5.62.52 "
         "or an older one (ORVPLUGIN_HOST_VERSION), or run it on a host of version 8.5.62.53 or newer"},
        {"UnsignedUnderRequire", Fixtures::AllEntryPoints, true, false,
         std::string("(StatusUnsigned). Refused for its signature: ") + Fixtures::AllEntryPoints +
             ": no signature. Fix: sign it as the last step of its build, after anything that rewrites it: "
             "orvplugin-sign KEY FILE",
         "", "orvplugin-sign KEY FILE"},
        {"SignedByAnUnknownKey", SignedModule, true, true, std::nullopt, "",
         ", or sign the file with a key whose public key is there (orvplugin-sign KEY FILE)"},
        {"CreateThrowsAStandardException", Fixtures::ThrowCreateRuntimeError, false, false, std::nullopt, "",
         CatchItFix + ", whose status tells the user what failed."},
        {"CreateThrowsItsOwnType", Fixtures::ThrowCreateOwnPlainType, false, false, "(StatusError).", "",
         CatchItFix + "."},
        {"CreateThrowsANonStandardType", Fixtures::ThrowCreateInteger, false, false, std::nullopt, "",
         CatchItFix + ", whose status tells the user what failed."},
    };
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class AuthorMistake : public ::testing::TestWithParam<Mistake> {
protected:
    void SetUp() override {
        previous_ = Orv::Logging::SetSink([this](const Record& record) { records_.push_back(record); });
    }
    void TearDown() override {
        Orv::Logging::SetSink(previous_);
        qDynamicLib_SetSignaturePolicy(SignatureOff);
        qDynamicLib_SetKeyDirectory(nullptr);
    }

    std::vector<Record> records_;
    qapitest::TemporaryDirectory emptyKeys_;

private:
    Orv::Logging::Sink previous_;
};

TEST_P(AuthorMistake, IsRecordedWithTheFileAndTheFix) {
    const Mistake& mistake = GetParam();
    if (mistake.requireSignature) {
        ASSERT_EQ(qDynamicLib_SetKeyDirectory(mistake.emptyKeyDirectory ? emptyKeys_.Path().c_str() : Keys.c_str()),
                  StatusOk);
        ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    }
    bool failed = false;
    {
        OrvPlugin::PluginManager manager;
        try {
            manager.Load(mistake.path.c_str(), OrvPlugin::CheckMinimum);
        } catch (...) {
            failed = true;
        }
        EXPECT_EQ(manager.Count(), 0u);
    }
    ASSERT_TRUE(failed) << "the mistake went unnoticed";

    ASSERT_FALSE(records_.empty());
    EXPECT_EQ(records_[0].message, "Loading plugin at " + mistake.path);
    std::vector<std::string> messages;
    for (const Record& record : records_) {
        messages.push_back(record.message);
    }
    bool named = false;
    std::optional<std::string> userMessage;
    for (const Record& record : records_) {
        named = named || (record.message.find(mistake.path) != std::string::npos &&
                          EndsWith(record.message, mistake.fixTail));
        if (record.flags == Orv::Logging::LogUserError) {
            userMessage = record.message;
        }
    }
    EXPECT_TRUE(named) << "no record names " << mistake.path << " and ends in '" << mistake.fixTail << "':\n"
                       << ::testing::PrintToString(messages);
    if (mistake.userMessageTail) {
        EXPECT_EQ(userMessage, "Failed to load plugin: '" + mistake.path + "' " + *mistake.userMessageTail);
    } else if (!mistake.requireSignature) {
        EXPECT_EQ(userMessage, std::nullopt) << "only an Orv::Exception is translated";
    } else {
        ASSERT_TRUE(userMessage.has_value());
        EXPECT_EQ(userMessage->rfind("Failed to load plugin: '" + mistake.path + "' (StatusUnsigned). Refused for "
                                     "its signature: " + mistake.path + ": signed by an unknown key (id ",
                                     0),
                  0u)
            << *userMessage;
    }
    if (!mistake.refusal.empty()) {
        bool refused = false;
        for (const Record& record : records_) {
            refused = refused || record.message.find(": " + mistake.refusal) != std::string::npos;
        }
        EXPECT_TRUE(refused) << "the refusal '" << mistake.refusal << "' is gone:\n"
                             << ::testing::PrintToString(messages);
    }
}

INSTANTIATE_TEST_SUITE_P(FromBuildToDevice, AuthorMistake, ::testing::ValuesIn(Mistakes()),
                         [](const ::testing::TestParamInfo<Mistake>& cell) { return std::string(cell.param.name); });

}  // namespace
