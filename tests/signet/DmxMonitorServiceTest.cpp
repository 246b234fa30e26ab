// The Sig-Net DMX monitor: merge, write on the tick, expiry, groups, security, caps, preview and
// universe announcements.
#include "signet/manager/DmxMonitorService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <functional>

#include "ManagerTestSupport.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/TickWake.h"
#include "signet/Multicast.h"
#include "support/FilesAndWaits.h"

namespace signet::test {
namespace {

using namespace std::chrono_literals;
using signet_monitor::Service;

// Source address that feed() uses unless a test passes another, so tests can look for it in the
// observed source list.
const IPv4 MON_SENDER_ADDRESS = IPv4::fromOctets(10, 0, 0, 30);
// Group of universe 1 and also of universe 110, which is what the reference counting test relies
// on.
const IPv4 MON_GROUP_1 = IPv4::fromOctets(239, 254, 0, 1);
const IPv4 MON_PREVIEW_GROUP = IPv4::fromOctets(239, 254, 255, 249);

std::vector<std::uint8_t> filled(std::size_t count, std::uint8_t value) { return std::vector<std::uint8_t>(count, value); }

// Drives a real monitor through a fake socket and a hand-moved clock, so no test but the threaded
// one waits for real time. Packets enter through feed(), time moves through advance(), and results
// are read from the recording input, the observed snapshot or the monitor's own counters.
// Declaration order matters: members are destroyed in reverse, so the monitor goes while the
// clock, socket, dispatcher and observer it was built with still exist.
class DmxMonitorTest : public ::testing::Test {
protected:
    // One sender key, one citizen key and the scope "local", with flags 0, which the tests below
    // treat as secure mode. Tests that reconfigure pass the same four arguments again.
    void SetUp() override {
        monitor.configureSecurity({role_key(KeyRole::Sender)}, {role_key(KeyRole::Citizen)}, {"local"}, 0);
    }
    // Hands the datagram over with universe 1's group as the destination, whatever universe the
    // packet is for. Packets for universes 5 or 7 are still attributed correctly, so the universe
    // comes from the packet itself and not from the group it arrived on.
    void feed(const BuiltPacket& packet, IPv4 source = MON_SENDER_ADDRESS) {
        socket.deliver(packet.datagram, source, IPv4::fromOctets(239, 254, 0, 1));
    }
    // The monitor takes the current time as an argument, so a tick without a preceding time step
    // handles pending data at an unchanged clock.
    void tick() { monitor.tick(std::chrono::microseconds(time.getMonotonicTimeInMicroseconds())); }
    // Moves the clock first and ticks second, so expiry is judged at the new time. Packets fed
    // afterwards carry that new time as well.
    void advance(std::chrono::milliseconds step) {
        time.advance(step);
        tick();
    }
    // Returns an empty vector when nothing was written, so a missing frame shows up as a failed
    // comparison and not as a call to back() on an empty container.
    std::vector<std::uint8_t> lastFrame(const FrameRecordingInput& in) const {
        return in.frames.empty() ? std::vector<std::uint8_t>{} : in.frames.back();
    }

