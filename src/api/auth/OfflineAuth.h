#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/PasswordCredential.h"

// Local accounts: password derivation, offline tickets and the check of the registration proofs that the
// online sign-in issues. Passwords, tickets, proofs, hashes and salts never reach a log line, an exception
// text or a reply (but the reply that issues a ticket).
namespace ks::auth {

inline constexpr const char* kPasswordAlgorithm = "pbkdf2-hmac-sha256";
inline constexpr std::int32_t kPasswordIterations = 600000;
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::size_t kPasswordKeyBytes = 32;
// A proof longer than this is malformed before it is decoded.
inline constexpr std::size_t kMaxRegistrationProofBytes = 8192;

// A refusal of a sign-in step; the code is for the client, the message for the user.
class OfflineAuthError : public std::runtime_error {
public:
    OfflineAuthError(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

class OfflineRateLimitedError : public std::runtime_error {
public:
    OfflineRateLimitedError(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// Standard base64 with padding.
std::string base64Encode(const std::vector<std::uint8_t>& bytes);
// Standard alphabet plus "-" and "_"; stops at the first "=", missing padding is fine; false for any
// other character.
bool base64Decode(std::string_view text, std::vector<std::uint8_t>& out);
// Unpadded base64url (A-Z a-z 0-9 - _).
std::string base64UrlEncode(const std::vector<std::uint8_t>& bytes);

// A fresh credential: 16 random salt bytes, PBKDF2-HMAC-SHA256, 600000 iterations, 32 bytes.
PasswordCredential derivePassword(const std::string& password);
// Constant time; a malformed credential costs one derivation and answers false.
bool verifyPassword(const std::string& password, const PasswordCredential& credential);
// One derivation with nothing to compare, so an unknown e-mail costs as much as a known one.
void performDummyVerify();

// 32 random bytes as unpadded base64url (43 characters).
std::string generateOpaqueTicket();
// SHA-256 of the ticket text as 64 lower-case hex digits; only this is stored.
std::string hashTicket(const std::string& ticket);

// Up to 4 failures: "" (no lock-out); 5th 60 s, 6th 120 s, 7th 240 s, 8th 480 s, then 900 s after `now`.
std::string lockoutUntilFor(std::int32_t failedAttempts, std::int64_t nowSeconds);
// UTC "%Y-%m-%dT%H:%M:%SZ".
std::string isoTimestamp(std::int64_t utcSeconds);

struct OfflineRegistrationClaims {
    std::string sub;
    std::string email; // normalised
    std::string provider;
    std::string jti;
    std::int64_t iat = 0;
    std::int64_t exp = 0;
};

// Checks a registration proof: header.payload.signature, unpadded base64url, EdDSA over the first two
// segments with a trusted key. Errors: "malformed", "unknown_key", "invalid_signature", "wrong_claims",
// "expired".
class OfflineRegistrationProofVerifier {
public:
    struct TrustedKey {
        std::string kid;
        std::vector<std::uint8_t> publicKey; // 32-byte Ed25519 key
    };
    using Result = std::variant<OfflineRegistrationClaims, std::string>;

    explicit OfflineRegistrationProofVerifier(std::vector<TrustedKey> keys) : keys_(std::move(keys)) {}
    // The keys of the setting server.auth.offline_registration_keys (array of {"kid", "publicKey":
    // base64url of the 32-byte key}); a bad entry is skipped with one warning. None configured: every
    // proof is "unknown_key".
    static OfflineRegistrationProofVerifier fromConfig(const nlohmann::json& keys);
    static OfflineRegistrationProofVerifier withConfiguredKeys();

    Result verify(std::string_view proof, std::int64_t nowSeconds) const;
    std::optional<TrustedKey> findKey(const std::string& kid) const;
    std::size_t keyCount() const { return keys_.size(); }

private:
    std::vector<TrustedKey> keys_;
};

} // namespace ks::auth
