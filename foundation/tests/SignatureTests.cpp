// Signed modules: the signature block at a module file's end, the key
// directory it is checked against, and the three policies. Keys are made
// with the openssl command, as a plugin's maker makes them; the fixtures are
// copies of a real module signed here.
#include "TestSupport.h"

#include "modulecheck/signature/Crypto.h"
#include "ElfFixture.h"
#include "modulecheck/signature/Signing.h"

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using qapitest::TemporaryDirectory;
using testing::HasSubstr;
namespace sig = qapi::signature;

namespace {

constexpr const char* ranMark = "QAPI_TEST_MODULE_RAN";

void RunCommand(const std::string& command) {
    if (std::system((command + " 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

const qapi::crypto::Library& Crypto() {
    const qapi::Result<const qapi::crypto::Library*> crypto = qapi::crypto::Load();
    if (!crypto) {
        throw std::runtime_error(crypto.Reason());
    }
    return **crypto;
}

// The file offset of the test module's exported function: a byte of code
// that opening the module does not run.
std::size_t CodeOffset() {
    void* handle = dlopen(QAPI_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(dlerror());
    }
    Dl_info info{};
    void* function = dlsym(handle, "qApiTestModule_Answer");
    const bool found = function != nullptr && dladdr(function, &info) != 0;
    dlclose(handle);
    if (!found) {
        throw std::runtime_error("qApiTestModule_Answer not found");
    }
    const auto address = reinterpret_cast<std::uintptr_t>(function) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    const std::optional<std::size_t> offset = qapitest::ElfFixture(qapitest::ReadFile(QAPI_TEST_MODULE)).FileOffset(address);
    if (!offset) {
        throw std::runtime_error("the function lies in no loadable segment");
    }
    return *offset;
}

void Flip(const std::string& path, std::size_t offset) {
    std::vector<char> bytes = qapitest::ReadFile(path);
    bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x5a);
    qapitest::WriteFile(path, bytes);
}

void Cut(const std::string& path, std::size_t count) {
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - count);
}

// Sets the block's length field (8 bytes, little-endian, 32 bytes from the end).
void SetLengthField(const std::string& path, std::uint64_t length) {
    std::vector<char> bytes = qapitest::ReadFile(path);
    const std::size_t field = bytes.size() - 32;
    for (std::size_t i = 0; i < 8; ++i, length >>= 8) {
        bytes.at(field + i) = static_cast<char>(length & 0xff);
    }
    qapitest::WriteFile(path, bytes);
}

// Keys made once for all tests: "known" and "second" go into key
// directories, "stranger" into none.
class Keys {
public:
    Keys() {
        for (const char* name : {"known", "second", "stranger"}) {
            const std::string secret = directory_ / (std::string(name) + ".key");
            RunCommand("openssl genpkey -algorithm ed25519 -out " + secret);
            RunCommand("openssl pkey -in " + secret + " -pubout -out " + directory_ / (std::string(name) + ".pem"));
            const qapi::Result<sig::SigningKey> key = sig::ReadSigningKey(secret, Crypto());
            if (!key) {
                throw std::runtime_error(key.Reason());
            }
            signing_.emplace(name, *key);
        }
    }
    const sig::SigningKey& Signing(const std::string& name) const { return signing_.at(name); }
    std::string PublicKeyFile(const std::string& name) const { return directory_ / (name + ".pem"); }
    std::string Id(const std::string& name) const { return sig::Hex(Signing(name).id); }

private:
    TemporaryDirectory directory_;
    std::map<std::string, sig::SigningKey> signing_;
};

// Its parts are public for the tables' cases, which build on them.
class SignatureTest : public testing::Test {
public:
    static void SetUpTestSuite() { keys = new Keys(); }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }
    void SetUp() override {
        unsetenv(ranMark);
        keyDirectory = MakeKeyDirectory("keys", {"known"});
        ASSERT_EQ(qDynamicLib_SetKeyDirectory(keyDirectory.c_str()), StatusOk);
    }
    void TearDown() override {
        qDynamicLib_SetSignaturePolicy(SignatureOff);
        qDynamicLib_SetKeyDirectory(nullptr);
    }

    std::string MakeKeyDirectory(const std::string& name, const std::vector<std::string>& keyNames) {
        const std::string path = root / name;
        std::filesystem::create_directory(path);
        for (const std::string& key : keyNames) {
            std::filesystem::copy_file(keys->PublicKeyFile(key), path + "/" + key + ".pem");
        }
        return path;
    }
    std::string Module(const std::string& name) {
        const std::string path = root / name;
        std::filesystem::copy_file(QAPI_TEST_MODULE, path);
        return path;
    }
    static void Sign(const std::string& path, const std::string& key, sig::Existing existing = sig::Existing::Replace) {
        const qapi::Outcome signedFile = sig::SignFile(path, keys->Signing(key), Crypto(), existing);
        ASSERT_TRUE(signedFile) << signedFile.Reason();
    }
    std::string SignedModule(const std::string& name, const std::string& key = "known") {
        const std::string path = Module(name);
        Sign(path, key);
        return path;
    }

    // The outcome of opening `path`: "" when it opened, else its status and reason.
    static std::string Open(const std::string& path) {
        void* library = nullptr;
        const qStatus status = qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application());
        if (status != StatusOk) {
            EXPECT_EQ(library, nullptr);
            return std::string(qStatus_Name(status)) + ": " + qError_Reason();
        }
        EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
        return "";
    }

    // The reasons' fixes: how to sign, and where the signer's public key goes.
    static std::string NoSignature() {
        return "no signature. Fix: sign it as the last step of its build, after anything that rewrites it: "
               "orvplugin-sign KEY FILE";
    }
    static std::string UnknownKeyFix(const std::string& directory) {
        return ". Fix: put the public key of the key that signed it (openssl pkey -in KEY -pubout) into " + directory +
               ", or sign the file with a key whose public key is there (orvplugin-sign KEY FILE)";
    }

    static inline Keys* keys = nullptr;
    TemporaryDirectory root;
    std::string keyDirectory;
};

struct FixtureCase {
    const char* name;
    std::function<void(SignatureTest&, const std::string& path)> make;
    // What follows "<path>: " in the reason; "" for a file that passes.
    std::function<std::string()> verdict;
};

class FixtureTable : public SignatureTest {
protected:
    std::vector<FixtureCase> Cases() {
        const std::string noSignature = NoSignature();
        const std::string unreadable = "the signature block cannot be read: ";
        return {
            {"unsigned", [](SignatureTest&, const std::string&) {}, [=] { return noSignature; }},
            {"signed by a known key", [](SignatureTest&, const std::string& path) { Sign(path, "known"); },
             [] { return std::string(); }},
            {"signed by an unknown key", [](SignatureTest&, const std::string& path) { Sign(path, "stranger"); },
             [this] { return "signed by an unknown key (id " + keys->Id("stranger") + ")" + UnknownKeyFix(keyDirectory); }},
            {"a code byte changed after signing",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 Flip(path, CodeOffset());
             },
             [] { return std::string("the digest does not match the signed one: its bytes changed after signing"); }},
            {"a byte of the signature changed",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 Flip(path, std::filesystem::file_size(path) - sig::blockSize + sig::recordSize + 3);
             },
             [] { return "the signature does not verify with the key known.pem (id " + keys->Id("known") + ")"; }},
            {"a byte of the signed digest changed",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 Flip(path, std::filesystem::file_size(path) - sig::blockSize + 40);
             },
             [] { return std::string("the digest does not match the signed one: its bytes changed after signing"); }},
            {"the hash name changed",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 Flip(path, std::filesystem::file_size(path) - sig::blockSize + 20);
             },
             [=] { return unreadable + "its hash is \"SHA-h56\", not SHA-256"; }},
            {"the block's end cut off",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 Cut(path, 10);
             },
             [=] { return unreadable + "the block is cut off: 182 of its 192 bytes are left"; }},
            {"the block cut down to its record",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 Cut(path, sig::blockSize - sig::recordSize);
             },
             [=] { return unreadable + "the block is cut off: 96 of its 192 bytes are left"; }},
            {"a length field past the file's start",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 SetLengthField(path, std::filesystem::file_size(path) + 1);
             },
             [=] { return unreadable + "its length field of " + std::to_string(size + 1) +
                          " bytes reaches past the file's start (" + std::to_string(size) + " bytes)"; }},
            {"a zero length field",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 SetLengthField(path, 0);
             },
             [=] { return unreadable + "its length field says 0 bytes, not the 192 of a version 1 block"; }},
            {"a huge length field",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 SetLengthField(path, ~std::uint64_t{0});
             },
             [=] { return unreadable + "its length field of 18446744073709551615 bytes reaches past the file's "
                                       "start (" + std::to_string(size) + " bytes)"; }},
            {"signed, then stripped",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 RunCommand(std::string(QAPI_TEST_STRIP) + " " + path);
             },
             [=] { return noSignature; }},
            {"signed twice: the second signature covers the first",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "stranger");
                 Sign(path, "known", sig::Existing::Keep);
             },
             [] { return std::string(); }},
            {"signed twice, the last by an unknown key",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 Sign(path, "stranger", sig::Existing::Keep);
             },
             [this] { return "signed by an unknown key (id " + keys->Id("stranger") + ")" + UnknownKeyFix(keyDirectory); }},
            {"one block appended twice",
             [](SignatureTest&, const std::string& path) {
                 Sign(path, "known");
                 std::vector<char> bytes = qapitest::ReadFile(path);
                 bytes.insert(bytes.end(), bytes.end() - sig::blockSize, bytes.end());
                 qapitest::WriteFile(path, bytes);
             },
             [] { return std::string("the digest does not match the signed one: its bytes changed after signing"); }},
        };
    }
    // The size of the file as the case made it, for the texts that name it.
    std::uint64_t size = 0;
};