    NXManualSystemTime time{0, 50'000'000};
    FakeSocket socket;
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(&socket);
    ObservedDmxUniverseMonitor observed{&time};
    Service monitor{dispatcher, time, observed};
    FrameRecordingInput input;
};

// One row of the merge table: what each source sends, the length of the merged frame, and the
// slots worth checking. Listing slots sparsely keeps the 512-slot rows short while still covering
// the edges.
struct MergeCase {
    const char* name;
    // Per source: levels and optional priorities.
    std::vector<std::pair<std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>>> sources;
    std::size_t expectedLength;
    std::vector<std::pair<std::size_t, std::uint8_t>> expectedSlots;  // slot, level
};

TEST_F(DmxMonitorTest, MergesSourcesByPriorityThenLevel) {
    // In the per-slot row the first source sends levels of 1 with priorities 200 and 0, the second
    // sends 9 with none. Slot 0 goes to the first source (200 over 100), slot 1 to the second (100
    // over 0), and slots 2 and 3 tie at 100, where the higher level 9 wins. In the 24 and 512 row,
    // slot 23 is the last one the short source covers, so slot 24 falls to 7.
    const std::vector<MergeCase> cases = {
        {"higher priority beats higher level", {{{255}, std::vector<std::uint8_t>{100}}, {{10}, std::vector<std::uint8_t>{150}}}, 1, {{0, 10}}},
        {"equal priorities: higher level", {{{40, 90}, std::nullopt}, {{80, 20}, std::nullopt}}, 2, {{0, 80}, {1, 90}}},
        {"24 and 512 slots give 512", {{filled(24, 200), std::nullopt}, {filled(512, 7), std::nullopt}}, 512, {{0, 200}, {23, 200}, {24, 7}, {511, 7}}},
        {"one priority byte covers every slot", {{filled(512, 5), std::vector<std::uint8_t>{120}}, {filled(512, 250), std::nullopt}}, 512, {{0, 5}, {300, 5}, {511, 5}}},
        {"per-slot priorities, the rest at 100", {{filled(4, 1), std::vector<std::uint8_t>{200, 0}}, {filled(4, 9), std::nullopt}}, 4, {{0, 1}, {1, 9}, {2, 9}, {3, 9}}},
        // A new source that never sends priorities competes at 100, not at 0.
        {"a source without priorities stands at 100", {{{50}, std::vector<std::uint8_t>{100}}, {{60}, std::nullopt}}, 1, {{0, 60}}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
        std::uint8_t n = 1;
        // Numbering starts at 1 in each case and gives the sources distinct identities; two
        // packets from the same number would update one source and leave nothing to merge.
        for (const auto& [levels, priorities] : c.sources) feed(LevelSender::numbered(n++).levels(1, levels, priorities));
        tick();
        const auto frame = lastFrame(input);
        ASSERT_EQ(frame.size(), c.expectedLength);
        // The length was asserted just before, which keeps these slot indexes inside the frame.
        for (const auto& [slot, level] : c.expectedSlots) EXPECT_EQ(frame[slot], level) << "slot " << slot;
        ASSERT_TRUE(monitor.unsubscribeFromUniverse(1));
        // Each case starts with fresh senders and replay state.
        monitor.configureSecurity({role_key(KeyRole::Sender)}, {role_key(KeyRole::Citizen)}, {"local"}, 0);
    }
}

TEST_F(DmxMonitorTest, FramesReachTheInputOnlyOnTheTickAndOnlyWhenNew) {
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    // Subscribing also sets the input's data timeout. That timeout matters later, because the
    // monitor writes nothing when the last source disappears.
    EXPECT_EQ(input.dataTimeout(), Service::INPUT_DATA_TIMEOUT_US);
    auto a = LevelSender::numbered(1);
    feed(a.levels(1, {1, 2, 3}));
    // Replaces the first packet's levels before any tick has run, so one frame with 4, 5, 6 is
    // written and 1, 2, 3 never reach the input.
    feed(a.levels(1, {4, 5, 6}));
    EXPECT_TRUE(input.frames.empty());
    tick();
    ASSERT_EQ(input.frames.size(), 1u);
    EXPECT_EQ(input.frames.back(), (std::vector<std::uint8_t>{4, 5, 6}));
    // No packet arrived since the last tick, so this pass must leave the frame count at 1 even
    // though the source is still alive.
    tick();
    EXPECT_EQ(input.frames.size(), 1u);
}

// An accepted packet would show up in one of two ways: as a second frame if it changed the
// existing source, or as a second source if it came from a new identity. Checking both counts
// after each packet covers the two kinds.
TEST_F(DmxMonitorTest, RejectedPacketsLeaveTheSourceAsItWas) {
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    auto a = LevelSender::numbered(1);
    feed(a.levels(1, {100}, std::vector<std::uint8_t>{150}));
    tick();
    ASSERT_EQ(input.frames.size(), 1u);

    // Carries the same number as the accepted source, so a packet that slipped through would
    // overwrite that source's levels and not raise the source count.
    auto wrongKey = LevelSender::numbered(1);
    wrongKey.key = role_key(KeyRole::Sender, nullptr, OTHER_ROOT_KEY);
    auto open = LevelSender::numbered(1);
    open.mode = SecurityMode::Open;
    auto otherScope = LevelSender::numbered(1);
    otherScope.scope = "stage";
    // Numbers 2 and 3 are identities not seen before, so accepting either endpoint would raise the
    // source count from 1 to 2.
    auto endpointZero = LevelSender::numbered(2);
    endpointZero.endpoint = 0;
    auto endpointHigh = LevelSender::numbered(3);
    endpointHigh.endpoint = 0xFF01;
    // Priority 201 is one above the highest accepted value of 200. The trailing false in the
    // second row puts the priority after the level, an order that is refused although the value
    // itself is in range.
    const std::vector<std::pair<const char*, BuiltPacket>> rejected = {
        {"priority 201", a.levels(1, {1}, std::vector<std::uint8_t>{201})},
        {"priority after level", a.levels(1, {1}, std::vector<std::uint8_t>{200}, false)},
        {"priority only, empty", a.levels(1, {}, std::vector<std::uint8_t>{})},
        {"wrong key", wrongKey.levels(1, {2})},
        {"open packet in secure mode", open.levels(1, {3})},
        {"scope not configured", otherScope.levels(1, {4})},
        {"sender endpoint 0", endpointZero.levels(1, {5})},
        {"sender endpoint 65281", endpointHigh.levels(1, {6})},
    };
    for (const auto& [name, packet] : rejected) {
        SCOPED_TRACE(name);
        feed(packet);
        tick();
        EXPECT_EQ(input.frames.size(), 1u);
        EXPECT_EQ(monitor.sourceCount(1), 1u);
    }
    // The replayed first packet is refused as well, and a fresh one still counts.
    const BuiltPacket fresh = a.levels(1, {77});
    // Feeding the same datagram twice shows that the second copy does no harm to the first: the
    // level 77 still arrives on the next tick.
    feed(fresh);
    feed(fresh);
    tick();
    ASSERT_EQ(input.frames.size(), 2u);
    EXPECT_EQ(input.frames.back(), (std::vector<std::uint8_t>{77}));
}

// Modes do not mix in either direction: secure packets are refused here, and the rejection test
// above shows open packets refused in secure mode.
TEST_F(DmxMonitorTest, OpenModeTakesOnlyOpenPackets) {
    // Open mode is selected by the flag and needs no keys, so both key lists are empty. The scope
    // list still has to name "local".
    monitor.configureSecurity({}, {}, {"local"}, Service::SECURITY_MODE_OPEN);
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    auto secure = LevelSender::numbered(1);
    feed(secure.levels(1, {9}));
    tick();
    EXPECT_TRUE(input.frames.empty());
    auto open = LevelSender::numbered(2);
    open.mode = SecurityMode::Open;
    feed(open.levels(1, {8}));
    tick();
    ASSERT_EQ(input.frames.size(), 1u);
    EXPECT_EQ(input.frames.back(), (std::vector<std::uint8_t>{8}));
}

// Source a first wins with level 10 at priority 150 against 90 at 100. Its second session sends 20
// without priorities, so it stands at 100 and loses to 90. Had the old 150 survived the session
// change, the output would be 20.
TEST_F(DmxMonitorTest, NewSessionStartsTheSourceAgainAtPriority100) {
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    auto a = LevelSender::numbered(1), b = LevelSender::numbered(2);
    feed(a.levels(1, {10}, std::vector<std::uint8_t>{150}));
    feed(b.levels(1, {90}));
    tick();
    EXPECT_EQ(lastFrame(input), (std::vector<std::uint8_t>{10}));
    // A new session restarts its sequence numbers; together with the higher session number the low
    // sequence is not taken for a replay.
    a.session = 2;
    a.sequence = 0;
    feed(a.levels(1, {20}));
    tick();
    EXPECT_EQ(lastFrame(input), (std::vector<std::uint8_t>{90}));
}

TEST_F(DmxMonitorTest, SilentSourcesExpireAndTheRestIsMergedAgain) {
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    auto a = LevelSender::numbered(1), b = LevelSender::numbered(2);
    feed(a.levels(1, {200}, std::vector<std::uint8_t>{150}));
    feed(b.levels(1, {30}));
    tick();
    EXPECT_EQ(lastFrame(input), (std::vector<std::uint8_t>{200}));
    // Twenty-nine steps of 100 ms make 2.9 s, during which only b is refreshed. Advancing before
    // feeding stamps b's last packet at 2.9 s, while a's single packet stays at 0 s.
    for (int i = 0; i < 29; ++i) {
        advance(100ms);
        feed(b.levels(1, {30}));
    }
    EXPECT_EQ(monitor.sourceCount(1), 2u);
    // Reaches exactly 3.0 s, so a expires while b is 100 ms old. No packet arrived for this tick,
    // yet a new frame with b's level 30 is written, because losing a source is itself a reason to
    // merge again.
    advance(100ms);
    EXPECT_EQ(monitor.sourceCount(1), 1u);
    EXPECT_EQ(lastFrame(input), (std::vector<std::uint8_t>{30}));
    // The last source goes: nothing is written, and the input's own timeout ends the universe.
    const std::size_t written = input.frames.size();
    // By now b has been silent for 3.1 s. With no sources left there is nothing to merge, and
    // writing a frame here would keep the input alive past its own timeout.
    advance(3000ms);
    EXPECT_EQ(monitor.sourceCount(1), 0u);
    EXPECT_EQ(input.frames.size(), written);
}

// The tick sleeps until the monitor's due time: what the receive thread hands over wakes it, and the
// pass at the due time does what is due (a silent source or preview frame goes) while one before it
// does nothing.
TEST_F(DmxMonitorTest, TheDueTimeIsTheNextExpiryAndAPacketWakesTheTick) {
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    tick();
    EXPECT_EQ(monitor.nextTickDue(), std::nullopt) << "a watched universe without sources plans nothing";
    auto a = LevelSender::numbered(1);
    // Both counters share one function type so that the table below can pair each packet with the
    // count it should raise and later drop.
    const std::function<std::size_t()> sources = [&] { return monitor.sourceCount(1); };
    const std::function<std::size_t()> previews = [&] { return monitor.previewStateCount(); };
    // Universe 3 has no preview subscription, so the second row also shows that a stored but
    // unwatched preview plans its own expiry.
    const std::tuple<const char*, BuiltPacket, std::function<std::size_t()>> cases[] = {
        {"level source", a.levels(1, {200}), sources},
        {"preview frame", a.preview(3, {1, 2}), previews},
    };
    for (const auto& [name, packet, count] : cases) {
        SCOPED_TRACE(name);
        const Service::TimePoint fed = time.getMonotonicTime();
        // Clears any wake left by subscribing or by the previous case. Without this the check
        // after feed() could pass on an old wake.
        ks::tickwake::consume();
        feed(packet);
        EXPECT_TRUE(ks::tickwake::pending()) << "the receive thread's packet wakes the tick";
        tick();  // writes what is pending
        ASSERT_EQ(count(), 1u);
        const auto due = monitor.nextTickDue();
        ASSERT_TRUE(due);
        // The clock has not moved since the packet was fed, so the due time can be compared
        // exactly: arrival plus 3 s.
        EXPECT_EQ(*due, fed + 3s);
        // Stops one microsecond short, at 2.999999 s after arrival. The next single microsecond
        // then reaches 3 s exactly, which pins expiry to "at 3 s" and not "after 3 s".
        time.advance(std::chrono::duration_cast<std::chrono::microseconds>(*due - fed) - 1us);
        tick();
        EXPECT_EQ(count(), 1u) << "a pass before the due time";
        time.advance(1us);
        tick();
        EXPECT_EQ(count(), 0u) << "the pass at the due time";
        // With its one source or preview gone, the monitor has nothing planned again, although
        // universe 1 is still subscribed.
        EXPECT_EQ(monitor.nextTickDue(), std::nullopt);
    }
}

// Traffic for a universe that is neither watched nor announced leaves no source and no entry in
// the overview. After subscribing, the same kind of packet is listed as soon as it is received,
// without a tick in between.
TEST_F(DmxMonitorTest, UnwatchedUniverseChangesNothing) {
    auto a = LevelSender::numbered(1);
    feed(a.levels(5, {1, 2}));
    tick();
    EXPECT_EQ(monitor.sourceCount(5), 0u);
    EXPECT_TRUE(observed.snapshot(20).signet.empty());
    ASSERT_TRUE(monitor.subscribeToUniverse(5, input));
    feed(a.levels(5, {1, 2}));
    const auto seen = observed.snapshot(20).signet;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].universe, 5);
    EXPECT_EQ(seen[0].slotCount, 2);
    EXPECT_EQ(seen[0].sources, (std::vector<IPv4>{MON_SENDER_ADDRESS}));
}

// A universe a node announced and nobody watches: its authentic level traffic is listed with its sender
// and slot count (nothing merged, no frame kept); a packet the monitor would refuse adds nothing.
TEST_F(DmxMonitorTest, AnAnnouncedUniverseNobodyWatchesListsItsLevelTraffic) {
    auto node = LevelSender::numbered(9);
    const IPv4 nodeAddress = IPv4::fromOctets(10, 0, 0, 40);
    feed(node.announce({{7, UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1}}), nodeAddress);
    tick();
    auto wrongKey = LevelSender::numbered(2);
    wrongKey.key = role_key(KeyRole::Sender, nullptr, OTHER_ROOT_KEY);
    auto otherScope = LevelSender::numbered(3);
    otherScope.scope = "stage";
    const IPv4 refusedSender = IPv4::fromOctets(10, 0, 0, 31);
    feed(wrongKey.levels(7, {1, 2, 3}), refusedSender);
    feed(otherScope.levels(7, {1, 2, 3}), refusedSender);
    auto console = LevelSender::numbered(1);
    feed(console.levels(5, {1, 2, 3}));  // not announced
    auto seen = observed.snapshot(20).signet;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].slotCount, 0) << "the announcement alone";
    EXPECT_EQ(seen[0].sources, (std::vector<IPv4>{nodeAddress}));

    feed(console.levels(7, filled(512, 40)));
    tick();
    seen = observed.snapshot(20).signet;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].universe, 7);
    EXPECT_EQ(seen[0].slotCount, 512);
    // The announcing node stays listed, and first, once the level sender joins it.
    EXPECT_EQ(seen[0].sources, (std::vector<IPv4>{nodeAddress, MON_SENDER_ADDRESS}));
    EXPECT_EQ(monitor.sourceCount(7), 0u) << "nothing is merged for nobody";
}

