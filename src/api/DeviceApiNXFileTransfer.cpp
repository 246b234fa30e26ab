#include "api/DeviceApiNX.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/DeviceApiNXInternal.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "commands/KaldorUploadFile.h"
#include "controllers/IDeviceController.h"
#include "db/ActivityLogRepository.h"
#include "db/SensorHistoryRepository.h"
#include "devicemodel/DeviceErrors.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/RequestScope.h"
#include "foundation/SessionContext.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "foundation/StringFunctions.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmFileTransferClient.h"
#include "rdm/RdmFileTransferMessages.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "rest/UIDevice.h"
#include "rest/model/ActivityLogEntry.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/Device.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/KaldorCue.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"

// RDM file transfer (E1.37-4): download names, response queue, exchange and operations.

using namespace org::openapitools::server::model;
using NXLogging::LogLevel;
using json = nlohmann::json;

using device_api_detail::kQuietModeMessage;
using device_api_detail::kReadOnlyMessage;
using device_api_detail::isReadOnlyDevice;
using device_api_detail::logLine;

namespace {

// ---------------------------------------------------------------- file names

std::string sanitizeFilenameToken(const std::string& text, const char* fallback) {
    std::string out;
    bool pendingSeparator = false;
    for (unsigned char c : text) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!keep) {
            pendingSeparator = true;
            continue;
        }
        if (pendingSeparator && !out.empty()) out.push_back('_');
        pendingSeparator = false;
        out.push_back(static_cast<char>(c));
    }
    return out.empty() ? std::string(fallback) : out;
}

// Calls its function when destroyed (every way out of a transfer ends the transfer record).
class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
    ~ScopeExit() {
        if (f_) f_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> f_;
};

} // namespace

namespace ks::rdm_ftc {

std::string makeDownloadFilename(const std::string& label, uint8_t fileId, const std::string& description,
                                 const std::string& suffix, std::chrono::system_clock::time_point time) {
    std::string name = sanitizeFilenameToken(label, "Device");
    name += "-FTCFile" + std::to_string(unsigned(fileId)) + "-";
    name += sanitizeFilenameToken(description, "File");
    name += "-";
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    if (std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc) > 0) name += buffer;
    std::string ext;
    for (unsigned char c : suffix)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ext.push_back(char(c));
    if (!ext.empty()) name += "." + ext;
    return name;
}

} // namespace ks::rdm_ftc

// ---------------------------------------------------------------- RDM response observer

void DeviceApiNX::observeFtcResponse(const RdmResponseDetails& details) {
    const RdmPacketMembers& packet = *details.packet;
    FtcObservedResponse response;
    response.source = packet.getSource();
    response.transactionNumber = packet.transactionNumber;
    response.commandClass = packet.commandClass;
    response.pid = static_cast<uint16_t>(packet.getPid());
    response.responseType = packet.portIdOrResponseType;
    response.nackReason = details.nackReason;
    const auto data = packet.data();
    response.data.assign(data.begin(), data.end());
    {
        const std::lock_guard lock(ftcResponseMutex_);
        ftcResponses_.push_back(std::move(response));
        while (ftcResponses_.size() > kFtcResponseQueueLimit) ftcResponses_.pop_front();
    }
    ftcResponseCv_.notify_all();
}

// ---------------------------------------------------------------- RDM file transfer: exchange

std::size_t DeviceApiNX::ftcQueuedResponseCount() const {
    const std::lock_guard lock(ftcResponseMutex_);
    return ftcResponses_.size();
}

void DeviceApiNX::clearFtcResponses(const RdmUid& uid) {
    const std::lock_guard lock(ftcResponseMutex_);
    std::erase_if(ftcResponses_, [&uid](const FtcObservedResponse& r) { return r.source == uid; });
}

