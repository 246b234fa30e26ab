/*
 * Turns passwords into salted credentials and checks them, issues random tickets and hashes them,
 * works out lock-out times, and verifies signed registration proofs. The parts share one base64
 * codec, and the random, derivation and hash work is done by OpenSSL. Functions that create a
 * value throw when OpenSSL fails, while checks answer false or an error code. No state is kept
 * between calls except the key list that a verifier receives when it is built.
 */
#include "api/auth/OfflineAuth.h"

#include <array>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>
#include "foundation/BoundedJson.h"
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "api/auth/SessionLock.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"

namespace ks::auth {
namespace {

using json = nlohmann::json;

// A character's position is its 6-bit value, so the order here must agree with decodeChar.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and reads them as four 6-bit indexes: 4D 61 6E gives 19, 22, 5,
// 46, which is "TWFu".
std::string encode(const std::uint8_t* data, std::size_t size, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 32 bytes reserve 44 characters, exact with padding and one more
    // than needed without.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = size - i;
    // One byte left fills two characters, the second padded with zero bits: 4D becomes "TQ", or
    // "TQ==" with padding.
    if (rest == 1) {
        const std::uint32_t v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        // Two bytes left fill three characters: 4D 61 becomes "TWE", or "TWE=" with padding.
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Takes both alphabets, so a caller that accepts only one must filter the text first, as
// decodeSegment does. Any other character gives -1.
int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// A derivation into `out`; false when OpenSSL fails.
bool pbkdf2(const std::string& password, const std::uint8_t* salt, std::size_t saltSize, int iterations,
            std::array<std::uint8_t, kPasswordKeyBytes>& out) {
    // The password goes in with its length, so zero bytes inside it count. OpenSSL returns 1 on
    // success.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltSize),
                             iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

// Uses the iteration count of a fresh credential, so it takes about as long as a real check. The
// result is wiped and never compared.
void dummyDerivation() {
    std::array<std::uint8_t, kPasswordSaltBytes> salt{};
    std::array<std::uint8_t, kPasswordKeyBytes> key{};
    pbkdf2(std::string(), salt.data(), salt.size(), kPasswordIterations, key);
    OPENSSL_cleanse(key.data(), key.size());
}

// Strict unpadded base64url of a proof segment.
bool decodeSegment(std::string_view segment, std::vector<std::uint8_t>& out) {
    for (char c : segment) {
        // base64Decode would take "+" and "/" and would ignore everything after a "=", so these
        // are refused before it runs.
        if (c == '=' || c == '+' || c == '/') return false;
    }
    return base64Decode(segment, out);
}

std::optional<json> parseObject(const std::vector<std::uint8_t>& bytes) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into nullopt together with arrays, numbers and other non-objects.
    json value = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// `out` is written only on success; a missing member and one of another type both give false.
bool textMember(const json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Accepts the full signed 64-bit range, so callers must guard their own arithmetic against
// overflow, as verify does.
bool integerMember(const json& object, const char* key, std::int64_t& out) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    const auto value = ks::json::wholeNumberIn(*it, INT64_MIN, INT64_MAX);
    if (!value) return false;
    out = *value;
    return true;
}

bool verifyEd25519(const std::vector<std::uint8_t>& publicKey, std::string_view message, const std::vector<std::uint8_t>& signature) {
    // Raw Ed25519 keys have 32 bytes and signatures 64; any other length is refused before OpenSSL
    // sees it.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument must stay null, because Ed25519 does its own hashing and OpenSSL refuses
    // a separate digest for it.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Ed25519 is verified in one call over the whole message. Comparing with 1 matters, since
    // errors can be negative and would count as true in a plain test.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

} // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) { return encode(bytes.data(), bytes.size(), kAlphabet, true); }

std::string base64UrlEncode(const std::vector<std::uint8_t>& bytes) {
    return encode(bytes.data(), bytes.size(), kUrlAlphabet, false);
}

// Earlier content of `out` is lost in every case, and after a refusal it is empty.
bool base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const int value = decodeChar(c);
        if (value < 0) {
            out.clear();
            return false;
        }
        // At most 12 bits are pending here, so old bits shifted out at the top no longer matter.
        // For "TWFu" the second character completes 4D with 4 bits left, the third 61 with 2 left,
        // the fourth 6E with none.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // Leftover bits short of a byte are dropped, and empty text succeeds with no bytes, so callers
    // check the length they need.
    return true;
}

// Each call draws a new salt, so the same password gives a different hash every time. Throws when
// the random source or the derivation fails.
PasswordCredential derivePassword(const std::string& password) {
    std::vector<std::uint8_t> salt(kPasswordSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("Failed to generate a password salt");
    std::array<std::uint8_t, kPasswordKeyBytes> key{};
    if (!pbkdf2(password, salt.data(), salt.size(), kPasswordIterations, key)) {
        OPENSSL_cleanse(key.data(), key.size());
        throw std::runtime_error("PBKDF2 derivation failed");
    }
    PasswordCredential credential;
    credential.algorithm = kPasswordAlgorithm;
    credential.hash = base64Encode(std::vector<std::uint8_t>(key.begin(), key.end()));
    credential.salt = base64Encode(salt);
    // The count is stored with the hash because verifyPassword derives with the stored one;
    // credentials made with another count can still be checked.
    credential.iterations = kPasswordIterations;
    OPENSSL_cleanse(key.data(), key.size());
    return credential;
}

bool verifyPassword(const std::string& password, const PasswordCredential& credential) {
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> expected;
    // The size test on `expected` is needed for more than form: the comparison below reads
    // kPasswordKeyBytes from both buffers.
    const bool wellFormed = credential.algorithm == kPasswordAlgorithm && credential.iterations > 0 &&
                            base64Decode(credential.salt, salt) && base64Decode(credential.hash, expected) &&
                            !salt.empty() && expected.size() == kPasswordKeyBytes;
    if (!wellFormed) {
        // Without this a malformed credential would answer at once and could be told apart by its
        // timing.
        dummyDerivation();
        return false;
    }
    std::array<std::uint8_t, kPasswordKeyBytes> key{};
    const bool derived = pbkdf2(password, salt.data(), salt.size(), credential.iterations, key);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. A failed derivation gives false
    // without comparing.
    const bool equal = derived && CRYPTO_memcmp(key.data(), expected.data(), key.size()) == 0;
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(expected.data(), expected.size());
    return equal;
}

void performDummyVerify() { dummyDerivation(); }

// 32 bytes are ten groups of three plus two bytes, which gives 40 + 3 = 43 characters.
std::string generateOpaqueTicket() {
    std::vector<std::uint8_t> bytes(32);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("Failed to generate an offline ticket");
    std::string ticket = base64UrlEncode(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ticket;
}

// Hashes the ticket's characters, not the 32 bytes they encode. No salt goes in, so the same
// ticket always gives the same text and can be found by it.
std::string hashTicket(const std::string& ticket) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int size = 0;
    if (EVP_Digest(ticket.data(), ticket.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size()) {
        throw std::runtime_error("Failed to hash an offline ticket");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned char byte : digest) {
        // The high half comes first, so a byte AF is written as "af".
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

// Zero gives "1970-01-01T00:00:00Z". gmtime_r fills a local struct, so concurrent calls do not
// disturb each other.
std::string isoTimestamp(std::int64_t utcSeconds) {
    const std::time_t seconds = static_cast<std::time_t>(utcSeconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string lockoutUntilFor(std::int32_t failedAttempts, std::int64_t nowSeconds) {
    if (failedAttempts <= 4) return {};
    // The wait doubles from 60 s and stays at 900 s from the ninth failure on. A sixth failure at
    // time 1000 locks until 1120, written "1970-01-01T00:18:40Z".
    std::int64_t seconds = 900;
    switch (failedAttempts) {
    case 5: seconds = 60; break;
    case 6: seconds = 120; break;
    case 7: seconds = 240; break;
    case 8: seconds = 480; break;
    default: break;
    }
    return isoTimestamp(nowSeconds + seconds);
}

// A null setting counts as no keys and logs nothing; any other value that is not an array is
// warned about and also yields no keys.
OfflineRegistrationProofVerifier OfflineRegistrationProofVerifier::fromConfig(const json& keys) {
    std::vector<TrustedKey> trusted;
    if (keys.is_array()) {
        for (const json& entry : keys) {
            std::string kid;
            std::string publicKey;
            std::vector<std::uint8_t> bytes;
            // The order matters: the key text is decoded only once it is known to be there, and
            // its length is tested only after decoding.
            if (!entry.is_object() || !textMember(entry, "kid", kid) || kid.empty() ||
                !textMember(entry, "publicKey", publicKey) || !decodeSegment(publicKey, bytes) || bytes.size() != 32) {
                NXLOG_WARNING().message("Skipping an invalid entry of server.auth.offline_registration_keys");
                continue;
            }
            // Entries with the same kid are all kept; findKey returns the earliest, so the first
            // in the setting wins.
            trusted.push_back(TrustedKey{std::move(kid), std::move(bytes)});
        }
    } else if (!keys.is_null()) {
        NXLOG_WARNING().message("Skipping an invalid entry of server.auth.offline_registration_keys");
    }
    return OfflineRegistrationProofVerifier(std::move(trusted));
}

OfflineRegistrationProofVerifier OfflineRegistrationProofVerifier::withConfiguredKeys() {
    NXConfig* config = NXConfig::instance();
    // Without a config instance a null value is passed on, which builds a verifier with no keys.
    return fromConfig(config != nullptr ? config->getValue("server.auth.offline_registration_keys") : json());
}

// Returns a copy, so the result does not depend on the verifier staying alive.
std::optional<OfflineRegistrationProofVerifier::TrustedKey> OfflineRegistrationProofVerifier::findKey(const std::string& kid) const {
    for (const TrustedKey& key : keys_) {
        if (key.kid == kid) return key;
    }
    return std::nullopt;
}

// Runs from cheap to costly: size, segments, JSON, members, key, signature, then claims and time.
// The first failure decides the code, and what the claims say is judged only once the signature
// holds.
OfflineRegistrationProofVerifier::Result OfflineRegistrationProofVerifier::verify(std::string_view proof,
                                                                                std::int64_t nowSeconds) const {
    if (proof.size() > kMaxRegistrationProofBytes) return std::string("malformed");
    const std::size_t first = proof.find('.');
    // When there is no first dot the second search is skipped, because npos + 1 would wrap to 0
    // and start over. The next line then covers both cases.
    const std::size_t second = first == std::string_view::npos ? first : proof.find('.', first + 1);
    if (second == std::string_view::npos) return std::string("malformed");
    const std::string_view headerText = proof.substr(0, first);
    // For "aa.bb.cc" the dots are at 2 and 5, so this takes two characters from position 3, "bb".
    const std::string_view payloadText = proof.substr(first + 1, second - first - 1);
    // A third dot would land in this segment and fail to decode, so a proof has exactly three
    // segments.
    const std::string_view signatureText = proof.substr(second + 1);

    std::vector<std::uint8_t> headerBytes, payloadBytes, signature;
    if (!decodeSegment(headerText, headerBytes) || !decodeSegment(payloadText, payloadBytes) ||
        !decodeSegment(signatureText, signature)) {
        return std::string("malformed");
    }
    const std::optional<json> header = parseObject(headerBytes);
    const std::optional<json> payload = parseObject(payloadBytes);
    if (!header || !payload) return std::string("malformed");

    std::string alg, typ, headerKid, payloadKid, aud, email;
    OfflineRegistrationClaims claims;
    // Every member is required and must have the right type; additional members are ignored.
    if (!textMember(*header, "alg", alg) || !textMember(*header, "typ", typ) || !textMember(*header, "kid", headerKid) ||
        !textMember(*payload, "kid", payloadKid) || !textMember(*payload, "aud", aud) || !textMember(*payload, "sub", claims.sub) ||
        !textMember(*payload, "email", email) || !textMember(*payload, "provider", claims.provider) ||
        !textMember(*payload, "jti", claims.jti) || !integerMember(*payload, "iat", claims.iat) ||
        !integerMember(*payload, "exp", claims.exp)) {
        return std::string("malformed");
    }
    const std::optional<TrustedKey> key = findKey(headerKid);
    if (!key) return std::string("unknown_key");
    // The signature covers the text as received, header and payload with the dot between them, so
    // nothing is encoded again before the check.
    const std::string_view signedPart = proof.substr(0, second);
    // The key was looked up by the header's kid, so the payload must name the same one. The
    // algorithm is fixed: alg is only compared and never selects how to verify.
    if (alg != "EdDSA" || typ != "KSVP" || headerKid != payloadKid || !verifyEd25519(key->publicKey, signedPart, signature)) {
        return std::string("invalid_signature");
    }
    // Normalised before the empty test, so an address that normalises to nothing is refused.
    claims.email = normalizeEmail(email);
    if (aud != "korvset-offline-account" || claims.sub.empty() || claims.jti.empty() || claims.email.empty() ||
        (claims.provider != "password" && claims.provider != "google")) {
        return std::string("wrong_claims");
    }
    // Wide arithmetic: any 64-bit iat or exp is compared without overflow.
    const __int128 now = nowSeconds;
    // Allows 60 s of clock difference both ways, limits included: at 1000, iat may be up to 1060
    // and exp down to 940. A proof issued too far ahead, or with iat not below exp, is reported as
    // "expired" too.
    if (!(static_cast<__int128>(claims.iat) <= now + 60 && static_cast<__int128>(claims.exp) >= now - 60 &&
          claims.iat < claims.exp)) {
        return std::string("expired");
    }
    return claims;
}

} // namespace ks::auth