TEST_F(DmxMonitorTest, SourcesBeyondThe32ndAreDropped) {
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    // Each source sends its own number as its level, so the merged result reveals the highest one
    // admitted: 32 with the limit in force, 40 without it.
    for (int n = 1; n <= 40; ++n) feed(LevelSender::numbered(std::uint8_t(n)).levels(1, {std::uint8_t(n)}));
    // Read before the tick, which shows that the limit is applied when a packet arrives and not
    // when the frames are merged.
    EXPECT_EQ(monitor.sourceCount(1), Service::MAX_SOURCES_PER_UNIVERSE);
    tick();
    EXPECT_EQ(lastFrame(input), (std::vector<std::uint8_t>{32}));
}

// A group must stay joined while some universe still needs it, so the monitor counts references
// per group and leaves when the count reaches zero. Universes 1 and 110 share a group here, which
// makes the count go 1, 2, 1, 0.
TEST_F(DmxMonitorTest, GroupsAreCountedAcrossUniversesThatShareThem) {
    FrameRecordingInput other;
    // The preview group is already joined before anything is subscribed.
    EXPECT_EQ(socket.groups, (std::set<IPv4>{MON_PREVIEW_GROUP}));
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    // Subscribing to the same universe again succeeds but must not add a reference. If it did, the
    // single unsubscribe later would leave the group joined for good.
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    EXPECT_EQ(monitor.groupReferences(MON_GROUP_1), 1u);
    ASSERT_TRUE(monitor.subscribeToUniverse(110, other));
    EXPECT_EQ(monitor.groupReferences(MON_GROUP_1), 2u);
    EXPECT_TRUE(socket.groups.contains(MON_GROUP_1));
    ASSERT_TRUE(monitor.unsubscribeFromUniverse(1));
    EXPECT_TRUE(socket.groups.contains(MON_GROUP_1));
    // The subscription is already gone, so this returns false and must not take away the reference
    // that universe 110 still holds.
    EXPECT_FALSE(monitor.unsubscribeFromUniverse(1));
    ASSERT_TRUE(monitor.unsubscribeFromUniverse(110));
    EXPECT_FALSE(socket.groups.contains(MON_GROUP_1));
    // Zero, the first number above the accepted range and the largest 16-bit value are refused by
    // both kinds of subscription. The explicit types let the braced list deduce a single element
    // type.
    for (std::uint16_t refused : {std::uint16_t(0), std::uint16_t(64000), std::uint16_t(65535)}) {
        EXPECT_FALSE(monitor.subscribeToUniverse(refused, input)) << refused;
        EXPECT_FALSE(monitor.subscribeToPreviewUniverse(refused, input)) << refused;
        EXPECT_FALSE(monitor.unsubscribeFromUniverse(refused)) << refused;
    }
}

