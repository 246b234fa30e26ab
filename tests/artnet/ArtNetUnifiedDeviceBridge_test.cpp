// Nodes and their RDM devices in the unified device model: finding and merging devices, ports, children
// at the right port, route changes, label merges and IP moves.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ArtNetControllerFixture.h"
#include "rdm/RdmDevice.h"

using namespace artnetctl;
using namespace std::chrono_literals;

namespace {

class BridgeTest : public ControllerFixture {};

const RdmUid kX(0x7ff7, 0x10), kY(0x7a70, 0x20), kZ(0x7a70, 0x30);

// A record of a protocol the Art-Net bridge does not know (LLRP, RDM of another transport).
class OtherRecord : public util::DeviceInfoBase {};

TEST_F(BridgeTest, NewNodeHangsBelowTheRootWithOnePortPerArtNetPort) {
    CapturedLog log;
    reply({.ip = "10.0.0.20", .bindIndex = 1, .swOut = {0, 1, 2, 3}, .shortName = "Page one"});
    reply({.ip = "10.0.0.20", .bindIndex = 2, .subNet = 1, .swOut = {0, 1, 2, 3}, .shortName = "Page two",
           .goodOutputA = {0, 0, 1, 0}});
    UnifiedDevice* device = node("10.0.0.20");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(udm.getDeviceCount(), 1u);
    EXPECT_EQ(rootChildren(), 1u);
    EXPECT_EQ(device->getParent(), &udm.getRootDevice());
    EXPECT_EQ(countLines(log.lines(), "ArtNet device 10.0.0.20 registered (4 ports)"), 1u);
    ASSERT_EQ(device->getPortCount(), 8u);
    for (PortNumber n = 0; n < 8; ++n) {
        const auto* port = device->getPortInformation(n);
        ASSERT_NE(port, nullptr) << n;
        EXPECT_EQ(port->getName(), n < 4 ? "Page one" : "Page two");
        EXPECT_TRUE(port->getIsOutput());
        EXPECT_EQ(port->getUniverse(), n < 4 ? n : 0x10 + (n - 4));
        EXPECT_EQ(port->getProtocol(), n == 6 ? UnifiedDevice::SACN : UnifiedDevice::ARTNET) << n;
    }
    EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::ARTNET),
              &controller.getRemoteDeviceManager().getRemoteDevice(ArtNetDeviceIdentifier(ip("10.0.0.20")))->info);

    // A node with an empty short name, and one with five pages of four ports: 16 outputs and, on page
    // 5, four inputs (PortTypes 0x40), every one listed.
    reply({.ip = "10.0.0.21", .shortName = ""});
    EXPECT_EQ(node("10.0.0.21")->getPortInformation(0)->getName(), "ArtNet");
    for (uint8_t page = 1; page <= 5; ++page) {
        const uint8_t type = page == 5 ? 0x40 : 0x80;
        reply({.ip = "10.0.0.22", .bindIndex = page, .swOut = {0, 1, 2, 3}, .portTypes = {type, type, type, type}});
    }
    ASSERT_EQ(node("10.0.0.22")->getPortCount(), 20u);
    for (PortNumber n = 0; n < 20; ++n) EXPECT_EQ(node("10.0.0.22")->getPortInformation(n)->getIsOutput(), n < 16) << n;
}

// A page that stops answering while the node's other pages answer every poll is shown gone after the
// node time-out (16 s): its ports keep their numbers, so the ports after it, the RDM devices at them and
// a write by number stay where they were. Five pages of four ports, page 5 four inputs (PortTypes 0x40),
// page 3 silent; the node and its other pages stay, and the page comes back when it answers.
TEST_F(BridgeTest, APageSilentForTheNodeTimeOutIsGoneAndTheNodeStays) {
    auto poll = [&](bool withPageThree) {
        for (uint8_t page = 1; page <= 5; ++page) {
            if (page == 3 && !withPageThree) continue;
            const uint8_t type = page == 5 ? 0x40 : 0x80;
            reply({.ip = "10.0.0.23", .bindIndex = page, .subNet = page, .swOut = {0, 1, 2, 3},
                   .portTypes = {type, type, type, type}, .swIn = {0, 1, 2, 3}});
        }
        tod("10.0.0.23", {.bindIndex = 4, .port = 1, .address = 0x40, .uidTotal = 1, .uids = {kY}});
        controller.getRemoteDeviceManager().checkDevicesForTimeouts(time.getMonotonicTime());
    };
    poll(true);
    tod("10.0.0.23", {.bindIndex = 3, .port = 1, .address = 0x30, .uidTotal = 1, .uids = {kX}});
    ASSERT_EQ(node("10.0.0.23")->getPortCount(), 20u);
    ASSERT_EQ(childrenAt(node("10.0.0.23"), 8), std::set<RdmUid>{kX});
    ASSERT_EQ(childrenAt(node("10.0.0.23"), 12), std::set<RdmUid>{kY});
    for (int second = 0; second < 20; ++second) {
        time.advance(1s);
        poll(false);
    }
    UnifiedDevice* device = node("10.0.0.23");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->getPortCount(), 20u);
    for (PortNumber n = 0; n < 20; ++n) {
        SCOPED_TRACE(n);
        const auto* port = device->getPortInformation(n);
        ASSERT_NE(port, nullptr);
        const unsigned page = n / 4 + 1;
        EXPECT_EQ(port->getIsGone(), page == 3);
        EXPECT_EQ(port->getUniverse(), page * 0x10 + n % 4);  // page 3's as last reported
        EXPECT_EQ(port->getIsOutput(), page != 5);
    }
    EXPECT_EQ(childrenAt(device, 8), std::set<RdmUid>{kX});   // at the gone page's port
    EXPECT_EQ(childrenAt(device, 12), std::set<RdmUid>{kY});  // page 4's stays at page 4's
    EXPECT_EQ(controller.getRemoteDeviceManager().getRemoteDevice(ArtNetDeviceIdentifier(ip("10.0.0.23")))->info.state, 1);
    poll(true);
    device = node("10.0.0.23");
    ASSERT_EQ(device->getPortCount(), 20u);
    for (PortNumber n = 0; n < 20; ++n) EXPECT_FALSE(device->getPortInformation(n)->getIsGone()) << n;
    EXPECT_EQ(childrenAt(device, 12), std::set<RdmUid>{kY});
}