TEST_F(FixtureTable, EachFixtureLoadsOrIsRefusedUnderEachPolicyWithItsReason) {
    int index = 0;
    for (const FixtureCase& fixture : Cases()) {
        SCOPED_TRACE(fixture.name);
        const std::string path = Module("RuxAppCase" + std::to_string(index++) + ".so");
        fixture.make(*this, path);
        size = std::filesystem::file_size(path);
        const std::string verdict = fixture.verdict();
        const std::string reason = verdict.empty() ? "" : path + ": " + verdict;

        ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureOff), StatusOk);
        EXPECT_EQ(Open(path), "") << "the policy off opens every sound module";

        ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureWarn), StatusOk);
        EXPECT_EQ(Open(path), "");
        EXPECT_EQ(qDynamicLib_Warning(), reason);

        ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
        unsetenv(ranMark);
        EXPECT_EQ(Open(path), verdict.empty() ? "" : "StatusUnsigned: " + reason);
        EXPECT_EQ(getenv(ranMark) != nullptr, verdict.empty()) << "a refused module's code never runs";

        char signer[64] = "unchanged";
        const qStatus checked = qDynamicLib_CheckSignature(path.c_str(), signer, sizeof signer);
        EXPECT_EQ(checked, verdict.empty() ? StatusOk : StatusUnsigned);
        EXPECT_STREQ(signer, verdict.empty() ? "known.pem" : "unchanged");
    }
}

