/*
 * Stands in for the set of network managers with a real mutex and constant answers around it. The
 * manager accessors give null, the state queries don't follow the calls that would change them,
 * and callbacks are dropped without being stored. Code under test therefore gets no event from
 * this object, and a test that needs one must override the registering method and keep the
 * callback itself.
 */
#pragma once
#include "devicemodel/INetworkManagers.h"

// An INetworkManagers for tests that need only the tick lock: every other operation does nothing and
// answers empty. Tests override what they watch.
class NullNetworkManagers : public INetworkManagers {
public:
    // The same mutex that tickMutex() hands out. It is public, so a test can hold it directly and
    // contend with code that locks through the interface.
    TickMutex mutex;

    UnifiedDeviceManager* unifiedDeviceManager() override { return nullptr; }
    kaldor::IKaldorManager* kaldorManager() override { return nullptr; }
    RdmControllerManager* rdmManager() override { return nullptr; }
    ArtNetRemoteDeviceManager* artNetRemoteDeviceManager() override { return nullptr; }
    RdmDeviceInfoManager* rdmDeviceInfoManager() override { return nullptr; }
    NX::LLRP::LlrpDeviceManager* llrpDeviceManager() override { return nullptr; }
    NX::LLRP::LlrpUnifiedDeviceBridge* llrpBridge() override { return nullptr; }
    void refreshKaldorDevices(const std::string&) override {}
    ProtocolMode protocolMode(Protocol) override { return ProtocolMode::Active; }
    void setProtocolMode(Protocol, ProtocolMode) override {}
    void configureSignetDiscovery(const NXSignetDiscoveryConfig&) override {}
    // False means not sent, and the completion is dropped without being called, so a caller can't
    // count on it to finish its work.
    bool sendSignetSet(const NXSignetSetRequest&, NXSignetSetCompletion) override { return false; }
    void startDiscoveryWindow(std::chrono::nanoseconds, bool) override {}
    void stopDiscoveryWindow() override {}
    void setDiscoveryWindowFinishedCallback(std::function<void()>) override {}
    // Stays false even right after startDiscoveryWindow, and the finished callback never runs.
    bool isDiscoveryWindowOpen() override { return false; }
    bool isKaldorEnabled() override { return false; }
    bool isPausedForReset() override { return false; }
    void setKaldorEnabled(bool) override {}
    void clearPollers() override {}
    void pauseForReset() override {}
    void resumeAfterReset() override {}
    void resumePollersAfterReset() override {}
    void setSensorValuePollingInterval(std::optional<std::chrono::seconds>) override {}
    void setSensorPollingAllowedInPassiveTransport(bool) override {}
    void requestSensorValueRefresh(const RdmUid&, bool) override {}
    bool sendRdmPacket(const ResolvedDevice&, std::vector<char>) override { return false; }
    bool sendArtPoll(const IPv4&, const std::string&) override { return false; }
    std::vector<SensorTimelineSample> getSensorTimeline(const RdmUid&, uint8_t) override { return {}; }
    // An empty optional is neither settled nor unsettled, so callers take their third path here,
    // not the one for false.
    std::optional<bool> hasRdmFieldSettled(const RdmUid&, rdm::RDMParameterID, std::optional<uint32_t>) override {
        return std::nullopt;
    }
    void addRdmResponseCallback(std::function<void(const RdmResponseDetails&)>) override {}
    void setBindingFailureCallback(std::function<void(uint16_t, const std::string&)>) override {}
    void setBindingRestoredCallback(std::function<void(uint16_t)>) override {}
    void setPortConflictCallback(std::function<void(uint16_t, bool)>) override {}

protected:
    // Returns a reference, so all callers lock one object; a copy would exclude nobody.
    TickMutex& tickMutex() override { return mutex; }
};