// With no socket there is no group to join, so subscribing reports failure and does not leave a
// subscription that could never receive anything.
TEST_F(DmxMonitorTest, WithoutASocketNothingIsSubscribed) {
    Service detached{std::make_shared<Dispatcher>(nullptr), time, observed};
    EXPECT_FALSE(detached.subscribeToUniverse(1, input));
    EXPECT_FALSE(detached.subscribeToPreviewUniverse(1, input));
}

// Previews are stored before anyone watches, each new one replacing the last. A subscriber
// therefore gets the stored frame at once, while frames that arrive later wait for the tick like
// ordinary levels.
TEST_F(DmxMonitorTest, PreviewKeepsTheLastFrameAndWritesItOnSubscribe) {
    auto a = LevelSender::numbered(1);
    feed(a.preview(3, {1, 2, 3}));
    feed(a.preview(3, {4, 5}));
    ASSERT_EQ(observed.snapshot(20).signetPreview.size(), 1u);
    ASSERT_TRUE(monitor.subscribeToPreviewUniverse(3, input));
    // No tick has run yet: this one frame was written by the subscribe call itself.
    ASSERT_EQ(input.frames.size(), 1u);
    EXPECT_EQ(input.frames.back(), (std::vector<std::uint8_t>{4, 5}));
    feed(a.preview(3, {6}));
    EXPECT_EQ(input.frames.size(), 1u);
    tick();
    EXPECT_EQ(lastFrame(input), (std::vector<std::uint8_t>{6}));
    // A second preview TLV or a level TLV beside it drops the packet.
    PacketBuffer twice;
    encode_tlv(twice, TID_PREVIEW, std::vector<std::uint8_t>{1});
    encode_tlv(twice, TID_PREVIEW, std::vector<std::uint8_t>{2});
    // Signed with the sender's own key and addressed to the right universe, so the payload is what
    // gets this packet refused. The last frame must stay at 6.
    feed(a.build(build_preview_uri(3, "local"), twice, 1, a.key));
    PacketBuffer mixed;
    encode_tlv(mixed, TID_PREVIEW, std::vector<std::uint8_t>{1});
    encode_tid_level(mixed, std::vector<std::uint8_t>{2});
    feed(a.build(build_preview_uri(3, "local"), mixed, 1, a.key));
    tick();
    EXPECT_EQ(lastFrame(input), (std::vector<std::uint8_t>{6}));
    ASSERT_TRUE(monitor.unsubscribeFromPreviewUniverse(3));
    EXPECT_FALSE(monitor.unsubscribeFromPreviewUniverse(3));
    // Stale preview data goes with its state once nobody watches.
    advance(3000ms);
    EXPECT_EQ(monitor.previewStateCount(), 0u);
}

