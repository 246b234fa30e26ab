// The registry of remote nodes and the controller-side reply handlers: intake, TOD timing, timeouts,
// source-only devices, ArtIpProgReply and IP moves.
#include <gtest/gtest.h>

#include <set>

#include "ArtNetControllerTestSupport.h"
#include "ArtNetTestSupport.h"
#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetReplyHandlers.h"
#include "artnet/ArtNetScheduler.h"
#include "artnet/IStatisticsReporter.h"

using namespace artnetctl;
using artnettest::FakeLinkManager;
using artnettest::FakeSocketFactory;
using artnettest::FakeUdpSocket;
using namespace std::chrono_literals;

namespace {

// Runs the device manager with the scheduler on fake links, sockets and a manual clock. reply()
// feeds an ArtPollReply straight into the manager, which queues its TOD packets in the scheduler;
// flush() sends what is due and returns what reached the fake socket. Time moves only through
// time.advance(), so each test fixes the exact moments at which requests and timeouts fall due.
class RemoteDeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        link = links.addLink("10.0.0.1", "255.255.255.0");
        sockets.openUdpSocket(artnet::kPort);
        // last() is read after the socket has been opened, since it hands back the fake created by
        // that call.
        socket = factory.last();
        remote.setScheduler(&scheduler);
        remote.setTimeInterface(&time);
        remote.setRemoteDeviceUpdatedCallback(
            [this](const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo&) { updated.push_back(key.ip); });
        remote.setArtPollReplyCallback([this](const ArtPollReplyMembers&) { ++pollReplyCallbacks; });
    }

    // The source defaults to the address in the packet. Passing another one makes the UDP source
    // and the reply's IP field disagree.
    void reply(const PageSpec& spec, const char* source = nullptr) {
        ArtNetConnectionInfo connection;
        connection.sourceIp = ip(source ? source : spec.ip);
        connection.link = link;
        // The members live only for this call; later checks read the manager's record, not this
        // packet.
        const ArtPollReplyMembers members = pollReply(spec);
        remote.handleArtPollReply(&members, connection);
    }
    // Sends what is due and returns it.
    std::vector<FakeUdpSocket::Sent> flush() {
        // Cleared first, so that the result holds this round's packets and none from an earlier
        // flush.
        socket->clearSent();
        scheduler.checkAndSend();
        return socket->sent();
    }
    // Null when no record has this address, which the tests also use to check that a key is gone.
    ArtNetRemoteDeviceInfo* record(const char* address) { return remote.getRemoteDevice(ArtNetDeviceIdentifier(ip(address))); }

    // Starts at 0: "never sent" must not be read as "sent at time 0".
    NXManualSystemTime time{0, 0};
    FakeLinkManager links;
    NXNetworkLinkInterface* link = nullptr;
    FakeSocketFactory factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    FakeUdpSocket* socket = nullptr;
    // Built from time and sockets, so it has to be declared after both.
    ArtNetScheduler scheduler{time, &sockets};
    // Declared after the scheduler and clock it is given, so it is destroyed before them.
    ArtNetRemoteDeviceManager remote;
    std::vector<IPv4> updated;
    int pollReplyCallbacks = 0;
};

TEST_F(RemoteDeviceManagerTest, RepliesFromThisHostCreateNothing) {
    remote.initializeLocalDevice(pollReply({.ip = "10.0.0.7"}), [] {
        ArtNetConnectionInfo connection;
        connection.sourceIp = ip("10.0.0.8");
        return connection;
    }());
    struct Case {
        const char* source;
        const char* field;
    };
    for (const Case& c : std::vector<Case>{{"0.0.0.0", "10.0.0.50"},
                                           {"127.0.0.1", "10.0.0.50"},
                                           {"10.0.0.1", "10.0.0.50"},  // the arrival link, a host link
                                           {"10.0.0.8", "10.0.0.50"},  // the local device's source
                                           {"10.0.0.7", "10.0.0.50"},  // the local device's reply IP
                                           {"10.0.0.50", "10.0.0.1"},  // IP field is the host
                                           {"10.0.0.50", "127.0.0.5"}}) {
        SCOPED_TRACE(std::string(c.source) + " / " + c.field);
        // In the first five cases the source gives the reply away, in the last two the IP field
        // does, so neither check can stand in for the other.
        reply({.ip = c.field}, c.source);
    }
    EXPECT_EQ(remote.remoteDeviceCount(), 0u);
    EXPECT_TRUE(updated.empty());
    EXPECT_EQ(pollReplyCallbacks, 0);
    // An ignored reply must not leave a TOD request behind either, as it would go out with the
    // next send.
    EXPECT_TRUE(scheduler.snapshotQueue().empty());
}

