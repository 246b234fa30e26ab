#include "artnet/ArtNetRequestHandlers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetInput.h"
#include "artnet/ArtNetLog.h"
#include "artnet/IStatisticsReporter.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "foundation/WarningThrottle.h"
#include "dmx/UniverseManager.h"
#include "net/NXNetworkLinkInterface.h"

namespace {

constexpr uint32_t kGoldenRatio = 0x9E3779B9;

// A fixed-size record over a datagram that may be shorter (handlers that zero-pad).
template <class T>
T recordFrom(std::span<const uint8_t> packet) {
    T record;
    std::memcpy(record.bytes.data(), packet.data(), std::min(packet.size(), record.bytes.size()));
    return record;
}

// The printable form of a name field of ArtAddress (`capacity` bytes from `field`): n is the length
// of the zero-terminated text plus one when it is shorter than the field; the first n - 1 characters
// are copied with every character that is not printable replaced by a blank.
size_t sanitizedName(const uint8_t* field, size_t capacity, std::array<char, 64>& out) {
    out.fill(0);
    size_t n = strnlen(reinterpret_cast<const char*>(field), capacity);
    if (n < capacity) ++n;
    const size_t copy = std::min(n, capacity) - 1;
    for (size_t i = 0; i < copy; ++i) {
        const uint8_t c = field[i];
        out[i] = (c >= 0x20 && c <= 0x7E) ? char(c) : ' ';
    }
    return n;
}

}  // namespace

// --- ArtPoll

uint32_t ArtPollHandler::nextRandom() {
    uint32_t x = randomState_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    randomState_ = x;
    return x;
}

void ArtPollHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo,
                            const ArtNetConnectionInfo& info, ArtNetScheduler& scheduler) {
    const ArtPollMembers poll = recordFrom<ArtPollMembers>(packet);
    const ArtNetDeviceInfo& local = deviceInfo.getLocalDevice();

    if (randomState_ == 0) {
        const auto& mac = local.macAddress.bytes;
        uint32_t h = mac[0];
        for (size_t i = 1; i < mac.size(); ++i) h = (h * 33) ^ mac[i];
        randomState_ = h != 0 ? h : kGoldenRatio;
    }

    const IPv4 receiver = info.link ? info.link->getIpAddress() : IPv4{};
    ExternalControllerMonitor& monitor = controllerMonitor ? *controllerMonitor : ExternalControllerMonitor::instance();
    const bool foreign = monitor.observeArtPoll(info.sourceIp, receiver, poll.estaManufacturer(), poll.oemCode());
    if (!foreign && !alwaysReply_) return;

    if (poll.flags() & artnet::kPollFlagTargeted) {
        const ArtNetPortAddress top = poll.targetPortAddressTop();
        const ArtNetPortAddress bottom = poll.targetPortAddressBottom();
        bool match = false;
        for (const auto& [key, page] : local.pollReplies) {
            for (size_t i = 0; i < page.portCount() && !match; ++i) {
                // Only the directions the port has: an output's unused SwIn nibble is no address.
                const ArtNetPortAddress in = page.inputAddress(i);
                const ArtNetPortAddress out = page.outputAddress(i);
                match = ((page.portType(i) & 0x40) && in >= bottom && in <= top) ||
                        ((page.portType(i) & 0x80) && out >= bottom && out <= top);
            }
            if (match) break;
        }
        if (!match) return;
    }

    // One reply per page; a node is not limited to the eight pages Art-Net 3 nodes had.
    std::vector<ArtPollReplyMembers> replies(local.pollReplies.size());
    const size_t count = deviceInfo.createPollReplies(replies);
    const uint64_t now = scheduler.now();
    for (size_t i = 0; i < count; ++i) {
        ArtPollReplyMembers& reply = replies[i];
        if (info.link) {
            const IPv4 address = info.link->getIpAddress();
            reply.setIpAddress(address);
            reply.setBindIp(address);
        }
        const uint64_t due = now + uint64_t(nextRandom() % kReplyDelaySpreadMs) * 1000 + kReplyDelayMinUs;
        (void)scheduler.addRecordAt(due, reply, info.sourceIp, info.link);  // a full queue drops it
    }

    if (poll.flags() & artnet::kPollFlagDiagnostics) {
        const IPv4 destination =
            (poll.flags() & artnet::kPollFlagDiagnosticsUnicast) ? info.sourceIp : local.networkBroadcastIp;
        const uint64_t due = now + uint64_t(nextRandom() % kReplyDelaySpreadMs) * 1000 + kReplyDelayMinUs;
        (void)scheduler.addDerivedPacketAt<ArtDiagDataMembers>(due, destination, nullptr, poll.diagPriority(), 0,
                                                                kDiagnosticsText);
    }
}