TEST_F(BridgeTest, MergesIntoAnLlrpDeviceOfTheSameIp) {
    OtherRecord llrp;
    UnifiedDevice discovered(UnifiedDeviceId(randomUuid(), ip("10.0.0.20"), kY, AcnCid::invalid()));
    discovered.addDevice(UnifiedDevice::LLRP, &llrp);
    ASSERT_TRUE(udm.addDevice(discovered));
    reply({.ip = "10.0.0.20", .swOut = {0, 1}});
    EXPECT_EQ(udm.getDeviceCount(), 1u);
    EXPECT_EQ(rootChildren(), 0u);
    UnifiedDevice* device = udm.findDeviceByIp(ip("10.0.0.20"));
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->supportsProtocol(UnifiedDevice::ARTNET));
    EXPECT_EQ(device->getPortCount(), 2u);
    EXPECT_EQ(node("10.0.0.20"), device);
}

TEST_F(BridgeTest, AnRdmDeviceBehindAnotherNodeIsNotTakenForANode) {
    reply({.ip = "10.0.0.30"});
    tod("10.0.0.30", {.uidTotal = 1, .uids = {kX}});
    UnifiedDevice* child = udm.findDeviceByRdmUid(kX);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->getParent(), node("10.0.0.30"));

    reply({.ip = "10.0.0.31", .defaultResponder = kX});
    EXPECT_NE(node("10.0.0.31"), child);
    EXPECT_EQ(udm.getDeviceCount(), 3u);
}

TEST_F(BridgeTest, NodeIsFoundAgainUnderANewIp) {
    struct Case {
        const char* name;
        RdmUid own;
        MacAddress mac;
    };
    for (const Case& c : {Case{"default responder UID", kX, MacAddress(0x02, 0, 0, 0, 0x11, 0x11)},
                          Case{"MAC address", RdmUid{}, MacAddress(0x02, 0xAA, 0, 0, 0, 1)}}) {
        SCOPED_TRACE(c.name);
        udm.clearAllDevices();
        reply({.ip = "10.0.0.40", .defaultResponder = c.own, .mac = c.mac});
        UnifiedDevice* before = node("10.0.0.40");
        ASSERT_NE(before, nullptr);
        const UUIDv4 uuid = before->getId().getUuid();

        CapturedLog log;
        time.advance(6s);  // the old address has missed a whole ArtPoll
        reply({.ip = "10.0.0.41", .defaultResponder = c.own, .mac = c.mac});
        UnifiedDevice* after = node("10.0.0.41");
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->getId().getUuid(), uuid);
        EXPECT_EQ(after->getId().getIp(), ip("10.0.0.41"));
        EXPECT_EQ(udm.findDeviceByIp(ip("10.0.0.41")), after);
        EXPECT_EQ(udm.findDeviceByIp(ip("10.0.0.40")), nullptr);
        EXPECT_EQ(udm.getDeviceCount(), 1u);
        EXPECT_EQ(countLines(log.lines(), "Updated IP id for device "), 1u);
        controller.getRemoteDeviceManager().clearAll();
    }
}

// A node answering from two live addresses with one MAC address is one device that stays at its address;
// a node that moved (its old address quiet) takes its device along once.
TEST_F(BridgeTest, OneMacOnTwoAddressesIsOneDeviceThatMovesOnlyWhenTheOldAddressIsQuiet) {
    struct Case {
        const char* name;
        std::vector<const char*> replies;  // 1.5 s apart; null: no reply in that slot
        size_t moves;
        const char* address;  // the device's address afterwards
    };
    const MacAddress mac(0x02, 0xBB, 0, 0, 0, 1);
    const Case cases[] = {
        {"two live addresses",
         {"10.0.0.42", "10.0.0.43", "10.0.0.42", "10.0.0.43", "10.0.0.42", "10.0.0.43", "10.0.0.42", "10.0.0.43",
          "10.0.0.42", "10.0.0.43"},
         0,
         "10.0.0.42"},
        {"a real move, the new address answering before the old one is quiet",
         {"10.0.0.42", "10.0.0.43", nullptr, "10.0.0.43", nullptr, "10.0.0.43", nullptr, "10.0.0.43", nullptr,
          "10.0.0.43"},
         1,
         "10.0.0.43"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        udm.clearAllDevices();
        controller.getRemoteDeviceManager().clearAll();
        CapturedLog log;
        std::optional<UUIDv4> uuid;
        for (const char* address : c.replies) {
            if (address) {
                reply({.ip = address, .mac = mac});
                ASSERT_EQ(udm.getDeviceCount(), 1u) << address;
                const UUIDv4 current = udm.getAllDevices().front().getId().getUuid();
                if (!uuid) uuid = current;
                EXPECT_EQ(current, *uuid);
            }
            time.advance(1500ms);
        }
        EXPECT_EQ(countLines(log.lines(), "Updated IP id for device "), c.moves);
        UnifiedDevice* device = node(c.address);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->getId().getUuid(), *uuid);
        EXPECT_EQ(device->getId().getIp(), ip(c.address));
    }

    // The RDM devices a node lists from its second address hang below its one device.
    udm.clearAllDevices();
    controller.getRemoteDeviceManager().clearAll();
    reply({.ip = "10.0.0.42", .mac = mac});
    time.advance(1s);
    reply({.ip = "10.0.0.43", .mac = mac});
    CapturedLog log;
    tod("10.0.0.43", {.uidTotal = 1, .uids = {kZ}});
    UnifiedDevice* device = node("10.0.0.42");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(udm.getDeviceCount(), 2u);
    EXPECT_EQ(childrenAt(device, 1), std::set<RdmUid>{kZ});  // the second address's port, after the first's
    EXPECT_EQ(countLines(log.lines(), "Failed to find parent"), 0u);
}

