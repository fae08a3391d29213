// orvplugin-sign: appends a signature to plugin module files, or checks the
// signatures of files as the library does before it opens them.
//
//   orvplugin-sign KEY FILE...
//   orvplugin-sign --verify [--keys DIR] FILE...
//   orvplugin-sign --digest FILE...
#include "modulecheck/signature/Crypto.h"
#include "modulecheck/signature/Signing.h"

#include <qApi/qApi.h>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// These values are promised in the help text below, so scripts may depend on them; change both
// together.
constexpr int ExitSuccess = 0;
constexpr int ExitFailures = 1;
constexpr int ExitUsage = 2;

constexpr const char* helpText = R"(Usage: orvplugin-sign KEY FILE...
       orvplugin-sign --verify [--keys DIR] FILE...
       orvplugin-sign --digest FILE...

Appends to each FILE a signature by KEY, an Ed25519 private key in PEM form
(openssl genpkey -algorithm ed25519 -out KEY), over every byte of the file.
A signature the file already carries is replaced. Sign last: anything that
rewrites the file afterwards (strip, a packager's strip) removes or breaks the
signature.

With --verify, checks each FILE's signature as the library does under
SignatureRequire, against the public keys in DIR (default: the library's key
directory; a public key file is made with openssl pkey -in KEY -pubout).

With --digest, prints for each FILE the digest its signature covers, as a
line of the file "revoked" in a key directory, which keeps a signed file
from loading although its signature verifies:
  orvplugin-sign --digest old/RuxAppWeather.so >> /etc/orvplugin/keys/revoked

Options:
  --verify      check signatures instead of signing
  --keys DIR    with --verify: the key directory
  --digest      print the digests to revoke instead of signing
  -h, --help    show this help and exit
  --version     show the version and exit

Exit status: 0 every file signed (or verified, or its digest printed), 1 some
file failed, 2 a usage error.
)";

// Sets a wrong command line apart from a failure during the work: main answers it with a hint to
// --help and ExitUsage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    bool help = false;
    bool version = false;
    bool verify = false;
    bool digest = false;
    std::optional<std::string> keys;
    // When signing, the first operand is the key and the files start at index 1; with --verify or
    // --digest the files start at index 0.
    std::vector<std::string> operands;  // KEY FILE... or FILE...
};

// Options and operands may be mixed in any order until "--", after which everything is an operand.
// Rules about combinations are checked after the loop, so "--keys DIR --verify" is as good as
// "--verify --keys DIR".
Options Parse(const std::vector<std::string>& arguments) {
    Options options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An empty argument and a lone "-" count as operands, not as unknown options.
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            options.operands.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--verify") {
            options.verify = true;
        } else if (argument == "--digest") {
            options.digest = true;
        } else if (argument == "--keys" || argument.rfind("--keys=", 0) == 0) {
            // The separate form consumes the next argument by advancing i, whatever it looks like:
            // "--keys --verify" makes "--verify" the directory. The joined form takes what follows
            // the seven characters of "--keys=". A missing value and an empty one both end up as
            // an empty string and are refused below. If the option is repeated, the last value
            // counts.
            std::string value = argument == "--keys" ? (i + 1 < arguments.size() ? arguments[++i] : "")
                                                     : argument.substr(std::string("--keys=").size());
            if (value.empty()) {
                throw UsageError("option '--keys' needs a directory");
            }
            options.keys = std::move(value);
        } else {
            throw UsageError("unknown option '" + argument + "'");
        }
    }
    // Returns before the checks on combinations and operands, so --help works without any file. An
    // unknown option has already thrown by then.
    if (options.help || options.version) {
        return options;
    }
    if (options.verify && options.digest) {
        throw UsageError("options '--verify' and '--digest' do not go together");
    }
    if (options.keys && !options.verify) {
        throw UsageError("option '--keys' goes with --verify only");
    }
    if (options.digest && options.operands.empty()) {
        throw UsageError("no FILE to print the digest of");
    }
    // Signing needs two operands, the other modes one. A --digest without files was refused just
    // above, so the message only has to choose between verifying and signing.
    if (options.operands.size() < (options.verify || options.digest ? 1u : 2u)) {
        throw UsageError(options.verify ? "no FILE to verify" : "a KEY and at least one FILE are needed");
    }
    return options;
}

