#include "controllers/DeviceController.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetTodManager.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/IPropertyUpdateTracker.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmSender.h"
#include "commands/TransportFallbackChain.h"
#include "controllers/DeviceControllerInternal.h"
#include "controllers/INetworkController.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"
#include "foundation/StringFunctions.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/host/LlrpUnifiedDeviceBridge.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rest/UIDevice.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "signet/DeviceInfo.h"
#include "signet/Tid.h"

// Firmware-update sessions, the quiet update mode and the gateway uploads.
//
// Locks: the tick lock first (owner-aware), then quietUpdateMutex_ or uploadMutex_, each only around a
// copy or change of its tables and never both. Every pause and resume of the device traffic runs while
// the tick lock is held, so a quiet session that begins on a service thread and one that ends inside the
// controller tick (a request completion) are ordered by that one lock and never wait on each other.

using device_controller_detail::unsupported;

namespace {

int64_t microsOf(DeviceController::TimePoint time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

const char* connectionText(uint8_t state) {
    switch (state) {
        case 1: return "connected";
        case 2: return "disconnected";
        default: return "unknown";
    }
}

}  // namespace

// --- texts

const char* DeviceController::firmwareUpdateStageToString(FirmwareUpdateStage stage) noexcept {
    switch (stage) {
        case FirmwareUpdateStage::Uploading: return "uploading";
        case FirmwareUpdateStage::Accepted: return "accepted";
        case FirmwareUpdateStage::Completed: return "completed";
    }
    return "uploading";
}

const char* DeviceController::firmwareUpdateKindToString(UploadConfirmationKind kind) noexcept {
    switch (kind) {
        case UploadConfirmationKind::Firmware: return "firmware";
        case UploadConfirmationKind::Web: return "web";
        case UploadConfirmationKind::Upgrade: return "upgrade";
    }
    return "firmware";
}

std::string DeviceController::firmwareUpdatePhaseFromMessage(const std::string& stageText, const std::string& message) {
    if (message.find("Waiting for device to settle") != std::string::npos) return "settling";
    if (message.find("Starting web interface upload") != std::string::npos) return "web_uploading";
    if (message.find("Web interface file accepted") != std::string::npos) return "web_confirming";
    if (stageText == "completed") return "completed";
    if (stageText == "accepted") return "confirming";
    return "uploading";
}

bool DeviceController::firmwareUpdateSnapshotEquals(const FirmwareUpdateSessionSnapshot& a,
                                                    const FirmwareUpdateSessionSnapshot& b) {
    return a.deviceId == b.deviceId && a.requestId == b.requestId && a.kind == b.kind && a.stage == b.stage &&
           a.phase == b.phase && a.result == b.result && a.message == b.message && a.ipAddress == b.ipAddress &&
           a.firmwareVersion == b.firmwareVersion && a.webVersion == b.webVersion &&
           a.connectionStatus == b.connectionStatus && a.progress == b.progress;
}

// --- sessions

DeviceController::FirmwareUpdateSession* DeviceController::sessionOfRequest(const std::string& requestId) {
    const auto index = sessionRequestIndex_.find(requestId);
    if (index == sessionRequestIndex_.end()) return nullptr;
    const auto it = firmwareUpdateSessions_.find(index->second);
    return it == firmwareUpdateSessions_.end() || it->second.requestId != requestId ? nullptr : &it->second;
}

void DeviceController::trackFirmwareUpdateSession(const std::string& requestId, const std::string& deviceId,
                                                  UploadConfirmationKind kind, const std::string& message) {
    {
        const std::lock_guard lock(uploadMutex_);
        std::optional<int64_t> acceptedAt;
        if (auto it = firmwareUpdateSessions_.find(deviceId); it != firmwareUpdateSessions_.end()) {
            if (it->second.requestId == requestId) acceptedAt = it->second.acceptedAt;
            sessionRequestIndex_.erase(it->second.requestId);
        }
        FirmwareUpdateSession session;
        session.requestId = requestId;
        session.deviceId = deviceId;
        session.kind = kind;
        session.message = message;
        session.acceptedAt = acceptedAt;
        firmwareUpdateSessions_[deviceId] = std::move(session);
        sessionRequestIndex_[requestId] = deviceId;
    }
    ks::tickwake::request();
    publishFirmwareUpdateSessionIfChanged(deviceId);
}

void DeviceController::handleUploadProgress(const std::string& requestId, uint64_t bytesSent, uint64_t bytesTotal) {
    if (bytesTotal == 0) return;
    std::string deviceId;
    {
        const std::lock_guard lock(uploadMutex_);
        FirmwareUpdateSession* session = sessionOfRequest(requestId);
        // A late report of a transfer that was accepted or aborted meanwhile leaves the session as it is.
        if (!session || session->stage != FirmwareUpdateStage::Uploading) return;
        // Divided first when the product would overflow: the percentage is the same to within one.
        const uint64_t percent = bytesSent <= UINT64_MAX / 70 ? bytesSent * 70 / bytesTotal : bytesSent / bytesTotal * 70;
        session->progress = static_cast<int32_t>(std::min<uint64_t>(percent, 70));
        deviceId = session->deviceId;
    }
    publishFirmwareUpdateSessionIfChanged(deviceId);
}

void DeviceController::markFirmwareUpdateAccepted(const std::string& requestId, UploadConfirmationKind kind,
                                                  const std::string& message) {
    const int64_t acceptedAt = microsOf(clock_());
    std::string deviceId;
    {
        const std::lock_guard lock(uploadMutex_);
        FirmwareUpdateSession* session = sessionOfRequest(requestId);
        // An aborted session keeps its verdict when the acceptance of its transfer arrives after the abort.
        if (!session || session->stage == FirmwareUpdateStage::Completed) return;
        session->stage = FirmwareUpdateStage::Accepted;
        session->progress = 75;
        session->message = message;
        session->kind = kind;
        session->acceptedAt = acceptedAt;
        session->removeAt.reset();
        deviceId = session->deviceId;
    }
    publishFirmwareUpdateSessionIfChanged(deviceId);
}

void DeviceController::completeFirmwareUpdateSession(const std::string& requestId, UpdateResult result,
                                                     const std::string& message, std::optional<TimePoint> removeAt) {
    const TimePoint now = clock_();
    std::string deviceId;
    {
        const std::lock_guard lock(uploadMutex_);
        FirmwareUpdateSession* session = sessionOfRequest(requestId);
        if (!session) return;
        session->stage = FirmwareUpdateStage::Completed;
        session->progress = 100;
        session->result = result;
        session->message = message;
        session->completedAt = now;
        session->removeAt = removeAt;
        deviceId = session->deviceId;
    }
    publishFirmwareUpdateSessionIfChanged(deviceId);
}

bool DeviceController::hasFreshKaldorDataAfter(const std::string& deviceId, int64_t monotonicMicros) const {
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* device = findDevice(deviceId);
    const auto* record =
        device ? dynamic_cast<const kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR)) : nullptr;
    return record && record->lastHttpSuccess > monotonicMicros;
}

