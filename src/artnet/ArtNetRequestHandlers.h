#pragma once
#include <cstdint>
#include <expected>
#include <span>

#include "artnet/ArtNetHandler.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetScheduler.h"
#include "artnet/ArtNetTypes.h"
#include "artnet/ArtTodController.h"

class ExternalControllerMonitor;
class NXNetworkLinkInterface;

// The handlers of the requests a node answers or applies (both roles use them: the controller answers
// ArtPoll as a node of its own). Each one checks the datagram length before it reads a field: the
// minimum lengths below cover every byte the handler reads.
//
// Threads: on the receive path (see ArtNetHandler). The only state kept between packets is the poll
// handler's pseudo-random state, used on that path alone.

// ArtPoll (0x2000): answers with one ArtPollReply per page of the node, each 100 to 599 ms later (so the
// replies of many nodes to one broadcast spread out), to the poll's source through the link it came
// in on; sends "Nothing to report." as diagnostics when asked. In the controller role (alwaysReply
// false) polls from this host are not answered.
class ArtPollHandler : public ArtNetHandler {
public:
    static constexpr uint64_t kReplyDelayMinUs = 100'000;
    static constexpr uint32_t kReplyDelaySpreadMs = 500;
    static constexpr const char* kDiagnosticsText = "Nothing to report.";

    explicit ArtPollHandler(bool alwaysReply) : ArtNetHandler(artnet::OpPoll), alwaysReply_(alwaysReply) {}

    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
    void getName(std::span<char> out) const override { writeName(out, "ArtPoll"); }

    bool alwaysReply() const { return alwaysReply_; }
    // The monitor of foreign controllers the polls are reported to; null: the process-wide one.
    ExternalControllerMonitor* controllerMonitor = nullptr;

private:
    uint32_t nextRandom();

    bool alwaysReply_;
    uint32_t randomState_ = 0;  // seeded from the node's MAC at the first poll
};

// ArtSync (0x5200): releases the held data of every Art-Net input whose last ArtDmx came from the
// ArtSync's source.
class ArtSyncHandler : public ArtNetHandler {
public:
    ArtSyncHandler() : ArtNetHandler(artnet::OpSync) {}
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
};

// ArtAddress (0x6000), node role: names, net, sub-net, port addresses and commands, each through the
// device-information hooks; answered with every page. A switch byte with bit 7 programs its field,
// 0x00 resets it to the physical switch (0: these nodes have none), 0x7F keeps it; an empty name keeps
// the name.
class ArtAddressHandler : public ArtNetHandler {
public:
    static constexpr uint64_t kReplyDelayUs = 10;

    ArtAddressHandler() : ArtNetHandler(artnet::OpAddress, ArtAddressMembers::kSize) {}
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;

    static void applyPortAddresses(const ArtAddressMembers& packet, const ArtPollReplyMembers& page, uint8_t key,
                                   ArtNetDeviceInfoManager& deviceInfo);
    static void handleCommand(uint8_t command, ArtNetDeviceInfoManager& deviceInfo);
};

// ArtInput (0x7000), node role: accepted for bind index 0 or 1; the disable bits change nothing here.
class ArtInputHandler : public ArtNetHandler {
public:
    ArtInputHandler() : ArtNetHandler(artnet::OpInput, ArtInputMembers::kMinSize) {}
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
};

// ArtIpProg (0xF800), node role: programming through the network hooks, answered with ArtIpProgReply.
class ArtIpProgHandler : public ArtNetHandler {
public:
    static constexpr uint16_t kMinSize = 30;  // up to ProgDg

    ArtIpProgHandler() : ArtNetHandler(artnet::OpIpProg, kMinSize) {}
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
    static void handleProgramming(ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                                  std::span<const uint8_t> packet);
};

// ArtRdm (0x8300): hands the RDM message to the device information's rdmCommandReceived. The length
// rules are the dispatcher's.
class ArtRdmHandler : public ArtNetHandler {
public:
    static constexpr uint8_t kMinMessageLength = 23;

    ArtRdmHandler() : ArtNetHandler(artnet::OpRdm) {}
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
    void getName(std::span<char> out) const override { writeName(out, "ArtRdm"); }

    // Queue an ArtRdm with the RDM message `rdm` (without start code) for `ip`, due now (paced). Empty or
    // incomplete RDM data, or more than 256 bytes, is refused (InvalidPacket), as is a full queue.
    static ArtNetScheduler::Result scheduleArtRdm(ArtNetScheduler& scheduler, IPv4 ip, ArtNetUniverseAddress universe,
                                                  std::span<const uint8_t> rdm);
    static ArtNetScheduler::Result scheduleArtRdm(ArtNetScheduler& scheduler, IPv4 ip, NXNetworkLinkInterface* link,
                                                  ArtNetUniverseAddress universe, std::span<const uint8_t> rdm);
};

// ArtTodRequest (0x8000): when one requested address is an output of the node, asks the TOD controller
// once. AdCount is limited to the addresses the datagram carries.
class ArtTodRequestHandler : public ArtNetHandler {
public:
    explicit ArtTodRequestHandler(ArtTodController* controller = nullptr)
        : ArtNetHandler(artnet::OpTodRequest, ArtTodRequestMembers::kMinSize), controller_(controller) {}
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
    void getName(std::span<char> out) const override { writeName(out, "ArtTodRequest"); }
    void setController(ArtTodController* controller) { controller_ = controller; }

private:
    ArtTodController* controller_;
};

// ArtTodControl (0x8200): passed to the TOD controller as it is.
class ArtTodControlHandler : public ArtNetHandler {
public:
    static constexpr uint16_t kMinSize = 24;  // up to Address

    explicit ArtTodControlHandler(ArtTodController* controller = nullptr)
        : ArtNetHandler(artnet::OpTodControl, kMinSize), controller_(controller) {}
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
    void setController(ArtTodController* controller) { controller_ = controller; }

private:
    ArtTodController* controller_;
};

// ArtTodData (0x8100), controller role: accepted with at least 28 + 6 × UidCount bytes and at most 200
// UIDs, whatever the datagram carries behind them; refusals are logged.
class ArtTodDataHandler : public ArtNetHandler {
public:
    explicit ArtTodDataHandler(ArtTodController* controller = nullptr)
        : ArtNetHandler(artnet::OpTodData, ArtTodDataView::kHeaderSize), controller_(controller) {}
    bool acceptsPacketLength(std::span<const uint8_t> packet, const ArtNetConnectionInfo& info) const override;
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
    void getName(std::span<char> out) const override { writeName(out, "ArtTodData"); }
    void setController(ArtTodController* controller) { controller_ = controller; }

private:
    ArtTodController* controller_;
};

// ArtDiagData (0x2300), controller role: registered so that diagnostics of nodes are not reported as
// unknown; nothing is done with them.
class ArtDiagDataHandler : public ArtNetHandler {
public:
    ArtDiagDataHandler() : ArtNetHandler(artnet::OpDiagData) {}
    void handle(std::span<const uint8_t>, ArtNetDeviceInfoManager&, const ArtNetConnectionInfo&,
                ArtNetScheduler&) override {}
    void getName(std::span<char> out) const override { writeName(out, "ArtDiagData"); }
};
