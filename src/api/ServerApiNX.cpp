#include "api/ServerApiNX.h"

#include <charconv>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "api/DashboardImageStore.h"
#include "api/KaldorFirmwareArtifacts.h"
#include "api/StoredSettingsCheck.h"
#include "commands/KaldorUploadFile.h"
#include "controllers/FirmwareCatalog.h"
#include "controllers/IDeviceController.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rest/UIDevice.h"
#include "rest/model/FirmwareUpdateBatchAcceptedItem.h"
#include "rest/model/FirmwareUpdateBatchRejectedItem.h"
#include "rest/model/FirmwareUpdateBatchSkippedItem.h"
#include "db/ClientSettings.h"
#include "devicemodel/SettingsDocument.h"
#include "db/DashboardWorkspaceRepository.h"
#include "db/MetadataRepository.h"
#include "db/SettingsRepository.h"
#include "db/UserAccountRepository.h"
#include "devicemodel/INetworkManagers.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/RequestScope.h"
#include "foundation/SessionContext.h"
#include "foundation/Version.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXX86NetworkLink.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/FirmwareUpdateBatchStartResponse.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/NetworkInterfaceSetEnabledRequest.h"
#include "rest/model/OfflineAccountRegistration.h"
#include "rest/model/OfflineAccountRegistrationResponse.h"
#include "rest/model/OfflineLoginRequest.h"
#include "rest/model/OfflineResumeRequest.h"
#include "rest/model/OfflineSessionResponse.h"
#include "rest/model/ServerAuthState.h"
#include "rest/model/SessionUserUpdate.h"
#include "signet/SettingsSupport.h"
#include "telemetry/SentryUtils.h"

using json = nlohmann::json;
using namespace org::openapitools::server::model;
using ks::logging::Status;