void DeviceController::refreshFirmwareUpdateSessions(TimePoint now) {
    struct Visit {
        std::string deviceId;
        std::optional<int64_t> acceptedAt;
    };
    std::vector<Visit> completed;
    {
        const std::lock_guard lock(uploadMutex_);
        if (firmwareUpdateSessions_.empty()) return;
        for (const auto& [id, session] : firmwareUpdateSessions_)
            if (session.stage == FirmwareUpdateStage::Completed) completed.push_back({id, session.acceptedAt});
    }
    // The gateway records are read under the tick lock, never while holding uploadMutex_.
    std::unordered_map<std::string, bool> fresh;
    for (const Visit& visit : completed)
        if (visit.acceptedAt) fresh[visit.deviceId] = hasFreshKaldorDataAfter(visit.deviceId, *visit.acceptedAt);

    std::vector<std::string> removed;
    std::vector<std::string> kept;
    {
        const std::lock_guard lock(uploadMutex_);
        for (auto it = firmwareUpdateSessions_.begin(); it != firmwareUpdateSessions_.end();) {
            FirmwareUpdateSession& session = it->second;
            if (session.stage == FirmwareUpdateStage::Completed) {
                const bool recent = !session.completedAt || now - *session.completedAt < kSessionGatewayWait;
                const auto f = fresh.find(it->first);
                const bool gatewayAnswered = f != fresh.end() && f->second;
                if (session.acceptedAt && !gatewayAnswered && recent) {
                    session.removeAt.reset();
                } else if (!session.removeAt) {
                    session.removeAt = now + kSessionRemovalDelay;
                }
            }
            if (session.removeAt && now >= *session.removeAt) {
                sessionRequestIndex_.erase(session.requestId);
                removed.push_back(it->first);
                it = firmwareUpdateSessions_.erase(it);
            } else {
                kept.push_back(it->first);
                ++it;
            }
        }
    }
    for (const std::string& id : removed) notifyFirmwareUpdateSessionChanged(id);
    for (const std::string& id : kept) publishFirmwareUpdateSessionIfChanged(id);
}

