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
    bool list = false;
    bool noTrustCheck = false;
    // --keys DIR: check signatures against the keys in DIR (SignatureWarn
    // when loading); --require-signature: refuse what fails (SignatureRequire).
    std::optional<std::string> keys;
    bool requireSignature = false;
    std::optional<std::string> directory;
    PolicyChoice policy;
    std::optional<std::string> hostAppVersion;
    std::optional<std::string> hostAppReleaseType;
    std::vector<std::string> files;
    // Each examination runs in a child process unless --in-process.
    bool inProcess = false;
    double timeoutSeconds = 10;
    // --journal FILE: show a host's crash journal; --forgive PATH lifts one.
    std::optional<std::string> journal;
    std::optional<std::string> forgive;
    unsigned strikes = 2;
    // Given by the inspector to its own child process only: the journal the
    // child loads with (strikes 1), and the deaths its parent saw so far.
    std::optional<std::string> childJournal;
    std::optional<std::string> childDeaths;
};

// Throws UsageError. Does not look at the file system.
Options ParseOptions(const std::vector<std::string>& arguments);

// "exact", "minimum", "all", "block" in any letter case, or a decimal number
// in the range of int; anything else throws UsageError.
PolicyChoice ParsePolicy(const std::string& text);

std::string HelpText();
std::string VersionText();

}  // namespace Inspect
