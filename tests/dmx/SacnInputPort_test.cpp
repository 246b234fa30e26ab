// The sACN input port through the whole receive path: datagram → dispatcher → data/sync handler → port →
// slots → merger → consumer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "DmxTestSupport.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/SacnInputPort.h"
#include "dmx/SacnSubscriberManager.h"
#include "dmx/UniverseManager.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using namespace std::chrono_literals;
using dmxtest::cid;
using dmxtest::dataPacket;
using dmxtest::RecordingNode;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kStart = 1'000'000'000;
constexpr uint16_t kUniverse = 1;
constexpr uint16_t kSyncUniverse = 7962;

class Port : public ::testing::Test {
protected:
    void SetUp() override {
        SacnSubscriberManager::globalSacnSubscriberManager = &subscriber;
        subscriber.setSocket(&socket);
        port.setUniverseAddress(UniverseAddress::sacn(kUniverse));
        ASSERT_TRUE(manager.addOwner(&port));
        ASSERT_TRUE(subscriber.subscribeToUniverse(kUniverse));
        manager.addProcessingEdge(&port, &consumer);
        socket.takeCalls();
    }
    void TearDown() override {
        manager.removeOwner(&port);
        SacnSubscriberManager::globalSacnSubscriberManager = nullptr;
    }

    void send(const Bytes& bytes, const char* source = "10.0.0.5") {
        ConnectionInfo connection = dmxtest::from(source);
        subscriber.receivedPacket(connection, bytes);
    }
    // One data packet of `source`, with the next sequence number of that source.
    void data(uint8_t source, uint8_t priority, Bytes slots, uint8_t options = 0, uint16_t syncAddress = 0) {
        send(dataPacket(cid(source), kUniverse, priority, sequence[source]++, std::move(slots), options, syncAddress));
    }
    void syncPacket(uint16_t address) { send(NX::ACN::buildSyncPacket(cid(99), syncSequence++, address)); }
    void tick() {
        subscriber.tick();
        manager.checkTimeout();
    }
    // Source `source` keeps sending `slots` every 200 ms for `duration`, with the timeout pass running.
    void keepSending(uint8_t source, uint8_t priority, const Bytes& slots, std::chrono::milliseconds duration) {
        for (auto elapsed = 0ms; elapsed < duration; elapsed += 200ms) {
            data(source, priority, slots);
            time.advance(200ms);
            tick();
        }
    }

    NXManualSystemTime time{0, kStart};
    UniverseManager manager{time};
    ObservedDmxUniverseMonitor observed{&time};
    dmxtest::RecordingSocket socket;
    SacnSubscriberManager subscriber{nullptr, time, observed};
    SacnInputPort port;
    RecordingNode consumer;
    std::array<uint8_t, 256> sequence{};
    uint8_t syncSequence = 0;
};