FirmwareUpdateSessionSnapshot DeviceController::buildIdleFirmwareUpdateSessionSnapshot(const std::string& deviceId) const {
    FirmwareUpdateSessionSnapshot snapshot;
    snapshot.deviceId = deviceId;
    if (const auto client = networkController_.getDevicePtr(deviceId)) {
        if (!client->getIpAddress().empty()) snapshot.ipAddress = client->getIpAddress();
        if (!client->getConnectionStatus().empty()) snapshot.connectionStatus = client->getConnectionStatus();
    }
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* device = findDevice(deviceId);
    const auto* record =
        device ? dynamic_cast<const kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR)) : nullptr;
    if (!record) return snapshot;
    if (!record->firmwareVersion.empty()) snapshot.firmwareVersion = record->firmwareVersion;
    if (!record->webVersion.empty()) snapshot.webVersion = record->webVersion;
    if (snapshot.ipAddress == "-" && record->ip != IPv4{}) snapshot.ipAddress = StringFunctions::ipToStr(record->ip);
    if (snapshot.connectionStatus == "unknown") snapshot.connectionStatus = connectionText(record->state);
    return snapshot;
}

FirmwareUpdateSessionSnapshot DeviceController::buildFirmwareUpdateSessionSnapshot(const std::string& deviceId) const {
    std::optional<FirmwareUpdateSession> session;
    {
        const std::lock_guard lock(uploadMutex_);
        if (auto it = firmwareUpdateSessions_.find(deviceId); it != firmwareUpdateSessions_.end()) {
            session = it->second;
            session->lastPublished = {};
        }
    }
    FirmwareUpdateSessionSnapshot snapshot = buildIdleFirmwareUpdateSessionSnapshot(deviceId);
    if (!session) return snapshot;
    snapshot.requestId = session->requestId;
    snapshot.kind = firmwareUpdateKindToString(session->kind);
    snapshot.stage = firmwareUpdateStageToString(session->stage);
    snapshot.phase = firmwareUpdatePhaseFromMessage(snapshot.stage, session->message);
    snapshot.result = session->stage == FirmwareUpdateStage::Completed ? updateResultToString(session->result) : "";
    snapshot.message = session->message;
    snapshot.progress = session->progress;
    const bool waiting = session->stage != FirmwareUpdateStage::Completed ||
                         (session->acceptedAt && !hasFreshKaldorDataAfter(deviceId, *session->acceptedAt));
    if (waiting) {
        snapshot.ipAddress = snapshot.firmwareVersion = snapshot.webVersion = "-";
        if (session->stage == FirmwareUpdateStage::Completed && snapshot.phase == "completed") snapshot.phase = "rebooting";
        if (!session->acceptedAt) snapshot.connectionStatus = "unknown";
    }
    return snapshot;
}

FirmwareUpdateSessionSnapshot DeviceController::getFirmwareUpdateSessionSnapshot(const std::string& deviceId) const {
    return buildFirmwareUpdateSessionSnapshot(deviceId);
}

void DeviceController::publishFirmwareUpdateSessionIfChanged(const std::string& deviceId) {
    const FirmwareUpdateSessionSnapshot snapshot = buildFirmwareUpdateSessionSnapshot(deviceId);
    {
        const std::lock_guard lock(uploadMutex_);
        const auto it = firmwareUpdateSessions_.find(deviceId);
        if (it == firmwareUpdateSessions_.end()) return;
        if (it->second.published && firmwareUpdateSnapshotEquals(it->second.lastPublished, snapshot)) return;
        it->second.lastPublished = snapshot;
        it->second.published = true;
    }
    NXLogging::logPlain(NXLogging::LogLevel::info, "Firmware update session state device=" + deviceId +
                                            " requestId=" + snapshot.requestId + " kind=" + snapshot.kind +
                                            " stage=" + snapshot.stage + " phase=" + snapshot.phase +
                                            " result=" + snapshot.result + " message=" + snapshot.message);
    notifyFirmwareUpdateSessionChanged(deviceId);
}

