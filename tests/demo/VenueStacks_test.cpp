// The protocol stacks of the server and of simulated devices, unchanged, running in one process over the
// simulated network: Art-Net discovery with RDM behind a node's ports, LLRP discovery with RDM over LLRP,
// sACN reception by multicast group; the tapped traffic decoded by tshark; timeouts across a pause of the
// venue clock.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "artnet/ArtNetControllerManager.h"
#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetNodeManager.h"
#include "artnet/ArtNetNodeRdmResponders.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "demo/DemoClock.h"
#include "demo/DemoNetworkLink.h"
#include "demo/DemoUdpSocket.h"
#include "demo/NetworkFabric.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceId.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/SacnPacket.h"
#include "dmx/SacnSubscriberManager.h"
#include "foundation/AcnCid.h"
#include "foundation/NXConfig.h"
#include "foundation/OwnIdentity.h"
#include "llrp/LlrpConstants.h"
#include "llrp/LlrpManager.h"
#include "llrp/LlrpResponderManager.h"
#include "net/NXSocketManager.h"
#include "net/SimplePcapWriter.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "support/Eventually.h"
#include "support/Peers.h"

using namespace demo;

namespace {

// The text must be a valid address, as the result of tryParse is dereferenced without a check. It
// is meant for literals in the tests.
IPv4 venueIp(const char* text) { return *IPv4::tryParse(text); }

const IPv4 kVenueMask = IPv4::fromOctets(255, 255, 255, 0);
// The position in this array also gives the bind index, counted from 1: 0x0001 sits behind bind
// index 1 and 0x0002 behind 2.
constexpr uint16_t kNodePortAddresses[] = {0x0001, 0x0002};
constexpr int kRespondersPerPort = 3;

// Returns what the command writes to its standard output. An empty text can mean no output or a
// pipe that did not open. Lines longer than the chunk arrive in pieces and are joined again by the
// append.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    pclose(pipe);
    return output;
}

// An ASSERT needs a function returning void and leaves only that function, so after a failure here
// the calling test carries on with its next line.
void loadConfig(const std::string& json) {
    std::ostringstream report;
    ASSERT_TRUE(NXConfig::instance()->loadFromString(json, "test", report)) << report.str();
}

// The node's description, with the RDM responders behind its ports (as a simulated node has them).
class NodeDeviceInfoManager : public ArtNetDeviceInfoManager {
public:
    using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;
    void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 source, ArtNetUniverseAddress universe,
                            NXNetworkLinkInterface* link) override {
        // Without a scheduler there is nowhere to queue an answer, so the command is dropped.
        if (ArtNetScheduler* scheduler = getScheduler())
            responders.handleRdmCommand(rdm, source, universe, link, getLocalDevice(), *scheduler);
    }
    // Filled by the constructor of SimulatedNode before the node starts. It refers to stacks that
    // the node owns, which must therefore outlive it.
    ArtNetNodeRdmResponders responders;
};

// The controller's description: RDM replies in ArtRdm go to the server's RDM stack.
class ControllerDeviceInfoManager : public ArtNetDeviceInfoManager {
public:
    using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;
    void rdmCommandReceived(std::span<const uint8_t> rdmBytes, IPv4, ArtNetUniverseAddress,
                            NXNetworkLinkInterface*) override {
        // The upper limit leaves room for the start code added below. The pointer is null until
        // ServerArtNet sets it, and replies that arrive earlier are dropped.
        if (!rdmManager || rdmBytes.empty() || rdmBytes.size() > rdm::kMaxMessageSize - 1) return;
        std::array<uint8_t, rdm::kMaxMessageSize> message{};
        // ArtRdm carries RDM without its start code, but the RDM stack expects it. The byte is put
        // back in front and the rest shifted by one: 24 received bytes become a message of 25.
        message[0] = rdm::kStartCode;
        std::copy(rdmBytes.begin(), rdmBytes.end(), message.begin() + 1);
        // The stack needs somewhere to put an answer, but the controller is receiving replies
        // here, so whatever it writes is discarded.
        RdmResponse response;
        rdmManager->receivedMessage(std::span<const uint8_t>(message.data(), rdmBytes.size() + 1), response,
                                    RdmTransport::ArtNet);
    }
    // Not owned. ServerArtNet points it at its own manager, declared before this object and so
    // destroyed after it.
    RdmControllerManager* rdmManager = nullptr;
};

