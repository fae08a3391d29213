// Signed modules: the signature block at a module file's end, the key
// directory it is checked against, and the three policies. Keys are made
// with the openssl command, as a plugin's maker makes them; the fixtures are
// copies of a real module signed here.
#include "TestSupport.h"

#include "modulecheck/signature/Crypto.h"
#include "ElfFixture.h"
#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/search/LinkerSearch.h"
#include "modulecheck/signature/Signing.h"
#include "platform/Descriptor.h"
#include "platform/FileAccess.h"
#include "platform/FileStatus.h"

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

using qapitest::TemporaryDirectory;
using testing::HasSubstr;
namespace sig = qapi::signature;

namespace {

// An environment variable that tells whether a module's code ran: tests unset it, open a module
// and look for it afterwards. It belongs to the whole process, so a value left by an earlier open
// must be removed first.
constexpr const char* ranMark = "QAPI_TEST_MODULE_RAN";

// Throws instead of using an ASSERT, because an ASSERT would only return from this helper and the
// caller would go on with files that were never made. Any exit status but 0 counts as failure, and
// the command's error output is merged into its normal output.
void RunCommand(const std::string& command) {
    if (std::system((command + " 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

const qapi::crypto::Library& Crypto() {
    const qapi::Result<const qapi::crypto::Library*> crypto = qapi::crypto::Load(qapi::crypto::ByName);
    if (!crypto) {
        throw std::runtime_error(crypto.Reason());
    }
    return **crypto;
}

// The file offset of the test module's exported function: a byte of code
// that opening the module does not run.
std::size_t CodeOffset() {
    // The loader resolves the symbol, so the test needs no symbol table reader of its own. Opening
    // the real module runs its initializers in this process.
    void* handle = dlopen(QAPI_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(dlerror());
    }
    Dl_info info{};
    void* function = dlsym(handle, "qApiTestModule_Answer");
    // The result is stored before dlclose; after it the two pointers serve as plain numbers and
    // must not be followed.
    const bool found = function != nullptr && dladdr(function, &info) != 0;
    dlclose(handle);
    if (!found) {
        throw std::runtime_error("qApiTestModule_Answer not found");
    }
    // Both addresses depend on where the loader placed the module this time. Their difference does
    // not: it is the address as the ELF file itself counts it.
    const auto address = reinterpret_cast<std::uintptr_t>(function) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    // An address in a loaded image and an offset in the file can differ from segment to segment,
    // so the address is translated through the file's own tables.
    const std::optional<std::size_t> offset = qapitest::ElfFixture(qapitest::ReadFile(QAPI_TEST_MODULE)).FileOffset(address);
    if (!offset) {
        throw std::runtime_error("the function lies in no loadable segment");
    }
    return *offset;
}

// XOR with a mask other than zero changes the byte whatever its value, and the file keeps its
// size. For example '2' (0x32) becomes 0x68, which is 'h'. An offset past the end throws from
// at().
void Flip(const std::string& path, std::size_t offset) {
    std::vector<char> bytes = qapitest::ReadFile(path);
    bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x5a);
    qapitest::WriteFile(path, bytes);
}

// Removes bytes from the end only. The count must not exceed the file's size, as the subtraction
// is unsigned.
void Cut(const std::string& path, std::size_t count) {
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - count);
}

// Sets the block's length field (8 bytes, little-endian, 32 bytes from the end).
void SetLengthField(const std::string& path, std::uint64_t length) {
    std::vector<char> bytes = qapitest::ReadFile(path);
    // The file must hold at least 32 bytes. In a block of 192 bytes this is offset 160, right
    // after the 96 bytes of the record and the 64 of an Ed25519 signature.
    const std::size_t field = bytes.size() - 32;
    // Writes the lowest byte first and shifts the rest down. A length of 192 would give 0xC0 and
    // then seven zeros.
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
    // The paths from PublicKeyFile point in here, and tests copy from them, so the Keys object
    // must live as long as the tests that use it.
    TemporaryDirectory directory_;
    std::map<std::string, sig::SigningKey> signing_;
};

// Its parts are public for the tables' cases, which build on them.
class SignatureTest : public testing::Test {
public:
    // GoogleTest runs this once for each suite, and the derived fixtures inherit it, so every
    // suite makes its own key set in the same static pointer. TearDownTestSuite clears the pointer
    // before the next suite fills it.
    static void SetUpTestSuite() { keys = new Keys(); }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }
    // Only "known" counts as a key at the start of each test. The policy is not set here: a test
    // that needs one sets it, and TearDown puts SignatureOff back.
    void SetUp() override {
        unsetenv(ranMark);
        keyDirectory = MakeKeyDirectory("keys", {"known"});
        ASSERT_EQ(qDynamicLib_SetKeyDirectory(keyDirectory.c_str()), StatusOk);
    }
    // Policy and key directory outlast a test, so both are reset or the next test in the process
    // would inherit them. The directory is reset with null because the setter refuses an empty
    // text.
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
            // A failed construction must not hand out an object, as the caller would have nothing
            // valid to destroy.
            EXPECT_EQ(library, nullptr);
            return std::string(qStatus_Name(status)) + ": " + qError_Reason();
        }
        // Destroying the object at once lets a test open the same path again under another policy,
        // each time as a construction of its own.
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
    // Whether SignatureWarn lets it load, with the reason as its warning:
    // only a file without a signature or signed by a key not in the
    // directory. A signature that is there and fails is refused as under
    // SignatureRequire.
    bool warnLoads = false;
};

class FixtureTable : public SignatureTest {
protected:
    std::vector<FixtureCase> Cases() {
        const std::string noSignature = NoSignature();
        const std::string unreadable = "the signature block cannot be read: ";
        return {
            {"unsigned", [](SignatureTest&, const std::string&) {}, [=] { return noSignature; }, true},
            {"signed by a known key", [](SignatureTest&, const std::string& path) { Sign(path, "known"); },
             [] { return std::string(); }},
            {"signed by an unknown key", [](SignatureTest&, const std::string& path) { Sign(path, "stranger"); },
             [this] { return "signed by an unknown key (id " + keys->Id("stranger") + ")" + UnknownKeyFix(keyDirectory); },
             true},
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
             [=] { return noSignature; }, true},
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
             [this] { return "signed by an unknown key (id " + keys->Id("stranger") + ")" + UnknownKeyFix(keyDirectory); },
             true},
            {"larger than a signed module may be: refused before it is read",
             [](SignatureTest&, const std::string& path) { std::filesystem::resize_file(path, (256u << 20) + 1); },
             [] { return std::string("it is 268435457 bytes, more than the 268435456 (256 MiB) a signed module may "
                                     "be: it is not hashed"); }},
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