namespace {

MessageStatusResponse reply(const std::string& status, const std::string& message) {
    MessageStatusResponse response;
    response.setStatus(status);
    response.setMessage(message);
    return response;
}

std::string currentSessionId() { return SessionContext::currentSession().sessionId(); }

// "server"."protocols"."signet" of a document when it is an object.
const json* signetObject(const json& document) {
    return ks::settings::findProtocolSettings(document, UnifiedDevice::Protocol::SIGNET);
}

bool hasCredentialReference(const json& signet) {
    if (signet.contains("credentialReference")) return true;
    auto keySets = signet.find("keySets");
    if (keySets == signet.end() || !keySets->is_array()) return false;
    for (const json& keySet : *keySets) {
        if (keySet.is_object() && keySet.contains("credentialReference")) return true;
    }
    return false;
}

// Answered as a refusal (the unsafe credential folder is the operator's to mend, and clients show this
// sentence as it is).
constexpr const char* kSignetCredentialFailure = "KorvSet could not securely save the Sig-Net keys. Please try again.";

bool isValidPollingInterval(std::int64_t seconds) {
    return seconds == 10 || seconds == 60 || seconds == 900 || seconds == 1800;
}

struct SensorPollingPlan {
    std::optional<std::chrono::seconds> interval;
    bool allowPassive = false;
};

// The sensor polling of a merged document; throws "Invalid sensor polling interval".
SensorPollingPlan sensorPollingOf(const json& document) {
    SensorPollingPlan plan;
    const json* polling = nullptr;
    if (auto server = document.find("server"); server != document.end() && server->is_object()) {
        if (auto it = server->find("sensorPolling"); it != server->end() && it->is_object()) polling = &*it;
    }
    if (polling == nullptr) return plan;
    std::string mode = "on_demand";
    if (auto it = polling->find("mode"); it != polling->end() && it->is_string()) mode = it->get<std::string>();
    if (mode != "on_demand" && mode != "onDemand") {
        std::int64_t seconds = 60;
        if (auto it = polling->find("intervalSeconds"); it != polling->end()) {
            const auto whole = ks::json::wholeNumberIn(*it, INT64_MIN, INT64_MAX);
            if (!whole) throw ks::settings::SettingsRefusedError("Invalid sensor polling interval");
            seconds = *whole;
        }
        if (!isValidPollingInterval(seconds)) throw ks::settings::SettingsRefusedError("Invalid sensor polling interval");
        plan.interval = std::chrono::seconds(seconds);
    }
    if (auto it = polling->find("allowPassiveTransport"); it != polling->end() && it->is_boolean()) plan.allowPassive = it->get<bool>();
    return plan;
}

json dashboardWorkspaceToJson(const DashboardWorkspaceRecord& record) {
    return json{{"schemaVersion", record.schemaVersion}, {"revision", record.revision}, {"dashboards", record.document}};
}

bool isNumber(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number();
}

bool isText(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

} // namespace

// Admission to the sign-in operations: one at a time, at most kMaxAuthWaiters waiting.
class AuthGate {
public:
    explicit AuthGate(ServerApiNX& api) : api_(api) {
        {
            std::lock_guard lock(api_.waitMutex_);
            if (api_.authWaiters_ > ServerApiNX::kMaxAuthWaiters) {
                throw ks::auth::OfflineRateLimitedError("too_many_attempts", "Too many attempts. Please wait a moment and try again.");
            }
            ++api_.authWaiters_;
        }
        lock_ = std::unique_lock(api_.authMutex_);
    }
    ~AuthGate() {
        lock_.unlock();
        std::lock_guard lock(api_.waitMutex_);
        --api_.authWaiters_;
    }
    AuthGate(const AuthGate&) = delete;
    AuthGate& operator=(const AuthGate&) = delete;

private:
    ServerApiNX& api_;
    std::unique_lock<std::mutex> lock_;
};

int ServerApiNX::authGateCallers() const {
    std::lock_guard lock(waitMutex_);
    return authWaiters_;
}

ServerApiNX::ServerApiNX(ISettingsRepository& settings, NXNetworkLinkManagerInterface& linkManager,
                         INetworkManagers& managers, INetworkController& networkController,
                         IDeviceController& deviceController, const FirmwareCatalog* firmwareCatalog,
                         IMetadataRepository* metadata, std::function<void()> sessionStartedHook,
                         IDashboardWorkspaceRepository* dashboardWorkspaces, std::function<void()> sessionSwitchHook,
                         std::function<bool()> keepLockPredicate)
    : settings_(settings), linkManager_(linkManager), managers_(managers), networkController_(networkController),
      deviceController_(deviceController), firmwareCatalog_(firmwareCatalog), metadata_(metadata),
      sessionStartedHook_(std::move(sessionStartedHook)), dashboardWorkspaces_(dashboardWorkspaces),
      sessionSwitchHook_(std::move(sessionSwitchHook)), keepLockPredicate_(std::move(keepLockPredicate)) {
    (void)networkController_;
    (void)deviceController_;
    (void)firmwareCatalog_;
}

ServerApiNX::~ServerApiNX() = default;

std::int64_t ServerApiNX::nowSeconds() const {
    const NXSystemTimeInterface& time = clock != nullptr ? *clock : NXSystemTimeInterface::current();
    const std::int64_t micros = time.getCurrentTimeInMicroseconds();
    return micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
}

std::int64_t ServerApiNX::monotonicMicroseconds() const {
    const NXSystemTimeInterface& time = clock != nullptr ? *clock : NXSystemTimeInterface::current();
    return time.getMonotonicTimeInMicroseconds();
}

// ----------------------------------------------------------------------------------------------------
// Settings document

bool ServerApiNX::loadKorvsetSettings(json& out) const {
    out = json::object();
    std::optional<json> value;
    const bool loaded = settings_.load(SettingsField::KorvsetSettings, value);
    if (loaded && value) {
        if (value->is_object()) {
            out = std::move(*value);
        } else {
            NXLOG_WARNING().message("Expected object for SettingsField::KorvsetSettings");
        }
    }
    return loaded;
}

bool ServerApiNX::saveKorvsetSettings(const json& doc) const { return settings_.save(SettingsField::KorvsetSettings, doc); }

json ServerApiNX::clientSettingsGet() const {
    std::optional<json> value;
    if (!settings_.load(SettingsField::KorvsetSettings, value)) value.reset();
    return ks::settings::clientSettingsFrom(value, settings_);
}

// ----------------------------------------------------------------------------------------------------
// Configuration, consent, logs

json ServerApiNX::serverConfigGet() {
    ks::logging::RequestScope scope("api.server.read", std::nullopt, "", currentSessionId());
    NXConfig* config = NXConfig::instance();
    json document = config != nullptr ? config->getFullConfig() : json::object();
    if (!document.is_object()) document = json::object();

    bool granted = false;
    int version = 0;
    if (metadata_ != nullptr) {
        IMetadataRepository::Values values;
        metadata_->getAllMetadata(values);
        if (auto it = values.find("consent_granted"); it != values.end()) granted = it->second == "true";
        if (auto it = values.find("consent_version"); it != values.end()) {
            const std::string& text = it->second;
            int parsed = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
            (void)end;
            version = error == std::errc() ? parsed : 0;
        }
    }
    SessionContext& session = SessionContext::currentSession();
    document["telemetry"] = json{{"installId", session.installId()},
                                 {"sessionId", session.sessionId()},
                                 {"variant", "korvset"},
                                 {"serverVersion", KORVSET_VERSION},
                                 {"consentGranted", granted},
                                 {"consentVersion", version},
                                 {"consentRequiredVersion", kConsentRequiredVersion},
                                 {"consentPromptRequired", version != kConsentRequiredVersion}};
    return document;
}

MessageStatusResponse ServerApiNX::setTelemetryConsent(bool granted) {
    ks::logging::RequestScope scope("api.server.telemetry_consent.update", std::nullopt, "", currentSessionId());
    NXLOG_INFO().status(Status::requested).kv("granted", granted).message("Telemetry consent update requested");
    if (metadata_ != nullptr) {
        if (!metadata_->storeMetadata(SentryUtils::consentRecord(granted, nowSeconds()))) {
            NXLOG_WARNING().status(Status::failed).message("Failed to persist telemetry consent");
        }
    }
    SentryUtils::applyConsent(granted);
    NXLOG_INFO().status(Status::succeeded).kv("granted", granted).message("Telemetry consent updated");
    return reply("ok", granted ? "Telemetry enabled" : "Telemetry disabled");
}

std::string ServerApiNX::sessionLogsGet() {
    ks::logging::RequestScope scope("api.session.read", std::nullopt, "", currentSessionId());
    const std::string path = SessionContext::currentSession().logFilePath();
    std::error_code error;
    if (path.empty() || !std::filesystem::exists(path, error)) throw std::runtime_error("Log file not found");
    return path;
}

namespace {

// One gateway of a batch on its way through the passes.
struct BatchCandidate {
    std::string deviceId;  // as sent
    ResolvedDevice device;
    kaldor_firmware::GatewayFacts facts;
};

struct PreparedBatchUpdate {
    std::string deviceId;
    ResolvedDevice device;
    std::shared_ptr<const ks::core::KaldorUploadFile> firmware;
    std::shared_ptr<const ks::core::KaldorUploadFile> web;
    bool includeFirmware = false;
};

template <class Item>
Item batchItem(const std::string& deviceId, const std::string& reason, const std::string& message) {
    Item item;
    item.setDeviceId(deviceId);
    item.setReason(reason);
    item.setMessage(message);
    return item;
}

}  // namespace

FirmwareUpdateBatchStartResponse ServerApiNX::serverKaldorFirmwareUpdateBatchPost(
    const FirmwareUpdateBatchStartRequest& request) {
    // The devices resolved below belong to the running runtime: held until the reply.
    const std::shared_ptr<void> runtimeHold = acquireRuntimeScope ? acquireRuntimeScope() : nullptr;
    const std::vector<std::string> deviceIds = request.getDeviceIds();
    if (deviceIds.empty()) throw std::runtime_error("At least one deviceId is required");
    // One request may not hold the server in its passes (and the quiet session) for an unbounded list.
    if (deviceIds.size() > kMaxBatchDeviceIds)
        throw std::runtime_error("At most " + std::to_string(kMaxBatchDeviceIds) + " deviceIds are allowed");
    if (deviceController_.isUpdateQuietModeActive())
        throw std::runtime_error("Device communication is paused for a firmware update");
    const bool onlyIfOutdated = request.onlyIfOutdatedIsSet() ? request.isOnlyIfOutdated() : true;

    std::vector<FirmwareUpdateBatchRejectedItem> rejected;
    std::vector<FirmwareUpdateBatchSkippedItem> skipped;
    std::vector<BatchCandidate> candidates;
    std::set<std::string> seen;
    const auto reject = [&rejected](const std::string& id, const char* reason, const std::string& message) {
        rejected.push_back(batchItem<FirmwareUpdateBatchRejectedItem>(id, reason, message));
    };
    for (const std::string& id : deviceIds) {
        if (!seen.insert(id).second) continue;
        if (!StringFunctions::stringToUUID(id)) {
            reject(id, "invalid_uuid", "Invalid uuid");
            continue;
        }
        ResolvedDevice device = deviceController_.resolveDevice(id);
        if (!device.unifiedDevice) {
            reject(id, "device_not_found", "Device not found");
            continue;
        }
        // A batch updates nothing that a single request could not.
        if (device.uiDevice && device.uiDevice->isReadOnly()) {
            reject(id, "read_only", "Device is in read-only mode");
            continue;
        }
        auto facts = kaldor_firmware::readGatewayFacts(device);
        if (!facts) {
            reject(id, "not_kaldor", "Device does not support Kaldor firmware update");
            continue;
        }
        if (facts->deviceType.empty()) {
            reject(id, "missing_device_type", "Device type is unavailable for firmware catalog lookup");
            continue;
        }
        candidates.push_back({id, std::move(device), std::move(*facts)});
    }

    std::vector<PreparedBatchUpdate> prepared;
    if (!candidates.empty()) {
        if (!firmwareCatalog_) throw std::runtime_error("Firmware catalog is unavailable");
        const FirmwareCatalog::State& state = firmwareCatalog_->state();
        if (!state.loaded)
            throw std::runtime_error(state.error.empty() ? "Firmware catalog is unavailable" : state.error);
    }
    for (BatchCandidate& candidate : candidates) {
        const std::string& type = candidate.facts.deviceType;
        const auto entry = firmwareCatalog_->findEntry(type);
        if (!entry) {
            reject(candidate.deviceId, "missing_catalog_entry", "No firmware catalog entry for device type '" + type + "'");
            continue;
        }
        if (!entry->firmware || !entry->web) {
            reject(candidate.deviceId, "missing_artifact", "Catalog entry is missing firmware or web artifact");
            continue;
        }
        if (!entry->firmware->exists || entry->firmware->path.empty()) {
            reject(candidate.deviceId, "missing_artifact", "Firmware binary is missing for model '" + type + "'");
            continue;
        }
        if (!entry->web->exists || entry->web->path.empty()) {
            reject(candidate.deviceId, "missing_artifact", "Web binary is missing for model '" + type + "'");
            continue;
        }
        const bool firmwareNewer =
            kaldor_firmware::hasArtifactUpdateAvailable(candidate.facts.firmwareVersion, entry->firmware->version);
        const bool webNewer = kaldor_firmware::hasArtifactUpdateAvailable(candidate.facts.webVersion, entry->web->version);
        if (onlyIfOutdated && !firmwareNewer && !webNewer) {
            skipped.push_back(batchItem<FirmwareUpdateBatchSkippedItem>(candidate.deviceId, "up_to_date",
                                                                        "Device is already up to date"));
            continue;
        }
        // The images stay on disk: every gateway's upload streams them from the catalogue's files.
        auto firmware = kaldor_firmware::openCatalogueArtifact(entry->firmware->path);
        if (!firmware) {
            reject(candidate.deviceId, "unreadable_artifact", "Firmware file could not be read: " + entry->firmware->path);
            continue;
        }
        auto web = kaldor_firmware::openCatalogueArtifact(entry->web->path);
        if (!web) {
            reject(candidate.deviceId, "unreadable_artifact", "Web file could not be read: " + entry->web->path);
            continue;
        }
        prepared.push_back({candidate.deviceId, std::move(candidate.device), std::move(firmware), std::move(web),
                            firmwareNewer});
    }

    const std::string batchId = StringFunctions::generateRandomId();
    NXLOG_INFO()
        .event("api.device.firmware_update")
        .requestId(batchId)
        .status(Status::requested)
        .kv("deviceCount", static_cast<uint64_t>(prepared.size()))
        .message("Batch firmware update started");
    std::vector<FirmwareUpdateBatchAcceptedItem> accepted;
    accepted.reserve(prepared.size());
    for (const PreparedBatchUpdate& update : prepared) {
        const ks::logging::RequestScope scope("api.device.firmware_update", batchId, update.deviceId, "");
        NXLOG_INFO()
            .status(Status::requested)
            .kv("firmware", update.firmware->filename)
            .kv("web", update.web->filename)
            .message("Scheduling firmware update for device");
        const CommandResult result =
            update.includeFirmware
                ? deviceController_.kaldorUploadFirmwareAndWebQuiet(update.device, update.firmware, update.web, batchId)
                : deviceController_.kaldorUploadWebInterfaceQuiet(update.device, update.web, batchId);
        if (result) {
            NXLOG_INFO().status(Status::succeeded).message("Firmware update scheduled");
            FirmwareUpdateBatchAcceptedItem item;
            item.setDeviceId(update.deviceId);
            item.setRequestId(commandResultRequestId(*result));
            accepted.push_back(std::move(item));
        } else {
            const std::string error = getErrorMessage(result.error());
            NXLOG_ERROR().status(Status::failed).message("Failed to schedule firmware update: " + error);
            reject(update.deviceId, "scheduling_failed", error);
        }
    }

    FirmwareUpdateBatchStartResponse response;
    response.setBatchId(batchId);
    response.setTotalRequested(static_cast<int32_t>(deviceIds.size()));
    response.setAccepted(accepted);
    response.setSkipped(skipped);
    response.setRejected(rejected);
    return response;
}

// ----------------------------------------------------------------------------------------------------
// Interfaces

MessageStatusResponse ServerApiNX::serverInterfacesIndexEnabledPut(int index, const NetworkInterfaceSetEnabledRequest& body) {
    if (index < 0) throw std::runtime_error(ks::core::kInterfaceIndexNegative);
    // The links read below belong to the running runtime: held until the reply.
    const std::shared_ptr<void> runtimeHold = acquireRuntimeScope ? acquireRuntimeScope() : nullptr;
    ks::logging::RequestScope scope("api.server.network_interface.update", std::nullopt, "", currentSessionId());
    const bool enabled = body.isEnabled();
    NXLOG_INFO()
        .status(Status::requested)
        .kv("interface.index", index)
        .kv("interface.enabled", enabled)
        .message("Network interface enable/disable requested");

    std::string name;
    bool found = false;
    for (NXNetworkLinkInterface* link : linkManager_.snapshotNetworkLinks()) {
        auto* host = dynamic_cast<NXX86NetworkLink*>(link);
        if (host != nullptr && host->getInterfaceIndex() == static_cast<std::uint32_t>(index)) {
            name = host->getInterfaceName();
            found = true;
            break;
        }
    }
    if (!found) {
        NXLOG_WARNING().status(Status::failed).kv("interface.index", index).message("Network interface not found");
        throw ks::core::NetworkInterfaceNotFoundError("Network interface not found");
    }
    auto* persistence = dynamic_cast<NXNetworkLinkPersistenceInterface*>(&linkManager_);
    if (persistence == nullptr) {
        NXLOG_ERROR().status(Status::failed).message("Network link manager does not support persistence");
        throw std::runtime_error("Network link manager does not support persistence");
    }

    std::vector<std::string> disabled;
    {
        std::lock_guard documentLock(ks::settings::settingsDocumentMutex());
        json document;
        if (!loadKorvsetSettings(document)) {
            NXLOG_ERROR().status(Status::failed).message("Failed to load existing settings");
            throw std::runtime_error("Failed to load existing settings");
        }
        std::vector<std::string> current;
        if (ks::settings::hasConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames)) {
            current = ks::settings::readConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames);
        } else {
            current = persistence->getDisabledInterfaceNames();
        }
        if (ks::settings::hasConfiguredInterfaceNames(document, ks::settings::kPendingDisabledInterfaceNames)) {
            current = ks::settings::readConfiguredInterfaceNames(document, ks::settings::kPendingDisabledInterfaceNames);
        }
        std::set<std::string> names(current.begin(), current.end());
        if (enabled) names.erase(name);
        else names.insert(name);
        ks::settings::writeConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames, {names.begin(), names.end()});
        document["server"]["networkInterfaces"].erase(ks::settings::kPendingDisabledInterfaceNames);
        if (!saveKorvsetSettings(document)) {
            NXLOG_ERROR().status(Status::failed).message("Failed to persist network interface state");
            throw std::runtime_error("Failed to persist network interface state");
        }
        disabled = ks::settings::readConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames);
    }
    persistence->loadDisabledInterfaceNames(disabled);
    managers_.startDiscoveryWindow(std::chrono::seconds(40), false);
    if (managers_.isKaldorEnabled()) managers_.refreshKaldorDevices("");
    auto line = NXLogging::LogBuilder(__FILE__, __func__, __LINE__);
    line.level(NXLogging::LogLevel::info).status(Status::succeeded).kv("interface.index", index);
    if (!name.empty()) line.kv("interface.name", name);
    line.kv("interface.enabled", enabled).message("Applied network interface change and restarted discovery");
    return reply("ok", "Network interface change applied.");
}