void DeviceController::notifyFirmwareUpdateSessionChanged(const std::string& deviceId) const {
    SessionChangedCallback callback;
    {
        const std::lock_guard lock(sessionChangedCallbackMutex_);
        callback = sessionChangedCallback_;
    }
    if (callback) callback(deviceId);
}

void DeviceController::setFirmwareUpdateSessionChangedCallback(SessionChangedCallback callback) {
    const std::lock_guard lock(sessionChangedCallbackMutex_);
    sessionChangedCallback_ = std::move(callback);
}

void DeviceController::clearFirmwareUpdateSessionChangedCallback() {
    const std::lock_guard lock(sessionChangedCallbackMutex_);
    sessionChangedCallback_ = nullptr;
}

void DeviceController::invalidateFirmwareResetState(const std::string& deviceId) {
    if (deviceId.empty()) return;
    networkController_.invalidateCachedDeviceData(deviceId, DeviceCacheInvalidation::LiveStateOnly);
    const TickLock lock = networkManagers_.lockTickExecution();
    UnifiedDevice* device = findDevice(deviceId);
    auto* record = device ? dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR)) : nullptr;
    if (!record) return;
    // Everything the gateway said before its restart is forgotten; who it is (address, identity) stays.
    kaldor::KaldorDeviceInfo cleared;
    static_cast<util::DeviceInfoBase&>(cleared) = static_cast<const util::DeviceInfoBase&>(*record);
    cleared.ip = record->ip;
    cleared.rdmUid = record->rdmUid;
    cleared.model = record->model;
    cleared.macAddress = record->macAddress;
    cleared.httpPort = record->httpPort;
    cleared.apiBasePath = record->apiBasePath;
    cleared.deviceType = record->deviceType;
    cleared.state = 2;
    *record = std::move(cleared);
}

// A finished request: its session (unless a verdict completed it already), its tables and its quiet share.
void DeviceController::completeUploadRequest(const RequestCompletionResult& result) {
    bool alreadyCompleted = false;
    {
        const std::lock_guard lock(uploadMutex_);
        const FirmwareUpdateSession* session = sessionOfRequest(result.requestId);
        alreadyCompleted = session && session->stage == FirmwareUpdateStage::Completed;
    }
    if (!alreadyCompleted) {
        const auto text = [&result](const char* fallback) { return result.message.empty() ? fallback : result.message; };
        const TimePoint removal = clock_() + kSessionRemovalDelay;
        switch (result.status) {
            case RequestCompletionResult::Succeeded:
                completeFirmwareUpdateSession(result.requestId, UpdateResult::Success,
                                              text("Update completed successfully."), removal);
                break;
            case RequestCompletionResult::PartiallySucceeded:
                completeFirmwareUpdateSession(result.requestId, UpdateResult::PartialSuccess,
                                              text("Update completed with warnings."), std::nullopt);
                break;
            case RequestCompletionResult::Failed:
                completeFirmwareUpdateSession(result.requestId, UpdateResult::Failure, text("Update failed."), removal);
                break;
            case RequestCompletionResult::TimedOut:
                completeFirmwareUpdateSession(result.requestId, UpdateResult::Timeout, text("Update timed out."),
                                              std::nullopt);
                break;
        }
    }
    unregisterUploadRequest(result.requestId);
    endQuietUpdateRequest(result.requestId);
}

// --- quiet update mode

bool DeviceController::isUpdateQuietModeActive() const {
    const std::lock_guard lock(quietUpdateMutex_);
    return quietSessionId_.has_value();
}

bool DeviceController::beginQuietUpdateSession(const std::string& sessionId) {
    const TickLock tick = networkManagers_.lockTickExecution();
    {
        const std::lock_guard lock(quietUpdateMutex_);
        if (quietSessionId_) return *quietSessionId_ == sessionId;
        quietSessionId_ = sessionId;
        quietStartedAt_ = clock_();
    }
    networkManagers_.pauseForReset();
    NXLOG_INFO()
        .event("api.device.firmware_update")
        .requestId(sessionId)
        .status(ks::logging::Status::requested)
        .message("Paused outgoing device traffic for firmware update session");
    return true;
}

