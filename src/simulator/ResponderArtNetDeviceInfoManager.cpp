/*
 * Answers RDM requests that arrive over Art-Net on behalf of a root device and a set of simulated
 * fixtures, and applies remote IP, mask and port address changes. A request is rebuilt into a full
 * RDM frame, matched to a target by UID under the devices mutex, optionally altered by a failure
 * rule, then run through the target's controller. Replies go through the wire timing simulator,
 * whose callback hands the bytes to the Art-Net scheduler. Address programming is a small
 * transaction: change requests edit the live device info at once, and the finishing call either
 * keeps the edits or restores the saved values.
 */
#include "simulator/ResponderArtNetDeviceInfoManager.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "artnet/ArtNetRequestHandlers.h"
#include "artnet/ArtNetScheduler.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/WarningThrottle.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponder.h"
#include "rdm/RdmResponse.h"
#include "simulator/RdmCommandLog.h"
#include "simulator/RdmQueuedResponseSimulator.h"
#include "simulator/RdmWireTransmissionSimulator.h"
#include "simulator/ResponderFailureInjector.h"

namespace {

constexpr uint8_t kSetCommand = 0x30;

// Clamps a negative clock reading to 0, because a plain cast would wrap it: -1 would become
// 18446744073709551615 and look like a time in the far future.
uint64_t nowUs(const NXSystemTimeInterface& clock) {
    const int64_t now = clock.getMonotonicTimeInMicroseconds();
    return now < 0 ? 0 : uint64_t(now);
}

}  // namespace

ResponderArtNetDeviceInfoManager::ResponderArtNetDeviceInfoManager(
    const ArtNetDeviceInfo& info, RdmControllerManager& rootController, SimulatedFixtureIndex& fixtures,
    std::mutex& devicesMutex, RdmQueuedResponseSimulator& queuedResponses, RdmWireTransmissionSimulator& wireTiming,
    const NXSystemTimeInterface& clock, bool rdmEnabled, bool rdmFilterEnabled, IpProgrammingHook ipProgrammingHook,
    ResponderFailureInjector& failureInjector)
    : ArtNetDeviceInfoManager(info),
      rootController_(rootController),
      fixtures_(fixtures),
      devicesMutex_(devicesMutex),
      queuedResponses_(queuedResponses),
      wireTiming_(wireTiming),
      clock_(clock),
      ipProgrammingHook_(std::move(ipProgrammingHook)),
      failureInjector_(failureInjector),
      rdmEnabled_(rdmEnabled),
      rdmFilterEnabled_(rdmFilterEnabled) {}

// Drops both hooks before the remaining members are destroyed. An empty hook is a normal state
// elsewhere in the class, which tests for it before calling.
ResponderArtNetDeviceInfoManager::~ResponderArtNetDeviceInfoManager() {
    ipProgrammingHook_ = {};
    portAddressHook_ = {};
}

// Builds the target text and port for the command log. Fixtures win over the root device, and only
// fixtures yield a port. It walks the shared fixture index, so the caller must hold the devices
// mutex, as rdmCommandReceived does.
std::pair<std::string, std::optional<uint8_t>> ResponderArtNetDeviceInfoManager::describeRdmTarget(
    const RdmUid& destination, const RdmUid& rootUid, const std::string& shortName,
    const SimulatedFixtureIndex& fixtures) {
    const std::string uidText = responder::uidKey(destination);
    if (const auto it = fixtures.find(destination); it != fixtures.end()) {
        const std::string label = rdmLabelText(it->second->deviceInfo.getLocalDevice().deviceLabel);
        return {label.empty() ? uidText : label + " (" + uidText + ")", it->second->port};
    }
    if (destination == rootUid) {
        const std::string name = shortName.substr(0, std::min<size_t>(shortName.size(), 18));
        return {name.empty() ? uidText : name + " (" + uidText + ")", std::nullopt};
    }
    return {uidText, std::nullopt};
}

// Single route into a responder for root and fixtures alike, so the queued response simulation,
// when enabled, sees broadcasts as well as addressed requests.
bool ResponderArtNetDeviceInfoManager::handle(RdmControllerManager& controller, std::span<const uint8_t> request,
                                              RdmResponse& response) {
    if (queuedResponses_.enabled())
        return queuedResponses_.handleRequest(controller, request, response, nowUs(clock_), RdmTransport::ArtNet);
    return controller.responder().handleRequest(request, response, RdmTransport::ArtNet);
}