std::optional<DeviceApiNX::FtcObservedResponse>
DeviceApiNX::waitForFtcResponse(const RdmUid& uid, std::optional<uint8_t> transactionNumber,
                                std::optional<uint8_t> commandClass, std::optional<uint16_t> pid, int64_t deadlineUs) {
    std::unique_lock lock(ftcResponseMutex_);
    for (;;) {
        // A closing rig ends the wait within a slice (asked without the queue mutex).
        lock.unlock();
        const bool closing = runtimeClosing();
        lock.lock();
        if (closing) return std::nullopt;
        const int64_t now = monotonicUs();
        if (now >= deadlineUs) return std::nullopt;
        auto it = std::find_if(ftcResponses_.begin(), ftcResponses_.end(), [&](const FtcObservedResponse& r) {
            return r.source == uid && (!commandClass || r.commandClass == *commandClass) && (!pid || r.pid == *pid) &&
                   (!transactionNumber || r.transactionNumber == *transactionNumber);
        });
        if (it != ftcResponses_.end()) {
            FtcObservedResponse found = std::move(*it);
            ftcResponses_.erase(it);
            return found;
        }
        // The deadline is on the service's time source (a paused venue clock pauses it); wake at least
        // every slice to read that clock again.
        const auto wait = std::min<int64_t>(deadlineUs - now, std::chrono::microseconds(kFtcSleepSlice).count());
        ftcResponseCv_.wait_for(lock, std::chrono::microseconds(wait));
    }
}

bool DeviceApiNX::sendFtcQueuedMessagePoll(const ResolvedDevice& device, const RdmUid& uid) {
    if (!networkManagers_) return false;
    std::array<uint8_t, 257> buffer{};
    std::span<uint8_t> built;
    {
        const TickLock lock = networkManagers_->lockTickExecution();
        RdmControllerManager* manager = networkManagers_->rdmManager();
        if (!manager) return false;
        built = manager->buildGetQueuedMessageRequest(uid, buffer, rdm::StatusType::STATUS_ERROR);
    }
    if (built.empty()) return false;
    return networkManagers_->sendRdmPacket(
        device, std::vector<char>(reinterpret_cast<const char*>(built.data()),
                                  reinterpret_cast<const char*>(built.data()) + built.size()));
}

bool DeviceApiNX::sleepFtcDelay(std::chrono::milliseconds delay, const RdmUid& uid, bool stopOnCancel) {
    const auto maxWait = std::chrono::milliseconds(E137_4::ClientLimits::fromConfig().maxWaitMs);
    auto remaining = std::min(delay, maxWait);
    auto cancelled = [&] {
        // A closing rig ends every wait, the cancel's own too: the transfer stops with the rig.
        if (runtimeClosing()) return true;
        if (!stopOnCancel) return false;
        const std::lock_guard lock(ftcOperationMutex_);
        return ftcOperation_ && ftcOperation_->uid == uid && ftcOperation_->cancelRequested;
    };
    while (remaining.count() > 0) {
        if (cancelled()) return false;
        const auto slice = std::min(remaining, std::chrono::duration_cast<std::chrono::milliseconds>(kFtcSleepSlice));
        if (ftcSleeper_) ftcSleeper_(slice);
        else E137_4::Client::defaultSleep(slice);
        remaining -= slice;
    }
    return !cancelled();
}

