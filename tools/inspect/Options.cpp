/*
 * Turns the argument vector into an Options value and supplies the help and version texts. A
 * Parser walks the arguments once, from left to right: files are collected, each option is split
 * into name and value and stored, and the combination is judged only after the last argument. The
 * first error is thrown as UsageError, so a caller gets either a complete Options or none.
 * VersionText also asks the running system for the plugin directory and the probe, while parsing
 * itself touches no files.
 */
#include "Options.h"

#include <qApi/qApi.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>

#ifndef ORVPLUGIN_INSPECT_VERSION
#error "ORVPLUGIN_INSPECT_VERSION must name the project's version"
#endif
#ifndef ORVPLUGIN_DEFAULT_KEY_DIR
#error "ORVPLUGIN_DEFAULT_KEY_DIR must name the key directory the library was built with"
#endif

namespace Inspect {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale as tolower's would;
// other bytes stay as they are.
std::string Lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Gives nullopt for anything but a whole decimal int: "-1" gives -1, while "12x" fails because
// strtol stops at the 'x', and "-" fails because no digit was converted.
std::optional<int> ParseInt(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number fail.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // strtol skips leading spaces and takes a '+'; a policy number is digits
    // with an optional minus sign only.
    const bool digitsOnly = (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
    // ERANGE catches what does not fit a long, the int limits what fits a long but not an int.
    // With a 64-bit long, 3000000000 converts without error and is refused only because it exceeds
    // INT_MAX, 2147483647.
    if (!digitsOnly || *end != '\0' || end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Whether an argument looks like an option rather than a value, so that
// "--dir --json" says that --dir lacks its value instead of taking "--json".
bool LooksLikeOption(const std::string& argument) {
    if (argument.size() >= 2 && argument[0] == '-' && argument[1] == '-') {
        return true;
    }
    // A single dash counts only with exactly one letter after it. "-h" is therefore an option,
    // while "-5" can be the value of --policy, and so can a longer word such as "-abc".
    return argument.size() == 2 && argument[0] == '-' &&
           ((argument[1] >= 'a' && argument[1] <= 'z') || (argument[1] >= 'A' && argument[1] <= 'Z'));
}

// Good for one Run: `next` and `options` are not reset. It keeps a reference to the argument
// vector, which must outlive it.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& given) : arguments(given) {}

    Options Run() {
        bool optionsEnded = false;
        while (next < arguments.size()) {
            // `next` moves past the option's name before Option is called, so TakeValue finds a
            // separate value at arguments[next] and moves past that too. The loop then never sees
            // the value as a file.
            const std::string& argument = arguments[next++];
            // After "--" everything is a file, a second "--" included: "--dir /p -- --json" gives
            // the directory "/p" and the file "--json". A lone "-" is a file as well, and an empty
            // argument is stored so that CheckCombination can refuse it.
            if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
                options.files.push_back(argument);
            } else if (argument == "--") {
                optionsEnded = true;
            } else {
                Option(argument);
            }
        }
        // Done after the loop, so the order in which options were given makes no difference to
        // which combinations are accepted.
        CheckCombination();
        return options;
    }

private:
    const std::vector<std::string>& arguments;
    std::size_t next = 0;
    Options options;

    // The value of an option given as "--name value" or "--name=value".
    std::string TakeValue(const std::string& name, const std::optional<std::string>& inlineValue,
                          bool mayBeEmpty) {
        std::string value;
        // An inline value is taken as it is, so "--dir=--odd" works where "--dir --odd" is
        // refused. That is the way to pass a value that looks like an option.
        if (inlineValue) {
            value = *inlineValue;
        } else {
            if (next >= arguments.size() || LooksLikeOption(arguments[next])) {
                throw UsageError("option '" + name + "' needs a value");
            }
            value = arguments[next++];
        }
        // "--keys=" has an inline value that is empty and fails here; "--host-version=" passes,
        // because its caller allows an empty text.
        if (value.empty() && !mayBeEmpty) {
            throw UsageError("option '" + name + "' needs a non-empty value");
        }
        return value;
    }

    // An inline value is refused even when empty, so "--json=" fails like "--json=no" instead of
    // switching the flag on.
    void Flag(const std::string& name, const std::optional<std::string>& inlineValue, bool& flag) {
        if (inlineValue) {
            throw UsageError("option '" + name + "' takes no value");
        }
        flag = true;
    }

    void Option(const std::string& argument) {
        // Only the first '=' separates, so "--dir=/a=b" gives the value "/a=b". Without one,
        // `equals` is npos, substr takes the whole argument as the name, and inlineValue stays
        // unset, which is how TakeValue knows to read the next argument.
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        std::optional<std::string> inlineValue;
        if (equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
        }
        if (name == "--help" || name == "-h") {
            Flag(name, inlineValue, options.help);
        } else if (name == "--version") {
            Flag(name, inlineValue, options.version);
        } else if (name == "--json") {
            Flag(name, inlineValue, options.json);
        } else if (name == "--verbose") {
            Flag(name, inlineValue, options.verbose);
        } else if (name == "--early") {
            Flag(name, inlineValue, options.early);
        } else if (name == "--check") {
            Flag(name, inlineValue, options.check);
        } else if (name == "--list") {
            Flag(name, inlineValue, options.list);
        } else if (name == "--no-trust-check") {
            Flag(name, inlineValue, options.noTrustCheck);
        } else if (name == "--require-signature") {
            Flag(name, inlineValue, options.requireSignature);
        } else if (name == "--keys") {
            options.keys = TakeValue(name, inlineValue, false);
        } else if (name == "--dir") {
            options.directory = TakeValue(name, inlineValue, false);
        } else if (name == "--policy") {
            // The policy is parsed on the spot, so a bad one is an error even beside --help. If a
            // value option is repeated, the last one wins.
            options.policy = ParsePolicy(TakeValue(name, inlineValue, false));
        } else if (name == "--host-version") {
            // May be empty: a set but empty optional says that the user gave an empty text, which
            // differs from not giving the option.
            options.hostAppVersion = TakeValue(name, inlineValue, true);
        } else if (name == "--release-type") {
            options.hostAppReleaseType = TakeValue(name, inlineValue, true);
        } else if (name == "--in-process") {
            Flag(name, inlineValue, options.inProcess);
        } else if (name == "--timeout") {
            options.timeoutSeconds = ParseSeconds(name, TakeValue(name, inlineValue, false));
        } else if (name == "--journal") {
            options.journal = TakeValue(name, inlineValue, false);
        } else if (name == "--forgive") {
            options.forgive = TakeValue(name, inlineValue, false);
        } else if (name == "--strikes") {
            options.strikes = ParseStrikes(name, TakeValue(name, inlineValue, false));
        } else if (name == "--child-journal") {
            options.childJournal = TakeValue(name, inlineValue, false);
        } else if (name == "--child-deaths") {
            options.childDeaths = TakeValue(name, inlineValue, false);
        } else {
            throw UsageError("unknown option '" + name + "'");
        }
    }

    // Accepts fractions such as "0.5". The test is written !(seconds > 0) and not seconds <= 0
    // because strtod also reads "nan", and each ordered comparison with NaN is false; "inf" falls
    // to the upper limit. The first character is looked at because strtod itself would skip a
    // space and take a '+'.
    static double ParseSeconds(const std::string& name, const std::string& text) {
        char* end = nullptr;
        errno = 0;
        const double seconds = std::strtod(text.c_str(), &end);
        // At most a day: a longer wait is no time limit any more.
        if (end == text.c_str() || *end != '\0' || errno == ERANGE || !(seconds > 0) || seconds > 86400 ||
            text[0] == ' ' || text[0] == '+') {
            throw UsageError("option '" + name + "' needs a number of seconds above 0 and at most 86400, not '" +
                             text + "'");
        }
        return seconds;
    }

    // ParseInt settles the form and the upper limit; refusing values below 1 also makes the cast
    // to unsigned keep the value.
    static unsigned ParseStrikes(const std::string& name, const std::string& text) {
        const std::optional<int> value = ParseInt(text);
        if (!value || *value < 1) {
            throw UsageError("option '" + name + "' needs a whole number of at least 1, not '" + text + "'");
        }
        return static_cast<unsigned>(*value);
    }

    // Throws for the first conflict found, so the order of the tests decides which message the
    // user sees.
    void CheckCombination() const {
        // Help and version are shown whatever else was asked, so "--help --forgive x" is no error.
        // Unknown options and bad values have already thrown by now, even beside --help.
        if (options.help || options.version) {
            return;
        }
        // Comes before the --journal test so that --forgive alone gets a message naming what it
        // lacks.
        if (options.forgive && !options.journal) {
            throw UsageError("option '--forgive' needs '--journal FILE', the journal to forgive the file in");
        }
        if (options.journal && (options.check || !options.files.empty() || options.early || options.inProcess ||
                                options.keys || options.requireSignature)) {
            throw UsageError("option '--journal' only shows (and with --forgive, changes) a journal; it loads "
                             "nothing, so it takes no FILE, --check, --early, --in-process, --keys or "
                             "--require-signature");
        }
        // This test also catches --list together with --journal, which the --journal test above
        // lets through. Whoever changes one of the two lists has to keep that pair covered.
        if (options.list && (options.check || !options.files.empty() || options.early || options.inProcess ||
                             options.journal || options.hostAppVersion || options.hostAppReleaseType)) {
            throw UsageError("option '--list' judges the plugin directory's files without running any of them, "
                             "so it takes no FILE, --check, --early, --in-process, --journal, --host-version or "
                             "--release-type");
        }
        // An empty FILE typically comes from an unset shell variable in quotes. It is refused here
        // because it would otherwise count as a file and keep the plugin directory from being
        // used.
        for (const std::string& file : options.files) {
            if (file.empty()) {
                throw UsageError("an empty FILE argument");
            }
        }
        // What follows concerns --check alone; a load accepts --early, --host-version and
        // --release-type.
        if (!options.check) {
            return;
        }
        // --check runs no plugin code, so options that only matter to a load
        // would be silently ignored; say so instead.
        if (options.early) {
            throw UsageError("option '--early' does not apply to --check, which opens no module");
        }
        if (options.hostAppVersion) {
            throw UsageError("option '--host-version' does not apply to --check, which runs no plugin code");
        }
        if (options.hostAppReleaseType) {
            throw UsageError("option '--release-type' does not apply to --check, which runs no plugin code");
        }
    }
};

}  // namespace

// On return exactly one of `named` and `number` is set. "Exact" sets named to CheckExact, and "7"
// sets number to 7. Whether the library knows the number is not judged here, only that it fits an
// int. `text` keeps the user's own spelling.
PolicyChoice ParsePolicy(const std::string& text) {
    static const std::map<std::string, OrvPlugin::PluginLoadPolicy> names = {
        {"exact", OrvPlugin::CheckExact},
        {"minimum", OrvPlugin::CheckMinimum},
        {"all", OrvPlugin::AllowAll},
        {"block", OrvPlugin::BlockAll},
    };
    PolicyChoice choice;
    choice.text = text;
    // Names are tried before numbers, so the error below covers whatever is neither, an empty text
    // included.
    const auto found = names.find(Lowered(text));
    if (found != names.end()) {
        choice.named = found->second;
        return choice;
    }
    choice.number = ParseInt(text);
    if (!choice.number) {
        throw UsageError("unknown policy '" + text + "' (use exact, minimum, all, block or a policy number)");
    }
    return choice;
}

// The Parser is a temporary that lives only for this expression, so its reference to `arguments`
// cannot dangle, and the Options come back by value.
Options ParseOptions(const std::vector<std::string>& arguments) {
    return Parser(arguments).Run();
}

namespace {

// The plugin directory the foundation reports before anyone sets another.
std::string BuiltInPluginDirectory() {
    // Holds the built-in directory only as long as qDirectory_SetPlugin has not been called in
    // this process. Run keeps to that by answering --version before any mode starts. If the call
    // fails, the buffer is not read.
    char directory[4096];
    return qDirectory_Plugin(directory, sizeof directory) == StatusOk ? directory : "(unknown)";
}

// Where the crash journal's probe is looked for: the folder "orvplugin"
// beside the libOrvPlugin that this process has loaded.
std::string ProbeProgram() {
    // Asks dladdr which loaded object holds the address of one of the library's functions, and
    // derives the probe's path from that object's directory. An installed copy therefore reports
    // its own probe and not one from a fixed path.
    Dl_info library{};
    const auto anchor = &OrvPlugin::PluginLoadPolicy_Name;
    void* address = nullptr;
    static_assert(sizeof anchor == sizeof address, "function and object pointers must have one size");
    // The bytes are copied because C++ does not guarantee a cast from a function pointer to void*;
    // the assertion above makes sure that the sizes agree.
    std::memcpy(&address, &anchor, sizeof address);
    // dladdr returns 0 on failure, unlike most calls of the C library.
    if (dladdr(address, &library) == 0 || library.dli_fname == nullptr) {
        return "(unknown: the library's own path cannot be found)";
    }
    const std::string path = library.dli_fname;
    const std::size_t slash = path.rfind('/');
    // "/usr/lib/libOrvPlugin.so" gives "/usr/lib/orvplugin/orvplugin-probe"; a name without a
    // slash is taken relative to the current directory.
    const std::string probe = (slash == std::string::npos ? "." : path.substr(0, slash)) + "/orvplugin/orvplugin-probe";
    // A missing or non-executable probe is no error: the expected path is still shown, so the user
    // sees where it belongs.
    return access(probe.c_str(), X_OK) == 0 ? probe : probe + " (missing: deaths of unknown cause are not probed)";
}

}  // namespace

// The leading std::string makes each + after it a string concatenation; two bare literals could
// not be added. The version and key directory are fixed at build time, the plugin directory and
// probe are looked up on each call.
std::string VersionText() {
    return std::string("orvplugin-inspect ") + ORVPLUGIN_INSPECT_VERSION + " (host version " +
           OrvPlugin::HostVersionText + ")\n" + "plugin directory: " + BuiltInPluginDirectory() + "\n" +
           "key directory: " + ORVPLUGIN_DEFAULT_KEY_DIR + "\n" + "probe: " + ProbeProgram() + "\n";
}

// The text is written by hand and nothing ties it to the parser: a new option needs a branch in
// Option and an entry here, and the defaults of 10 seconds and 2 strikes repeat the initial values
// in Options. The raw string ends at the first closing parenthesis followed by a double quote, so
// the text must not contain that pair.
std::string HelpText() {
    return R"(Usage: orvplugin-inspect [OPTION]... [FILE]...
       orvplugin-inspect --check [--policy POLICY] [--dir DIR] [--no-trust-check] [--keys DIR]
                             [--require-signature] [--json] [FILE]...
       orvplugin-inspect --list [--policy POLICY] [--dir DIR] [--no-trust-check] [--keys DIR]
                            [--require-signature] [--json]
       orvplugin-inspect --journal FILE [--forgive PATH] [--strikes N] [--json]

Loads plugin modules the way a host does and reports what they registered
and, for every file that failed, the whole reason. Without FILE it loads the
plugin directory as LoadAll does, each plugin file in listing order with
Load, and lists the files there that are no plugin files; with FILEs it
loads each of them with Load. With --check it only reads the files, and
none of their code runs; with --list it shows the plugin directory's
catalogue: what each file's manifest says it offers, and whether a load
would take it, without running any of them.

Options:
  --dir DIR            use DIR as the plugin directory (default: the
                       library's built-in one); DIR must exist
  --policy POLICY      exact, minimum, all or block (any case), or a policy
                       number as a host stores it; default: minimum
  --host-version TEXT  the host application's version handed to plugins
  --release-type TEXT  the host application's release type handed to plugins
  --early              open the early plugins first (LoadEarlyPlugins)
  --check              examine FILEs (default: the plugin directory's plugin
                       files) without running their code: who could have
                       written them, architecture, needed libraries, exported
                       entry points, file name, structure, and with --keys
                       or --require-signature the signature
  --list               list the plugin directory's catalogue (Catalogue): for
                       each plugin file its manifest (name, version,
                       description, the plugin objects it offers, the host
                       version it declares) and whether every check a load
                       makes before running it passes, or why not
  --no-trust-check     load files that others than root or this user could
                       have written (qDynamicLib_SetTrustCheck(0)); with
                       --check, report them as notes instead of problems
  --keys DIR           check plugin signatures against the public keys in DIR:
                       with --check, report each file's signature; when
                       loading, a file without a signature or signed by a
                       key not in DIR loads with a warning, one whose
                       signature fails is refused (SignatureWarn)
  --require-signature  refuse a file without a valid signature by a key of
                       the key directory (--keys DIR, or the library's
                       default; SignatureRequire); with --check, report it
                       as a problem
  --timeout SECONDS    a child process that gives no answer in SECONDS is
                       ended, and the file it was in reported (default: 10)
  --in-process         load in the inspector's own process, without a child:
                       a plugin that crashes ends the inspector too
  --journal FILE       show the files that a host's crash journal FILE holds
                       in quarantine, with the step and the count; loads
                       nothing
  --forgive PATH       with --journal: lift the quarantine of PATH
  --strikes N          with --journal: the strikes the host uses (default: 2)
  --json               print one JSON document instead of text
  --verbose            also show every log record
  -h, --help           show this help and exit
  --version            show the version, the built-in plugin and key
                       directories and the crash journal's probe, and exit

The plugins are examined in a child process with a crash journal of its own:
when a plugin ends the child (a crash, an abort, an exit, no answer in time),
the file, the step and the signal or exit status are a finding, the file is
kept out, and a new child goes on with the others.

Exit status: 0 everything loaded (or passed --check; or, with --journal, no
file is quarantined), 1 some file failed or a problem stopped the inspection
(such as a plugin directory that does not exist), 2 a usage error.

More: man orvplugin-inspect, and the guide docs/inspector.md.
)";
}

}  // namespace Inspect
