#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devicemodel/IProtocolManager.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmManager.h"
#include "rdm/RdmResponder.h"
#include "rdm/RdmUnifiedDeviceBridge.h"

class IStatisticsReporter;

// The RDM protocol manager of an RDM stack: owns the dispatcher over the shared handler table, builds
// requests, takes part in the unified device model as the manager of protocol RDM, and carries the
// bridge that turns new RDM UIDs into unified devices. The controller core creates one for the server;
// the device simulator one per simulated device (mainly for its responder()).
//
// Request builders write one complete request (header, data, checksum) into the caller's buffer and
// return the span over its bytes, or an empty span (null data) when nothing may be sent: queries
// switched off ("protocols.rdm.queries_enabled", read at construction), mode disabled, no handler for
// the PID, data above 231 bytes or a buffer too short. A transaction number is taken (atomically, 0 to
// 255 and round again) only when a request is built, so builders may be called from any thread; the
// local UID they read is set by the owner before requests are built.
//
// Threads: removeTimeoutedDevices, clearRemoteDevices and the dispatch (receivedMessage) change the
// store and run under the store's serialisation (the tick mutex in the server).
class RdmControllerManager : public RdmManager<false, kRdmHandlerCount>, public IUnifiedDeviceProtocolManager {
public:
    using ResponseCallback = std::function<void(const RdmResponseDetails&)>;

    // Reads queriesEnabled and writes protocols.rdm.timeout_ms into the store's timeoutMs.
    RdmControllerManager(RdmDeviceInfoManager& store, const NXSystemTimeInterface& timeSource);
    ~RdmControllerManager() override;

    // Appended to the dispatcher's callbacks; never removed.
    void addRdmResponseCallback(ResponseCallback callback);

    // IProtocolManager
    ProtocolManagerId protocolId() const override { return ProtocolManagerId::Rdm; }
    std::string getProtocolName() const override { return "RDM"; }
    // Nothing in passive mode; otherwise the store's timeout pass (`now`: monotonic microseconds).
    void removeTimeoutedDevices(std::chrono::microseconds now) override;
    void setMode(ProtocolMode mode) override { protocolMode_.store(mode); }
    ProtocolMode mode() const override { return protocolMode_.load(); }
    // The store's clearAll (which first detaches the records from their unified devices).
    void clearRemoteDevices() override;
    std::vector<DeviceRelationship> getDeviceRelationships() const override { return bridge.getDeviceRelationships(); }
    bool canProvideChildrenFor(const std::string& protocol, const std::string& deviceId) const override {
        return bridge.canProvideChildrenFor(protocol, deviceId);
    }
    std::vector<std::string> getChildrenFor(const std::string& protocol, const std::string& deviceId) const override {
        return bridge.getChildrenFor(protocol, deviceId);
    }

    // The device-side view over this manager's store and table.
    RdmResponder responder() { return RdmResponder(store_, dispatcher_); }

    // --- Request builders

    // Any class and PID with the data copied unchanged; source = `source` or the local UID. PDL + 26.
    std::span<uint8_t> buildGenericRequest(const RdmUid& destination, std::span<uint8_t> buffer,
                                           rdm::RDMCommandClass commandClass, rdm::RDMParameterID pid,
                                           std::span<const uint8_t> data, std::optional<RdmUid> source = std::nullopt,
                                           uint16_t subDevice = 0);
    // GET QUEUED_MESSAGE with the status type as its one data byte; 27 bytes.
    std::span<uint8_t> buildGetQueuedMessageRequest(const RdmUid& destination, std::span<uint8_t> buffer,
                                                    rdm::StatusType statusType,
                                                    std::optional<RdmUid> source = std::nullopt,
                                                    uint16_t subDevice = 0);
    // SET DEVICE_LABEL with the label's bytes before its first zero (no terminator); PDL + 26.
    std::span<uint8_t> buildSetDeviceLabelRequest(const RdmUid& destination, std::span<uint8_t> buffer,
                                                  const RdmLabel& label);
    // GETs without data; 26 bytes each.
    std::span<uint8_t> buildGetIdentifyRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetDeviceLabelRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetDmxStartAddressRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetManufacturerLabelRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetDeviceModelDescriptionRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetSoftwareVersionLabelRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetBootSoftwareVersionIdRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetBootSoftwareVersionLabelRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetDnsHostnameRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetFactoryDefaultsRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetDeviceHoursRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetLampHoursRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetLampStrikesRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetLampStateRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetLampOnModeRequest(const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> buildGetDevicePowerCyclesRequest(const RdmUid& destination, std::span<uint8_t> buffer);

    // The transaction number the next built request will carry (for the handler-level builders, whose
    // callers pass it themselves).
    uint8_t currentTransactionNumber() const { return transactionCounter_.load(); }
    bool queriesEnabled() const { return queriesEnabled_; }

    // Set and cleared by the controller core; nothing here reports through it.
    IStatisticsReporter* statisticsReporter = nullptr;
    RdmUnifiedDeviceBridge bridge;

private:
    bool mayBuild() const { return queriesEnabled_ && mode() != ProtocolMode::Disabled; }
    // A GET without data of a PID that has a handler in the table.
    std::span<uint8_t> buildTableGet(rdm::RDMParameterID pid, const RdmUid& destination, std::span<uint8_t> buffer);
    std::span<uint8_t> build(std::span<uint8_t> buffer, rdm::RequestFields fields);

    std::atomic<uint8_t> transactionCounter_{0};
    std::atomic<ProtocolMode> protocolMode_{ProtocolMode::Active};
    bool queriesEnabled_;
};