// One MAC address on two live addresses is one device showing the ports of both, its own address's
// first, whichever address answered last; a second address gone quiet for the node time-out takes its
// ports along.
TEST_F(BridgeTest, OneMacOnTwoLiveAddressesShowsThePortsOfBoth) {
    const MacAddress mac(0x02, 0xBB, 0, 0, 0, 2);
    auto universes = [](const UnifiedDevice* device) {
        std::vector<uint16_t> list;
        for (const auto& [number, port] : device->getPorts()) list.push_back(port.getUniverse());
        return list;
    };
    const std::vector<uint16_t> both{0, 1, 0x14, 0x15, 0x16};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        reply({.ip = "10.0.0.45", .swOut = {0, 1}, .mac = mac});
        ASSERT_NE(node("10.0.0.45"), nullptr);
        if (round > 0) {
            EXPECT_EQ(universes(node("10.0.0.45")), both) << "after the first address";
        }
        time.advance(500ms);
        reply({.ip = "10.0.0.46", .subNet = 1, .swOut = {4, 5, 6}, .mac = mac});
        ASSERT_EQ(udm.getDeviceCount(), 1u);
        UnifiedDevice* device = node("10.0.0.45");
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->getId().getIp(), ip("10.0.0.45"));
        EXPECT_EQ(universes(device), both) << "after the second address";
        time.advance(1s);
    }
    for (int second = 0; second < 20; ++second) {
        time.advance(1s);
        reply({.ip = "10.0.0.45", .swOut = {0, 1}, .mac = mac});
        controller.getRemoteDeviceManager().checkDevicesForTimeouts(time.getMonotonicTime());
    }
    EXPECT_EQ(universes(node("10.0.0.45")), (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(udm.getDeviceCount(), 1u);
}

TEST_F(BridgeTest, RediscoveriesLeaveOneIndexEntryPerNode) {
    for (int rediscovery = 0; rediscovery < 10; ++rediscovery) {
        udm.clearAllDevices();
        reply({.ip = "10.0.0.44"});
        ASSERT_NE(node("10.0.0.44"), nullptr);
    }
    using Sizes = ArtNetUnifiedDeviceHelper::IndexSizes;
    EXPECT_EQ(controller.getBridge().helper()->indexSizes(), (Sizes{1, 1, 1}));
}

// Devices deleted elsewhere (here a cleared model) leave the indexes even when their addresses and MAC
// addresses are never seen again: forty rediscoveries, each of a node at a new address, leave the indexes
// within a small bound of the one node stored.
TEST_F(BridgeTest, DeletedDevicesLeaveTheIndexesAtNewAddressesToo) {
    for (int rediscovery = 0; rediscovery < 40; ++rediscovery) {
        udm.clearAllDevices();
        const std::string ip = "10.0.1." + std::to_string(10 + rediscovery);
        reply({.ip = ip.c_str()});
        ASSERT_NE(node(ip.c_str()), nullptr);
    }
    const auto sizes = controller.getBridge().helper()->indexSizes();
    const size_t bound = 2 + ArtNetUnifiedDeviceHelper::kIndexSlack + 1;
    EXPECT_LE(sizes.byIp, bound);
    EXPECT_LE(sizes.byMac, bound);
    EXPECT_LE(sizes.indexed, bound);
}

// Readers that remember what they saw of the device list (the gateway probe) look again when the change
// version moves: a node new, found under a new address, or answering with another maker code; a reply that
// changes none of these leaves it.
TEST_F(BridgeTest, RepliesMoveTheChangeVersionOnlyWhenTheNodeIsNewMovedOrOfAnotherMaker) {
    const MacAddress mac(0x02, 0x00, 0x00, 0x00, 0x07, 0x01);
    const struct {
        const char* what;
        PageSpec reply;
        bool moves;
        std::chrono::seconds quietBefore{0};
    } cases[] = {
        {"a new node", {.ip = "10.0.0.70", .mac = mac}, true},
        {"the same reply", {.ip = "10.0.0.70", .mac = mac}, false},
        {"another name only", {.ip = "10.0.0.70", .mac = mac, .shortName = "Renamed"}, false},
        {"another maker code", {.ip = "10.0.0.70", .mac = mac, .shortName = "Renamed", .estaManufacturer = 0x7A71}, true},
        {"the same again", {.ip = "10.0.0.70", .mac = mac, .shortName = "Renamed", .estaManufacturer = 0x7A71}, false},
        {"found under a new address once the old one is quiet",
         {.ip = "10.0.0.71", .mac = mac, .shortName = "Renamed", .estaManufacturer = 0x7A71}, true, 6s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        time.advance(c.quietBefore);
        const uint64_t before = udm.changeVersion();
        reply(c.reply);
        EXPECT_EQ(udm.changeVersion() != before, c.moves);
    }
    ASSERT_NE(node("10.0.0.71"), nullptr);
    EXPECT_EQ(udm.getDeviceCount(), 1u) << "one node throughout";
}

TEST_F(BridgeTest, SourceOnlyNodeIsProblematicUntilItAnswers) {
    ArtNetConnectionInfo connection;
    connection.sourceIp = ip("10.0.0.50");
    connection.link = link;
    controller.getRemoteDeviceManager().observeSourceOnlyArtNetDevice(ip("10.0.0.50"), connection,
                                                                      ArtDmxHandler::kSourceOnlyReason);
    UnifiedDevice* device = node("10.0.0.50");
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->isProblematic());
    EXPECT_EQ(device->getProblemReason(), "ArtDMX received, but the source did not answer our ArtPoll.");
    reply({.ip = "10.0.0.50"});
    EXPECT_FALSE(device->isProblematic());
}

TEST_F(BridgeTest, NodesOwnResponderUid) {
    std::vector<RdmUid> added;
    controller.getRemoteDeviceManager().setTodEntryAddedCallback([&](const RdmUid& uid) { added.push_back(uid); });
    reply({.ip = "10.0.0.60", .bindIndex = 1, .defaultResponder = kX});
    reply({.ip = "10.0.0.60", .bindIndex = 1, .defaultResponder = kX});
    UnifiedDevice* device = node("10.0.0.60");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getId().getRdmUid(), kX);
    EXPECT_EQ(udm.findDeviceByRdmUid(kX), device);
    EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::RDM), rdm.getRemoteDevice(kX));
    EXPECT_EQ(added, std::vector<RdmUid>{kX});
    ArtNetTodEntry entry;
    ASSERT_TRUE(controller.getRemoteDeviceManager().findTodEntry(kX, entry));
    ASSERT_TRUE(entry.preferredAdvertiser);
    EXPECT_EQ(*entry.preferredAdvertiser, (ArtNetTodAdvertiserIdentity{ip("10.0.0.60"), 1, 1}));

    // The node lists its own UID in its TOD: no child, the node keeps the RDM record.
    tod("10.0.0.60", {.uidTotal = 2, .uids = {kX, kY}});
    EXPECT_EQ(udm.findDeviceByRdmUid(kX), device);
    EXPECT_EQ(childrenAt(device, 0), std::set<RdmUid>{kY});
    EXPECT_EQ(udm.getDeviceCount(), 2u);
}