        const std::string refusal = verdict.empty() ? "" : "StatusUnsigned: " + reason;
        ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureWarn), StatusOk);
        unsetenv(ranMark);
        EXPECT_EQ(Open(path), fixture.warnLoads ? "" : refusal);
        EXPECT_EQ(qDynamicLib_Warning(), fixture.warnLoads ? reason : "");
        EXPECT_EQ(getenv(ranMark) != nullptr, verdict.empty() || fixture.warnLoads);

        ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
        unsetenv(ranMark);
        EXPECT_EQ(Open(path), refusal);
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
    // Takes the directory as an argument because its path exists only after make has run, and most
    // reasons quote it.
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
            {"a list of revoked digests beside the key, which is no key",
             [](SignatureTest& test) {
                 const std::string directory = test.MakeKeyDirectory("listed", {"known"});
                 qapitest::WriteFile(directory + "/revoked", std::string(64, 'a') + "\n");
                 return directory;
             },
             "stranger", [=](const std::string& directory) { return unknown("stranger") + UnknownKeyFix(directory); }},
            {"more files than a key directory may hold, the key among them",
             [](SignatureTest& test) {
                 const std::string directory = test.MakeKeyDirectory("crowded", {"known"});
                 for (int i = 0; i < 256; ++i) {
                     qapitest::WriteFile(directory + "/note" + std::to_string(i), std::string("not a key\n"));
                 }
                 return directory;
             },
             "known",
             [=](const std::string& directory) {
                 return unknown("known") + "; no key counts: the key directory " + directory +
                        " holds more than 256 files, more than a key directory may: none of them is read";
             }},
        };
    }
};

TEST_F(KeyDirectoryTable, EachKeyDirectoryCountsTheKeysItShouldAndNamesWhyOthersDoNot) {
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    int index = 0;
    for (const KeyDirectoryCase& entry : Cases()) {
        SCOPED_TRACE(entry.name);
        const std::string directory = entry.make(*this);
        // Naming a new directory also makes the library read the keys again, so the cases do not
        // see each other's keys although the policy is set just once.
        ASSERT_EQ(qDynamicLib_SetKeyDirectory(directory.c_str()), StatusOk);
        const std::string path = SignedModule("RuxAppKey" + std::to_string(index++) + ".so", entry.signedBy);
        const std::string verdict = entry.verdict(directory);
        EXPECT_EQ(Open(path), verdict.empty() ? "" : "StatusUnsigned: " + path + ": " + verdict);
        char signer[64] = "";
        if (verdict.empty()) {
            EXPECT_EQ(qDynamicLib_CheckSignature(path.c_str(), signer, sizeof signer), StatusOk);
            // The signer is given as the key's file name, so with two keys this shows which of
            // them matched.
            EXPECT_EQ(signer, entry.signedBy + ".pem");
        }
    }
}

// The digest a signature of the test module covers: of all its bytes.
std::string ModuleDigest() {
    const qapi::Descriptor file = qapi::OpenForReading(QAPI_TEST_MODULE);
    const qapi::Result<sig::Digest> digest =
        qapi::crypto::DigestOfFile(Crypto(), file.Get(), std::filesystem::file_size(QAPI_TEST_MODULE));
    if (!digest) {
        throw std::runtime_error(digest.Reason());
    }
    return sig::Hex(*digest);
}

std::string UpperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

struct RevokedCase {
    const char* name;
    // Makes the key directory's list of revoked digests, given the module's
    // digest; gives what follows "<path>: " in the refusal of the signed
    // module, "" when it loads.
    std::function<std::string(const std::string& list, const std::string& digest)> make;
};