// ----------------------------------------------------------------------------------------------------
// Settings patch

MessageStatusResponse ServerApiNX::serverSettingsPost(std::map<std::string, json> patchMap) {
    ks::logging::RequestScope scope("api.server.settings.update", std::nullopt, "", currentSessionId());
    NXLOG_INFO().status(Status::requested).kv("keys", static_cast<long long>(patchMap.size())).message("Settings update requested");
    json patch = json::object();
    for (auto& [key, value] : patchMap) patch[key] = std::move(value);
    json merged;
    // Key text of the request (a K0, a passphrase) is overwritten before its memory is freed.
    struct WipeSecrets {
        json& patch;
        json& merged;
        ~WipeSecrets() {
            ks::settings::wipeSignetSecrets(patch);
            ks::settings::wipeSignetSecrets(merged);
        }
    } wipeSecrets{patch, merged};

    // Checks of the patch alone come first: nothing is loaded or stored for a refused patch.
    const json* patchSignet = signetObject(patch);
    if (patchSignet != nullptr && hasCredentialReference(*patchSignet)) {
        NXLOG_WARNING().status(Status::rejected).message("Sig-Net credential references are internal");
        throw ks::settings::SettingsRefusedError("These Sig-Net key settings cannot be changed manually.");
    }
    const bool patchHasK0 = patchSignet != nullptr && (patchSignet->contains("k0Hex") || patchSignet->contains("k0Passphrase"));
    if (patchHasK0 && signetCredentialStore == nullptr) {
        // Never store a root key in the clear.
        NXLOG_ERROR().status(Status::rejected).errorMessage("no credential store").message("Failed to protect Sig-Net credentials");
        throw ks::settings::SettingsRefusedError(kSignetCredentialFailure);
    }

    SensorPollingPlan polling;
    std::vector<std::string> removedKeySets;
    std::uint64_t generation = 0;
    ks::settings::SignetCredentialUpdate credentials(signetCredentialStore);
    {
        std::lock_guard documentLock(ks::settings::settingsDocumentMutex());
        json current;
        if (!loadKorvsetSettings(current)) {
            NXLOG_ERROR().status(Status::failed).message("Failed to load existing settings");
            throw std::runtime_error("Failed to load existing settings");
        }
        const json previous = current;
        const std::string now = ks::auth::isoTimestamp(nowSeconds());
        if (patchHasK0) current["server"]["protocols"]["signet"]["k0SetAt"] = now;
        if (const json* currentSignet = signetObject(current); patchSignet != nullptr && currentSignet != nullptr) {
            const std::string wanted = patchSignet->value("securityMode", std::string());
            std::string had = "secure";
            if (auto it = currentSignet->find("securityMode"); it != currentSignet->end() && it->is_string()) had = it->get<std::string>();
            if (wanted == "secure" && had == "open") {
                const std::uint64_t sessionId = ks::settings::extractProtocolUintField(
                    current, UnifiedDevice::Protocol::SIGNET, ks::settings::kManagerSessionId, 0);
                if (sessionId >= 4294967295ull) throw ks::settings::SettingsRefusedError("Sig-Net manager session ID is exhausted");
                current["server"]["protocols"]["signet"]["managerSessionId"] = sessionId + 1;
            }
        }
        // The manager session id is the server's: a patch that carried one (an old value, null, a bad one)
        // would start a session every node remembers as older and refuses as a replay.
        std::optional<json> storedSessionId;
        if (const json* currentSignet = signetObject(current)) {
            if (auto it = currentSignet->find(ks::settings::kManagerSessionId); it != currentSignet->end()) storedSessionId = *it;
        }
        current.merge_patch(patch);
        merged = std::move(current);
        // A "keySets" list in a patch merges by id: a stored set it leaves out stays, with its envelope;
        // only "deleteKeySetId" removes one.
        ks::settings::keepStoredSignetKeySets(previous, patch, merged);
        // Stored, a value the live record cannot read would fail every later snapshot of the network.
        if (auto unreadable = ks::settings::unreadableSetting(merged)) {
            NXLOG_WARNING().status(Status::rejected).errorMessage(*unreadable).message("Settings patch refused");
            throw ks::settings::SettingsRefusedError(*unreadable);
        }
        if (patchSignet != nullptr && patchSignet->contains(ks::settings::kManagerSessionId)) {
            if (auto it = merged.find("server"); it != merged.end() && signetObject(merged) != nullptr) {
                json& mergedSignet = (*it)["protocols"]["signet"];
                if (storedSessionId) mergedSignet[ks::settings::kManagerSessionId] = *storedSessionId;
                else mergedSignet.erase(ks::settings::kManagerSessionId);
            }
        }
        if (auto client = merged.find("client"); client != merged.end() && client->is_object()) client->erase("panEnabled");
        try {
            ks::settings::normalizeSignetDiscoverySettings(merged);
        } catch (const std::exception& e) {
            // Its messages say which Sig-Net value is not valid.
            throw ks::settings::SettingsRefusedError(e.what());
        }
        if (signetCredentialStore != nullptr) {
            std::string error;
            if (!ks::settings::prepareSignetCredentialUpdate(previous, merged, signetCredentialStore, credentials, error)) {
                NXLOG_ERROR().errorMessage(error).message("Failed to protect Sig-Net credentials");
                throw ks::settings::SettingsRefusedError(credentials.storeDamaged ? ks::settings::kSignetKeyStoreDamaged
                                                                                 : kSignetCredentialFailure);
            }
        }
        // Checked before the save: a refused interval stores nothing.
        polling = sensorPollingOf(merged);
        if (!saveKorvsetSettings(merged)) {
            NXLOG_ERROR().status(Status::failed).message("Failed to save settings");
            throw std::runtime_error("Failed to save settings");
        }
        removedKeySets = ks::settings::removedSignetKeySetIds(previous, merged);
        generation = ++settingsGeneration_;
    }
    for (const std::string& reference : credentials.commit()) {
        NXLOG_WARNING().kv("credentialReference", reference).message("Obsolete Sig-Net credential requires cleanup");
    }
    std::string saved = "Settings saved";
    for (std::size_t i = 0; i < removedKeySets.size(); ++i) {
        NXLOG_INFO().kv("keySetId", removedKeySets[i]).message("Sig-Net key set removed");
        saved += (i == 0 ? removedKeySets.size() == 1 ? ". Removed Sig-Net key set: " : ". Removed Sig-Net key sets: " : ", ");
        saved += removedKeySets[i];
    }

    // The running rig runtime is reconfigured while it is held; with none running, the next start applies
    // the stored document.
    std::shared_ptr<void> runtime;
    if (acquireRuntimeScope) {
        runtime = acquireRuntimeScope();
        if (!runtime) {
            NXLOG_INFO().status(Status::succeeded).message("Settings saved");
            return reply("ok", saved);
        }
    }
    // One patch applies at a time, and only a document no newer one has replaced: concurrent patches end
    // with the running configuration of the last stored document.
    std::lock_guard applyLock(settingsApplyMutex_);
    if (generation < appliedSettingsGeneration_) {
        NXLOG_INFO().status(Status::succeeded).message("Settings saved");
        return reply("ok", saved);
    }
    appliedSettingsGeneration_ = generation;
    for (UnifiedDevice::Protocol protocol : {UnifiedDevice::Protocol::ARTNET, UnifiedDevice::Protocol::RDM,
                                             UnifiedDevice::Protocol::LLRP, UnifiedDevice::Protocol::KALDOR}) {
        managers_.setProtocolMode(protocol, ks::settings::extractProtocolMode(merged, protocol, ProtocolMode::Active));
    }
    ProtocolMode signetMode = ks::settings::extractProtocolMode(merged, UnifiedDevice::Protocol::SIGNET, ProtocolMode::Active);
    if (signetMode != ProtocolMode::Disabled && !ks::settings::signetDiscoveryCanRun(merged, signetCredentialStore)) {
        signetMode = ProtocolMode::Passive;
    }
    managers_.setProtocolMode(UnifiedDevice::Protocol::SIGNET, signetMode);
    managers_.setSensorValuePollingInterval(polling.interval);
    managers_.setSensorPollingAllowedInPassiveTransport(polling.allowPassive);
    if (auto config = ks::settings::extractSignetDiscoveryConfig(merged, signetCredentialStore)) {
        managers_.configureSignetDiscovery(*config);
    }
    if (ks::settings::hasConfiguredInterfaceNames(merged, ks::settings::kDisabledInterfaceNames)) {
        if (auto* persistence = dynamic_cast<NXNetworkLinkPersistenceInterface*>(&linkManager_)) {
            persistence->loadDisabledInterfaceNames(
                ks::settings::readConfiguredInterfaceNames(merged, ks::settings::kDisabledInterfaceNames));
        }
    }
    NXLOG_INFO().status(Status::succeeded).message("Settings saved");
    return reply("ok", saved);
}