// The overview lists a preview only while it runs: silent for 3 s, after a security change, or once the
// monitor is gone, it is no longer there.
TEST_F(DmxMonitorTest, AnEndedPreviewLeavesTheOverview) {
    auto a = LevelSender::numbered(1);
    // The ways in which a running preview can end while the monitor lives on. Each is run against
    // a fresh subscription and a fresh frame in the loop below.
    const std::function<void()> ends[] = {
        [&] { advance(3000ms); },
        [&] { monitor.configureSecurity({role_key(KeyRole::Sender)}, {role_key(KeyRole::Citizen)}, {"local"}, 0); },
    };
    for (const auto& end : ends) {
        ASSERT_TRUE(monitor.subscribeToPreviewUniverse(3, input));
        feed(a.preview(3, {1, 2, 3}));
        // At 2.9 s the preview is still inside its 3 s, so the check that follows proves that
        // end() removes it and not this wait.
        advance(2900ms);
        ASSERT_EQ(observed.snapshot(20).signetPreview.size(), 1u) << "still running";
        end();
        EXPECT_TRUE(observed.snapshot(20).signetPreview.empty());
        ASSERT_TRUE(monitor.unsubscribeFromPreviewUniverse(3));
    }
    {
        Service local{dispatcher, time, observed};
        local.configureSecurity({role_key(KeyRole::Sender)}, {role_key(KeyRole::Citizen)}, {"local"}, 0);
        auto b = LevelSender::numbered(2);
        const BuiltPacket preview = b.preview(4, {9});
        const auto parsed = parse_packet(preview.datagram);
        const auto uri = parse_uri(parsed->uri);
        // Passes the packet straight to the local monitor. Sent through the socket it would go to
        // the shared dispatcher, where the fixture's monitor listens too and could keep the
        // preview listed after the local one is gone.
        local.handlePacket(DispatchContext{connection_from(MON_SENDER_ADDRESS), preview.datagram, *parsed, *uri});
        ASSERT_FALSE(observed.snapshot(20).signetPreview.empty());
    }
    EXPECT_TRUE(observed.snapshot(20).signetPreview.empty()) << "gone with its monitor";
}

