#pragma once
// The controller's Sig-Net support: the protocol manager (discovery, SETs, RDM over Sig-Net) and the DMX
// monitor (live Sig-Net universes) over one dispatcher of UDP 5683.
//
// The port: the support owns the one dispatcher of 5683 (a socket takes one receive callback, so a second
// dispatcher would silence the first). When 5683 cannot be had at initialize, the support tries again on
// its tick (at most once a second); until it has the socket it ticks neither worker and its commands
// answer false. Then it hands the dispatcher to the protocol manager and makes the monitor with the last
// security configuration.
//
// Threads: initialize and destruction on the controller's thread while no tick runs; configureDiscovery,
// tick, sendRdmCommand, sendSet and the universe subscriptions under the tick mutex; queueRdmCommand from
// command threads (the protocol manager locks its queue and routes). The TOD and response hooks run on
// the tick thread (the protocol manager drains its inbox there), so they reach the RDM store and the
// poll manager under the tick mutex.
//
// Teardown: the controller closes 5683 (outside the tick mutex), then destroys the support. The socket
// manager has freed the socket then, so the destructor makes the dispatcher and the monitor forget it
// before they would unhook from it or leave their groups.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "controller/SignetControllerSupport.h"
#include "signet/SignetDiscoveryConfig.h"
#include "signet/Types.h"

namespace signet {
class Dispatcher;
class ProtocolManager;
struct RdmTodUpdate;
struct ManagerCommandTlv;
}  // namespace signet
namespace signet_monitor {
class Service;
}

namespace nxcontroller::signet_support {

// Every UID of the TOD gets its RDM record (created when missing) marked present and seen now. A UID the
// store has no room for (at its cap) is skipped.
void applyRdmTodUpdate(const signet::RdmTodUpdate& update, const NXSystemTimeInterface& time, RdmDeviceInfoManager& store);

class EnabledControllerSupport final : public ControllerSupport {
public:
    // Between two attempts to get port 5683 after it could not be had.
    static constexpr std::int64_t SOCKET_RETRY_INTERVAL_US = 1'000'000;

    EnabledControllerSupport();
    ~EnabledControllerSupport() override;
    EnabledControllerSupport(const EnabledControllerSupport&) = delete;
    EnabledControllerSupport& operator=(const EnabledControllerSupport&) = delete;

    void initialize(const NXSystemTimeInterface& time, NXSocketManager& sockets, UnifiedDeviceManager& devices,
                    NXDiscoveryCoordinator& coordinator, RdmDeviceInfoManager& rdmStore,
                    std::function<void(const RdmUid&)> rdmDeviceFound,
                    std::function<void(std::span<const uint8_t>, IPv4)> rdmResponseReceived, const RdmUid& localUid) override;
    // A record equal to the last one applied changes nothing (no reset of discovery or of the monitor).
    void configureDiscovery(const NXSignetDiscoveryConfig& config) override;
    void tick() override;
    std::optional<std::chrono::microseconds> nextTickDue() const override;
    bool allowsBackgroundRdm() const override;
    bool sendRdmCommand(const RdmUid& uid, std::span<const uint8_t> request, uint16_t messageId) override;
    bool routesRdmTo(const RdmUid& uid) const override;
    bool queueRdmCommand(const RdmUid& uid, std::span<const uint8_t> request, uint16_t messageId,
                         std::chrono::milliseconds timeout) override;
    bool sendSet(const NXSignetSetRequest& request, NXSignetSetCompletion completion) override;
    bool subscribeToUniverse(uint16_t universe, UniverseInput& input) override;
    bool subscribeToPreviewUniverse(uint16_t universe, UniverseInput& input) override;
    void unsubscribeFromUniverse(uint16_t universe) override;
    void unsubscribeFromPreviewUniverse(uint16_t universe) override;

    // Views for tests and diagnostics (tick thread).
    signet::ProtocolManager* protocolManager() { return protocolManager_.get(); }
    signet_monitor::Service* monitor() { return monitor_.get(); }
    const std::shared_ptr<signet::Dispatcher>& dispatcher() const { return dispatcher_; }
    // The port is there and both workers run over it.
    bool hasSocket() const { return ready_.load(std::memory_order_acquire); }

private:
    // Takes or opens 5683 and hands its dispatcher to both workers; false while there is none.
    bool ensureDispatcher();
    void applyInitialManagerConfig();
    void configureMonitor(const NXSignetDiscoveryConfig& config);
    // A confirmed SET of the root label of `tuid`: the RDM record of the same UID (when there is one) takes
    // the label the node reports (else the one written) before the completion runs. Tick thread.
    void applyConfirmedRootLabel(const signet::Tuid& tuid, const std::vector<std::uint8_t>& written,
                                 std::span<const signet::ManagerCommandTlv> reported);

    const NXSystemTimeInterface* time_ = nullptr;
    NXSocketManager* sockets_ = nullptr;
    RdmDeviceInfoManager* rdmStore_ = nullptr;
    const RdmUid* localUid_ = nullptr;
    uint64_t initialUid_ = 0;  // the local UID the initial configuration was built from
    std::shared_ptr<signet::Dispatcher> dispatcher_;
    std::unique_ptr<signet_monitor::Service> monitor_;
    std::unique_ptr<signet::ProtocolManager> protocolManager_;
    std::function<void(const RdmUid&)> onRdmUidDiscovered_;
    std::function<void(std::span<const uint8_t>, IPv4)> onRdmResponse_;
    std::optional<NXSignetDiscoveryConfig> lastConfig_;  // the last record applied (keys wiped with it)
    std::atomic<bool> ready_{false};                     // read by command threads
    int64_t lastSocketAttempt_ = 0;
    bool socketAttempted_ = false;
};

}  // namespace nxcontroller::signet_support
