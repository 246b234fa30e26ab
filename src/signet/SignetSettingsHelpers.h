#pragma once
// Helpers shared by the Sig-Net settings files (normalisation, credential step and metadata, discovery
// configuration); not for other areas. Each works on the nlohmann/json value of the Sig-Net object or of
// one key set in it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "signet/SecretKey.h"

namespace ks::signet_credentials {
class ISignetCredentialStore;
}

namespace ks::settings::signet_detail {

using nlohmann::json;

inline constexpr std::size_t kMaxScopeLength = 32;
inline constexpr const char* kDefaultScope = "local";
inline constexpr const char* kDefaultKeySetId = "default";
inline constexpr const char* kDefaultKeySetName = "Default";

// The scope when it is 1..32 ASCII letters, digits, '-', '.', '_' or '~' (unchanged), else empty.
std::string normalizeScope(std::string_view text);
// The valid scopes of "scopes" (in order, once each), then "scope" when valid and new; ["local"] when
// nothing remains. Never throws.
std::vector<std::string> extractSignetScopesFromObject(const json& object);
// ASCII letters (lower-cased), digits, '_' and '-' of `text`, in order; "default" when none remain.
std::string sanitizeKeySetId(std::string_view text);
// The sanitised "id" of a key set; "default" when missing. Throws the JSON type error when it is not
// text (normalisation's rule). The tolerant form below reads a non-text id as missing.
std::string keySetIdOf(const json& keySet);
std::string keySetIdOrDefault(const json& keySet);

// Exactly 2 * out.size() hex digits, either case, high digit first; false (out untouched) otherwise.
bool parseHexBytes(std::string_view text, std::span<std::uint8_t> out);
std::string bytesToUpperHex(std::span<const std::uint8_t> bytes);
// Text of exactly 64 hex digits.
bool isK0HexText(std::string_view text);
bool isK0HexValue(const json& value);
// A key set is complete when its "k0Hex" is 64 hex digits or its "credentialReference" non-empty text.
bool hasCompleteKeySet(const json& keySet);
// The "credentialReference" text of a key-set object; empty when missing or not text.
std::string credentialReferenceOf(const json& keySet);

// K0 of a key set: the bytes of its 64-digit "k0Hex", or a 32-byte load of its reference from the store
// (when given). False when neither gives a K0.
bool keySetK0(const json& keySet, const ks::signet_credentials::ISignetCredentialStore* store,
              signet::SecretKey32& k0);

// Overwrites a text value in place (no-op for other types).
void wipeText(json& value) noexcept;
// Wipes the member's text, then removes the member.
void eraseSecretMember(json& object, const char* key);

}  // namespace ks::settings::signet_detail
