// The command line of orvplugin-inspect.
#pragma once

#include <OrvPlugin/PluginManager.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Inspect {

// A bad command line: the message says which argument and why. Exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What --policy said: one of the four names, or a number that the library's
// own PluginLoadPolicy_Parse turns into a policy (as a host keeping the
// policy in its settings would).
struct PolicyChoice {
    std::optional<OrvPlugin::PluginLoadPolicy> named;
    std::optional<int> number;
    std::string text;  // as given, for the report
};

struct Options {
    bool help = false;
    bool version = false;
    bool json = false;
    bool verbose = false;
    bool early = false;
    bool check = false;
    bool noTrustCheck = false;
    std::optional<std::string> directory;
    PolicyChoice policy;
    std::optional<std::string> hostAppVersion;
    std::optional<std::string> hostAppReleaseType;
    std::vector<std::string> files;
};

// Throws UsageError. Does not look at the file system.
Options ParseOptions(const std::vector<std::string>& arguments);

// "exact", "minimum", "all", "block" in any letter case, or a decimal number
// in the range of int; anything else throws UsageError.
PolicyChoice ParsePolicy(const std::string& text);

std::string HelpText();
std::string VersionText();

}  // namespace Inspect