// --- ArtSync

void ArtSyncHandler::handle(std::span<const uint8_t>, ArtNetDeviceInfoManager& deviceInfo,
                            const ArtNetConnectionInfo& info, ArtNetScheduler&) {
    if (!deviceInfo.feedsUniverseGraph()) return;
    UniverseManager* manager = UniverseManager::instance();
    if (!manager) return;
    for (const auto& [address, owner] : manager->getUniverseOwnersByAddress()) {
        if (address.kind() != UniverseAddress::kKindArtNet) continue;
        auto* input = dynamic_cast<ArtNetInput*>(owner);
        if (input && input->lastSource() == info.sourceIp) input->sync();
    }
}

// --- ArtAddress

void ArtAddressHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo,
                               const ArtNetConnectionInfo& info, ArtNetScheduler& scheduler) {
    if (packet.size() < ArtAddressMembers::kSize) return;
    const ArtAddressMembers address = recordFrom<ArtAddressMembers>(packet);
    ARTNET_LOG_INFO("ArtAddress from " + info.sourceIp.toString() + " with universe " +
                    std::to_string(address.swOutRaw(0) & 0x0F));

    const uint8_t b = address.bindIndex();
    const uint8_t key = b != 0 ? b : deviceInfo.getLocalDevice().bindIndex;
    std::optional<ArtPollReplyMembers> page;
    if (const ArtPollReplyMembers* found = deviceInfo.getLocalDevice().findPage(key)) page = *found;
    if (!page && b != 0 && b != deviceInfo.getBindIndex()) return;

    std::array<char, 64> name{};
    if (address.longNameField()[0] != 0) {
        const size_t n = sanitizedName(address.longNameField(), 64, name);
        deviceInfo.notifyLongNameChanged(std::span<const char>(name.data(), n));
    }
    if (address.portNameField()[0] != 0) {
        const size_t n = sanitizedName(address.portNameField(), 18, name);
        deviceInfo.notifyPortNameChanged(key, std::span<const char>(name.data(), n));
    }
    if (const auto net = ArtAddressMembers::programmedSwitch(address.netSwitch(), 0x7F)) {
        ARTNET_LOG_INFO("netSwitchChangeRequested to " + std::to_string(*net));
        deviceInfo.notifyNetChanged(*net);
    }
    if (const auto sub = ArtAddressMembers::programmedSwitch(address.subSwitch(), 0x0F))
        deviceInfo.notifySubNetChanged(*sub);
    if (page) applyPortAddresses(address, *page, key, deviceInfo);
    if (address.acnPriority() != ArtAddressMembers::kNoChangeAcnPriority)
        ARTNET_LOG_INFO("changeRequested: acnPriority=" + std::to_string(address.acnPriority()));
    handleCommand(address.command(), deviceInfo);

    std::vector<ArtPollReplyMembers> replies(deviceInfo.getLocalDevice().pollReplies.size());
    const size_t count = deviceInfo.createPollReplies(replies);
    const uint64_t due = scheduler.now() + kReplyDelayUs;
    for (size_t i = 0; i < count; ++i) (void)scheduler.addRecordAt(due, replies[i], info.sourceIp, nullptr);
}