TEST_F(SignatureTest, AWarningLastsUntilTheNextConstruction) {
    const std::string unsigned_ = Module("RuxAppUnsigned.so");
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureWarn), StatusOk);
    EXPECT_EQ(Open(unsigned_), "");
    EXPECT_EQ(qDynamicLib_Warning(), unsigned_ + ": " + NoSignature());
    EXPECT_EQ(Open(root / "RuxAppMissing.so").substr(0, 15), "StatusNotFound:");
    EXPECT_STREQ(qDynamicLib_Warning(), "");
}

struct KeyDirectoryCase {
    const char* name;
    std::function<std::string(SignatureTest&)> make;  // gives the key directory
    std::string signedBy;                              // the key the module is signed with
    std::function<std::string(const std::string& directory)> verdict;  // "" loads
};

class KeyDirectoryTable : public SignatureTest {
protected:
    std::vector<KeyDirectoryCase> Cases() {
        const auto unknown = [](const std::string& key) {
            return "signed by an unknown key (id " + keys->Id(key) + ")";
        };
        return {
            {"missing", [](SignatureTest& test) { return test.root / "absent"; }, "known",
             [=](const std::string& directory) {
                 return unknown("known") + "; no key counts: the key directory " + directory +
                        " cannot be read: No such file or directory";
             }},
            {"empty", [](SignatureTest& test) { return test.MakeKeyDirectory("empty", {}); }, "known",
             [=](const std::string& directory) {
                 return unknown("known") + "; no key counts: the key directory " + directory + " holds no key" +
                        UnknownKeyFix(directory);
             }},
            // Both key files are refused for the directory's reason, named once.
            {"writable by others",
             [](SignatureTest& test) {
                 const std::string directory = test.MakeKeyDirectory("open", {"known", "second"});
                 chmod(directory.c_str(), 0777);
                 return directory;
             },
             "known",
             [=](const std::string& directory) {
                 return unknown("known") + "; no key counts: " + directory +
                        " is writable by others (mode 0777). Fix: chmod go-w " + directory +
                        " (or build with umask 022)";
             }},
            {"a key file writable by its group",
             [](SignatureTest& test) {
                 const std::string directory = test.MakeKeyDirectory("group", {"known", "second"});
                 chmod((directory + "/known.pem").c_str(), 0664);
                 return directory;
             },
             "known",
             [=](const std::string& directory) {
                 const group* own = getgrgid(getegid());
                 const std::string id = std::to_string(getegid());
                 return unknown("known") + "; not counted as keys: " + directory + "/known.pem is writable by group " +
                        (own != nullptr ? std::string(own->gr_name) + " (" + id + ")" : id) +
                        " (mode 0664). Fix: chmod go-w " + directory + "/known.pem (or build with umask 022)" +
                        UnknownKeyFix(directory);
             }},
            {"only a file that is not a key",
             [](SignatureTest& test) {
                 const std::string directory = test.MakeKeyDirectory("notes", {});
                 qapitest::WriteFile(directory + "/README", std::string("keys go here\n"));
                 return directory;
             },
             "known",
             [=](const std::string& directory) {
                 return unknown("known") + "; no key counts: " + directory +
                        "/README: not an Ed25519 public key in PEM form: no \"-----BEGIN PUBLIC KEY-----\" line";
             }},
            {"a private key beside the public one",
             [](SignatureTest& test) {
                 const std::string directory = test.MakeKeyDirectory("mixed", {"known"});
                 std::filesystem::copy_file(std::filesystem::path(keys->PublicKeyFile("second")).replace_extension(".key"),
                                            directory + "/second.key");
                 return directory;
             },
             "known", [](const std::string&) { return std::string(); }},
            {"two keys, signed by the first",
             [](SignatureTest& test) { return test.MakeKeyDirectory("two", {"known", "second"}); },
             "known", [](const std::string&) { return std::string(); }},
            {"two keys, signed by the second",
             [](SignatureTest& test) { return test.MakeKeyDirectory("both", {"known", "second"}); },
             "second", [](const std::string&) { return std::string(); }},
            {"two keys, signed by neither",
             [](SignatureTest& test) { return test.MakeKeyDirectory("neither", {"known", "second"}); },
             "stranger", [=](const std::string& directory) { return unknown("stranger") + UnknownKeyFix(directory); }},
        };
    }
};