// ----------------------------------------------------------------------------------------------------
// Dashboard workspace

json ServerApiNX::dashboardWorkspaceGet() const {
    if (dashboardWorkspaces_ == nullptr) throw std::runtime_error("Dashboard workspace storage is unavailable");
    std::optional<DashboardWorkspaceRecord> record;
    if (!dashboardWorkspaces_->load("site", record)) throw std::runtime_error("Failed to load dashboard workspace");
    return json{{"workspace", record ? dashboardWorkspaceToJson(*record) : json(nullptr)}};
}

json ServerApiNX::dashboardWorkspacePut(const json& body) {
    if (dashboardWorkspaces_ == nullptr) throw std::runtime_error("Dashboard workspace storage is unavailable");
    const auto revision = body.is_object() && body.contains("expectedRevision")
                              ? ks::json::wholeNumberIn(body["expectedRevision"], INT64_MIN, INT64_MAX)
                              : std::nullopt;
    if (!revision || !body.contains("workspace")) throw std::invalid_argument("expectedRevision and workspace are required");
    const std::int64_t expectedRevision = *revision;
    if (expectedRevision < 0) throw std::invalid_argument("expectedRevision must not be negative");
    const json& workspace = body["workspace"];
    std::int64_t schemaVersion = 0;
    if (workspace.is_object()) {
        if (auto it = workspace.find("schemaVersion"); it != workspace.end())
            schemaVersion = ks::json::wholeNumberIn(*it, INT64_MIN, INT64_MAX).value_or(0);
    }
    if (!workspace.is_object() || schemaVersion != 1 || !workspace.contains("dashboards") || !workspace["dashboards"].is_array()) {
        throw std::invalid_argument("workspace must contain schemaVersion 1 and a dashboards array");
    }
    if (workspace.dump().size() > kMaxDashboardWorkspaceBytes) throw std::invalid_argument("dashboard workspace exceeds the 1 MiB limit");
    const json& dashboards = workspace["dashboards"];
    if (dashboards.size() > kMaxDashboards) throw std::invalid_argument("dashboard workspace contains too many dashboards");
    std::set<std::string> dashboardIds;
    for (const json& dashboard : dashboards) {
        if (!dashboard.is_object() || !isText(dashboard, "id") || dashboard["id"].get_ref<const std::string&>().empty() ||
            !isText(dashboard, "name") || !dashboard.contains("widgets") || !dashboard["widgets"].is_array()) {
            throw std::invalid_argument("dashboard entries require id, name, and widgets");
        }
        if (!dashboardIds.insert(dashboard["id"].get<std::string>()).second) throw std::invalid_argument("dashboard ids must be unique");
        const json& widgets = dashboard["widgets"];
        if (widgets.size() > kMaxWidgetsPerDashboard) throw std::invalid_argument("dashboard contains too many widgets");
        std::set<std::string> widgetIds;
        for (const json& widget : widgets) {
            if (!widget.is_object() || !isText(widget, "id") || !isText(widget, "type") || !widget.contains("config") ||
                !widget["config"].is_object() || !widget.contains("layout") || !widget["layout"].is_object() ||
                !widget.contains("order") || !widget["order"].is_number_integer()) {
                throw std::invalid_argument("widget entries require id, type, config, layout, and order");
            }
            if (!widgetIds.insert(widget["id"].get<std::string>()).second) {
                throw std::invalid_argument("widget ids must be unique within a dashboard");
            }
            const json& layout = widget["layout"];
            if (!isNumber(layout, "column") || !isNumber(layout, "row") || !isNumber(layout, "width") || !isNumber(layout, "height")) {
                throw std::invalid_argument("widget layout fields must be numeric");
            }
        }
    }
    DashboardWorkspaceSaveResult result =
        dashboardWorkspaces_->save("site", expectedRevision, static_cast<std::int32_t>(schemaVersion), dashboards);
    if (result.status == DashboardWorkspaceSaveStatus::Failed || !result.record) {
        throw std::runtime_error("Failed to save dashboard workspace");
    }
    json stored = dashboardWorkspaceToJson(*result.record);
    if (result.status == DashboardWorkspaceSaveStatus::Saved && dashboardImages) {
        // The workspace is saved whatever becomes of its images.
        try {
            const NXSystemTimeInterface& source = clock ? *clock : NXSystemTimeInterface::current();
            dashboardImages->collectUnnamed(stored.dump(), std::chrono::sys_time<std::chrono::microseconds>(source.getCurrentTime()));
        } catch (const std::exception& error) {
            NXLOG_WARNING().errorMessage(error.what()).message("Dashboard images were not cleaned up");
        }
    }
    return json{{"status", result.status == DashboardWorkspaceSaveStatus::Saved ? "ok" : "conflict"},
                {"workspace", std::move(stored)}};
}