// The limit on stored previews applies to universes nobody watches; extra ones are ignored. A
// subscription still gets room for its universe when the store is already full.
TEST_F(DmxMonitorTest, PreviewStatesOfUnwatchedUniversesAreCapped) {
    auto a = LevelSender::numbered(1);
    for (int u = 1; u <= int(Service::MAX_PREVIEW_STATES) + 10; ++u) feed(a.preview(std::uint16_t(u), {1}));
    EXPECT_EQ(monitor.previewStateCount(), Service::MAX_PREVIEW_STATES);
    // A watched universe still gets its state and its data.
    ASSERT_TRUE(monitor.subscribeToPreviewUniverse(1000, input));
    feed(a.preview(1000, {42}));
    tick();
    EXPECT_EQ(lastFrame(input), (std::vector<std::uint8_t>{42}));
}

TEST_F(DmxMonitorTest, AnnouncementsJoinTheirGroupsAndWithdrawalsLeaveThem) {
    auto node = LevelSender::numbered(9);
    const IPv4 custom = IPv4::fromOctets(239, 1, 2, 3);
    const IPv4 nodeAddress = IPv4::fromOctets(10, 0, 0, 40);
    // A withdrawal of something never announced changes nothing.
    feed(node.announce({{7, UNIVERSE_STATE_WITHDRAW, IPv4{}, 1}}), nodeAddress);
    EXPECT_EQ(monitor.announcedUniverseCount(), 0u);
    feed(node.announce({{7, UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1}, {8, UNIVERSE_STATE_ANNOUNCE, custom, 2}}), nodeAddress);
    tick();
    EXPECT_EQ(monitor.announcedUniverseCount(), 2u);
    EXPECT_TRUE(socket.groups.contains(IPv4::fromOctets(239, 254, 0, 7)));
    EXPECT_TRUE(socket.groups.contains(custom));
    auto seen = observed.snapshot(20).signet;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].slotCount, 0);
    EXPECT_EQ(seen[0].sources, (std::vector<IPv4>{nodeAddress}));

    // The withdrawal carries no group address, yet the custom group is left. The monitor must
    // therefore go by the group it remembered from the announcement.
    feed(node.announce({{8, UNIVERSE_STATE_WITHDRAW, IPv4{}, 2}}), nodeAddress);
    tick();
    EXPECT_FALSE(socket.groups.contains(custom));
    seen = observed.snapshot(20).signet;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].universe, 7);

    // A packet from another TUID than the URI's, or with other known TLVs, is not an announcement.
    auto impostor = LevelSender::numbered(10);
    PacketBuffer wrongSender;
    // Universe 9 has not been announced so far, so accepting this packet or the mixed one below
    // would raise the count from 1 to 2.
    encode_tid_universe(wrongSender, {9, UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1});
    feed(impostor.build(build_node_uri(EndpointAddress{node.tuid, 0}, "local"), wrongSender, 0, impostor.citizen));
    PacketBuffer mixed;
    encode_tid_universe(mixed, {9, UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1});
    encode_tid_level(mixed, std::vector<std::uint8_t>{1});
    feed(node.build(build_node_uri(EndpointAddress{node.tuid, 0}, "local"), mixed, 0, node.citizen));
    EXPECT_EQ(monitor.announcedUniverseCount(), 1u);

    // A new security configuration forgets every announcement.
    monitor.configureSecurity({role_key(KeyRole::Sender)}, {role_key(KeyRole::Citizen)}, {"local"}, 0);
    EXPECT_EQ(monitor.announcedUniverseCount(), 0u);
    EXPECT_TRUE(observed.snapshot(20).signet.empty());
    EXPECT_EQ(socket.groups, (std::set<IPv4>{MON_PREVIEW_GROUP}));
}

