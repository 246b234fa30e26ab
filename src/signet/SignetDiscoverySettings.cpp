// The discovery configuration built from the stored Sig-Net settings and the credential store, and the
// typed field readers of a protocol's settings object.
#include <limits>

#include "devicemodel/SettingsDocument.h"
#include "signet/KeyDerivation.h"
#include "signet/SettingsSupport.h"
#include "signet/SignetCredentialStore.h"
#include "signet/SignetDiscoveryConfig.h"
#include "signet/SignetSettingsHelpers.h"

namespace ks::settings {

using namespace signet_detail;

namespace {

const json* protocolField(const json& settings, UnifiedDevice::Protocol protocol, std::string_view key) {
    const json* object = findProtocolSettings(settings, protocol);
    if (object == nullptr) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// The role key of `k0`, through array copies that are wiped again.
bool deriveRoleKey(const signet::SecretKey32& k0, signet::KeyRole role, signet::SecretKey32& out) {
    signet::Key32 root{};
    signet::Key32 derived{};
    std::copy(k0.bytes().begin(), k0.bytes().end(), root.begin());
    const bool ok = signet::derive_role_key(root, role, derived);
    if (ok) out.assign(derived);
    signet::secure_wipe(root);
    signet::secure_wipe(derived);
    return ok;
}

}  // namespace

std::uint32_t extractProtocolUintField(const json& settings, UnifiedDevice::Protocol protocol, std::string_view key,
                                       std::uint32_t fallback) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    const json* value = protocolField(settings, protocol, key);
    if (value == nullptr) return fallback;
    // Never cut to 32 bits: a value out of range is no value.
    if (value->is_number_unsigned()) {
        const std::uint64_t number = value->get<std::uint64_t>();
        return number <= kMax ? static_cast<std::uint32_t>(number) : fallback;
    }
    if (value->is_number_integer()) {
        const std::int64_t number = value->get<std::int64_t>();
        return number >= 0 && static_cast<std::uint64_t>(number) <= kMax ? static_cast<std::uint32_t>(number) : fallback;
    }
    return fallback;
}

std::string extractProtocolStringField(const json& settings, UnifiedDevice::Protocol protocol, std::string_view key,
                                       const std::string& fallback) {
    const json* value = protocolField(settings, protocol, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

bool extractProtocolBoolField(const json& settings, UnifiedDevice::Protocol protocol, std::string_view key,
                              bool fallback) {
    const json* value = protocolField(settings, protocol, key);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::shared_ptr<const NXSignetDiscoveryConfig> extractSignetDiscoveryConfig(
    const json& settings, const ks::signet_credentials::ISignetCredentialStore* store) {
    constexpr auto kSignet = UnifiedDevice::SIGNET;
    const std::string tuidText = extractProtocolStringField(settings, kSignet, "managerTuidHex", "");
    if (tuidText.empty()) return nullptr;
    auto config = std::make_shared<NXSignetDiscoveryConfig>();
    if (!parseHexBytes(tuidText, config->managerTuid)) return nullptr;
    config->scope = extractProtocolStringField(settings, kSignet, "scope", kDefaultScope);
    config->managerSessionId = extractProtocolUintField(settings, kSignet, kManagerSessionId, 1);
    config->manufacturerCode =
        static_cast<std::uint16_t>(extractProtocolUintField(settings, kSignet, "manufacturerCode", 0) & 0xFFFFu);
    config->productVariantId = 1;
    config->signedDebugWarningsEnabled = extractProtocolBoolField(settings, kSignet, "signedDebugWarningsEnabled", false);
    config->securityMode = extractProtocolStringField(settings, kSignet, kSecurityMode, "secure") == "open" ? 1 : 0;

    if (const json* object = findProtocolSettings(settings, kSignet)) {
        config->scopes = extractSignetScopesFromObject(*object);
        if (auto keySets = object->find(kKeySets); keySets != object->end() && keySets->is_array()) {
            for (const json& element : *keySets) {
                if (!element.is_object()) continue;
                NXSignetDiscoveryKeySet keySet;
                keySet.id = keySetIdOrDefault(element);
                const auto name = element.find(kKeySetName);
                keySet.name = name != element.end() && name->is_string() ? name->get<std::string>()
                              : keySet.id == kDefaultKeySetId             ? std::string(kDefaultKeySetName)
                                                                          : keySet.id;
                if (!keySetK0(element, store, keySet.k0) ||
                    !deriveRoleKey(keySet.k0, signet::KeyRole::ManagerGlobal, keySet.managerGlobalKey) ||
                    !deriveRoleKey(keySet.k0, signet::KeyRole::Citizen, keySet.citizenKey)) {
                    continue;
                }
                config->keySets.push_back(std::move(keySet));
            }
        }
    }
    if (config->scopes.empty()) config->scopes.push_back(config->scope);
    config->scope = config->scopes.front();
    if (!config->keySets.empty()) {
        const NXSignetDiscoveryKeySet& first = config->keySets.front();
        config->k0 = first.k0;
        config->managerGlobalKey = first.managerGlobalKey;
        config->citizenKey = first.citizenKey;
    }
    return config;
}

std::vector<std::pair<std::string, std::string>> unusableSignetKeySets(
    const json& settings, const ks::signet_credentials::ISignetCredentialStore* store) {
    std::vector<std::pair<std::string, std::string>> unusable;
    const json* object = findProtocolSettings(settings, UnifiedDevice::SIGNET);
    if (object == nullptr) return unusable;
    const auto keySets = object->find(kKeySets);
    if (keySets == object->end() || !keySets->is_array()) return unusable;
    for (const json& element : *keySets) {
        if (!hasCompleteKeySet(element)) continue;
        if (auto hex = element.find(kK0Hex); hex != element.end() && isK0HexValue(*hex)) continue;
        std::string reason;
        if (store == nullptr) {
            reason = "Sig-Net credential store is unavailable";
        } else {
            const ks::signet_credentials::LoadResult loaded = store->load(credentialReferenceOf(element));
            if (loaded.code == ks::signet_credentials::CredentialStatusCode::NotFound) {
                reason = "Sig-Net credential is missing";
            } else if (loaded.code != ks::signet_credentials::CredentialStatusCode::Ok) {
                reason = loaded.message;
            } else if (loaded.bytes.size() != signet::SecretKey32::kSize) {
                reason = "Sig-Net credential is not a 32-byte K0";
            }
        }
        if (!reason.empty()) unusable.emplace_back(keySetIdOrDefault(element), std::move(reason));
    }
    return unusable;
}

bool hasSignetDiscoveryKeys(const json& settings, const ks::signet_credentials::ISignetCredentialStore* store) {
    const auto config = extractSignetDiscoveryConfig(settings, store);
    return config && !config->keySets.empty();
}

bool signetDiscoveryCanRun(const json& settings, const ks::signet_credentials::ISignetCredentialStore* store) {
    const auto config = extractSignetDiscoveryConfig(settings, store);
    return config && (config->securityMode == 1 /* open */ ||
                      !config->keySets.empty());
}

}  // namespace ks::settings
