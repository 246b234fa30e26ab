#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetTypes.h"
#include "devicemodel/DeviceInfoBase.h"
#include "devicemodel/StaticContainers.h"
#include "foundation/IPv4.h"
#include "foundation/MacAddress.h"
#include "foundation/RdmUid.h"

// One port of a node as a value: used to add ports to a node description and to list them. The
// change operations come in two forms: set… applies the change, notify… first asks the matching
// …ChangeRequest hook, which refuses in this base class (a derived port may act on the request).
class ArtNetPort {
public:
    ArtNetPort() = default;
    ArtNetPort(const ArtNetPort&) = default;
    ArtNetPort& operator=(const ArtNetPort&) = default;
    virtual ~ArtNetPort() = default;

    // An output (or input) port of the DMX512 protocol at the full Port-Address `address`: the net and
    // sub-net go to the base address, the universe nibble to addressOut (addressIn).
    static ArtNetPort makeOutput(ArtNetPortAddress address);
    static ArtNetPort makeInput(ArtNetPortAddress address);

    PortState portState = PortState::None;
    ArtNetPortAddress addressIn = 0;    // universe nibble of the input (bits 0-3)
    ArtNetPortAddress addressOut = 0;   // universe nibble of the output (bits 0-3)
    uint8_t portType = 0;               // bit 7 can output, bit 6 can input, bits 0-5 protocol
    uint8_t goodInput = 0;
    uint8_t goodOutputA = 0;            // bit 3 merging, bit 1 merge mode LTP, bit 0 output as sACN
    uint8_t goodOutputB = 0;            // bit 7 RDM disabled, bit 6 output style continuous
    ArtNetPortAddress baseAddress = 0;  // net (bits 8-14) and sub-net (bits 4-7) of the port

    ArtNetPortAddress fullAddressIn() const { return ArtNetPortAddress(baseAddress | (addressIn & 0x0F)); }
    ArtNetPortAddress fullAddressOut() const { return ArtNetPortAddress(baseAddress | (addressOut & 0x0F)); }

    virtual bool portStateChangeRequest(PortState) { return false; }
    virtual bool addressInChangeRequest(ArtNetPortAddress) { return false; }
    virtual bool addressOutChangeRequest(ArtNetPortAddress) { return false; }
    virtual bool protocolChangeRequest(PortProtocol) { return false; }
    virtual bool mergingChangeRequest(bool) { return false; }
    virtual bool mergeModeChangeRequest(bool) { return false; }
    virtual bool sACNOutputChangeRequest(bool) { return false; }
    virtual bool rdmEnabledChangeRequest(bool) { return false; }
    virtual bool outputStyleIsContinuousChangeRequest(bool) { return false; }

    void setPortState(PortState state) { portState = state; }
    void setCanOutput(bool value) { setBit(portType, 7, value); }
    void setCanInput(bool value) { setBit(portType, 6, value); }
    void setProtocol(PortProtocol protocol) { portType = uint8_t((portType & 0xC0) | (uint8_t(protocol) & 0x3F)); }
    void setAddressIn(ArtNetPortAddress address) { addressIn = address & 0x000F; }
    // Moves a registered Art-Net input of the universe graph from the old full output address to the
    // new one, then replaces the universe nibble.
    void setAddressOut(ArtNetPortAddress address);
    void setMerging(bool value) { setBit(goodOutputA, 3, value); }
    void setMergeMode(bool ltp) { setBit(goodOutputA, 1, ltp); }
    void setSACNOutput(bool value) { setBit(goodOutputA, 0, value); }
    void setRdmEnabled(bool enabled) { setBit(goodOutputB, 7, !enabled); }
    void setOutputStyleIsContinuous(bool value) { setBit(goodOutputB, 6, value); }

    void notifyPortStateChanged(PortState state) {
        if (portStateChangeRequest(state)) setPortState(state);
    }
    void notifyProtocolChanged(PortProtocol protocol) {
        if (protocolChangeRequest(protocol)) setProtocol(protocol);
    }
    void notifyAddressInChanged(ArtNetPortAddress address) {
        if (addressInChangeRequest(address)) setAddressIn(address);
    }
    void notifyAddressOutChanged(ArtNetPortAddress address) {
        if (addressOutChangeRequest(address)) setAddressOut(address);
    }
    void notifyMergingChanged(bool value) {
        if (mergingChangeRequest(value)) setMerging(value);
    }
    void notifyMergeModeChanged(bool ltp) {
        if (mergeModeChangeRequest(ltp)) setMergeMode(ltp);
    }
    void notifySACNOutputChanged(bool value) {
        if (sACNOutputChangeRequest(value)) setSACNOutput(value);
    }
    void notifyRdmEnabledChanged(bool enabled) {
        if (rdmEnabledChangeRequest(enabled)) setRdmEnabled(enabled);
    }
    void notifyOutputStyleIsContinuousChanged(bool value) {
        if (outputStyleIsContinuousChangeRequest(value)) setOutputStyleIsContinuous(value);
    }

private:
    static void setBit(uint8_t& field, int bit, bool value) {
        field = uint8_t(value ? (field | (1u << bit)) : (field & ~(1u << bit)));
    }
};