// Takes the addresses from the link so that what a stack announces agrees with where the fabric
// delivers. The first test compares the MAC address and short name set here with what the
// controller learned.
ArtNetDeviceInfo localInfo(const NXNetworkLinkInterface& link, const std::string& shortName) {
    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    info.networkIp = link.getIpAddress();
    info.networkMask = link.getSubnetMask();
    info.networkBroadcastIp = link.getBroadcastAddress();
    info.macAddress = link.getMacAddress();
    info.setShortNameText(shortName);
    info.setLongNameText(shortName + " on the simulated venue");
    return info;
}

// One simulated Art-Net node with RDM responders behind two output ports, on its own link.
struct SimulatedNode {
    // Wires everything before init(): ports, responders and the receive lock must be in place when
    // the node starts. The members initialize in the order they are declared, each built on the
    // ones before it: factory, sockets, description, node.
    SimulatedNode(NetworkFabric& fabric, DemoNetworkLink& link, const NXSystemTimeInterface& time)
        : factory(fabric, &link, 16), sockets(factory, NXSocketManager::kRawSocketMode),
          deviceInfo(localInfo(link, "Venue Node")), node(deviceInfo, time, sockets) {
        node.setReceiveLock(&lock);
        int label = 0;
        for (size_t port = 0; port < std::size(kNodePortAddresses); ++port) {
            // Each port gets a bind index of its own, so the controller ends up with one poll
            // reply for each of them.
            const uint8_t bindIndex = uint8_t(port + 1);
            deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(kNodePortAddresses[port]), bindIndex);
            for (int n = 0; n < kRespondersPerPort; ++n) {
                auto store = std::make_unique<RdmDeviceInfoManager>();
                RdmDevice& device = store->getLocalDevice();
                // The bind index goes into the upper half of the device id and the running label
                // into the lower. Port one gets 0x00010001 to 0x00010003, port two 0x00020004 to
                // 0x00020006, so no UID repeats across the ports.
                device.uid = RdmUid(OwnIdentity::kEstaManufacturerId, (uint32_t(bindIndex) << 16) | uint32_t(++label));
                device.deviceLabel = makeRdmLabel("Fixture " + std::to_string(label));
                device.dmxFootprint = 1;
                device.dmxStartAddress = 1;
                // The stack works on the store behind this pointer. Moving the unique_ptr into the
                // vector later leaves the store at its address, so the reference stays good.
                auto stack = std::make_unique<RdmControllerManager>(*store, time);
                deviceInfo.responders.addResponder(bindIndex, *stack, &node.getTodController());
                // What the controller should find out by itself: for 0x00020004, port address
                // 0x0002 and "Fixture 4". The tests compare against this map and never hand it to
                // the server.
                expected[device.uid] = {kNodePortAddresses[port], "Fixture " + std::to_string(label)};
                stores.push_back(std::move(store));
                stacks.push_back(std::move(stack));
            }
        }
        std::lock_guard guard(lock);
        node.init();
    }
    // Runs the node's tick only. Packets move when the caller pumps `factory`, and leaving out
    // both makes the node fall silent.
    void step() {
        std::lock_guard guard(lock);
        node.tick();
    }

    DemoUdpSocketFactory factory;
    NXSocketManager sockets;
    TickMutex lock;
    // The declaration order matters on destruction, which runs backwards: first the node, then the
    // description with its responders, then the stacks, and last the stores the stacks were built
    // on.
    std::vector<std::unique_ptr<RdmDeviceInfoManager>> stores;
    std::vector<std::unique_ptr<RdmControllerManager>> stacks;
    NodeDeviceInfoManager deviceInfo;
    ArtNetNodeManager node;
    std::map<RdmUid, std::pair<uint16_t, std::string>> expected;  // port address and label
};