TEST_F(RemoteDeviceManagerTest, TodRequestThenControlOnTheirOwnTimes) {
    reply({});
    auto sent = flush();
    ASSERT_EQ(sent.size(), 1u) << "first RDM-capable reply at monotonic time 0 asks for the TOD";
    EXPECT_EQ(sent[0].opCode(), artnet::OpTodRequest);
    EXPECT_EQ(sent[0].ip, ip("10.0.0.20"));
    EXPECT_EQ(sent[0].link, link);
    EXPECT_EQ(sent[0].data.size(), 56u);
    EXPECT_EQ(sent[0].data[23], 1) << "AdCount";
    EXPECT_EQ(sent[0].data[24], 0x01) << "address of SwOut 1";

    // At 2.9 s the next request is not due, so this reply triggers the TodControl pair. The flush
    // must go out before the IncOn, which turns incremental discovery back on.
    time.advance(2900ms);
    reply({});
    sent = flush();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].opCode(), artnet::OpTodControl);
    EXPECT_EQ(sent[0].data[22], uint8_t(ArtTodControlCommand::AtcFlush));
    EXPECT_EQ(sent[1].data[22], uint8_t(ArtTodControlCommand::AtcIncOn));
    EXPECT_EQ(sent[0].data.size(), 24u);

    // 5.8 s: the request was sent at 0 and the control at 2.9 s, and neither interval has run out.
    time.advance(2900ms);
    reply({});
    EXPECT_TRUE(flush().empty()) << "one flush per 180 s, and only between requests";

    // 35.8 s: more than 30 s have passed since the request at 0, but the control sent at 2.9 s
    // blocks another until its 180 s are over.
    time.advance(30s);
    reply({});
    sent = flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opCode(), artnet::OpTodRequest);
    // The times are in microseconds: 2.9 + 2.9 + 30 s is 35'800'000. They are optionals, which
    // keeps a packet sent at time 0 apart from one never sent.
    EXPECT_EQ(*record("10.0.0.20")->lastTodRequestTime, 35'800'000);
    EXPECT_EQ(*record("10.0.0.20")->lastTodControlTime, 2'900'000);
}