// The tool's libcrypto, or null after saying why there is none.
const qapi::crypto::Library* Crypto() {
    const qapi::Result<const qapi::crypto::Library*> crypto = qapi::crypto::Load(qapi::crypto::ByName);
    if (!crypto) {
        std::cerr << "orvplugin-sign: " << crypto.Reason() << "\n";
        return nullptr;
    }
    return *crypto;
}

// Library and key are loaded once, before the first file, so a bad key ends the run with no file
// touched. After that each file stands alone: a failure is reported and remembered in the status,
// and the remaining files are still signed.
int Sign(const Options& options) {
    const qapi::crypto::Library* crypto = Crypto();
    if (crypto == nullptr) {
        return ExitFailures;
    }
    const qapi::Result<qapi::signature::SigningKey> key =
        qapi::signature::ReadSigningKey(options.operands[0], *crypto);
    if (!key) {
        std::cerr << "orvplugin-sign: " << key.Reason() << "\n";
        return ExitFailures;
    }
    int status = ExitSuccess;
    for (std::size_t i = 1; i < options.operands.size(); ++i) {
        const std::string& file = options.operands[i];
        if (const qapi::Outcome signed_ = qapi::signature::SignFile(file, *key, *crypto); !signed_) {
            std::cerr << "orvplugin-sign: " << signed_.Reason() << "\n";
            status = ExitFailures;
        } else {
            std::cout << file << ": signed by key id " << qapi::signature::Hex(key->id) << "\n";
        }
    }
    return status;
}

// One line of a list of revoked digests for each file: the digest, and the
// file's name as a comment.
int PrintDigests(const Options& options) {
    const qapi::crypto::Library* crypto = Crypto();
    if (crypto == nullptr) {
        return ExitFailures;
    }
    int status = ExitSuccess;
    for (const std::string& file : options.operands) {
        // The name is written after "#" on the digest's line. A line break in it would end the
        // comment early and put the rest of the name on a line of its own, where it would be read
        // as an entry of the list.
        if (file.find('\n') != std::string::npos) {
            std::cerr << "orvplugin-sign: a file name with a line break cannot stand in a comment of the list\n";
            status = ExitFailures;
        } else if (const auto digest = qapi::signature::SignedDigest(file, *crypto); !digest) {
            std::cerr << "orvplugin-sign: " << digest.Reason() << "\n";
            status = ExitFailures;
        } else {
            std::cout << qapi::signature::Hex(*digest) << "  # " << file << "\n";
        }
    }
    return status;
}

// Goes through the library's own C functions and not through Crypto(), so the answer is the
// library's. Without --keys it passes null for the directory. If setting the directory fails, the
// run ends as a usage error before any file is checked.
int Verify(const Options& options) {
    if (qDynamicLib_SetKeyDirectory(options.keys ? options.keys->c_str() : nullptr) != StatusOk) {
        std::cerr << "orvplugin-sign: " << qError_Reason() << "\n";
        return ExitUsage;
    }
    int status = ExitSuccess;
    for (const std::string& file : options.operands) {
        char signer[256];
        if (qDynamicLib_CheckSignature(file.c_str(), signer, sizeof signer) == StatusOk) {
            std::cout << file << ": signed by " << signer << "\n";
        } else {
            // The reason goes to standard output beside the good results, whereas Sign and
            // PrintDigests send theirs to standard error.
            std::cout << qError_Reason() << "\n";
            status = ExitFailures;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = Parse(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help) {
            std::cout << helpText;
            return ExitSuccess;
        }
        if (options.version) {
            std::cout << "orvplugin-sign " << ORVPLUGIN_SIGN_VERSION << "\n";
            return ExitSuccess;
        }
        // Parse has already refused --verify together with --digest, so the order of these tests
        // does not matter.
        const int status = options.verify ? Verify(options) : options.digest ? PrintDigests(options) : Sign(options);
        // Output is buffered, so a failed write, for example to a full disk, may show only once it
        // is flushed. The stream is therefore tested after the flush, and an error there replaces
        // the status of the work: a digest list that was cut short must not be reported as
        // success.
        std::cout << std::flush;
        if (!std::cout) {
            std::cerr << "orvplugin-sign: cannot write to standard output\n";
            return ExitFailures;
        }
        return status;
    } catch (const UsageError& e) {
        std::cerr << "orvplugin-sign: " << e.what() << "\nTry 'orvplugin-sign --help' for more information.\n";
        return ExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "orvplugin-sign: " << e.what() << "\n";
        return ExitFailures;
    }
}