void ArtAddressHandler::applyPortAddresses(const ArtAddressMembers& packet, const ArtPollReplyMembers& page,
                                           uint8_t key, ArtNetDeviceInfoManager& deviceInfo) {
    if (page.numPorts() == 0) return;
    // Each switch byte programs (bit 7), resets to the physical switch (0x00) or keeps (0x7F) its field.
    const auto field = [](uint8_t byte, uint8_t mask, uint8_t current) {
        return ArtAddressMembers::programmedSwitch(byte, mask).value_or(uint8_t(current & mask));
    };
    const ArtNetPortAddress net = ArtNetPortAddress(field(packet.netSwitch(), 0x7F, page.netSwitch()) << 8);
    const ArtNetPortAddress sub = ArtNetPortAddress(field(packet.subSwitch(), 0x0F, page.subSwitch()) << 4);
    for (size_t i = 0; i < page.portCount(); ++i) {
        const uint8_t inNibble = field(packet.swInRaw(i), 0x0F, page.swIn(i));
        const uint8_t outNibble = field(packet.swOutRaw(i), 0x0F, page.swOut(i));
        const ArtNetPortAddress in = ArtNetPortAddress(net | sub | (inNibble & 0x0F));
        const ArtNetPortAddress out = ArtNetPortAddress(net | sub | (outNibble & 0x0F));
        if ((page.portType(i) & 0x40) && in != page.inputAddress(i)) {
            ARTNET_LOG_INFO("changeRequested: bindIndex " + std::to_string(key) + " swIn port " + std::to_string(i) +
                            " address=" + std::to_string(in));
            deviceInfo.notifyPortAddressChanged(key, uint8_t(i), false, in);
        }
        if ((page.portType(i) & 0x80) && out != page.outputAddress(i)) {
            ARTNET_LOG_INFO("changeRequested: bindIndex " + std::to_string(key) + " swOut port " + std::to_string(i) +
                            " address=" + std::to_string(out));
            deviceInfo.notifyPortAddressChanged(key, uint8_t(i), true, out);
        }
    }
}

void ArtAddressHandler::handleCommand(uint8_t command, ArtNetDeviceInfoManager& deviceInfo) {
    switch (command) {
    case 0x00:
    case 0x01:
    case 0x0C:
        return;
    case 0x02:
        deviceInfo.notifyIndicatorStateChanged(IndicatorState::Normal);
        return;
    case 0x03:
        deviceInfo.notifyIndicatorStateChanged(IndicatorState::Mute);
        return;
    case 0x04:
        deviceInfo.notifyIndicatorStateChanged(IndicatorState::Locate);
        return;
    case 0x05:
        deviceInfo.resetInputStatus();
        return;
    case 0x06:
        deviceInfo.notifyDebuggingChanged(true);
        return;
    case 0x07:
        deviceInfo.notifyDebuggingChanged(false);
        return;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
        deviceInfo.notifyFailsafeStateChanged(static_cast<FailsafeState>(command - 0x08));
        return;
    case 0x0D:
    case 0x0E:
    case 0x0F:
        ARTNET_LOG_INFO("ArtAddress Command not handled: " + std::to_string(command));
        return;
    default:
        break;
    }

    // Port commands act on port records rebuilt from the pages: the base records refuse every change,
    // so the pages (and the replies built from them) keep their GoodOutput bits.
    std::array<ArtNetPort, 32> ports{};
    const size_t count = deviceInfo.getLocalDevice().getAllPorts(ports);
    const size_t index = command & 0x03;
    if (index >= count) return;
    ArtNetPort& port = ports[index];
    switch (command & 0xFC) {
    case 0x10:
        port.notifyMergeModeChanged(true);
        break;
    case 0x50:
        port.notifyMergeModeChanged(false);
        break;
    case 0xA0:
        port.notifyOutputStyleIsContinuousChanged(false);
        break;
    case 0xB0:
        port.notifyOutputStyleIsContinuousChanged(true);
        break;
    case 0xC0:
        port.notifyRdmEnabledChanged(true);
        break;
    case 0xD0:
        port.notifyRdmEnabledChanged(false);
        break;
    default:
        ARTNET_LOG_INFO("ArtAddress Port Command not handled: " + std::to_string(command));
        break;
    }
}

