// The controller manager: ArtPoll scheduling, modes, the socket, relationships, and whole datagram paths.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ArtNetControllerFixture.h"
#include "foundation/OwnIdentity.h"

using namespace artnetctl;
using namespace std::chrono_literals;

namespace {

// Drives an Art-Net controller manager with a manual clock and delivered datagrams, then checks
// what it sent, recorded or logged. advance() moves the clock before it runs one tick under the
// tick mutex, so that tick already sees the new time. polls() returns what the fixture's socket
// has sent so far, so expected counts add up within a test. Mode changes on the fixture's
// controller hold the tick mutex too. Tests that need other settings build a second manager with
// its own socket manager, and the last one uses a socket with a real receive thread.
class ControllerTest : public ControllerFixture {
protected:
    std::vector<artnettest::FakeUdpSocket::Sent> polls() { return socket->sentWithOpCode(artnet::OpPoll); }
    void advance(std::chrono::microseconds step) {
        time.advance(step);
        std::lock_guard guard(tick);
        controller.tick();
    }
};

TEST_F(ControllerTest, FirstPollAtOnceToTheBroadcastAddressThenEveryInterval) {
    advance(0ms);
    auto sent = polls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ip, ip("10.0.0.255"));
    EXPECT_EQ(sent[0].port, artnet::kPort);
    ASSERT_EQ(sent[0].data.size(), 22u);
    EXPECT_EQ(sent[0].data[12], 0) << "Flags";
    EXPECT_EQ(sent[0].data[13], 0xF0) << "DiagPriority";
    EXPECT_EQ(artnet::readBe16(&sent[0].data[18]), OwnIdentity::kEstaManufacturerId);
    // One millisecond short of the interval: 2899 ms after the first poll nothing new is sent, and
    // the next 1 ms completes 2900 ms and brings the second.
    advance(2899ms);
    EXPECT_EQ(polls().size(), 1u);
    advance(1ms);
    EXPECT_EQ(polls().size(), 2u);
}

TEST_F(ControllerTest, WithoutBroadcastAddressEveryLinkIsPolled) {
    links.addLink("192.168.5.10", "255.255.255.0");
    ArtNetDeviceInfo info = controllerInfo();
    info.networkBroadcastIp = IPv4{};
    ArtNetDeviceInfoManager localNode(info);
    NXSocketManager otherSockets(factory, NXSocketManager::kRawSocketMode);
    ArtNetControllerManager other(localNode, time, otherSockets);
    other.init();
    // The factory is shared with the fixture, so last() has to be read after other.init() to get
    // this manager's socket.
    artnettest::FakeUdpSocket* otherSocket = factory.last();
    // The clock is moved directly because advance() would tick the fixture's controller instead of
    // this one.
    time.advance(2900ms);
    other.tick();
    std::set<IPv4> destinations;
    for (const auto& packet : otherSocket->sentWithOpCode(artnet::OpPoll)) destinations.insert(packet.ip);
    EXPECT_EQ(destinations, (std::set<IPv4>{ip("10.0.0.255"), ip("192.168.5.255")}));
}

TEST_F(ControllerTest, ModesControlPollingAndTheSocket) {
    advance(1000ms);
    ASSERT_EQ(polls().size(), 1u) << "the poll at start";
    {
        std::lock_guard guard(tick);
        controller.setMode(ProtocolMode::Passive);
    }
    EXPECT_EQ(controller.artPollId(), -1);
    advance(5000ms);
    EXPECT_EQ(polls().size(), 1u) << "passive: no ArtPoll";
    EXPECT_TRUE(socket->isOpen());

    {
        std::lock_guard guard(tick);
        controller.setMode(ProtocolMode::Active);
        // The id stands for the running poll schedule. An equal id after the repeated setMode()
        // shows that the schedule was kept, not cancelled and started again.
        const int id = controller.artPollId();
        controller.setMode(ProtocolMode::Active);  // no change, not even of the phase
        EXPECT_EQ(controller.artPollId(), id);
    }
    advance(0ms);
    EXPECT_EQ(polls().size(), 2u) << "first poll at once after re-activation";
    advance(2899ms);
    EXPECT_EQ(polls().size(), 2u);
    advance(1ms);
    EXPECT_EQ(polls().size(), 3u);

    {
        std::lock_guard guard(tick);
        controller.setMode(ProtocolMode::Disabled);
    }
    EXPECT_FALSE(socket->isOpen());
    EXPECT_EQ(sockets.socketForPort(artnet::kPort), nullptr);
    {
        std::lock_guard guard(tick);
        controller.setMode(ProtocolMode::Active);
    }
    // Re-activation has to register a socket for the port again and attach the receive callback.
    // The check asks the factory for its last socket, since the fixture's pointer was taken in
    // SetUp(), before the close.
    ASSERT_NE(sockets.socketForPort(artnet::kPort), nullptr);
    EXPECT_TRUE(factory.last()->hasCallback());
}

