#include <gtest/gtest.h>

#include "ManagerTestSupport.h"
#include "foundation/CapturedLog.h"
#include "signet/manager/RemoteDeviceManager.h"

namespace signet::test {
namespace {

class RemoteDeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.setUpdateCallback([this](const DiscoveryUpdate& u) { notified.push_back(u.kind); });
    }
    static DiscoveredNode reply(std::string label = "Desk") {
        DiscoveredNode n;
        n.tuid = NODE_TUID;
        n.deviceLabel = std::move(label);
        n.keySetName = "Default";
        return n;
    }

    NXManualSystemTime time{0, 1'000'000};
    RemoteDeviceManager table{time};
    std::vector<DiscoveryUpdateKind> notified;
};

TEST_F(RemoteDeviceManagerTest, PartialRepliesMergeAndKindsFollowChanges) {
    EXPECT_EQ(table.ingestNode(reply())->kind, DiscoveryUpdateKind::Discovered);
    EXPECT_EQ(table.ingestNode(reply())->kind, DiscoveryUpdateKind::Unchanged);

    DiscoveredNode partial = reply("");
    partial.universe = 9;
    const auto merged = table.ingestNode(partial);
    EXPECT_EQ(merged->kind, DiscoveryUpdateKind::Changed);
    EXPECT_EQ(merged->node.deviceLabel, "Desk");  // a reply without a label keeps it
    EXPECT_EQ(merged->node.universe, 9);

    DiscoveredNode noKeySet = reply();
    noKeySet.keySetName.clear();  // always taken, even empty
    EXPECT_EQ(table.ingestNode(noKeySet)->node.keySetName, "");

    DiscoveredNode counted = reply();
    counted.hasChangeCount = true;
    counted.changeCount = 4;
    const auto first = table.ingestNode(counted);
    EXPECT_EQ(first->kind, DiscoveryUpdateKind::Changed);
    EXPECT_FALSE(first->changeCountChanged);  // no count before
    counted.changeCount = 5;
    const auto second = table.ingestNode(counted);
    EXPECT_EQ(second->kind, DiscoveryUpdateKind::Changed);
    EXPECT_TRUE(second->changeCountChanged);

    DiscoveredNode event = reply();
    event.securityEvents = {{.event = 1, .count = 1}, {.event = 3, .count = 1}};
    table.ingestNode(event);
    event.securityEvents = {{.event = 1, .count = 7}};
    EXPECT_EQ(table.ingestNode(event)->node.securityEvents,
              (std::vector<SecurityEventInfo>{{.event = 1, .count = 7}, {.event = 3, .count = 1}}));

    // The RDM queue report: kept in the merged node, flagged only on the update of a packet that carried it.
    DiscoveredNode queue = reply();
    queue.hasRdmFlowControl = true;
    queue.rdmFifoCapacity = 4;
    queue.rdmFifoAvailable = 2;
    EXPECT_TRUE(table.ingestNode(queue)->rdmFlowControlReported);
    const auto later = table.ingestNode(reply("Desk 2"));
    EXPECT_FALSE(later->rdmFlowControlReported);
    EXPECT_TRUE(later->node.hasRdmFlowControl);
    EXPECT_EQ(later->node.rdmFifoAvailable, 2);
}

TEST_F(RemoteDeviceManagerTest, NetworkValuesMergeByTheirBits) {
    DiscoveredNode a = reply();
    a.hasNetwork = true;
    a.network.presentMask = 0x0001;
    a.network.macAddress = {2, 0, 0, 0, 0, 1};
    table.ingestNode(a);
    DiscoveredNode b = reply();
    b.hasNetwork = true;
    b.network.presentMask = 0x0020;
    b.network.ipv4CurrentAddress = IPv4::fromOctets(10, 0, 0, 2);
    const auto n = table.ingestNode(b)->node;
    EXPECT_EQ(n.network.presentMask, 0x0021);
    EXPECT_EQ(n.network.macAddress, a.network.macAddress);
    EXPECT_EQ(n.network.ipv4CurrentAddress, IPv4::fromOctets(10, 0, 0, 2));
    EXPECT_EQ(n.network.writableMask, NETWORK_SETTABLE_MASK);
}

// One endpoint's reply of node `tuid`: its universe tells the endpoint's own record from the merged form.
DiscoveredNode endpoint_reply(const Tuid& tuid, std::uint16_t endpoint, std::uint16_t universe) {
    DiscoveredNode n;
    n.tuid = tuid;
    n.endpoint = endpoint;
    n.universe = universe;
    n.keySetName = "Default";
    return n;
}

