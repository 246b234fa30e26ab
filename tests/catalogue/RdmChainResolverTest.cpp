/*
 * Checks the order in which RDM responders hang on one port of an Art-Net node. buildChain takes
 * the UIDs discovered on a port, reconciles them with the order stored under "address:port" and
 * links each device's port to the next device; reorderDevices replaces a stored order on a user's
 * request. The stored map holds UID texts, while results and port targets are device ids from
 * UIDeviceRegistry, so a responder must be registered to be linked. Most tests seed the map with
 * restoreFromState and then compare it with the links.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RefreshFakes.h"
#include "catalogue/RdmChainResolver.h"
#include "catalogue/UIDeviceRegistry.h"
#include "foundation/CapturedLog.h"
#include "foundation/StringFunctions.h"
#include "rest/UIDevice.h"
#include "rest/model/RdmDeviceChain.h"

namespace {

using korvtest::logged;
using refreshtest::RecordingActivityLogger;
using model_RdmDeviceChain = org::openapitools::server::model::RdmDeviceChain;

// The resolver works on the registry and logger of the fixture, so both are declared before it and
// are ready when it is constructed. Devices a test adds or removes later are seen by the next
// call.
class ChainTest : public ::testing::Test {
protected:
    UIDeviceRegistry registry;
    RecordingActivityLogger activity;
    RdmChainResolver resolver{registry, activity};
    const IPv4 node = IPv4::fromOctets(10, 0, 0, 5);

    // A responder "id-<n>" with RDM UID 1:<n>.
    RdmUid responder(uint32_t n) {
        // The device id uses decimal and the UID text hex: responder(0xc) is "id-12" and "1:c".
        auto device = std::make_shared<UIDevice>("id-" + std::to_string(n));
        device->setRdmUid(StringFunctions::rdmUidToStr(RdmUid(1, n)));
        // A device already registered stays as it is, together with its ports; one that was
        // removed comes back as a fresh object without ports.
        if (!registry.containsDevice(device->getId())) registry.addDevice(device);
        return RdmUid(1, n);
    }
    // Registers a device with an address but no RDM UID, as reorderDevices needs it to turn a
    // device id into the address part of the map key.
    void addNode(const std::string& id, const std::string& address) {
        auto device = std::make_shared<UIDevice>(id);
        device->setIpAddress(address);
        registry.addDevice(device);
    }
    // "next" target of each device's single port, or "-" when it has none.
    std::vector<std::string> portTargets(std::initializer_list<uint32_t> ns) {
        std::vector<std::string> out;
        for (uint32_t n : ns) {
            auto d = registry.getDevice("id-" + std::to_string(n));
            out.push_back(d->getPorts().empty() ? "-" : d->getPorts()[0].getTarget());
        }
        return out;
    }
    // The port index is a double, as in the REST model, which is why the tests can pass fractions,
    // NaN and infinity.
    static model_RdmDeviceChain chain(const std::string& nodeId, double port, std::vector<std::string> ids) {
        model_RdmDeviceChain c;
        c.setArtnetDeviceId(nodeId);
        c.setPortIndex(port);
        c.setRdmDeviceIds(ids);
        return c;
    }
};

TEST_F(ChainTest, SingleDeviceStoresOneEntryAndWritesNoPorts) {
    // A single responder has no next device, so no port is written. The order is stored and the
    // universe set, yet the result does not report a change.
    auto result = resolver.buildChain({responder(1)}, node, 0, 4);
    EXPECT_EQ(result.firstDeviceId, "id-1");
    EXPECT_FALSE(result.changed);
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:0"), (std::vector<std::string>{"1:1"}));
    EXPECT_TRUE(registry.getDevice("id-1")->getPorts().empty());
    EXPECT_EQ(registry.getDevice("id-1")->getDmxUniverse(), 4);
}

TEST_F(ChainTest, OrderIsStoredKeptAndExtended) {
    const RdmUid a = responder(0xa), b = responder(0xb), c = responder(0xc);
    auto first = resolver.buildChain({c, a, b}, node, 0, 7);
    EXPECT_EQ(first.firstDeviceId, "id-12");
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:0"), (std::vector<std::string>{"1:c", "1:a", "1:b"}));
    // Each port points to the next device in the chain and the last device has none: 12 to 10 to
    // 11.
    EXPECT_EQ(portTargets({0xc, 0xa, 0xb}), (std::vector<std::string>{"id-10", "id-11", "-"}));
    const auto port = registry.getDevice("id-12")->getPorts()[0];
    EXPECT_EQ(port.getProtocol(), "RDM");
    EXPECT_EQ(port.getUniverse(), 7);
    EXPECT_TRUE(port.portNameIsSet());
    for (uint32_t n : {0xa, 0xb, 0xc}) EXPECT_EQ(registry.getDevice("id-" + std::to_string(n))->getDmxUniverse(), 7);

    // A stored order wins over discovery order and is not rewritten.
    resolver.restoreFromState({{"10.0.0.5:0", {"1:b", "1:c", "1:a"}}});
    // Discovery still says c, a, b, but the chain is built as b, c, a from the stored order, and
    // the links of the first build are replaced.
    auto again = resolver.buildChain({c, a, b}, node, 0, 7);
    EXPECT_EQ(again.firstDeviceId, "id-11");
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(portTargets({0xb, 0xc, 0xa}), (std::vector<std::string>{"id-12", "id-10", "-"}));

    // A newcomer is appended.
    const RdmUid d = responder(0xd);
    // The newcomer is discovered first but goes to the end, because the stored order keeps its
    // places.
    auto joined = resolver.buildChain({d, c, a, b}, node, 0, 7);
    EXPECT_TRUE(joined.changed);
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:0"), (std::vector<std::string>{"1:b", "1:c", "1:a", "1:d"}));
}

TEST_F(ChainTest, DepartedDeviceIsDroppedAndUnknownUidsLeftOut) {
    CapturedLog log;
    const RdmUid a = responder(0xa), b = responder(0xb), c = responder(0xc);
    resolver.restoreFromState({{"10.0.0.5:0", {"1:b", "1:c", "1:a"}}});
    // c is still registered but the node no longer lists it, so it has left the bus and loses its
    // place. 9:9 is listed but not registered, so it is neither linked nor stored.
    auto result = resolver.buildChain({a, b, RdmUid(9, 9)}, node, 0, 1);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:0"), (std::vector<std::string>{"1:b", "1:a"}));
    EXPECT_TRUE(logged(log, "RDM UID from stored chain no longer part of this port's chain"));
    EXPECT_TRUE(logged(log, "RDM device not found in current session"));
    (void)c;

    // Only unknown UIDs: an empty list is stored, no target.
    auto none = resolver.buildChain({RdmUid(9, 9)}, node, 3, 1);
    EXPECT_FALSE(none.firstDeviceId);
    EXPECT_TRUE(resolver.getUniverseMap().at("10.0.0.5:3").empty());
}

// Responders that are away (timed out: disconnected, still known) keep their places in the stored order
// while the node lists fewer of them, also down to one or none, and take them again when they return.
TEST_F(ChainTest, RespondersAwayKeepTheirPlacesAndReturnToThem) {
    const RdmUid a = responder(0xa), b = responder(0xb), c = responder(0xc);
    resolver.restoreFromState({{"10.0.0.5:0", {"1:b", "1:c", "1:a"}}});
    // Removing b from the registry stands for a timeout. The node still lists its UID, and that is
    // what tells being away from having left the bus.
    registry.removeDevice("id-11");  // b away
    auto two = resolver.buildChain({a, b, c}, node, 0, 1);
    EXPECT_FALSE(two.changed);
    // b keeps the first place in the stored order, but the chain starts at the first responder
    // that is present, c.
    EXPECT_EQ(two.firstDeviceId, "id-12");
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:0"), (std::vector<std::string>{"1:b", "1:c", "1:a"}));
    EXPECT_EQ(portTargets({0xc, 0xa}), (std::vector<std::string>{"id-10", "-"}));

    registry.removeDevice("id-12");  // c away too: one left
    // One responder left must not take the single-device path that stores just one entry, or the
    // places of b and c would be lost.
    resolver.buildChain({a, b, c}, node, 0, 1);
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:0"), (std::vector<std::string>{"1:b", "1:c", "1:a"}));
    registry.removeDevice("id-10");  // all away
    resolver.buildChain({a, b, c}, node, 0, 1);
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:0"), (std::vector<std::string>{"1:b", "1:c", "1:a"}));

    // The returning devices have no ports, so the links checked below come from this build alone.
    for (const uint32_t n : {0xa, 0xb, 0xc}) responder(n);  // back
    auto back = resolver.buildChain({a, b, c}, node, 0, 1);
    EXPECT_FALSE(back.changed);
    EXPECT_EQ(back.firstDeviceId, "id-11");
    EXPECT_EQ(portTargets({0xb, 0xc, 0xa}), (std::vector<std::string>{"id-12", "id-10", "-"}));
}

TEST_F(ChainTest, StoredOrderFollowsTheBusToANewAddress) {
    CapturedLog log;
    const RdmUid a = responder(0xa), b = responder(0xb), c = responder(0xc);
    resolver.restoreFromState({{"10.0.0.5:0", {"1:b", "1:c", "1:a"}}});
    auto moved = resolver.buildChain({a, b, c}, IPv4::fromOctets(10, 0, 0, 9), 0, 1);
    EXPECT_TRUE(moved.changed);
    EXPECT_EQ(moved.firstDeviceId, "id-11");
    const auto map = resolver.getUniverseMap();
    EXPECT_FALSE(map.contains("10.0.0.5:0"));
    EXPECT_EQ(map.at("10.0.0.9:0"), (std::vector<std::string>{"1:b", "1:c", "1:a"}));
    EXPECT_TRUE(logged(log, "Migrated stored RDM chain"));
}

TEST_F(ChainTest, UserReorder) {
    CapturedLog log;
    responder(0xa), responder(0xb), responder(0xc);
    addNode("node", "10.0.0.5");
    resolver.restoreFromState({{"10.0.0.5:0", {"1:a", "1:b"}}, {"10.0.0.5:1", {"1:c"}}});

    // The ids map to 1:a and 1:b, exactly the stored order, so the call returns false.
    EXPECT_FALSE(resolver.reorderDevices({chain("node", 0, {"id-10", "id-11"})}, "r1"));
    EXPECT_TRUE(logged(log, "No changes detected in device order"));
    EXPECT_TRUE(resolver.reorderDevices({}, "r0") == false);

    // Port 1 is sent along unchanged, so only port 0 produces an event. The event names the node
    // by device id and the order by UID.
    EXPECT_TRUE(resolver.reorderDevices({chain("node", 0, {"id-11", "id-10"}), chain("node", 1, {"id-12"})}, "r2"));
    const auto events = activity.of<ChainReorderedEvent>();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].deviceId, "node");
    EXPECT_EQ(events[0].order, (std::vector<std::string>{"1:b", "1:a"}));
    EXPECT_EQ(events[0].requestId, "r2");

    // 1.7 addresses port 1; an unknown node is skipped and the rest applied.
    EXPECT_TRUE(resolver.reorderDevices({chain("ghost", 0, {"id-10"}), chain("node", 1.7, {"id-12", "id-10"})}, "r3"));
    // 1.7 was cut down to port 1. The unknown node cost only its own chain, so the call still
    // reports success.
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:1"), (std::vector<std::string>{"1:c", "1:a"}));
    EXPECT_TRUE(logged(log, "Cannot reorder devices: ArtNet device not found"));
}

TEST_F(ChainTest, ReorderRefusesWhatNamesNoPort) {
    responder(0xa), responder(0xb);
    addNode("node", "10.0.0.5");
    addNode("bad", "10.0.0.x");
    const auto before = resolver.getUniverseMap();
    // Below zero, beyond 65535, NaN and infinity name no port. They must be refused before
    // conversion, since casting such a double to a 16-bit integer is undefined in C++.
    for (double port : {-1.0, 65536.0, 70000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(resolver.reorderDevices({chain("node", port, {"id-11", "id-10"})}, "r")) << port;
    }
    EXPECT_EQ(resolver.getUniverseMap(), before);
    // A node whose address does not parse skips only its own chain.
    EXPECT_TRUE(resolver.reorderDevices({chain("bad", 0, {"id-10"}), chain("node", 65535, {"id-11", "id-10"})}, "r"));
    // 65535 is the highest port index accepted, the other side of the 65536 refused above.
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:65535"), (std::vector<std::string>{"1:b", "1:a"}));
    EXPECT_EQ(resolver.getUniverseMap().size(), 1u);
}

TEST_F(ChainTest, EmptyUidFromReorderIsDroppedAtTheNextRefresh) {
    CapturedLog log;
    const RdmUid a = responder(0xa), b = responder(0xb);
    addNode("node", "10.0.0.5");
    addNode("plain", "10.0.0.6");  // no RDM UID
    // "plain" is a known device without a UID, so the reorder stores an empty text in its place.
    EXPECT_TRUE(resolver.reorderDevices({chain("node", 0, {"plain", "id-11", "id-10"})}, "r"));
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:0"), (std::vector<std::string>{"", "1:b", "1:a"}));
    // The next build cannot read the empty text as a UID, drops it and reports the change; b and a
    // keep their order.
    auto result = resolver.buildChain({a, b}, node, 0, 1);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(resolver.getUniverseMap().at("10.0.0.5:0"), (std::vector<std::string>{"1:b", "1:a"}));
    EXPECT_TRUE(logged(log, "Invalid stored RDM UID string"));
    resolver.clear();
    EXPECT_TRUE(resolver.getUniverseMap().empty());
}

}  // namespace