// The venue: the demo clock as the process time source, the fabric with a tap into a pcap, the link
// manager with the server's link only (device links are not the server's), and the server side's stacks.
class VenueStacksTest : public ::testing::Test {
protected:
    // serverLink is created by `links`, so that member must be declared before it. The other three
    // links are built directly and never added to `links`, which keeps them out of the server's
    // view. Each has its own index and a MAC address derived from it.
    VenueStacksTest()
        : serverLink(links.addLink("demo-server", venueIp("10.42.0.1"), kVenueMask)),
          nodeLink("node", venueIp("10.42.0.2"), kVenueMask, DemoNetworkLink::macForIndex(2), 2),
          llrpLink("llrp-device", venueIp("10.42.0.3"), kVenueMask, DemoNetworkLink::macForIndex(3), 3),
          sourceLink("generator", venueIp("10.42.0.200"), kVenueMask, DemoNetworkLink::macForIndex(4), 4),
          serverFactory(fabric, serverLink, 16), serverSockets(serverFactory, NXSocketManager::kRawSocketMode) {}

    void SetUp() override {
        // Stacks that ask for the process time source must get this clock. Otherwise they would
        // run on another one, and pausing the venue would not reach them.
        ASSERT_EQ(NXSystemTimeInterface::getInstance(), &clock);
        char pattern[] = "/tmp/demo-venue-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_TRUE(pcap.open(dir + "/venue.pcap"));
        // Copies the fabric's datagrams into the pcap with their addresses and ports, so tshark
        // can judge the stacks' bytes independently of the stacks themselves.
        fabric.setTap([this](const Datagram& datagram) {
            pcap.writeUdpPacket(datagram.sourceIp, datagram.destinationIp, datagram.sourcePort, datagram.destinationPort,
                                datagram.payload, 64, std::chrono::microseconds(0));
        });
    }
    void TearDown() override {
        // The tap goes before the writer is closed, so no datagram can reach a closed file. The
        // empty configuration then replaces the test's own, because NXConfig::instance() is shared
        // by the whole process.
        fabric.setTap({});
        pcap.close();
        std::filesystem::remove_all(dir);
        std::ostringstream report;
        NXConfig::instance()->loadFromString("{}", "test", report);
    }

    // Runs `step` and pumps every factory until `done` or the real-time limit.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  const std::function<void()>& step) {
        // Measured on the real steady clock and not on the demo clock, which stands still during a
        // pause and would never reach the deadline. The function moves no packets itself: `step`
        // must pump the factories the test needs.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            step();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A last look, for a limit of zero or a condition that became true during the final sleep.
        return done();
    }

    DemoClock clock;  // first: it must be the process time source before anything reads one
    NetworkFabric fabric;
    DemoNetworkLinkManager links;
    // Points to the link that `links` created. Device links have no entry there and are members of
    // their own.
    DemoNetworkLink* serverLink;
    DemoNetworkLink nodeLink, llrpLink, sourceLink;
    DemoUdpSocketFactory serverFactory;
    NXSocketManager serverSockets;
    std::string dir;
    SimplePcapWriter pcap;
};