TEST_F(RemoteDeviceManagerTest, TodPacketsFollowThePages) {
    reply({.ip = "10.0.0.30", .rdm = false});
    EXPECT_TRUE(flush().empty()) << "no RDM capability, no TOD";

    // NumPorts 0 and 5 are outside 1-4: those pages get nothing, one info line per attempt.
    reply({.ip = "10.0.0.31", .bindIndex = 1, .swOut = {}, .numPorts = 0});
    reply({.ip = "10.0.0.31", .bindIndex = 2, .swOut = {1, 2, 3, 4}, .numPorts = 5});
    reply({.ip = "10.0.0.31", .bindIndex = 3, .subNet = 2, .swOut = {5}});
    // Drops the requests that the intake itself queued, so that the counts below belong to the
    // explicit calls.
    flush();
    // Capturing starts after the intake, whose own refusals would otherwise be counted too.
    CapturedLog log;
    remote.sendTodRequest(ArtNetDeviceIdentifier(ip("10.0.0.31")));
    auto sent = flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data[23], 1);
    // Sub-Net 2 in the high nibble and SwOut 5 in the low one give 0x25, from page 3, the one page
    // with a valid port count.
    EXPECT_EQ(sent[0].data[24], 0x25);
    EXPECT_EQ(countLines(log.lines(), "Refusing to send ArtTodRequest to Device with Number of ports outside of spec: 0"), 1u);
    EXPECT_EQ(countLines(log.lines(), "Refusing to send ArtTodRequest to Device with Number of ports outside of spec: 5"), 1u);
    remote.sendTodControl(ArtNetDeviceIdentifier(ip("10.0.0.31")));
    // One usable address gives one flush and one IncOn.
    EXPECT_EQ(flush().size(), 2u);
    EXPECT_EQ(countLines(log.lines(), "Refusing to send ArtTodControl to Device with Number of ports outside of spec"), 2u);

    // Two pages with the same net and address: one address, one flush pair; two nets: two requests.
    reply({.ip = "10.0.0.32", .bindIndex = 1, .swOut = {3}});
    // This page repeats net 0, address 3 of the page before, and the request must not list it
    // twice.
    reply({.ip = "10.0.0.32", .bindIndex = 2, .swOut = {3}});
    reply({.ip = "10.0.0.32", .bindIndex = 3, .net = 4, .swOut = {3, 4}});
    flush();
    remote.sendTodRequest(ArtNetDeviceIdentifier(ip("10.0.0.32")));
    sent = flush();
    // ArtTodRequest has a single Net field, so nets 0 and 4 need a packet each: one address in the
    // first, 3 and 4 in the second.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data[21], 0);
    EXPECT_EQ(sent[0].data[23], 1);
    EXPECT_EQ(sent[1].data[21], 4);
    EXPECT_EQ(sent[1].data[23], 2);
    remote.sendTodControl(ArtNetDeviceIdentifier(ip("10.0.0.32")));
    // The pairs are (0, 3), (4, 3) and (4, 4). ArtTodControl carries one address, hence 3 * 2
    // packets.
    EXPECT_EQ(flush().size(), 6u) << "three (net, address) pairs, flush and IncOn each";
}

// Five pages answering one poll back to back: each page's ports are asked for as the page comes in, not
// at the next request round; the same pages again ask for nothing new.
TEST_F(RemoteDeviceManagerTest, EveryPageOfOnePollHasItsTodAskedAtOnce) {
    // Page n uses Sub-Net n on net 3, which makes all 20 port addresses distinct. A page skipped
    // during intake would leave a gap of four in the set.
    auto pages = [&] {
        for (uint8_t page = 1; page <= 5; ++page)
            reply({.ip = "10.0.0.50", .bindIndex = page, .net = 3, .subNet = uint8_t(page), .swOut = {0, 1, 2, 3}});
    };
    pages();
    // A set of (net, address) pairs is compared, so the test does not depend on how the addresses
    // are spread over packets.
    std::set<std::pair<int, int>> asked;
    for (const auto& packet : flush()) {
        ASSERT_EQ(packet.opCode(), artnet::OpTodRequest);
        for (int i = 0; i < packet.data[23]; ++i) asked.insert({packet.data[21], packet.data[24 + i]});
    }
    std::set<std::pair<int, int>> all;
    for (int page = 1; page <= 5; ++page)
        for (int port = 0; port < 4; ++port) all.insert({3, page << 4 | port});
    EXPECT_EQ(asked, all);

    time.advance(2900ms);
    pages();
    // TodControl packets may be due by now, so the test rules out requests rather than all
    // traffic.
    for (const auto& packet : flush()) EXPECT_NE(packet.opCode(), artnet::OpTodRequest);
}

TEST_F(RemoteDeviceManagerTest, BindIndexZeroIsAPageOfItsOwn) {
    reply({.ip = "10.0.0.40", .bindIndex = 0, .swOut = {1, 2, 3, 4}});
    ArtNetRemoteDeviceInfo* node = record("10.0.0.40");
    ASSERT_NE(node, nullptr);
    // Index 0 is stored as received and not folded into page 1; otherwise a node that sends both
    // could overwrite one page with the other.
    EXPECT_NE(node->info.findPage(0), nullptr);
    EXPECT_EQ(node->info.findPage(1), nullptr);
    auto sent = flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data[23], 4);
}