TEST_F(BridgeTest, ChildrenHangAtTheAdvertisingPort) {
    reply({.ip = "10.0.0.70", .bindIndex = 1, .swOut = {0, 1, 2, 3}});
    reply({.ip = "10.0.0.70", .bindIndex = 2, .swOut = {4, 5, 6, 7}});
    tod("10.0.0.70", {.bindIndex = 2, .port = 2, .address = 5, .uidTotal = 1, .uids = {kY}});
    UnifiedDevice* device = node("10.0.0.70");
    EXPECT_EQ(childrenAt(device, 5), std::set<RdmUid>{kY});
    UnifiedDevice* child = udm.findDeviceByRdmUid(kY);
    EXPECT_EQ(child->getId().getIp(), ip("10.0.0.70"));
    EXPECT_EQ(child->getDeviceInfo(UnifiedDevice::RDM), rdm.getRemoteDevice(kY));
    EXPECT_EQ(rdm.getRemoteDevice(kY)->state, 1);
    EXPECT_EQ(udm.findDeviceByIp(ip("10.0.0.70")), device) << "RDM devices stay out of the IP index";
    // The route alone (the poll pass's look-up) is the entry's route.
    ArtNetTodEntry entry;
    ASSERT_TRUE(controller.getRemoteDeviceManager().findTodEntry(kY, entry));
    const auto route = controller.getRemoteDeviceManager().findTodRoute(kY);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->ip, ip("10.0.0.70"));
    EXPECT_EQ(route->net, entry.net);
    EXPECT_EQ(route->address, 5);
    EXPECT_FALSE(controller.getRemoteDeviceManager().findTodRoute(RdmUid(0x7a70, 0x99)));

    // Ports outside the page go to the page's first port, with a warning.
    for (uint8_t port : {0, 5}) {
        SCOPED_TRACE(int(port));
        const RdmUid uid(0x7a70, 0x40 + port);
        CapturedLog log;
        tod("10.0.0.70", {.bindIndex = 2, .port = port, .address = 4, .uidTotal = 1, .uids = {uid}});
        EXPECT_EQ(countLines(log.lines(), "ArtTodData port " + std::to_string(port) + " is outside bindIndex 2 port count 4"), 1u);
        EXPECT_TRUE(childrenAt(device, 4).contains(uid));
    }
}

// A node that is also a Sig-Net node (the followspot: Art-Net, RDM, Sig-Net) lists its Art-Net ports and
// its Sig-Net endpoint 1 side by side, each with its universe, whatever the port numbers they share:
// replies rewrite and prune only the Art-Net ports, and an RDM device of Art-Net port 1 hangs there.
TEST_F(BridgeTest, ArtNetPortsAndASignetEndpointOfTheSameNumberAreListedSideBySide) {
    using Entry = std::tuple<PortNumber, UnifiedDevice::Protocol, uint16_t>;
    struct Case {
        std::vector<uint8_t> swOut;
        std::vector<Entry> listed;  // the entries without a target, in port order
    };
    const std::vector<Case> cases = {
        {{3}, {{0, UnifiedDevice::ARTNET, 3}, {1, UnifiedDevice::SIGNET, 7}}},
        {{0, 1, 2, 3},
         {{0, UnifiedDevice::ARTNET, 0}, {1, UnifiedDevice::ARTNET, 1}, {1, UnifiedDevice::SIGNET, 7},
          {2, UnifiedDevice::ARTNET, 2}, {3, UnifiedDevice::ARTNET, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swOut.size());
        const char* address = c.swOut.size() == 1 ? "10.0.0.74" : "10.0.0.75";
        reply({.ip = address, .swOut = c.swOut});
        UnifiedDevice* device = node(address);
        ASSERT_NE(device, nullptr);
        // Endpoint 1 as the Sig-Net bridge lists it.
        UnifiedDevice::PortInformation endpoint;
        endpoint.name = "Endpoint 1";
        endpoint.protocol = UnifiedDevice::SIGNET;
        endpoint.universe = 7;
        ASSERT_TRUE(device->addPort(1, endpoint));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            reply({.ip = address, .swOut = c.swOut});
            std::vector<Entry> listed;
            for (const auto& [number, info] : device->getPorts())
                if (!info.hasValidTarget()) listed.emplace_back(number, info.getProtocol(), info.getUniverse());
            EXPECT_EQ(listed, c.listed);
            const UnifiedDevice::PortInformation* shown = device->findPort(1, UnifiedDevice::SIGNET);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->getName(), "Endpoint 1");
        }
    }
    // The RDM device behind Art-Net port 1 (address 1) hangs at the Art-Net entry, not at the endpoint.
    tod("10.0.0.75", {.bindIndex = 1, .port = 2, .address = 1, .uidTotal = 1, .uids = {kY}});
    reply({.ip = "10.0.0.75", .swOut = {0, 1, 2, 3}});
    UnifiedDevice* device = node("10.0.0.75");
    EXPECT_EQ(childrenAt(device, 1), std::set<RdmUid>{kY});
    for (auto [it, last] = device->getPorts().equal_range(1); it != last; ++it) {
        EXPECT_EQ(it->second.hasValidTarget(), it->second.getProtocol() == UnifiedDevice::ARTNET);
        EXPECT_EQ(it->second.getUniverse(), it->second.getProtocol() == UnifiedDevice::SIGNET ? 7 : 1);
    }
    EXPECT_EQ(device->getPortCount(), 5u);
}

TEST_F(BridgeTest, OlaStyleBindIndexZero) {
    reply({.ip = "10.0.0.80", .bindIndex = 0, .swOut = {1, 2, 3, 4}});
    tod("10.0.0.80", {.bindIndex = 0, .port = 3, .address = 3, .uidTotal = 2, .uids = {kY, kZ}});
    EXPECT_EQ(childrenAt(node("10.0.0.80"), 2), (std::set<RdmUid>{kY, kZ}));
}