// The server's Art-Net controller with its RDM stack, as the controller core runs it.
struct ServerArtNet {
    // Joins the Art-Net controller and the RDM stack in both directions: ArtRdm replies go through
    // localNode into rdmManager, and decoded fields go from rdmStore back to the controller's
    // bridge. All callbacks, stores and the tick mutex are set before init(), which runs under
    // that mutex.
    ServerArtNet(NXSocketManager& sockets, const NXNetworkLinkInterface& link, const NXSystemTimeInterface& time)
        : rdmManager(rdmStore, time), localNode(localInfo(link, "KorvSet Demo")), controller(localNode, time, sockets) {
        rdmStore.getLocalDevice().uid = RdmUid(OwnIdentity::kEstaManufacturerId, 0x5CA90001);
        localNode.rdmManager = &rdmManager;
        controller.setTickMutex(&tick);
        controller.setRdmStore(&rdmStore);
        // Collects UIDs as discovery reports them. step() then asks each for its label, so the
        // test supplies no UID itself.
        controller.getRemoteDeviceManager().setTodEntryAddedCallback([this](const RdmUid& uid) { learned.insert(uid); });
        controller.setUnifiedDeviceManager(&devices);
        devices.registerProtocolManager(&controller);
        devices.registerProtocolManager(&rdmManager);
        rdmStore.setRdmFieldResponseCallback([this](const RdmUid& uid, rdm::RDMParameterID pid, const void* data,
                                                    size_t length) {
            controller.getBridge().onRdmFieldResponse(uid, pid, data, length);
        });
        std::lock_guard guard(tick);
        controller.init();
    }
    // Stops the controller while all members are still alive. `learned`, which its callback writes
    // to, is declared after the controller and so is destroyed before it.
    ~ServerArtNet() { controller.setMode(ProtocolMode::Disabled); }

    // One pass: the controller's tick and a device-label request for every TOD entry without a label.
    void step() {
        std::lock_guard guard(tick);
        controller.tick();
        const uint64_t now = controller.getScheduler().now();
        for (const RdmUid& uid : learned) {
            // A device with a label is finished; the label appears in rdmStore once its reply has
            // been decoded.
            if (!label(uid).empty()) continue;
            auto asked = lastAsked.find(uid);
            // Leaves 300'000 of the scheduler's time units between two requests to one device:
            // asked at 1'000'000, it is asked again from 1'300'000 on. A lost request or reply is
            // thus repeated without flooding the node on every pass.
            if (asked != lastAsked.end() && now < asked->second + 300'000) continue;
            ArtNetTodEntry entry;
            // Only entries in state 1, the valid ones, carry a route worth using. The entry
            // supplies the node's address, the link and the port address for the request.
            if (!controller.getRemoteDeviceManager().findTodEntry(uid, entry) || entry.state != 1) continue;
            std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
            const auto request = rdmManager.buildGenericRequest(uid, buffer, rdm::RDMCommandClass::GET_COMMAND,
                                                                rdm::RDMParameterID::DEVICE_LABEL, {});
            // subspan(1) below drops the start code, which ArtRdm does not carry, so at least one
            // more byte must follow it.
            if (request.size() < 2) continue;
            // The time is noted only if the packet was accepted for sending. After a failure the
            // next pass tries again at once.
            if (ArtRdmHandler::scheduleArtRdm(controller.getScheduler(), entry.ip, entry.routeLink,
                                              artnet::makeUniverseAddress(entry.net, entry.address), request.subspan(1)))
                lastAsked[uid] = now;
        }
    }
    bool todEntryValid(const RdmUid& uid) {
        std::lock_guard guard(tick);
        ArtNetTodEntry entry;
        return controller.getRemoteDeviceManager().findTodEntry(uid, entry) && entry.state == 1;
    }
    // The tick mutex must be held.
    const ArtNetRemoteDeviceInfo* nodeRecord(IPv4 address) {
        // Returns the first record with this address as a plain pointer into the manager's table,
        // so it may be used only while the mutex is still held.
        for (const auto& [key, record] : controller.getRemoteDeviceManager().getRemoteDevices())
            if (key.ip == address && record) return record.get();
        return nullptr;
    }
    // The state of the node's record (2: timed out); -1 when there is none.
    int nodeState(IPv4 address) {
        std::lock_guard guard(tick);
        for (const auto& [key, record] : controller.getRemoteDeviceManager().getRemoteDevices())
            if (key.ip == address && record) return record->info.state;
        return -1;
    }
    std::string label(const RdmUid& uid) {
        // Empty for an unknown device as well as for one whose label has not arrived, as a label
        // starting with a zero byte counts as none. Callers can therefore treat both as "still to
        // ask".
        const RdmDevice* device = rdmStore.getRemoteDevice(uid);
        return device && device->deviceLabel[0] ? rdmLabelText(device->deviceLabel) : std::string();
    }

    TickMutex tick;
    UnifiedDeviceManager devices;
    RdmDeviceInfoManager rdmStore;
    RdmControllerManager rdmManager;
    ControllerDeviceInfoManager localNode;
    ArtNetControllerManager controller;
    std::set<RdmUid> learned;
    std::map<RdmUid, uint64_t> lastAsked;
};

}  // namespace