TEST_F(RemoteDeviceManagerTest, SilentNodeTimesOutOnceAndRevives) {
    reply({});
    CapturedLog log;
    // The limit itself still counts as alive: at exactly 16 s the state stays 1, and 1 ms later it
    // becomes 2.
    time.advance(16s);
    remote.checkDevicesForTimeouts(time.getMonotonicTime());
    EXPECT_EQ(record("10.0.0.20")->info.state, 1);
    time.advance(1ms);
    remote.checkDevicesForTimeouts(time.getMonotonicTime());
    // A later check finds the node already in state 2 and must not log the timeout again.
    time.advance(5s);
    remote.checkDevicesForTimeouts(time.getMonotonicTime());
    EXPECT_EQ(record("10.0.0.20")->info.state, 2);
    EXPECT_EQ(countLines(log.lines(), "ArtNet device 10.0.0.20 (Node) timed out"), 1u);
    // One new reply is enough to bring the same record back to state 1.
    reply({});
    EXPECT_EQ(record("10.0.0.20")->info.state, 1);
}

// The timeouts are read from the configuration once per document: each new document counts from then on.
TEST_F(RemoteDeviceManagerTest, TimeoutsFollowTheConfigurationAsItChanges) {
    reply({});
    const int64_t seen = record("10.0.0.20")->info.lastSeen;
    // An absent timeout and a timeout of 0 both give the default of 16000 ms; 0 does not mean that
    // nodes expire at once.
    const struct {
        const char* json;
        int64_t timeoutMs;
    } documents[] = {{"{}", 16000},
                     {R"({"protocols":{"artnet":{"timeout_ms":5000}}})", 5000},
                     {R"({"protocols":{"artnet":{"timeout_ms":0}}})", 16000},
                     {R"({"protocols":{"artnet":{"timeout_ms":9000}}})", 9000}};
    for (const auto& document : documents) {
        const ConfigGuard config(document.json);
        // The extra microsecond follows from the limit being inclusive: with 5000 ms the node is
        // still alive at seen + 5'000'000 and due at seen + 5'000'001.
        EXPECT_EQ(remote.nextTimeoutDue(), seen + document.timeoutMs * 1000 + 1) << document.json;
        // Asked twice per document, so that the value read on the first call and the one kept for
        // later calls are both checked.
        EXPECT_EQ(remote.nextTimeoutDue(), seen + document.timeoutMs * 1000 + 1) << document.json;
    }
    const ConfigGuard config(R"({"protocols":{"artnet":{"timeout_ms":5000}}})");
    // The node was last seen at time 0, so 5001 ms is past this document's 5000 ms but far below
    // the default; the changed value must reach the check itself, not just nextTimeoutDue().
    time.advance(5001ms);
    remote.checkDevicesForTimeouts(time.getMonotonicTime());
    EXPECT_EQ(record("10.0.0.20")->info.state, 2);
}

TEST_F(RemoteDeviceManagerTest, SourceOnlyDevices) {
    ArtNetConnectionInfo connection;
    connection.sourceIp = ip("10.0.0.60");
    connection.link = link;
    remote.observeSourceOnlyArtNetDevice(ip("10.0.0.60"), connection, "no poll answer");
    remote.observeSourceOnlyArtNetDevice(ip("10.0.0.1"), connection, "local");
    remote.observeSourceOnlyArtNetDevice(ip("0.0.0.0"), connection, "none");
    ASSERT_EQ(remote.remoteDeviceCount(), 1u);
    ArtNetRemoteDeviceInfo* source = record("10.0.0.60");
    EXPECT_TRUE(source->sourceOnly);
    EXPECT_EQ(source->sourceOnlyReason, "no poll answer");
    // A source that never answered a poll starts in state 2, so the timeout check further down has
    // no change to report.
    EXPECT_EQ(source->info.state, 2);
    EXPECT_EQ(source->info.style, 1);
    EXPECT_EQ(source->info.shortNameText(), "Art-Net Source");
    EXPECT_EQ(source->info.longNameText(), "Art-Net Source");

    CapturedLog log;
    time.advance(60s);
    remote.checkDevicesForTimeouts(time.getMonotonicTime());
    EXPECT_EQ(countLines(log.lines(), "timed out"), 0u) << "already state 2";

    // A real poll reply turns the existing record into a node in place; the pointer taken earlier
    // still refers to it.
    reply({.ip = "10.0.0.60", .shortName = "Real node"});
    EXPECT_FALSE(source->sourceOnly);
    EXPECT_TRUE(source->sourceOnlyReason.empty());
    EXPECT_EQ(source->info.state, 1);
    // The change goes one way: once a node has answered, a further source-only observation must
    // not reset its flag.
    remote.observeSourceOnlyArtNetDevice(ip("10.0.0.60"), connection, "again");
    EXPECT_FALSE(source->sourceOnly) << "a node that answered stays a node";
}

