#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/DeviceApiErrors.h"
#include "api/DeviceApiNXBase.h"
#include "api/DeviceStatusMessages.h"
#include "api/KaldorUploadApi.h"
#include "foundation/RdmUid.h"

class FirmwareCatalog;
class IActivityLogRepository;
class IDeviceController;
class INetworkController;
class INetworkManagers;
class NXSystemTimeInterface;
struct RdmResponseDetails;
struct ResolvedDevice;
struct SensorSample;
namespace E137_4 {
class Client;
struct TransferProgress;
} // namespace E137_4
namespace kaldor {
enum class KaldorEndpoint : uint8_t;
enum class EndpointDemandPriority : uint8_t;
} // namespace kaldor
namespace org::openapitools::server::model {
class CommandResponse;
}

// The device service: the one object behind every per-device REST route and WebSocket device operation.
// It checks each request against the current state of the device, asks the device controller to carry it
// out and answers with the reply record. One instance per process, built by the bootstrap over the
// runtime host's lazy facades; it starts no thread.
//
// Threads. The operations run on the thread the adapters call them from: the HTTP/WebSocket event loop
// for most, HTTP worker threads for the RDM file list, download and upload (they BLOCK for seconds to
// minutes — a list waits behind a running download — and must never run on the event loop), the alert
// monitor's thread for alertReadings; tick() and observeRdmResponse() run on the tick thread, the latter
// under the tick lock.
//
// Locks, in order: transfer mutex -> tick lock -> one of response mutex, alert mutex, operation mutex
// (never two of these three at once). observeRdmResponse (tick thread, tick lock held) only copies under
// its mutex. No service mutex is held while calling out to the controller, the managers or a callback;
// devices are resolved with no lock held.
class DeviceApiNX : public ks::core::DeviceApiNXBase, public ks::core::KaldorUploadApi {
public:
    using CommandResponse = org::openapitools::server::model::CommandResponse;
    using RecordedSensorHistory =
        std::function<std::vector<SensorSample>(const std::string& deviceId, int sensorId, int64_t boundMs)>;
    // A handle that keeps the running rig's services alive while held; empty when no runtime runs.
    using RuntimeScope = std::function<std::shared_ptr<void>()>;
    using FtcProgressPublisher = std::function<void(const nlohmann::json& event)>;
    // Sleeps the calling thread (test seam for the ACK_TIMER waits).
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    // One captured RDM response of a file-transfer PID.
    struct FtcObservedResponse {
        RdmUid source;
        uint8_t transactionNumber = 0;
        uint8_t commandClass = 0;
        uint16_t pid = 0;
        uint8_t responseType = 0;  // 0 ACK, 1 ACK_TIMER, 2 NACK, 3 ACK_OVERFLOW
        uint16_t nackReason = 0;
        std::vector<uint8_t> data;
    };

    // The running download or upload, so that a cancel from another request can reach it.
    struct FtcTransferOperation {
        std::string deviceId;  // as the client sent it
        RdmUid uid;
        std::optional<uint8_t> sessionId;  // once the E1.37-4 client reported it
        bool cancelRequested = false;
    };

    // One status reading of the alert signals "device.warning" / "device.error".
    struct StatusReading {
        const char* signal = "";
        int64_t sampledAtMs = 0;     // wall clock
        std::optional<bool> value;   // empty: null (ACK_OVERFLOW with nothing of that kind yet)
    };

    // Per-device status-message polling state of the alert readings.
    struct AlertPollingState {
        int64_t lastPollUs = 0;      // monotonic; 0 = never polled (or poll again at once)
        int64_t lastReadingUs = 0;   // monotonic time of the last usable reply; 0 = none yet
        std::optional<uint8_t> pendingTransactionNumber;
        ks::alerts::DeviceStatusMessages statusMessages;
        std::vector<StatusReading> readings;  // empty until the first usable reply, then warning, error
        // The device NACKed STATUS_MESSAGES as an unknown PID or command class: its status readings are
        // "unsupported" until it ACKs one.
        bool statusUnsupported = false;
    };

    static constexpr std::size_t kFtcResponseQueueLimit = 64;
    static constexpr std::chrono::seconds kFtcResponseTimeout{3};
    static constexpr int kFtcMaxQueuedMessagePolls = 8;
    static constexpr std::chrono::milliseconds kFtcSleepSlice{100};  // cancel is checked between slices
    static constexpr int64_t kStatusPollIntervalUs = 10'000'000;   // at most one STATUS_MESSAGES poll per 10 s
    static constexpr int64_t kAlertEntryLifetimeUs = 300'000'000;  // entries unread for 300 s are dropped

    DeviceApiNX(IDeviceController& deviceController, const FirmwareCatalog* firmwareCatalog,
                INetworkManagers* networkManagers, INetworkController* networkController);
    ~DeviceApiNX() override;
    DeviceApiNX(const DeviceApiNX&) = delete;
    DeviceApiNX& operator=(const DeviceApiNX&) = delete;

