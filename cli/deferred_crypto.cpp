// OpenSSL's digests for --hash, loaded by the first digest taken rather than
// when the command starts.
//
// libcrypto is the largest library the command would otherwise bind at start
// (thousands of symbol bindings, a millisecond and more of every run), and
// only runs that digest need it. The few entry points the digests use are
// defined here and forward to libcrypto's own, looked up on first call;
// should the library be missing, each answers as a failed call would, and
// the digest is reported as not taken. A digest function the command comes
// to call must be listed here (the link fails otherwise, naming it).
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

namespace {

static_assert(OPENSSL_VERSION_MAJOR == 3, "libcrypto.so.3 is OpenSSL 3's");

// Loaded once, by the first digest on any thread; never unloaded.
void* crypto_library() {
    static void* const handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <typename Function>
Function crypto_function(const char* name) {
    void* handle = crypto_library();
    return handle ? reinterpret_cast<Function>(::dlsym(handle, name)) : nullptr;
}

}  // namespace

// Defines name with its declared signature over the real one; failure is
// what it answers without it.
#define MAGPIE_CRYPTO(ret, name, params, args, failure)                                 \
    extern "C" ret name params {                                                        \
        static const auto real = crypto_function<decltype(&name)>(#name);               \
        if (!real) return failure;                                                      \
        return real args;                                                               \
    }

MAGPIE_CRYPTO(const EVP_MD*, EVP_md5, (void), (), nullptr)
MAGPIE_CRYPTO(const EVP_MD*, EVP_sha1, (void), (), nullptr)
MAGPIE_CRYPTO(const EVP_MD*, EVP_sha256, (void), (), nullptr)
MAGPIE_CRYPTO(const EVP_MD*, EVP_sha512, (void), (), nullptr)
MAGPIE_CRYPTO(const EVP_MD*, EVP_blake2b512, (void), (), nullptr)
MAGPIE_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
MAGPIE_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx), void())
MAGPIE_CRYPTO(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* engine), (ctx, type, engine), 0)
MAGPIE_CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t count), (ctx, data, count), 0)
MAGPIE_CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* digest, unsigned int* size),
              (ctx, digest, size), 0)
