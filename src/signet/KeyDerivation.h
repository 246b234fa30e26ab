#pragma once
// The Sig-Net key hierarchy: a 32-byte root key K0 (configured, or derived from a passphrase with
// PBKDF2) and four 32-byte role keys derived from it with HKDF-Expand. The labels are those of the public
// Sig-Net protocol; every manager and node must use the same ones.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "signet/Types.h"

namespace signet {

enum class KeyRole : std::uint8_t {
    Sender = 0,         // level data
    Citizen = 1,        // everything a node sends
    ManagerGlobal = 2,  // polls
    ManagerLocal = 3,   // manager packets to one node; bound to that node's TUID
};

inline constexpr std::string_view K0_SALT_LABEL = "Sig-Net-K0-Salt-v1";
inline constexpr std::string_view SENDER_KEY_LABEL = "Sig-Net-Sender-v1";
inline constexpr std::string_view CITIZEN_KEY_LABEL = "Sig-Net-Citizen-v1";
inline constexpr std::string_view MANAGER_GLOBAL_KEY_LABEL = "Sig-Net-Manager-v1";
// Followed by the target node's TUID as 12 upper-case hex digits.
inline constexpr std::string_view MANAGER_LOCAL_KEY_PREFIX = "Sig-Net-Manager-v1-";
inline constexpr std::uint32_t K0_PBKDF2_ITERATIONS = 100000;

// Every rule the passphrase breaks, in a fixed order; empty when it is acceptable.
std::vector<std::string> validate_k0_passphrase(std::string_view passphrase);

// PBKDF2-HMAC-SHA256 of the passphrase with the K0 salt label and 100000 iterations. False, with `k0`
// untouched, when the passphrase breaks a rule of validate_k0_passphrase.
bool derive_k0_from_passphrase(std::string_view passphrase, Key32& k0);

// HKDF-Expand(K0, label of the role [+ TUID in hex for ManagerLocal], 32). False for an unknown role or
// ManagerLocal without a TUID.
bool derive_role_key(const Key32& k0, KeyRole role, Key32& out, const Tuid* tuid = nullptr);

}  // namespace signet