namespace {

TEST_F(VenueStacksTest, WaveOneStacksMeetOverTheFabric) {
    // Loaded before the stacks are built, so that they start with the short poll interval and the
    // wait for discovery stays short.
    loadConfig(R"({"protocols":{"artnet":{"artpoll":{"interval_ms":200}}}})");

    // Art-Net: the server's controller finds the node, its ports, the UIDs behind them and their labels.
    ServerArtNet server(serverSockets, *serverLink, clock);
    ASSERT_NE(server.controller.socket(), nullptr);
    SimulatedNode node(fabric, nodeLink, clock);
    ASSERT_NE(node.node.socket(), nullptr);
    // One pass: both sides tick, then both factories are pumped to deliver what was sent. A
    // request and its reply may take several passes, which runUntil repeats.
    auto artnetStep = [&] {
        server.step();
        node.step();
        serverFactory.pumpAll();
        node.factory.pumpAll();
    };
    // The node's record and, through the device model, its ports with the RDM devices behind them.
    auto mapped = [&] {
        // Reads the UIDs and port addresses through the unified device model and not from the TOD,
        // so it also checks that the bridge attached the devices to the right ports. Until the
        // node is known there, the map is empty and simply does not match yet.
        std::lock_guard guard(server.tick);
        std::map<RdmUid, uint16_t> children;
        const ArtNetRemoteDeviceInfo* record = server.nodeRecord(nodeLink.getIpAddress());
        ArtNetUnifiedDeviceHelper* helper = server.controller.getBridge().helper();
        const UnifiedDevice* device = record && helper ? helper->findDeviceHoldingRecord(&record->info) : nullptr;
        if (!device) return children;
        for (const auto& [number, port] : device->getPorts())
            if (port.hasValidTarget()) children[port.getTargetDevice()->getId().getRdmUid()] = port.getUniverse();
        return children;
    };
    std::map<RdmUid, uint16_t> expectedChildren;
    for (const auto& [uid, expected] : node.expected) expectedChildren[uid] = expected.first;
    auto allLabelled = [&] {
        for (const auto& [uid, expected] : node.expected)
            if (server.label(uid) != expected.second) return false;
        return true;
    };
    // Both conditions are required: labels prove that RDM went out and came back, the map proves
    // that each device sits under its own port address.
    EXPECT_TRUE(runUntil([&] { return allLabelled() && mapped() == expectedChildren; }, std::chrono::seconds(20),
                         artnetStep))
        << "learned " << server.learned.size() << " of " << node.expected.size() << " UIDs, mapped " << mapped().size();
    {
        // The record pointer is only valid under the tick mutex, so the checks stay inside this
        // block.
        std::lock_guard guard(server.tick);
        const ArtNetRemoteDeviceInfo* record = server.nodeRecord(nodeLink.getIpAddress());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->info.shortNameText(), "Venue Node");
        EXPECT_EQ(record->info.macAddress, nodeLink.getMacAddress());
        EXPECT_EQ(record->info.pollReplies.size(), std::size(kNodePortAddresses));
    }