// A signature that verifies does not make a revoked file load, under Warn
// as under Require; a list that cannot be trusted or read takes every
// signature's worth away, since any might be revoked. A file without a
// signature is what it was.
TEST_F(SignatureTest, ARevokedDigestIsRefusedUnderEitherPolicyThoughItsSignatureVerifies) {
    const std::string digest = ModuleDigest();
    const std::string doesNotCount = "no signature is taken while the list of revoked digests does not count: ";
    const std::vector<RevokedCase> cases = {
        {"the module's digest, as orvplugin-sign --digest prints it",
         [](const std::string& list, const std::string& listed) {
             qapitest::WriteFile(list, listed + "  # RuxAppWeather 1.2, leaks its sockets\n");
             return "revoked: its digest " + listed + " is listed in " + list +
                    ", though its signature by the key known.pem verifies";
         }},
        {"in upper case among comments, blank lines and other digests",
         [](const std::string& list, const std::string& listed) {
             qapitest::WriteFile(list, "# withdrawn builds\n\n" + std::string(64, 'b') + "\n\t " + UpperCase(listed) +
                                           " \r\n" + std::string(64, '0'));
             return "revoked: its digest " + listed + " is listed in " + list +
                    ", though its signature by the key known.pem verifies";
         }},
        {"only other digests",
         [](const std::string& list, const std::string&) {
             qapitest::WriteFile(list, std::string(64, 'c') + "\n" + std::string(64, 'd') + "\n");
             return std::string();
         }},
        {"only comments", [](const std::string& list, const std::string&) {
             qapitest::WriteFile(list, "# nothing withdrawn yet\n");
             return std::string();
         }},
        {"a line that is no digest",
         [=](const std::string& list, const std::string& listed) {
             qapitest::WriteFile(list, listed + "\n" + listed.substr(1) + "\n");
             return doesNotCount + list + ": line 2 is no SHA-256 digest (64 hexadecimal digits): \"" +
                    listed.substr(1) + "\"";
         }},
        {"a list others could write",
         [=](const std::string& list, const std::string&) {
             qapitest::WriteFile(list, "# nothing withdrawn yet\n");
             chmod(list.c_str(), 0666);
             return doesNotCount + list + " is writable by others (mode 0666). Fix: chmod go-w " + list +
                    " (or build with umask 022)";
         }},
        {"a list larger than a list may be",
         [=](const std::string& list, const std::string&) {
             qapitest::WriteFile(list, std::string((1 << 20) + 1, '#'));
             return doesNotCount + list + " is larger than a list of revoked digests (1048576 bytes at most)";
         }},
    };
    const std::string signedModule = SignedModule("RuxAppRevoked.so");
    const std::string unsignedModule = Module("RuxAppUnsigned.so");
    for (const RevokedCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string verdict = entry.make(keyDirectory + "/revoked", digest);
        for (const int policy : {SignatureWarn, SignatureRequire}) {
            SCOPED_TRACE(policy);
            ASSERT_EQ(qDynamicLib_SetSignaturePolicy(policy), StatusOk);
            unsetenv(ranMark);
            EXPECT_EQ(Open(signedModule), verdict.empty() ? "" : "StatusUnsigned: " + signedModule + ": " + verdict);
            EXPECT_EQ(getenv(ranMark) != nullptr, verdict.empty());
            EXPECT_EQ(Open(unsignedModule),
                      policy == SignatureWarn ? "" : "StatusUnsigned: " + unsignedModule + ": " + NoSignature());
        }
        std::filesystem::remove(keyDirectory + "/revoked");
    }
}

// Follows one signed file through three opens. Copying the key in changes nothing by itself;
// setting the directory again, even to the same path, is what makes the new key count.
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
    // Signs with the default, Existing::Replace. A stacked signature would add another 192 bytes,
    // and the size checks below would see it.
    Sign(path, "known");
    EXPECT_EQ(std::filesystem::file_size(path), signedSize);
    EXPECT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(QAPI_TEST_MODULE) + sig::blockSize);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    EXPECT_EQ(Open(path), "");
}

TEST_F(SignatureTest, TheSettersRefuseWhatTheyCannotTake) {
    // 3 and -1 lie just outside the two ends of the valid range 0 to 2.
    EXPECT_EQ(qDynamicLib_SetSignaturePolicy(3), StatusInvalidArgument);
    EXPECT_STREQ(qError_Reason(), "no signature policy 3: 0, 1 or 2");
    EXPECT_EQ(qDynamicLib_SetSignaturePolicy(-1), StatusInvalidArgument);
    EXPECT_EQ(qDynamicLib_SetKeyDirectory(""), StatusInvalidArgument);
    EXPECT_EQ(qDynamicLib_CheckSignature(nullptr, nullptr, 0), StatusInvalidArgument);
    // This module is unsigned, so it opens only if the refused calls above left the policy at off.
    EXPECT_EQ(Open(Module("RuxAppStill.so")), "") << "a refused policy leaves the one before";
}