TEST_F(RemoteDeviceManagerTest, ANodeThatFilledTheEndpointRecordsLeavesOthersTheirShare) {
    const Tuid flooder{0x7A, 0x70, 0, 0, 0, 0x01};
    const Tuid later{0x7A, 0x70, 0, 0, 0, 0x02};
    for (std::uint16_t e = 1; e <= RemoteDeviceManager::MAX_ENDPOINT_RECORDS; ++e) {
        time.advance(std::chrono::microseconds(1));
        ASSERT_TRUE(table.ingestNode(endpoint_reply(flooder, e, e)));
    }
    const std::uint16_t share = RemoteDeviceManager::ENDPOINT_RECORDS_PER_NODE;
    for (std::uint16_t e = 1; e <= share + 1; ++e) table.ingestNode(endpoint_reply(later, e, 100 + e));
    table.ingestNode(endpoint_reply(later, 1, 101));  // the node speaks as endpoint 1 again
    // The later node keeps its share, each endpoint with its own values; the one past its share is merged
    // from nothing while the table stays full.
    for (std::uint16_t e = 1; e <= share; ++e) EXPECT_EQ(table.findEndpoint(later, e)->universe, 100 + e) << e;
    EXPECT_EQ(table.findEndpoint(later, share + 1)->universe, 0);
    // The flooder gave up the endpoints it reported first, and keeps the rest.
    for (std::uint16_t e = 1; e <= share; ++e) EXPECT_EQ(table.findEndpoint(flooder, e)->universe, 0) << e;
    EXPECT_EQ(table.findEndpoint(flooder, share + 1)->universe, share + 1);
    EXPECT_EQ(table.findEndpoint(flooder, 4096)->universe, 4096);
}

// Made-up TUIDs that keep answering from a few addresses cannot hold the table for good: one address
// holds at most its share, and with the table full of online nodes a node from a new address takes the
// place of the node seen least recently of the address holding the most.
TEST_F(RemoteDeviceManagerTest, AddressesThatKeepAnsweringHoldOnlyTheirShareOfTheTable) {
    std::vector<Tuid> evicted;
    table.setEvictedCallback([&](const DiscoveredNode& n) { evicted.push_back(n.tuid); });
    const auto forged = [](std::uint8_t host, std::size_t i) {
        DiscoveredNode n;
        n.tuid = {0x7F, 0xF7, host, 0, std::uint8_t(i >> 8), std::uint8_t(i)};
        n.sourceIp = IPv4::fromOctets(10, 0, 0, host);
        return n;
    };
    const auto flood = [&](std::uint8_t host, std::size_t count) {
        std::size_t listed = 0;
        for (std::size_t i = 0; i < count; ++i) {
            time.advance(std::chrono::microseconds(1));
            if (table.ingestNode(forged(host, i))) ++listed;
        }
        return listed;
    };
    CapturedLog log;
    const std::size_t share = RemoteDeviceManager::NODES_PER_SOURCE;
    EXPECT_EQ(flood(66, 300), share);
    EXPECT_EQ(korvtest::linesWith(log, "Sig-Net node share of one address reached"), 1u);
    for (std::uint8_t host = 67; host <= 69; ++host) EXPECT_EQ(flood(host, share), share);
    ASSERT_EQ(table.nodes().size(), RemoteDeviceManager::MAX_NODES);
    ASSERT_EQ(table.stats().online, RemoteDeviceManager::MAX_NODES);

    DiscoveredNode real = reply();
    real.sourceIp = IPv4::fromOctets(10, 0, 0, 5);
    const auto listed = table.ingestNode(real);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->kind, DiscoveryUpdateKind::Discovered);
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0], forged(66, 0).tuid) << "the least recently seen node of the first largest address";
    // Every flooder keeps answering: none takes the place back.
    for (std::uint8_t host = 66; host <= 69; ++host) flood(host, share);
    EXPECT_TRUE(table.findDevice(NODE_TUID));
    EXPECT_EQ(table.nodes().size(), RemoteDeviceManager::MAX_NODES);
}

TEST_F(RemoteDeviceManagerTest, LostTimeoutAndBackOnline) {
    table.ingestNode(reply());
    EXPECT_EQ(table.markNodeLost(NODE_TUID)->kind, DiscoveryUpdateKind::Lost);
    EXPECT_EQ(table.markNodeLost(NODE_TUID)->kind, DiscoveryUpdateKind::Unchanged);
    EXPECT_FALSE(table.markNodeLost(MANAGER_TUID));
    EXPECT_EQ(table.ingestNode(reply())->kind, DiscoveryUpdateKind::Changed);  // back online, same data

    const std::int64_t seen = table.findDevice(NODE_TUID)->lastSeen;
    EXPECT_TRUE(table.checkForTimeouts(seen + 5'000'000, 5'000'000).empty());
    EXPECT_EQ(table.checkForTimeouts(seen + 5'000'001, 5'000'000).size(), 1u);
    EXPECT_EQ(table.stats().lost, 1u);
    EXPECT_EQ(table.ingestNode(reply())->kind, DiscoveryUpdateKind::Changed);
    EXPECT_EQ(notified, (std::vector<DiscoveryUpdateKind>{DiscoveryUpdateKind::Discovered, DiscoveryUpdateKind::Lost,
                                                          DiscoveryUpdateKind::Changed, DiscoveryUpdateKind::TimedOut,
                                                          DiscoveryUpdateKind::Changed}));
}

}  // namespace
}  // namespace signet::test