// A node listing its RDM devices: at the default level the log holds as many lines for forty devices as
// for two (the per-device lines are verbose); at verbose the per-device lines are written, as many of each
// kind as the per-source throttle lets one node's datagram write.
TEST_F(BridgeTest, AListingLogsBoundedLinesAtTheDefaultLevel) {
    const auto listed = [&](const char* address, uint32_t count, NXLogging::LogLevel level) {
        reply({.ip = address});
        std::vector<RdmUid> uids;
        for (uint32_t i = 0; i < count; ++i) uids.emplace_back(0x7a70, (uint32_t(ip(address).value) & 0xFF) << 8 | i);
        CapturedLog log(level);
        tod(address, {.uidTotal = uint16_t(count), .uids = uids});
        EXPECT_EQ(childrenAt(node(address), 0).size(), count) << address;
        return log.lines().size();
    };
    const size_t few = listed("10.0.0.91", 2, NXLogging::LogLevel::debug);
    const size_t many = listed("10.0.0.92", 40, NXLogging::LogLevel::debug);
    EXPECT_EQ(many, few);
    EXPECT_LE(many, 4u);
    EXPECT_GT(listed("10.0.0.93", 40, NXLogging::LogLevel::verbose), many + 3);
}

TEST_F(BridgeTest, TodBeforeItsPageIsMappedByTheNextReply) {
    reply({.ip = "10.0.0.90", .bindIndex = 1});
    CapturedLog log;
    tod("10.0.0.90", {.bindIndex = 2, .port = 1, .uidTotal = 1, .uids = {kY}});
    EXPECT_EQ(countLines(log.lines(), "bindIndex 2 is not known yet, waiting for its ArtPollReply"), 1u);
    EXPECT_EQ(udm.findDeviceByRdmUid(kY), nullptr);
    reply({.ip = "10.0.0.90", .bindIndex = 2});
    EXPECT_EQ(childrenAt(node("10.0.0.90"), 1), std::set<RdmUid>{kY});
}

TEST_F(BridgeTest, UidMovingToAnotherNodeIsReparented) {
    reply({.ip = "10.0.0.100"});
    reply({.ip = "10.0.0.101"});
    tod("10.0.0.100", {.uidTotal = 1, .uids = {kY}});
    UnifiedDevice* child = udm.findDeviceByRdmUid(kY);
    ASSERT_EQ(child->getParent(), node("10.0.0.100"));

    CapturedLog log;
    tod("10.0.0.101", {.uidTotal = 1, .uids = {kY}});
    EXPECT_EQ(child->getParent(), node("10.0.0.100")) << "the route is sticky while still advertised";
    tod("10.0.0.100", {.uidTotal = 0});
    EXPECT_EQ(child->getParent(), node("10.0.0.101"));
    EXPECT_EQ(child->getId().getIp(), ip("10.0.0.101"));
    EXPECT_EQ(countLines(log.lines(), "Reparented RDM device 7a70:20 from ArtNet parent"), 1u);
    EXPECT_TRUE(childrenAt(node("10.0.0.100"), 0).empty());
}

TEST_F(BridgeTest, UidNoLongerListedKeepsItsPlace) {
    reply({.ip = "10.0.0.110"});
    tod("10.0.0.110", {.uidTotal = 2, .uids = {kY, kZ}});
    OtherRecord llrp;
    llrp.state = 1;
    udm.findDeviceByRdmUid(kZ)->addDevice(UnifiedDevice::LLRP, &llrp);
    tod("10.0.0.110", {.uidTotal = 0});
    EXPECT_EQ(rdm.getRemoteDevice(kY)->state, 2);
    EXPECT_EQ(rdm.getRemoteDevice(kZ)->state, 1) << "still reached by LLRP";
    EXPECT_EQ(childrenAt(node("10.0.0.110"), 0), (std::set<RdmUid>{kY, kZ}));
}

