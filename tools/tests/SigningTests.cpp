// orvplugin-sign, the module that orvplugin_add_plugin(SIGNING_KEY) signs as
// it builds it, and the inspector's --keys and --require-signature.
#include "JsonValue.h"
#include "RunInspector.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using InspectorTest::Inspector;
using InspectorTest::Result;
using InspectorTest::RunProgram;

// Runs the signer and the inspector as separate programs and compares exit codes, output and JSON
// reports for signed, unsigned, revoked and damaged modules. The key paths and the signed module
// come from build macros. A test that signs or damages a module works on a copy in the fixture's
// folder, so the build's own files stay as they are. Signer covers signing, --verify and --digest;
// reports printed with --json go through JsonTest::Parse before they are compared. The signer
// exits with 0 for success, 1 when a file or key fails and 2 for wrong usage.
const std::string Keys = ORVPLUGIN_SIGNING_KEYS;
const std::string Key = ORVPLUGIN_SIGNING_KEY;
const std::string SignedByTheBuild = ORVPLUGIN_SIGNED_MODULE;
const std::string Weather = std::string(ORVPLUGIN_EXAMPLE_PLUGIN_DIR) + "/RuxAppWeather.so";
// The library's reason for an unsigned file, after "<path>: ", with its fix.
const std::string NoSignature =
    "no signature. Fix: sign it as the last step of its build, after anything that rewrites it: orvplugin-sign KEY FILE";

