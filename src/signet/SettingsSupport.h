#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devicemodel/UnifiedDevice.h"

struct NXSignetDiscoveryConfig;

namespace ks::signet_credentials {
class ISignetCredentialStore;
}

// The Sig-Net object of the product settings document ("server"."protocols"."signet"): its normalisation
// (whenever it is written, and once per runtime start), the credential step that moves root keys (K0)
// out of it into the encrypted credential store, the client view of it, and the discovery configuration
// built from it.
//
// Normalised object: "managerTuidHex" (12 upper-case hex digits: our ESTA id, then a device id 0x80000000
// .. 0xFFFFFFEF), "manufacturerCode" (our ESTA id), "productVariantId" 1, "securityMode" "secure" | "open",
// "managerSessionId" (unsigned 0 .. 4294967295), "scopes" (never empty), "scope" (the first of them),
// "keySets" (complete key sets: "id", "name", "credentialReference" or, until the credential step,
// "k0Hex"), and keys of its own ("mode", "signedDebugWarningsEnabled", ...). A client gives a K0 at top
// level as "k0Hex" or "k0Passphrase" (with the optional "id", "name", "k0SetAt"), removes with
// "deleteKeySetId" / "deleteScope"; these request-only keys never stay in the document.
//
// Errors: normalisation throws std::runtime_error with the user's message; the other functions report
// failures as values. No key bytes reach an exception text, a log line or a client view.
// Threads: no state and no locks; callers pass their own document (or a copy).
namespace ks::settings {

// Key names of the Sig-Net object (kMode and kEnabled are devicemodel/SettingsDocument.h's).
inline constexpr const char* kK0Passphrase = "k0Passphrase";
inline constexpr const char* kK0Hex = "k0Hex";
inline constexpr const char* kKeySetId = "id";
inline constexpr const char* kKeySetName = "name";
inline constexpr const char* kKeySetDeleteId = "deleteKeySetId";
inline constexpr const char* kScopeDeleteName = "deleteScope";
inline constexpr const char* kK0SetAt = "k0SetAt";
inline constexpr const char* kManagerGlobalKeySetAt = "managerGlobalKeySetAt";
inline constexpr const char* kCitizenKeySetAt = "citizenKeySetAt";
inline constexpr const char* kCredentialReference = "credentialReference";
inline constexpr const char* kKeySets = "keySets";
inline constexpr const char* kManagerSessionId = "managerSessionId";
inline constexpr const char* kSecurityMode = "securityMode";

// The reset warning of the start-up pass.
inline constexpr const char* kSignetSettingsResetWarning = "Invalid persisted Sig-Net settings were reset to safe defaults";

// Validates and normalises the Sig-Net object in place (creating "server", "protocols" and "signet" as
// objects when missing); true when the document changed. Throws std::runtime_error with one of the
// user's messages ("Sig-Net security mode must be secure or open", "Sig-Net scope must be 1-32 URI-safe
// characters", "Sig-Net K0 must be 64 hex characters", "Sig-Net K0 passphrase must be text",
// "Sig-Net K0 passphrase invalid: <reason>", "Sig-Net K0 passphrase could not be derived", "Sig-Net
// manager TUID could not be generated securely") or the JSON library's type error for a key set whose
// "id" or "k0Hex" is not text; the steps before the failing one stay applied. A passphrase costs one
// PBKDF2 (about 50 ms): call it off the I/O thread.
bool normalizeSignetDiscoverySettings(nlohmann::json& settings);

// The runtime start's pass over the stored document: normalises, then in secure mode advances
// "managerSessionId" by one. Any failure (a normalisation error, a JSON type error, the session id at
// 4294967295: "Sig-Net manager session ID is exhausted") resets the Sig-Net object to the passive defaults
// (new TUID, secure, session id 1, scope "local", no key sets) and puts the reason into `reason` when
// given. True when the document changed (the caller then runs the credential step and stores it).
bool normalizeSignetSettingsAtStartup(nlohmann::json& settings, std::string* reason = nullptr);

// A settings patch is a merge, for the key sets too: with `merged` = `stored` merged with `patch`, puts
// every stored key set back that the patch's "keySets" left out (or all of them, when the patch dropped
// the list), merging a listed entry into the stored set of its id; entries of new ids are kept as listed.
// Only "deleteKeySetId" removes a key set (in the normalisation that follows). Throws the JSON type
// error for an id that is not text.
void keepStoredSignetKeySets(const nlohmann::json& stored, const nlohmann::json& patch, nlohmann::json& merged);
// The ids of the complete key sets of `before` that `after` no longer holds, in stored order.
std::vector<std::string> removedSignetKeySetIds(const nlohmann::json& before, const nlohmann::json& after);

// The client view of the Sig-Net settings: scope, scopes, manager TUID, manufacturer code, product
// variant, key sets with "hasK0", "hasManagerGlobalKey", "hasCitizenKey" and their change times, the
// signed-debug-warnings flag and the security mode; never a key, passphrase, reference or session id.
// A key set counts as having its K0 when its "k0Hex" is 64 hex digits or the store (may be null) loads
// exactly 32 bytes for its reference.
nlohmann::json buildSignetMetadata(const nlohmann::json& settings,
                                   const ks::signet_credentials::ISignetCredentialStore* store);

// The discovery configuration with the keys loaded from the store (may be null) and derived from them;
// null when the settings hold no parsable manager TUID. Key sets whose K0 cannot be had are left out.
// Nothing is cached: every call reads the store again.
std::shared_ptr<const NXSignetDiscoveryConfig> extractSignetDiscoveryConfig(
    const nlohmann::json& settings, const ks::signet_credentials::ISignetCredentialStore* store);
// True when the configuration above exists and has at least one usable key set.
bool hasSignetDiscoveryKeys(const nlohmann::json& settings,
                            const ks::signet_credentials::ISignetCredentialStore* store);
// Whether discovery can run on the settings: a configuration with a usable key set, or in open mode with
// none (open mode then runs with the "Open" set, signing nothing).
bool signetDiscoveryCanRun(const nlohmann::json& settings,
                           const ks::signet_credentials::ISignetCredentialStore* store);

// The complete key sets whose K0 cannot be had, as (sanitised id, reason: the store's message), in stored
// order; empty when every key set is usable. For the start-up log: the configuration itself says nothing.
std::vector<std::pair<std::string, std::string>> unusableSignetKeySets(
    const nlohmann::json& settings, const ks::signet_credentials::ISignetCredentialStore* store);

// One field of a protocol's settings object ("server"."protocols"."<key of protocol>"), or `fallback`
// when the object or the field is missing or of another type. The unsigned reader takes any
// non-negative integer up to 4294967295, and gives the fallback above it (a value is never cut to 32
// bits). They never throw.
std::uint32_t extractProtocolUintField(const nlohmann::json& settings, UnifiedDevice::Protocol protocol,
                                       std::string_view key, std::uint32_t fallback);
std::string extractProtocolStringField(const nlohmann::json& settings, UnifiedDevice::Protocol protocol,
                                       std::string_view key, const std::string& fallback);
bool extractProtocolBoolField(const nlohmann::json& settings, UnifiedDevice::Protocol protocol,
                              std::string_view key, bool fallback);

// Overwrites, in place, the text of every K0 ("k0Hex") and passphrase ("k0Passphrase") in the Sig-Net
// object of `document` (top level and key sets): for copies of a request or a document that are about to
// be dropped, so that their key text does not linger in freed memory.
void wipeSignetSecrets(nlohmann::json& document) noexcept;

// The credentials staged and made obsolete by one settings change. Ended without commit() (a failed
// credential step, a failed save, an exception), it erases the staged credentials from the store. One
// per change, on the thread that runs it.
class SignetCredentialUpdate {
public:
    // `store` is not owned; null makes commit and rollback do nothing.
    explicit SignetCredentialUpdate(ks::signet_credentials::ISignetCredentialStore* store) : store_(store) {}
    ~SignetCredentialUpdate();
    SignetCredentialUpdate(const SignetCredentialUpdate&) = delete;
    SignetCredentialUpdate& operator=(const SignetCredentialUpdate&) = delete;

