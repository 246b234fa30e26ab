/*
 * Gives each test a node receiver that runs without network, storage or real time. Packets built
 * by the manager go through toManager() or toPoll() straight into the receiver, and what comes
 * back is taken apart with parsed() and tlv(). The hooks note what the receiver asked of its owner
 * in persisted, applied and events. These records, the clock and the manager's state carry on when
 * makeReceiver() puts a new receiver in place.
 */
#pragma once
// A standard node receiver with recording hooks, a manual clock and a manager to talk to it.
#include <gtest/gtest.h>

#include <memory>

#include "NodeTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/NodeReceiver.h"

namespace signet::test {

// Passed as the sender of each packet; security event reports carry it.
inline const IPv4 MANAGER_ADDRESS = IPv4::fromOctets(10, 0, 0, 9);

class NodeReceiverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        makeReceiver();
        // Past the start-up guard.
        time.advance(std::chrono::seconds(3));
    }

    // Leaves the clock alone, so a new receiver is inside its start-up guard until the test
    // advances the time. Handlers set on the former receiver are gone.
    void makeReceiver(NodeConfig config = standard_config(), NodeRootData root = standard_root(),
                      NodeEndpointData endpoint = standard_endpoint()) {
        receiver = std::make_unique<NodeReceiver>(std::move(config), std::move(root), std::move(endpoint), &time);
        receiver->persistConfiguration = [this](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) {
            // Counts the attempt, so a refused store raises it too.
            ++persisted;
            return persistAccepts;
        };
        receiver->applyNetworkConfiguration = [this](const NodeNetworkData& network) {
            applied.push_back(network);
            return true;
        };
        receiver->sendSecurityEvent = [this](const BuiltPacket& packet, const SecurityEventInfo& info) {
            events.push_back({packet, info});
        };
    }

    std::optional<NodeQueryHandlingResult> toManager(const std::optional<BuiltPacket>& packet,
                                                     std::uint16_t endpoint = 0) {
        // A packet that could not be built gives the same empty result as one the receiver
        // refuses.
        if (!packet) return std::nullopt;
        return receiver->handleManagerPacket(packet->datagram, keys.manager, keys.citizen, endpoint, MANAGER_ADDRESS);
    }
    // The default destination is a multicast address; tests that confirm a network change pass the
    // node's unicast address instead.
    std::vector<NodePollHandlingResult> toPoll(const BuiltPacket& packet,
                                               IPv4 destination = IPv4::fromOctets(239, 254, 255, 252),
                                               bool destinationKnown = true) {
        return receiver->handlePollPackets(packet.datagram, keys.poll, keys.citizen, MANAGER_ADDRESS, destination,
                                           destinationKnown);
    }

    // All datagrams of a result, parsed.
    static std::vector<ParsedPacket> parsed(const NodeQueryHandlingResult& result) {
        std::vector<ParsedPacket> out;
        // The main packet comes first, then morePackets in order. Each must parse, as the optional
        // is not checked here.
        out.push_back(*parse_packet(result.packet.datagram));
        for (const BuiltPacket& p : result.morePackets) out.push_back(*parse_packet(p.datagram));
        return out;
    }
    static std::optional<Bytes> tlv(const ParsedPacket& packet, std::uint16_t type) {
        for (const ParsedTlv& t : packet.tlvs) {
            if (t.type == type) return t.value;
        }
        return std::nullopt;
    }

    // Declared before receiver, which keeps a pointer to it, and so destroyed after it.
    NXManualSystemTime time{0, 10'000'000};
    NodeKeys keys;
    TestManager manager;
    std::unique_ptr<NodeReceiver> receiver;
    int persisted = 0;
    bool persistAccepts = true;
    std::vector<NodeNetworkData> applied;
    std::vector<std::pair<BuiltPacket, SecurityEventInfo>> events;
};

}  // namespace signet::test