std::optional<DeviceApiNX::FtcObservedResponse>
DeviceApiNX::sendFtcRequest(const ResolvedDevice& device, const RdmUid& uid, uint8_t commandClass, uint16_t pid,
                            std::span<const uint8_t> data) {
    if (!networkManagers_) return std::nullopt;
    // rdmManager() is valid only while the runtime runs: hold its scope while building and sending.
    bool proceed = false;
    const std::shared_ptr<void> scope = acquireRuntimeScope(proceed);
    if (!proceed) return std::nullopt;

    std::array<uint8_t, 257> buffer{};
    std::span<uint8_t> built;
    {
        const TickLock lock = networkManagers_->lockTickExecution();
        RdmControllerManager* manager = networkManagers_->rdmManager();
        if (!manager) return std::nullopt;
        built = manager->buildGenericRequest(uid, buffer, static_cast<rdm::RDMCommandClass>(commandClass),
                                             static_cast<rdm::RDMParameterID>(pid), data);
    }
    if (built.empty()) return std::nullopt;
    const uint8_t transaction = built[15];
    if (!networkManagers_->sendRdmPacket(device, std::vector<char>(reinterpret_cast<const char*>(built.data()),
                                                                   reinterpret_cast<const char*>(built.data()) + built.size())))
        return std::nullopt;

    const uint8_t expectedClass =
        commandClass == static_cast<uint8_t>(rdm::RDMCommandClass::SET_COMMAND)
            ? static_cast<uint8_t>(rdm::RDMCommandClass::SET_COMMAND_RESPONSE)
            : static_cast<uint8_t>(rdm::RDMCommandClass::GET_COMMAND_RESPONSE);
    const int64_t timeoutUs = std::chrono::microseconds(kFtcResponseTimeout).count();
    std::optional<FtcObservedResponse> response =
        waitForFtcResponse(uid, transaction, expectedClass, pid, monotonicUs() + timeoutUs);
    constexpr uint8_t kAckTimer = 1;
    auto isAckTimer = [](const FtcObservedResponse& r) { return r.responseType == kAckTimer && r.data.size() == 2; };
    // A queued answer that belongs to an earlier request the client gave up on (a transfer cancelled
    // while its initiate was still owed): another parameter or class, or the answer to a transfer's
    // initiate (SET) for another session.
    constexpr uint8_t kAck = 0;
    constexpr size_t kInitiateSessionAt = 5;
    const bool startsTransfer = pid == static_cast<uint16_t>(rdm::RDMParameterID::FTC_INITIATE) &&
                                commandClass == static_cast<uint8_t>(rdm::RDMCommandClass::SET_COMMAND);
    auto isStale = [&](const FtcObservedResponse& r) {
        if (r.pid != pid || r.commandClass != expectedClass) return true;
        return startsTransfer && r.responseType == kAck && !data.empty() && r.data.size() > kInitiateSessionAt &&
               r.data[kInitiateSessionAt] != data[0];
    };
    // A cancelled transfer stops waiting for a queued answer, except for the cancel's own.
    const bool stopOnCancel = pid != static_cast<uint16_t>(rdm::RDMParameterID::FTC_CANCEL);
    int polls = 0;
    while (response && isAckTimer(*response)) {
        const auto delay = std::chrono::milliseconds(100 * ((uint32_t(response->data[0]) << 8) | response->data[1]));
        if (delay.count() > 0 && !sleepFtcDelay(delay, uid, stopOnCancel)) return std::nullopt;
        do {
            if (polls++ == kFtcMaxQueuedMessagePolls) return std::nullopt;
            if (!sendFtcQueuedMessagePoll(device, uid)) return std::nullopt;
            response = waitForFtcResponse(uid, std::nullopt, std::nullopt, std::nullopt, monotonicUs() + timeoutUs);
        } while (response && isStale(*response));
    }
    return response;
}

E137_4::Client DeviceApiNX::makeFtcClient(const ResolvedDevice& device, const RdmUid& uid) {
    auto exchange = [this, &device, uid](rdm::RDMCommandClass commandClass, rdm::RDMParameterID pid,
                                         std::span<const uint8_t> data) -> std::optional<E137_4::ClientResponse> {
        if (runtimeClosing()) throw ks::core::RigClosedError();
        std::optional<FtcObservedResponse> response =
            sendFtcRequest(device, uid, static_cast<uint8_t>(commandClass), static_cast<uint16_t>(pid), data);
        if (!response && runtimeClosing()) throw ks::core::RigClosedError();
        if (!response) return std::nullopt;
        E137_4::ClientResponse out;
        out.responseType = response->responseType;
        out.nackReason = static_cast<rdm::ResponseNACKReasonCode>(response->nackReason);
        out.data = std::move(response->data);
        return out;
    };
    E137_4::Client::Sleeper slice = ftcSleeper_ ? ftcSleeper_ : E137_4::Client::Sleeper(&E137_4::Client::defaultSleep);
    // The client sleeps its waits in slices: a rig that closes ends the transfer at the next one.
    E137_4::Client::Sleeper sleeper = [this, slice = std::move(slice)](std::chrono::milliseconds duration) {
        if (runtimeClosing()) throw ks::core::RigClosedError();
        slice(duration);
        if (runtimeClosing()) throw ks::core::RigClosedError();
    };
    return E137_4::Client(std::move(exchange), std::move(sleeper), E137_4::ClientLimits::fromConfig(), timeSource_);
}