    void addStaged(std::string reference);
    // Kept once, in the order of first addition.
    void addObsolete(std::string reference);
    // Marks the update committed and erases the obsolete references; returns those whose erasure failed
    // (a reference already gone is not a failure). Call it only after the settings are stored.
    std::vector<std::string> commit();
    bool committed() const { return committed_; }
    ks::signet_credentials::ISignetCredentialStore* store() const { return store_; }

    std::vector<std::string> staged;
    std::vector<std::string> obsolete;
    // The store refused a K0 because its master key is damaged while envelopes depend on it: trying
    // again cannot help (the caller says what the user can do instead).
    bool storeDamaged = false;

private:
    ks::signet_credentials::ISignetCredentialStore* store_;
    bool committed_ = false;
};

// The credential step: stores every key set's "k0Hex" of `next` (normalised) under a fresh reference,
// puts the reference in its place, and records the staged references and those of `previous` that `next`
// no longer names. False with `error` when a reference cannot be generated, the store fails (its
// message), there is no store for a K0, or eight references in a row are taken; the key sets handled
// before stay changed and their references staged. K0 bytes and hex text are wiped once handled.
bool prepareSignetCredentialUpdate(const nlohmann::json& previous, nlohmann::json& next,
                                   ks::signet_credentials::ISignetCredentialStore* store,
                                   SignetCredentialUpdate& update, std::string& error);

// The reply to a K0 the damaged key store refused: what is wrong and the two ways out.
inline constexpr const char* kSignetKeyStoreDamaged =
    "The Sig-Net key store is damaged: its master key (signet-credentials/master.key) cannot be read, and "
    "the stored Sig-Net keys depend on it. Restore that file from a backup, or delete the stored Sig-Net key "
    "sets and enter their keys again.";

} // namespace ks::settings