// Runs as the wire timing callback. It fetches the scheduler again instead of relying on the check
// made when the request came in, and drops the reply if there is none.
void ResponderArtNetDeviceInfoManager::deliver(IPv4 sender, ArtNetUniverseAddress universe,
                                               NXNetworkLinkInterface* link, std::span<const uint8_t> bytes) {
    ArtNetScheduler* scheduler = getScheduler();
    if (!scheduler || bytes.empty()) return;
    (void)ArtRdmHandler::scheduleArtRdm(*scheduler, sender, link, universe, bytes);
}

void ResponderArtNetDeviceInfoManager::rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 sender,
                                                          ArtNetUniverseAddress universe,
                                                          NXNetworkLinkInterface* link) {
    if (!rdmEnabled_) return;
    // Checked before any processing, so without a scheduler a SET changes nothing, rather than
    // taking effect with no way to answer.
    if (!getScheduler()) {
        NXLOG_WARNING().message("Art-Net RDM: no scheduler");
        return;
    }
    if (rdm.empty() || rdm.size() > 256) {
        NXLOG_WARNING().message("Art-Net RDM: invalid payload size " + std::to_string(rdm.size()));
        return;
    }
    // Art-Net carries RDM without its start code, so it is put back here and every payload offset
    // moves up by one. The zero fill matters for short payloads: with 10 bytes received, the
    // command class at index 20 and the PID at 21 read as 0 instead of stale memory.
    std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
    buffer[0] = rdm::kStartCode;
    std::memcpy(buffer.data() + 1, rdm.data(), rdm.size());
    const std::span<const uint8_t> request(buffer.data(), rdm.size() + 1);
    const RdmUid destination = RdmUid::fromWire(std::span<const uint8_t, 6>(buffer.data() + 3, 6));
    const uint8_t commandClass = buffer[20];
    const uint16_t pid = rdm::readU16(buffer.data() + 21);
    // Only the all-devices UID counts as broadcast. A manufacturer-wide one such as 7FF0:FFFFFFFF
    // is looked up like any other UID and dropped if nothing matches.
    const bool broadcast = destination.manufacturerId == 0xFFFF && destination.deviceId == 0xFFFFFFFFu;
    const RdmUid rootUid = rootController_.getDeviceInfoManager().getLocalDevice().uid;
    const std::string portKey = "artnet:" + std::to_string(artnet::portAddressOf(universe));

    // Held until the function returns, because the fixture iterator and the controller pointer
    // taken from it are used right up to the handler call.
    std::lock_guard lock(devicesMutex_);
    const auto fixture = fixtures_.find(destination);
    const bool isFixture = fixture != fixtures_.end();
    if (rdmFilterEnabled_) {
        // RDM response classes are odd (0x21, 0x31) and requests even (0x20, 0x30), so the low bit
        // picks out responses, which a responder must not process.
        if (commandClass & 0x01) return;
        if (!isFixture && !broadcast && destination != rootUid) return;
    }

    std::array<uint8_t, rdm::kMaxMessageSize> reply{};
    RdmResponse response;
    response.buffer = reply.data();
    response.bufferSize = reply.size();

    // Every device acts on a broadcast but none replies, so the responses are discarded. The
    // buffer and response are reset per fixture so that one device's result cannot leak into the
    // next. This path returns before command logging and failure injection, so neither applies to
    // broadcasts.
    if (broadcast) {
        (void)handle(rootController_, request, response);
        for (auto& [uid, device] : fixtures_) {
            reply.fill(0);
            response = RdmResponse{};
            response.buffer = reply.data();
            response.bufferSize = reply.size();
            (void)handle(device->controller, request, response);
        }
        return;
    }

    // The smallest RDM message is 24 bytes plus a 2-byte checksum, which is 25 without the start
    // code. Anything shorter has no dependable PID, so it skips logging and failure rules but
    // still reaches the handler.
    const bool shortRequest = rdm.size() < 25;
    const std::string pidText = shortRequest ? std::string("?") : std::to_string(pid);
    bool discardReply = false;
    if (!shortRequest && (isFixture || destination == rootUid)) {
        const std::string key = ResponderFailureInjector::rdmTarget(pid);
        auto [description, port] = describeRdmTarget(destination, rootUid, getLocalDevice().shortNameText(), fixtures_);
        recordLastRdmCommand(pid, commandClass == kSetCommand, std::move(description), port);

        // Peeking first keeps an ack_no_change rule from being used up by a GET: the rule only
        // makes sense for a SET, so it stays armed until one arrives.
        const auto peeked = failureInjector_.peek(key);
        const bool keepAckNoChange =
            peeked == ResponderFailureInjector::Mode::ack_no_change && commandClass != kSetCommand;
        if (!keepAckNoChange) {
            if (const auto rule = failureInjector_.checkAndConsume(key)) {
                using Mode = ResponderFailureInjector::Mode;
                switch (rule->mode) {
                    case Mode::no_response:
                        NXLOG_INFO().message("RDM failure inject: " + key + " → no_response");
                        return;
                    case Mode::no_response_after_state:
                        // The request still runs below and may change state; only its reply is
                        // withheld.
                        discardReply = true;
                        break;
                    case Mode::ack_no_change:
                        if (commandClass == kSetCommand) {
                            // Hand-built SET acknowledgement with no parameter data, returned
                            // without calling the handler so the device state stays as it was.
                            // Source and destination UIDs trade places, while transaction number,
                            // sub-device and PID are echoed so the controller can match the reply.
                            // The length byte of 24 leaves out the checksum, which fills bytes 24
                            // and 25.
                            std::array<uint8_t, 26> ack{};
                            ack[0] = rdm::kStartCode;
                            ack[1] = rdm::kSubStartCode;
                            ack[2] = 24;
                            std::memcpy(ack.data() + 3, buffer.data() + 9, 6);
                            std::memcpy(ack.data() + 9, buffer.data() + 3, 6);
                            ack[15] = buffer[15];
                            ack[16] = 0;
                            ack[17] = 0;
                            ack[18] = buffer[18];
                            ack[19] = buffer[19];
                            ack[20] = kSetCommand + 1;
                            ack[21] = buffer[21];
                            ack[22] = buffer[22];
                            ack[23] = 0;
                            rdm::writeU16(ack.data() + 24, rdm::checksum(ack.data(), 24));
                            (void)wireTiming_.submit(portKey, std::span<const uint8_t>(ack.data() + 1, 25),
                                                     nowUs(clock_),
                                                     [this, sender, universe, link](std::span<const uint8_t> bytes) {
                                                         // The callback holds this object and the link as raw
                                                         // pointers, so both must still be alive whenever it
                                                         // runs.
                                                         deliver(sender, universe, link, bytes);
                                                     });
                            NXLOG_INFO().message("RDM failure inject: " + key + " → ack_no_change (state unchanged)");
                            return;
                        }
                        {
                            // Reached only if the rule consumed differs from the one peeked at,
                            // since a peeked ack_no_change skips this block for a GET. The request
                            // is then handled normally.
                            char hex[8];
                            std::snprintf(hex, sizeof hex, "%X", unsigned(commandClass));
                            NXLOG_WARNING().message("RDM failure inject: " + key + " → ack_no_change consumed on GET (CC=0x" +
                                                    hex + "), rule wasted");
                        }
                        break;
                    default:
                        break;
                }
            }
        }
    }

    RdmControllerManager* controller = nullptr;
    // With the filter off, requests for unknown UIDs get this far and end here unanswered.
    if (isFixture) controller = &fixture->second->controller;
    else if (destination == rootUid) controller = &rootController_;
    else return;
    (void)handle(*controller, request, response);

    const std::string from = sender.toString();
    if (discardReply) {
        NXLOG_INFO().message("RDM failure inject: pid=" + pidText + " → no_response_after_state");
    } else if (response.error != 0) {
        // One line per command: at debug, so a busy controller does not fill the device's log.
        NXLOG_DEBUG().message("RDM over Art-Net: from " + from + " pid=" + pidText +
                              " answered=no error=" + std::to_string(response.error));
        // The key joins sender and error code, so different senders or errors are told apart.
        // Widening to 64 bits before the shift keeps the top byte of the address.
        TRAFFIC_LOG_WARNING("simulator.artrdm_error", (uint64_t(sender.value) << 8) | uint8_t(response.error),
                            "Art-Net RDM: processing error " + std::to_string(response.error));
    } else if (response.answered) {
        // Byte 2 counts from the start code up to the checksum. Adding 2 for the checksum and
        // removing 1 for the start code gives length + 1: a value of 24 sends 25 bytes, reply[1]
        // to reply[25]. The min keeps a bad length inside the buffer.
        const size_t length = size_t(reply[2]) + 1;
        const bool sent = wireTiming_.submit(
            portKey, std::span<const uint8_t>(reply.data() + 1, std::min(length, reply.size() - 1)), nowUs(clock_),
            [this, sender, universe, link](std::span<const uint8_t> bytes) { deliver(sender, universe, link, bytes); });
        NXLOG_DEBUG().message("RDM over Art-Net: from " + from + " pid=" + pidText +
                              (sent ? " answered=yes" : " answered=no wire=busy"));
    } else {
        NXLOG_DEBUG().message("RDM over Art-Net: from " + from + " pid=" + pidText + " answered=no");
    }
}

