#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "artnet/ArtNetDeviceInfo.h"
#include "artnet/ArtNetTypes.h"
#include "devicemodel/DeviceManager.h"
#include "foundation/IPv4.h"

class ArtNetScheduler;
class NXNetworkLinkInterface;

// The local node description of one Art-Net participant (the server's own presence, or a simulated
// node) and the change operations through which Art-Net requests (ArtAddress, ArtIpProg, ArtRdm) reach
// it. Every notify… operation first asks its …ChangeRequest hook and applies the change only when the
// hook answers true; the set… operations apply unconditionally. The base hooks accept the identity
// changes and refuse port re-addressing and network resets; derived managers act on the requests (the
// device simulator applies them to the simulated device, the controller core forwards RDM).
//
// Threads: no lock. Handlers call it on the thread that delivers received datagrams, which holds the
// owning manager's receive lock (see ArtNetManager); its owner changes it under the same lock.
class ArtNetDeviceInfoManager : public util::DeviceManager, public util::ILocalDeviceManager<ArtNetDeviceInfo> {
public:
    explicit ArtNetDeviceInfoManager(const ArtNetDeviceInfo& info = ArtNetDeviceInfo::makeLocal()) : info_(info) {}
    ~ArtNetDeviceInfoManager() override = default;
    ArtNetDeviceInfoManager(const ArtNetDeviceInfoManager&) = delete;
    ArtNetDeviceInfoManager& operator=(const ArtNetDeviceInfoManager&) = delete;