TEST_F(Port, OneSourceReachesTheConsumersAndTheRegistry) {
    data(1, 100, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(consumer.changes, 1);
    EXPECT_EQ(consumer.last, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(consumer.lastOwner, &port);
    EXPECT_EQ(Bytes(port.getOwnedUniverseData().data, port.getOwnedUniverseData().data + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(port.priority(), 100);
    ASSERT_EQ(port.sources().size(), 1u);
    EXPECT_EQ(port.sources()[0].name, "test source");
    EXPECT_TRUE(port.sources()[0].active);
    EXPECT_EQ(port.activeCid(), cid(1));

    send(dataPacket(cid(2), 300, 100, 0, {9, 9}), "10.0.0.6");  // nobody watches universe 300
    const auto seen = observed.snapshot(20).sacn;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].universe, 1);
    EXPECT_EQ(seen[0].slotCount, 6);
    EXPECT_EQ(seen[0].sources, std::vector<IPv4>{dmxtest::ip("10.0.0.5")});
    EXPECT_EQ(seen[1].universe, 300);
    EXPECT_EQ(subscriber.statistics().dataPackets.load(), 2u);
}

// The registry lists what a viewer could watch: reserved universes (sent unicast, they still arrive) and
// universes that carry only preview data are not listed.
TEST_F(Port, TheRegistryListsNoReservedUniverseAndNoPreviewOnlyUniverse) {
    for (const uint16_t universe : {uint16_t(0), uint16_t(64000), uint16_t(65535)})
        send(dataPacket(cid(2), universe, 100, 0, {9, 9}), "10.0.0.6");
    constexpr uint8_t kPreview = 0x80;
    send(dataPacket(cid(3), 301, 100, 0, {9, 9}, kPreview), "10.0.0.7");
    send(dataPacket(cid(4), 63999, 100, 0, {9, 9}), "10.0.0.8");
    std::vector<uint16_t> listed;
    for (const auto& row : observed.snapshot(20).sacn) listed.push_back(row.universe);
    EXPECT_EQ(listed, std::vector<uint16_t>{63999});
    EXPECT_EQ(subscriber.statistics().dataPackets.load(), 5u);
}

TEST_F(Port, EqualPrioritySecondSourceWaitsUntilTheFirstTimesOut) {
    data(1, 100, {10});
    data(2, 100, {20});
    EXPECT_EQ(consumer.last, Bytes{10});
    EXPECT_EQ(port.sources().size(), 2u);
    EXPECT_EQ(port.activeCid(), cid(1));

    // Source 1 stops; source 2 goes on. 2.5 s after source 1's last packet source 2's data is the
    // universe's, at once and without a timeout: the universe never lost its last source.
    keepSending(2, 100, {20}, 2400ms);
    EXPECT_EQ(consumer.timeouts, 0);
    EXPECT_EQ(consumer.last, Bytes{10});
    keepSending(2, 100, {21}, 200ms);
    EXPECT_EQ(consumer.timeouts, 0);
    EXPECT_EQ(consumer.last, Bytes{21});
    EXPECT_EQ(port.activeCid(), cid(2));
    data(2, 100, {22});
    EXPECT_EQ(consumer.last, Bytes{22});
    EXPECT_EQ(port.activeCid(), cid(2));
    EXPECT_EQ(port.ids().size(), 1u);  // the silent source's id went with it
}

TEST_F(Port, HigherPriorityTakesOverAtOnceAndIdsDoNotLeak) {
    data(1, 100, {10});
    data(2, 150, {20});
    EXPECT_EQ(consumer.last, Bytes{20});
    EXPECT_EQ(port.sources().size(), 1u);
    EXPECT_EQ(consumer.timeouts, 0);
    for (int i = 0; i < 5; ++i) data(1, 100, {11});  // the displaced source keeps sending: refused
    EXPECT_EQ(consumer.last, Bytes{20});
    EXPECT_EQ(port.ids().size(), 1u);

    // A third, higher source still finds an id and a slot.
    data(3, 200, {30});
    EXPECT_EQ(consumer.last, Bytes{30});
    EXPECT_EQ(port.activeCid(), cid(3));
    EXPECT_EQ(port.priority(), 200);
}

TEST_F(Port, PreviewDataNeverChangesTheUniverse) {
    constexpr uint8_t kPreview = 0x80;
    data(2, 200, {20}, kPreview);  // alone, first
    EXPECT_EQ(consumer.changes, 0);
    data(1, 100, {10});
    for (int i = 0; i < 5; ++i) data(2, 200, {21}, kPreview);  // a higher priority, beside a live source
    EXPECT_EQ(consumer.last, Bytes{10});
    EXPECT_EQ(consumer.changes, 1);
    EXPECT_EQ(port.activeCid(), cid(1));
    EXPECT_EQ(port.priority(), 100);
    EXPECT_EQ(port.sources().size(), 1u);
}

// Both slots held by priority-100 sources: a third source above them takes the universe at once (the
// highest priority is the universe's data); one at their priority or below is refused.
TEST_F(Port, ThirdSourceWhileTwoAreHeldTakesOverOnlyAbove) {
    struct Case {
        uint8_t priority;
        Bytes shown;
        std::vector<AcnCid> held;
        uint64_t refused;
    };
    const Case cases[] = {
        {150, {30}, {cid(3)}, 0},
        {101, {30}, {cid(3)}, 0},
        {100, {10}, {cid(1), cid(2)}, 1},
        {60, {10}, {cid(1), cid(2)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.priority));
        port.resetAllParts();
        sequence = {};
        const uint64_t refusedBefore = port.refusedPackets();
        data(1, 100, {10});
        data(2, 100, {20});
        data(3, c.priority, {30});
        EXPECT_EQ(consumer.last, c.shown);
        std::vector<AcnCid> held;
        for (const auto& source : port.sources()) held.push_back(source.cid);
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(port.ids().size(), c.held.size());
        EXPECT_EQ(port.refusedPackets() - refusedBefore, c.refused);
        consumer.last.clear();
        // The newcomer keeps the universe while it sends; the ones it displaced are refused.
        if (c.refused == 0) {
            data(1, 100, {11});
            data(3, c.priority, {31});
            EXPECT_EQ(consumer.last, Bytes{31});
        }
    }
}

TEST_F(Port, LowerPrioritySourceInSlotZeroGivesWayToSlotOne) {
    data(1, 100, {10});
    data(2, 100, {20});
    data(1, 50, {11});  // source 1 lowers itself below source 2
    EXPECT_EQ(port.sources().size(), 1u);
    EXPECT_EQ(port.sources()[0].cid, cid(2));
    data(2, 100, {21});
    EXPECT_EQ(consumer.last, Bytes{21});
}

TEST_F(Port, PriorityFallsBackOnceEverySourceHasGone) {
    keepSending(1, 200, {10}, 400ms);
    time.advance(3s);
    tick();
    EXPECT_EQ(consumer.timeouts, 1);
    EXPECT_EQ(port.priority(), 0);
    data(2, 50, {20});  // a low-priority source may light the universe again
    EXPECT_EQ(consumer.last, Bytes{20});
}

TEST_F(Port, ReaddressingForgetsSourcesPriorityAndData) {
    data(1, 200, {10, 10});
    data(2, 100, {20});  // refused: lower than the port's priority
    port.setUniverseAddress(UniverseAddress::sacn(2));
    EXPECT_EQ(manager.getUniverseOwner(UniverseAddress::sacn(2)), &port);
    EXPECT_EQ(port.getOwnedUniverseData().length, 0);
    EXPECT_EQ(port.priority(), 0);
    EXPECT_EQ(port.ids().size(), 0u);
    send(dataPacket(cid(2), 2, 100, 0, {21}));
    EXPECT_EQ(consumer.last, Bytes{21});
    send(dataPacket(cid(1), 1, 200, 1, {11}));  // universe 1 has no port any more
    EXPECT_EQ(consumer.last, Bytes{21});
    port.setUniverseAddress(UniverseAddress::sacn(kUniverse));
}

// The way a datagram goes (the port of its universe, slot → merger → port → consumers) is looked up once
// and kept; a change of any of its parts after that is honoured by the next datagram.
TEST_F(Port, ChangesOfTheGraphAfterDeliveryAreHonoured) {
    RecordingNode other;
    SacnInputPort replacement;
    replacement.setUniverseAddress(UniverseAddress::sacn(kUniverse));
    manager.addProcessingEdge(&replacement, &other);
    auto& merger = const_cast<UniverseMerger<2>&>(port.merger());
    struct Step {
        const char* change;
        std::function<void()> apply;
        Bytes consumerSees, otherSees;  // the last data each consumer has after the step's datagram
    };
    const std::vector<Step> steps = {
        {"none: the way is looked up", [] {}, {1}, {}},
        {"the port's consumer is replaced",
         [&] {
             manager.removeProcessingEdge(&port, &consumer);
             manager.addProcessingEdge(&port, &other);
         },
         {1}, {2}},
        {"the merger's edge to the port goes", [&] { manager.removeProcessingEdge(&merger, &port); }, {1}, {2}},
        {"and comes back", [&] { manager.addProcessingEdge(&merger, &port); }, {1}, {4}},
        {"a second consumer joins the merger", [&] { manager.addProcessingEdge(&merger, &consumer); }, {5}, {5}},
        {"another port takes the universe",
         [&] {
             manager.removeOwner(&port);
             manager.removeProcessingEdge(&port, &other);
             manager.removeProcessingEdge(&merger, &consumer);
             manager.addProcessingEdge(&replacement, &consumer);
             ASSERT_TRUE(manager.addOwner(&replacement));
         },
         {6}, {6}},
        {"no port has the universe", [&] { manager.removeOwner(&replacement); }, {6}, {6}},
        {"the first port has it again, with its first consumer",
         [&] {
             ASSERT_TRUE(manager.addOwner(&port));
             manager.addProcessingEdge(&port, &consumer);
         },
         {8}, {6}},
    };
    uint8_t level = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        data(1, 100, {++level});
        EXPECT_EQ(consumer.last, step.consumerSees);
        EXPECT_EQ(other.last, step.otherSees);
    }
}

TEST(SacnSequence, E131WindowDecidesWhatIsOutOfOrder) {
    struct Case {
        uint8_t last, next;
        bool outOfOrder;
    };
    const Case cases[] = {
        {100, 101, false}, {101, 101, true}, {101, 99, true},  {101, 82, true}, {101, 81, false},
        {255, 0, false},   {0, 1, false},    {200, 0, false},  {0, 0, true},    {10, 250, true},
        {1, 0, true},      {0, 237, true},   {0, 236, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SacnInput::isOutOfOrder(c.last, c.next), c.outOfOrder) << int(c.last) << " -> " << int(c.next);
}

TEST_F(Port, RepeatedAndLateSequencesAreDroppedAndARestartIsAccepted) {
    for (uint8_t s : {100, 101, 101, 99, 102}) send(dataPacket(cid(1), kUniverse, 100, s, {s}));
    EXPECT_EQ(consumer.changes, 3);
    EXPECT_EQ(port.slot(0).droppedPackets(), 2u);
    send(dataPacket(cid(1), kUniverse, 100, 0, {7}));  // the source restarted
    EXPECT_EQ(consumer.last, Bytes{7});
    send(dataPacket(cid(1), kUniverse, 100, 0, {8}));  // a repeated 0 from the running source
    EXPECT_EQ(consumer.last, Bytes{7});
    EXPECT_EQ(port.slot(0).droppedPackets(), 3u);
}

TEST_F(Port, AFirstPacketWithSequenceZeroIsTakenAndItsRepeatDropped) {
    send(dataPacket(cid(1), kUniverse, 100, 0, {5}));
    EXPECT_EQ(consumer.last, Bytes{5});
    send(dataPacket(cid(1), kUniverse, 100, 0, {6}));
    EXPECT_EQ(consumer.last, Bytes{5});
    send(dataPacket(cid(1), kUniverse, 100, 1, {6}));
    EXPECT_EQ(consumer.last, Bytes{6});
}

TEST_F(Port, StreamTerminatedDropsTheSourceAtOnce) {
    data(1, 100, {10});
    data(2, 90, {20});  // refused while source 1 is there
    data(1, 100, {99}, NX::ACN::kOptionStreamTerminated);
    // Source 2 still sends: no timeout for the consumers, its next packet takes the universe.
    EXPECT_EQ(consumer.timeouts, 0);
    EXPECT_EQ(consumer.last, Bytes{10});  // the terminating packet's data is not applied
    EXPECT_TRUE(port.sources().empty());
    EXPECT_EQ(port.ids().size(), 0u);
    data(1, 100, {98}, NX::ACN::kOptionStreamTerminated);  // the repeats change nothing
    data(1, 100, {97}, NX::ACN::kOptionStreamTerminated);
    EXPECT_EQ(consumer.timeouts, 0);
    EXPECT_EQ(port.ids().size(), 0u);
    data(2, 90, {21});
    EXPECT_EQ(consumer.last, Bytes{21});

    // Alone, a source that ends its stream times the universe out at once.
    data(2, 90, {99}, NX::ACN::kOptionStreamTerminated);
    EXPECT_EQ(consumer.timeouts, 1);
    EXPECT_EQ(consumer.lastTimedOut, &port);
}

// A universe that still has a live source never times out for its consumers. When the source shown goes
// (silent, or its stream ended), one held beside it takes over at once, and a refused lower one that still
// sends takes over with its next packet; the consumers see a timeout only when no source is left (the
// lower one's own time-out, when it fell silent as well).
TEST_F(Port, TheShownSourceGoingWhileAnotherSendsIsNoTimeout) {
    struct Case {
        const char* label;
        uint8_t otherPriority;               // the second source (0: none); source 1 sends at 150
        std::chrono::milliseconds sendsFor;  // how long the second source goes on after source 1's packet
        std::chrono::milliseconds endsAt;    // when source 1 ends its stream (0: it only falls silent)
        Bytes shown;                         // the consumers' data 6 s on
        std::chrono::milliseconds timedOutAt;  // the consumers' first timeout (0: none)
    };
    const Case cases[] = {
        {"a lower source sends on", 100, 6000ms, 0ms, {20}, 0ms},
        {"a lower source sends on, source 1 ends its stream", 100, 6000ms, 1000ms, {20}, 0ms},
        {"an equal source held beside sends on", 150, 6000ms, 0ms, {20}, 0ms},
        {"an equal source held beside sends on, source 1 ends its stream", 150, 6000ms, 1000ms, {20}, 0ms},
        {"no other source", 0, 0ms, 0ms, {10}, 2600ms},
        {"no other source, source 1 ends its stream", 0, 0ms, 1000ms, {10}, 1000ms},
        {"a lower source that stops 1 s on", 100, 1000ms, 0ms, {10}, 3400ms},
        {"a lower source that stops with source 1", 100, 0ms, 0ms, {10}, 2600ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        port.resetAllParts();
        sequence = {};
        consumer.timeouts = 0;
        data(1, 150, {10});
        if (c.otherPriority) data(2, c.otherPriority, {20});
        std::chrono::milliseconds timedOutAt{0};
        for (auto elapsed = 200ms; elapsed <= 6000ms; elapsed += 200ms) {
            time.advance(200ms);
            tick();
            if (elapsed == c.endsAt) data(1, 150, {99}, NX::ACN::kOptionStreamTerminated);
            if (c.otherPriority && elapsed < c.sendsFor) data(2, c.otherPriority, {20});
            if (consumer.timeouts > 0 && timedOutAt == 0ms) timedOutAt = elapsed;
        }
        EXPECT_EQ(consumer.last, c.shown);
        EXPECT_EQ(timedOutAt, c.timedOutAt);
        EXPECT_EQ(consumer.timeouts, c.timedOutAt == 0ms ? 0 : 1);
    }
}

TEST_F(Port, OtherStartCodesAreLoggedOnceAndNotApplied) {
    CapturedLog log;
    data(1, 100, {10});
    for (int i = 0; i < 50; ++i) send(dataPacket(cid(1), kUniverse, 100, sequence[1]++, {200, 200}, 0, 0, 0xDD));
    for (int i = 0; i < 50; ++i) send(dataPacket(cid(1), kUniverse, 100, sequence[1]++, {200, 200}, 0, 0, 0xCC));
    EXPECT_EQ(consumer.last, Bytes{10});
    data(1, 100, {11});
    EXPECT_EQ(consumer.last, Bytes{11});
    // One line per START code, each naming its code.
    std::map<std::string, int> warnings;
    for (const std::string& line : log.lines())
        if (const auto at = line.find("Got sACN Data with unknown startcode "); at != std::string::npos)
            ++warnings[line.substr(at + 37, 4)];
    EXPECT_EQ(warnings, (std::map<std::string, int>{{"0xCC", 1}, {"0xDD", 1}}));
}

TEST_F(Port, CountOfOneWritesAnEmptyUniverseAndLongDataIsCut) {
    data(1, 100, {});
    EXPECT_EQ(consumer.changes, 1);
    EXPECT_TRUE(consumer.last.empty());

    // 600 slots as sent (more than a universe holds): the first 512 are stored.
    auto bytes = dataPacket(cid(1), kUniverse, 100, sequence[1]++, Bytes(512, 5));
    bytes.resize(bytes.size() + 88, 6);
    auto put = [&](size_t offset, size_t value) {
        bytes[offset] = uint8_t(0x70 | (value >> 8));
        bytes[offset + 1] = uint8_t(value);
    };
    put(16, bytes.size() - 16);
    put(38, bytes.size() - 38);
    put(115, bytes.size() - 115);
    bytes[123] = uint8_t(601 >> 8);
    bytes[124] = uint8_t(601 & 0xFF);
    send(bytes);
    EXPECT_EQ(consumer.last.size(), 512u);
    EXPECT_EQ(consumer.last[511], 5);
    EXPECT_EQ(observed.snapshot(20).sacn.at(0).slotCount, 600);
}

TEST_F(Port, SyncHoldsDataUntilTheNextSyncPacket) {
    data(1, 100, {1}, 0, kSyncUniverse);
    EXPECT_EQ(consumer.last, Bytes{1});  // immediate until the first sync
    EXPECT_TRUE(socket.takeCalls().empty());  // joined from the receive path: queued for the tick
    tick();
    EXPECT_EQ(socket.takeCalls(), std::vector<std::string>{"join 239.255.31.26"});

    syncPacket(kSyncUniverse);  // enters synchronised mode, releases nothing
    EXPECT_EQ(consumer.changes, 1);
    data(1, 100, {2}, 0, kSyncUniverse);
    data(1, 100, {3}, 0, kSyncUniverse);
    EXPECT_EQ(consumer.last, Bytes{1});
    syncPacket(kSyncUniverse + 1);  // another sync universe: nothing
    EXPECT_EQ(consumer.last, Bytes{1});
    syncPacket(kSyncUniverse);
    EXPECT_EQ(consumer.changes, 2);
    EXPECT_EQ(consumer.last, Bytes{3});
    EXPECT_TRUE(port.sources()[0].syncEnabled);
}

TEST_F(Port, LostSyncHoldsDataUntilForceSynchronization) {
    data(1, 100, {1}, 0, kSyncUniverse);
    syncPacket(kSyncUniverse);
    for (int i = 0; i < 15; ++i) {  // 3 s of data without a sync
        data(1, 100, {uint8_t(10 + i)}, 0, kSyncUniverse);
        time.advance(200ms);
        tick();
    }
    EXPECT_EQ(consumer.last, Bytes{1});
    EXPECT_EQ(consumer.timeouts, 0);  // held data keeps the source alive
    EXPECT_TRUE(port.slot(0).syncHeld());
    data(1, 100, {50}, NX::ACN::kOptionForceSynchronization, kSyncUniverse);
    EXPECT_EQ(consumer.last, Bytes{50});
    data(1, 100, {51}, 0, kSyncUniverse);
    EXPECT_EQ(consumer.last, Bytes{51});  // back in immediate mode
}

TEST_F(Port, SyncUniverseFollowsTheSourceAndIsReleasedWithIt) {
    data(1, 100, {1}, 0, kSyncUniverse);
    syncPacket(kSyncUniverse);
    data(1, 100, {2}, 0, kSyncUniverse + 1);  // a new sync address: immediate mode again
    EXPECT_EQ(consumer.last, Bytes{2});
    tick();
    EXPECT_EQ(socket.takeCalls(), (std::vector<std::string>{"join 239.255.31.26", "leave 239.255.31.26",
                                                            "join 239.255.31.27"}));
    time.advance(3s);
    tick();
    EXPECT_EQ(socket.takeCalls(), std::vector<std::string>{"leave 239.255.31.27"});
    ASSERT_EQ(subscriber.subscriptions().size(), 1u);
    EXPECT_EQ(subscriber.subscriptions()[0].universe, kUniverse);
}

TEST_F(Port, ASyncUniverseThatWasNotJoinedIsNotLeftForOthers) {
    for (uint16_t universe = 2; universe <= 16; ++universe) ASSERT_TRUE(subscriber.subscribeToUniverse(universe));
    socket.takeCalls();
    data(1, 100, {1}, 0, kSyncUniverse);  // all 16 subscriptions taken: the sync universe is not joined
    tick();
    EXPECT_TRUE(socket.takeCalls().empty());
    subscriber.unsubscribeFromUniverse(16);
    ASSERT_TRUE(subscriber.subscribeToUniverse(kSyncUniverse));  // now watched for its own sake
    socket.takeCalls();
    data(1, 100, {2}, 0, 0);  // the source drops its sync address
    tick();
    EXPECT_TRUE(socket.takeCalls().empty());
    const auto subscriptions = subscriber.subscriptions();
    EXPECT_TRUE(std::any_of(subscriptions.begin(), subscriptions.end(),
                            [](const auto& s) { return s.universe == kSyncUniverse && s.referenceCount == 1; }));
}

TEST_F(Port, EveryTruncatedPrefixIsDroppedAndCounted) {
    const std::vector<Bytes> packets = {
        dataPacket(cid(1), kUniverse, 100, 0, {1, 2, 3, 4, 5, 6}),
        NX::ACN::buildSyncPacket(cid(1), 0, kSyncUniverse),
        NX::ACN::buildDiscoveryPacket(cid(1), "Node", 0, 0, std::vector<uint16_t>{1, 2}),
    };
    size_t prefixes = 0;
    for (const Bytes& full : packets)
        for (size_t size = 0; size < full.size(); ++size, ++prefixes) send(Bytes(full.begin(), full.begin() + std::ptrdiff_t(size)));
    EXPECT_EQ(consumer.changes, 0);
    EXPECT_EQ(subscriber.statistics().malformed.load(), prefixes);
    EXPECT_EQ(subscriber.statistics().dataPackets.load(), 0u);
    EXPECT_TRUE(observed.snapshot(20).sacn.empty());
}

}  // namespace