// A node that answers ArtPoll and lists its responders in an ArtTodData every 40 s keeps them alive for
// as long as it lists them, though none answers RDM and the RDM store's time-out (32 s) is shorter than
// that interval: a listing counts until the advertisement expires (65 s), and a node's tables come more
// than 30 s apart (the controller asks again at the first ArtPollReply 30 s after its last request, and
// the node answers when it has one). A UID the node drops is marked lost once, and stays so. Ten minutes
// on the manual clock, the time-out passes run every second as the tick runs them.
TEST_F(BridgeTest, ListedUidsNeverTimeOutAndADroppedOneTimesOutOnce) {
    std::map<RdmUid, std::vector<uint8_t>> states;  // every state each record went through, in order
    auto pass = [&] {
        controller.tick();
        rdm.checkDevicesForTimeouts(time.getMonotonicTime());
        for (const RdmUid& uid : {kX, kY, kZ}) {
            const RdmDevice* record = rdm.getRemoteDevice(uid);
            if (!record) continue;
            std::vector<uint8_t>& seen = states[uid];
            if (seen.empty() || seen.back() != record->state) seen.push_back(record->state);
        }
    };
    auto run = [&](std::chrono::seconds length, const std::vector<RdmUid>& listed) {
        for (std::chrono::seconds t{0}; t < length; t += 1s) {
            if (t.count() % 3 == 0) reply({.ip = "10.0.0.115", .defaultResponder = kX});
            if (t.count() % 40 == 0) tod("10.0.0.115", {.uidTotal = uint16_t(listed.size()), .uids = listed});
            pass();
            time.advance(1s);
        }
    };
    run(600s, {kY, kZ});
    EXPECT_EQ(states[kX], std::vector<uint8_t>{1}) << "the node's own responder, advertised in its replies";
    EXPECT_EQ(states[kY], std::vector<uint8_t>{1});
    EXPECT_EQ(states[kZ], std::vector<uint8_t>{1});

    CapturedLog log;
    run(300s, {kY});
    EXPECT_EQ(states[kY], std::vector<uint8_t>{1});
    EXPECT_EQ(states[kZ], (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(countLines(log.lines(), "RDM device 7a70:20 timed out"), 0u);
    // An answer brings the dropped one back; without further answers it times out after the store's
    // time-out, once.
    rdm.markSeen(*rdm.getRemoteDevice(kZ), time.getMonotonicTimeInMicroseconds());
    run(std::chrono::seconds(rdm.timeoutMs / 1000 + 30), {kY});
    EXPECT_EQ(states[kZ], (std::vector<uint8_t>{1, 2, 1, 2}));
    EXPECT_EQ(countLines(log.lines(), "RDM device 7a70:30 timed out"), 1u);
    EXPECT_EQ(states[kY], std::vector<uint8_t>{1});
}

// A node that sends no TodData keeps the route to its own responder through its replies alone, and
// loses it once, when the replies stop.
TEST_F(BridgeTest, NodesOwnResponderLivesOnItsRepliesAlone) {
    struct Case {
        const char* name;
        PageSpec page;
    };
    const Case cases[] = {
        {"page without RDM", {.ip = "10.0.0.116", .rdm = false, .defaultResponder = kX}},
        {"no ports", {.ip = "10.0.0.117", .swOut = {}, .defaultResponder = kY}},
        {"RDM page", {.ip = "10.0.0.118", .defaultResponder = kZ}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RdmUid uid = c.page.defaultResponder;
        std::vector<uint8_t> states;
        auto pass = [&] {
            controller.tick();
            rdm.checkDevicesForTimeouts(time.getMonotonicTime());
            const RdmDevice* record = rdm.getRemoteDevice(uid);
            if (record && (states.empty() || states.back() != record->state)) states.push_back(record->state);
        };
        for (std::chrono::seconds t{0}; t < 600s; t += 1s) {
            if (t.count() % 3 == 0) reply(c.page);
            pass();
            time.advance(1s);
        }
        EXPECT_EQ(states, std::vector<uint8_t>{1});
        ArtNetTodEntry entry;
        ASSERT_TRUE(controller.getRemoteDeviceManager().findTodEntry(uid, entry));
        EXPECT_EQ(entry.state, 1);
        ASSERT_TRUE(entry.preferredAdvertiser);
        EXPECT_EQ(entry.preferredAdvertiser->ip, ip(c.page.ip));

        for (std::chrono::seconds t{0}; t < std::chrono::seconds(rdm.timeoutMs / 1000 + 120); t += 1s) {
            pass();
            time.advance(1s);
        }
        EXPECT_EQ(states, (std::vector<uint8_t>{1, 2}));
    }
}

TEST_F(BridgeTest, LabelEqualToTheNodesLongNameMergesTheDevice) {
    reply({.ip = "10.0.0.120", .defaultResponder = kX, .longName = "Dimmer rack 3"});
    tod("10.0.0.120", {.uidTotal = 2, .uids = {kY, kZ}});
    UnifiedDevice* parent = node("10.0.0.120");
    ASSERT_EQ(udm.getDeviceCount(), 3u);
    auto label = [&](const RdmUid& uid, const std::string& text) {
        const RdmLabel field = makeRdmLabel(text);
        controller.getBridge().onRdmFieldResponse(uid, rdm::RDMParameterID::DEVICE_LABEL, field.data(), text.size());
    };

    CapturedLog log;
    label(kY, "Something else");
    controller.getBridge().onRdmFieldResponse(kY, rdm::RDMParameterID::DEVICE_LABEL, nullptr, 0);
    const RdmLabel zeros{};
    controller.getBridge().onRdmFieldResponse(kY, rdm::RDMParameterID::DEVICE_LABEL, zeros.data(), 32);
    EXPECT_EQ(udm.getDeviceCount(), 3u);
    EXPECT_EQ(countLines(log.lines(), "Empty device label data for RDM device 7a70:20"), 1u);
    EXPECT_EQ(countLines(log.lines(), "Empty device label for RDM device 7a70:20"), 1u);

    label(kZ, "Dimmer rack 3");
    EXPECT_EQ(udm.getDeviceCount(), 2u);
    EXPECT_EQ(udm.findDeviceByRdmUid(kZ), parent);
    EXPECT_EQ(parent->getId().getRdmUid(), kZ);
    EXPECT_EQ(parent->getDeviceInfo(UnifiedDevice::RDM), rdm.getRemoteDevice(kZ));
    EXPECT_EQ(parent->getDevicesMap().count(UnifiedDevice::RDM), 1u) << "the merged record replaces the node's own";
    EXPECT_EQ(countLines(log.lines(), "Merging RDM device 7a70:30 into ArtNet parent based on matching label 'Dimmer rack 3'"), 1u);

    // The next TOD that lists the merged UID finds the node itself: no self-reference, no child.
    CapturedLog later;
    tod("10.0.0.120", {.uidTotal = 2, .uids = {kY, kZ}});
    EXPECT_EQ(countLines(later.lines(), "Failed to attach RDM child"), 0u);
    EXPECT_EQ(udm.getDeviceCount(), 2u);
    EXPECT_FALSE(tick.isHeldByCurrentThread()) << "the merge released the tick mutex it took";
}

TEST_F(BridgeTest, IpMoveOntoAnOccupiedAddress) {
    reply({.ip = "10.0.0.130", .shortName = "Mover"});
    reply({.ip = "10.0.0.131", .shortName = "Occupant"});
    reply({.ip = "10.0.0.132", .shortName = "Shared"});
    tod("10.0.0.131", {.uidTotal = 1, .uids = {kY}});
    UnifiedDevice* mover = node("10.0.0.130");
    const UUIDv4 moverUuid = mover->getId().getUuid();
    const UUIDv4 occupantUuid = node("10.0.0.131")->getId().getUuid();
    OtherRecord llrp;
    node("10.0.0.132")->addDevice(UnifiedDevice::LLRP, &llrp);
    UnifiedDevice* shared = node("10.0.0.132");

    CapturedLog log;
    {
        // The receive path holds the tick mutex; so does this test while it drives the change.
        std::lock_guard guard(tick);
        ArtNetConnectionInfo connection;
        connection.sourceIp = ip("10.0.0.130");
        const auto record = ArtIpProgReplyHandler::recordFrom(ipProgReply("10.0.0.131", "255.255.255.0", "0.0.0.0", false));
        controller.getRemoteDeviceManager().handleArtIpProgReply(&record, connection);
    }
    EXPECT_EQ(udm.findDeviceByUuid(occupantUuid), nullptr) << "Art-Net was its only protocol";
    EXPECT_EQ(countLines(log.lines(), "Deleting UnifiedDevice"), 1u);
    EXPECT_EQ(udm.findDeviceByUuid(moverUuid), mover);
    EXPECT_EQ(node("10.0.0.131"), mover);
    EXPECT_EQ(mover->getDeviceInfo(UnifiedDevice::ARTNET),
              &controller.getRemoteDeviceManager().getRemoteDevice(ArtNetDeviceIdentifier(ip("10.0.0.131")))->info);
    EXPECT_EQ(udm.findDeviceByRdmUid(kY)->getParent(), nullptr) << "the deleted device's child was let go";

    // A device that has another protocol only loses its record.
    {
        std::lock_guard guard(tick);
        ArtNetConnectionInfo connection;
        connection.sourceIp = ip("10.0.0.131");
        const auto record = ArtIpProgReplyHandler::recordFrom(ipProgReply("10.0.0.132", "255.255.255.0", "0.0.0.0", false));
        controller.getRemoteDeviceManager().handleArtIpProgReply(&record, connection);
    }
    EXPECT_EQ(udm.findDeviceByUuid(shared->getId().getUuid()), shared);
    EXPECT_FALSE(shared->supportsProtocol(UnifiedDevice::ARTNET));
    EXPECT_EQ(node("10.0.0.132"), mover);

    // Without the tick mutex a device is never deleted: it only loses its record.
    reply({.ip = "10.0.0.133", .shortName = "Lonely"});
    UnifiedDevice* lonely = node("10.0.0.133");
    {
        ArtNetConnectionInfo connection;
        connection.sourceIp = ip("10.0.0.132");
        const auto record = ArtIpProgReplyHandler::recordFrom(ipProgReply("10.0.0.133", "255.255.255.0", "0.0.0.0", false));
        controller.getRemoteDeviceManager().handleArtIpProgReply(&record, connection);
    }
    EXPECT_EQ(udm.findDeviceByUuid(lonely->getId().getUuid()), lonely);
    EXPECT_FALSE(lonely->supportsProtocol(UnifiedDevice::ARTNET));
    EXPECT_EQ(node("10.0.0.133"), mover);
    // Every ARTNET record still attached points at a live record (looked up after the visit: the lock
    // order puts the node registry's mutex before the device manager's).
    std::vector<const ArtNetDeviceInfo*> attached;
    udm.visitDevices([&](const UnifiedDevice& device) {
        if (const auto* info = device.getDeviceInfo(UnifiedDevice::ARTNET))
            attached.push_back(static_cast<const ArtNetDeviceInfo*>(info));
        return true;
    });
    for (const ArtNetDeviceInfo* info : attached) EXPECT_TRUE(controller.getRemoteDeviceManager().findKeyOfDeviceInfo(info));
}

// A node programmed to a new address (ArtIpProg) whose device the device controller deletes to have it
// rediscovered, while the model gives the rediscovered device back its first UUID (as the network
// updater does by the node's stable key): in every order of the deletion, a late reply from the old
// address and the first reply from the new one, the node ends as one device with its first UUID at the
// new address.
TEST_F(BridgeTest, ProgrammedNodeKeepsOneDeviceAndItsUuidThroughDeletionAndRediscovery) {
    const MacAddress mac(0x02, 0xCC, 0, 0, 0, 7);
    const char* const oldIp = "10.0.0.77";
    const char* const newIp = "10.0.0.50";
    enum Step { Delete, OldAnswers, NewAnswers };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after the ArtIpProgReply, 1 s apart
    };
    const Case cases[] = {
        {"the old address answers after the deletion", {Delete, OldAnswers, NewAnswers}},
        {"the old address answers before the deletion", {OldAnswers, Delete, NewAnswers}},
        {"the new address answers before the deletion", {NewAnswers, Delete, NewAnswers}},
        {"only the new address answers", {Delete, NewAnswers}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        udm.clearAllDevices();
        controller.getRemoteDeviceManager().clearAll();
        reply({.ip = oldIp, .mac = mac});
        ASSERT_NE(node(oldIp), nullptr);
        const UUIDv4 first = node(oldIp)->getId().getUuid();
        // The device carrying the node's MAC takes the first UUID back once that is free.
        auto adoptFirstUuid = [&] {
            std::vector<UUIDv4> carriers;
            udm.visitDevices([&](const UnifiedDevice& device) {
                const auto* info = dynamic_cast<const ArtNetDeviceInfo*>(device.getDeviceInfo(UnifiedDevice::ARTNET));
                if (info && info->macAddress == mac) carriers.push_back(device.getId().getUuid());
                return true;
            });
            if (carriers.size() == 1 && carriers.front() != first && !udm.findDeviceByUuid(first)) {
                ASSERT_TRUE(udm.reassignUuid(carriers.front(), first));
            }
        };
        {
            std::lock_guard guard(tick);
            ArtNetConnectionInfo connection;
            connection.sourceIp = ip(oldIp);
            const auto record = ArtIpProgReplyHandler::recordFrom(ipProgReply(newIp, "255.255.255.0", "0.0.0.0", false));
            controller.getRemoteDeviceManager().handleArtIpProgReply(&record, connection);
        }
        ASSERT_EQ(node(newIp), udm.findDeviceByUuid(first));
        for (Step step : c.steps) {
            time.advance(1s);
            if (step == Delete) {
                std::lock_guard guard(tick);
                ASSERT_TRUE(udm.deleteDevice(nullptr, udm.findDeviceByUuid(first)));
            } else {
                reply({.ip = step == OldAnswers ? oldIp : newIp, .mac = mac});
            }
            adoptFirstUuid();
        }
        // The old address has gone quiet; the new one answers on.
        for (int poll = 0; poll < 3; ++poll) {
            time.advance(3s);
            reply({.ip = newIp, .mac = mac});
            adoptFirstUuid();
        }
        UnifiedDevice* device = node(newIp);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->getId().getUuid(), first);
        EXPECT_EQ(device->getId().getIp(), ip(newIp));
        EXPECT_EQ(udm.getDeviceCount(), 1u);
        EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::ARTNET),
                  &controller.getRemoteDeviceManager().getRemoteDevice(ArtNetDeviceIdentifier(ip(newIp)))->info);
    }
}

