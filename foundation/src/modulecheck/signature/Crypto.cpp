#include "modulecheck/signature/Crypto.h"

#include "modulecheck/signature/CryptoReserve.h"

#include "platform/FileAccess.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/macros.h>
#include <openssl/opensslv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace qapi::crypto {

const char* const libraryName = "libcrypto.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR);

// The functions, looked up by name; their types come from the headers, so a
// call through them is checked as a direct call would be.
class Library {
public:
    decltype(&CRYPTO_set_mem_functions) setAllocationFunctions = nullptr;
    decltype(&OPENSSL_init_crypto) initialise = nullptr;
    decltype(&OSSL_LIB_CTX_new) libraryContextNew = nullptr;
    decltype(&OSSL_LIB_CTX_free) libraryContextFree = nullptr;
    decltype(&EVP_MD_free) digestFree = nullptr;
    decltype(&EVP_MD_CTX_new) mdContextNew = nullptr;
    decltype(&EVP_MD_CTX_free) mdContextFree = nullptr;
    decltype(&EVP_MD_fetch) fetchDigest = nullptr;
    decltype(&EVP_DigestInit_ex) digestInit = nullptr;
    decltype(&EVP_DigestUpdate) digestUpdate = nullptr;
    decltype(&EVP_DigestFinal_ex) digestFinal = nullptr;
    decltype(&EVP_PKEY_new_raw_public_key_ex) newPublicKey = nullptr;
    decltype(&EVP_PKEY_new_raw_private_key_ex) newPrivateKey = nullptr;
    decltype(&EVP_PKEY_get_raw_public_key) rawPublicKey = nullptr;
    decltype(&EVP_PKEY_free) keyFree = nullptr;
    decltype(&EVP_DigestVerifyInit_ex) verifyInit = nullptr;
    decltype(&EVP_DigestVerify) verify = nullptr;
    decltype(&EVP_DigestSignInit_ex) signInit = nullptr;
    decltype(&EVP_DigestSign) sign = nullptr;

    // StatusNotFound naming every function that `file` lacks.
    Outcome Bind(void* handle, const std::string& file) {
        std::string missing;
        Find(handle, "EVP_MD_CTX_new", mdContextNew, missing);
        Find(handle, "EVP_MD_CTX_free", mdContextFree, missing);
        Find(handle, "EVP_MD_fetch", fetchDigest, missing);
        Find(handle, "EVP_DigestInit_ex", digestInit, missing);
        Find(handle, "EVP_DigestUpdate", digestUpdate, missing);
        Find(handle, "EVP_DigestFinal_ex", digestFinal, missing);
        Find(handle, "EVP_PKEY_new_raw_public_key_ex", newPublicKey, missing);
        Find(handle, "EVP_PKEY_new_raw_private_key_ex", newPrivateKey, missing);
        Find(handle, "EVP_PKEY_get_raw_public_key", rawPublicKey, missing);
        Find(handle, "EVP_PKEY_free", keyFree, missing);
        Find(handle, "EVP_DigestVerifyInit_ex", verifyInit, missing);
        Find(handle, "EVP_DigestVerify", verify, missing);
        Find(handle, "EVP_DigestSignInit_ex", signInit, missing);
        Find(handle, "EVP_DigestSign", sign, missing);
        Find(handle, "CRYPTO_set_mem_functions", setAllocationFunctions, missing);
        Find(handle, "OPENSSL_init_crypto", initialise, missing);
        Find(handle, "OSSL_LIB_CTX_new", libraryContextNew, missing);
        Find(handle, "OSSL_LIB_CTX_free", libraryContextFree, missing);
        Find(handle, "EVP_MD_free", digestFree, missing);
        if (!missing.empty()) {
            return Refuse(StatusNotFound, file + " lacks " + missing);
        }
        return {};
    }

    // A library context of our own, not the process's default one: what
    // libcrypto sets up in a context, it sets up once and keeps, also when
    // an allocation failed half way (a lock left null, a name table half
    // filled), so a context whose setup failed is thrown away whole and
    // made anew. Nor can the system's or the host's libcrypto
    // configuration change how a module's signature is judged.
    OSSL_LIB_CTX* context = nullptr;
    // Fetched once: a digest named anew in every hash would be looked up
    // among the providers every time, which costs more than hashing a module.
    EVP_MD* sha256 = nullptr;

    // Gives back what the context and its digest hold; the functions stay.
    void Release() noexcept {
        if (sha256 != nullptr) {
            digestFree(sha256);
            sha256 = nullptr;
        }
        if (context != nullptr) {
            libraryContextFree(context);
            context = nullptr;
        }
    }

private:
    template <typename Function>
    static void Find(void* handle, const char* name, Function& function, std::string& missing) {
        void* address = dlsym(handle, name);
        if (address == nullptr) {
            missing += missing.empty() ? name : std::string(", ") + name;
            return;
        }
        function = reinterpret_cast<Function>(address);
    }
};