TEST_F(KeyDirectoryTable, EachKeyDirectoryCountsTheKeysItShouldAndNamesWhyOthersDoNot) {
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    int index = 0;
    for (const KeyDirectoryCase& entry : Cases()) {
        SCOPED_TRACE(entry.name);
        const std::string directory = entry.make(*this);
        ASSERT_EQ(qDynamicLib_SetKeyDirectory(directory.c_str()), StatusOk);
        const std::string path = SignedModule("RuxAppKey" + std::to_string(index++) + ".so", entry.signedBy);
        const std::string verdict = entry.verdict(directory);
        EXPECT_EQ(Open(path), verdict.empty() ? "" : "StatusUnsigned: " + path + ": " + verdict);
        char signer[64] = "";
        if (verdict.empty()) {
            EXPECT_EQ(qDynamicLib_CheckSignature(path.c_str(), signer, sizeof signer), StatusOk);
            EXPECT_EQ(signer, entry.signedBy + ".pem");
        }
    }
}

TEST_F(SignatureTest, TheKeysAreReadAgainOnlyWhenTheDirectoryOrThePolicyIsSetAgain) {
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    const std::string path = SignedModule("RuxAppLater.so", "second");
    EXPECT_THAT(Open(path), HasSubstr("signed by an unknown key"));
    std::filesystem::copy_file(keys->PublicKeyFile("second"), keyDirectory + "/second.pem");
    EXPECT_THAT(Open(path), HasSubstr("signed by an unknown key")) << "the keys read before are kept";
    ASSERT_EQ(qDynamicLib_SetKeyDirectory(keyDirectory.c_str()), StatusOk);
    EXPECT_EQ(Open(path), "");
}

TEST_F(SignatureTest, SigningAgainReplacesTheSignatureInsteadOfStackingIt) {
    const std::string path = SignedModule("RuxAppAgain.so", "stranger");
    const auto signedSize = std::filesystem::file_size(path);
    Sign(path, "known");
    EXPECT_EQ(std::filesystem::file_size(path), signedSize);
    EXPECT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(QAPI_TEST_MODULE) + sig::blockSize);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    EXPECT_EQ(Open(path), "");
}

TEST_F(SignatureTest, TheSettersRefuseWhatTheyCannotTake) {
    EXPECT_EQ(qDynamicLib_SetSignaturePolicy(3), StatusInvalidArgument);
    EXPECT_STREQ(qError_Reason(), "no signature policy 3: 0, 1 or 2");
    EXPECT_EQ(qDynamicLib_SetSignaturePolicy(-1), StatusInvalidArgument);
    EXPECT_EQ(qDynamicLib_SetKeyDirectory(""), StatusInvalidArgument);
    EXPECT_EQ(qDynamicLib_CheckSignature(nullptr, nullptr, 0), StatusInvalidArgument);
    EXPECT_EQ(Open(Module("RuxAppStill.so")), "") << "a refused policy leaves the one before";
}

