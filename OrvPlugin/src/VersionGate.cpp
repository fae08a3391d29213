// The version gate: what a load policy makes of a module's declared host
// version. Compiled into the library and into the inspector, which applies
// it to the version a module's note declares.
#include "ManagerInternals.h"
#include "VersionGate.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>

#include <cstdint>

namespace OrvPlugin {

using Orv::Logging::LogWarning;
using Orv::Logging::Orv_Log;

namespace detail {

// Works in stages, each relying on the one before: the lookup status, the returned text, its
// parsed number, and last the comparison the policy asks for.
void ApplyVersionGate(PluginLoadPolicy policy, qStatus lookupStatus, HostVersionFunction function,
                      PluginInfo& info) {
    if (lookupStatus != StatusOk) {
        // Only AllowAll tolerates a missing entry point; it must return here, because `function`
        // is meaningful only when the lookup gave StatusOk.
        if (policy == AllowAll) {
            Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                    "Policy = %s, Failed to find plugin version function (%s) but continuing...",
                    PluginLoadPolicy_Name(policy).c_str(), qStatus_Name(lookupStatus));
            return;
        }
        ORV_THROW(StatusVersion, "Load", "Failed to find plugin version function (%s).", qStatus_Name(lookupStatus));
    }

    const char* text = function();
    // Tested before the assignment below, which must not read from a null pointer; clearing keeps
    // an earlier text from remaining in `info`.
    if (text == nullptr) {
        info.versionText.clear();
        ORV_THROW(StatusVersion, "Load", "Failed to parse plugin version: the version function returned no text.");
    }
    // Stored before parsing, so `info` holds the declared text even when a later check throws.
    info.versionText = text;

    std::uint32_t declared = 0;
    const qStatus parsed = qVersion_Parse(&declared, text);
    // Applies under AllowAll too: a module may lack the version function, but a version it
    // declares must parse.
    if (parsed != StatusOk) {
        ORV_THROW(StatusVersion, "Load", "Failed to parse plugin version '%s' in dynamic library (%s).", text,
                  qStatus_Name(parsed));
    }

    if (policy == CheckMinimum) {
        // With a host value of 5, a declared 6 throws, 4 passes with a warning and 5 passes
        // silently.
        if (declared > HostVersionValue) {
            ORV_THROW(StatusVersion, "Load", "Policy = %s, plugin version '%s' > host version '%s'.", "Check Minimum",
                      text, HostVersionText);
        }
        if (declared < HostVersionValue) {
            Orv_Log(__LINE__, ORV_SOURCE_LABEL, LogWarning, "Load",
                    "Policy = %s, plugin version '%s' < (host '%s') but continuing...", "Check Minimum", text,
                    HostVersionText);
        }
        return;
    }
    // CheckExact refuses older and newer versions alike; AllowAll passes here without comparing.
    if (policy == CheckExact && declared != HostVersionValue) {
        ORV_THROW(StatusVersion, "Load", "Policy = %s, plugin version '%s' != host version '%s'.", "Check Exact", text,
                  HostVersionText);
    }
}

}  // namespace detail

}  // namespace OrvPlugin
