/*
 * Seals and opens buffers with AES-256-GCM through OpenSSL's EVP interface. Both directions run
 * the same sequence on a fresh context: choose the cipher, set the nonce length, load key and
 * nonce, feed the associated data, then the text, and finish. The sequence is one short-circuit
 * chain, so the first failing step skips the rest and the outputs are wiped.
 */
#include "signet/AesGcm.h"

#include <array>
#include <climits>
#include <memory>

#include <openssl/evp.h>

#include "signet/Crypto.h"

namespace signet {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// EVP takes lengths as int; both callers test this before their casts, which could otherwise turn
// a huge size into a wrong or negative length.
bool fitsInt(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// The caller supplies the nonce and must never repeat one under the same key, since GCM's secrecy
// and authentication both depend on that.
bool aes256GcmSeal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                   std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, kGcmTagSize> tag) {
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The first init only selects the cipher, so that the nonce length is set before the second
    // init reads the nonce. A null output pointer marks the update as associated data. GCM does
    // not pad, so the update must yield every byte and the final step none; the tag exists only
    // after that final step.
    const bool ok =
        ciphertext.size() == plaintext.size() && fitsInt(aad.size()) && fitsInt(plaintext.size()) && context &&
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        (aad.empty() || EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1) &&
        EVP_EncryptUpdate(context.get(), ciphertext.data(), &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) == 1 &&
        static_cast<std::size_t>(length) == plaintext.size() &&
        EVP_EncryptFinal_ex(context.get(), ciphertext.data() + plaintext.size(), &finalLength) == 1 &&
        finalLength == 0 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1;
    // A late failure can leave ciphertext already written, so both outputs are cleared whole.
    if (!ok) {
        secure_wipe(ciphertext);
        secure_wipe(tag);
    }
    return ok;
}

bool aes256GcmOpen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                   std::span<const std::uint8_t, kGcmTagSize> tag, std::span<std::uint8_t> plaintext) {
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    std::array<std::uint8_t, kGcmTagSize> expected{};
    // The control call takes a non-const pointer, so it gets a local copy of the read-only tag.
    std::copy(tag.begin(), tag.end(), expected.begin());
    // The tag must be set before the final step, because that step does the comparison.
    const bool ok =
        ciphertext.size() == plaintext.size() && fitsInt(aad.size()) && fitsInt(ciphertext.size()) && context &&
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        (aad.empty() || EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1) &&
        EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) == 1 &&
        static_cast<std::size_t>(length) == ciphertext.size() &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), expected.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plaintext.data() + ciphertext.size(), &finalLength) == 1 && finalLength == 0;
    // The update writes plaintext before the tag has been checked; this wipe keeps unverified
    // bytes from reaching the caller.
    if (!ok) secure_wipe(plaintext);
    return ok;
}

}  // namespace signet