TEST_F(BridgeTest, ANodeRecordBelongsToOneDeviceOnly) {
    // A node without MAC whose device another bridge moved to another IP: the next reply cannot find the
    // device and makes a new one, which takes the record over; the old device lets go of it.
    reply({.ip = "10.0.0.150", .zeroMac = true});
    UnifiedDevice* drifted = node("10.0.0.150");
    const UUIDv4 driftedUuid = drifted->getId().getUuid();
    drifted->setIpId(ip("10.0.0.199"));
    udm.updateDeviceIpIndex(drifted, ip("10.0.0.150"), ip("10.0.0.199"));
    {
        std::lock_guard guard(tick);
        reply({.ip = "10.0.0.150", .zeroMac = true});
    }
    UnifiedDevice* current = node("10.0.0.150");
    ASSERT_NE(current, nullptr);
    EXPECT_NE(current->getId().getUuid(), driftedUuid);
    EXPECT_EQ(udm.findDeviceByUuid(driftedUuid), nullptr) << "left without protocol, it was deleted";
    std::set<const util::DeviceInfoBase*> records;
    size_t holders = 0;
    udm.visitDevices([&](const UnifiedDevice& device) {
        if (const auto* info = device.getDeviceInfo(UnifiedDevice::ARTNET)) {
            records.insert(info);
            ++holders;
        }
        return true;
    });
    EXPECT_EQ(holders, records.size());
}