bool ResponderArtNetDeviceInfoManager::networkIpChangeRequest(IPv4 ip) {
    ArtNetDeviceInfo& info = getLocalDevice();
    // Only the first change of a transaction takes the snapshot. If a mask request follows an IP
    // request, saving again would record the new IP as the value to go back to.
    if (!programmingPending_) {
        savedIp_ = info.networkIp;
        savedMask_ = info.networkMask;
    }
    info.networkIp = ip;
    programmingPending_ = true;
    syncRdmPrimaryInterfaceFromArtNet();
    return true;
}

bool ResponderArtNetDeviceInfoManager::networkMaskChangeRequest(IPv4 mask) {
    ArtNetDeviceInfo& info = getLocalDevice();
    if (!programmingPending_) {
        savedIp_ = info.networkIp;
        savedMask_ = info.networkMask;
    }
    info.networkMask = mask;
    // Derived from the current IP, which may already be the one set earlier in the same
    // transaction.
    info.networkBroadcastIp = calculateBroadcastIP(info.networkIp, mask);
    programmingPending_ = true;
    syncRdmPrimaryInterfaceFromArtNet();
    return true;
}

// Closes the transaction. The command is logged even when nothing was pending. A missing hook
// counts as success; a hook returning false restores IP and mask, recomputes the broadcast address
// and syncs the RDM view again. Both outcomes clear the pending flag, so the next change takes a
// fresh snapshot.
void ResponderArtNetDeviceInfoManager::networkProgrammingRequestFinished() {
    ArtNetDeviceInfo& info = getLocalDevice();
    RdmCommandLogEntry entry;
    entry.transport = "Art-Net";
    entry.commandClass = "ArtIPProg";
    const std::string shortName = info.shortNameText();
    entry.target = shortName.substr(0, std::min<size_t>(shortName.size(), 18));
    recordCommandLogEntry(std::move(entry));
    if (!programmingPending_) return;
    if (ipProgrammingHook_ && !ipProgrammingHook_(info.networkIp, info.networkMask)) {
        NXLOG_ERROR().message("Art-Net IP request persistence failed, reverting to previous values");
        info.networkIp = savedIp_;
        info.networkMask = savedMask_;
        info.networkBroadcastIp = calculateBroadcastIP(savedIp_, savedMask_);
        syncRdmPrimaryInterfaceFromArtNet();
        programmingPending_ = false;
        return;
    }
    NXLOG_INFO().message("Art-Net requested IP " + info.networkIp.toString() + " mask " + info.networkMask.toString());
    programmingPending_ = false;
}