TEST_F(DmxMonitorTest, AnnouncedUniversesAreCapped) {
    auto node = LevelSender::numbered(9);
    // Sends batches of 20 distinct universes until at least 20 more than the limit have been
    // announced. The count is read without a tick, so the cap holds on arrival.
    for (int first = 1; first <= int(Service::MAX_ANNOUNCED_UNIVERSES) + 20; first += 20) {
        std::vector<UniverseAnnouncementInfo> batch;
        for (int u = first; u < first + 20; ++u) batch.push_back({std::uint16_t(u), UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1});
        feed(node.announce(batch));
    }
    EXPECT_EQ(monitor.announcedUniverseCount(), Service::MAX_ANNOUNCED_UNIVERSES);
}

TEST_F(DmxMonitorTest, ReconfiguringDropsSourcesAndKeepsSubscriptions) {
    ASSERT_TRUE(monitor.subscribeToUniverse(1, input));
    auto a = LevelSender::numbered(1);
    feed(a.levels(1, {5}));
    EXPECT_EQ(monitor.sourceCount(1), 1u);
    // Runs before the tick on purpose for this check: the level 5 received under the old key is
    // still unwritten and must be dropped with its source.
    monitor.configureSecurity({role_key(KeyRole::Sender, nullptr, OTHER_ROOT_KEY)}, {}, {"local"}, 0);
    EXPECT_EQ(monitor.sourceCount(1), 0u);
    tick();
    EXPECT_TRUE(input.frames.empty());
    auto b = LevelSender::numbered(2);
    b.key = role_key(KeyRole::Sender, nullptr, OTHER_ROOT_KEY);
    // No new subscribe call was made, so a frame from this packet proves that the subscription
    // outlived the key change.
    feed(b.levels(1, {6}));
    tick();
    EXPECT_EQ(lastFrame(input), (std::vector<std::uint8_t>{6}));
    EXPECT_TRUE(socket.groups.contains(MON_GROUP_1));
}