    IDeviceController& getDeviceController() const { return deviceController_; }

    // Called once by the bootstrap right after construction, before the service is used.
    void setActivityLogRepository(IActivityLogRepository* repository);
    void setRecordedSensorHistory(RecordedSensorHistory provider);
    void setRuntimeScope(RuntimeScope provider);
    void setFtcProgressPublisher(FtcProgressPublisher publisher);
    // Test seams (off by default): the time source (default: the process time source) and the sleeper
    // of the ACK_TIMER waits (default: a real sleep).
    void setTimeSource(const NXSystemTimeInterface* timeSource);
    void setFtcSleeper(Sleeper sleeper);

    // Tick thread, every pass: forwards to the device controller.
    void tick();
    // Whether tick() may have something to do (see IDeviceController::hasTickWork).
    bool hasTickWork();

    // --- DeviceApiNXBase
    std::vector<ActivityLogEntry> deviceDeviceIdActivityLogsGet(std::string deviceId) override;
    CommandResponse deviceDeviceIdArtnetPortPost(std::string deviceId, const ArtNetPortUpdate& update) override;
    CuesResponse deviceDeviceIdCuesGet(std::string deviceId) override;
    DeviceDetails deviceDeviceIdDetailsGet(std::string deviceId) override;
    CommandResponse deviceDeviceIdDeviceNamePost(std::string deviceId, const UpdateDeviceNameRequest& request) override;
    CommandResponse deviceDeviceIdDmxPersonalityPost(std::string deviceId,
                                                     const UpdateDmxPersonalityRequest& request) override;
    CommandResponse deviceDeviceIdDmxStartAddressPost(std::string deviceId,
                                                      const UpdateDmxStartAddressRequest& request) override;
    CommandResponse deviceDeviceIdFactoryResetPost(std::string deviceId) override;
    // A gateway's automatic upgrade from the firmware catalogue.
    CommandResponse deviceDeviceIdFirmwareUpdatePost(std::string deviceId) override;
    Device deviceDeviceIdGet(std::string deviceId) override;
    CommandResponse deviceDeviceIdIdentifyStatusPost(std::string deviceId, std::string status) override;
    CommandResponse deviceDeviceIdIpConfigPost(std::string deviceId, const DeviceIpConfigRequest& request) override;
    // One gateway slot, checked by its record's own rules before it is written.
    CommandResponse deviceDeviceIdKaldorPost(std::string deviceId, const UpdateKaldorProperty& update) override;
    CommandResponse deviceDeviceIdRebootPost(std::string deviceId) override;

    // --- KaldorUploadApi
    std::optional<CommandResponse> kaldorUploadRefusal(const std::string& deviceId) override;
    CommandResponse uploadKaldorFirmwareFile(std::string deviceId,
                                             std::shared_ptr<const ks::core::KaldorUploadFile> file) override;
    CommandResponse uploadKaldorWebInterfaceFile(std::string deviceId,
                                                 std::shared_ptr<const ks::core::KaldorUploadFile> file) override;

    // --- Sensors and alert readings
    CommandResponse deviceDeviceIdSensorsRefreshPost(std::string deviceId, bool allowPassiveTransport);
    // {"samples": [...]}: recorded history first, then the live samples, oldest first.
    nlohmann::json deviceDeviceIdSensorsSensorIdTimelineGet(std::string deviceId, int sensorId);
    // The current readings of the requested alert signals of one device (JSON array). Never throws for a
    // device that does not resolve, a closed rig or another rig (empty array) when a runtime-scope
    // provider is installed. Alert monitor thread.
    nlohmann::json alertReadings(const std::string& rigId, const std::string& deviceId,
                                 const std::set<std::string>& signals);