// ----------------------------------------------------------------------------------------------------
// Session user and lock

bool ServerApiNX::venueCentralSessionActive() {
    if (!venueCentralConfigured || userAccounts == nullptr || !sessionLock || !sessionLock->isHeld()) return false;
    if (venueCentralLatch_.load()) return true;
    const ks::auth::SessionPrincipal owner = sessionLock->owner();
    if (!owner.userId.empty() && owner.userId == SessionContext::currentSession().userId()) {
        venueCentralLatch_.exchange(true);
        return true;
    }
    return false;
}

void ServerApiNX::requireVenueCentralOwner(const std::string& userId, const std::string& email) {
    if (!venueCentralSessionActive()) return;
    const ks::auth::SessionPrincipal owner = sessionLock->owner();
    if (userId.empty() || userId != owner.userId) {
        throw ks::auth::SessionLockedError(owner, ks::auth::principalFor(false, userId, email));
    }
}

bool ServerApiNX::principalIsCorroborated(const ks::auth::SessionPrincipal& principal) const {
    if (principal.guest) return true;
    if (userAccounts == nullptr) return false;
    if (!principal.userId.empty()) {
        const auto account = userAccounts->findByUid(principal.userId);
        return account && (principal.email.empty() || account->email == principal.email);
    }
    if (!principal.email.empty()) return userAccounts->findByEmail(principal.email).has_value();
    return false;
}

