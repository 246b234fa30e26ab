// The server service's gateway firmware-update batch.
#include "api/ServerApiNXInternal.h"

namespace {

// One gateway of a batch on its way through the passes.
struct BatchCandidate {
    std::string deviceId;  // as sent
    ResolvedDevice device;
    kaldor_firmware::GatewayFacts facts;
};

// A gateway that passed the checks and whose images are open. The shared pointers keep both files
// available to the upload commands they are handed to.
struct PreparedBatchUpdate {
    std::string deviceId;
    ResolvedDevice device;
    std::shared_ptr<const ks::core::KaldorUploadFile> firmware;
    std::shared_ptr<const ks::core::KaldorUploadFile> web;
    // False sends the web image alone.
    bool includeFirmware = false;
};

// Works for both the rejected and the skipped item, which have the same three setters but no
// common base used here.
template <class Item>
Item batchItem(const std::string& deviceId, const std::string& reason, const std::string& message) {
    Item item;
    item.setDeviceId(deviceId);
    item.setReason(reason);
    item.setMessage(message);
    return item;
}

} // namespace

// Works in three passes: resolve the ids, match the gateways with the catalogue, then schedule the
// uploads. A problem with the batch as a whole throws, while a problem with one gateway becomes a
// rejected item and the others go on. Nothing is scheduled until each gateway has been through the
// first two passes, so an exception from those leaves no gateway half way.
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
    // A request that does not mention the flag leaves gateways alone that are up to date.
    const bool onlyIfOutdated = request.onlyIfOutdatedIsSet() ? request.isOnlyIfOutdated() : true;

    std::vector<FirmwareUpdateBatchRejectedItem> rejected;
    std::vector<FirmwareUpdateBatchSkippedItem> skipped;
    std::vector<BatchCandidate> candidates;
    std::set<std::string> seen;
    // Shared by all three passes through the captured reference, so the rejected list runs in the
    // order of the passes and not in that of the request.
    const auto reject = [&rejected](const std::string& id, const char* reason, const std::string& message) {
        rejected.push_back(batchItem<FirmwareUpdateBatchRejectedItem>(id, reason, message));
    };
    for (const std::string& id : deviceIds) {
        // A repeated id is dropped without an item of its own. For the ids A, A, B the reply has
        // two outcomes, though totalRequested is 3.
        if (!seen.insert(id).second) continue;
        // The form is checked before the lookup, so a mistyped id is told apart from a well-formed
        // one that names no known device.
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
        // An empty result marks a device that is no Kaldor gateway. The facts are read before the
        // device is moved into its candidate below.
        auto facts = kaldor_firmware::readGatewayFacts(device);
        if (!facts) {
            reject(id, "not_kaldor", "Device does not support Kaldor firmware update");
            continue;
        }
        // The type is the key for the catalogue search in the next pass.
        if (facts->deviceType.empty()) {
            reject(id, "missing_device_type", "Device type is unavailable for firmware catalog lookup");
            continue;
        }
        candidates.push_back({id, std::move(device), std::move(*facts)});
    }

    std::vector<PreparedBatchUpdate> prepared;
    // The catalogue is needed only when a candidate is left. A batch whose ids were all rejected
    // above still gets its list of reasons, even while the catalogue is unavailable.
    if (!candidates.empty()) {
        if (!firmwareCatalog_) throw std::runtime_error("Firmware catalog is unavailable");
        const FirmwareCatalog::State& state = firmwareCatalog_->state();
        if (!state.loaded)
            throw std::runtime_error(state.error.empty() ? "Firmware catalog is unavailable" : state.error);
    }
    for (BatchCandidate& candidate : candidates) {
        // This reference stays valid for the whole iteration, because only candidate.device is
        // moved from, not the facts.
        const std::string& type = candidate.facts.deviceType;
        const auto entry = firmwareCatalog_->findEntry(type);
        if (!entry) {
            reject(candidate.deviceId, "missing_catalog_entry", "No firmware catalog entry for device type '" + type + "'");
            continue;
        }
        // Both artifacts are required even if only the web image would be sent in the end.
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
        // The two versions are compared separately. A gateway is skipped only if neither image is
        // newer; one newer image is enough to keep it in the batch.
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
        // The catalogue's exists flag does not replace this check: the file may have gone or
        // become unreadable since the catalogue was loaded.
        if (!firmware) {
            reject(candidate.deviceId, "unreadable_artifact", "Firmware file could not be read: " + entry->firmware->path);
            continue;
        }
        auto web = kaldor_firmware::openCatalogueArtifact(entry->web->path);
        if (!web) {
            reject(candidate.deviceId, "unreadable_artifact", "Web file could not be read: " + entry->web->path);
            continue;
        }
        // includeFirmware takes firmwareNewer. Newer firmware with an unchanged web version sends
        // both images, while a newer web version alone sends just the web image. The latter also
        // holds for a gateway that is here only because onlyIfOutdated is false.
        prepared.push_back({candidate.deviceId, std::move(candidate.device), std::move(firmware), std::move(web),
                            firmwareNewer});
    }

    // The id is created even if nothing was prepared, so the reply has a batchId in that case too.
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
        // Opened anew for each gateway, so the log lines of one iteration carry its device id
        // together with the common batch id.
        const ks::logging::RequestScope scope("api.device.firmware_update", batchId, update.deviceId, "");
        NXLOG_INFO()
            .status(Status::requested)
            .kv("firmware", update.firmware->filename)
            .kv("web", update.web->filename)
            .message("Scheduling firmware update for device");
        // The result tells whether the upload was scheduled, not whether the gateway has finished
        // it. A failure is recorded and the loop goes on with the next gateway.
        const CommandResult result =
            update.includeFirmware
                ? deviceController_.kaldorUploadFirmwareAndWebQuiet(update.device, update.firmware, update.web, batchId)
                : deviceController_.kaldorUploadWebInterfaceQuiet(update.device, update.web, batchId);
        if (result) {
            NXLOG_INFO().status(Status::succeeded).message("Firmware update scheduled");
            FirmwareUpdateBatchAcceptedItem item;
            item.setDeviceId(update.deviceId);
            // Each accepted gateway reports the request id of its own command, beside the batchId
            // of the whole reply.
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
    // Counts the ids as sent, duplicates included. The limit checked at the start keeps the value
    // small enough for the cast.
    response.setTotalRequested(static_cast<int32_t>(deviceIds.size()));
    response.setAccepted(accepted);
    response.setSkipped(skipped);
    response.setRejected(rejected);
    return response;
}