    // LLRP: the server's manager finds a responder on its fixed link and reads its label over LLRP.
    RdmDeviceInfoManager llrpStore;
    // A store and stack separate from those of the Art-Net server. A label that turns up in
    // llrpStore can only have come over LLRP.
    RdmControllerManager llrpRdm(llrpStore, clock);
    llrpStore.getLocalDevice().uid = RdmUid(OwnIdentity::kEstaManufacturerId, 0xFFFFFF00);
    NX::LLRP::LlrpManager manager(serverSockets, clock, AcnCid(randomUuid()));
    manager.localInfo().uid = llrpStore.getLocalDevice().uid;
    manager.probeIntervalMs = 200;
    // The manager shares the server's tick mutex, so each access to its device table below takes
    // the same lock.
    manager.setTickMutex(&server.tick);
    manager.commandHandler().setRdmManager(&llrpRdm);
    manager.init();

    DemoUdpSocketFactory responderFactory(fabric, &llrpLink, 16);
    NXSocketManager responderSockets(responderFactory, NXSocketManager::kRawSocketMode);
    RdmDeviceInfoManager responderStore(16);
    RdmControllerManager responderRdm(responderStore, clock);
    const RdmUid responderUid(OwnIdentity::kEstaManufacturerId, 0x00C0FFEE);
    responderStore.getLocalDevice().uid = responderUid;
    responderStore.getLocalDevice().deviceLabel = makeRdmLabel("Balcony Rail");
    NX::LLRP::LlrpResponderManager responder(responderSockets);
    NX::LLRP::LlrpLocalDeviceInfo& identity = responder.getLocalDevice();
    // The LLRP identity and the RDM store must name the same UID: discovery announces the first,
    // and the label request is addressed to it and answered from the second.
    identity.uid = responderUid;
    identity.cid = AcnCid(randomUuid());
    identity.hardwareAddress = llrpLink.getMacAddress();
    identity.componentType = NX::LLRP::kComponentTypeNonRdmnet;
    identity.ipv4 = llrpLink.getIpAddress();
    responder.setRdmManager(&responderRdm);
    // Enabled and tied to the device's own link before init() opens the socket.
    responder.setResponderEnabled(true);
    responder.setFixedLink(&llrpLink);
    responder.init();
    ASSERT_TRUE(responder.hasSocket());

