#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct NXSignetDiscoveryConfig;

// The Sig-Net part of the product settings document ("server"."protocols"."signet") as the services see
// it, and the encrypted store of Sig-Net root keys.
//
// This build has no Sig-Net manager key handling yet: a settings patch may set the Sig-Net "mode" and
// nothing else of the Sig-Net object; a stored document passes unchanged (never refused, never
// rewritten); there is no metadata, no discovery configuration and no discovery key set, and preparing a
// credential update fails.
namespace ks::signet_credentials {

// The encrypted store of Sig-Net root keys, addressed by credential reference.
class ISignetCredentialStore {
public:
    virtual ~ISignetCredentialStore() = default;
    virtual bool store(const std::string& reference, const std::vector<unsigned char>& secret) = 0;
    virtual bool load(const std::string& reference, std::vector<unsigned char>& out) const = 0;
    virtual bool replace(const std::string& reference, const std::vector<unsigned char>& secret) = 0;
    virtual bool erase(const std::string& reference) = 0;
};

} // namespace ks::signet_credentials

namespace ks::settings {

// Thrown for a settings patch whose Sig-Net object holds more than "mode".
inline constexpr const char* kSignetSettingsUnavailable = "Sig-Net settings are not available in this build";

// Refuses (std::runtime_error kSignetSettingsUnavailable) a patch whose "server"."protocols"."signet"
// object holds any member but "mode".
void requireSupportedSignetPatch(const nlohmann::json& patch);

// Validates and normalises the Sig-Net object of `settings` in place; throws std::runtime_error with the
// user's message. This build leaves the document unchanged.
void normalizeSignetDiscoverySettings(nlohmann::json& settings);
// The runtime factory's start-up pass over the stored document: true when it changed it (then the caller
// stores it). This build never changes it.
bool normalizeSignetSettingsAtStartup(nlohmann::json& settings);

// The client view of the Sig-Net settings; an empty object in this build.
nlohmann::json buildSignetMetadata(const nlohmann::json& settings,
                                   const ks::signet_credentials::ISignetCredentialStore* store);
// The discovery configuration with its keys; null when the settings give none (always in this build).
std::shared_ptr<const NXSignetDiscoveryConfig> extractSignetDiscoveryConfig(
    const nlohmann::json& settings, const ks::signet_credentials::ISignetCredentialStore* store);
bool hasSignetDiscoveryKeys(const nlohmann::json& settings,
                            const ks::signet_credentials::ISignetCredentialStore* store);

// The credentials staged and made obsolete by one settings update. Ended without commit(), it erases the
// staged credentials from the store.
class SignetCredentialUpdate {
public:
    explicit SignetCredentialUpdate(ks::signet_credentials::ISignetCredentialStore* store) : store_(store) {}
    ~SignetCredentialUpdate();
    SignetCredentialUpdate(const SignetCredentialUpdate&) = delete;
    SignetCredentialUpdate& operator=(const SignetCredentialUpdate&) = delete;

    // Erases the obsolete references; returns those whose erasure failed.
    std::vector<std::string> commit();

    std::vector<std::string> staged;
    std::vector<std::string> obsolete;

private:
    ks::signet_credentials::ISignetCredentialStore* store_;
    bool committed_ = false;
};

// Moves K0 material of `next` into the store and keeps only references in `next`. False with `error`
// when that cannot be done; this build always fails.
bool prepareSignetCredentialUpdate(const nlohmann::json& previous, nlohmann::json& next,
                                   ks::signet_credentials::ISignetCredentialStore* store,
                                   SignetCredentialUpdate& update, std::string& error);

} // namespace ks::settings
