#include "signet/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

namespace signet {
namespace {

// libcrypto treats a null key pointer as "keep the previous key"; an empty key must still be a key.
constexpr std::uint8_t EMPTY_KEY[1] = {0};

const std::uint8_t* key_pointer(Bytes key) { return key.empty() ? EMPTY_KEY : key.data(); }

struct MacDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC* hmac_algorithm() {
    // Fetched once per process (the fetch is the expensive part of a one-shot HMAC) and never freed, so
    // that threads still running during exit never see it go away.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    return mac;
}

// One keyless HMAC-SHA256 template per thread with its digest already set. Each computation works on a
// copy that is freed (and so cleansed) at once, so no keyed state outlives the call.
EVP_MAC_CTX* thread_hmac_template() {
    thread_local std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx = [] {
        std::unique_ptr<EVP_MAC_CTX, MacDeleter> made;
        EVP_MAC* mac = hmac_algorithm();
        if (!mac) return made;
        made.reset(EVP_MAC_CTX_new(mac));
        if (!made) return made;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(made.get(), params) != 1) made.reset();
        return made;
    }();
    return ctx.get();
}

}  // namespace

void sha256(Bytes data, Digest32& out) {
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        out.fill(0);
    }
}

bool hmac_sha256(Bytes key, std::span<const Bytes> pieces, Digest32& out) {
    EVP_MAC_CTX* templ = thread_hmac_template();
    const std::unique_ptr<EVP_MAC_CTX, MacDeleter> owned(templ ? EVP_MAC_CTX_dup(templ) : nullptr);
    EVP_MAC_CTX* ctx = owned.get();
    bool ok = ctx && EVP_MAC_init(ctx, key_pointer(key), key.size(), nullptr) == 1;
    for (const Bytes& piece : pieces) {
        if (!ok) break;
        if (!piece.empty()) ok = EVP_MAC_update(ctx, piece.data(), piece.size()) == 1;
    }
    std::size_t length = 0;
    ok = ok && EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == out.size();
    if (!ok) out.fill(0);
    return ok;
}

bool hmac_sha256(Bytes key, Bytes data, Digest32& out) {
    const Bytes pieces[] = {data};
    return hmac_sha256(key, pieces, out);
}

bool hkdf_expand_32(Bytes prk, Bytes info, Digest32& out) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (!kdf) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key_pointer(prk)),
                                          prk.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(key_pointer(info)),
                                          info.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) out.fill(0);
    return ok;
}

bool pbkdf2_hmac_sha256(Bytes password, Bytes salt, std::uint32_t iterations, std::span<std::uint8_t> out) {
    if (iterations == 0 || out.empty() || iterations > 0x7FFFFFFF || out.size() > 0x7FFFFFFF ||
        password.size() > 0x7FFFFFFF || salt.size() > 0x7FFFFFFF) {
        return false;
    }
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key_pointer(password)), static_cast<int>(password.size()),
                             key_pointer(salt), static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

bool constant_time_equal(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace signet