TEST_F(SignatureTest, TheSignersNameNeedsRoomInTheBuffer) {
    const std::string path = SignedModule("RuxAppRoom.so");
    char small[4] = "abc";
    // "known.pem" needs 10 bytes with its NUL and only 4 are offered. The signature itself is
    // good, so the status can only come from the buffer.
    EXPECT_EQ(qDynamicLib_CheckSignature(path.c_str(), small, sizeof small), StatusBufferTooSmall);
    EXPECT_STREQ(small, "");
    // Null with 0 means that the caller wants just the verdict. This differs from the path
    // functions, where the same pair gives StatusBufferTooSmall.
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
        // RTLD_NOLOAD gives a handle only if the library is already in the process and never loads
        // it, so asking does not change the answer. A handle still raises the reference count,
        // hence the dlclose.
        void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) {
            dlclose(handle);
        }
        return handle != nullptr;
    };
    // A library loaded by an earlier test cannot be told from one loaded by this one, so the test
    // skips instead of failing.
    if (cryptoLoaded()) {
        GTEST_SKIP() << "libcrypto was loaded before this test, in the same process";
    }
    void* library = nullptr;
    // No policy is set before this, so the open runs under the one the process starts with.
    ASSERT_EQ(qDynamicLib_Construct(&library, QAPI_TEST_MODULE, qAllocator_Application()), StatusOk);
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
    EXPECT_FALSE(cryptoLoaded());
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureWarn), StatusOk);
    // Setting the policy is enough; no module is opened between the two checks.
    EXPECT_TRUE(cryptoLoaded()) << "a policy other than off loads it";
    // This test has no fixture whose TearDown would reset the policy, so it does it itself.
    qDynamicLib_SetSignaturePolicy(SignatureOff);
}

}  // namespace

namespace {

// The cache keeps a file only once its last change is a second old.
void LetTheFileSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

class SignatureCacheTest : public SignatureTest {
public:
    // Empty where the cache works, else why not: the system cannot tell one
    // mount from the next (a kernel before Linux 6.8, or an emulator that
    // does not pass the mount's id on).
    std::string NoCacheHere() {
        const bool works = qDynamicLib_SetSignatureCache((root / "probe.cache").c_str()) != StatusNotFound;
        const std::string why = works ? "" : qError_Reason();
        qDynamicLib_SetSignatureCache(nullptr);
        return why;
    }
    void TearDown() override {
        qDynamicLib_SetSignatureCache(nullptr);
        qDynamicLib_SetTrustCheck(1);
        SignatureTest::TearDown();
    }
};

TEST_F(SignatureCacheTest, AnUnchangedFileIsTakenFromTheCacheAndAChangedOneIsCheckedAgain) {
    if (const std::string why = NoCacheHere(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string cache = root / "signatures.cache";
    const std::string path = SignedModule("RuxAppCached.so");
    LetTheFileSettle();
    ASSERT_EQ(qDynamicLib_SetSignatureCache(cache.c_str()), StatusOk);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    EXPECT_EQ(Open(path), "");
    EXPECT_EQ(std::filesystem::file_size(cache), 16u + 144u) << "its tag and one entry";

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
    EXPECT_EQ(std::filesystem::file_size(cache), 16u + 144u);
}

TEST_F(SignatureCacheTest, ACachedFileStillNeedsItsKey) {
    if (const std::string why = NoCacheHere(); !why.empty()) {
        GTEST_SKIP() << why;
    }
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
    // Exactly the 16 bytes of the tag, so the content is that of a cache without entries and only
    // the file's mode can cause the refusal.
    qapitest::WriteFile(writable, std::string("OrvPluginCache1\n"));
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
    EXPECT_EQ(qDynamicLib_SetSignatureCache(writable.c_str()), StatusUntrusted);
    // Only the beginning is compared; what the reason says after the mode is left open.
    EXPECT_THAT(std::string(qError_Reason()),
                testing::StartsWith("the signature cache is not used: " + writable +
                                    " is writable by others (mode 0666)"));

    const std::string other = root / "other.cache";
    // The mode is not changed here, so this refusal comes from the content: 11 bytes that do not
    // begin with the tag.
    qapitest::WriteFile(other, std::string("not a cache"));
    EXPECT_EQ(qDynamicLib_SetSignatureCache(other.c_str()), StatusUntrusted);
    EXPECT_EQ(std::string(qError_Reason()), "the signature cache is not used: " + other + " is no signature cache");
    // An empty path is an error by the caller and gets another status than a file that is refused.
    // Null, as TearDown passes it, is the way to go without a cache.
    EXPECT_EQ(qDynamicLib_SetSignatureCache(""), StatusInvalidArgument);
}

}  // namespace

namespace {

// The cache file as the library writes it, stated here apart from it: the
// tag, then per entry the boot id, the mount's unique id, the file's stamp,
// the key id and the digest.
struct StoredEntry {
    std::array<unsigned char, 16> boot{};
    std::uint64_t mount = 0;
    struct stat file {};
    sig::KeyId keyId{};
    sig::Digest digest{};
};

void PutField(std::string& bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i, value >>= 8) {
        bytes += static_cast<char>(value & 0xff);
    }
}

std::string CacheFile(const std::string& tag, const std::vector<StoredEntry>& entries) {
    std::string bytes = tag;
    for (const StoredEntry& entry : entries) {
        bytes.append(entry.boot.begin(), entry.boot.end());
        PutField(bytes, entry.mount);
        const struct stat& file = entry.file;
        using Field = std::uint64_t;
        for (const Field field : {Field(file.st_dev), Field(file.st_ino), Field(file.st_size), Field(file.st_mtim.tv_sec),
                                  Field(file.st_mtim.tv_nsec), Field(file.st_ctim.tv_sec), Field(file.st_ctim.tv_nsec)}) {
            PutField(bytes, field);
        }
        bytes.append(entry.keyId.begin(), entry.keyId.end());
        bytes.append(entry.digest.begin(), entry.digest.end());
    }
    return bytes;
}

// Version 1: no boot, no mount, the rest as in version 2.
std::string OldCacheFile(const StoredEntry& entry) {
    const std::string current = CacheFile("OrvPluginCache1\n", {entry});
    return current.substr(0, 16) + current.substr(16 + 16 + 8);
}

std::array<unsigned char, 16> ThisBoot() {
    std::array<unsigned char, 16> boot{};
    const std::vector<char> text = qapitest::ReadFile("/proc/sys/kernel/random/boot_id");
    std::size_t digits = 0;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) && digits < 32) {
            const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10;
            boot[digits / 2] = static_cast<unsigned char>(boot[digits / 2] << 4 | value);
            ++digits;
        }
    }
    return boot;
}

