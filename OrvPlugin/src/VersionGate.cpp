// The version gate. Compiled into the library and into the inspector, which
// judges the version a module's note declares as a load would judge it.
#include "VersionGate.h"

#include <cstdint>
#include <utility>

namespace OrvPlugin::detail {

namespace {

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// The warnings stay empty, so a verdict from here or from Warned holds a refusal or a warning, not
// both.
VersionVerdict Refused(std::string reason) {
    VersionVerdict verdict;
    verdict.refusal = std::move(reason);
    return verdict;
}

// Leaving `refusal` unset is what lets the load go on.
VersionVerdict Warned(std::string warning) {
    VersionVerdict verdict;
    verdict.warnings.push_back(std::move(warning));
    return verdict;
}

// With no version to compare, only AllowAll goes on, with a warning; under another policy the
// lookup's status becomes part of the refusal.
VersionVerdict JudgeMissingEntryPoint(PluginLoadPolicy policy, qStatus lookupStatus) {
    const std::string status = qStatus_Name(lookupStatus);
    if (policy == AllowAll) {
        return Warned("Policy = " + PluginLoadPolicy_Name(policy) + ", Failed to find plugin version function (" +
                      status + ") but continuing...");
    }
    return Refused("Failed to find plugin version function (" + status + ").");
}

// The text is parsed before the policy is looked at, so one that does not parse is refused even
// under AllowAll.
VersionVerdict JudgeText(PluginLoadPolicy policy, const std::string& text) {
    std::uint32_t declared = 0;
    const qStatus parsed = qVersion_Parse(&declared, text.c_str());
    if (parsed != StatusOk) {
        return Refused("Failed to parse plugin version " + Quoted(text) + " in dynamic library (" +
                       qStatus_Name(parsed) + ").");
    }
    const std::string host = Quoted(HostVersionText);
    // The plugin may be older than the host but not newer: were the host's value 20, a declared 21
    // is refused, 19 warns and 20 passes silently.
    if (policy == CheckMinimum) {
        if (declared > HostVersionValue) {
            return Refused("Policy = Check Minimum, plugin version " + Quoted(text) + " > host version " + host + ".");
        }
        if (declared < HostVersionValue) {
            return Warned("Policy = Check Minimum, plugin version " + Quoted(text) + " < (host " + host +
                          ") but continuing...");
        }
        return {};
    }
    if (policy == CheckExact && declared != HostVersionValue) {
        return Refused("Policy = Check Exact, plugin version " + Quoted(text) + " != host version " + host + ".");
    }
    // AllowAll ends here too, so a version that differs from the host's passes without a warning.
    return {};
}

}  // namespace

DeclaredHostVersion DeclaredHostVersion::Of(const char* text) {
    DeclaredHostVersion declared;
    // The kind keeps a null apart from an empty text, which still goes to the parser; a
    // std::string must not be built from null.
    declared.kind = text != nullptr ? Kind::Text : Kind::NullText;
    declared.text = text != nullptr ? text : "";
    return declared;
}

// `kind` keeps its default, NoEntryPoint, which this function relies on.
DeclaredHostVersion DeclaredHostVersion::Missing(qStatus lookupStatus) {
    DeclaredHostVersion declared;
    declared.lookupStatus = lookupStatus;
    return declared;
}

VersionVerdict JudgeHostVersion(PluginLoadPolicy policy, const DeclaredHostVersion& declared) {
    switch (declared.kind) {
        case DeclaredHostVersion::Kind::NoEntryPoint:
            return JudgeMissingEntryPoint(policy, declared.lookupStatus);
        // Refused whatever the policy, unlike a missing entry point, which AllowAll lets through.
        case DeclaredHostVersion::Kind::NullText:
            return Refused("Failed to parse plugin version: the version function returned no text.");
        case DeclaredHostVersion::Kind::Text:
            break;
    }
    return JudgeText(policy, declared.text);
}

}  // namespace OrvPlugin::detail