// --- ArtInput

void ArtInputHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo,
                             const ArtNetConnectionInfo&, ArtNetScheduler&) {
    if (packet.size() < ArtInputMembers::kMinSize) return;
    const uint8_t bindIndex = packet[13];
    if (bindIndex != 0 && bindIndex != deviceInfo.getBindIndex()) return;
    // The disable bits (Input[i] bit 0) are evaluated against port records rebuilt from the pages; those
    // refuse every change, so nothing is stored.
    if (packet.size() < ArtInputMembers::kSize) return;
    std::array<ArtNetPort, 4> ports{};
    const size_t count = std::min<size_t>(deviceInfo.getLocalDevice().getAllPorts(ports), artnet::readBe16(&packet[14]));
    for (size_t i = 0; i < count; ++i) ports[i].notifyPortStateChanged((packet[16 + i] & 0x01) ? PortState::None : ports[i].portState);
}

// --- ArtIpProg

void ArtIpProgHandler::handleProgramming(ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo&,
                                         std::span<const uint8_t> packet) {
    ArtIpProgMembers program;
    std::memcpy(program.bytes.data(), packet.data(), std::min(packet.size(), program.bytes.size()));
    const uint8_t command = program.command();
    if (!(command & ArtIpProgMembers::kCommandProgram)) return;
    if (command & ArtIpProgMembers::kCommandDhcp) {
        deviceInfo.dhcpChangeRequest(true);
        deviceInfo.networkProgrammingRequestFinished();
        return;
    }
    if (deviceInfo.getLocalDevice().dhcpEnabled) deviceInfo.dhcpChangeRequest(false);
    if (deviceInfo.getLocalDevice().dhcpEnabled) {
        deviceInfo.networkProgrammingRequestFinished();
        return;
    }
    if (command & ArtIpProgMembers::kCommandReset) deviceInfo.networkAddressResetToDefaultRequest();
    if (command & ArtIpProgMembers::kCommandGateway) deviceInfo.gatewayIpAddressChangeRequest(program.progDg());
    if (command & ArtIpProgMembers::kCommandIp) deviceInfo.networkIpChangeRequest(program.progIp());
    if (command & ArtIpProgMembers::kCommandMask) deviceInfo.networkMaskChangeRequest(program.progSm());
    deviceInfo.networkProgrammingRequestFinished();
}

void ArtIpProgHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo,
                              const ArtNetConnectionInfo& info, ArtNetScheduler& scheduler) {
    if (packet.size() < kMinSize) return;
    handleProgramming(deviceInfo, info, packet);
    (void)scheduler.addDerivedPacketAt<ArtIpProgReplyMembers>(scheduler.now(), info.sourceIp, info.link, deviceInfo);
}

// --- ArtRdm

void ArtRdmHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo,
                           const ArtNetConnectionInfo& info, ArtNetScheduler&) {
    if (statisticsReporter) statisticsReporter->recordUnicastReceived("ArtNet", "Rdm");
    if (packet.size() < ArtRdmMembers::kMinSize) return;
    const uint8_t n = packet[25];
    if (n < kMinMessageLength || packet.size() < size_t(n) + 25) return;
    const ArtNetUniverseAddress universe = artnet::makeUniverseAddress(packet[21], packet[23]);
    deviceInfo.rdmCommandReceived(packet.subspan(24, size_t(n) + 1), info.sourceIp, universe, info.link);
}

ArtNetScheduler::Result ArtRdmHandler::scheduleArtRdm(ArtNetScheduler& scheduler, IPv4 ip,
                                                      ArtNetUniverseAddress universe, std::span<const uint8_t> rdm) {
    return scheduleArtRdm(scheduler, ip, nullptr, universe, rdm);
}

