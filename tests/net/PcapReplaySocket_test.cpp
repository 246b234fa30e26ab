/*
 * Plays small captures through PcapReplaySocket and checks which datagrams arrive, in what order
 * and when, and what state the socket and its factory are left in. The captures come from
 * CaptureBuilder or, in the last test, from a capturing socket, and live in a TempDir for the
 * length of the test. A Timeline gathers the deliveries under a mutex, so the test thread can wait
 * for them while the replay runs on. Where datagrams are checked, the callback is registered
 * before open(), because opening starts the replay. The speed test drives a manual clock, while
 * the others run in real time.
 */
#include "net/PcapReplaySocket.h"

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "PcapTestSupport.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/PcapCapturingUdpSocket.h"
#include "support/Eventually.h"

namespace {

using nettest::kLoopback;
using nettest::kNode;
using namespace std::chrono_literals;
using nettest::CaptureBuilder;
using nettest::countContaining;
using nettest::TempDir;

// Arrival times of the datagrams a callback gets, in microseconds from the first.
class Timeline {
public:
    // The lambda holds a bare pointer to this Timeline, so the object must stay in place for as
    // long as a socket may still deliver to it.
    NXSocket::ReceiveCallback callback() {
        return [this](ConnectionInfo& info, std::span<const uint8_t> data) {
            // One lock covers all three vectors, so an index means the same datagram in each of
            // them.
            std::lock_guard lock(mutex_);
            times_.push_back(std::chrono::steady_clock::now());
            // The bytes are copied because the span only borrows them from the caller.
            payloads_.emplace_back(data.begin(), data.end());
            infos_.push_back(info);
            changed_.notify_all();
        };
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    // The predicate is checked under the lock before sleeping, so datagrams that came before the
    // call count too. It accepts more than `count`; tests that need an exact number compare the
    // payloads afterwards. Returns false on timeout.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return times_.size() >= count; });
    }
    // Arrival of each datagram in milliseconds after `origin`.
    std::vector<int64_t> offsetsMs(std::chrono::steady_clock::time_point origin) {
        std::lock_guard lock(mutex_);
        std::vector<int64_t> offsets;
        // The cast drops fractions: 40.9 ms becomes 40, and 39.9 ms becomes 39.
        for (auto time : times_) offsets.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(time - origin).count());
        return offsets;
    }
    // Returns a copy, so the caller can go through it without the lock while more datagrams
    // arrive.
    std::vector<std::vector<uint8_t>> payloads() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    std::vector<ConnectionInfo> infos() {
        std::lock_guard lock(mutex_);
        return infos_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::vector<std::vector<uint8_t>> payloads_;
    std::vector<ConnectionInfo> infos_;
};

// Datagrams for port 6454 at 0, 150 and 300 ms (received ones), mixed with ones that must be skipped.
std::string writeSession(const TempDir& dir) {
    const std::string path = dir.file("session.pcap");
    // Payloads 1, 2 and 3 give the expected order of play, while 90 to 93 must never turn up. The
    // record at 10.3 s stands before the one at 10.15 s, so playing in file order would yield 1,
    // 3, 2.
    CaptureBuilder()
        .udp(10'000'000, kNode, 6454, kLoopback, 6454, {1})
        .udp(10'050'000, kLoopback, 6454, kNode, 6454, {90})                                 // we sent it
        .udp(10'060'000, kLoopback, 6454, IPv4::fromOctets(2, 255, 255, 255), 6454, {91})   // broadcast we sent
        .udp(10'070'000, kNode, 6454, IPv4::fromOctets(192, 168, 1, 20), 6454, {92})         // another host
        .udp(10'080'000, kNode, 6454, kLoopback, 5568, {93})                                 // another port
        .udp(10'300'000, kNode, 6454, kLoopback, 6454, {3})                                  // out of order in the file
        .udp(10'150'000, kNode, 6454, IPv4::fromOctets(239, 255, 0, 1), 6454, {2})           // multicast, unsubscribed
        .save(path);
    return path;
}

// The parameter is the replay speed; 2.0 halves the recorded gaps.
class ReplaySpeed : public ::testing::TestWithParam<double> {};

TEST_P(ReplaySpeed, KeepsTheRecordedSpacingDividedByTheSpeed) {
    // On a manual process clock: each datagram comes once the clock reaches its time, never before.
    NXManualSystemTime clock(0, 1'000'000'000);
    // The steps below need the manual clock to be the process-wide one; with another source in
    // place, advance() would not drive the replay.
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &clock) << "another time source is registered";
    TempDir dir;
    const double speed = GetParam();
    PcapReplaySocket socket(writeSession(dir), speed);
    Timeline timeline;
    socket.registerCallback(timeline.callback());
    socket.open(6454);
    // The first record marks time zero of the replay, so it arrives without the clock being
    // advanced.
    ASSERT_TRUE(timeline.waitFor(1));
    // Recorded at 0, 150 and 300 ms.
    const std::chrono::microseconds spacing(int64_t(150'000 / speed));
    // The spacing is 150000 us at speed 1.0 and 75000 us at 2.0. Each round stops 1 us short, sees
    // nothing new, then adds the last microsecond, which pins the due time exactly. A round
    // advances by one whole spacing in total, so no error builds up for the next.
    for (size_t next = 2; next <= 3; ++next) {
        clock.advance(spacing - 1us);
        std::this_thread::sleep_for(50ms); // a window in which it must not come early
        EXPECT_EQ(timeline.count(), next - 1);
        clock.advance(1us);
        EXPECT_TRUE(timeline.waitFor(next)) << next;
    }
    EXPECT_EQ(timeline.payloads(), (std::vector<std::vector<uint8_t>>{{1}, {2}, {3}}));
    // Polled, because having received the last datagram does not prove that the socket already
    // counts as finished.
    EXPECT_TRUE(korvtest::eventually([&] { return socket.isFinished(); }));
    const ConnectionInfo info = timeline.infos()[0];
    EXPECT_EQ(info.sourceIp, kNode);
    EXPECT_EQ(info.sourcePort, 6454);
    // The capture does hold a destination address, but a replayed datagram reports none, and no
    // link either.
    EXPECT_FALSE(info.hasDestinationIp);
    EXPECT_EQ(info.link, nullptr);
}

// Both speeds divide 150000 us evenly. A speed such as 7.0 would give 21428.57, which the cast in
// the test cuts to 21428.
INSTANTIATE_TEST_SUITE_P(Speeds, ReplaySpeed, ::testing::Values(1.0, 2.0));

TEST(PcapReplaySocket, CloseInterruptsALongGap) {
    TempDir dir;
    const std::string path = dir.file("gap.pcap");
    // The second datagram lies 3600000000 us, one hour, after the first, so at speed 1.0 the
    // replay still has it ahead when close() is called.
    CaptureBuilder().udp(0, kNode, 1, kLoopback, 6454, {1}).udp(3'600'000'000LL, kNode, 1, kLoopback, 6454, {2}).save(path);
    PcapReplaySocket socket(path, 1.0);
    Timeline timeline;
    socket.registerCallback(timeline.callback());
    socket.open(6454);
    ASSERT_TRUE(timeline.waitFor(1));
    const korvtest::Stopwatch watch;
    socket.close();
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
    // Still one datagram: close() drops the pending one rather than delivering it early.
    EXPECT_EQ(timeline.payloads().size(), 1u);
}

TEST(PcapReplaySocket, OpenTwiceAndLoadFailures) {
    CapturedLog log;
    TempDir dir;
    const std::string path = dir.file("one.pcap");
    CaptureBuilder().udp(0, kNode, 1, kLoopback, 6454, {1}).save(path);
    PcapReplayFactory factory(path, 2.5);
    // A factory that has not created a socket yet counts as finished.
    EXPECT_TRUE(factory.areAllReplaysFinished());
    auto& socket = static_cast<PcapReplaySocket&>(factory.createSocket());
    socket.open(6454);
    EXPECT_TRUE(korvtest::eventually([&] { return socket.isFinished(); }));
    socket.open(6454);  // refused even after the replay ended
    EXPECT_TRUE(factory.areAllReplaysFinished());
    // Closing frees the capture; opening again loads it again and plays it anew.
    EXPECT_EQ(socket.loadedPacketCount(), 1u);
    socket.close();
    EXPECT_EQ(socket.loadedPacketCount(), 0u);
    EXPECT_EQ(factory.loadedCaptureCount(), 0u);
    socket.open(6454);
    EXPECT_EQ(socket.loadedPacketCount(), 1u);
    EXPECT_TRUE(korvtest::eventually([&] { return socket.isFinished(); }));
    const uint8_t data[] = {1};
    EXPECT_TRUE(socket.sendPacket(kNode, 6454, data, nullptr));
    EXPECT_FALSE(socket.hadPortConflictAtOpen());

    PcapReplayFactory broken(dir.file("missing.pcap"), 1.0);
    auto& failed = static_cast<PcapReplaySocket&>(broken.createSocket());
    failed.open(6454);
    // A failed load is not a finished replay, and this one socket is enough to keep the whole
    // factory unfinished.
    EXPECT_FALSE(failed.isFinished());
    EXPECT_FALSE(broken.areAllReplaysFinished());
    PcapReplayFactory unnamed("", 1.0);
    EXPECT_FALSE(unnamed.canCreateSocket());

    const auto lines = log.lines();
    EXPECT_EQ(countContaining(lines, "Created PcapReplayFactory for file: " + path + " at 2.5x speed"), 1u);
    // Exactly one such line also shows that the open() after close() was not refused.
    EXPECT_EQ(countContaining(lines, "PcapReplaySocket already running on port 6454"), 1u);
    EXPECT_EQ(countContaining(lines, "Failed to load PCAP file: " + dir.file("missing.pcap")), 1u);
}

TEST(PcapReplaySocket, ACaptureOfOurOwnWriterPlaysBack) {
    // The capturing socket records what a socket on port 6454 without a link received; the replay feeds
    // those datagrams back, not the ones the socket sent.
    TempDir dir;
    NXConfig::instance()->configurePacketCapture(true, dir.path().c_str(), "");
    // Declared outside the block because the replay needs the path after the capturing socket is
    // gone.
    std::string file;
    {
        // Stands in for the network: opening and sending do nothing, and receive() hands data
        // straight to the inherited callback_, which must have been set by then.
        class Inner : public NXUdpSocket {
        public:
            void open(uint16_t) override {}
            void close() override {}
            bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override { return true; }
            void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
            void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
            void receive(std::vector<uint8_t> data) {
                ConnectionInfo info;
                info.sourceIp = IPv4::fromOctets(10, 0, 0, 5);
                info.sourcePort = 6454;
                callback_(info, data);
            }
        };
        auto inner = std::make_unique<Inner>();
        // Taken before the move, since `inner` is null afterwards. The pointer is good only while
        // `capturing` lives.
        Inner* innerSocket = inner.get();
        PcapCapturingUdpSocket capturing(std::move(inner), "korvset_udp");
        capturing.open(6454);
        const uint8_t poll[] = {0xAA};
        // A sent datagram goes in ahead of the received ones; if the replay played it, 0xAA would
        // come first in the payloads.
        capturing.sendPacket(IPv4::fromOctets(10, 255, 255, 255), 6454, poll, nullptr);
        innerSocket->receive({1});
        std::this_thread::sleep_for(40ms);
        innerSocket->receive({2});
        file = capturing.captureFilePath();
    }
    // The setting sits in the shared NXConfig instance, so it is switched off here rather than
    // left on for later tests.
    NXConfig::instance()->configurePacketCapture(false, "", "");
    PcapReplaySocket replay(file, 1.0);
    Timeline timeline;
    replay.registerCallback(timeline.callback());
    const auto opened = std::chrono::steady_clock::now();
    replay.open(6454);
    ASSERT_TRUE(timeline.waitFor(2));
    EXPECT_EQ(timeline.payloads(), (std::vector<std::vector<uint8_t>>{{1}, {2}}));
    // `opened` is taken before open(), so start-up time can only raise the offset. There is no
    // upper limit, so a slow machine does not fail the test.
    EXPECT_GE(timeline.offsetsMs(opened).at(1), 40);  // recorded at least 40 ms after the first
}

}  // namespace
