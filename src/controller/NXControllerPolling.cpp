#include "controller/NXController.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "controller/SignetControllerSupport.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

// What feeds the poll manager (the tables of devices with each node's share, LLRP targets, the RDM
// responses), the poll pass (which transports may poll, one GET per due request) and the bookkeeping of
// every RDM response for the poll manager.

using rdm::RDMParameterID;

// ---------------------------------------------------------------- what feeds the poll manager

void NXController::wireRdmPolling() {
    ArtNetRemoteDeviceManager& remote = artNetControllerManager_.getRemoteDeviceManager();
    // The RDM device time-out (protocols.rdm.timeout_ms, 32 s by default) is shorter than the interval of
    // the background polls (60 s): a device that answers every poll would time out between two answers.
    // It is raised to cover the polls.
    if (const auto covering = NXPollManager::deviceTimeoutCoveringPolls(*NXConfig::instance());
        covering.count() > rdmDeviceInfoManager_.timeoutMs) {
        NXLOG_INFO()
            .event("protocol.rdm.timeout_raised")
            .kv("configuredMs", rdmDeviceInfoManager_.timeoutMs)
            .kv("timeoutMs", int64_t(covering.count()))
            .message("RDM device time-out raised to cover two poll intervals");
        rdmDeviceInfoManager_.timeoutMs = covering.count();
    }
    // 11. C3.
    rdmManager_.addRdmResponseCallback([this](const RdmResponseDetails& details) { onRdmResponse(details); });
    // 12. C4. No more pollers than the RDM store keeps devices.
    pollManager_.setMaxPollers(rdmDeviceInfoManager_.maxRemoteDevices());
    // A record dropped to make room takes its poller with it.
    rdmDeviceInfoManager_.remoteDeviceRemovedCallback = [this](const RdmUid& uid) { pollManager_.removePoller(uid); };
    {
        ArtNetTodManager& tod = remote.getTodManager();
        const size_t tables = std::min({tod.maxEntries(), rdmDeviceInfoManager_.maxRemoteDevices(), unifiedDeviceManager_.maxDevices()});
        tod.setMaxUidsPerNode(std::max<size_t>(1, tables / kNodeShareDivisor));
        tod.setSharedTable(tables);
    }
    remote.setTodEntryAddedCallback([this](const RdmUid& uid) {
        // One line per UID a node lists: verbose, so a venue coming up keeps the default log small (the
        // catalogue's pass says how many devices it added).
        NXLOG_VERBOSE().event("protocol.artnet.device_found").kv("uid", uid).message("");
        pollManager_.updateCapabilities(uid, true, llrpManager_.deviceManager().getRemoteDevice(uid) != nullptr,
                                        std::nullopt, ControllerClock::now(*timeInterface));
    });
    // Support follows reachability: a UID whose last Art-RDM route expired is asked over the transports
    // that still reach it.
    remote.setTodEntryLostCallback(
        [this](const RdmUid& uid) { pollManager_.withdrawTransport(uid, RdmTransport::ArtNet); });
    // 13. C5.
    llrpManager_.deviceManager().onDeviceFound = [this](const RdmUid& uid) {
        NXLOG_DEBUG().event("protocol.llrp.device_found").kv("uid", uid).message("");
        pollManager_.updateCapabilities(uid, artNetControllerManager_.getRemoteDeviceManager().hasTodEntryForUid(uid),
                                        true, std::nullopt, ControllerClock::now(*timeInterface));
    };
    {
        // LLRP targets feed the same tables as a node's TOD, and one host answers for at most the same share.
        NX::LLRP::LlrpDeviceManager& targets = llrpManager_.deviceManager();
        const size_t tables = std::min({targets.maxTargets(), rdmDeviceInfoManager_.maxRemoteDevices(), unifiedDeviceManager_.maxDevices()});
        targets.setSourceShare({std::max<size_t>(1, tables / kNodeShareDivisor), tables});
        targets.remoteDeviceRemovedCallback = [this](const RdmUid& uid) { pollManager_.withdrawTransport(uid, RdmTransport::Llrp); };
    }
    llrpManager_.deviceManager().onDeviceTimedOut = [this](const RdmUid& uid, const NX::LLRP::LlrpTargetRecord& record) {
        llrpManager_.bridge().onTargetTimedOut(uid, record);
        pollManager_.withdrawTransport(uid, RdmTransport::Llrp);
    };
}

// ---------------------------------------------------------------- the poll pass

bool NXController::allowsRecurringArtRdm() const {
    return modeIs(artNetControllerManager_, ProtocolMode::Active) && modeIs(rdmManager_, ProtocolMode::Active);
}

bool NXController::allowsRecurringLlrpRdm() const {
    return modeIs(llrpManager_, ProtocolMode::Active) && modeIs(rdmManager_, ProtocolMode::Active);
}