bool DeviceController::addQuietUpdateRequest(const std::string& sessionId, const std::string& requestId) {
    {
        const std::lock_guard lock(quietUpdateMutex_);
        if (!quietSessionId_ || *quietSessionId_ != sessionId) return false;
        if (auto owner = quietRequestSessions_.find(requestId); owner != quietRequestSessions_.end())
            return owner->second == sessionId;
        quietRequestSessions_[requestId] = sessionId;
        quietRequestIds_.insert(requestId);
    }
    if (requestId != sessionId) {
        NXLOG_INFO()
            .event("api.device.firmware_update")
            .requestId(requestId)
            .kv("quietSession", sessionId)
            .message("Tracking firmware update request in quiet session");
    } else {
        NXLOG_INFO()
            .event("api.device.firmware_update")
            .requestId(requestId)
            .message("Tracking firmware update request in quiet session");
    }
    return true;
}

void DeviceController::endQuietUpdateRequest(const std::string& requestId) {
    {
        // Most requests are not quiet: no tick lock for them.
        const std::lock_guard lock(quietUpdateMutex_);
        if (!quietRequestSessions_.contains(requestId)) return;
    }
    bool ended = false;
    {
        const TickLock tick = networkManagers_.lockTickExecution();
        std::unique_lock lock(quietUpdateMutex_);
        const auto owner = quietRequestSessions_.find(requestId);
        if (owner == quietRequestSessions_.end()) return;
        const std::string sessionId = owner->second;
        quietRequestSessions_.erase(owner);
        quietRequestIds_.erase(requestId);
        if (quietRequestIds_.empty()) ended = completeQuietUpdateSession(lock, sessionId, false);
    }
    if (ended) notifyFirmwareUpdateSessionChanged("");
}

bool DeviceController::completeQuietUpdateSession(std::unique_lock<std::mutex>& lock, const std::string& sessionId,
                                                  bool forced) {
    if (!quietSessionId_ || *quietSessionId_ != sessionId) return false;
    quietSessionId_.reset();
    quietStartedAt_.reset();
    quietRequestSessions_.clear();
    quietRequestIds_.clear();
    lock.unlock();
    networkManagers_.resumeAfterReset();
    networkManagers_.startDiscoveryWindow(kQuietDiscoveryWindow, false);
    networkManagers_.resumePollersAfterReset();
    if (isKaldorEnabled()) networkManagers_.refreshKaldorDevices(sessionId);
    if (forced) {
        NXLOG_WARNING()
            .event("api.device.firmware_update")
            .requestId(sessionId)
            .status(ks::logging::Status::timeout)
            .message("Forced recovery after firmware update session exceeded watchdog timeout");
    } else {
        NXLOG_INFO()
            .event("api.device.firmware_update")
            .requestId(sessionId)
            .status(ks::logging::Status::succeeded)
            .message("Resumed outgoing device traffic after firmware update session");
    }
    return true;
}

void DeviceController::checkQuietUpdateWatchdog(TimePoint now) {
    const auto expired = [&] {
        return quietSessionId_ && quietStartedAt_ && now - *quietStartedAt_ > quietWatchdogTimeout_;
    };
    {
        const std::lock_guard lock(quietUpdateMutex_);
        if (!expired()) return;
    }
    bool ended = false;
    {
        const TickLock tick = networkManagers_.lockTickExecution();
        std::unique_lock lock(quietUpdateMutex_);
        if (!expired()) return;
        const std::string sessionId = *quietSessionId_;
        ended = completeQuietUpdateSession(lock, sessionId, true);
    }
    if (ended) notifyFirmwareUpdateSessionChanged("");
}

bool DeviceController::abortQuietFirmwareUpdateSession(const std::string& sessionId) {
    std::vector<std::string> requests;
    {
        const std::lock_guard lock(quietUpdateMutex_);
        if (!quietSessionId_ || *quietSessionId_ != sessionId) return false;
        requests.assign(quietRequestIds_.begin(), quietRequestIds_.end());
    }
    std::vector<std::string> devices;
    {
        const std::lock_guard lock(uploadMutex_);
        for (const std::string& id : requests) {
            if (auto it = uploadRequests_.find(id); it != uploadRequests_.end()) devices.push_back(it->second.deviceId);
            pendingUploadConfirmations_.erase(id);
            pendingUpgradeWebUploads_.erase(id);
            uploadRequests_.erase(id);
        }
    }
    // The gateway's other work ends too: what was queued behind the upload answers with the cancel, so
    // its commands get their verdicts and release the gateway (their holds on it, a raised time limit).
    for (const std::string& id : devices)
        if (const auto gateway = gatewayOf(id)) gateway->cancelAll();
    const TimePoint removal = clock_() + kSessionRemovalDelay;
    for (const std::string& id : requests)
        completeFirmwareUpdateSession(id, UpdateResult::Failure, "Update aborted by user.", removal);
    {
        // An accepted upload's command waits for nothing that could still end it, and an upgrade's
        // request group is held open for its web half: both end here, after their sessions.
        const TickLock tick = networkManagers_.lockTickExecution();
        const CommandCheckResult aborted = CommandCheckResult::failure("Update aborted by user.");
        for (const std::string& id : requests) {
            (void)commandCoordinator_.completeById(id, aborted);
            commandCoordinator_.closeRequestGroup(id);
        }
    }
    bool ended = false;
    {
        const TickLock tick = networkManagers_.lockTickExecution();
        std::unique_lock lock(quietUpdateMutex_);
        ended = completeQuietUpdateSession(lock, sessionId, false);
    }
    if (ended) notifyFirmwareUpdateSessionChanged("");
    return true;
}