SessionUserUpdate ServerApiNX::sessionUserGet() {
    ks::logging::RequestScope scope("api.session.read", std::nullopt, "", currentSessionId());
    const SessionContext::Snapshot session = SessionContext::currentSession().snapshot();
    SessionUserUpdate user;
    if (!session.userId.empty()) user.setId(session.userId);
    if (!session.userEmail.empty()) user.setEmail(session.userEmail);
    if (!session.userName.empty()) user.setName(session.userName);
    if (session.guest) user.setGuest(true);
    return user;
}

MessageStatusResponse ServerApiNX::sessionUserPost(const SessionUserUpdate& body) {
    ks::logging::RequestScope scope("api.session.user", std::nullopt, "", currentSessionId());
    NXLOG_INFO().status(Status::requested).message("Session user update requested");
    const std::string id = body.idIsSet() ? body.getId() : std::string();
    const std::string email = body.emailIsSet() ? body.getEmail() : std::string();
    const std::string name = body.nameIsSet() ? body.getName() : std::string();
    const bool guest = body.guestIsSet() && body.isGuest();
    const bool signOut = !guest && id.empty() && email.empty();

    std::unique_lock sessionGuard(sessionMutex_);
    if (venueCentralSessionActive()) {
        if (guest || signOut) return reply("ok", "Connected to the Venue server");
        requireVenueCentralOwner(id, email);
    }
    SessionContext& session = SessionContext::currentSession();
    if (signOut) {
        const SessionContext::Snapshot current = session.snapshot();
        const ks::auth::SessionPrincipal principal =
            current.guest ? ks::auth::principalFor(true, "", "") : ks::auth::principalFor(false, current.userId, current.userEmail);
        if (sessionSwitchHook_) sessionSwitchHook_();
        if (sessionLock && !(keepLockPredicate_ && keepLockPredicate_())) sessionLock->release(principal);
        SentryUtils::setUser("", "", "");
        session.setUser("", "", "");
        session.setGuest(false);
        NXLOG_INFO().status(Status::succeeded).message("Session user cleared");
        return reply("ok", "User cleared");
    }
    const ks::auth::SessionPrincipal principal = ks::auth::principalFor(guest, id, email);
    if (sessionLock) sessionLock->claimOrThrow(principal, principalIsCorroborated(principal));
    const SessionContext::Snapshot current = session.snapshot();
    const std::string currentKey = ks::auth::principalKeyFor(current.guest, current.userId, current.userEmail);
    if (!currentKey.empty() && currentKey != ks::auth::principalKeyFor(guest, id, email) && sessionSwitchHook_) sessionSwitchHook_();
    SentryUtils::setUser(id, email, name);
    if (guest) {
        session.setUser("", "", "");
        session.setGuest(true);
    } else {
        session.setUser(id, email, name);
    }
    SentryUtils::scheduleSentryUploads();
    venueCentralSessionActive();
    // The hook may reach back into the services: it runs after the claim-and-set steps.
    sessionGuard.unlock();
    if (sessionStartedHook_) sessionStartedHook_();
    NXLOG_INFO().status(Status::succeeded).message("Session user updated");
    return reply("ok", "User updated");
}