bool NXController::allowsRecurringSignetRdm() const {
    return signetSupport_ && signetSupport_->allowsBackgroundRdm() && modeIs(rdmManager_, ProtocolMode::Active);
}

template <class Send>
void NXController::sendPollRequest(const DevicePollRequest& request, Send&& send) {
    std::array<char, kRdmBufferSize> buffer{};
    const std::span<char> built = buildRdmGetRequest(request.uid, buffer, request.request.pid, request.request.index);
    if (built.empty()) return;
    const TimePoint sentAt = send(built);
    if (sentAt.time_since_epoch().count() != 0)
        pollManager_.onRequestSent(request.uid, request.request.transport, request.request.pid, sentAt, request.request.index);
}

void NXController::pollRdmInfo(const std::vector<DevicePollRequest>& requests) {
    if (!allowsRecurringArtRdm()) return;
    // This pass's request index per node address, sorted by address: a pass reaches few nodes, and the
    // table's storage is kept from pass to pass.
    std::vector<std::pair<uint32_t, int>>& perNode = passRequestsPerNode_;
    perNode.clear();
    const auto spacingOf = [&](uint32_t node) -> int& {
        auto it = std::lower_bound(perNode.begin(), perNode.end(), node,
                                   [](const std::pair<uint32_t, int>& row, uint32_t key) { return row.first < key; });
        if (it == perNode.end() || it->first != node) it = perNode.insert(it, {node, 0});
        return it->second;
    };
    ArtNetRemoteDeviceManager& remote = artNetControllerManager_.getRemoteDeviceManager();
    const TimePoint now = ControllerClock::now(*timeInterface);
    // The nodes behind which a responder is still in its first round: the requests of the others wait
    // until every first-round GET to that node has left, so the node names all its responders before it
    // reads the rest of any. Looked up only when such a request is in the pass.
    bool namingLooked = false;
    std::vector<uint32_t>& naming = passNamingNodes_;
    const auto namesPending = [&](IPv4 node) {
        if (!namingLooked) {
            namingLooked = true;
            naming.clear();
            for (const RdmUid& uid : pollManager_.uidsInFirstRound(ControllerClock::now(*timeInterface)))
                if (const auto route = remote.findTodRoute(uid)) naming.push_back(route->ip.value);
            std::sort(naming.begin(), naming.end());
        }
        return std::binary_search(naming.begin(), naming.end(), node.value);
    };
    for (const DevicePollRequest& request : requests) {
        if (request.request.transport != RdmTransport::ArtNet) continue;
        const auto route = remote.findTodRoute(request.uid);
        if (!route) continue;
        if (!request.firstRound && namesPending(route->ip)) continue;  // stays due for a later pass
        int& spacing = spacingOf(route->ip.value);
        if (spacing >= kArtRdmPassDepth) continue;
        // A node whose UIDs answer nothing is asked at its back-off's pace; its other UIDs wait for it
        // in the poll manager's queue rather than being ticked again every pass.
        if (const auto until = nodeBackoff_.heldUntil(route->ip.value, now)) {
            pollManager_.postpone(request.uid, *until);
            continue;
        }
        sendPollRequest(request, [&](std::span<const char> built) {
            const TimePoint sentAt = sendArtRdm(spacing, route->ip, route->net, route->address, built);
            ++spacing;
            if (sentAt.time_since_epoch().count() != 0) nodeBackoff_.onSent(route->ip.value, now);
            return sentAt;
        });
    }
}

void NXController::pollLlrpRdmInfo(const std::vector<DevicePollRequest>& requests) {
    if (!allowsRecurringLlrpRdm()) return;
    for (const DevicePollRequest& request : requests) {
        if (request.request.transport != RdmTransport::Llrp) continue;
        const NX::LLRP::LlrpTargetRecord* target = llrpManager_.deviceManager().getRemoteDevice(request.uid);
        if (!target) continue;
        const IPv4 address = target->info.ipv4;
        const AcnCid cid = target->info.cid;
        sendPollRequest(request, [&](std::span<const char> built) {
            // Probes and RDM commands share the LLRP manager's one process-wide counter.
            const uint32_t transaction = NX::LLRP::LlrpManager::takeProbeTransactionNumber();
            return sendLlrpRdm(address, cid, transaction, built, std::string());
        });
    }
}