TEST_F(SignatureTest, TheSignersNameNeedsRoomInTheBuffer) {
    const std::string path = SignedModule("RuxAppRoom.so");
    char small[4] = "abc";
    EXPECT_EQ(qDynamicLib_CheckSignature(path.c_str(), small, sizeof small), StatusBufferTooSmall);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(qDynamicLib_CheckSignature(path.c_str(), nullptr, 0), StatusOk);
}

TEST(SignatureKeyFiles, OnlyAnEd25519KeyInPemFormIsAKey) {
    const std::string body = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
    const auto pem = [](const std::string& label, const std::string& text) {
        return "-----BEGIN " + label + "-----\n" + text + "\n-----END " + label + "-----\n";
    };
    struct Case {
        std::string text;
        std::string problem;
    } cases[] = {
        {pem("PUBLIC KEY", body), ""},
        {"comment line\n" + pem("PUBLIC KEY", body.substr(0, 20) + "\r\n" + body.substr(20)), ""},
        {"", "not an Ed25519 public key in PEM form: no \"-----BEGIN PUBLIC KEY-----\" line"},
        {"-----BEGIN PUBLIC KEY-----\n" + body, "not an Ed25519 public key in PEM form: no \"-----END PUBLIC KEY-----\" line"},
        {pem("PUBLIC KEY", body.substr(1)), "not an Ed25519 public key in PEM form: its body is not base64"},
        {pem("PUBLIC KEY", "MCowBQYDK2VwAyEA!b9E"), "not an Ed25519 public key in PEM form: its body is not base64"},
        {pem("PUBLIC KEY", "AAAA"), "not an Ed25519 public key: its 3 bytes are another algorithm's key or no key"},
        // An X25519 key: the same length, another algorithm.
        {pem("PUBLIC KEY", "MCowBQYDK2VuAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="),
         "not an Ed25519 public key: its 44 bytes are another algorithm's key or no key"},
        {pem("PRIVATE KEY", "MC4CAQAwBQYDK2VwBCIEIBm/RAlphM3+hUG6wWfcO5bIUIaqMLa2ywxcOK1wMWbh"),
         "not an Ed25519 public key in PEM form: no \"-----BEGIN PUBLIC KEY-----\" line"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(sig::ReadPublicKey(entry.text).Reason(), entry.problem);
    }
}

// Run in a process of its own (as CTest runs each test), where nothing else
// has asked for a signature.
TEST(SignaturePolicyOff, OpeningAModuleLoadsNoCryptoLibrary) {
    const auto cryptoLoaded = [] {
        void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) {
            dlclose(handle);
        }
        return handle != nullptr;
    };
    if (cryptoLoaded()) {
        GTEST_SKIP() << "libcrypto was loaded before this test, in the same process";
    }
    void* library = nullptr;
    ASSERT_EQ(qDynamicLib_Construct(&library, QAPI_TEST_MODULE, qAllocator_Application()), StatusOk);
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
    EXPECT_FALSE(cryptoLoaded());
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureWarn), StatusOk);
    EXPECT_TRUE(cryptoLoaded()) << "a policy other than off loads it";
    qDynamicLib_SetSignaturePolicy(SignatureOff);
}

}  // namespace