    // --- hooks
    void checkDevicesForTimeouts(std::chrono::microseconds) override {}
    virtual bool netChangeRequest(uint8_t) { return true; }
    virtual bool subNetChangeRequest(uint8_t) { return true; }
    virtual bool shortNameChangeRequest(std::span<const char>) { return true; }
    virtual bool longNameChangeRequest(std::span<const char>) { return true; }
    // A PortName for a page other than the node's own (each bind index has its own ShortName).
    virtual bool portNameChangeRequest(uint8_t bindIndex, std::span<const char> name) {
        (void)bindIndex, (void)name;
        return true;
    }
    virtual bool bindIpChangeRequest(IPv4) { return true; }
    virtual bool bindIndexChangeRequest(uint8_t) { return true; }
    // An ArtDmx sender that has not acted as an Art-Net controller lately; `reason` says why it is
    // reported.
    virtual void sourceOnlyArtNetDeviceObserved(IPv4 source, const ArtNetConnectionInfo& info, const char* reason) {
        (void)source, (void)info, (void)reason;
    }
    virtual bool debuggingChangeRequest(bool) { return true; }
    virtual bool indicatorStateChangeRequest(IndicatorState) { return true; }
    virtual bool failsafeStateChangeRequest(FailsafeState) { return true; }
    virtual bool networkIpChangeRequest(IPv4) { return true; }
    virtual bool networkMaskChangeRequest(IPv4) { return true; }
    virtual bool dhcpChangeRequest(bool) { return true; }
    virtual bool gatewayIpAddressChangeRequest(IPv4) { return true; }
    virtual bool portAddressChangeRequest(uint8_t bindIndex, uint8_t port, bool output, ArtNetPortAddress address) {
        (void)bindIndex, (void)port, (void)output, (void)address;
        return false;
    }
    virtual void networkProgrammingRequestFinished() {}
    // An RDM request received in ArtRdm: `rdm` is the RDM message without its start code (message
    // length + 1 bytes, checksum included), valid only during the call.
    virtual void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 source, ArtNetUniverseAddress universe,
                                    NXNetworkLinkInterface* link) {
        (void)rdm, (void)source, (void)universe, (void)link;
    }
    virtual bool networkAddressResetToDefaultRequest() { return false; }
    ArtNetDeviceInfo& getLocalDevice() override { return info_; }
    const ArtNetDeviceInfo& getLocalDevice() const { return info_; }

    // --- changes
    void notifyNetChanged(uint8_t net);
    void setNet(uint8_t net);
    void notifySubNetChanged(uint8_t sub);
    void setSubNet(uint8_t sub);
    void setUniverseBase(ArtNetPortAddress base) { info_.universeBase = base; }
    void notifyPortAddressChanged(uint8_t bindIndex, uint8_t port, bool output, ArtNetPortAddress address);
    // Keep at most 17 (short) or 63 (long) characters, zero-filled.
    void notifyShortNameChanged(std::span<const char> name);
    void setShortName(std::span<const char> name);
    void notifyLongNameChanged(std::span<const char> name);
    // The ShortName of the page `bindIndex`: the node's own page keeps it in the record (the short
    // name above), any other page in its own reply; a page that does not exist is left alone.
    void notifyPortNameChanged(uint8_t bindIndex, std::span<const char> name);
    void setLongName(std::span<const char> name);
    // The bind IP and the node IP are one field.
    void notifyBindIpChanged(IPv4 ip) {
        if (bindIpChangeRequest(ip)) info_.networkIp = ip;
    }
    void setBindIp(IPv4 ip) { info_.networkIp = ip; }
    void notifyNetworkIpChanged(IPv4 ip) {
        if (networkIpChangeRequest(ip)) info_.networkIp = ip;
    }
    void setNetworkIp(IPv4 ip) { info_.networkIp = ip; }
    void notifyNetworkMaskChanged(IPv4 mask) {
        if (networkMaskChangeRequest(mask)) info_.networkMask = mask;
    }
    void setNetworkMask(IPv4 mask) { info_.networkMask = mask; }
    void notifyGatewayIpAddressChanged(IPv4 ip) {
        if (gatewayIpAddressChangeRequest(ip)) info_.gatewayIpAddress = ip;
    }
    void setGatewayIpAddress(IPv4 ip) { info_.gatewayIpAddress = ip; }
    void setNetworkBroadcastIp(IPv4 ip) { info_.networkBroadcastIp = ip; }
    void notifyDhcpEnabledChanged(bool enabled) {
        if (dhcpChangeRequest(enabled)) info_.dhcpEnabled = enabled;
    }
    void setDhcpEnabled(bool enabled) { info_.dhcpEnabled = enabled; }
    void notifyDebuggingChanged(bool enabled) {
        if (debuggingChangeRequest(enabled)) info_.debugging = enabled;
    }
    void setDebugging(bool enabled) { info_.debugging = enabled; }
    void notifyIndicatorStateChanged(IndicatorState state) {
        if (indicatorStateChangeRequest(state)) setIndicatorState(state);
    }
    void setIndicatorState(IndicatorState state) {
        info_.status1 = uint8_t((info_.status1 & 0x3F) | ((uint8_t(state) & 3) << 6));
    }
    void notifyFailsafeStateChanged(FailsafeState state) {
        if (failsafeStateChangeRequest(state)) setFailsafeState(state);
    }
    void setFailsafeState(FailsafeState state) {
        info_.status3 = uint8_t((info_.status3 & 0x3F) | ((uint8_t(state) & 3) << 6));
    }
    // The node has one bind index of its own (1); these ask the hook and store nothing.
    void notifyBindIndexChanged(uint8_t index) { (void)bindIndexChangeRequest(index); }
    void setBindIndex(uint8_t) {}
    uint8_t getBindIndex() const { return 1; }
    // On every page, each GoodInput byte keeps only data received, input disabled and bits 0-1.
    void resetInputStatus();
    // One reply per page, in bind-index order, refreshed from the local record; 0 (nothing written)
    // when `out` has fewer elements than there are pages. Status2 bit 1 (address from DHCP) mirrors the
    // record's DHCP flag and bit 3 (15-bit Port-Address) is always set.
    size_t createPollReplies(std::span<ArtPollReplyMembers> out) const;

    // Whether received ArtDmx and ArtSync go into the process-wide universe graph (true). A simulated
    // node sharing the process with a server turns it off: its levels are nobody's input.
    bool feedsUniverseGraph() const { return feedsUniverseGraph_; }
    void setFeedsUniverseGraph(bool feeds) { feedsUniverseGraph_ = feeds; }

    // The send queue of the manager built over this description (null until then); not owned.
    ArtNetScheduler* getScheduler() const { return scheduler_; }
    void setScheduler(ArtNetScheduler* scheduler) { scheduler_ = scheduler; }

private:
    ArtNetDeviceInfo info_;
    ArtNetScheduler* scheduler_ = nullptr;
    bool feedsUniverseGraph_ = true;
};