ArtNetScheduler::Result ArtRdmHandler::scheduleArtRdm(ArtNetScheduler& scheduler, IPv4 ip,
                                                      NXNetworkLinkInterface* link, ArtNetUniverseAddress universe,
                                                      std::span<const uint8_t> rdm) {
    if (rdm.empty()) return std::unexpected(ArtNetScheduleError::InvalidPacket);
    return scheduler.addDerivedPacketAt<ArtRdmMembers>(scheduler.now(), ip, link, artnet::netOf(universe),
                                                       artnet::addressByteOf(universe), rdm);
}

// --- TOD

void ArtTodRequestHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo,
                                  const ArtNetConnectionInfo& info, ArtNetScheduler&) {
    if (!controller_ || packet.size() < ArtTodRequestMembers::kMinSize) return;
    const size_t carried = std::min(packet.size() - ArtTodRequestMembers::kMinSize, ArtTodRequestMembers::kMaxAddresses);
    const size_t count = std::min<size_t>(packet[23], carried);
    const ArtNetDeviceInfo& local = deviceInfo.getLocalDevice();
    if (count == 0 || local.pollReplies.empty()) return;
    const uint8_t net = packet[21];
    const auto addresses = packet.subspan(24, count);
    for (uint8_t requested : addresses) {
        for (const auto& [key, page] : local.pollReplies) {
            if ((page.netSwitch() & 0x7F) != net) continue;
            for (size_t i = 0; i < page.portCount(); ++i) {
                if (!(page.portType(i) & 0x80)) continue;
                if (uint8_t((page.subSwitch() << 4) | (page.swOut(i) & 0x0F)) != requested) continue;
                controller_->receivedTodRequest(info.sourceIp, net, addresses);
                return;
            }
        }
    }
}

void ArtTodControlHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&,
                                  const ArtNetConnectionInfo& info, ArtNetScheduler&) {
    if (!controller_ || packet.size() < kMinSize) return;
    controller_->receivedTodControl(info.sourceIp, static_cast<ArtTodControlCommand>(packet[22]), packet[21], packet[23]);
}

bool ArtTodDataHandler::acceptsPacketLength(std::span<const uint8_t> packet, const ArtNetConnectionInfo& info) const {
    const auto error = ArtTodDataView::check(packet);
    if (!error) return true;
    const std::string source = info.sourceIp.toString();
    const size_t expected = packet.size() >= ArtTodDataView::kHeaderSize
                                ? ArtTodDataView::kHeaderSize + size_t(packet[27]) * RdmUid::kWireSize
                                : ArtTodDataView::kHeaderSize;
    switch (*error) {
    case ArtTodDataView::Error::TooShort:
        TRAFFIC_LOG_WARNING("artnet.tod_data_length", info.sourceIp.value,
                            "Invalid ArtTodData length from src=" + source + " len=" + std::to_string(packet.size()));
        break;
    case ArtTodDataView::Error::TooManyUids:
        TRAFFIC_LOG_WARNING("artnet.tod_data_oversized", info.sourceIp.value,
                            "Oversized ArtTodData from src=" + source + " expected=" + std::to_string(expected) +
                                " max=" +
                                std::to_string(ArtTodDataView::kHeaderSize +
                                               ArtTodDataView::kMaxUids * RdmUid::kWireSize));
        break;
    case ArtTodDataView::Error::Truncated:
        TRAFFIC_LOG_WARNING("artnet.tod_data_truncated", info.sourceIp.value,
                            "Truncated ArtTodData from src=" + source + " len=" + std::to_string(packet.size()) +
                                " expected>=" + std::to_string(expected));
        break;
    }
    return false;
}

void ArtTodDataHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&,
                               const ArtNetConnectionInfo& info, ArtNetScheduler&) {
    if (statisticsReporter) statisticsReporter->recordUnicastReceived("ArtNet", "TodData");
    if (!controller_ || !ArtTodDataView::isValid(packet)) return;
    controller_->receivedTodData(info.sourceIp, info.link, ArtTodDataView(packet));
}