namespace {

// The cache keeps a file only once its last change is a second old.
void LetTheFileSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

class SignatureCacheTest : public SignatureTest {
public:
    void TearDown() override {
        qDynamicLib_SetSignatureCache(nullptr);
        SignatureTest::TearDown();
    }
};

TEST_F(SignatureCacheTest, AnUnchangedFileIsTakenFromTheCacheAndAChangedOneIsCheckedAgain) {
    const std::string cache = root / "signatures.cache";
    const std::string path = SignedModule("RuxAppCached.so");
    LetTheFileSettle();
    ASSERT_EQ(qDynamicLib_SetSignatureCache(cache.c_str()), StatusOk);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    EXPECT_EQ(Open(path), "");
    EXPECT_EQ(std::filesystem::file_size(cache), 16u + 120u) << "its tag and one entry";

    // A byte changed behind the cache's back, keeping the size: the times
    // move, so the file is hashed again.
    Flip(path, CodeOffset());
    EXPECT_EQ(Open(path), "StatusUnsigned: " + path +
                              ": the digest does not match the signed one: its bytes changed after signing");

    // A file checked just after its last change is not kept: a change within
    // the same tick of the clock would not move its times. It is made just
    // before, so that a slow run (under valgrind) still opens it in time.
    const std::string fresh = SignedModule("RuxAppFresh.so");
    EXPECT_EQ(Open(fresh), "");
    EXPECT_EQ(std::filesystem::file_size(cache), 16u + 120u);
}

TEST_F(SignatureCacheTest, ACachedFileStillNeedsItsKey) {
    const std::string cache = root / "signatures.cache";
    const std::string path = SignedModule("RuxAppCached.so");
    LetTheFileSettle();
    ASSERT_EQ(qDynamicLib_SetSignatureCache(cache.c_str()), StatusOk);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    ASSERT_EQ(Open(path), "");
    ASSERT_GT(std::filesystem::file_size(cache), 16u);

    // Read again by the next process, and with the key gone.
    ASSERT_EQ(qDynamicLib_SetSignatureCache(cache.c_str()), StatusOk);
    EXPECT_EQ(Open(path), "");
    ASSERT_EQ(qDynamicLib_SetKeyDirectory(MakeKeyDirectory("others", {"second"}).c_str()), StatusOk);
    EXPECT_THAT(Open(path), HasSubstr("signed by an unknown key (id " + keys->Id("known") + ")"));
}

TEST_F(SignatureCacheTest, ACacheOthersCouldWriteOrThatIsNoCacheIsNotUsed) {
    const std::string writable = root / "writable.cache";
    qapitest::WriteFile(writable, std::string("OrvPluginCache1\n"));
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
    EXPECT_EQ(qDynamicLib_SetSignatureCache(writable.c_str()), StatusUntrusted);
    EXPECT_THAT(std::string(qError_Reason()),
                testing::StartsWith("the signature cache is not used: " + writable +
                                    " is writable by others (mode 0666)"));

    const std::string other = root / "other.cache";
    qapitest::WriteFile(other, std::string("not a cache"));
    EXPECT_EQ(qDynamicLib_SetSignatureCache(other.c_str()), StatusUntrusted);
    EXPECT_EQ(std::string(qError_Reason()), "the signature cache is not used: " + other + " is no signature cache");
    EXPECT_EQ(qDynamicLib_SetSignatureCache(""), StatusInvalidArgument);
}

}  // namespace

namespace {

// What dlopen maps is what the checks judged. A card that others can write
// is played by a directory of mode 0777 with the trust check off; a swap
// between the checks and dlopen by the open hook, which runs just between.
class JudgedBytesTest : public SignatureTest {
public:
    void SetUp() override {
        SignatureTest::SetUp();
        unsetenv(otherMark);
        card = root / "card";
        std::filesystem::create_directory(card);
        // So that another user can reach the card.
        ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(card.c_str(), 0777), 0);
        plugin = card + "/RuxAppSigned.so";
        std::filesystem::copy_file(SignedModule("signed.so"), plugin);
        other = card + "/RuxAppOther.so";
        std::filesystem::copy_file(QAPI_TEST_DEPENDENCY, other);
    }
    void TearDown() override {
        qDynamicLib_SetOpenHook(nullptr, nullptr);
        qDynamicLib_SetTrustCheck(1);
        SignatureTest::TearDown();
    }

    // Puts the unsigned module where the signed one was, by rename.
    static void SwapIn(void* context) {
        auto* test = static_cast<JudgedBytesTest*>(context);
        std::filesystem::rename(test->other, test->plugin);
    }

    static constexpr const char* otherMark = "QAPI_TEST_DEPENDENCY_RAN";
    std::string card;
    std::string plugin;
    std::string other;
};