namespace {

struct Loaded {
    Library library;
    std::optional<Error> failure;
    bool tried = false;
};

struct ContextFree {
    const Library* crypto;
    void operator()(EVP_MD_CTX* context) const noexcept { crypto->mdContextFree(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

struct KeyFree {
    const Library* crypto;
    void operator()(EVP_PKEY* key) const noexcept { crypto->keyFree(key); }
};
using KeyHandle = std::unique_ptr<EVP_PKEY, KeyFree>;

Context NewContext(const Library& crypto) { return Context(crypto.mdContextNew(), ContextFree{&crypto}); }

constexpr const char* keyType = "ED25519";

KeyHandle PublicKey(const Library& crypto, const signature::Key& key) {
    return KeyHandle(crypto.newPublicKey(crypto.context, keyType, nullptr, key.data(), key.size()), KeyFree{&crypto});
}

KeyHandle PrivateKey(const Library& crypto, const signature::Key& seed) {
    return KeyHandle(crypto.newPrivateKey(crypto.context, keyType, nullptr, seed.data(), seed.size()),
                     KeyFree{&crypto});
}

// SHA-256 over what `feed` hands to its callback, chunk by chunk.
template <typename Feed>
bool Digest(const Library& crypto, signature::Digest& digest, Feed&& feed) {
    const Context context = NewContext(crypto);
    if (!context || crypto.digestInit(context.get(), crypto.sha256, nullptr) != 1) {
        return false;
    }
    const bool fed = feed([&](const unsigned char* bytes, std::size_t size) {
        return crypto.digestUpdate(context.get(), bytes, size) == 1;
    });
    unsigned int length = 0;
    return fed && crypto.digestFinal(context.get(), digest.data(), &length) == 1 && length == digest.size();
}

// Words of the dynamic linker's that say it ran out of memory, for
// example "cannot allocate symbol search list", "cannot create shared
// object descriptor", or the system's "Cannot allocate memory".
bool SaysOutOfMemory(const std::string& text) {
    for (const char* words : {"allocate", "cannot create", "out of memory"}) {
        if (text.find(words) != std::string::npos) {
            return true;
        }
    }
    return false;
}

Outcome OpenFile(const Location& location, void*& handle) {
    handle = dlopen(location.file.c_str(), RTLD_NOW | RTLD_LOCAL | (location.mapped ? RTLD_NOLOAD : 0));
    if (handle != nullptr) {
        return {};
    }
    const char* said = dlerror();
    const std::string text = said != nullptr ? said : "dlopen failed";
    // Not what the file is: it was judged a moment ago. Tried again.
    return Refuse(SaysOutOfMemory(text) ? StatusOutOfMemory : StatusError,
                  "cannot load " + location.file + ": " + text);
}

// What libcrypto sets up lazily, at a primitive's first use, is set up
// here: a failure inside a module's check would be a refusal that says
// nothing true, and one inside libcrypto's one-time set-up is kept for
// good. In a context without configuration these fail only for want of
// memory.
namespace known {
// SHA-256 of "abc".
constexpr unsigned char message[] = {'a', 'b', 'c'};
constexpr signature::Digest digest = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
// The public key of the first Ed25519 test vector of RFC 8032.
constexpr signature::Key publicKey = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
}  // namespace known

bool AnswersKnownDigest(const Library& crypto) {
    signature::Digest digest{};
    return Digest(crypto, digest, [](auto&& update) { return update(known::message, sizeof known::message); }) &&
           digest == known::digest;
}

// The key type and the signature scheme, and the SHA-512 that Ed25519's
// verification fetches from the context at every call, which then finds it
// in the context's cache. A verification itself is left to the first
// check: it would cost as much as a module's.
bool PreparesEd25519(const Library& crypto) {
    EVP_MD* sha512 = crypto.fetchDigest(crypto.context, "SHA512", nullptr);
    if (sha512 == nullptr) {
        return false;
    }
    crypto.digestFree(sha512);
    const KeyHandle key = PublicKey(crypto, known::publicKey);
    const Context context = NewContext(crypto);
    return key && context &&
           crypto.verifyInit(context.get(), nullptr, nullptr, crypto.context, nullptr, key.get(), nullptr) == 1;
}

// Everything libcrypto sets up before its first check: the process-wide
// part, where its failure is seen, a context of our own, its SHA-256 with
// a known answer, and Ed25519; with the reserve behind the heap, so
// that a failure, which only memory explains, leaves nothing kept.
// On failure `library` holds no context.
Outcome SetUp(const std::string& file, Library& library) {
    if (!RouteAllocations(library.setAllocationFunctions)) {
        return Refuse(StatusOutOfMemory, "no memory to keep libqApi mapped for the calls of " + file);
    }
    const ReserveWindow reserve;
    if (!reserve.Ready()) {
        return Refuse(StatusOutOfMemory, "no memory to set up " + file);
    }
    if (library.initialise(0, nullptr) != 1) {
        return Refuse(StatusOutOfMemory, file + " could not initialise itself (out of memory?)");
    }
    if ((library.context = library.libraryContextNew()) == nullptr) {
        return Refuse(StatusOutOfMemory, file + " could not make a library context: out of memory");
    }
    library.sha256 = library.fetchDigest(library.context, "SHA2-256", nullptr);
    if (library.sha256 == nullptr || !AnswersKnownDigest(library) || !PreparesEd25519(library)) {
        library.Release();
        return Refuse(StatusOutOfMemory, file + " could not set up SHA-256 and Ed25519 (out of memory?)");
    }
    ReleaseReserve();
    return {};
}

// The library at `location`, with its functions, set up.
Outcome Open(const Location& location, Library& library) {
    void* handle = nullptr;
    if (Outcome opened = OpenFile(location, handle); !opened) {
        return opened;
    }
    Outcome ready = library.Bind(handle, location.file);
    if (ready) {
        ready = SetUp(location.file, library);
    }
    if (!ready) {
        dlclose(handle);
    }
    return ready;
}

}  // namespace

Result<Location> ByName() { return Location{libraryName, false}; }

Result<const Library*> Load(Locate locate) {
    static std::mutex mutex;
    static Loaded loaded;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!loaded.tried) {
        // Kept for the process: the functions are used from any thread at
        // any time. So is what the library is (not found, refused, lacking
        // functions); a failure that memory or a passing state explains
        // keeps nothing, and the next call tries again.
        const Result<Location> location = locate();
        Outcome opened = location ? Open(*location, loaded.library)
                                  : Outcome(Refuse(location.Status() == StatusOutOfMemory ? StatusOutOfMemory
                                                                                          : StatusNotFound,
                                                   std::string("cannot load ") + libraryName + ": " +
                                                       location.Reason()));
        if (!opened && opened.Status() != StatusNotFound) {
            loaded.library = Library();
            return opened.TakeFailure();
        }
        if (!opened) {
            loaded.failure = opened.TakeFailure();
        }
        loaded.tried = true;
    }
    if (loaded.failure) {
        return *loaded.failure;
    }
    return &loaded.library;
}

Result<signature::Digest> DigestOfFile(const Library& crypto, int descriptor, std::uint64_t size) {
    constexpr std::size_t chunkSize = 64 * 1024;
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size, chunkSize)));
    std::optional<Error> unread;
    signature::Digest digest{};
    const bool hashed = Digest(crypto, digest, [&](auto&& update) {
        std::uint64_t offset = 0;
        while (offset < size) {
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, chunk.size()));
            const ssize_t got = ReadUpTo(descriptor, chunk.data(), wanted, offset);
            if (got < 0 || static_cast<std::size_t>(got) != wanted) {
                unread = Refuse(StatusError,
                                got < 0 ? "cannot read it: " + SystemText(errno)
                                        : "the file ends at byte " +
                                              std::to_string(offset + static_cast<std::uint64_t>(got)) +
                                              ", before the signed " + std::to_string(size) + " bytes");
                return false;
            }
            if (!update(chunk.data(), wanted)) {
                return false;
            }
            offset += wanted;
        }
        return true;
    });
    if (unread) {
        return *unread;
    }
    if (!hashed) {
        return Refuse(StatusError, "libcrypto failed to hash it");
    }
    return digest;
}