    uint32_t transaction = 0;
    int64_t lastAsked = 0;
    auto llrpStep = [&] {
        // Addresses and CIDs are copied out under the lock and the requests sent after it is
        // released, so sendRdm does not run while the mutex is held and no reference into the
        // table is kept.
        std::vector<std::pair<IPv4, AcnCid>> asks;
        {
            std::lock_guard guard(server.tick);
            manager.tick();
            const int64_t now = clock.getMonotonicTimeInMicroseconds();
            for (const auto& [uid, record] : manager.deviceManager().getRemoteDevices()) {
                // At most one request in 200 ms of demo time. The reply needs a few passes, and a
                // lost one is asked for again.
                if (uid != responderUid || now - lastAsked < 200'000) continue;
                lastAsked = now;
                asks.emplace_back(record.info.ipv4, record.info.cid);
            }
        }
        for (const auto& [address, cid] : asks) {
            std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
            const auto request = llrpRdm.buildGetDeviceLabelRequest(responderUid, buffer);
            // The first byte is the start code, left out here as it is for ArtRdm. Each request
            // gets a new transaction number.
            if (!request.empty()) manager.sendRdm(address, cid, ++transaction, request.subspan(1));
        }
        responder.tick();
        serverFactory.pumpAll();
        responderFactory.pumpAll();
    };
    auto llrpLabel = [&] {
        std::lock_guard guard(server.tick);
        const RdmDevice* device = llrpStore.getRemoteDevice(responderUid);
        return device && device->deviceLabel[0] ? rdmLabelText(device->deviceLabel) : std::string();
    };
    EXPECT_TRUE(runUntil([&] { return llrpLabel() == "Balcony Rail"; }, std::chrono::seconds(20), llrpStep))
        << "label: " << llrpLabel();
    {
        std::lock_guard guard(server.tick);
        const auto& targets = manager.deviceManager().getRemoteDevices();
        ASSERT_TRUE(targets.contains(responderUid));
        EXPECT_EQ(targets.at(responderUid).info.ipv4, llrpLink.getIpAddress());
    }

    // sACN: the subscriber joins universe 7 and receives what a generator sends to its group; a socket on
    // the same port that did not join receives nothing.
    ObservedDmxUniverseMonitor observed(&clock);
    SacnSubscriberManager sacn(&serverSockets, clock, observed);
    ASSERT_TRUE(sacn.start());
    ASSERT_TRUE(sacn.subscribeToUniverse(7));
    DemoUdpSocketFactory generator(fabric, &sourceLink, 4);
    DemoUdpSocket& source = generator.createSocket();
    source.open(5568);
    // The bystander sits on the node's link with the same port open but joins no group. It would
    // count packets if the fabric delivered multicast by port alone.
    DemoUdpSocketFactory bystanderFactory(fabric, &nodeLink, 4);
    DemoUdpSocket& bystander = bystanderFactory.createSocket();
    bystander.open(5568);
    int bystanderReceived = 0;
    bystander.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) { ++bystanderReceived; });
    const AcnCid sourceCid(randomUuid());
    uint8_t sequence = 0;
    auto sacnStep = [&] {
        NX::ACN::DataPacketFields fields;
        fields.cid = sourceCid;
        fields.sourceName = "Venue generator";
        fields.universe = 7;
        // The counter is 8 bits wide and wraps from 255 to 0, as sACN sequence numbers do. It is
        // raised here, so the slots carry the next value: the first packet has sequence 0 and 512
        // slots of 1.
        fields.sequence = sequence++;
        fields.slots.assign(512, sequence);
        source.sendPacket(IPv4{NX::ACN::multicastGroupOf(7)}, SacnSubscriberManager::kPort,
                          NX::ACN::buildDataPacket(fields), nullptr);
        sacn.tick();
        serverFactory.pumpAll();
        bystanderFactory.pumpAll();
    };
    // Several packets and not just one, so that reception has to continue over successive sequence
    // numbers.
    EXPECT_TRUE(runUntil([&] { return sacn.statistics().dataPackets.load() >= 5; }, std::chrono::seconds(10), sacnStep));
    EXPECT_EQ(sacn.statistics().malformed.load(), 0u);
    EXPECT_EQ(bystanderReceived, 0);
    sacn.stop();

    // The tapped traffic, decoded by tshark.
    fabric.setTap({});
    // Closed before tshark opens the file, so that the capture is complete on disk. TearDown
    // removes the tap and closes the writer once more.
    pcap.close();
    if (run("command -v tshark").empty()) KORV_NEEDS_PEER("tshark is not installed: the venue's traffic cannot be decoded");
    // The heuristic dissectors must be enabled by name for the acn and rdmnet filters below to
    // match this UDP traffic.
    const std::string tshark = "tshark -r " + dir + "/venue.pcap --enable-heuristic acn -o acn.dmx_enable:TRUE "
                               "--enable-heuristic rdmnet_udp";
    // Art-Net with RDM in ArtRdm, LLRP (RDMnet's UDP layer, with RDM inside) and sACN (acn).
    for (const char* protocol : {"artnet", "rdm", "rdmnet", "acn"}) {
        const std::string frames = run(tshark + " -Y " + protocol + " 2>/dev/null");
        EXPECT_FALSE(frames.empty()) << "no " << protocol << " frame in the venue's traffic";
    }
    // Prints the frames that tshark finds malformed or marks as errors. Comparing with an empty
    // text puts those frames into the failure message.
    const std::string bad = run(tshark + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null");
    EXPECT_EQ(bad, "");
}