bool MappedFromSealedCopy() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("memfd:orvplugin-module") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(JudgedBytesTest, WithTheTrustCheckOffASignaturePolicyLoadsTheSealedCopyOfTheBytesItJudged) {
    qDynamicLib_SetTrustCheck(0);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    qDynamicLib_SetOpenHook(&JudgedBytesTest::SwapIn, this);
    void* library = nullptr;
    ASSERT_EQ(qDynamicLib_Construct(&library, plugin.c_str(), qAllocator_Application()), StatusOk) << qError_Reason();
    EXPECT_TRUE(MappedFromSealedCopy());
    void* answer = nullptr;
    EXPECT_EQ(qDynamicLib_FindFunction(library, "qApiTestModule_Answer", &answer), StatusOk)
        << "the signed module is what runs, though another file took its path";
    EXPECT_EQ(getenv(otherMark), nullptr) << "the file swapped in ran";
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

TEST_F(JudgedBytesTest, AModuleThatFindsItsLibrariesThroughOriginIsNotLoadedFromASealedCopy) {
    qDynamicLib_SetTrustCheck(0);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    const std::string origin = card + "/RuxAppOrigin.so";
    std::filesystem::copy_file(QAPI_TEST_ROUTE_ORIGIN, origin);
    Sign(origin, "known");
    EXPECT_THAT(Open(origin), testing::StartsWith("StatusUntrusted: " + origin +
                                                  ": it finds its libraries through $ORIGIN, which a copy"));
    EXPECT_EQ(getenv(otherMark), nullptr);
}

TEST_F(JudgedBytesTest, WithTheTrustCheckOnAFileSwappedAfterItsCheckIsRefusedAndClosed) {
    // Only root or this user could make such a swap in a way that passed.
    ASSERT_EQ(chmod(card.c_str(), 0755), 0);
    qDynamicLib_SetOpenHook(&JudgedBytesTest::SwapIn, this);
    void* library = nullptr;
    EXPECT_EQ(qDynamicLib_Construct(&library, plugin.c_str(), qAllocator_Application()), StatusUntrusted);
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(std::string(qError_Reason()),
              plugin + ": another file took its place between its check and its opening; it is closed again");
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(handle, nullptr) << "the file swapped in stays mapped";
    if (handle != nullptr) {
        dlclose(handle);
    }
}

TEST_F(JudgedBytesTest, AnotherUserSwappingFilesOnACardNeverGetsUnsignedCodeRun) {
    qDynamicLib_SetTrustCheck(0);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    const std::string spare = card + "/spare";
    const pid_t flipper = fork();
    ASSERT_GE(flipper, 0);
    if (flipper == 0) {
        // Another user, who may write to the card, swaps the two for ever.
        if (setgid(54321) != 0 || setuid(54321) != 0) {
            _exit(3);
        }
        for (;;) {
            if (rename(plugin.c_str(), spare.c_str()) != 0 || rename(other.c_str(), plugin.c_str()) != 0 ||
                rename(spare.c_str(), other.c_str()) != 0) {
                _exit(4);
            }
        }
    }
    int opened = 0;
    int unsignedRuns = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        void* library = nullptr;
        if (qDynamicLib_Construct(&library, plugin.c_str(), qAllocator_Application()) == StatusOk) {
            ++opened;
            xqObject_DestroyImpl(library, 1);
        }
        if (getenv(otherMark) != nullptr) {
            ++unsignedRuns;
            unsetenv(otherMark);
        }
    }
    int status = 0;
    const bool stillRunning = waitpid(flipper, &status, WNOHANG) == 0;
    kill(flipper, SIGKILL);
    waitpid(flipper, &status, 0);
    ASSERT_TRUE(stillRunning) << "the flipper stopped early (exit " << WEXITSTATUS(status) << ")";
    EXPECT_EQ(unsignedRuns, 0);
    EXPECT_GT(opened, 0) << "the signed file never loaded: the race was not run";
}

// Every library a load maps outside the system's own directories carries a
// valid signature too, with the trust check on (root's library) or off
// (another user's, on a card played by a directory of mode 0777). One test,
// since the fixed directory that the module's run path names is its own.
struct DependencyRoute {
    const char* name;
    bool trustCheck;
    // Lays out the route with the library that marks its running as
    // `library` makes it, root's or another user's; gives the module.
    std::function<std::string(class SignedDependencyTable&, const std::function<void(const std::string&)>& library)>
        prepare;
    std::string finds;  // "<library> (<route>)", where a refusal says the linker finds it
    std::string through;  // the library between, for a library needed through another
};

class SignedDependencyTable : public SignatureTest {
public:
    void TearDown() override {
        qDynamicLib_SetTrustCheck(1);
        std::error_code ignored;
        std::filesystem::remove_all(signedRoute, ignored);
        SignatureTest::TearDown();
    }

    // The signed module whose DT_RUNPATH is `signedRoute`, whose library
    // lies there with `mode`: written by root or, on a card, another user.
    std::string AbsoluteRoute(const std::function<void(const std::string&)>& library, mode_t mode) {
        std::filesystem::remove_all(signedRoute);
        std::filesystem::create_directory(signedRoute);
        EXPECT_EQ(chmod(signedRoute.c_str(), mode), 0);
        library(signedRoute + "/" + dependency);
        const std::string module = root / "RuxAppSignedRoute.so";
        std::filesystem::copy_file(QAPI_TEST_ROUTE_SIGNED, module, std::filesystem::copy_options::overwrite_existing);
        Sign(module, "known");
        return module;
    }

    // Copies of the test library: unsigned, by a key not in the directory, by the known one.
    std::string Library(const char* key) {
        const std::string path = root / (std::string("library-") + (key == nullptr ? "unsigned" : key));
        if (!std::filesystem::exists(path)) {
            std::filesystem::copy_file(QAPI_TEST_DEPENDENCY, path);
            if (key != nullptr) {
                Sign(path, key);
            }
        }
        return path;
    }

    static inline const std::string signedRoute = std::string(QAPI_TEST_ROUTES) + "/signed";
    static inline const std::string dependency = "libqApiTrustDependency.so";
    static constexpr const char* dependencyMark = "QAPI_TEST_DEPENDENCY_RAN";
    static constexpr uid_t otherUser = 54321;
};