// ---------------------------------------------------------------- RDM file transfer: operations

void DeviceApiNX::beginFtcTransferOperation(const std::string& deviceId, const RdmUid& uid) {
    const std::lock_guard lock(ftcOperationMutex_);
    ftcOperation_ = FtcTransferOperation{deviceId, uid, std::nullopt, false};
}

void DeviceApiNX::endFtcTransferOperation(const std::string& deviceId, const RdmUid& uid) {
    const std::lock_guard lock(ftcOperationMutex_);
    if (ftcOperation_ && ftcOperation_->deviceId == deviceId && ftcOperation_->uid == uid) ftcOperation_.reset();
}

bool DeviceApiNX::isFtcTransferCancelRequested(const std::string& deviceId, const RdmUid& uid,
                                               std::optional<uint8_t> sessionId) {
    const std::lock_guard lock(ftcOperationMutex_);
    if (!ftcOperation_ || ftcOperation_->deviceId != deviceId || ftcOperation_->uid != uid) return false;
    if (sessionId) ftcOperation_->sessionId = sessionId;
    return ftcOperation_->cancelRequested;
}

json DeviceApiNX::deviceDeviceIdRdmFtcCancelPost(std::string deviceId) {
    const std::lock_guard lock(ftcOperationMutex_);
    if (!ftcOperation_ || ftcOperation_->deviceId != deviceId) return json{{"cancelRequested", false}};
    ftcOperation_->cancelRequested = true;
    return json{{"cancelRequested", true},
                {"sessionId", ftcOperation_->sessionId ? json(*ftcOperation_->sessionId) : json(nullptr)}};
}

void DeviceApiNX::publishFtcProgress(const std::string& deviceId, const char* direction,
                                     const E137_4::TransferProgress& progress) {
    if (!ftcProgressPublisher_) return;
    json event{{"deviceId", deviceId},
               {"direction", direction},
               {"fileId", progress.fileId},
               {"transferred", progress.transferred},
               {"total", progress.total}};
    if (!progress.phase.empty()) event["phase"] = progress.phase;
    if (progress.waitMs != 0) event["waitMs"] = progress.waitMs;
    if (progress.timing.blockSize != 0) {
        event["timing"] = json{{"blockSize", progress.timing.blockSize},
                               {"initialDelayMs", progress.timing.initialDelayMs},
                               {"interPacketDelayMs", progress.timing.interPacketDelayMs},
                               {"accumulatedByteCount", progress.timing.accumulatedByteCount},
                               {"accumulatedByteDelayMs", progress.timing.accumulatedByteDelayMs},
                               {"validationDelayMs", progress.timing.validationDelayMs}};
    }
    event["estimatedRemainingMs"] = progress.estimatedRemainingMs;
    ftcProgressPublisher_(event);
}

void DeviceApiNX::requireRdmFtcAccessAuthorized(const std::string& deviceId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
}

void DeviceApiNX::requireRdmFtcUploadAuthorized(const std::string& deviceId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    if (isReadOnlyDevice(device)) throw ks::core::DeviceForbiddenError(kReadOnlyMessage);
    if (deviceController_.isUpdateQuietModeActive()) throw ks::core::DeviceForbiddenError(kQuietModeMessage);
}

// The device resolved under a runtime scope held until the operation answers: the resolved pointers
// stay valid, every exchange goes through that runtime, and a stop waits for the operation (which its
// close ends within a slice).
struct DeviceApiNX::FtcStart {
    std::shared_ptr<void> scope;
    ResolvedDevice device;
    RdmUid uid;
};