TEST_F(ControllerTest, PollingSwitchedOffByConfiguration) {
    ConfigGuard config(R"({"protocols":{"artnet":{"artpoll":{"enabled":false}}}})");
    CapturedLog log;
    ArtNetDeviceInfoManager localNode(controllerInfo());
    NXSocketManager otherSockets(factory, NXSocketManager::kRawSocketMode);
    ArtNetControllerManager other(localNode, time, otherSockets);
    EXPECT_EQ(other.artPollId(), -1);
    other.setMode(ProtocolMode::Passive);
    other.setMode(ProtocolMode::Active);
    // Three lines in total over construction and the two mode changes; init() is not called here.
    // The log capture therefore has to exist before the manager does, and so does the
    // configuration.
    EXPECT_EQ(countLines(log.lines(), "ArtPoll disabled by configuration"), 3u);
}

TEST_F(ControllerTest, PassiveNodesDoNotExpire) {
    reply({.ip = "10.0.0.20"});
    {
        std::lock_guard guard(tick);
        controller.setMode(ProtocolMode::Passive);
    }
    advance(60s);
    controller.removeTimeoutedDevices(time.getMonotonicTime());
    auto* record = controller.getRemoteDeviceManager().getRemoteDevice(ArtNetDeviceIdentifier(ip("10.0.0.20")));
    EXPECT_EQ(record->info.state, 1);
    {
        std::lock_guard guard(tick);
        controller.setMode(ProtocolMode::Active);
    }
    advance(1ms);
    // The silence during passive mode still counts once the controller is active: the last reply
    // is 60.001 s old, so the first active tick marks the node. The record is kept and only its
    // state changes, which is why the pointer is still usable.
    EXPECT_EQ(record->info.state, 2);
}

TEST_F(ControllerTest, RelationshipsName) {
    auto& remote = controller.getRemoteDeviceManager();
    // Held to the end of the test, so getDeviceRelationships() has to work while its caller
    // already owns this mutex.
    std::lock_guard records(remote.getDeviceMapMutex());
    ArtNetTodAdvertiser advertiser;
    advertiser.ip = ip("192.168.1.20");
    advertiser.bindIndex = 1;
    advertiser.port = 1;
    remote.getTodManager().registerNodeResponder(RdmUid(4660, 66), advertiser);
    ArtNetTodManager::PendingTodSequence withdrawn;  // an entry without route is skipped
    withdrawn.identity = {ip("192.168.1.21"), 1, 1};
    withdrawn.uids = {RdmUid(4660, 67)};
    remote.getTodManager().commitSnapshot(withdrawn);
    withdrawn.uids.clear();
    remote.getTodManager().commitSnapshot(withdrawn);

    const auto relationships = controller.getDeviceRelationships();
    ASSERT_EQ(relationships.size(), 1u);
    EXPECT_EQ(relationships[0].parentProtocol, "ArtNet");
    EXPECT_EQ(relationships[0].parentId, "3232235796:1");
    EXPECT_EQ(relationships[0].childProtocol, "RDM");
    EXPECT_EQ(relationships[0].childId, "4660:66");
    EXPECT_EQ(relationships[0].kind, DeviceRelationType::ParentChild);
    EXPECT_EQ(controller.protocolId(), ProtocolManagerId::ArtNet);
    EXPECT_EQ(controller.getProtocolName(), "ArtNet");
    EXPECT_FALSE(controller.canProvideChildrenFor("ArtNet", "x"));
}

