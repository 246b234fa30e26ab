#pragma once
#include <atomic>
#include <cstdint>

#include "controller/IArtNetGateway.h"
#include "controller/IRdmGateway.h"
#include "controller/IRdmPacketBuilder.h"
#include "devicemodel/INetworkManagers.h"
#include "kaldor/IKaldorGateway.h"

class NXController;

// The adapters through which command execution and the services reach the running controller. Each
// is created after the controller, holds it by reference and must not outlive it. They catch what the
// protocol stacks throw, map failures to the command error variant and pick the network link; the work
// is the controller's (its send operations and managers).
//
// Threads: any; the adapters take no lock of their own (atomic counters only).

// IRdmGateway and IRdmPacketBuilder.
class NxRdmGateway final : public IRdmGateway, public IRdmPacketBuilder {
public:
    explicit NxRdmGateway(NXController& controller) : controller_(controller) {}

    RdmDevice* getRemoteDevice(const RdmUid& uid) override;
    std::optional<ArtNetTodEntry> findTodEntry(const RdmUid& uid) override;
    NXNetworkLinkInterface* findFirstBindIndexLink(const IPv4& node) override;
    SendResult scheduleArtRdm(const IPv4& node, NXNetworkLinkInterface* link, uint8_t net, uint8_t address,
                              std::span<const uint8_t> rdmWithoutStartCode, const std::string& requestId) override;
    SendResult sendLlrpRdmByUid(const RdmUid& uid, uint32_t transactionNumber, std::span<char> packet,
                                const std::string& requestId) override;
    SendResult sendSignetRdmByUid(const RdmUid& uid, std::span<char> packet, std::chrono::milliseconds timeout,
                                  const std::string& requestId) override;

    Packet buildSetIdentifyRequest(const RdmUid& uid, bool on) override;
    Packet buildSetDeviceLabelRequest(const RdmUid& uid, const std::array<char, 32>& label) override;
    Packet buildSetDmxStartAddressRequest(const RdmUid& uid, uint16_t address) override;
    Packet buildSetDmxPersonalityRequest(const RdmUid& uid, uint8_t personality) override;
    Packet buildGetIdentifyRequest(const RdmUid& uid) override;
    Packet buildGetDeviceLabelRequest(const RdmUid& uid) override;
    Packet buildGetDmxStartAddressRequest(const RdmUid& uid) override;
    Packet buildGetDmxPersonalityRequest(const RdmUid& uid) override;
    Packet buildGetQueuedMessageRequest(const RdmUid& uid, rdm::StatusType statusType) override;
    Packet buildGetIpv4CurrentAddressRequest(const RdmUid& uid, uint32_t interfaceId) override;
    Packet buildGetIpv4DhcpModeRequest(const RdmUid& uid, uint32_t interfaceId) override;
    Packet buildResetDeviceRequest(const RdmUid& uid, uint8_t resetType) override;
    Packet buildSetIpv4StaticAddressRequest(const RdmUid& uid, uint32_t address, uint8_t prefixLength,
                                            uint32_t interfaceId) override;
    Packet buildSetIpv4DhcpModeRequest(const RdmUid& uid, uint8_t mode, uint32_t interfaceId) override;
    Packet buildSetInterfaceApplyConfigurationRequest(const RdmUid& uid, uint32_t interfaceId) override;
    Packet buildSetIpv4DefaultRouteRequest(const RdmUid& uid, uint32_t interfaceId, uint32_t route) override;
    Packet buildGetIpv4DefaultRouteRequest(const RdmUid& uid) override;

private:
    Packet handlerBuilt(const RdmUid& uid, rdm::RDMCommandClass commandClass, rdm::RDMParameterID pid,
                        std::span<const uint8_t> data);

    NXController& controller_;
};

// IArtNetGateway.
class NxArtNetGateway final : public IArtNetGateway {
public:
    explicit NxArtNetGateway(NXController& controller) : controller_(controller) {}

