// The version gate: the whole decision table of policy against what the
// module declares, with every message and warning exact, both as a load
// applies it and as the bare verdict the inspector reads.
#include "ManagerInternals.h"
#include "TestSupport.h"
#include "VersionGate.h"

#include <OrvPlugin/PluginManager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace RegistryTest;
using Orv::Logging::LogWarning;
using OrvPlugin::PluginInfo;
using OrvPlugin::PluginLoadPolicy;
using OrvPlugin::detail::ApplyVersionGate;
using OrvPlugin::detail::DeclaredHostVersion;
using OrvPlugin::detail::JudgeHostVersion;
using OrvPlugin::detail::VersionVerdict;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// What the module's version entry point returns, in a buffer the test can
// overwrite once the gate has spoken: a message must not point into it.
char declared[64];
// Kept apart from the buffer so that a row can make the entry point return null; DecisionTable
// sets it again for each row, or a null row would leak into the next one.
const char* declaredText = declared;
int versionCalls = 0;

const char* ModuleHostVersion() {
    ++versionCalls;
    return declaredText;
}

// Missing stands for a lookup that failed, so there is nothing to call; ReturnsNull stands for an
// entry point that was found and called but gave no text.
enum class Module { Missing, Declares, ReturnsNull };

struct Declaration {
    const char* label;
    Module module;
    const char* text;  // for Declares
};

// The label serves only the failure trace. What a row expects comes from Decide, which parses the
// text anew, so editing a text changes the expected outcome without any check against its label.
const Declaration Declarations[] = {
    {"missing entry point", Module::Missing, nullptr},
    {"unparseable", Module::Declares, "8.5.x.52"},
    {"empty", Module::Declares, ""},
    {"component above 255", Module::Declares, "8.5.62.256"},
    {"null text", Module::ReturnsNull, nullptr},
    {"newer by the last component", Module::Declares, "8.5.62.53"},
    {"newer, 9", Module::Declares, "9.0.0.0"},
    {"newer, 200", Module::Declares, "200.0.0.0"},
    {"equal", Module::Declares, "8.5.62.52"},
    {"equal, with a leading zero", Module::Declares, "8.5.62.052"},
    {"older, with leading zeros", Module::Declares, "08.5.062.51"},
    {"older", Module::Declares, "8.5.62.51"},
    {"older, 8.5", Module::Declares, "8.5"},
    // Quoted in messages that are formatted again when they are logged or thrown.
    {"format directives", Module::Declares, "8.5.%s.%n"},
};

enum class Outcome { Continue, Warn, Refuse };

// An empty message on a refusal means that the exact wording is left open, and the tests then look
// only for "Failed to parse plugin version". For Continue the message is not read.
struct Expected {
    Outcome outcome;
    std::string message;  // the warning or the exception's text
};

// The text must not be null. Decide meets this by returning for Missing and ReturnsNull before it
// quotes anything.
std::string Quoted(const char* text) {
    return std::string("'") + text + "'";
}

bool Parses(const char* text) {
    std::uint32_t value = 0;
    return qVersion_Parse(&value, text) == StatusOk;
}

// A failed parse is reported with EXPECT because ASSERT cannot be used in a function that returns
// a value. Decide calls this only after Parses has accepted the text.
std::uint32_t Packed(const char* text) {
    std::uint32_t value = 0;
    EXPECT_EQ(qVersion_Parse(&value, text), StatusOk) << text;
    return value;
}

// The decision table, written out per policy from the host's rules rather
// than from the gate's code.
Expected Decide(std::int32_t policy, const Declaration& d) {
    // Only AllowAll softens a missing entry point; the unnamed policies 7 and -1 are refused there
    // just as CheckExact and CheckMinimum are.
    const bool allowAll = policy == OrvPlugin::AllowAll;
    if (d.module == Module::Missing) {
        if (allowAll) {
            return {Outcome::Warn,
                    "Policy = Allow All, Failed to find plugin version function (StatusNotFound) but continuing..."};
        }
        return {Outcome::Refuse, "Failed to find plugin version function (StatusNotFound)."};
    }
    if (d.module == Module::ReturnsNull) {
        return {Outcome::Refuse, ""};  // refused like an unparseable text; the wording is the library's
    }
    if (!Parses(d.text)) {
        return {Outcome::Refuse,
                "Failed to parse plugin version " + Quoted(d.text) + " in dynamic library (StatusVersion)."};
    }
    const std::uint32_t value = Packed(d.text);
    if (policy == OrvPlugin::CheckMinimum) {
        if (value > OrvPlugin::HostVersionValue) {
            return {Outcome::Refuse,
                    "Policy = Check Minimum, plugin version " + Quoted(d.text) + " > host version '8.5.62.52'."};
        }
        if (value < OrvPlugin::HostVersionValue) {
            return {Outcome::Warn, "Policy = Check Minimum, plugin version " + Quoted(d.text) +
                                       " < (host '8.5.62.52') but continuing..."};
        }
        return {Outcome::Continue, ""};
    }
    if (policy == OrvPlugin::CheckExact && value != OrvPlugin::HostVersionValue) {
        return {Outcome::Refuse,
                "Policy = Check Exact, plugin version " + Quoted(d.text) + " != host version '8.5.62.52'."};
    }
    return {Outcome::Continue, ""};
}

}  // namespace

