#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devicemodel/IProtocolManager.h"
#include "devicemodel/SensorTimelineSample.h"
#include "devicemodel/SignetSetRequest.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/IPv4.h"

class ArtNetRemoteDeviceManager;
class RdmControllerManager;
class RdmDeviceInfoManager;
struct RdmUid;
class UnifiedDeviceManager;
struct NXSignetDiscoveryConfig;
struct RdmResponseDetails;
struct ResolvedDevice;
namespace rdm {
enum class RDMParameterID : uint16_t;
}
namespace kaldor {
class IKaldorManager;
}
namespace NX::LLRP {
class LlrpDeviceManager;
class LlrpUnifiedDeviceBridge;
}  // namespace NX::LLRP

// Where the controller's tick lock comes from.
//
// lockTickExecution() is decided here once for every implementation: a thread that already holds the
// tick mutex gets an empty lock (owns_lock() false) instead of deadlocking on a second take, so code
// that may run either under the tick (a reply hook) or outside it (a service call) can ask for the lock
// unconditionally. Anyone else blocks until no controller pass runs and then keeps passes out while the
// lock lives.
class ITickLockSource {
public:
    virtual ~ITickLockSource() = default;

    // Virtual only for the runtime facade, which adds the runtime handle to the lock it forwards.
    virtual TickLock lockTickExecution() {
        TickMutex& mutex = tickMutex();
        if (mutex.isHeldByCurrentThread()) return TickLock();
        return TickLock(mutex);
    }

protected:
    // The controller's tick mutex; implementations only hand it out.
    virtual TickMutex& tickMutex() = 0;
};

// What code outside the tick needs of the controller that owns and ticks the protocol managers: the
// managers, the protocol modes, the discovery window, the reset pause, the RDM polling settings and a
// few socket callbacks. The controller core implements it (NxNetworkManagers); the runtime host's facade
// forwards to the running rig's instance.
//
// Pointers handed out point into the controller and live as long as it; the state behind them is
// tick-mutex state: read or change it only while holding lockTickExecution(). The operations marked
// "takes the tick mutex" must not be called while the caller holds it.
class INetworkManagers : public ITickLockSource {
public:
    using Protocol = UnifiedDevice::Protocol;

    virtual UnifiedDeviceManager* unifiedDeviceManager() = 0;
    // The gateway-family manager; null while this build has none.
    virtual kaldor::IKaldorManager* kaldorManager() = 0;
    virtual RdmControllerManager* rdmManager() = 0;
    virtual ArtNetRemoteDeviceManager* artNetRemoteDeviceManager() = 0;
    virtual RdmDeviceInfoManager* rdmDeviceInfoManager() = 0;
    virtual NX::LLRP::LlrpDeviceManager* llrpDeviceManager() = 0;
    virtual NX::LLRP::LlrpUnifiedDeviceBridge* llrpBridge() = 0;
    // Asks the gateway manager for the due reads now, tagged with `requestContext`; nothing without one.
    virtual void refreshKaldorDevices(const std::string& requestContext) = 0;

    // The mode the protocol's manager reports (active without a manager).
    virtual ProtocolMode protocolMode(Protocol protocol) = 0;
    // Takes the tick mutex.
    virtual void setProtocolMode(Protocol protocol, ProtocolMode mode) = 0;
    virtual void configureSignetDiscovery(const NXSignetDiscoveryConfig& config) = 0;
    // False (the completion is dropped uncalled) when Sig-Net is not available.
    virtual bool sendSignetSet(const NXSignetSetRequest& request,
                               NXSignetSetCompletion completion) = 0;
    // Takes the tick mutex; the finished callback runs after it is released.
    virtual void startDiscoveryWindow(std::chrono::nanoseconds length, bool promotePassive) = 0;
    // Takes the tick mutex.
    virtual void stopDiscoveryWindow() = 0;
    virtual void setDiscoveryWindowFinishedCallback(std::function<void()> callback) = 0;
    virtual bool isDiscoveryWindowOpen() = 0;
    virtual bool isKaldorEnabled() = 0;
    virtual bool isPausedForReset() = 0;
    // Takes the tick mutex.
    virtual void setKaldorEnabled(bool enabled) = 0;
    virtual void clearPollers() = 0;
    // Waits for a running pass to end (takes the tick mutex briefly).
    virtual void pauseForReset() = 0;
    virtual void resumeAfterReset() = 0;
    virtual void resumePollersAfterReset() = 0;
    virtual void setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval) = 0;
    virtual void setSensorPollingAllowedInPassiveTransport(bool allowed) = 0;
    virtual void requestSensorValueRefresh(const RdmUid& uid, bool overridePassive) = 0;
    // One complete RDM packet (start code first) to the device over the first of its transports that
    // takes it (LLRP, Art-Net RDM); false when none did or the packet is empty.
    virtual bool sendRdmPacket(const ResolvedDevice& device, std::vector<char> packet) = 0;
    // One ArtPoll to the Art-Net node at `node` alone, due now, so that its pages are read again at once
    // (after a change made behind Art-Net's back); false when it was not queued (Art-Net disabled, queue
    // full). Never waits for the tick lock's holder: it may be called inside the controller tick.
    virtual bool sendArtPoll(const IPv4& node, const std::string& requestId) = 0;
    // Oldest first.
    virtual std::vector<SensorTimelineSample> getSensorTimeline(const RdmUid& uid, uint8_t sensor) = 0;
    // Empty for a UID without a poller.
    virtual std::optional<bool> hasRdmFieldSettled(const RdmUid& uid, rdm::RDMParameterID pid,
                                                   std::optional<uint32_t> index) = 0;
    // Run for every RDM response, on the thread that dispatched it (under the tick mutex).
    virtual void addRdmResponseCallback(std::function<void(const RdmResponseDetails&)> callback) = 0;
    // Sockets opened later report through the new callback; open ones keep theirs.
    virtual void setBindingFailureCallback(std::function<void(uint16_t port, const std::string& reason)> callback) = 0;
    virtual void setBindingRestoredCallback(std::function<void(uint16_t port)> callback) = 0;
    // Also given to every open socket; one in conflict reports (port, true) at once.
    virtual void setPortConflictCallback(std::function<void(uint16_t port, bool conflict)> callback) = 0;
};