std::uint64_t MountOf(const std::string& path) {
    struct statx status {};
    if (statx(AT_FDCWD, path.c_str(), 0, 0x4000U /* STATX_MNT_ID_UNIQUE */, &status) != 0) {
        throw std::runtime_error("statx failed on " + path);
    }
    return status.stx_mnt_id;
}

struct CacheFileCase {
    const char* name;
    // The cache file's bytes for an entry, given one for the file as it is.
    std::function<std::string(StoredEntry)> bytes;
    bool taken;
    // Whether the file keeps it: an entry of another boot or format can
    // never be taken again.
    bool kept;
    std::function<void()> before = [] {};
};

}  // namespace

// An entry naming a file's very stamp makes even an unsigned file pass: so
// only an entry of this boot, of the mount the file is on, and with the
// trust check on is taken, and never one of the older file format, which
// named neither. An entry's digest is still held to the revoked ones.
TEST_F(SignatureCacheTest, OnlyAnEntryOfThisBootAndMountIsTaken) {
    if (const std::string why = NoCacheHere(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string cache = root / "signatures.cache";
    const std::string path = Module("RuxAppNeverSigned.so");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    const StoredEntry exact{ThisBoot(), MountOf(path), status, keys->Signing("known").id, {}};
    const std::vector<CacheFileCase> cases = {
        {"of this boot and mount", [](StoredEntry entry) { return CacheFile("OrvPluginCache2\n", {entry}); }, true,
         true},
        {"of another boot",
         [](StoredEntry entry) {
             entry.boot[0] ^= 1;
             return CacheFile("OrvPluginCache2\n", {entry});
         },
         false, false},
        {"of another mount",
         [](StoredEntry entry) {
             ++entry.mount;
             return CacheFile("OrvPluginCache2\n", {entry});
         },
         false, true},
        {"of the older format", [](StoredEntry entry) { return OldCacheFile(entry); }, false, false},
        {"of this boot and mount, with the trust check off",
         [](StoredEntry entry) { return CacheFile("OrvPluginCache2\n", {entry}); }, false, true,
         [] { qDynamicLib_SetTrustCheck(0); }},
    };
    for (const CacheFileCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        qapitest::WriteFile(cache, entry.bytes(exact));
        ASSERT_EQ(qDynamicLib_SetSignatureCache(cache.c_str()), StatusOk) << qError_Reason();
        entry.before();
        ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
        EXPECT_EQ(Open(path), entry.taken ? "" : "StatusUnsigned: " + path + ": " + NoSignature());
        qDynamicLib_SetTrustCheck(1);
        EXPECT_EQ(std::filesystem::file_size(cache), entry.kept ? 16u + 144u : 16u);
        EXPECT_EQ(qapitest::ReadFile(cache).at(14), '2') << "the file is of the current format";
    }

    // Taken, but revoked.
    qapitest::WriteFile(keyDirectory + "/revoked", std::string(64, '0') + "\n");
    qapitest::WriteFile(cache, CacheFile("OrvPluginCache2\n", {exact}));
    ASSERT_EQ(qDynamicLib_SetSignatureCache(cache.c_str()), StatusOk);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    EXPECT_EQ(Open(path), "StatusUnsigned: " + path + ": revoked: its digest " + std::string(64, '0') +
                              " is listed in " + keyDirectory + "/revoked, though its signature by the key known.pem "
                              "verifies");
}

namespace {

struct CacheDirectoryCase {
    const char* name;
    // Makes the cache's directory and what is in it, given where a link
    // planted there would point; gives the reason for which the cache is
    // not used, "" when it is.
    std::function<std::string(const std::string& directory, const std::string& victim)> make;
};

}  // namespace

// The cache is made where only a trusted user could have put anything: its
// directory is judged before the file exists, and the file is created, never
// opened through a link, even one that appears after the directory passed.
TEST_F(SignatureCacheTest, TheCachesDirectoryIsJudgedAndItsFileIsMadeAfresh) {
    if (const std::string why = NoCacheHere(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0) << "the other user goes through it";
    const std::string path = SignedModule("RuxAppCached.so");
    LetTheFileSettle();
    const auto writable = [](const std::string& directory, const char* mode) {
        return "the signature cache is not used: " + directory + " is writable by others (mode " + mode +
               "). Fix: chmod go-w " + directory + " (or build with umask 022)";
    };
    const std::vector<CacheDirectoryCase> cases = {
        {"writable by others, with another user's link to where root would write",
         [&](const std::string& directory, const std::string& victim) {
             std::filesystem::create_directory(directory);
             chmod(directory.c_str(), 0777);
             const std::string failed = qapitest::RunAsUser(qapitest::nobody, [&] {
                 return symlink(victim.c_str(), (directory + "/signatures.cache").c_str()) == 0 ? "" : "symlink failed";
             });
             EXPECT_EQ(failed, "");
             return writable(directory, "0777");
         }},
        {"writable by others, nothing in it yet",
         [&](const std::string& directory, const std::string&) {
             std::filesystem::create_directory(directory);
             chmod(directory.c_str(), 0777);
             return writable(directory, "0777");
         }},
        {"sticky and writable by others",
         [&](const std::string& directory, const std::string&) {
             std::filesystem::create_directory(directory);
             chmod(directory.c_str(), 01777);
             return writable(directory, "1777");
         }},
        {"root's", [&](const std::string& directory, const std::string&) {
             std::filesystem::create_directory(directory);
             chmod(directory.c_str(), 0755);
             return std::string();
         }},
    };
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    int index = 0;
    for (const CacheDirectoryCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string directory = root / ("cache" + std::to_string(index++));
        const std::string victim = root / "victim";
        const std::string reason = entry.make(directory, victim);
        const std::string cache = directory + "/signatures.cache";
        const qStatus chosen = qDynamicLib_SetSignatureCache(cache.c_str());
        EXPECT_EQ(chosen, reason.empty() ? StatusOk : StatusUntrusted);
        EXPECT_EQ(reason.empty() ? "" : qError_Reason(), reason);
        EXPECT_EQ(Open(path), "");
        EXPECT_FALSE(std::filesystem::exists(victim));
        if (reason.empty()) {
            struct stat made {};
            ASSERT_EQ(lstat(cache.c_str(), &made), 0);
            EXPECT_TRUE(S_ISREG(made.st_mode));
            EXPECT_EQ(made.st_uid, geteuid());
            EXPECT_EQ(made.st_mode & 07777, 0644u & ~static_cast<unsigned>(umask(umask(0))));
            EXPECT_EQ(made.st_size, 16 + 144);
        }
    }

    // Root's directory, where a link appears after the cache was chosen and
    // before its first entry: the file is not made through it.
    const std::string directory = root / "late";
    std::filesystem::create_directory(directory);
    const std::string cache = directory + "/signatures.cache";
    ASSERT_EQ(qDynamicLib_SetSignatureCache(cache.c_str()), StatusOk);
    std::filesystem::create_symlink(root / "victim", cache);
    EXPECT_EQ(Open(path), "");
    EXPECT_FALSE(std::filesystem::exists(root / "victim"));
}

namespace {

// What a shell command printed, or nothing when it failed.
std::optional<std::string> Output(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    if (pclose(pipe) != 0) {
        return std::nullopt;
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// An ext4 image attached to a loop device, as a card in a slot: mounted and
// unmounted by the test, detached however the test ends.
class LoopDevice {
public:
    // Empty when this machine cannot make or attach one, with why.
    static std::optional<LoopDevice> Attach(const std::string& image, std::string& why) {
        if (!Output("truncate -s 16M " + image + " && mkfs.ext4 -q -F -b 4096 " + image)) {
            why = "mkfs.ext4 cannot make an image here";
            return std::nullopt;
        }
        const std::optional<std::string> device = Output("losetup --find --show " + image);
        if (!device || device->empty()) {
            why = "no loop device can be attached here (losetup)";
            return std::nullopt;
        }
        return LoopDevice(*device);
    }
    LoopDevice(LoopDevice&& other) noexcept : device_(std::exchange(other.device_, {})) {}
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice() {
        if (!device_.empty()) {
            if (!mounted_.empty()) {
                (void)Output("umount " + mounted_);
            }
            (void)Output("losetup -d " + device_);
        }
    }

    bool Mount(const std::string& directory) {
        if (!Output("mount " + device_ + " " + directory)) {
            return false;
        }
        mounted_ = directory;
        return true;
    }
    void Unmount() {
        RunCommand("umount " + mounted_);
        mounted_.clear();
    }
    // Flips, through the device while nothing mounts it, the byte at
    // `offset` of the only block that holds `block`.
    void FlipWhereTheBlockIs(const std::vector<char>& block, std::size_t offset) {
        std::vector<char> bytes = qapitest::ReadFile(device_);
        std::size_t found = bytes.size();
        for (std::size_t at = 0; at + block.size() <= bytes.size(); at += block.size()) {
            if (std::equal(block.begin(), block.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
                found = at;
                break;
            }
        }
        if (found == bytes.size()) {
            throw std::runtime_error("the file's block is not on " + device_);
        }
        const qapi::Descriptor file(open(device_.c_str(), O_WRONLY | O_CLOEXEC));
        const char flipped = static_cast<char>(bytes[found + offset] ^ 0x5a);
        if (!qapi::WriteAllAt(file.Get(), &flipped, 1, found + offset) || fsync(file.Get()) != 0) {
            throw std::runtime_error("cannot write " + device_);
        }
    }

private:
    explicit LoopDevice(std::string device) : device_(std::move(device)) {}
    std::string device_;
    std::string mounted_;
};

}  // namespace

// A card whose file is changed elsewhere and put back shows the very stamp
// the file had: the same device, inode, size and times. Only the mount
// tells, so a verdict kept on one mount is not taken on the next.
TEST_F(SignatureCacheTest, AVerdictDoesNotOutliveTheMountItWasMadeOn) {
    if (const std::string why = NoCacheHere(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(geteuid(), 0u) << "mounting needs root";
    std::string why;
    std::optional<LoopDevice> card = LoopDevice::Attach(root / "card.img", why);
    const std::string mounted = root / "card";
    std::filesystem::create_directory(mounted);
    if (!card || !card->Mount(mounted)) {
        GTEST_SKIP() << (card ? "the image cannot be mounted here" : why);
    }
    const std::string changed = mounted + "/RuxAppChanged.so";
    const std::string unchanged = mounted + "/RuxAppUnchanged.so";
    for (const std::string& path : {changed, unchanged}) {
        std::filesystem::copy_file(QAPI_TEST_MODULE, path);
        Sign(path, "known");
    }
    LetTheFileSettle();
    const std::string cache = root / "signatures.cache";
    ASSERT_EQ(qDynamicLib_SetSignatureCache(cache.c_str()), StatusOk) << qError_Reason();
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    ASSERT_EQ(Open(changed), "");
    ASSERT_EQ(Open(unchanged), "");
    ASSERT_EQ(std::filesystem::file_size(cache), 16u + 2 * 144u) << "both kept";
    struct stat before {};
    ASSERT_EQ(stat(changed.c_str(), &before), 0);

    // The image's blocks, which hold a file's data whole.
    constexpr std::size_t blockSize = 4096;
    const std::size_t code = CodeOffset();
    std::vector<char> block = qapitest::ReadFile(changed);
    block.resize(code / blockSize * blockSize + blockSize);
    block.erase(block.begin(), block.end() - blockSize);
    card->Unmount();
    card->FlipWhereTheBlockIs(block, code % blockSize);
    ASSERT_TRUE(card->Mount(mounted));
    struct stat after {};
    ASSERT_EQ(stat(changed.c_str(), &after), 0);
    ASSERT_TRUE(qapi::FileStamp::Of(before) == qapi::FileStamp::Of(after)) << "the file must look unchanged";

    unsetenv(ranMark);
    EXPECT_EQ(Open(changed), "StatusUnsigned: " + changed +
                                 ": the digest does not match the signed one: its bytes changed after signing");
    EXPECT_EQ(getenv(ranMark), nullptr);
    EXPECT_EQ(Open(unchanged), "") << "checked in full again";
    // The next process reads what this one kept, and takes the same view.
    ASSERT_EQ(qDynamicLib_SetSignatureCache(cache.c_str()), StatusOk);
    EXPECT_THAT(Open(changed), HasSubstr("the digest does not match the signed one"));
}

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
    EXPECT_EQ(qDynamicLib_Check(origin.c_str()), StatusUntrusted) << "the check without opening says what a load does";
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
        // An exchange in one step, where the file system has it: three
        // renames leave the path missing a third of the time, and a flipper
        // descheduled there on a busy machine makes every attempt miss.
        for (;;) {
            if (renameat2(AT_FDCWD, plugin.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) {
                continue;
            }
            if (errno != EINVAL || rename(plugin.c_str(), spare.c_str()) != 0 ||
                rename(other.c_str(), plugin.c_str()) != 0 || rename(spare.c_str(), other.c_str()) != 0) {
                _exit(4);
            }
        }
    }
    int opened = 0;
    int unsignedRuns = 0;
    // At least 300 attempts, and more until the signed file has loaded once,
    // within a bound: a flipper descheduled for long leaves one file there.
    for (int attempt = 0; attempt < 300 || (opened == 0 && attempt < 30000); ++attempt) {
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
    // The directory the module's run path names is fixed and shared, and
    // ctest runs each test in a process of its own, side by side: one at a
    // time holds it.
    void SetUp() override {
        routeLock_ = qapi::Descriptor(open((std::string(QAPI_TEST_ROUTES) + "/signed.lock").c_str(),
                                           O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(routeLock_.IsOpen() && flock(routeLock_.Get(), LOCK_EX) == 0) << std::strerror(errno);
        SignatureTest::SetUp();
    }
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
    static constexpr const char* impostorMark = "QAPI_TEST_IMPOSTOR_RAN";
    static constexpr uid_t otherUser = 54321;

private:
    qapi::Descriptor routeLock_;  // released as the test ends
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

// With the trust check off, the library the policy judged is the one the
// module gets: it is loaded from a sealed copy of what was judged, so that
// one another user puts in its place between the checks and dlopen (the
// open hook runs between the two) never runs.
TEST_F(SignedDependencyTable, WithTheTrustCheckOffALibrarySwappedAfterItsCheckNeverRuns) {
    ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
    qDynamicLib_SetTrustCheck(0);
    const std::string module =
        AbsoluteRoute([&](const std::string& path) { PlaceAs(otherUser, Library("known"), path); }, 0777);
    struct Swap {
        std::string impostor;
        std::string library;
    } swap{signedRoute + "/impostor.so", signedRoute + "/" + dependency};
    // Opens `opened` with the impostor put in the library's place by the hook.
    const auto openSwapped = [&](const std::string& opened) {
        PlaceAs(otherUser, QAPI_TEST_IMPOSTOR, swap.impostor);
        qDynamicLib_SetOpenHook(
            [](void* context) {
                auto* files = static_cast<Swap*>(context);
                std::filesystem::rename(files->impostor, files->library);
            },
            &swap);
        unsetenv(dependencyMark);
        unsetenv(impostorMark);
        const std::string result = Open(opened);
        qDynamicLib_SetOpenHook(nullptr, nullptr);
        return result;
    };
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);
    EXPECT_EQ(openSwapped(module), "");
    EXPECT_NE(getenv(dependencyMark), nullptr) << "the signed library did not run";
    EXPECT_EQ(getenv(impostorMark), nullptr) << "the library swapped in after the checks ran";

    // Loaded again, from the file now there, which is unsigned.
    EXPECT_THAT(Open(module), testing::StartsWith("StatusUnsigned: " + module + " needs " + dependency));
    EXPECT_EQ(getenv(impostorMark), nullptr);

    // Through a library between, which needs the swapped one: both copies
    // are loaded, the needed one first.
    const std::string chained = signedRoute + "/libqApiTrustChainedSigned.so";
    const std::string library = Library("known");
    PlaceAs(otherUser, library, swap.library);
    const std::string chainedSource = root / "chained-signed";
    std::filesystem::copy_file(QAPI_TEST_CHAINED_SIGNED, chainedSource);
    Sign(chainedSource, "known");
    PlaceAs(otherUser, chainedSource, chained);
    const std::string through = root / "RuxAppChainedSigned.so";
    std::filesystem::copy_file(QAPI_TEST_ROUTE_CHAINED_SIGNED, through);
    Sign(through, "known");
    EXPECT_EQ(openSwapped(through), "");
    EXPECT_NE(getenv(dependencyMark), nullptr) << "the signed library did not run";
    EXPECT_EQ(getenv(impostorMark), nullptr) << "the library swapped in after the checks ran";
}

// A copy is found for a need only by its DT_SONAME, so a library whose
// DT_SONAME is not the name the module needs is refused when a copy would
// be loaded, and loads with the trust check on.
TEST_F(SignedDependencyTable, ALibraryACopyCannotStandInForIsRefusedWithTheTrustCheckOff) {
    ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
    const std::string renamed = root / "library-renamed";
    std::filesystem::copy_file(QAPI_TEST_OTHER_NAME, renamed);
    Sign(renamed, "known");
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk);

    qDynamicLib_SetTrustCheck(0);
    const std::string module = AbsoluteRoute([&](const std::string& path) { PlaceAs(otherUser, renamed, path); }, 0777);
    unsetenv(dependencyMark);
    const std::string refusal =
        module + " needs " + dependency + ", which the dynamic linker finds at " + signedRoute + "/" + dependency +
        " (DT_RUNPATH of " + module + "): its DT_SONAME " + dependency + ".2 is not " + dependency +
        ", and a copy loaded in its place is found for the need only by that name; and the library could be changed "
        "by others between its check and its opening. Fix: turn the trust check on for a directory only root or "
        "this user can change, or link against it by its DT_SONAME " + dependency + ".2";
    EXPECT_EQ(Open(module), "StatusUntrusted: " + refusal);
    EXPECT_EQ(getenv(dependencyMark), nullptr);
    EXPECT_EQ(qDynamicLib_Check(module.c_str()), StatusUntrusted);
    EXPECT_EQ(std::string(qError_Reason()), refusal) << "the check without opening says what a load does";

    qDynamicLib_SetTrustCheck(1);
    AbsoluteRoute([&](const std::string& path) { PlaceAs(0, renamed, path); }, 0755);
    EXPECT_EQ(Open(module), "");
    EXPECT_NE(getenv(dependencyMark), nullptr);

    // Which of two files the linker maps depends on the processor: the one
    // in the directory for its capabilities, where it has them.
    qDynamicLib_SetTrustCheck(0);
    AbsoluteRoute([&](const std::string& path) { PlaceAs(otherUser, Library("known"), path); }, 0777);
    std::string capability = signedRoute;
    for (const std::string& part :
         {qapi::modulesearch::ThisProcess(qapi::hostMachine, nullptr).capabilities.at(0)}) {
        capability += "/" + part;
    }
    std::filesystem::create_directories(capability);
    PlaceAs(0, Library("known"), capability + "/" + dependency);
    unsetenv(dependencyMark);
    EXPECT_THAT(Open(module), testing::StartsWith("StatusUntrusted: " + module + " needs " + dependency +
                                                  ", which the dynamic linker may take from " + capability + "/" +
                                                  dependency));
    EXPECT_EQ(getenv(dependencyMark), nullptr);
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