// ----------------------------------------------------------------------------------------------------
// Local accounts

void ServerApiNX::requireUserAccounts() const {
    if (userAccounts == nullptr) throw std::runtime_error("User accounts are not available in this build");
}

ServerAuthState ServerApiNX::serverAuthStateGet() {
    ServerAuthState state;
    state.setVenueCentralMode(venueCentralSessionActive());
    state.setSingleUserLockHeld(false);
    state.setHasOfflineAccount(false);
    state.setOfflinePasswordAvailable(false);
    if (userAccounts == nullptr) {
        state.setUserAccountsEnabled(false);
        return state;
    }
    state.setUserAccountsEnabled(true);
    if (sessionLock && sessionLock->isHeld()) {
        state.setSingleUserLockHeld(true);
        const ks::auth::SessionPrincipal owner = sessionLock->owner();
        if (!owner.email.empty()) {
            state.setLockedEmail(owner.email);
            if (auto account = userAccounts->findByEmail(owner.email)) state.setLockedProvider(account->authProvider);
        }
    }
    if (auto recent = userAccounts->findMostRecent()) {
        state.setLastAccountEmail(recent->email);
        state.setOfflineExpiresAt(recent->offlineExpiresAt);
        const std::string now = ks::auth::isoTimestamp(nowSeconds());
        const bool active = !recent->offlineExpiresAt.empty() && recent->offlineExpiresAt > now;
        state.setHasOfflineAccount(active);
        state.setOfflinePasswordAvailable(active && recent->password.has_value());
    }
    return state;
}

OfflineAccountRegistrationResponse ServerApiNX::serverAuthOfflineAccountPost(const OfflineAccountRegistration& body) {
    ks::logging::RequestScope scope("api.session.user", std::nullopt, "", currentSessionId());
    requireUserAccounts();
    const std::string proof = body.getRegistrationProof();
    if (proof.empty()) throw std::invalid_argument("registrationProof is required");
    AuthGate gate(*this);
    const std::int64_t now = nowSeconds();
    ks::auth::OfflineRegistrationProofVerifier::Result verified =
        proofVerifier ? proofVerifier(proof, now) : ks::auth::OfflineRegistrationProofVerifier::withConfiguredKeys().verify(proof, now);
    if (const std::string* reason = std::get_if<std::string>(&verified)) {
        NXLOG_WARNING().status(Status::rejected).kv("reason", *reason).message("Offline registration proof rejected");
        throw ks::auth::OfflineAuthError("invalid_registration_proof", "KorvSet could not verify this online sign-in. Please sign in again.");
    }
    const ks::auth::OfflineRegistrationClaims claims = std::get<ks::auth::OfflineRegistrationClaims>(verified);
    std::string password;
    if (claims.provider != "google") {
        if (!body.passwordIsSet() || body.getPassword().empty()) {
            throw std::invalid_argument("password is required for password accounts");
        }
        password = body.getPassword();
    }

    std::lock_guard session(sessionMutex_);
    requireVenueCentralOwner(claims.sub, claims.email);
    const ks::auth::SessionPrincipal principal = ks::auth::principalFor(false, claims.sub, claims.email);
    // A lock taken here is given back when the registration fails after all.
    const bool lockWasFree = sessionLock && !sessionLock->isHeld();
    if (sessionLock) sessionLock->claimOrThrow(principal, true);
    const bool tookLock = lockWasFree && sessionLock->isHeld();
    try {
        ks::auth::UserAccountUpsert upsert;
        upsert.uid = claims.sub;
        upsert.email = claims.email;
        upsert.authProvider = claims.provider;
        upsert.offlineExpiresAt = ks::auth::isoTimestamp(now + 183 * 24 * 3600);
        upsert.password = claims.provider == "google" ? ks::auth::PasswordCredential{} : ks::auth::derivePassword(password);
        const std::string ticket = ks::auth::generateOpaqueTicket();
        upsert.registrationProofId = claims.jti;
        upsert.ticketHash = ks::auth::hashTicket(ticket);
        upsert.ticketExpiresAt = upsert.offlineExpiresAt;
        upsert.lastLoginAt = ks::auth::isoTimestamp(now);
        bool stored = false;
        try {
            stored = userAccounts->upsert(upsert);
        } catch (const ks::auth::RegistrationProofReplayError&) {
            throw ks::auth::OfflineAuthError("registration_proof_used", "This online sign-in was already registered. Please sign in again.");
        }
        if (!stored) throw std::runtime_error("Failed to store the local account");
        NXLOG_INFO().status(Status::succeeded).kv("uid", claims.sub).kv("provider", claims.provider).message("Offline account registered");
        OfflineAccountRegistrationResponse response;
        response.setStatus("ok");
        response.setMessage("Account registered for offline use");
        response.setOfflineTicket(ticket);
        response.setOfflineExpiresAt(upsert.offlineExpiresAt);
        response.setTicketExpiresAt(upsert.offlineExpiresAt);
        response.setUid(claims.sub);
        response.setEmail(claims.email);
        return response;
    } catch (...) {
        if (tookLock) sessionLock->release(principal);
        throw;
    }
}

