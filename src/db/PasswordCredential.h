#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

// The local user accounts as the session handling and the user-account repository exchange them. They
// hold only derived secrets (a salted password derivation, a ticket hash), yet never log them, show them
// or return them from the API.
namespace ks::auth {

// A derived password: the derivation's tag, the hash and the salt as encoded by the password functions of
// the session handling, and the iteration count. Stored as given.
struct PasswordCredential {
    std::string algorithm;
    std::string hash;
    std::string salt;
    std::int32_t iterations = 0;

    bool operator==(const PasswordCredential&) const = default;
};

// What an account registration writes.
struct UserAccountUpsert {
    std::string uid;
    std::string email;
    std::string displayName;
    std::string authProvider;
    std::optional<PasswordCredential> password; // none or an empty one (no algorithm): a stored password stays
    std::string offlineExpiresAt;
    std::string ticketHash; // empty: no ticket
    std::string ticketExpiresAt;
    std::string lastLoginAt;
    // The id (jti) of the registration proof; empty: none. A proof id is stored once: a second upsert
    // naming one that a row holds throws RegistrationProofReplayError. The ticket and last sign-in are
    // written only with a proof id.
    std::string registrationProofId;
};

// The registration proof of an upsert was used before; nothing was written.
class RegistrationProofReplayError : public std::runtime_error {
public:
    RegistrationProofReplayError() : std::runtime_error("Offline registration proof has already been used") {}
};

// A stored account. Times are texts as their writers gave them; createdAt and updatedAt are stored time
// texts of the repository.
struct UserAccountRecord {
    std::string uid;
    std::string email;
    std::string displayName;
    std::string authProvider;
    std::optional<PasswordCredential> password;
    std::string offlineExpiresAt;
    std::optional<std::string> ticketHash;
    std::string ticketExpiresAt;
    std::int32_t failedAttempts = 0;
    std::string lockoutUntil;
    std::string lastLoginAt;
    std::string createdAt;
    std::string updatedAt;
    std::string registrationProofId;
};

} // namespace ks::auth