signature::Digest DigestOf(const Library& crypto, const unsigned char* bytes, std::size_t size) {
    signature::Digest digest{};
    if (!Digest(crypto, digest, [&](auto&& update) { return update(bytes, size); })) {
        // Only memory exhaustion makes hashing a buffer fail.
        throw std::bad_alloc();
    }
    return digest;
}

signature::KeyId KeyIdOf(const Library& crypto, const signature::Key& publicKey) {
    return DigestOf(crypto, publicKey.data(), publicKey.size());
}

bool Verify(const Library& crypto, const signature::Key& publicKey, const signature::Record& record,
            const signature::Signature& signature) {
    const KeyHandle key = PublicKey(crypto, publicKey);
    const Context context = NewContext(crypto);
    return key && context &&
           crypto.verifyInit(context.get(), nullptr, nullptr, crypto.context, nullptr, key.get(), nullptr) == 1 &&
           crypto.verify(context.get(), signature.data(), signature.size(), record.data(), record.size()) == 1;
}

Result<signature::Signature> Sign(const Library& crypto, const signature::Key& privateKey,
                                  const signature::Record& record) {
    const KeyHandle key = PrivateKey(crypto, privateKey);
    const Context context = NewContext(crypto);
    signature::Signature signature{};
    std::size_t length = signature.size();
    if (!key || !context ||
        crypto.signInit(context.get(), nullptr, nullptr, crypto.context, nullptr, key.get(), nullptr) != 1 ||
        crypto.sign(context.get(), signature.data(), &length, record.data(), record.size()) != 1 ||
        length != signature.size()) {
        return Refuse(StatusError, "libcrypto could not sign with the key");
    }
    return signature;
}

Result<signature::Key> PublicKeyOf(const Library& crypto, const signature::Key& privateKey) {
    const KeyHandle key = PrivateKey(crypto, privateKey);
    signature::Key publicKey{};
    std::size_t length = publicKey.size();
    if (!key || crypto.rawPublicKey(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
        return Refuse(StatusError, "libcrypto could not derive the public key");
    }
    return publicKey;
}

}  // namespace qapi::crypto
