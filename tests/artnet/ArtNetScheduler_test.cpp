// The send queue: due order, per-destination pacing, recurring packets, limits and the monotonic clock.
#include <gtest/gtest.h>

#include <map>

#include "ArtNetTestSupport.h"
#include "artnet/ArtNetScheduler.h"
#include "artnet/IStatisticsReporter.h"

using namespace artnettest;
using namespace std::chrono_literals;

namespace {

// A message that ArtRdmMembers accepts, in its shortest form. It begins with the sub-start code,
// as Art-Net leaves out the RDM start code. The length field counts that start code but not the
// two checksum bytes, so 24 stands for 24 - 1 + 2 = 25 bytes here.
std::vector<uint8_t> rdmMessage() {
    std::vector<uint8_t> rdm(25, 0);
    rdm[0] = 0x01;
    rdm[1] = 24;
    return rdm;
}

// Writes down the sent events in call order as "detection:protocol" or "protocol:kind", so a test
// can compare the whole list at once. Received events are dropped.
class ArtNetSchedulerCountingReporter : public IStatisticsReporter {
public:
    void recordDetectionSent(std::string_view protocol) override { events.push_back("detection:" + std::string(protocol)); }
    void recordDetectionReceived(std::string_view) override {}
    void recordUnicastSent(std::string_view protocol, std::string_view kind) override {
        events.push_back(std::string(protocol) + ":" + std::string(kind));
    }
    void recordUnicastReceived(std::string_view, std::string_view) override {}
    std::vector<std::string> events;
};

class SchedulerTest : public ::testing::Test {
protected:
    // The pointer belongs to the socket opened here; a test that closes and reopens the port has
    // to ask the factory again.
    void SetUp() override {
        ASSERT_NE(sockets.openUdpSocket(artnet::kPort), nullptr);
        socket = factory.last();
    }
    // Sets an absolute time, not a step, and runs exactly one send pass. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    void at(std::chrono::microseconds when) {
        ASSERT_TRUE(time.setMonotonicTimeInMicroseconds(when.count()));
        scheduler.checkAndSend();
    }
    // The result is the due time granted, which pacing can make later than the one asked for, or
    // the reason for a refusal.
    ArtNetScheduler::Result queueRdm(uint64_t due, const char* to) {
        return scheduler.addDerivedPacketAt<ArtRdmMembers>(due, ip(to), nullptr, uint8_t(0), uint8_t(1), rdmMessage());
    }

    // A clock that starts at 0, as a freshly booted host's monotonic clock nearly does.
    NXManualSystemTime time{0, 0};
    // The declaration order matters: sockets uses the factory, and the scheduler uses the clock
    // and sockets, so each is built after what it needs and destroyed before it.
    FakeSocketFactory factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    ArtNetScheduler scheduler{time, &sockets};
    FakeUdpSocket* socket = nullptr;
};

TEST_F(SchedulerTest, SendsInDueOrderAndKeepsInsertionOrderForEqualDueTimes) {
    // The packets share the Art-Net ID, opcode 0x5200 with its low byte first and protocol version
    // 14. They differ in byte 12, which tells the test which one was sent.
    const uint8_t a[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x52, 0, 14, 1};
    const uint8_t b[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x52, 0, 14, 2};
    const uint8_t c[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x52, 0, 14, 3};
    // The packet due last is added first, so sending in plain insertion order would fail the
    // checks below.
    ASSERT_TRUE(scheduler.addPacketAt(2000, c, ip("10.0.0.3"), nullptr, false));
    ASSERT_TRUE(scheduler.addPacketAt(1000, a, ip("10.0.0.1"), nullptr, false));
    ASSERT_TRUE(scheduler.addPacketAt(1000, b, ip("10.0.0.2"), nullptr, false));
    at(999us);
    EXPECT_TRUE(socket->sent().empty());
    at(1000us);
    auto sent = socket->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data[12], 1);
    EXPECT_EQ(sent[1].data[12], 2);
    EXPECT_EQ(sent[0].port, artnet::kPort);
    at(2000us);
    ASSERT_EQ(socket->sent().size(), 3u);
    EXPECT_EQ(scheduler.queuedCount(), 0u);
}

