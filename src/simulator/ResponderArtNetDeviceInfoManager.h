#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "simulator/SimulatedRdmDevice.h"

class NXSystemTimeInterface;
class RdmControllerManager;
class RdmQueuedResponseSimulator;
class RdmWireTransmissionSimulator;
class ResponderFailureInjector;

// The node description of a simulated device's Art-Net node and what it does with requests: RDM in
// ArtRdm reaches the root device or a fixture (through failure rules, queued responses and wire timing,
// recorded in the command log); ArtIpProg is applied at once, mirrored into E1.37-2 interface 1 and
// persisted through the IP-programming hook (reverted when that fails); ArtAddress asks the Port-Address
// hook.
//
// Threads: the node calls it on its receive path; rdmCommandReceived holds the device's fixture mutex
// while it handles, records, submits and logs. The programming operations take no lock of their own.
class ResponderArtNetDeviceInfoManager : public ArtNetDeviceInfoManager {
public:
    using IpProgrammingHook = std::function<bool(IPv4 ip, IPv4 mask)>;
    using PortAddressHook = std::function<bool(uint8_t bindIndex, ArtNetPortAddress address)>;

    ResponderArtNetDeviceInfoManager(const ArtNetDeviceInfo& info, RdmControllerManager& rootController,
                                     SimulatedFixtureIndex& fixtures, std::mutex& devicesMutex,
                                     RdmQueuedResponseSimulator& queuedResponses,
                                     RdmWireTransmissionSimulator& wireTiming, const NXSystemTimeInterface& clock,
                                     bool rdmEnabled, bool rdmFilterEnabled, IpProgrammingHook ipProgrammingHook,
                                     ResponderFailureInjector& failureInjector);
    ~ResponderArtNetDeviceInfoManager() override;

    bool networkIpChangeRequest(IPv4 ip) override;
    bool networkMaskChangeRequest(IPv4 mask) override;
    bool portAddressChangeRequest(uint8_t bindIndex, uint8_t portIndex, bool output, ArtNetPortAddress address) override;
    void networkProgrammingRequestFinished() override;
    void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 sender, ArtNetUniverseAddress universe,
                            NXNetworkLinkInterface* link) override;

    void syncRdmPrimaryInterfaceFromArtNet();
    void setPortAddressHook(PortAddressHook hook) { portAddressHook_ = std::move(hook); }
    // The web UI's configuration save switches the RDM filter while the node runs.
    void setRdmFilterEnabled(bool on) { rdmFilterEnabled_.store(on); }

    // (text, port) naming the addressed device for the command log.
    static std::pair<std::string, std::optional<uint8_t>> describeRdmTarget(const RdmUid& destination,
                                                                             const RdmUid& rootUid,
                                                                             const std::string& shortName,
                                                                             const SimulatedFixtureIndex& fixtures);

private:
    bool handle(RdmControllerManager& controller, std::span<const uint8_t> request, RdmResponse& response);
    void deliver(IPv4 sender, ArtNetUniverseAddress universe, NXNetworkLinkInterface* link,
                 std::span<const uint8_t> bytes);

    RdmControllerManager& rootController_;
    SimulatedFixtureIndex& fixtures_;
    std::mutex& devicesMutex_;
    RdmQueuedResponseSimulator& queuedResponses_;
    RdmWireTransmissionSimulator& wireTiming_;
    const NXSystemTimeInterface& clock_;
    IpProgrammingHook ipProgrammingHook_;
    PortAddressHook portAddressHook_;
    ResponderFailureInjector& failureInjector_;
    bool rdmEnabled_;
    std::atomic<bool> rdmFilterEnabled_;
    bool programmingPending_ = false;
    IPv4 savedIp_{};
    IPv4 savedMask_{};
};