QuietFirmwareUpdateSessionSnapshot DeviceController::getQuietFirmwareUpdateSessionSnapshot() const {
    QuietFirmwareUpdateSessionSnapshot snapshot;
    std::vector<std::string> requests;
    {
        const std::lock_guard lock(quietUpdateMutex_);
        if (!quietSessionId_) return snapshot;
        snapshot.active = true;
        snapshot.sessionId = *quietSessionId_;
        requests.assign(quietRequestIds_.begin(), quietRequestIds_.end());
    }
    const std::lock_guard lock(uploadMutex_);
    int64_t sum = 0;
    for (const std::string& id : requests) {
        const auto context = uploadRequests_.find(id);
        const auto index = sessionRequestIndex_.find(id);
        if (context == uploadRequests_.end() || index == sessionRequestIndex_.end()) continue;
        const auto session = firmwareUpdateSessions_.find(index->second);
        if (session == firmwareUpdateSessions_.end()) continue;
        const FirmwareUpdateSession& s = session->second;
        QuietFirmwareUpdateItemSnapshot item;
        item.deviceId = s.deviceId;
        item.requestId = id;
        item.kind = firmwareUpdateKindToString(s.kind);
        item.stage = firmwareUpdateStageToString(s.stage);
        item.phase = firmwareUpdatePhaseFromMessage(item.stage, s.message);
        item.message = s.message;
        item.firmwareFilename = context->second.firmwareFileName;
        item.webFilename = context->second.webFileName;
        item.progress = s.stage == FirmwareUpdateStage::Uploading ? s.progress
                        : s.stage == FirmwareUpdateStage::Accepted ? 75
                                                                   : 100;
        sum += item.progress;
        snapshot.items.push_back(std::move(item));
    }
    snapshot.progress = snapshot.items.empty() ? 0 : static_cast<int32_t>(sum / int64_t(snapshot.items.size()));
    return snapshot;
}

// --- the seven uploads

CommandResult DeviceController::runUpload(const ResolvedDevice& device, UploadConfirmationKind kind, bool quiet,
                                          const OptionalText& sessionId, const std::string& firmwareFileName,
                                          const std::string& webFileName,
                                          std::optional<PendingUpgradeWebUpload> webHalf, const UploadSend& send) {
    if (!kaldorRunner_) return unsupported();
    const std::string requestId = StringFunctions::generateRandomId();
    if (quiet) {
        const std::string session = sessionId.value_or(requestId);
        if (!beginQuietUpdateSession(session) || !addQuietUpdateRequest(session, requestId))
            return std::unexpected(CommandError(DeviceError{DeviceError::UpdateInProgress}));
    }
    registerUploadRequest(requestId, device, kind, quiet, firmwareFileName, webFileName);
    const bool keepGroupOpen = webHalf.has_value();
    if (webHalf) {
        const std::lock_guard lock(uploadMutex_);
        pendingUpgradeWebUploads_[requestId] = std::move(*webHalf);
        ks::tickwake::request();
    }
    CommandResult result;
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        if (quiet) commandCoordinator_.openRequestGroup(requestId);
        result = send(*kaldorRunner_, refreshed(device), requestId);
        if (quiet && (!keepGroupOpen || !result)) commandCoordinator_.closeRequestGroup(requestId);
    }
    if (!result) {
        // A refused upload shows its reason at once instead of "Uploading update to device." until the next one.
        completeFirmwareUpdateSession(requestId, UpdateResult::Failure, getErrorMessage(result.error()),
                                      clock_() + kSessionRemovalDelay);
        unregisterUploadRequest(requestId);
        if (quiet) endQuietUpdateRequest(requestId);
        return result;
    }
    if (keepGroupOpen) return CommandSuccess{RequestId(requestId)};
    return result;
}