// The description of one Art-Net participant: the server's own Art-Net presence, a simulated node, or a
// remote node the controller has heard. The identity lives in the fields; the ports live only in the
// ArtPollReply pages, one page per bind index (this system puts one port on each page).
//
// The unified device model reads it through util::DeviceInfoBase: displayName() is the long name,
// hardwareIdentity() the MAC, ESTA manufacturer and OEM codes.
//
// Threads: no lock; its owner serialises access (see ArtNetDeviceInfoManager).
class ArtNetDeviceInfo : public util::DeviceInfoBase {
public:
    static constexpr size_t kMaxPages = 8;  // pages (bind indexes) kept per node
    using PollReplies = StaticMultimap<uint8_t, ArtPollReplyMembers, kMaxPages>;
    // Every port of every page kept: what a listing of the node's ports has room for.
    static constexpr size_t kMaxPortsPerNode = kMaxPages * ArtPollReplyMembers::kMaxPorts;
    static constexpr uint8_t kRemoteInitialBindIndex = 255;

    ArtNetDeviceInfo() = default;
    ArtNetDeviceInfo(const ArtNetDeviceInfo&) = default;
    ArtNetDeviceInfo& operator=(const ArtNetDeviceInfo&) = default;
    ~ArtNetDeviceInfo() override = default;

    // A local node of this system: our ESTA manufacturer id and OEM code, bind index 1, indicator
    // normal, RDM supported (Status1), 15-bit Port-Addresses supported (Status2).
    static ArtNetDeviceInfo makeLocal();

    uint16_t estaManufacturer = 0;
    uint16_t oemCode = 0;
    uint16_t refreshRate = 0;
    uint8_t style = 0;
    uint16_t firmwareVersion = 0;
    RdmUid defaultResponderUid;
    ArtNetPortAddress universeBase = 0;  // net (bits 8-14) and sub-net (bits 4-7) of the node
    char shortName[18] = {};
    char longName[64] = {};
    uint8_t status1 = 0;
    uint8_t status2 = 0;
    uint8_t status3 = 0;
    bool debugging = false;
    IPv4 networkIp;
    IPv4 networkMask;
    IPv4 gatewayIpAddress;
    IPv4 networkBroadcastIp;
    bool dhcpEnabled = false;
    MacAddress macAddress;
    uint8_t acnPriority = 0;
    PollReplies pollReplies;
    uint8_t bindIndex = 1;

    std::string displayName() const override;
    util::HardwareIdentity hardwareIdentity() const override;

    std::string shortNameText() const { return artnet::readTextField(reinterpret_cast<const uint8_t*>(shortName), 18); }
    std::string longNameText() const { return artnet::readTextField(reinterpret_cast<const uint8_t*>(longName), 64); }
    void setShortNameText(std::string_view text) { artnet::writeTextField(reinterpret_cast<uint8_t*>(shortName), 18, text); }
    void setLongNameText(std::string_view text) { artnet::writeTextField(reinterpret_cast<uint8_t*>(longName), 64, text); }

    // Puts the port in slot 0 of the page `bindIndex`, creating the page (with the port's net and
    // sub-net) when there is none. False when slot 0 of that page is already in use: one port per page.
    bool addPort(const ArtNetPort& port, uint8_t bindIndex);
    // Re-addresses port slot `port` of the page `bindIndex`: the page's net and sub-net, and the
    // universe nibble of its output (or input). False when the page or the slot does not exist.
    bool setPortAddress(uint8_t bindIndex, uint8_t port, bool output, ArtNetPortAddress address);
    // Writes the ports of all pages (bind-index order) into the elements of `out`, at most out.size();
    // returns the number written.
    size_t getAllPorts(std::span<ArtNetPort> out) const;
    // (port slot, bind index) of the port with this flat index in getAllPorts order.
    std::optional<std::pair<uint8_t, uint8_t>> resolvePortLocation(size_t index) const;
    // Stores a received reply page of a remote node and, when the page speaks for the whole node, its
    // identity.
    void processPollReply(const ArtPollReplyMembers& reply);

    // The first page with exactly this bind index, or null.
    ArtPollReplyMembers* findPage(uint8_t bindIndex);
    const ArtPollReplyMembers* findPage(uint8_t bindIndex) const;
};

// The page of a port in an ArtPollReply (PortTypes, GoodInput, GoodOutputA/B, SwIn, SwOut of slot `i`).
void writePortToPage(ArtPollReplyMembers& page, size_t i, const ArtNetPort& port);