// A known source-only record is refreshed in place by each further ArtDmx; the mapping runs when the
// record is new or changes.
TEST_F(RemoteDeviceManagerTest, EachArtDmxOfAKnownSourceOnlyRefreshesItsRecord) {
    ArtNetConnectionInfo connection;
    connection.sourceIp = ip("10.0.0.63");
    connection.link = link;
    // 1000 frames at 25 ms cover 25 s, longer than the default timeout, with one update callback
    // for the first frame.
    for (int i = 0; i < 1000; ++i) {
        remote.observeSourceOnlyArtNetDevice(ip("10.0.0.63"), connection, "no poll answer");
        time.advance(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(updated, std::vector<IPv4>{ip("10.0.0.63")});
    // The loop advances the clock once more after the last frame, so lastSeen lies 25 ms, or
    // 25'000 µs, behind the current time.
    EXPECT_EQ(record("10.0.0.63")->info.lastSeen, time.getMonotonicTimeInMicroseconds() - 25'000);
    // A different reason counts as a change to the record and runs the callback a second time.
    remote.observeSourceOnlyArtNetDevice(ip("10.0.0.63"), connection, "another reason");
    EXPECT_EQ(updated.size(), 2u);
    EXPECT_EQ(record("10.0.0.63")->sourceOnlyReason, "another reason");
}

TEST_F(RemoteDeviceManagerTest, ResetInProgressIgnoresEveryIntake) {
    // While this flag is true, poll replies, source-only sightings and ArtIpProgReply must neither
    // create records nor reach callbacks, so that nothing repopulates the table during a reset.
    std::atomic<bool> reset{true};
    remote.setResetInProgressFlag(&reset);
    int ipProgCallbacks = 0;
    remote.setArtIpProgReplyCallback([&](const ArtIpProgReplyMembers&, IPv4) { ++ipProgCallbacks; });
    reply({});
    ArtNetConnectionInfo connection;
    connection.sourceIp = ip("10.0.0.61");
    remote.observeSourceOnlyArtNetDevice(ip("10.0.0.61"), connection, "x");
    // From here on this local hides the fixture's record() helper.
    const auto record = ArtIpProgReplyHandler::recordFrom(ipProgReply("10.0.0.62", "255.0.0.0", "0.0.0.0", false));
    remote.handleArtIpProgReply(&record, connection);
    EXPECT_EQ(remote.remoteDeviceCount(), 0u);
    EXPECT_EQ(pollReplyCallbacks, 0);
    EXPECT_EQ(ipProgCallbacks, 0);
}

TEST_F(RemoteDeviceManagerTest, ShortArtIpProgRepliesAreZeroFilled) {
    ArtIpProgReplyHandler handler(remote);
    ArtNetConnectionInfo connection;
    connection.sourceIp = ip("10.0.0.20");
    // 27 bytes are the minimum, as they reach just past the status byte at offset 26. The gateway
    // lies at 28 to 31.
    struct Case {
        size_t length;
        bool accepted;
        const char* gateway;
    };
    for (const Case& c : std::vector<Case>{{26, false, ""}, {27, true, "0.0.0.0"}, {30, true, "0.0.0.0"},
                                           {31, true, "0.0.0.0"}, {32, true, "10.0.0.254"}, {34, true, "10.0.0.254"}}) {
        SCOPED_TRACE(c.length);
        // The datagram sits at the end of a guard page of 0xEE bytes: nothing past it may be read.
        std::vector<uint8_t> buffer(64, 0xEE);
        const auto bytes = ipProgReply("10.0.0.20", "255.255.255.0", "10.0.0.254", true, c.length);
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        // The span ends at c.length although the buffer goes on, so a read beyond it would bring
        // 0xEE into the record and fail the zero check at the end.
        const std::span<const uint8_t> datagram(buffer.data(), c.length);
        CapturedLog log;
        ASSERT_EQ(handler.acceptsPacketLength(datagram, connection), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(countLines(log.lines(), "Truncated ArtIpProgReply from src=10.0.0.20 len=26 expected>=27"), 1u);
            // A refused datagram stops here: recordFrom() is called only after
            // acceptsPacketLength() has agreed.
            continue;
        }
        const ArtIpProgReplyMembers record = ArtIpProgReplyHandler::recordFrom(datagram);
        EXPECT_EQ(record.progIp(), ip("10.0.0.20"));
        EXPECT_EQ(record.status(), 0x40);
        EXPECT_EQ(record.progDg().toString(), c.gateway);
        for (size_t i = c.length; i < ArtIpProgReplyMembers::kSize; ++i) EXPECT_EQ(record.bytes[i], 0) << i;
    }
}

TEST_F(RemoteDeviceManagerTest, ArtIpProgReplyUpdatesAndMovesNodes) {
    // All callbacks write into one list, so the comparisons below check their order as well as
    // their content.
    std::vector<std::string> events;
    remote.setArtIpProgReplyCallback(
        [&](const ArtIpProgReplyMembers& r, IPv4 from) { events.push_back("reply " + r.progIp().toString() + " from " + from.toString()); });
    remote.setIpChangedCallback([&](IPv4 from, IPv4 to) { events.push_back("moved " + from.toString() + " -> " + to.toString()); });
    remote.setRemoteDeviceRemovingCallback([&](const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& r) {
        events.push_back("removing " + key.ip.toString() + " " + r.info.shortNameText());
    });
    ArtIpProgReplyHandler handler(remote);
    // The source address is passed apart from the bytes, because a node that has just moved
    // reports its new address while the manager still knows it by the old one.
    auto deliver = [&](const std::vector<uint8_t>& bytes, const char* from) {
        ArtNetConnectionInfo connection;
        connection.sourceIp = ip(from);
        ArtNetDeviceInfoManager unused;
        handler.handle(bytes, unused, connection, scheduler);
    };

    // No record: still reaches the callbacks.
    CapturedLog log;
    deliver(ipProgReply("10.0.0.70", "255.255.255.0", "10.0.0.254", false), "10.0.0.70");
    EXPECT_EQ(countLines(log.lines(), "Received ArtIpProgReply for 10.0.0.70 but no matching remote device exists"), 1u);
    EXPECT_EQ(events, std::vector<std::string>{"reply 10.0.0.70 from 10.0.0.70"});

    // Same address: the settings are stored.
    events.clear();
    reply({.ip = "10.0.0.20", .shortName = "Mover"});
    reply({.ip = "10.0.0.21", .shortName = "Occupant"});
    ArtNetRemoteDeviceInfo* mover = record("10.0.0.20");
    deliver(ipProgReply("10.0.0.20", "255.255.0.0", "10.0.0.254", true), "10.0.0.20");
    EXPECT_EQ(mover->info.networkMask, ip("255.255.0.0"));
    EXPECT_EQ(mover->info.networkBroadcastIp, ip("10.0.255.255"));
    EXPECT_EQ(mover->info.gatewayIpAddress, ip("10.0.0.254"));
    EXPECT_TRUE(mover->info.dhcpEnabled);

    // A move onto an occupied address: the occupant's record is released first, the mover keeps its
    // address in memory and is re-keyed.
    events.clear();
    deliver(ipProgReply("10.0.0.21", "255.255.255.0", "10.0.0.254", false), "10.0.0.20");
    // The removing callback comes first, while the occupant's record can still be read, here for
    // its name. The move follows, and the reply callback runs last, when the table already shows
    // the new state.
    EXPECT_EQ(events, (std::vector<std::string>{"removing 10.0.0.21 Occupant", "moved 10.0.0.20 -> 10.0.0.21",
                                                "reply 10.0.0.21 from 10.0.0.20"}));
    // The same pointer under the new key: code that holds the mover's record keeps a valid one
    // across the move.
    EXPECT_EQ(record("10.0.0.21"), mover);
    EXPECT_EQ(record("10.0.0.20"), nullptr);
    EXPECT_EQ(remote.remoteDeviceCount(), 1u);
    EXPECT_EQ(mover->info.networkIp, ip("10.0.0.21"));
    // This lookup goes from a record's info back to its key, so it fails if the move changes the
    // address but leaves the old key.
    ASSERT_TRUE(remote.findKeyOfDeviceInfo(&mover->info));
    EXPECT_EQ(remote.findKeyOfDeviceInfo(&mover->info)->ip, ip("10.0.0.21"));

    // A reply that reports 0.0.0.0 moves nothing.
    deliver(ipProgReply("0.0.0.0", "0.0.0.0", "0.0.0.0", false), "10.0.0.21");
    // An all-zero address would be a useless key, so the record stays under the one it has.
    EXPECT_EQ(record("10.0.0.21"), mover);
}

class CountingReporter : public IStatisticsReporter {
public:
    void recordDetectionSent(std::string_view) override {}
    // The comparison adds 1 for the protocol name "ArtNet" and 0 for any other, so a detection
    // reported under a different name fails the count.
    void recordDetectionReceived(std::string_view protocol) override { detections += protocol == "ArtNet"; }
    void recordUnicastSent(std::string_view, std::string_view) override {}
    void recordUnicastReceived(std::string_view, std::string_view) override {}
    int detections = 0;
};

TEST_F(RemoteDeviceManagerTest, PollReplyHandlerCountsEvenIgnoredReplies) {
    ArtPollReplyHandler handler(remote);
    CountingReporter reporter;
    handler.statisticsReporter = &reporter;
    ArtNetDeviceInfoManager unused;
    ArtNetConnectionInfo connection;
    connection.sourceIp = ip("10.0.0.1");  // this host
    // The handler counts the packet although the manager then discards it as coming from this
    // host: the statistics describe received traffic, not accepted nodes.
    handler.handle(bytesOf(pollReply({.ip = "10.0.0.1"})), unused, connection, scheduler);
    EXPECT_EQ(reporter.detections, 1);
    EXPECT_EQ(remote.remoteDeviceCount(), 0u);

    // Five bytes hold four characters and the terminating zero, so the name is cut to fit and
    // still ends as a C string.
    std::array<char, 5> name{};
    handler.getName(name);
    EXPECT_STREQ(name.data(), "ArtP");
    ArtIpProgReplyHandler ipHandler(remote);
    EXPECT_EQ(ipHandler.name(), "ArtIpProgReply");
}

}  // namespace

namespace {

// The node cap comes from the configuration ("protocols.artnet.max_nodes"): with two nodes allowed, the
// third and fourth are refused, with one warning.
TEST(RemoteDeviceManagerCaps, TheNodeTableCapIsConfigured) {
    // The guard comes before the manager, so the limit of 2 is in place from the start.
    ConfigGuard config(R"({"protocols":{"artnet":{"max_nodes":2}}})");
    NXManualSystemTime time{0, 0};
    // No scheduler is set here: poll replies are taken in without one.
    ArtNetRemoteDeviceManager remote;
    remote.setTimeInterface(&time);
    EXPECT_EQ(remote.maxRemoteDevices(), 2u);
    CapturedLog log;
    for (const char* address : {"10.0.0.20", "10.0.0.21", "10.0.0.22", "10.0.0.23"}) {
        ArtNetConnectionInfo connection;
        connection.sourceIp = ip(address);
        PageSpec spec;
        spec.ip = address;
        const ArtPollReplyMembers members = pollReply(spec);
        remote.handleArtPollReply(&members, connection);
    }
    EXPECT_EQ(remote.remoteDeviceCount(), 2u);
    EXPECT_EQ(countLines(log.lines(), "Art-Net node table full (2"), 1u) << "one warning until there is room again";
    // The two nodes that came first keep their places; a full table refuses newcomers and evicts
    // nobody.
    EXPECT_NE(remote.getRemoteDevice(ArtNetDeviceIdentifier(ip("10.0.0.21"))), nullptr);
    EXPECT_EQ(remote.getRemoteDevice(ArtNetDeviceIdentifier(ip("10.0.0.22"))), nullptr);
}

}  // namespace
