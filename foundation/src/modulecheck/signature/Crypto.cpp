#include "modulecheck/signature/Crypto.h"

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
    decltype(&EVP_MD_CTX_new) mdContextNew = nullptr;
    decltype(&EVP_MD_CTX_free) mdContextFree = nullptr;
    decltype(&EVP_MD_fetch) fetchDigest = nullptr;
    decltype(&EVP_DigestInit_ex) digestInit = nullptr;
    decltype(&EVP_DigestUpdate) digestUpdate = nullptr;
    decltype(&EVP_DigestFinal_ex) digestFinal = nullptr;
    decltype(&EVP_PKEY_new_raw_public_key) newPublicKey = nullptr;
    decltype(&EVP_PKEY_new_raw_private_key) newPrivateKey = nullptr;
    decltype(&EVP_PKEY_get_raw_public_key) rawPublicKey = nullptr;
    decltype(&EVP_PKEY_free) keyFree = nullptr;
    decltype(&EVP_DigestVerifyInit) verifyInit = nullptr;
    decltype(&EVP_DigestVerify) verify = nullptr;
    decltype(&EVP_DigestSignInit) signInit = nullptr;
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
        Find(handle, "EVP_PKEY_new_raw_public_key", newPublicKey, missing);
        Find(handle, "EVP_PKEY_new_raw_private_key", newPrivateKey, missing);
        Find(handle, "EVP_PKEY_get_raw_public_key", rawPublicKey, missing);
        Find(handle, "EVP_PKEY_free", keyFree, missing);
        Find(handle, "EVP_DigestVerifyInit", verifyInit, missing);
        Find(handle, "EVP_DigestVerify", verify, missing);
        Find(handle, "EVP_DigestSignInit", signInit, missing);
        Find(handle, "EVP_DigestSign", sign, missing);
        if (!missing.empty()) {
            return Refuse(StatusNotFound, file + " lacks " + missing);
        }
        return {};
    }

    // Fetched once: a digest named anew in every hash would be looked up
    // among the providers every time, which costs more than hashing a module.
    EVP_MD* sha256 = nullptr;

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

Error CannotLoad(std::string reason) { return Refuse(StatusNotFound, std::move(reason)); }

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

KeyHandle PublicKey(const Library& crypto, const signature::Key& key) {
    return KeyHandle(crypto.newPublicKey(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), KeyFree{&crypto});
}

KeyHandle PrivateKey(const Library& crypto, const signature::Key& seed) {
    return KeyHandle(crypto.newPrivateKey(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), KeyFree{&crypto});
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

// The library at `location`, with its functions and its SHA-256.
Outcome Open(const Location& location, Library& library) {
    void* handle = dlopen(location.file.c_str(), RTLD_NOW | RTLD_LOCAL | (location.mapped ? RTLD_NOLOAD : 0));
    if (handle == nullptr) {
        const char* text = dlerror();
        return CannotLoad("cannot load " + location.file + ": " + (text != nullptr ? text : "dlopen failed"));
    }
    if (Outcome bound = library.Bind(handle, location.file); !bound) {
        return bound;
    }
    // Its first initialisation runs here, where a failure is seen and can
    // be tried again, not lazily inside the first check. It fails only for
    // want of memory or of its own configuration file's contents.
    using Initialise = int (*)(std::uint64_t, const void*);
    const auto initialise = reinterpret_cast<Initialise>(dlsym(handle, "OPENSSL_init_crypto"));
    if (initialise == nullptr) {
        return CannotLoad(location.file + " lacks OPENSSL_init_crypto");
    }
    if (initialise(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1) {
        return Refuse(StatusOutOfMemory, location.file + " could not initialise itself (out of memory?)");
    }
    if ((library.sha256 = library.fetchDigest(nullptr, "SHA2-256", nullptr)) == nullptr) {
        // Also what a fetch that ran out of memory gives: tried again.
        return Refuse(StatusOutOfMemory, location.file + " offers no SHA-256 (or ran out of memory finding it)");
    }
    return {};
}

}  // namespace

Result<Location> ByName() { return Location{libraryName, false}; }

Result<const Library*> Load(Locate locate) {
    static std::mutex mutex;
    static Loaded loaded;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!loaded.tried) {
        // Kept for the process: the functions are used from any thread at
        // any time. A search or an open that runs out of memory keeps
        // nothing, and the next call tries again.
        const Result<Location> location = locate();
        Outcome opened = location ? Open(*location, loaded.library)
                                  : Outcome(CannotLoad(std::string("cannot load ") + libraryName + ": " +
                                                       location.Reason()));
        if (!opened && opened.Status() == StatusOutOfMemory) {
            // Nothing kept: memory may be back at the next call.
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
    return key && context && crypto.verifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           crypto.verify(context.get(), signature.data(), signature.size(), record.data(), record.size()) == 1;
}

Result<signature::Signature> Sign(const Library& crypto, const signature::Key& privateKey,
                                  const signature::Record& record) {
    const KeyHandle key = PrivateKey(crypto, privateKey);
    const Context context = NewContext(crypto);
    signature::Signature signature{};
    std::size_t length = signature.size();
    if (!key || !context || crypto.signInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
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