TEST_F(BridgeTest, ClearingTheNodesDetachesEveryRecord) {
    reply({.ip = "10.0.0.140"});
    OtherRecord llrp;
    node("10.0.0.140")->addDevice(UnifiedDevice::LLRP, &llrp);
    UnifiedDevice* device = node("10.0.0.140");
    {
        std::lock_guard guard(tick);
        controller.clearRemoteDevices();
    }
    EXPECT_FALSE(device->supportsProtocol(UnifiedDevice::ARTNET));
    EXPECT_EQ(controller.getRemoteDeviceManager().remoteDeviceCount(), 0u);
}

// A node programmed to a new address (ArtIpProg to its old one) that answers from the new address: the
// answer moves its record there at once, so the device never shows the old address's ports beside the
// new one's, whether or not an ArtPollReply from the new address came first, and the RDM device behind
// its port stays there.
TEST_F(BridgeTest, AnArtIpProgAnsweredFromTheNewAddressMovesTheNode) {
    const MacAddress mac(0x02, 0xDD, 0, 0, 0, 9);
    const char* const oldIp = "10.0.0.150";
    const char* const newIp = "10.0.0.151";
    for (const bool pollReplyFirst : {false, true}) {
        SCOPED_TRACE(pollReplyFirst ? "a poll reply from the new address first" : "the answer first");
        udm.clearAllDevices();
        controller.getRemoteDeviceManager().clearAll();
        reply({.ip = oldIp, .swOut = {0, 1}, .mac = mac});
        tod(oldIp, {.port = 2, .uidTotal = 1, .uids = {kZ}});
        const UUIDv4 uuid = node(oldIp)->getId().getUuid();
        ASSERT_EQ(childrenAt(node(oldIp), 1), std::set<RdmUid>{kZ});

        CapturedLog log;
        controller.getRemoteDeviceManager().expectIpMove(ip(oldIp), ip(newIp));
        time.advance(100ms);
        if (pollReplyFirst) reply({.ip = newIp, .swOut = {0, 1}, .mac = mac});
        {
            std::lock_guard guard(tick);
            ArtNetConnectionInfo connection;
            connection.sourceIp = ip(newIp);
            const auto answer = ArtIpProgReplyHandler::recordFrom(ipProgReply(newIp, "255.255.255.0", "0.0.0.0", false));
            controller.getRemoteDeviceManager().handleArtIpProgReply(&answer, connection);
        }
        EXPECT_EQ(countLines(log.lines(), "ArtIpProgReply received from 10.0.0.151, IP: 10.0.0.151"), 1u);
        EXPECT_FALSE(controller.getRemoteDeviceManager().remoteDeviceExists(ip(oldIp)));
        for (int poll = 0; poll < 6; ++poll) {
            time.advance(2500ms);
            reply({.ip = newIp, .swOut = {0, 1}, .mac = mac});
            UnifiedDevice* device = node(newIp);
            ASSERT_NE(device, nullptr) << poll;
            EXPECT_EQ(device->getId().getUuid(), uuid) << poll;
            EXPECT_EQ(device->getPortCount(), 2u) << poll;
            EXPECT_EQ(childrenAt(device, 1), std::set<RdmUid>{kZ}) << poll;
            EXPECT_EQ(udm.getDeviceCount(), 2u) << poll;
        }
        EXPECT_EQ(countLines(log.lines(), "Could not find existing ArtNet device"), 0u);
    }

    // Another node (another MAC address) already answering at the programmed address: the programming
    // did not take, and neither record moves.
    udm.clearAllDevices();
    controller.getRemoteDeviceManager().clearAll();
    reply({.ip = oldIp, .mac = mac});
    reply({.ip = newIp, .mac = MacAddress(0x02, 0xDD, 0, 0, 0, 10)});
    const UUIDv4 uuid = node(oldIp)->getId().getUuid();
    controller.getRemoteDeviceManager().expectIpMove(ip(oldIp), ip(newIp));
    {
        std::lock_guard guard(tick);
        ArtNetConnectionInfo connection;
        connection.sourceIp = ip(newIp);
        const auto answer = ArtIpProgReplyHandler::recordFrom(ipProgReply(newIp, "255.255.255.0", "0.0.0.0", false));
        controller.getRemoteDeviceManager().handleArtIpProgReply(&answer, connection);
    }
    ASSERT_NE(node(oldIp), nullptr);
    EXPECT_EQ(node(oldIp)->getId().getUuid(), uuid);
    EXPECT_NE(node(newIp), node(oldIp));
    EXPECT_EQ(udm.getDeviceCount(), 2u);
}

// The devices, records and children a node's long list brings are made a slice per pass, on the tick,
// long after the datagrams' receive scopes: their lines still pass that node's traffic throttle, so the
// list writes a few lines of each kind, not some for every UID.
TEST_F(BridgeTest, ALongListWritesAFewLinesWhicheverPassMakesItsDevices) {
    constexpr size_t kUids = 800, kBlock = 200;
    // One line a call site the list reaches (a dozen or so), with room for a second of each.
    constexpr size_t kFewLines = 40;
    reply({.ip = "10.0.0.66", .swOut = {0}});
    CapturedLog log(NXLogging::LogLevel::debug);  // the shipped level
    const std::vector<RdmUid> uids = uidRange(0x7a70, 0x1000, kUids);
    for (size_t block = 0; block < kUids / kBlock; ++block)
        tod("10.0.0.66", {.uidTotal = uint16_t(kUids), .blockCount = uint8_t(block),
                          .uids = {uids.begin() + kBlock * block, uids.begin() + kBlock * (block + 1)}});
    const ArtNetTodManager& reports = controller.getRemoteDeviceManager().getTodManager();
    ASSERT_GT(reports.deferredReportCount(), 0u) << "the list is made in slices";
    for (size_t pass = 0; pass < kUids && reports.deferredReportCount() != 0; ++pass)
        controller.removeTimeoutedDevices(time.getMonotonicTime());
    ASSERT_EQ(reports.deferredReportCount(), 0u);
    EXPECT_EQ(childrenAt(node("10.0.0.66"), 0).size(), kUids);
    const std::vector<std::string> lines = log.lines();
    EXPECT_LE(lines.size(), kFewLines) << (lines.size() > kFewLines ? lines[kFewLines] : std::string());
}

}  // namespace