void NXController::pollSignetRdmInfo(const std::vector<DevicePollRequest>& requests) {
    if (!allowsRecurringSignetRdm()) return;
    for (const DevicePollRequest& request : requests) {
        if (request.request.transport != RdmTransport::SigNet) continue;
        sendPollRequest(request, [&](std::span<const char> built) {
            const uint16_t messageId = takeSignetMessageId();
            const std::span<const uint8_t> message(reinterpret_cast<const uint8_t*>(built.data()), built.size());
            if (signetSupport_->sendRdmCommand(request.uid, message, messageId)) return ControllerClock::now(*timeInterface);
            // Refused. With no node routing the UID any more, Sig-Net no longer reaches it: the request
            // would be offered again each pass ahead of the responder's other fields. Support is given
            // back when a node lists the UID again. With a route (a full queue) it is retried next pass.
            if (!signetSupport_->routesRdmTo(request.uid)) pollManager_.withdrawTransport(request.uid, RdmTransport::SigNet);
            return TimePoint();
        });
    }
}

// ---------------------------------------------------------------- RDM responses

double NXController::sensorPrefixScale(uint8_t prefix) {
    static constexpr int kSmall[] = {-1, -2, -3, -6, -9, -12, -15, -18, -21, -24};
    static constexpr int kLarge[] = {1, 2, 3, 6, 9, 12, 15, 18, 21, 24};
    if (prefix >= 0x01 && prefix <= 0x0A) return std::pow(10.0, kSmall[prefix - 0x01]);
    if (prefix >= 0x11 && prefix <= 0x1A) return std::pow(10.0, kLarge[prefix - 0x11]);
    return 1.0;
}

void NXController::onRdmResponse(const RdmResponseDetails& details) {
    if (!details.packet) return;
    const uint8_t* bytes = details.packet->bytes();
    const size_t size = details.packet->size();
    if (size < 26) return;
    const RdmUid uid(rdm::readU16(bytes + 9), rdm::readU32(bytes + 11));
    const auto pid = RDMParameterID(rdm::readU16(bytes + 21));
    const uint8_t wireType = bytes[16];
    const uint8_t messageCount = bytes[17];
    const uint8_t dataLength = bytes[23];
    const uint8_t* data = bytes + 24;
    const auto now = ControllerClock::now(*timeInterface);

    const ResponseType type = responseTypeFromWire(wireType);
    std::optional<std::chrono::milliseconds> delay;
    if (type == ResponseType::AckTimer && dataLength >= 2)
        delay = std::chrono::milliseconds(int64_t(rdm::readU16(data)) * 100 + 200);
    std::optional<uint32_t> sensor;
    if ((pid == RDMParameterID::SENSOR_DEFINITION || pid == RDMParameterID::SENSOR_VALUE) && dataLength >= 1)
        sensor = data[0];
    pollManager_.onResponseReceived(uid, details.transport, pid, type, now, delay, sensor, messageCount);
    if (details.transport == RdmTransport::ArtNet) {
        if (const auto route = artNetControllerManager_.getRemoteDeviceManager().findTodRoute(uid))
            nodeBackoff_.onAnswered(route->ip.value);
    }
    if (type != ResponseType::Ack) return;

    const RdmDevice* device = rdmDeviceInfoManager_.getRemoteDevice(uid);
    if (!device) return;
    switch (pid) {
        case RDMParameterID::DEVICE_INFO:
            pollManager_.onDeviceInfoReceived(uid, device->personalityCount, device->sensorCount, device->subDeviceCount);
            break;
        case RDMParameterID::SLOT_INFO: {
            std::vector<uint16_t> offsets;
            for (size_t i = 0; i < device->usedSlotCount(); ++i) offsets.push_back(device->slots[i].offset);
            pollManager_.onSlotInfoReceived(uid, offsets);
            break;
        }
        case RDMParameterID::SENSOR_VALUE: {
            if (!sensor) break;
            auto it = device->sensors.find(uint8_t(*sensor));
            if (it == device->sensors.end() || !it->second.valueValid) break;
            const SensorDefinition& definition = it->second;
            NXPollManager::SensorTimelineSample sample;
            sample.timestamp = timeInterface->getCurrentTimeInMicroseconds();
            sample.value = double(definition.presentValue) * sensorPrefixScale(definition.prefix);
            sample.rawValue = definition.presentValue;
            sample.lowestDetectedValue = definition.lowestValue;
            sample.highestDetectedValue = definition.highestValue;
            sample.recordedValue = definition.recordedValue;
            pollManager_.recordSensorSample(uid, uint8_t(*sensor), sample);
            break;
        }
        case RDMParameterID::LIST_INTERFACES: {
            std::vector<uint32_t> ids;
            for (const auto& entry : device->interfaces) {
                if (ids.empty() || ids.back() != entry.first) ids.push_back(entry.first);
            }
            pollManager_.onListInterfacesReceived(uid, ids);
            break;
        }
        default:
            break;
    }
}

void NXController::onSignetRdmResponse(std::span<const uint8_t> message, IPv4 source) {
    // Dispatched under the tick mutex like every other RDM message; the manager stamps the source.
    const TickLock lock = lockTickExecution();
    nxcontroller::signet_support::deliverRdmResponse(message, source, rdmManager_);
}
