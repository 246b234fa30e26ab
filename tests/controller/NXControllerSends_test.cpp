// The controller's explicit sends on fake sockets: a node's own ArtPoll.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ControllerFakes.h"
#include "controller/NXController.h"
#include "controller/NxGateways.h"

using namespace controllertest;
using namespace std::chrono_literals;

namespace {

const IPv4 kAskedNode = IPv4::fromOctets(10, 0, 0, 42);

// The ArtPolls the controller sent (Art-Net header, OpPoll 0x2000 low byte first).
std::vector<SentDatagram> sentArtPolls(FakeUdpFactory& factory) {
    std::vector<SentDatagram> polls;
    for (const SentDatagram& d : factory.sent())
        if (d.localPort == 6454 && d.bytes.size() >= 12 && std::equal(d.bytes.begin(), d.bytes.begin() + 8, "Art-Net") &&
            d.bytes[8] == 0x00 && d.bytes[9] == 0x20)
            polls.push_back(d);
    return polls;
}

// Asked through the network managers (as the device controller asks after a gateway's page was written),
// the node's own ArtPoll leaves to it alone at the next pass, long before the periodic poll is due, and
// the pass is due at once; nothing goes out while Art-Net is disabled.
TEST(NXControllerSends, AnArtPollAskedForANodeLeavesToItAtTheNextPass) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    NxNetworkManagers managers(controller);
    controller.tick();  // the first periodic poll, to the broadcast address
    rig.clock.advance(10ms);
    controller.tick();
    rig.factory.clearSent();

    ASSERT_TRUE(managers.sendArtPoll(kAskedNode, "req-1"));
    const auto due = controller.nextDueTime();
    ASSERT_TRUE(due.has_value());
    EXPECT_LE(*due, rig.clock.now() + 1ms) << "the tick thread wakes for it";
    rig.clock.advance(1ms);
    controller.tick();
    const std::vector<SentDatagram> polls = sentArtPolls(rig.factory);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].destination, kAskedNode);
    EXPECT_EQ(polls[0].port, 6454);
    EXPECT_EQ(polls[0].bytes.size(), 22u);

    controller.setProtocolMode(UnifiedDevice::ARTNET, ProtocolMode::Disabled);
    rig.factory.clearSent();
    EXPECT_FALSE(managers.sendArtPoll(kAskedNode, "req-2"));
    rig.clock.advance(1ms);
    controller.tick();
    EXPECT_TRUE(sentArtPolls(rig.factory).empty());
}

}  // namespace