// The last two values match no named policy. They reach the gate through a cast and pin down what
// it does with a policy it does not know.
const std::int32_t Policies[] = {OrvPlugin::CheckExact, OrvPlugin::CheckMinimum, OrvPlugin::AllowAll, 7, -1};

// Runs the gate as a load does, once for each pair of policy and row: 5 policies by 14 rows make
// 70 cases. Each case gets its own PluginInfo and LogCapture, so no record or text carries over.
TEST(VersionGate, DecisionTable) {
    for (const std::int32_t policy : Policies) {
        for (const Declaration& d : Declarations) {
            SCOPED_TRACE("policy " + std::to_string(policy) + ", " + d.label);
            if (d.text != nullptr) {
                // The buffer holds 64 bytes, so a row's text may have at most 63 characters.
                // Longer texts have their own test at the end.
                std::strcpy(declared, d.text);
            }
            declaredText = d.module == Module::ReturnsNull ? nullptr : declared;
            versionCalls = 0;
            const Expected expected = Decide(policy, d);
            const qStatus lookup = d.module == Module::Missing ? StatusNotFound : StatusOk;

            PluginInfo info;
            info.path = "/plugins/RuxAppGate.so";
            const LogCapture log;
            // The exception is copied out of the handler so that its message is examined only
            // after the module's buffer has been overwritten.
            std::optional<Orv::Exception> refusal;
            try {
                // The function is passed even when the lookup status is StatusNotFound. A gate
                // that went by the pointer instead of the status would call it and show up in
                // versionCalls.
                ApplyVersionGate(static_cast<PluginLoadPolicy>(policy), lookup, &ModuleHostVersion, info);
            } catch (const Orv::Exception& e) {
                refusal = e;
            }
            // The module's text is gone from its buffer; a message must not care.
            std::memset(declared, '#', sizeof declared - 1);
            // The fill above covers 63 bytes; ending the buffer here keeps it a valid string, so a
            // message still pointing into it would show '#' characters rather than run past the
            // end.
            declared[sizeof declared - 1] = '\0';

            // The entry point is called once when it was found, never otherwise.
            EXPECT_EQ(versionCalls, d.module == Module::Missing ? 0 : 1);
            // The text is kept before it is judged, whatever the outcome.
            EXPECT_EQ(info.versionText, d.module == Module::Declares ? d.text : "");
            EXPECT_EQ(info.path, "/plugins/RuxAppGate.so");

            switch (expected.outcome) {
                case Outcome::Refuse:
                    // A fatal check, since the lines below dereference the optional; when it
                    // fails, the remaining policies and rows are not run.
                    ASSERT_TRUE(refusal.has_value()) << "expected refusal: " << expected.message;
                    EXPECT_EQ(refusal->Status(), StatusVersion) << qStatus_Name(refusal->Status());
                    EXPECT_STREQ(refusal->Operation(), "Load");
                    if (expected.message.empty()) {
                        EXPECT_THAT(refusal->what(), HasSubstr("Failed to parse plugin version"));
                    } else {
                        EXPECT_EQ(std::string(refusal->what()), expected.message);
                    }
                    EXPECT_THAT(refusal->what(), Not(HasSubstr("Unknown")));
                    EXPECT_THAT(log.Messages(), testing::IsEmpty());
                    break;
                case Outcome::Warn:
                    // The streamed text is evaluated only when the check fails, which is exactly
                    // when the optional holds an exception to read.
                    EXPECT_FALSE(refusal.has_value()) << refusal->what();
                    ASSERT_EQ(log.Records().size(), 1u);
                    ExpectRecord(log.Records()[0], LogWarning, "Load", expected.message);
                    break;
                case Outcome::Continue:
                    EXPECT_FALSE(refusal.has_value()) << refusal->what();
                    EXPECT_THAT(log.Messages(), testing::IsEmpty());
                    break;
            }
        }
    }
}