DeviceApiNX::FtcStart DeviceApiNX::startFtcOperation(const std::string& deviceId) {
    FtcStart start;
    bool proceed = false;
    start.scope = acquireRuntimeScope(proceed);
    if (!proceed) throw KorvSetRuntimeUnavailableError();
    start.device = deviceController_.resolveDevice(deviceId);
    if (!start.device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    if (!networkManagers_) throw std::runtime_error("RDM FTC is unavailable");
    const std::optional<RdmUid> uid = start.device.getRdmUid();
    if (!uid) throw std::invalid_argument("Device does not expose an RDM UID");
    start.uid = *uid;
    return start;
}

json DeviceApiNX::deviceDeviceIdRdmFtcFilesGet(std::string deviceId) {
    const FtcStart start = startFtcOperation(deviceId);
    const std::lock_guard transferLock(ftcTransferMutex_);
    clearFtcResponses(start.uid);
    E137_4::Client client = makeFtcClient(start.device, start.uid);
    const E137_4::ClientFileList list = client.listFiles();
    json files = json::array();
    for (const E137_4::ClientFileInfo& file : list.files) {
        files.push_back({{"fileId", file.fileId},
                         {"description", file.description},
                         {"suffix", file.suffix},
                         {"capabilities", file.capabilities},
                         {"writable", file.writable},
                         {"downloadable", file.downloadable},
                         {"downloadSize", file.downloadSize},
                         {"downloadBlockSize", file.downloadBlockSize}});
    }
    return json{{"files", std::move(files)}, {"truncated", list.truncated}};
}

std::vector<uint8_t> DeviceApiNX::deviceDeviceIdRdmFtcFileDownloadGet(std::string deviceId, uint8_t fileId,
                                                                      std::span<const uint8_t> key,
                                                                      std::string& fileName) {
    const FtcStart start = startFtcOperation(deviceId);
    const std::lock_guard transferLock(ftcTransferMutex_);
    clearFtcResponses(start.uid);
    beginFtcTransferOperation(deviceId, start.uid);
    const ScopeExit end([&] { endFtcTransferOperation(deviceId, start.uid); });

    E137_4::Client client = makeFtcClient(start.device, start.uid);
    std::string description;
    std::string suffix = "bin";
    try {
        const E137_4::ClientFileList list = client.listFiles();
        for (const E137_4::ClientFileInfo& file : list.files) {
            if (file.fileId != fileId) continue;
            description = file.description;
            suffix = file.suffix;
            break;
        }
    } catch (const std::exception& e) {
        KS_LOG(warning).message("RDM FTC download filename descriptor lookup failed for file " +
                                std::to_string(unsigned(fileId)) + ": " + e.what());
    }
    const std::vector<uint8_t> bytes = client.download(
        fileId, key, [&](const E137_4::TransferProgress& progress) { publishFtcProgress(deviceId, "download", progress); },
        [&](uint8_t sessionId) { return isFtcTransferCancelRequested(deviceId, start.uid, sessionId); });

    std::string label = deviceId;
    if (start.device.uiDevice && !start.device.uiDevice->getDeviceName().empty())
        label = start.device.uiDevice->getDeviceName();
    const auto wall = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::milliseconds(wallMs())));
    fileName = ks::rdm_ftc::makeDownloadFilename(label, fileId, description, suffix, wall);
    return bytes;
}

json DeviceApiNX::deviceDeviceIdRdmFtcFileUploadPost(std::string deviceId, uint8_t fileId, std::span<const uint8_t> data) {
    // An upload changes the device: a write, refused for a read-only device and during a quiet update.
    requireRdmFtcUploadAuthorized(deviceId);
    const FtcStart start = startFtcOperation(deviceId);
    const std::lock_guard transferLock(ftcTransferMutex_);
    clearFtcResponses(start.uid);
    beginFtcTransferOperation(deviceId, start.uid);
    const ScopeExit end([&] { endFtcTransferOperation(deviceId, start.uid); });

    E137_4::Client client = makeFtcClient(start.device, start.uid);
    const E137_4::UploadResult result = client.upload(
        fileId, data, [&](const E137_4::TransferProgress& progress) { publishFtcProgress(deviceId, "upload", progress); },
        [&](uint8_t sessionId) { return isFtcTransferCancelRequested(deviceId, start.uid, sessionId); });
    return json{{"status", "ok"}, {"fileId", result.fileId}, {"size", result.size}, {"crc16", result.crc16}};
}