// Mirrors the Art-Net address settings into interface 1 of the root RDM device, so both protocols
// report the same values. It must run after each edit of the device info.
void ResponderArtNetDeviceInfoManager::syncRdmPrimaryInterfaceFromArtNet() {
    const ArtNetDeviceInfo& info = getLocalDevice();
    RdmDevice& device = rootController_.getDeviceInfoManager().getLocalDevice();
    const uint8_t prefix = responder::subnetPrefixBitsFromMask(info.networkMask).value_or(0);
    const auto mac = info.macAddress.getBytes();
    // An existing entry is updated in place, leaving its label, hardware type and zeroconf setting
    // alone.
    if (auto* entry = device.interfaces.findEntry(1)) {
        E137_2::Interface& interface = entry->second;
        interface.address = info.networkIp.value;
        interface.prefixLength = prefix;
        std::copy(mac.begin(), mac.end(), interface.macAddress.begin());
        interface.dhcp = info.dhcpEnabled ? 1 : 0;
        interface.defaultRoute = info.gatewayIpAddress.value;
        return;
    }
    E137_2::Interface interface;
    interface.id = 1;
    interface.hardwareType = 6;
    std::memcpy(interface.label.data(), "primary", 7);
    std::copy(mac.begin(), mac.end(), interface.macAddress.begin());
    interface.dhcp = info.dhcpEnabled ? 1 : 0;
    interface.zeroconf = 0;
    interface.address = info.networkIp.value;
    interface.prefixLength = prefix;
    interface.defaultRoute = info.gatewayIpAddress.value;
    device.interfaces.insert(1, interface);
}

bool ResponderArtNetDeviceInfoManager::portAddressChangeRequest(uint8_t bindIndex, uint8_t portIndex, bool output,
                                                                ArtNetPortAddress address) {
    // Short-circuits, so the hook runs only for output port 0 and only when one is set. Its result
    // is the answer; every other request is refused.
    return portIndex == 0 && output && portAddressHook_ && portAddressHook_(bindIndex, address);
}