TEST_F(SchedulerTest, FirstPacketOnAClockNearZeroIsNotHeldBack) {
    // Pacing has to be on for this test to mean anything: if "never sent" were kept as time 0, the
    // first packet would be pushed back to 15,000.
    scheduler.setMinimumPerIpDelay(15'000);
    const auto due = queueRdm(0, "10.0.0.9");
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, 0u);  // a due time of 0 is a real time, not "refused"
    EXPECT_FALSE(scheduler.lastSentTo(ip("10.0.0.9")));
    at(0us);
    EXPECT_EQ(socket->sent().size(), 1u);
    EXPECT_EQ(scheduler.lastSentTo(ip("10.0.0.9")), 0u);
}

TEST_F(SchedulerTest, PacingSpacesPacketsForOneDestinationOnly) {
    scheduler.setMinimumPerIpDelay(15'000);
    // Each further packet for the same address lands one gap after the one before it, at 115,000
    // and then 130,000, while the other address keeps 100,000.
    EXPECT_EQ(queueRdm(100'000, "10.0.0.1"), 100'000u);
    EXPECT_EQ(queueRdm(100'000, "10.0.0.1"), 115'000u);
    EXPECT_EQ(queueRdm(100'000, "10.0.0.1"), 130'000u);
    EXPECT_EQ(queueRdm(100'000, "10.0.0.2"), 100'000u);
    // Entries a full gap away on either side leave the due time alone.
    EXPECT_EQ(queueRdm(200'000, "10.0.0.1"), 200'000u);

    at(100ms);
    EXPECT_EQ(socket->sent().size(), 2u);
    // The last send to a destination holds the next one back as well.
    EXPECT_EQ(queueRdm(101'000, "10.0.0.2"), 115'000u);
}

TEST_F(SchedulerTest, OneShotIsMovedPastARecurringPacketToTheSameDestination) {
    scheduler.setMinimumPerIpDelay(15'000);
    const ArtPollMembers poll;
    auto id = scheduler.addRecurringBytes(100'000, std::span<const uint8_t>(poll.bytes.data(), poll.wireLength()),
                                          ip("10.0.0.1"), nullptr);
    ASSERT_TRUE(id);
    EXPECT_EQ(scheduler.nextRecurringDue(*id), 100'000u);
    // 95,000 is less than a gap before the recurring packet at 100,000, so the one-shot goes
    // behind it: 100,000 + 15,000 = 115,000. The recurring packet itself does not move.
    EXPECT_EQ(queueRdm(95'000, "10.0.0.1"), 115'000u);
    EXPECT_EQ(queueRdm(95'000, "10.0.0.2"), 95'000u);
}

TEST_F(SchedulerTest, RecurringPacketKeepsItsPhaseWhenAPassRunsLate) {
    auto id = scheduler.addRecurringPacket<ArtPollMembers>(2'900'000, ip("10.0.0.255"), ArtPollFlags(0),
                                                           DiagnosticPriority(0xF0), ArtPollIdentity(0x00FF7FF7));
    ASSERT_TRUE(id);
    at(2'899'999us);
    EXPECT_TRUE(socket->sent().empty());
    at(3'500'000us);  // late pass
    EXPECT_EQ(socket->sent().size(), 1u);
    // The next due time is counted from the planned 2,900,000, not from the late pass: 2 x
    // 2,900,000 = 5,800,000, where counting from the pass would give 6,400,000.
    EXPECT_EQ(scheduler.nextRecurringDue(*id), 5'800'000u);
    at(5'799'999us);
    EXPECT_EQ(socket->sent().size(), 1u);
    at(5'800'000us);
    EXPECT_EQ(socket->sent().size(), 2u);
    EXPECT_TRUE(scheduler.removeRecurringPacket(*id));
    at(9'000'000us);
    EXPECT_EQ(socket->sent().size(), 2u);
}

TEST_F(SchedulerTest, RecurringBroadcastGoesOutOncePerEnabledLink) {
    FakeLinkManager links;
    auto* first = links.addLink("10.1.0.5", "255.255.255.0");
    auto* second = links.addLink("10.2.0.5", "255.255.0.0");
    links.addLink("0.0.0.0", "255.255.255.255");         // broadcast address 0: skipped
    links.addLink("10.3.0.5", "255.255.255.0", false);  // disabled
    ArtNetSchedulerCountingReporter reporter;
    scheduler.setStatisticsReporter(&reporter);
    ASSERT_TRUE(scheduler.addRecurringPacket<ArtPollMembers>(1000, IPv4{}, ArtPollFlags(0), DiagnosticPriority(0xF0),
                                                             ArtPollIdentity(0)));
    at(1000us);
    const auto sent = socket->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ip, ip("10.1.0.255"));
    EXPECT_EQ(sent[0].link, first);
    EXPECT_EQ(sent[1].ip, ip("10.2.255.255"));
    EXPECT_EQ(sent[1].link, second);
    // Two datagrams went out, yet the poll is reported once, not once per link.
    EXPECT_EQ(reporter.events, std::vector<std::string>{"detection:ArtNet"});
}

TEST_F(SchedulerTest, EachDestinationHoldsAtMost100Packets) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(queueRdm(uint64_t(i), "10.0.0.1")) << i;
    const auto refused = queueRdm(5, "10.0.0.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ArtNetScheduleError::QueueFull);
    const uint8_t bytes[12] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0, 0x52, 0, 14};
    EXPECT_FALSE(scheduler.addPacketAt(0, bytes, ip("10.0.0.1"), nullptr, false));
    // A full destination leaves room for the others.
    EXPECT_TRUE(queueRdm(5, "10.0.0.2"));
    // The two refused packets left nothing behind: 100 for the full address plus 1 for the other
    // make 101.
    EXPECT_EQ(scheduler.queuedCountFor(ip("10.0.0.1")), 100u);
    EXPECT_EQ(scheduler.queuedCount(), 101u);
    // Its packets leaving make room again.
    at(99us);
    EXPECT_EQ(scheduler.queuedCountFor(ip("10.0.0.1")), 0u);
    EXPECT_TRUE(queueRdm(200, "10.0.0.1"));
}

TEST_F(SchedulerTest, ManyPacedNodesEachGetTheirRequestsOut) {
    // A venue's worth of nodes, each sent a burst of requests at once: every node's requests go out on
    // its own pacing gap, none is refused for the others' backlog.
    scheduler.setMinimumPerIpDelay(15'000);
    constexpr int kNodes = 2200;
    constexpr int kPerNode = 3;
    for (int n = 0; n < kNodes; ++n) {
        // Gives each node its own address with a last octet from 1 to 250; n = 2199 becomes
        // 10.48.8.200.
        const IPv4 node = IPv4::fromOctets(10, uint8_t(40 + n / 250), uint8_t(n / 250), uint8_t(1 + n % 250));
        for (int k = 0; k < kPerNode; ++k) {
            const auto granted = scheduler.addDerivedPacketAt<ArtRdmMembers>(0, node, nullptr, uint8_t(0), uint8_t(1),
                                                                             rdmMessage());
            ASSERT_TRUE(granted) << n << "/" << k;
            EXPECT_EQ(*granted, uint64_t(k) * 15'000u);
        }
    }
    std::map<uint32_t, std::vector<uint64_t>> sentAt;
    for (uint64_t t = 0; t <= 30'000; t += 15'000) {
        at(std::chrono::microseconds(t));
        for (const auto& packet : socket->sent()) sentAt[packet.ip.value].push_back(t);
        // sent() keeps growing, so without clearing, the next pass would count the earlier packets
        // again with a wrong time.
        socket->clearSent();
    }
    ASSERT_EQ(sentAt.size(), size_t(kNodes));
    for (const auto& [node, times] : sentAt) EXPECT_EQ(times, (std::vector<uint64_t>{0, 15'000, 30'000}));
    EXPECT_EQ(scheduler.queuedCount(), 0u);
}

TEST_F(SchedulerTest, TheWholeQueueStillHasABound) {
    // One packet per address, so the limit of 100 per destination cannot be what refuses the last
    // one. The index is spread over three octets: i = 258 gives 10.0.1.2.
    for (size_t i = 0; i < ArtNetScheduler::kMaxQueuedPackets; ++i)
        ASSERT_TRUE(queueRdm(0, IPv4::fromOctets(10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)).toString().c_str()));
    const auto refused = queueRdm(0, "192.168.0.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ArtNetScheduleError::QueueFull);
}

TEST_F(SchedulerTest, AnInvalidRdmPacketIsRefusedNotQueuedEmpty) {
    CapturedLog log;
    const auto result = scheduler.addDerivedPacketAt<ArtRdmMembers>(0, ip("10.0.0.1"), nullptr, uint8_t(0),
                                                                    uint8_t(1), std::vector<uint8_t>(300, 1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ArtNetScheduleError::InvalidPacket);
    EXPECT_EQ(scheduler.queuedCount(), 0u);
    const std::vector<uint8_t> tooLong(600, 0);
    EXPECT_EQ(scheduler.addPacketAt(0, tooLong, ip("10.0.0.1"), nullptr, false).error(), ArtNetScheduleError::TooLong);
}

TEST_F(SchedulerTest, WithoutASocketNothingIsTouched) {
    queueRdm(0, "10.0.0.1");
    sockets.closeUdpSocket(artnet::kPort);
    at(1s);
    // A due packet stays queued while the port is closed and goes out once on the first pass after
    // it is open again.
    EXPECT_EQ(scheduler.queuedCount(), 1u);
    ASSERT_NE(sockets.openUdpSocket(artnet::kPort), nullptr);
    at(2s);
    EXPECT_EQ(scheduler.queuedCount(), 0u);
    EXPECT_EQ(factory.last()->sent().size(), 1u);
}

TEST_F(SchedulerTest, PacingOffKeepsNoDestinationTable) {
    scheduler.setMinimumPerIpDelay(0);
    EXPECT_EQ(queueRdm(10, "10.0.0.1"), 10u);
    EXPECT_EQ(queueRdm(10, "10.0.0.1"), 10u);
    at(1ms);
    EXPECT_EQ(scheduler.ipTableSize(), 0u);
}

TEST_F(SchedulerTest, SweepForgetsDestinationsNotSentToForTwoGaps) {
    scheduler.setMinimumPerIpDelay(15'000);
    queueRdm(0, "10.0.0.1");
    at(0us);
    ASSERT_EQ(scheduler.ipTableSize(), 1u);
    // The sweep runs once every 101 passes.
    for (int pass = 0; pass < 99; ++pass) at(std::chrono::microseconds(40'000 + pass));
    // The entry is already older than two gaps (30,000) in these passes, so the pass count alone
    // keeps it: 1 + 99 passes have run, and the next one, number 101, sweeps.
    EXPECT_EQ(scheduler.ipTableSize(), 1u);
    at(50'000us);
    EXPECT_EQ(scheduler.ipTableSize(), 0u);
}

TEST_F(SchedulerTest, SentPacketsAreCounted) {
    ArtNetSchedulerCountingReporter reporter;
    scheduler.setStatisticsReporter(&reporter);
    queueRdm(0, "10.0.0.1");
    ASSERT_TRUE(scheduler.addDerivedPacketAt<ArtTodRequestMembers>(0, ip("10.0.0.1"), nullptr, uint8_t(0),
                                                                   std::vector<uint8_t>{1}));
    ASSERT_TRUE(scheduler.addDerivedPacketAt<ArtDiagDataMembers>(0, ip("10.0.0.1"), nullptr, DiagnosticPriority(0), 0,
                                                                 "x"));
    at(0us);
    // Three packets were queued, but the diagnostic one adds no event.
    EXPECT_EQ(reporter.events, (std::vector<std::string>{"ArtNet:Rdm", "ArtNet:TodRequest"}));
}

}  // namespace