OfflineSessionResponse ServerApiNX::serverAuthOfflineLoginPost(const OfflineLoginRequest& body) {
    ks::logging::RequestScope scope("api.session.user", std::nullopt, "", currentSessionId());
    requireUserAccounts();
    const std::string email = ks::auth::normalizeEmail(body.getEmail());
    const std::string password = body.getPassword();
    if (email.empty() || password.empty()) throw std::invalid_argument("email and password are required");
    AuthGate gate(*this);
    const auto account = userAccounts->findByEmail(email);
    if (!account) {
        ks::auth::performDummyVerify();
        NXLOG_WARNING().status(Status::rejected).kv("reason", "invalid_credentials").message("Offline sign-in refused");
        throw ks::auth::OfflineAuthError("invalid_credentials", "Invalid email or password");
    }
    const std::int64_t now = nowSeconds();
    const std::string nowText = ks::auth::isoTimestamp(now);
    if (!account->lockoutUntil.empty() && account->lockoutUntil > nowText) {
        NXLOG_WARNING().status(Status::rejected).kv("uid", account->uid).kv("reason", "too_many_attempts").message("Offline sign-in refused");
        throw ks::auth::OfflineRateLimitedError("too_many_attempts", "Too many failed attempts. Please wait and try again.");
    }
    if (!account->password) {
        throw ks::auth::OfflineAuthError("password_unavailable_offline",
                                         "This account signs in with Google. Reconnect to the internet to sign in.");
    }
    if (account->offlineExpiresAt.empty() || !(account->offlineExpiresAt > nowText)) {
        throw ks::auth::OfflineAuthError("offline_expired", "Offline access has expired. Connect to the internet and sign in again.");
    }
    if (!ks::auth::verifyPassword(password, *account->password)) {
        const std::int32_t failures = account->failedAttempts + 1;
        userAccounts->recordLoginFailure(account->uid, failures, ks::auth::lockoutUntilFor(failures, now));
        NXLOG_WARNING().status(Status::rejected).kv("uid", account->uid).kv("reason", "invalid_credentials").message("Offline sign-in refused");
        throw ks::auth::OfflineAuthError("invalid_credentials", "Invalid email or password");
    }
    std::lock_guard session(sessionMutex_);
    requireVenueCentralOwner(account->uid, account->email);
    if (sessionLock) sessionLock->claimOrThrow(ks::auth::principalFor(false, account->uid, account->email), true);
    userAccounts->recordLoginSuccess(account->uid, nowText);
    return establishOfflineSession(*account);
}

void ServerApiNX::noteResumeFailure() {
    std::lock_guard lock(resumeFailureMutex_);
    ++resumeFailureCount_;
}

OfflineSessionResponse ServerApiNX::serverAuthOfflineResumePost(const OfflineResumeRequest& body) {
    ks::logging::RequestScope scope("api.session.user", std::nullopt, "", currentSessionId());
    requireUserAccounts();
    const std::string ticket = body.getOfflineTicket();
    if (ticket.empty()) throw std::invalid_argument("offlineTicket is required");
    AuthGate gate(*this);
    {
        std::lock_guard lock(resumeFailureMutex_);
        const std::int64_t now = monotonicMicroseconds();
        if (!resumeWindowStarted_ || now - resumeWindowStartUs_ > 300'000'000) {
            resumeWindowStarted_ = true;
            resumeWindowStartUs_ = now;
            resumeFailureCount_ = 0;
        } else if (resumeFailureCount_ >= 20) {
            throw ks::auth::OfflineRateLimitedError("too_many_attempts", "Too many attempts. Please wait a moment and try again.");
        }
    }
    const auto account = userAccounts->findByTicketHash(ks::auth::hashTicket(ticket));
    if (!account) {
        noteResumeFailure();
        NXLOG_WARNING().status(Status::rejected).kv("reason", "invalid_ticket").message("Offline resume refused");
        throw ks::auth::OfflineAuthError("invalid_ticket", "Saved sign-in is no longer valid. Please sign in again.");
    }
    const std::string nowText = ks::auth::isoTimestamp(nowSeconds());
    const auto inFuture = [&](const std::string& text) { return !text.empty() && text > nowText; };
    if (!inFuture(account->ticketExpiresAt) || !inFuture(account->offlineExpiresAt)) {
        userAccounts->clearTicket(account->uid);
        noteResumeFailure();
        throw ks::auth::OfflineAuthError("offline_expired", "Offline access has expired. Connect to the internet and sign in again.");
    }
    std::lock_guard session(sessionMutex_);
    requireVenueCentralOwner(account->uid, account->email);
    if (sessionLock) sessionLock->claimOrThrow(ks::auth::principalFor(false, account->uid, account->email), true);
    return establishOfflineSession(*account);
}

OfflineSessionResponse ServerApiNX::establishOfflineSession(const ks::auth::UserAccountRecord& account) {
    requireVenueCentralOwner(account.uid, account.email);
    SentryUtils::setUser(account.uid, account.email, account.displayName);
    SessionContext::currentSession().setUser(account.uid, account.email, account.displayName);
    SentryUtils::scheduleSentryUploads();
    venueCentralSessionActive();
    const std::string ticket = ks::auth::generateOpaqueTicket();
    userAccounts->setTicket(account.uid, ks::auth::hashTicket(ticket), account.offlineExpiresAt);
    NXLOG_INFO().status(Status::succeeded).kv("uid", account.uid).message("Offline session established");
    OfflineSessionResponse response;
    response.setStatus("ok");
    response.setUid(account.uid);
    response.setEmail(account.email);
    response.setName(account.displayName);
    response.setProvider(account.authProvider);
    response.setOfflineExpiresAt(account.offlineExpiresAt);
    response.setTicketExpiresAt(account.offlineExpiresAt);
    response.setOfflineTicket(ticket);
    return response;
}