Result Signer(const std::vector<std::string>& arguments) { return RunProgram(ORVPLUGIN_SIGNER, arguments, {}); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// googletest makes a new fixture object for each test, so each test has its own folder and the
// same copy names can recur from test to test.
class SigningTest : public testing::Test {
protected:
    // copy_file without options throws when the target exists, so one test must give each of its
    // copies a different name. The returned path is also the one expected in the programs'
    // messages.
    std::string Copy(const std::string& module, const std::string& name) {
        const std::string path = folder / name;
        std::filesystem::copy_file(module, path);
        return path;
    }
    qapitest::TemporaryDirectory folder;
};

TEST_F(SigningTest, TheBuildSignedTheModuleAndTheSignerVerifiesIt) {
    const Result result = Signer({"--verify", "--keys", Keys, SignedByTheBuild});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, SignedByTheBuild + ": signed by fixture.pem\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(SigningTest, SigningAFileMakesItPassAndEachFailureIsNamed) {
    const std::string signedCopy = Copy(Weather, "RuxAppWeather.so");
    const std::string unsignedCopy = Copy(Weather, "RuxAppPlain.so");
    const Result signing = Signer({Key, signedCopy});
    EXPECT_EQ(signing.exitCode, 0) << signing.err;
    EXPECT_TRUE(Contains(signing.out, signedCopy + ": signed by key id ")) << signing.out;

    // One good and one bad file in the same run: the good one is still reported, in argument
    // order, and the bad one alone turns the exit code to 1. The key directory is given as
    // --keys=DIR here and as two arguments elsewhere; both forms must work.
    const Result verified = Signer({"--verify", "--keys=" + Keys, signedCopy, unsignedCopy});
    EXPECT_EQ(verified.exitCode, 1);
    EXPECT_EQ(verified.out, signedCopy + ": signed by fixture.pem\n" + unsignedCopy + ": " + NoSignature + "\n");

    // The copy was signed above, so the only cause of failure left is the key directory that does
    // not exist.
    const Result noKeys = Signer({"--verify", "--keys", folder / "none", signedCopy});
    EXPECT_EQ(noKeys.exitCode, 1);
    EXPECT_TRUE(Contains(noKeys.out, "no key counts: the key directory " + (folder / "none") +
                                         " cannot be read: No such file or directory"))
        << noKeys.out;
}

// The digest --digest prints is the one a signature covers, signed or not
// yet, as a line of the list of revoked digests; listed there, the file
// no longer verifies.
TEST_F(SigningTest, TheDigestPrintedRevokesTheFileItNames) {
    const std::string signedCopy = Copy(SignedByTheBuild, "RuxAppSigned.so");
    // A key directory of the test's own, because the list of revoked digests is written into it
    // further down and must not reach the directory the other tests verify with.
    const std::string keys = folder / "keys";
    std::filesystem::create_directory(keys);
    std::filesystem::copy_file(Keys + "/fixture.pem", keys + "/fixture.pem");
    const Result digest = Signer({"--digest", signedCopy});
    EXPECT_EQ(digest.exitCode, 0) << digest.err;
    // The line is 64 characters of digest, 4 of "  # ", the path and 1 newline. With a path of 20
    // characters that makes 89. Asserted, because the substr calls below rely on the digest being
    // the first 64 characters.
    ASSERT_EQ(digest.out.size(), 64u + 4u + signedCopy.size() + 1u) << digest.out;
    EXPECT_EQ(digest.out.substr(64), "  # " + signedCopy + "\n");

    // The same bytes before signing give the same digest.
    const std::string plain = folder / "RuxAppPlain.so";
    const std::vector<char> bytes = qapitest::ReadFile(signedCopy);
    // What signing added is the last 192 bytes, so dropping them gives the module as it was
    // before: a signed file of 10192 bytes becomes a plain one of 10000.
    qapitest::WriteFile(plain, std::vector<char>(bytes.begin(), bytes.end() - 192));
    EXPECT_EQ(Signer({"--digest", plain}).out.substr(0, 64), digest.out.substr(0, 64));

    // The printed line goes in unedited, path and newline included, which shows that the output of
    // --digest can serve directly as an entry of the list.
    qapitest::WriteFile(keys + "/revoked", digest.out);
    const Result verified = Signer({"--verify", "--keys", keys, signedCopy});
    EXPECT_EQ(verified.exitCode, 1);
    // Revocation outranks a good signature: the message says that the signature verifies, and the
    // exit code is 1 all the same.
    EXPECT_EQ(verified.out, signedCopy + ": revoked: its digest " + digest.out.substr(0, 64) + " is listed in " + keys +
                                "/revoked, though its signature by the key fixture.pem verifies\n");

    const Result missing = Signer({"--digest", folder / "none.so"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "orvplugin-sign: " + (folder / "none.so") + ": No such file or directory\n");
}

TEST_F(SigningTest, TheSignerRefusesAKeyThatIsNoPrivateKey) {
    const std::string file = Copy(Weather, "RuxAppWeather.so");
    // The key file used for verifying is passed where the signing key belongs. It must be turned
    // down before the module is written to.
    const Result result = Signer({Keys + "/fixture.pem", file});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "orvplugin-sign: " + Keys +
                              "/fixture.pem: not an unencrypted Ed25519 private key in PEM form: no \"-----BEGIN "
                              "PRIVATE KEY-----\" line (make one with: openssl genpkey -algorithm ed25519)\n");
    // Only the sizes are compared. That is enough to notice an added signature, since it would
    // make the copy longer than its source.
    EXPECT_EQ(std::filesystem::file_size(file), std::filesystem::file_size(Weather)) << "the file is left alone";
}

TEST_F(SigningTest, UsageErrorsExitTwo) {
    // In order: no arguments, a key without a file, --verify without a file, --keys when signing,
    // --keys without its value, an unknown option, --digest without a file, and --digest together
    // with --verify.
    const std::vector<std::vector<std::string>> cases = {
        {}, {Key}, {"--verify"}, {"--keys", Keys, Key, "file"}, {"--verify", "--keys"}, {"--sign", Key, "file"},
        {"--digest"}, {"--digest", "--verify", "file"}};
    for (const auto& arguments : cases) {
        const Result result = Signer(arguments);
        EXPECT_EQ(result.exitCode, 2) << testing::PrintToString(arguments);
        EXPECT_TRUE(Contains(result.err, "Try 'orvplugin-sign --help' for more information.")) << result.err;
    }
    const Result help = Signer({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Contains(help.out, "Usage: orvplugin-sign KEY FILE...")) << help.out;
}

TEST_F(SigningTest, CheckReportsEachFilesSignatureUnderThePolicyItIsGiven) {
    const std::string unsignedCopy = Copy(Weather, "RuxAppPlain.so");
    // Checks the signed module first and the unsigned copy second, so index 0 of the result is the
    // signed one and index 1 the unsigned one in all the expectations below.
    const auto notesAndProblems = [&](const std::vector<std::string>& options, int exitCode) {
        std::vector<std::string> arguments = {"--check", "--json"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(SignedByTheBuild);
        arguments.push_back(unsignedCopy);
        const Result result = Inspector(arguments);
        EXPECT_EQ(result.exitCode, exitCode) << result.out << result.err;
        // The lambda returns a Value, not a reference, so the list is copied out before the parsed
        // document, a temporary, is destroyed.
        return JsonTest::Parse(result.out)["files"];
    };
    // Compares whole strings, so a note with anything added before or after the expected text does
    // not count. An empty list gives false.
    const auto has = [](const JsonTest::Value& list, const std::string& text) {
        for (const JsonTest::Value& item : list.items) {
            if (item.Str() == text) {
                return true;
            }
        }
        return false;
    };

    // With --keys alone the unsigned copy is only noted and the exit code stays 0; adding
    // --require-signature below turns the same finding into a problem and the exit code into 1.
    const JsonTest::Value warned = notesAndProblems({"--keys", Keys}, 0);
    EXPECT_TRUE(has(warned[0]["notes"], "signed by the key fixture.pem"));
    EXPECT_TRUE(has(warned[1]["notes"], "loaded with a warning under SignatureWarn, refused under SignatureRequire: " +
                                            unsignedCopy + ": " + NoSignature));

    const JsonTest::Value required = notesAndProblems({"--keys", Keys, "--require-signature"}, 1);
    EXPECT_TRUE(required[0]["passed"].Bool());
    EXPECT_FALSE(required[1]["passed"].Bool());
    EXPECT_TRUE(has(required[1]["problems"],
                    "the library refuses it under SignatureRequire (StatusUnsigned): " + unsignedCopy + ": " + NoSignature));

    const JsonTest::Value unchecked = notesAndProblems({}, 0);
    EXPECT_FALSE(has(unchecked[0]["notes"], "signed by the key fixture.pem")) << "no option, no signature check";
}

// A signature that is there and fails is refused under SignatureWarn too,
// so --keys alone reports it as a problem, not as a warning to come.
TEST_F(SigningTest, CheckWithKeysAloneCallsABrokenSignatureAProblem) {
    const std::string broken = Copy(SignedByTheBuild, "RuxAppBroken.so");
    std::vector<char> bytes = qapitest::ReadFile(broken);
    // The offset counts from the start of the last 192 bytes: in a file of 10192 bytes it is 10000
    // + 96 + 3 = 10099. XOR with a nonzero value is certain to change the byte, whatever it was.
    bytes.at(bytes.size() - 192 + 96 + 3) ^= 0x5a;  // a byte of the signature itself
    qapitest::WriteFile(broken, bytes);
    const Result result = Inspector({"--check", "--json", "--keys", Keys, broken});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const JsonTest::Value file = JsonTest::Parse(result.out)["files"][0];
    // Asserted, since the expectations below index the first problem.
    ASSERT_FALSE(file["problems"].items.empty()) << result.out;
    EXPECT_TRUE(
        Contains(file["problems"][0].Str(), broken + ": the signature does not verify with the key fixture.pem"))
        << result.out;
    EXPECT_TRUE(Contains(file["problems"][0].Str(),
                         "the library refuses it under SignatureWarn and SignatureRequire (StatusUnsigned): "))
        << result.out;
    for (const JsonTest::Value& note : file["notes"].items) {
        EXPECT_FALSE(Contains(note.Str(), "loaded with a warning")) << note.Str();
    }
}

TEST_F(SigningTest, LoadingWithRequireSignatureRefusesAnUnsignedModule) {
    const std::string unsignedCopy = Copy(Weather, "RuxAppPlain.so");
    // Without --check the modules are really loaded. The signed one must still load beside the
    // refused one, hence a count of 1 together with exit code 1.
    const Result result = Inspector({"--keys", Keys, "--require-signature", SignedByTheBuild, unsignedCopy});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "Loaded libraries: 1")) << result.out;
    EXPECT_TRUE(Contains(result.out, "(StatusUnsigned)")) << result.out;
    EXPECT_TRUE(Contains(result.out, "reason: " + unsignedCopy + ": " + NoSignature + "\n")) << result.out;
}

}  // namespace