    SendResult sendArtAddressPacket(const IPv4& node, ArtAddressMembers& packet, const std::string& requestId) override;
    SendResult sendArtIpProgPacket(const IPv4& node, ArtIpProgMembers& packet, const std::string& requestId) override;

private:
    NXNetworkLinkInterface* findTargetLink(const IPv4& node);

    NXController& controller_;
};

// INetworkManagers over the running controller.
class NxNetworkManagers final : public INetworkManagers {
public:
    explicit NxNetworkManagers(NXController& controller) : controller_(controller) {}

    UnifiedDeviceManager* unifiedDeviceManager() override;
    kaldor::IKaldorManager* kaldorManager() override;
    RdmControllerManager* rdmManager() override;
    ArtNetRemoteDeviceManager* artNetRemoteDeviceManager() override;
    RdmDeviceInfoManager* rdmDeviceInfoManager() override;
    NX::LLRP::LlrpDeviceManager* llrpDeviceManager() override;
    NX::LLRP::LlrpUnifiedDeviceBridge* llrpBridge() override;
    void refreshKaldorDevices(const std::string& requestContext) override;
    ProtocolMode protocolMode(Protocol protocol) override;
    void setProtocolMode(Protocol protocol, ProtocolMode mode) override;
    void configureSignetDiscovery(const NXSignetDiscoveryConfig& config) override;
    bool sendSignetSet(const NXSignetSetRequest& request, NXSignetSetCompletion completion) override;
    void startDiscoveryWindow(std::chrono::nanoseconds length, bool promotePassive) override;
    void stopDiscoveryWindow() override;
    void setDiscoveryWindowFinishedCallback(std::function<void()> callback) override;
    bool isDiscoveryWindowOpen() override;
    bool isKaldorEnabled() override;
    bool isPausedForReset() override;
    void setKaldorEnabled(bool enabled) override;
    void clearPollers() override;
    void pauseForReset() override;
    void resumeAfterReset() override;
    void resumePollersAfterReset() override;
    void setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval) override;
    void setSensorPollingAllowedInPassiveTransport(bool allowed) override;
    void requestSensorValueRefresh(const RdmUid& uid, bool overridePassive) override;
    bool sendRdmPacket(const ResolvedDevice& device, std::vector<char> packet) override;
    bool sendArtPoll(const IPv4& node, const std::string& requestId) override;
    std::vector<SensorTimelineSample> getSensorTimeline(const RdmUid& uid, uint8_t sensor) override;
    std::optional<bool> hasRdmFieldSettled(const RdmUid& uid, rdm::RDMParameterID pid,
                                           std::optional<uint32_t> index) override;
    void addRdmResponseCallback(std::function<void(const RdmResponseDetails&)> callback) override;
    void setBindingFailureCallback(std::function<void(uint16_t, const std::string&)> callback) override;
    void setBindingRestoredCallback(std::function<void(uint16_t)> callback) override;
    void setPortConflictCallback(std::function<void(uint16_t, bool)> callback) override;

protected:
    TickMutex& tickMutex() override;

private:
    NXController& controller_;
};

// IKaldorGateway over the controller's gateway manager; does nothing without one.
class NxKaldorGateway final : public kaldor::IKaldorGateway {
public:
    explicit NxKaldorGateway(NXController& controller) : controller_(controller) {}

    void clearPollTime(const std::string& gateway, kaldor::KaldorEndpoint endpoint) override;
    void clearAllPollTimes(const std::string& gateway) override;
    void suppressPolling(const std::string& gateway, std::chrono::milliseconds duration) override;
    std::uint64_t markCommandInFlight(const std::string& gateway, std::chrono::milliseconds limit) override;
    void releaseCommandMark(std::uint64_t mark) override;
    std::chrono::milliseconds requestTimeout() const override;

private:
    NXController& controller_;
};