// The lookup's status appears only in the message, while the exception itself carries
// StatusVersion. The null function pointer also shows that neither path calls the entry point
// after a failed lookup.
TEST(VersionGate, MissingEntryPointNamesTheLookupsOwnStatus) {
    for (const qStatus status : {StatusError, StatusIncomplete}) {
        PluginInfo info;
        const std::string name = qStatus_Name(status);
        ExpectOrvException([&] { ApplyVersionGate(OrvPlugin::CheckMinimum, status, nullptr, info); }, StatusVersion,
                           "Load", "Failed to find plugin version function (" + name + ").");
        // Begun after the refusal above, so that the single record expected below can come only
        // from the AllowAll call.
        const LogCapture log;
        ApplyVersionGate(OrvPlugin::AllowAll, status, nullptr, info);
        ASSERT_EQ(log.Records().size(), 1u);
        ExpectRecord(log.Records()[0], LogWarning, "Load",
                     "Policy = Allow All, Failed to find plugin version function (" + name + ") but continuing...");
        EXPECT_EQ(info.versionText, "");
    }
}

// The verdict alone, as the inspector takes it from a module's note: the same
// table, with nothing logged and nothing thrown.
TEST(VersionGate, VerdictDecisionTable) {
    for (const std::int32_t policy : Policies) {
        for (const Declaration& d : Declarations) {
            SCOPED_TRACE("policy " + std::to_string(policy) + ", " + d.label);
            const Expected expected = Decide(policy, d);
            // This local hides the file's buffer of the same name. The verdict is given the row's
            // own text, so neither the buffer nor ModuleHostVersion takes part here.
            const DeclaredHostVersion declared =
                d.module == Module::Missing ? DeclaredHostVersion::Missing(StatusNotFound)
                                            : DeclaredHostVersion::Of(d.module == Module::ReturnsNull ? nullptr : d.text);
            const LogCapture log;
            const VersionVerdict verdict = JudgeHostVersion(static_cast<PluginLoadPolicy>(policy), declared);
            EXPECT_THAT(log.Messages(), IsEmpty());

            switch (expected.outcome) {
                case Outcome::Refuse:
                    ASSERT_TRUE(verdict.refusal.has_value()) << "expected refusal: " << expected.message;
                    if (expected.message.empty()) {
                        EXPECT_THAT(*verdict.refusal, HasSubstr("Failed to parse plugin version"));
                    } else {
                        EXPECT_EQ(*verdict.refusal, expected.message);
                    }
                    EXPECT_THAT(verdict.warnings, IsEmpty());
                    break;
                case Outcome::Warn:
                    EXPECT_FALSE(verdict.refusal.has_value()) << *verdict.refusal;
                    // Matches exactly one warning, with the same text that the load writes to its
                    // log.
                    EXPECT_THAT(verdict.warnings, ElementsAre(expected.message));
                    break;
                case Outcome::Continue:
                    EXPECT_FALSE(verdict.refusal.has_value()) << *verdict.refusal;
                    EXPECT_THAT(verdict.warnings, IsEmpty());
                    break;
            }
        }
    }
}

// A text far longer than any version is quoted whole, by the verdict and by
// the load's exception made from it.
TEST(VersionGate, ALongDeclaredTextIsQuotedWhole) {
    // Static so that the lambda below can use it without a capture; only a lambda without captures
    // converts to a plain function pointer.
    static std::string longText;
    longText = "8.5." + std::string(5000, '7');
    const std::string expected = "Failed to parse plugin version " + Quoted(longText.c_str()) +
                                 " in dynamic library (StatusVersion).";

    const VersionVerdict verdict = JudgeHostVersion(OrvPlugin::CheckMinimum, DeclaredHostVersion::Of(longText.c_str()));
    ASSERT_TRUE(verdict.refusal.has_value());
    EXPECT_EQ(*verdict.refusal, expected);

    PluginInfo info;
    const auto longVersion = [] { return longText.c_str(); };
    ExpectOrvException([&] { ApplyVersionGate(OrvPlugin::CheckMinimum, StatusOk, longVersion, info); },
                       StatusVersion, "Load", expected);
    // The text is stored in full even though the gate threw, which shows that it was kept before
    // the refusal.
    EXPECT_EQ(info.versionText, longText);
}
