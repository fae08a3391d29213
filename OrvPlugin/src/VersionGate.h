// The decision, taken while a module is open, whether its declared host
// version lets the load go on.
#pragma once

#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

namespace OrvPlugin::detail {

// `lookupStatus` is the status of looking up "OrvPlugin_HostVersion" and
// `function` the entry point when that status is StatusOk. Stores the
// module's text in `info.versionText`, writes at most one warning, and either
// returns or throws Orv::Exception with StatusVersion under operation "Load".
// A version entry point that returns null is refused like a text that does
// not parse.
void ApplyVersionGate(PluginLoadPolicy policy, qStatus lookupStatus, HostVersionFunction function,
                      PluginInfo& info);

}  // namespace OrvPlugin::detail
