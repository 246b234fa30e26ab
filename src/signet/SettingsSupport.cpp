/*
 * Provides the Sig-Net settings functions in a form without key storage: documents pass through
 * unchanged, no discovery configuration is built, and a credential update is refused with an
 * error. Only the patch check and the cleanup in SignetCredentialUpdate do real work.
 */
#include "signet/SettingsSupport.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ks::settings {

using json = nlohmann::json;

// A patch without a Sig-Net object passes, as does one whose path holds a non-object. Otherwise
// "mode" is the one key accepted: "mode" together with "scope" throws.
void requireSupportedSignetPatch(const json& patch) {
    if (!patch.is_object()) return;
    auto server = patch.find("server");
    if (server == patch.end() || !server->is_object()) return;
    auto protocols = server->find("protocols");
    if (protocols == server->end() || !protocols->is_object()) return;
    auto signet = protocols->find("signet");
    if (signet == protocols->end() || !signet->is_object()) return;
    for (auto it = signet->begin(); it != signet->end(); ++it) {
        if (it.key() != "mode") throw std::runtime_error(kSignetSettingsUnavailable);
    }
}

void normalizeSignetDiscoverySettings(json&) {}

bool normalizeSignetSettingsAtStartup(json&) { return false; }

json buildSignetMetadata(const json&, const ks::signet_credentials::ISignetCredentialStore*) {
    return json::object();
}

std::shared_ptr<const NXSignetDiscoveryConfig> extractSignetDiscoveryConfig(
    const json&, const ks::signet_credentials::ISignetCredentialStore*) {
    return nullptr;
}

bool hasSignetDiscoveryKeys(const json&, const ks::signet_credentials::ISignetCredentialStore*) { return false; }

// Rolls back on any exit without commit(), so staged credentials do not outlive a failed change.
SignetCredentialUpdate::~SignetCredentialUpdate() {
    if (committed_ || store_ == nullptr) return;
    for (const std::string& reference : staged) store_->erase(reference);
}

std::vector<std::string> SignetCredentialUpdate::commit() {
    // Set before the erasures, so the destructor keeps the staged credentials even when an
    // obsolete one cannot be erased.
    committed_ = true;
    std::vector<std::string> failed;
    if (store_ == nullptr) return failed;
    for (const std::string& reference : obsolete) {
        if (!store_->erase(reference)) failed.push_back(reference);
    }
    return failed;
}

// Leaves the document and the update untouched, so nothing is staged for the destructor to erase.
bool prepareSignetCredentialUpdate(const json&, json&, ks::signet_credentials::ISignetCredentialStore*,
                                   SignetCredentialUpdate&, std::string& error) {
    error = "Sig-Net key storage is not available in this build";
    return false;
}

} // namespace ks::settings
