#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "devicemodel/INetworkManagers.h"

class KorvSetRuntimeHost;

// INetworkManagers over the runtime host: every call goes to the running bundle's network managers under
// a RuntimeHandle, or, without a runtime, answers its default or throws KorvSetRuntimeUnavailableError.
// It also keeps the callbacks the services register and puts them onto every new runtime
// (applyCallbacksIfReady after each start).
//
// Threads: any. The stored callbacks and the applied generation share one mutex, never held while a
// callback is installed on a runtime; each stored RDM callback reaches each runtime exactly once.
//
// Valid only under a scope (KorvSetRuntimeHost::acquireScope): the seven manager getters and target()
// take no handle and return objects of the running runtime. lockTickExecution() returns a lock that
// also holds a handle on the runtime, released after the mutex; it must not be held across a stop of the
// runtime on the same thread.
class LazyNetworkManagers final : public INetworkManagers {
public:
    using RdmResponseCallback = std::function<void(const RdmResponseDetails&)>;
    using BindingFailureCallback = std::function<void(uint16_t port, const std::string& reason)>;
    using BindingRestoredCallback = std::function<void(uint16_t port)>;
    using PortConflictCallback = std::function<void(uint16_t port, bool conflict)>;

    explicit LazyNetworkManagers(KorvSetRuntimeHost& host);
    LazyNetworkManagers(const LazyNetworkManagers&) = delete;
    LazyNetworkManagers& operator=(const LazyNetworkManagers&) = delete;

    // Throws without a runtime; an empty lock on a thread that already holds the tick mutex.
    TickLock lockTickExecution() override;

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
    // Not forwarded: false, the completion never called.
    bool sendSignetSet(const NXSignetSetRequest& request,
                       NXSignetSetCompletion completion) override;
    void startDiscoveryWindow(std::chrono::nanoseconds length, bool promotePassive) override;
    void stopDiscoveryWindow() override;
    // The services' callback; stored, and installed (combined with the runtime's own) on a running runtime.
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
    void addRdmResponseCallback(RdmResponseCallback callback) override;
    void setBindingFailureCallback(BindingFailureCallback callback) override;
    void setBindingRestoredCallback(BindingRestoredCallback callback) override;
    void setPortConflictCallback(PortConflictCallback callback) override;

    // The running runtime's network managers; throws without a runtime. Holds no handle.
    INetworkManagers& target() const;
    // The runtime's own discovery-window-finished callback (the rig runtime service's); run after the
    // services' one when a window ends.
    void setRuntimeDiscoveryWindowFinishedCallback(std::function<void()> callback);
    // Puts the stored callbacks onto a newly started runtime, once per host generation.
    void applyCallbacksIfReady();

protected:
    // Never used: lockTickExecution() is overridden. Throws KorvSetRuntimeUnavailableError.
    TickMutex& tickMutex() override;

private:
    void installDiscoveryWindowFinishedCallback(INetworkManagers& target);

    KorvSetRuntimeHost& host_;
    // Guards the stored callbacks and `appliedGeneration_`; a leaf lock: installation runs outside it.
    mutable std::mutex callbacksMutex_;
    std::vector<RdmResponseCallback> rdmResponseCallbacks_;
    std::function<void()> discoveryWindowFinishedCallback_;
    std::function<void()> runtimeDiscoveryWindowFinishedCallback_;
    BindingFailureCallback bindingFailureCallback_;
    BindingRestoredCallback bindingRestoredCallback_;
    PortConflictCallback portConflictCallback_;
    std::uint64_t appliedGeneration_ = 0;
};
