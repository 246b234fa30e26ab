/*
 * Checks that reports from the protocol stacks and from HTTP requests land in the right counters,
 * and that tick() turns them into one log line every 60 s and starts again from zero. The tests
 * report, move a manual clock, tick, and then read either the counters or the fields of the
 * captured line. The capture has to exist before the tick that writes the line. The last test
 * replaces the hand-made reports with real send and receive paths.
 */
#include "controller/ProtocolStatisticsCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ControllerTestSupport.h"
#include "artnet/ArtNetControllerTestSupport.h"
#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "artnet/ArtNetScheduler.h"
#include "artnet/ArtNetTestSupport.h"
#include "foundation/AcnCid.h"
#include "foundation/CapturedLog.h"
#include "llrp/LlrpManager.h"
#include "net/NXSocketManager.h"
#include "rdm/RdmPacket.h"

using namespace controllertest;
using Counter = ProtocolStatisticsCollector::Counter;

namespace {

class StatisticsTest : public ::testing::Test {
protected:
    // Declared before the collector, which is built with it and goes on reading it: members are
    // constructed in the order of their declaration.
    TestClock clock;
    ProtocolStatisticsCollector collector{clock, nullptr};
};

TEST_F(StatisticsTest, EachReportCountsOnlyItsOwnPair) {
    struct Case {
        // Reports go through the interface, as they do from the stacks. The names must match
        // exactly: "artnet" counts nothing, and LLRP knows "RdmCmd" but not "Rdm". An empty
        // counter means that no counter may move.
        std::function<void(IStatisticsReporter&)> report;
        std::optional<Counter> counter;
    };
    const Case cases[] = {
        {[](auto& r) { r.recordDetectionSent("ArtNet"); }, Counter::ArtNetPollSent},
        {[](auto& r) { r.recordDetectionReceived("LLRP"); }, Counter::LlrpProbeReceived},
        {[](auto& r) { r.recordUnicastSent("ArtNet", "TodRequest"); }, Counter::ArtNetTodRequestSent},
        {[](auto& r) { r.recordUnicastReceived("ArtNet", "TodData"); }, Counter::ArtNetTodDataReceived},
        {[](auto& r) { r.recordUnicastReceived("ArtNet", "IpProg"); }, Counter::ArtNetIpProgReceived},
        {[](auto& r) { r.recordUnicastSent("LLRP", "RdmCmd"); }, Counter::LlrpRdmSent},
        {[](auto& r) { r.recordUnicastReceived("RDM", "GetSet"); }, Counter::RdmGetSetReceived},
        {[](auto& r) { r.recordUnicastSent("ArtNet", "Poll"); }, std::nullopt},
        {[](auto& r) { r.recordDetectionSent("RDM"); }, std::nullopt},
        {[](auto& r) { r.recordUnicastSent("artnet", "Rdm"); }, std::nullopt},
        {[](auto& r) { r.recordUnicastSent("LLRP", "Rdm"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        collector.resetAllCounters();
        c.report(collector);
        // Looks at every counter, so a report that also moved a second one fails as well.
        for (size_t i = 0; i < ProtocolStatisticsCollector::kCounterCount; ++i)
            EXPECT_EQ(collector.count(Counter(i)), c.counter && *c.counter == Counter(i) ? 1u : 0u) << i;
    }
}

TEST_F(StatisticsTest, HttpRequestsFillTheNineGatewayFields) {
    collector.recordHttpRequest("index", true);
    collector.recordHttpRequest("index", false);
    collector.recordHttpRequest("settings", true);
    collector.recordHttpRequest("status", false);
    collector.recordHttpRequest("status", false);
    collector.recordHttpRequest("Index", true);  // case matters: an other endpoint
    collector.recordHttpRequest("cues", false);
    CapturedLog log;
    // Writes the line at once, whatever the clock says. The counters keep their values, which is
    // why they can still be read below.
    collector.logStatistics();
    const auto lines = withEvent(log.lines(), "controller.statistics");
    ASSERT_EQ(lines.size(), 1u);
    const std::pair<const char*, int> expected[] = {
        {"kaldor_index_req", 2},    {"kaldor_index_ok", 1},    {"kaldor_index_fail", 1},
        {"kaldor_settings_req", 1}, {"kaldor_settings_ok", 1}, {"kaldor_settings_fail", 0},
        {"kaldor_status_req", 2},   {"kaldor_status_ok", 0},   {"kaldor_status_fail", 2},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(number(lines[0], key), value) << key;
    // "Index" and "cues" both fall under the other endpoints, one succeeded and one failed.
    EXPECT_EQ(collector.count(Counter::HttpOtherRequests), 2u);
    EXPECT_EQ(collector.count(Counter::HttpOtherOk), 1u);
    EXPECT_EQ(collector.count(Counter::HttpOtherFailed), 1u);
    EXPECT_NE(lines[0].find("Protocol statistics"), std::string::npos);
}

TEST_F(StatisticsTest, TheLineComesEverySixtySecondsAndResets) {
    int callbacks = 0;
    collector.setPeriodicStatusCallback([&] { ++callbacks; });
    collector.recordDetectionSent("ArtNet");
    CapturedLog log;
    clock.advance(59'900ms);
    collector.tick();
    EXPECT_EQ(countEvent(log.lines(), "controller.statistics"), 0u);
    collector.resetAllCounters();  // does not move the due time
    // The report made before the reset is gone, so the line must show 1 and not 2.
    collector.recordDetectionSent("ArtNet");
    // 59,900 + 100 ms makes exactly 60 s, so the limit itself is already due. The second tick at
    // the same time must neither write another line nor call back again.
    clock.advance(100ms);
    collector.tick();
    collector.tick();
    auto lines = withEvent(log.lines(), "controller.statistics");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(number(lines[0], "artnet_poll_sent"), 1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(collector.count(Counter::ArtNetPollSent), 0u);
    clock.advance(60s);
    collector.tick();  // no traffic: all 23 fields 0
    lines = withEvent(log.lines(), "controller.statistics");
    ASSERT_EQ(lines.size(), 2u);
    size_t fields = 0;
    // Matches from the closing quote of a key to the end of a value "0", so it counts the fields
    // that are zero. A count left over from the first line would bring the result below 23.
    for (size_t at = lines[1].find("\":\"0\""); at != std::string::npos; at = lines[1].find("\":\"0\"", at + 1)) ++fields;
    EXPECT_EQ(fields, 23u);
}

// Four threads report while the tick thread writes lines: every count appears in exactly one line.
TEST_F(StatisticsTest, ConcurrentReportsLoseNoCount) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50'000;
    CapturedLog log;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) collector.recordUnicastSent("ArtNet", "Rdm");
            --running;
        });
    // Each round moves the clock a full period, so each tick is due and takes the counts while the
    // threads are adding to them. A report lost between reading and clearing a counter would make
    // the total too small.
    while (running.load() > 0) {
        clock.advance(60s);
        collector.tick();
    }
    // The threads must have ended before the last tick, which collects what they reported after
    // the loop's final one.
    for (auto& thread : threads) thread.join();
    clock.advance(60s);
    collector.tick();
    int64_t total = 0;
    for (const std::string& line : withEvent(log.lines(), "controller.statistics")) total += number(line, "artnet_rdm_sent");
    // 4 x 50,000 = 200,000, spread over however many lines were written.
    EXPECT_EQ(total, int64_t(kThreads) * kPerThread);
}

// The stacks' own reporting paths, driven in-process: the Art-Net send queue and handlers and the LLRP
// manager report into the collector, and the counts appear in the line.
TEST_F(StatisticsTest, ArtNetAndLlrpStacksReportIntoTheLine) {
    using namespace artnettest;
    // This time drives the stacks only; the collector goes on using the fixture's clock.
    NXManualSystemTime time{0, 1'000'000};
    FakeSocketFactory factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    ASSERT_NE(sockets.openUdpSocket(artnet::kPort), nullptr);
    ArtNetScheduler scheduler{time, &sockets};
    scheduler.setStatisticsReporter(&collector);

    std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
    const auto request = rdm::writeRequest(buffer, {RdmUid(0x7A70, 5), RdmUid(0x7FF7, 1), 1, 0,
                                                    rdm::RDMCommandClass::GET_COMMAND, rdm::RDMParameterID::DEVICE_LABEL, {}});
    // Guards the next line: with an empty request, size() - 1 would wrap around to a huge length.
    ASSERT_FALSE(request.empty());
    // Leaves out the first byte, the start code, because Art-Net carries RDM messages without it.
    const std::span<const uint8_t> rdmData(request.data() + 1, request.size() - 1);
    ASSERT_TRUE(ArtRdmHandler::scheduleArtRdm(scheduler, ip("10.0.0.20"), ArtNetUniverseAddress{}, rdmData));
    // Scheduling only queues the packet; this call sends it.
    scheduler.checkAndSend();

    ArtNetDeviceInfoManager local;
    ArtNetConnectionInfo info;
    info.sourceIp = ip("10.0.0.20");
    ArtRdmHandler rdmHandler;
    rdmHandler.statisticsReporter = &collector;
    // The message just sent serves as the received one too, so one set of bytes accounts for both
    // artnet_rdm_sent and artnet_rdm_recv.
    const ArtRdmMembers artRdm(0, 0, rdmData);
    rdmHandler.handle(wire(artRdm), local, info, scheduler);
    ArtTodDataHandler todHandler;
    todHandler.statisticsReporter = &collector;
    todHandler.handle(artnetctl::todData({.uidTotal = 1, .uids = {RdmUid(0x7A70, 5)}}), local, info, scheduler);

    NX::LLRP::LlrpManager llrp{sockets, time, AcnCid{}};
    llrp.setStatisticsReporter(&collector);
    llrp.sendRdm(ip("10.0.0.30"), AcnCid{}, 7, rdmData);

    // Capturing can start this late because the counts wait in the collector until the tick.
    CapturedLog log;
    clock.advance(60s);
    collector.tick();
    const auto lines = withEvent(log.lines(), "controller.statistics");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(number(lines[0], "artnet_rdm_sent"), 1);
    EXPECT_EQ(number(lines[0], "artnet_rdm_recv"), 1);
    EXPECT_EQ(number(lines[0], "artnet_tod_recv"), 1);
    EXPECT_EQ(number(lines[0], "llrp_rdm_sent"), 1);
}

}  // namespace