TEST_F(ControllerTest, WholePathFromRepliesToChildren) {
    // Our own reply (one of the host's addresses) is not a node.
    reply({.ip = "10.0.0.1"});
    EXPECT_EQ(controller.getRemoteDeviceManager().remoteDeviceCount(), 0u);

    // An OLA-like node: one page with bind index 0 and four ports, a 250-UID TOD on port 2 in blocks of
    // 200 and 50, the last one in an over-long datagram.
    reply({.ip = "10.0.0.30", .bindIndex = 0, .swOut = {1, 2, 3, 4}});
    const auto sentRequests = socket->sentWithOpCode(artnet::OpTodRequest);
    (void)sentRequests;
    const auto uids = uidRange(0x7a70, 0x100, 250);
    CapturedLog log;
    tod("10.0.0.30", {.bindIndex = 0, .port = 2, .address = 2, .uidTotal = 250, .blockCount = 0,
                      .uids = {uids.begin(), uids.begin() + 200}});
    // This datagram has 28 + 50*6 + 1200 = 1528 bytes. The UID count in its header, 50, limits
    // what is read, so the zero bytes at the end must not turn into UIDs.
    tod("10.0.0.30", {.bindIndex = 0, .port = 2, .address = 2, .uidTotal = 250, .blockCount = 1,
                      .uids = {uids.begin() + 200, uids.end()}, .trailingBytes = 1200});
    UnifiedDevice* ola = node("10.0.0.30");
    ASSERT_NE(ola, nullptr);
    // Ports count from 1 in the datagram and from 0 in the device tree, so port 2 of the TOD is
    // port 1 here.
    EXPECT_EQ(childrenAt(ola, 1).size(), 250u);
    // 250 responders plus the node itself; the root device is not counted.
    EXPECT_EQ(udm.getDeviceCount(), 251u);

    // A TodNak and a block out of order change nothing.
    tod("10.0.0.30", {.bindIndex = 0, .port = 2, .address = 2, .commandResponse = 0xFF});
    tod("10.0.0.30", {.bindIndex = 0, .port = 2, .address = 2, .uidTotal = 250, .blockCount = 1,
                      .uids = {uids.begin() + 200, uids.end()}});
    EXPECT_EQ(childrenAt(ola, 1).size(), 250u);
    EXPECT_EQ(countLines(log.lines(), "ArtTodData TodNak from 10.0.0.30 bindIndex=0 port=2"), 1u);
    // The capture began before the first transfer, so a count of one also shows that block 1 was
    // accepted silently there. The repeat is refused because the completed transfer left no
    // sequence open for it to continue.
    EXPECT_EQ(countLines(log.lines(), "Ignoring ArtTodData block without block zero from 10.0.0.30 block=1"), 1u);

    // The node falls silent: state 2 at the timeout, its routes go at the same pass.
    advance(16001ms);
    auto* record = controller.getRemoteDeviceManager().getRemoteDevice(ArtNetDeviceIdentifier(ip("10.0.0.30")));
    EXPECT_EQ(record->info.state, 2);
    // The loss carries over to the RDM store: a responder reached through the silent node gets
    // state 2 as well.
    EXPECT_EQ(rdm.getRemoteDevice(uids.front())->state, 2);
    EXPECT_EQ(childrenAt(ola, 1).size(), 250u) << "the devices keep their place";
}

// A socket whose datagrams arrive on a receive thread of its own and whose close() joins that thread, as
// the real sockets do.
class ThreadedSocket : public NXUdpSocket {
public:
    // Joins before the members go away: destroying a std::thread that is still joinable ends the
    // program, and the thread uses this object.
    ~ThreadedSocket() override { close(); }
    void open(uint16_t) override {}
    void close() override {
        if (receiver_.joinable()) receiver_.join();
    }
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override { return true; }
    void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}

    // Needs a close() between two calls, because assigning to a thread that is still joinable
    // terminates. The bytes are copied into the thread, so the caller's buffer may go.
    void receiveOnThread(std::vector<uint8_t> bytes, IPv4 source, NXNetworkLinkInterface* link) {
        receiver_ = std::thread([this, bytes, source, link] {
            ConnectionInfo info;
            info.sourceIp = source;
            info.link = link;
            if (callback_) callback_(info, bytes);
            // Set only after the callback has returned, so false means the datagram has not been
            // fully handled yet.
            done = true;
        });
    }
    std::atomic<bool> done{false};

private:
    std::thread receiver_;
};

class ThreadedSocketFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        sockets.push_back(std::make_unique<ThreadedSocket>());
        return *sockets.back();
    }
    // Held by pointer so that references handed out by createSocket() stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<ThreadedSocket>> sockets;
};

TEST_F(ControllerTest, ClosingTheSocketUnderTheTickMutexDoesNotWaitForTheReceiver) {
    ThreadedSocketFactory threadedFactory;
    NXSocketManager threadedSockets(threadedFactory, NXSocketManager::kRawSocketMode);
    ArtNetDeviceInfoManager localNode(controllerInfo());
    ArtNetControllerManager other(localNode, time, threadedSockets);
    other.setTickMutex(&tick);
    other.init();
    ThreadedSocket* threaded = threadedFactory.sockets.back().get();

    // Taken before the datagram is started, so its handler cannot get through first, and held
    // until the end of the test. setMode() thus runs on another thread while this one keeps the
    // mutex on its behalf.
    std::unique_lock guard(tick);
    threaded->receiveOnThread(bytesOf(pollReply({.ip = "10.0.0.20"})), ip("10.0.0.20"), link);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(threaded->done.load()) << "the receive thread waits for the tick mutex";
    auto disabling = std::async(std::launch::async, [&] { other.setMode(ProtocolMode::Disabled); });
    if (disabling.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "closing the socket waits for the receive thread, which waits for the tick mutex";
        // Returning is no way out here: the destructor of a std::async future waits for its task,
        // which would be stuck in close(), so the test would hang instead of failing.
        std::abort();
    }
    // close() joins the receive thread, so once setMode() is done the callback must have returned,
    // although the tick mutex was never released.
    EXPECT_TRUE(threaded->done.load());
    EXPECT_EQ(other.getRemoteDeviceManager().remoteDeviceCount(), 0u) << "dropped while closing";
}

}  // namespace