void PlaceAs(uid_t user, const std::string& source, const std::string& destination) {
    const std::vector<char> bytes = qapitest::ReadFile(source);
    if (user == 0) {
        qapitest::WriteFile(destination, bytes);
        ASSERT_EQ(chmod(destination.c_str(), 0644), 0);
        return;
    }
    ASSERT_EQ(qapitest::WriteFileAsUser(user, destination, bytes), "");
}

TEST_F(SignedDependencyTable, EachRouteToAnUnsignedLibraryIsRefusedNamingItAndLoadsOnceItIsSigned) {
    ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
    const std::string base = root.Path().string();
    const std::vector<DependencyRoute> routes = {
        {"a root's library by an absolute DT_RUNPATH, the trust check on", true,
         [](SignedDependencyTable& test, const auto& library) { return test.AbsoluteRoute(library, 0755); },
         signedRoute + "/" + dependency + " (DT_RUNPATH of " + base + "/RuxAppSignedRoute.so)", ""},
        {"another user's library on a card, the trust check off", false,
         [](SignedDependencyTable& test, const auto& library) { return test.AbsoluteRoute(library, 0777); },
         signedRoute + "/" + dependency + " (DT_RUNPATH of " + base + "/RuxAppSignedRoute.so)", ""},
        {"a library needed through a signed one, by $ORIGIN", true,
         [base](SignedDependencyTable&, const auto& library) {
             for (const char* directory : {"/plugins", "/deps", "/ww"}) {
                 std::filesystem::create_directories(base + directory);
                 EXPECT_EQ(chmod((base + directory).c_str(), 0755), 0);
             }
             const std::string chained = base + "/deps/libqApiTrustChained.so";
             std::filesystem::copy_file(QAPI_TEST_CHAINED, chained, std::filesystem::copy_options::overwrite_existing);
             Sign(chained, "known");
             library(base + "/ww/" + dependency);
             const std::string module = base + "/plugins/RuxAppChained.so";
             std::filesystem::copy_file(QAPI_TEST_ROUTE_CHAINED, module,
                                        std::filesystem::copy_options::overwrite_existing);
             Sign(module, "known");
             return module;
         },
         base + "/plugins/../deps/../ww/" + dependency + " (DT_RUNPATH of " + base +
             "/plugins/../deps/libqApiTrustChained.so)",
         " (through " + base + "/plugins/../deps/libqApiTrustChained.so)"},
    };
    struct Made {
        const char* key;
        std::string verdict;  // of the library, after "<path>: "; "" when it passes
    };
    const std::vector<Made> libraries = {
        {nullptr, NoSignature()},
        {"stranger", "signed by an unknown key (id " + keys->Id("stranger") + ")" + UnknownKeyFix(keyDirectory)},
        {"known", ""},
    };
    for (const DependencyRoute& route : routes) {
        for (const Made& made : libraries) {
            SCOPED_TRACE(std::string(route.name) + ", the library " + (made.key == nullptr ? "unsigned" : made.key));
            qDynamicLib_SetTrustCheck(route.trustCheck ? 1 : 0);
            const uid_t writer = route.trustCheck ? 0 : otherUser;
            const std::string source = Library(made.key);
            const std::string module =
                route.prepare(*this, [&](const std::string& path) { PlaceAs(writer, source, path); });
            const std::string library = route.finds.substr(0, route.finds.find(' '));
            const std::string refusal = module + " needs " + dependency + route.through +
                                        ", which the dynamic linker finds at " + route.finds + ": " + library + ": " +
                                        made.verdict;

            ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
            unsetenv(ranMark);
            unsetenv(dependencyMark);
            EXPECT_EQ(Open(module), made.verdict.empty() ? "" : "StatusUnsigned: " + refusal);
            EXPECT_EQ(getenv(ranMark) != nullptr, made.verdict.empty());
            EXPECT_EQ(getenv(dependencyMark) != nullptr, made.verdict.empty()) << "a refused library's code never runs";
            EXPECT_EQ(qDynamicLib_Check(module.c_str()), made.verdict.empty() ? StatusOk : StatusUnsigned);
            EXPECT_EQ(std::string(qError_Reason()), made.verdict.empty() ? "" : refusal)
                << "the check without opening says what a load does";

            ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureWarn), StatusOk);
            EXPECT_EQ(Open(module), "");
            EXPECT_EQ(std::string(qDynamicLib_Warning()), made.verdict.empty() ? "" : library + ": " + made.verdict);

            // Without a policy no signature is looked at.
            ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureOff), StatusOk);
            unsetenv(dependencyMark);
            EXPECT_EQ(Open(module), "");
            EXPECT_NE(getenv(dependencyMark), nullptr);
        }
    }
}

}  // namespace
