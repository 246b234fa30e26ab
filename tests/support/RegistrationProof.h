/*
 * Builds tokens of three base64url parts joined by dots: header, payload and signature. The
 * constructor makes a fresh key pair, and a proof verifies only against the public key taken from
 * the same signer object. Time is the value given at construction, not the clock, while the
 * subject and email are read when a payload is built, so changes to them must come before that
 * call.
 */
#pragma once
// An Ed25519 key that signs local-account registration proofs as the online sign-in would, and the
// "server.auth.offline_registration_keys" entry that makes a server trust it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "api/auth/OfflineAuth.h"

namespace korvtest {

class RegistrationProofSigner {
public:
    // Proofs are issued 10 s before `nowSeconds` and expire 600 s after it.
    RegistrationProofSigner(std::string kid, std::int64_t nowSeconds) : kid_(std::move(kid)), now_(nowSeconds) {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~RegistrationProofSigner() { EVP_PKEY_free(key_); }
    // The signer owns its key; a copy would free the same pointer twice.
    RegistrationProofSigner(const RegistrationProofSigner&) = delete;
    RegistrationProofSigner& operator=(const RegistrationProofSigner&) = delete;

    ks::auth::OfflineRegistrationProofVerifier::TrustedKey trusted() const {
        // A raw Ed25519 public key is 32 bytes; `size` goes in as the buffer's capacity.
        std::vector<std::uint8_t> raw(32);
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_, raw.data(), &size);
        return {kid_, raw};
    }
    // One entry of "server.auth.offline_registration_keys".
    nlohmann::json configEntry() const {
        return {{"kid", kid_}, {"publicKey", ks::auth::base64UrlEncode(trusted().publicKey)}};
    }
    static std::string segment(const nlohmann::json& value) {
        const std::string text = value.dump();
        return ks::auth::base64UrlEncode(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    std::string sign(const std::string& signedPart) const {
        std::vector<std::uint8_t> signature(64);
        std::size_t size = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // The digest stays null because Ed25519 hashes internally; it also has no update step, so
        // the whole message goes to one EVP_DigestSign call. The signature is 64 bytes.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, signature.data(), &size, reinterpret_cast<const unsigned char*>(signedPart.data()),
                       signedPart.size());
        EVP_MD_CTX_free(context);
        return ks::auth::base64UrlEncode(signature);
    }
    nlohmann::json header() const { return {{"alg", "EdDSA"}, {"typ", "KSVP"}, {"kid", kid_}}; }
    nlohmann::json payload(const std::string& jti, const std::string& provider = "password") const {
        return {{"kid", kid_}, {"aud", "korvset-offline-account"}, {"sub", subject}, {"email", email},
                {"provider", provider}, {"jti", jti}, {"iat", now_ - 10}, {"exp", now_ + 600}};
    }
    // Signs whatever JSON it is given, so a test can alter a claim and still get a matching
    // signature.
    std::string proof(const nlohmann::json& header, const nlohmann::json& payload) const {
        const std::string signedPart = segment(header) + "." + segment(payload);
        return signedPart + "." + sign(signedPart);
    }
    std::string proof(const std::string& jti, const std::string& provider = "password") const {
        return proof(header(), payload(jti, provider));
    }

    // The account the proofs vouch for.
    std::string subject = "user-1";
    // The spaces and capitals go into the payload unchanged.
    std::string email = " User@Example.com ";

private:
    std::string kid_;
    std::int64_t now_;
    // Must start null: keygen then allocates the key itself.
    EVP_PKEY* key_ = nullptr;
};

} // namespace korvtest