// With the demo clock as the process time source, pausing the venue stops the controller's node and TOD
// timeouts; unpaused, the same silence times the node out.
TEST_F(VenueStacksTest, PauseStopsTheProtocolTimeouts) {
    // A poll every 100 ms gives about seven chances within the node timeout of 700 ms, so a node
    // that is running does not time out by accident.
    loadConfig(R"({"protocols":{"artnet":{"timeout_ms":700,"tod_timeout_ms":1500,"artpoll":{"interval_ms":100}}}})");
    ServerArtNet server(serverSockets, *serverLink, clock);
    SimulatedNode node(fabric, nodeLink, clock);
    const IPv4 nodeIp = nodeLink.getIpAddress();
    auto bothStep = [&] {
        server.step();
        node.step();
        serverFactory.pumpAll();
        node.factory.pumpAll();
    };
    // A paused device neither sends nor handles packets; the server keeps ticking on the frozen clock.
    auto serverStep = [&] {
        // The node is neither ticked nor pumped here, so it goes silent while the server keeps
        // polling and checking its timeouts.
        server.step();
        serverFactory.pumpAll();
    };
    auto allTodValid = [&] {
        for (const auto& [uid, expected] : node.expected)
            if (!server.todEntryValid(uid)) return false;
        return true;
    };
    // A state of -1 means that no record exists and 2 that it timed out, so both are excluded. The
    // TOD entries must be valid as well, otherwise the pause would have nothing to preserve.
    ASSERT_TRUE(runUntil([&] { return server.nodeState(nodeIp) >= 0 && server.nodeState(nodeIp) != 2 && allTodValid(); },
                         std::chrono::seconds(10), bothStep));

    clock.pause();
    const int64_t frozenWall = clock.getCurrentTimeInMicroseconds();  // the wall clock as the pause began
    const int64_t frozenMonotonic = clock.getMonotonicTimeInMicroseconds();
    constexpr auto kPause = std::chrono::milliseconds(2000);  // longer than both timeouts
    // The condition is never true, so the server runs for the full two seconds. The result is of
    // no interest.
    runUntil([] { return false; }, kPause, serverStep);
    // Only the monotonic time stands still; the wall clock, for time stamps, stays true.
    constexpr int64_t kPauseUs = std::chrono::duration_cast<std::chrono::microseconds>(kPause).count();
    EXPECT_GE(clock.getCurrentTimeInMicroseconds() - frozenWall, kPauseUs);
    // Exact equality: even a small advance over the 2,000,000 microseconds of the pause would show
    // that the clock was slowed and not stopped.
    EXPECT_EQ(clock.getMonotonicTimeInMicroseconds(), frozenMonotonic);
    EXPECT_NE(server.nodeState(nodeIp), 2) << "the node timed out during the pause";
    EXPECT_TRUE(allTodValid()) << "the TOD timed out during the pause";

    clock.resume();
    const int64_t resumedMonotonic = clock.getMonotonicTimeInMicroseconds();
    EXPECT_GE(resumedMonotonic, frozenMonotonic);
    // Resumed where it stopped: a jump over the pause would be the whole pause.
    constexpr int64_t kJump = std::chrono::duration_cast<std::chrono::microseconds>(kPause).count() / 2;
    // The limit is half the pause, 1,000,000 microseconds. It leaves room for a slow machine
    // between the two readings and still catches a jump over the whole pause.
    EXPECT_LT(resumedMonotonic - frozenMonotonic, kJump) << "the clock jumped over the pause";
    EXPECT_GE(clock.getCurrentTimeInMicroseconds() - frozenWall, kPauseUs);
    EXPECT_TRUE(allTodValid());
    // With both sides running again the node can answer polls, and the controller must keep it
    // beyond the moment of resuming.
    runUntil([] { return false; }, std::chrono::milliseconds(200), bothStep);
    EXPECT_NE(server.nodeState(nodeIp), 2);

    // The same silence without a pause: the node times out.
    EXPECT_TRUE(runUntil([&] { return server.nodeState(nodeIp) == 2; },
                         korvtest::endsByDeadline(std::chrono::milliseconds(700)), serverStep));
}

}  // namespace