CommandResult DeviceController::kaldorUploadFirmware(const ResolvedDevice& device, const Bytes& data,
                                                     const std::string& fileName) {
    return runUpload(device, UploadConfirmationKind::Firmware, false, std::nullopt, "", "", std::nullopt,
                     [&](IKaldorCommandRunner& runner, const ResolvedDevice& d, const std::string& id) {
                         return runner.uploadFirmware(d, data, fileName, id);
                     });
}

CommandResult DeviceController::kaldorUploadWebInterface(const ResolvedDevice& device, const Bytes& data,
                                                         const std::string& fileName) {
    return runUpload(device, UploadConfirmationKind::Web, false, std::nullopt, "", "", std::nullopt,
                     [&](IKaldorCommandRunner& runner, const ResolvedDevice& d, const std::string& id) {
                         return runner.uploadWebInterface(d, data, fileName, id);
                     });
}

CommandResult DeviceController::kaldorUploadFirmwareQuiet(const ResolvedDevice& device, const Bytes& data,
                                                          const std::string& fileName) {
    return runUpload(device, UploadConfirmationKind::Firmware, true, std::nullopt, fileName, "", std::nullopt,
                     [&](IKaldorCommandRunner& runner, const ResolvedDevice& d, const std::string& id) {
                         return runner.uploadFirmware(d, data, fileName, id);
                     });
}

CommandResult DeviceController::kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, const Bytes& data,
                                                              const std::string& fileName,
                                                              const OptionalText& sessionId) {
    return runUpload(device, UploadConfirmationKind::Web, true, sessionId, "", fileName, std::nullopt,
                     [&](IKaldorCommandRunner& runner, const ResolvedDevice& d, const std::string& id) {
                         return runner.uploadWebInterface(d, data, fileName, id);
                     });
}

CommandResult DeviceController::kaldorUploadFirmwareQuiet(const ResolvedDevice& device, UploadFile file) {
    const std::string name = file ? file->filename : std::string();
    return runUpload(device, UploadConfirmationKind::Firmware, true, std::nullopt, name, "", std::nullopt,
                     [&](IKaldorCommandRunner& runner, const ResolvedDevice& d, const std::string& id) {
                         return runner.uploadFirmware(d, file, id);
                     });
}

CommandResult DeviceController::kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, UploadFile file,
                                                              const OptionalText& sessionId) {
    const std::string name = file ? file->filename : std::string();
    return runUpload(device, UploadConfirmationKind::Web, true, sessionId, "", name, std::nullopt,
                     [&](IKaldorCommandRunner& runner, const ResolvedDevice& d, const std::string& id) {
                         return runner.uploadWebInterface(d, file, id);
                     });
}

CommandResult DeviceController::kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, const Bytes& firmware,
                                                                const std::string& firmwareFileName, const Bytes& web,
                                                                const std::string& webFileName,
                                                                const OptionalText& sessionId) {
    PendingUpgradeWebUpload webHalf;
    webHalf.webImage = std::make_shared<const Bytes>(web);
    webHalf.webFileName = webFileName;
    return runUpload(device, UploadConfirmationKind::Upgrade, true, sessionId, firmwareFileName, webFileName,
                     std::move(webHalf), [&](IKaldorCommandRunner& runner, const ResolvedDevice& d, const std::string& id) {
                         return runner.uploadFirmware(d, firmware, firmwareFileName, id);
                     });
}

CommandResult DeviceController::kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, UploadFile firmware,
                                                                UploadFile web, const OptionalText& sessionId) {
    PendingUpgradeWebUpload webHalf;
    webHalf.webFileName = web ? web->filename : std::string();
    webHalf.webFile = std::move(web);
    const std::string firmwareName = firmware ? firmware->filename : std::string();
    const std::string webName = webHalf.webFileName;
    return runUpload(device, UploadConfirmationKind::Upgrade, true, sessionId, firmwareName, webName,
                     std::move(webHalf), [&](IKaldorCommandRunner& runner, const ResolvedDevice& d, const std::string& id) {
                         return runner.uploadFirmware(d, firmware, id);
                     });
}