    // --- Gateway endpoint demands (forwarded to the device controller)
    bool requestKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                kaldor::EndpointDemandPriority priority);
    void releaseKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                kaldor::EndpointDemandPriority priority);

    // --- RDM file transfer (E1.37-4). List, download and upload BLOCK (seconds to minutes) and run one
    // at a time for all devices; call them from a worker thread, never from the event loop.
    // Throws DeviceNotFoundError "Device not found: <id>".
    void requireRdmFtcAccessAuthorized(const std::string& deviceId);
    // The device check of an upload, which is a device write: additionally DeviceForbiddenError for a
    // read-only device or while a quiet firmware update runs. The upload route calls it before reading
    // the body.
    void requireRdmFtcUploadAuthorized(const std::string& deviceId);
    // {"files": [...], "truncated": bool}
    nlohmann::json deviceDeviceIdRdmFtcFilesGet(std::string deviceId);
    // The file's bytes; `fileName` receives the download file name.
    std::vector<uint8_t> deviceDeviceIdRdmFtcFileDownloadGet(std::string deviceId, uint8_t fileId,
                                                             std::span<const uint8_t> key, std::string& fileName);
    // {"status": "ok", "fileId", "size", "crc16"}
    nlohmann::json deviceDeviceIdRdmFtcFileUploadPost(std::string deviceId, uint8_t fileId,
                                                      std::span<const uint8_t> data);
    // {"cancelRequested": true, "sessionId": n | null} or {"cancelRequested": false}. Never blocks on a
    // running transfer.
    nlohmann::json deviceDeviceIdRdmFtcCancelPost(std::string deviceId);

    // Every RDM response the controller receives (tick thread, tick lock held): file-transfer responses
    // go to the FTC queue, STATUS_MESSAGES replies to the alert polling table.
    void observeRdmResponse(const RdmResponseDetails& details);

    // The exchange pieces (public for tests).
    E137_4::Client makeFtcClient(const ResolvedDevice& device, const RdmUid& uid);
    std::optional<FtcObservedResponse> sendFtcRequest(const ResolvedDevice& device, const RdmUid& uid,
                                                      uint8_t commandClass, uint16_t pid,
                                                      std::span<const uint8_t> data);
    // `deadlineUs` is a monotonic reading of the service's time source; a filter left empty matches any
    // response class or file-transfer parameter.
    std::optional<FtcObservedResponse> waitForFtcResponse(const RdmUid& uid, std::optional<uint8_t> transactionNumber,
                                                          std::optional<uint8_t> commandClass,
                                                          std::optional<uint16_t> pid, int64_t deadlineUs);
    bool sendFtcQueuedMessagePoll(const ResolvedDevice& device, const RdmUid& uid);
    void clearFtcResponses(const RdmUid& uid);
    void beginFtcTransferOperation(const std::string& deviceId, const RdmUid& uid);
    void endFtcTransferOperation(const std::string& deviceId, const RdmUid& uid);
    bool isFtcTransferCancelRequested(const std::string& deviceId, const RdmUid& uid, std::optional<uint8_t> sessionId);
    void publishFtcProgress(const std::string& deviceId, const char* direction, const E137_4::TransferProgress& progress);

    // Test view of the queue length.
    std::size_t ftcQueuedResponseCount() const;

    // The reply builders shared by every operation.
    CommandResponse commandOkResponse(const std::string& requestId, bool deviceWillDisconnect) const;

private:
    struct ObserverRelay;

    int64_t monotonicUs() const;
    int64_t wallMs() const;
    std::shared_ptr<void> acquireRuntimeScope(bool& proceed) const;
    // For a thread that holds a runtime scope: the rig it holds is closing (no new scope is granted
    // while a stop waits for the held ones). Never true without a scope provider.
    bool runtimeClosing() const;
    // The scope a device operation holds from resolving its device to its reply, so that the resolved
    // pointers stay valid and every call reaches that runtime; empty without a runtime or provider.
    std::shared_ptr<void> holdRuntime() const;
    // Sleeps `delay` (cut to the client's maxWaitMs) in slices; false when cancelled meanwhile.
    bool sleepFtcDelay(std::chrono::milliseconds delay, const RdmUid& uid, bool stopOnCancel);
    void observeFtcResponse(const RdmResponseDetails& details);
    void observeStatusMessages(const RdmResponseDetails& details);
    struct FtcStart;
    FtcStart startFtcOperation(const std::string& deviceId);

    IDeviceController& deviceController_;
    INetworkController* networkController_;
    const FirmwareCatalog* firmwareCatalog_;
    INetworkManagers* networkManagers_;
    IActivityLogRepository* activityLogRepository_ = nullptr;
    RecordedSensorHistory recordedSensorHistory_;
    RuntimeScope runtimeScope_;
    FtcProgressPublisher ftcProgressPublisher_;
    const NXSystemTimeInterface* timeSource_ = nullptr;
    Sleeper ftcSleeper_;

    std::shared_ptr<ObserverRelay> observerRelay_;

    std::mutex ftcTransferMutex_;  // one list/download/upload at a time, held throughout
    // Guards `ftcResponses_` (the responses a file transfer waits for on `ftcResponseCv_`); a leaf lock, let go
    // while a wait asks whether the rig closes.
    mutable std::mutex ftcResponseMutex_;
    std::condition_variable ftcResponseCv_;
    std::deque<FtcObservedResponse> ftcResponses_;
    // Guards `ftcOperation_` (the file transfer in progress, for its status); a leaf lock.
    std::mutex ftcOperationMutex_;
    std::optional<FtcTransferOperation> ftcOperation_;

    // Guards the alert polling state below; a leaf lock: readings are asked of the controller outside it.
    std::mutex alertMutex_;
    std::string alertRigId_;
    std::map<RdmUid, AlertPollingState> alertPolling_;
};


namespace ks::rdm_ftc {
// "<label>-FTCFile<id>-<description>-<YYYYMMDDTHHMMSSZ>[.<suffix>]", each part reduced to ASCII letters and
// digits with "_" between runs.
std::string makeDownloadFilename(const std::string& label, uint8_t fileId, const std::string& description,
                                 const std::string& suffix, std::chrono::system_clock::time_point time);
} // namespace ks::rdm_ftc