TEST_F(DmxMonitorTest, DestructionLeavesEveryGroupAndForgetsAnnouncements) {
    {
        // A second monitor on the same dispatcher and observer, ended by the closing brace. It
        // holds one group through a subscription and another through an announcement, and must
        // give up both.
        Service local{dispatcher, time, observed};
        local.configureSecurity({role_key(KeyRole::Sender)}, {role_key(KeyRole::Citizen)}, {"local"}, 0);
        ASSERT_TRUE(local.subscribeToUniverse(2, input));
        auto node = LevelSender::numbered(9);
        const BuiltPacket announcement = node.announce({{20, UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1}});
        const auto parsed = parse_packet(announcement.datagram);
        const auto uri = parse_uri(parsed->uri);
        ConnectionInfo connection = connection_from(IPv4::fromOctets(10, 0, 0, 41));
        local.handlePacket(DispatchContext{connection, announcement.datagram, *parsed, *uri});
        // The fixture's tick() helper would only reach the fixture's monitor, so the local one is
        // ticked by hand.
        local.tick(std::chrono::microseconds(time.getMonotonicTimeInMicroseconds()));
        EXPECT_TRUE(socket.groups.contains(IPv4::fromOctets(239, 254, 0, 20)));
        EXPECT_EQ(observed.snapshot(20).signet.size(), 1u);
    }
    EXPECT_FALSE(socket.groups.contains(IPv4::fromOctets(239, 254, 0, 2)));
    EXPECT_FALSE(socket.groups.contains(IPv4::fromOctets(239, 254, 0, 20)));
    EXPECT_TRUE(observed.snapshot(20).signet.empty());
    EXPECT_EQ(dispatcher->listenerCount(), 1u);  // the fixture's monitor
}

// Receive threads keep feeding levels, preview data and announcements while the tick subscribes,
// unsubscribes, reconfigures and ticks (ThreadSanitizer checks the locking).
TEST_F(DmxMonitorTest, FeedingWhileTheTickChangesSubscriptionsAndSecurity) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    for (std::uint8_t n = 1; n <= 3; ++n) {
        // The number is captured by value because the loop variable changes while the thread runs.
        // Each thread also makes its own sender, so sequence numbers are not shared between
        // threads.
        feeders.emplace_back([&, n] {
            auto sender = LevelSender::numbered(n);
            std::uint8_t level = 0;
            while (!stop.load()) {
                for (std::uint16_t u : {std::uint16_t(1), std::uint16_t(110)}) feed(sender.levels(u, {++level, 1, 2}));
                feed(sender.preview(2, {level}));
                feed(sender.announce({{std::uint16_t(100 + n), UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1}}));
            }
        });
    }
    FrameRecordingInput other, preview;
    for (int round = 0; round < 200; ++round) {
        // These checks use EXPECT throughout: an ASSERT would return from the test with threads
        // still joinable, and destroying those calls std::terminate.
        EXPECT_TRUE(monitor.subscribeToUniverse(1, input));
        EXPECT_TRUE(monitor.subscribeToUniverse(110, other));
        EXPECT_TRUE(monitor.subscribeToPreviewUniverse(2, preview));
        advance(5ms);
        if (round % 10 == 0)
            monitor.configureSecurity({role_key(KeyRole::Sender)}, {role_key(KeyRole::Citizen)}, {"local"}, 0);
        // Drops universe 110 in even rounds and universe 1 in odd ones. The other stays watched,
        // so the next round meets both a new subscription and a repeated one, with their shared
        // group still in use.
        monitor.unsubscribeFromUniverse(round % 2 ? 1 : 110);
        monitor.unsubscribeFromPreviewUniverse(2);
        advance(5ms);
    }
    // Both universes watched again: the feeders' levels still arrive.
    input.frames.clear();
    // Frames are written by ticks on this thread, so after clearing, whatever the wait below finds
    // was written after the last round.
    other.frames.clear();
    EXPECT_TRUE(monitor.subscribeToUniverse(1, input));
    EXPECT_TRUE(monitor.subscribeToUniverse(110, other));
    // The condition has to advance the clock and tick by itself, since fed levels reach the inputs
    // only on a tick. The 30 s limit is real time.
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            advance(5ms);
            return !input.frames.empty() && !other.frames.empty();
        },
        30s, 1ms));
    stop.store(true);
    for (std::thread& feeder : feeders) feeder.join();
}

}  // namespace
}  // namespace signet::test
