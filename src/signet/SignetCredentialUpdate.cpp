// The credential step of a Sig-Net settings change (K0 text out of the document, into the credential
// store) with its transaction, and the client view of the Sig-Net settings.
#include <algorithm>

#include "devicemodel/SettingsDocument.h"
#include "signet/Crypto.h"
#include "signet/SettingsSupport.h"
#include "signet/SignetCredentialStore.h"
#include "signet/SignetSettingsHelpers.h"

namespace ks::settings {

using namespace signet_detail;
using ks::signet_credentials::CredentialStatusCode;

namespace {

constexpr int kReferenceAttempts = 8;

// The key-set array of the Sig-Net object, walking objects only; null when any step is missing.
json* keySetsOf(json& settings) {
    json* node = &settings;
    for (const char* key : {"server", "protocols", "signet"}) {
        if (!node->is_object()) return nullptr;
        const auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    if (!node->is_object()) return nullptr;
    const auto keySets = node->find(kKeySets);
    return keySets != node->end() && keySets->is_array() ? &*keySets : nullptr;
}

// The non-empty references of the key-set objects, in stored order, once each.
std::vector<std::string> credentialReferences(const json& settings) {
    std::vector<std::string> references;
    const json* object = findProtocolSettings(settings, UnifiedDevice::SIGNET);
    if (object == nullptr) return references;
    const auto keySets = object->find(kKeySets);
    if (keySets == object->end() || !keySets->is_array()) return references;
    for (const json& element : *keySets) {
        if (!element.is_object()) continue;
        std::string reference = credentialReferenceOf(element);
        if (!reference.empty() && std::find(references.begin(), references.end(), reference) == references.end()) {
            references.push_back(std::move(reference));
        }
    }
    return references;
}

// Stores the K0 of one key set under a fresh reference and puts the reference in its place.
bool storeKeySetK0(json& element, ks::signet_credentials::ISignetCredentialStore& store,
                   SignetCredentialUpdate& update, std::string& error) {
    signet::SecretKey32 k0;
    parseHexBytes(element[kK0Hex].get_ref<const std::string&>(), k0.mutableBytes());
    for (int attempt = 0; attempt < kReferenceAttempts; ++attempt) {
        std::optional<std::string> reference = ks::signet_credentials::generateCredentialReference();
        if (!reference) {
            error = "Sig-Net credential reference could not be generated securely";
            return false;
        }
        const ks::signet_credentials::CredentialStatus stored = store.store(*reference, k0.bytes());
        if (stored.code == CredentialStatusCode::Ok) {
            update.addStaged(*reference);
            element[kCredentialReference] = std::move(*reference);
            eraseSecretMember(element, kK0Hex);
            return true;
        }
        if (stored.code != CredentialStatusCode::AlreadyExists) {
            if (stored.code == CredentialStatusCode::Damaged) update.storeDamaged = true;
            error = stored.message.empty() ? "Sig-Net credential could not be encrypted" : stored.message;
            return false;
        }
    }
    error = "Sig-Net credential reference collision limit reached";
    return false;
}

// One entry of the metadata's key-set list.
json keySetEntry(const json& keySet, const ks::signet_credentials::ISignetCredentialStore* store) {
    const auto text = [&keySet](const char* key, const char* fallback) {
        const auto it = keySet.find(key);
        return it != keySet.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    signet::SecretKey32 k0;
    const bool hasK0 = keySetK0(keySet, store, k0);
    return json{{"id", keySetIdOrDefault(keySet)},
                {"name", text(kKeySetName, kDefaultKeySetName)},
                {"hasK0", hasK0},
                {"hasManagerGlobalKey", hasK0},
                {"hasCitizenKey", hasK0},
                {kK0SetAt, text(kK0SetAt, "")},
                {kManagerGlobalKeySetAt, text(kManagerGlobalKeySetAt, "")},
                {kCitizenKeySetAt, text(kCitizenKeySetAt, "")}};
}

}  // namespace

// ---- the transaction ---------------------------------------------------------------------------------

SignetCredentialUpdate::~SignetCredentialUpdate() {
    if (committed_ || store_ == nullptr) return;
    for (const std::string& reference : staged) {
        try {
            store_->erase(reference);
        } catch (...) {
            // A rollback never throws out of a destructor; the credential stays for a later cleanup.
        }
    }
}

void SignetCredentialUpdate::addStaged(std::string reference) { staged.push_back(std::move(reference)); }

void SignetCredentialUpdate::addObsolete(std::string reference) {
    if (std::find(obsolete.begin(), obsolete.end(), reference) == obsolete.end()) obsolete.push_back(std::move(reference));
}

std::vector<std::string> SignetCredentialUpdate::commit() {
    committed_ = true;
    std::vector<std::string> failed;
    if (store_ == nullptr) return failed;
    for (const std::string& reference : obsolete) {
        const CredentialStatusCode code = store_->erase(reference).code;
        if (code != CredentialStatusCode::Ok && code != CredentialStatusCode::NotFound) failed.push_back(reference);
    }
    return failed;
}

bool prepareSignetCredentialUpdate(const json& previous, json& next,
                                   ks::signet_credentials::ISignetCredentialStore* store,
                                   SignetCredentialUpdate& update, std::string& error) {
    if (json* keySets = keySetsOf(next)) {
        for (json& element : *keySets) {
            if (!element.is_object()) continue;
            const auto hex = element.find(kK0Hex);
            if (hex == element.end() || !isK0HexValue(*hex)) continue;
            if (store == nullptr) {
                // A root key is never kept in the settings in the clear.
                error = "Sig-Net credential store is unavailable";
                return false;
            }
            if (!storeKeySetK0(element, *store, update, error)) return false;
        }
    }
    const std::vector<std::string> kept = credentialReferences(next);
    for (std::string& reference : credentialReferences(previous)) {
        if (std::find(kept.begin(), kept.end(), reference) == kept.end()) update.addObsolete(std::move(reference));
    }
    return true;
}

// ---- the client view ---------------------------------------------------------------------------------

json buildSignetMetadata(const json& settings, const ks::signet_credentials::ISignetCredentialStore* store) {
    const std::string storedScope = extractProtocolStringField(settings, UnifiedDevice::SIGNET, "scope", kDefaultScope);
    std::vector<std::string> scopes{storedScope};
    json entries = json::array();
    bool signedDebugWarnings = false;
    std::string securityMode = "secure";
    if (const json* object = findProtocolSettings(settings, UnifiedDevice::SIGNET)) {
        scopes = extractSignetScopesFromObject(*object);
        if (auto keySets = object->find(kKeySets); keySets != object->end() && keySets->is_array()) {
            for (const json& element : *keySets) {
                if (hasCompleteKeySet(element)) entries.push_back(keySetEntry(element, store));
            }
        }
        if (auto flag = object->find("signedDebugWarningsEnabled"); flag != object->end() && flag->is_boolean()) {
            signedDebugWarnings = flag->get<bool>();
        }
        if (auto mode = object->find(kSecurityMode); mode != object->end() && *mode == "open") securityMode = "open";
    }
    const json first = entries.empty() ? json::object() : entries.front();
    const auto firstText = [&first](const char* key) { return first.value(key, std::string()); };
    return json{{"scope", scopes.empty() ? storedScope : scopes.front()},
                {"scopes", scopes},
                {"managerTuidHex", extractProtocolStringField(settings, UnifiedDevice::SIGNET, "managerTuidHex", "")},
                {"manufacturerCode",
                 extractProtocolUintField(settings, UnifiedDevice::SIGNET, "manufacturerCode", 0) & 0xFFFFu},
                {"productVariantId", 1},
                {"keySets", entries},
                {"hasK0", first.value("hasK0", false)},
                {"hasManagerGlobalKey", !entries.empty()},
                {"hasCitizenKey", !entries.empty()},
                {kK0SetAt, firstText(kK0SetAt)},
                {kManagerGlobalKeySetAt, firstText(kManagerGlobalKeySetAt)},
                {kCitizenKeySetAt, firstText(kCitizenKeySetAt)},
                {"signedDebugWarningsEnabled", signedDebugWarnings},
                {kSecurityMode, securityMode}};
}

}  // namespace ks::settings
