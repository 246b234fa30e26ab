// Probe requests answered by a target, probe replies recorded by a manager, and target timeouts.
#include <gtest/gtest.h>

#include <functional>

#include "LlrpTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/ILlrpDiscoveryObserver.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/layers/ProbeReplyHandler.h"
#include "llrp/layers/ProbeReplyLayer.h"
#include "llrp/layers/ProbeRequestHandler.h"
#include "llrp/layers/ProbeRequestLayer.h"

using namespace NX::LLRP;
using namespace llrp_test;

namespace {

const RdmUid kTargetUid(0x1234, 0x00000050);
const AcnCid kTargetCid = cid(40);
const AcnCid kManagerCid = cid(90);

// The defaults describe a probe that the target must answer: all UIDs, no filter, nobody known
// yet, another sender. A case changes only the field it is about.
struct Probe {
    RdmUid lower{0, 0};
    RdmUid upper{0xFFFF, 0xFFFFFFFF};
    uint16_t filter = 0;
    std::vector<RdmUid> known;
    AcnCid sender = kManagerCid;
    const char* source = "10.0.0.1";
};

class ProbeRequestTest : public ::testing::Test {
protected:
    // The handler works on the device manager it was built with, so the identity can be set, and
    // later changed by a test, without building the handler again.
    ProbeRequestTest() {
        LlrpLocalDeviceInfo& local = targets.getLocalDevice();
        local.uid = kTargetUid;
        local.cid = kTargetCid;
        local.hardwareAddress = MacAddress(0x02, 0, 0, 0, 0, 0x50);
        local.componentType = kComponentTypeNonRdmnet;
        // The address that the case "from the target's own address" compares with.
        local.ipv4 = ip("10.0.0.50");
        handler.onProbeRequest = [this](const ConnectionInfo& source, uint32_t transaction) {
            // Records each request that the handler passes on, so a test can tell a refused
            // request from one that was accepted.
            told.emplace_back(source.sourceIp, transaction);
        };
    }

    // True when the target answered the probe.
    bool answers(const Probe& probe) {
        // Answers to earlier probes are dropped first, or the result would be true for ever after
        // the first one.
        scheduler.clear();
        const Bytes d = buildProbeRequestBytes(probe.sender, 0x5150, probe.lower, probe.upper, probe.filter, probe.known);
        handOver(handler, d, from(probe.source), scheduler);
        return !scheduler.sent().empty();
    }

    LlrpDeviceManager targets{LlrpLocalDeviceInfo{}, 2000, 10};
    ProbeRequestHandler handler{targets};
    FakeScheduler scheduler;
    std::vector<std::pair<IPv4, uint32_t>> told;
};

TEST_F(ProbeRequestTest, TheReplyCarriesTheTargetIdentityToTheRequester) {
    ASSERT_TRUE(answers(Probe{}));
    const auto sent = scheduler.sent();
    // One answer for one request; the delay or repetition of it is left to the scheduler, which
    // gets it marked as a response.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, FakeScheduler::Kind::Response);
    const Bytes& d = sent[0].bytes;
    ASSERT_EQ(d.size(), 83u);
    const LlrpLayer layer = *LlrpLayer::over(d);
    // The CIDs change places: the target becomes the sender, and the requester the destination.
    EXPECT_EQ(layer.senderCid(), kTargetCid);
    EXPECT_EQ(layer.destinationCid(), kManagerCid);
    // The number of the request comes back unchanged, so the manager can match the reply to its
    // probe.
    EXPECT_EQ(layer.transactionNumber(), 0x5150u);
    const auto reply = parseProbeReply(layer);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->uid, kTargetUid);
    EXPECT_EQ(reply->hardwareAddress, MacAddress(0x02, 0, 0, 0, 0, 0x50));
    EXPECT_EQ(reply->componentType, kComponentTypeNonRdmnet);
    EXPECT_EQ(told, (std::vector<std::pair<IPv4, uint32_t>>{{ip("10.0.0.1"), 0x5150}}));
}

TEST_F(ProbeRequestTest, AnswersOnlyWhatTheRequestAsksFor) {
    std::vector<RdmUid> others;
    // UIDs 1234:00000100 to 1234:00000117, none of them the target's 1234:00000050.
    for (uint32_t i = 0; i < 24; ++i) others.push_back(RdmUid(0x1234, 0x100 + i));
    std::vector<RdmUid> othersAndMe = others;
    // The target takes the last of the 24 places, so the list has to be read to its end to find
    // it.
    othersAndMe[23] = kTargetUid;

    struct Case {
        const char* what;
        Probe probe;
        bool answered;
    };
    // Starts from a default Probe and applies one change, so that each row shows just what makes
    // it different.
    auto with = [](auto change) {
        Probe probe;
        change(probe);
        return probe;
    };
    const std::vector<Case> cases = {
        {"the system's own probe: no known UIDs", Probe{}, true},
        {"24 known UIDs, target not among them", with([&](Probe& p) { p.known = others; }), true},
        {"target among 24 known UIDs", with([&](Probe& p) { p.known = othersAndMe; }), false},
        {"bounds exactly the target", with([](Probe& p) { p.lower = p.upper = kTargetUid; }), true},
        {"upper bound below the target", with([](Probe& p) { p.upper = RdmUid(0x1234, 0x4F); }), false},
        {"lower bound above the target", with([](Probe& p) { p.lower = RdmUid(0x1234, 0x51); }), false},
        {"manufacturer order before device id", with([](Probe& p) {
             // The manufacturer counts before the device id. 1234:00000050 lies above
             // 1233:FFFFFFFF although 0x50 is the smaller device id, and the upper bound itself is
             // still inside the range.
             p.lower = RdmUid(0x1233, 0xFFFFFFFF);
             p.upper = RdmUid(0x1234, 0x50);
         }),
         true},
        {"client TCP inactive filter, no client connection", with([](Probe& p) { p.filter = kFilterClientTcpInactive; }), true},
        {"brokers-only filter, not a broker", with([](Probe& p) { p.filter = kFilterBrokersOnly; }), false},
        {"from the target's own address", with([](Probe& p) { p.source = "10.0.0.50"; }), false},
        {"the target's own probe come back", with([](Probe& p) { p.sender = kTargetCid; }), false},
    };
    // All rows use the same target and handler, so the text in what is needed to tell which one
    // failed.
    for (const Case& c : cases) EXPECT_EQ(answers(c.probe), c.answered) << c.what;

    // The same filter was answered in the table above; the open client connection alone turns the
    // answer around.
    targets.getLocalDevice().clientConnectionActive = true;
    EXPECT_FALSE(answers(with([](Probe& p) { p.filter = kFilterClientTcpInactive; })));
    // Without the filter, the connection makes no difference.
    EXPECT_TRUE(answers(Probe{}));
    targets.getLocalDevice().broker = true;
    EXPECT_TRUE(answers(with([](Probe& p) { p.filter = kFilterBrokersOnly; })));
}

TEST_F(ProbeRequestTest, MalformedRequestsAreRefusedWithoutTellingAnyone) {
    CapturedLog log;
    // One more than the 200 known UIDs that are accepted.
    std::vector<RdmUid> many(201, RdmUid(0x4000, 1));
    Bytes d = buildProbeRequestBytes(kManagerCid, 1, {}, RdmUid(0xFFFF, 0xFFFFFFFF), 0, many);
    handOver(handler, d, from("10.0.0.1"), scheduler);
    d = buildProbeRequestBytes(kManagerCid, 1, {}, RdmUid(0xFFFF, 0xFFFFFFFF), 0, std::vector<RdmUid>(3, RdmUid(1, 1)));
    // 18 bytes is the length without UIDs. The field now says 42, room for four UIDs, while the
    // three present make 36, so the PDU would end 6 bytes after the datagram.
    setPduLength(d, 66, 18 + 6 * 4);  // one UID more than the datagram holds
    handOver(handler, d, from("10.0.0.1"), scheduler);
    EXPECT_TRUE(scheduler.sent().empty());
    // The request is checked completely before the callback runs, so a refused one leaves no trace
    // but the log line.
    EXPECT_TRUE(told.empty());
    // Both refusals share this line; the two reasons below tell them apart.
    EXPECT_EQ(log.count("LLRP: dropping malformed PDU"), 2u);
    EXPECT_TRUE(log.contains("more than 200 known UIDs"));
    EXPECT_TRUE(log.contains("inner PDU length beyond datagram"));
}

// --- Probe replies on the manager side

class RecordingObserver : public ILlrpDiscoveryObserver {
public:
    bool onProbeReply(const RdmUid& uid, LlrpTargetRecord& record) override {
        replies.push_back(uid);
        // Keeps the address, so a test can check that the observer was given the table's own
        // record and not a copy.
        lastRecord = &record;
        // True means that the observer repaired the target, and then the handler reports it as
        // found once more.
        return result;
    }
    void onRdmResponse(const RdmUid&, const ConnectionInfo&, RdmDevice&, const AcnCid&) override {}
    std::vector<RdmUid> replies;
    LlrpTargetRecord* lastRecord = nullptr;
    bool result = false;
};

class ProbeReplyTest : public ::testing::Test {
protected:
    ProbeReplyTest() {
        handler.setDiscoveryObserver(&observer);
        targets.onDeviceFound = [this](const RdmUid& uid) { found.push_back(uid); };
    }

    // The defaults stand for one target at one host. Repeating the call with the same UID
    // refreshes that target instead of adding one.
    void reply(const RdmUid& uid, const char* source = "10.0.0.5", const AcnCid& sender = kTargetCid) {
        const Bytes d = toBytes(buildProbeReply(sender, kManagerCid, 3, ProbeReply{uid, MacAddress(2, 3, 4, 5, 6, 7), 0}).span());
        handOver(handler, d, from(source), scheduler);
    }

    // The two readings are far apart, so a record stamped with the wrong clock is noticed at once.
    NXManualSystemTime clock{1'700'000'000'000'000, 5'000'000};
    // A timeout of 20 s and room for three targets, few enough for a test to fill the table by
    // hand.
    LlrpDeviceManager targets{LlrpLocalDeviceInfo{}, 20000, 3};
    ProbeReplyHandler handler{targets, &clock};
    RecordingObserver observer;
    FakeScheduler scheduler;
    std::vector<RdmUid> found;
};

TEST_F(ProbeReplyTest, ARecordTakesTheReplyAndItsSourceWithMonotonicTime) {
    reply(kTargetUid);
    const LlrpTargetRecord* record = targets.getRemoteDevice(kTargetUid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->info.uid, kTargetUid);
    EXPECT_EQ(record->info.cid, kTargetCid);
    EXPECT_EQ(record->info.ipv4, ip("10.0.0.5"));
    EXPECT_EQ(record->info.hardwareAddress, MacAddress(2, 3, 4, 5, 6, 7));
    EXPECT_EQ(record->info.state, 1);
    EXPECT_EQ(record->info.lastSeen, 5'000'000);  // the monotonic reading, not the wall clock
    EXPECT_EQ(record->lastSeen, 5'000'000);
    EXPECT_EQ(record->connection.sourceIp, ip("10.0.0.5"));
    // The observer sees the same object that the table holds, so what it changes there stays.
    EXPECT_EQ(observer.lastRecord, record);
    EXPECT_EQ(found, (std::vector<RdmUid>{kTargetUid}));
}

TEST_F(ProbeReplyTest, AKnownTargetIsFoundAgainOnlyWhenTheObserverRepairedIt) {
    reply(kTargetUid);
    reply(kTargetUid);
    // The second reply adds nothing: a target is reported when it is new, not each time it
    // answers.
    EXPECT_EQ(found.size(), 1u);
    observer.result = true;
    reply(kTargetUid);
    EXPECT_EQ(found.size(), 2u);
    // The observer itself hears of every recorded reply, new target or not.
    EXPECT_EQ(observer.replies.size(), 3u);
}

TEST_F(ProbeReplyTest, TheTableStopsAtItsCapAndInvalidUidsAreRefused) {
    CapturedLog log;
    // One target per host: each holds its share of the three places, and the fourth host's fair share
    // of a full table is nothing.
    const char* hosts[] = {"10.0.0.5", "10.0.0.7", "10.0.0.8", "10.0.0.9"};
    // The first three hosts fill the table with one target each. With three places for four hosts
    // the fair share rounds down to 0, so the fourth is refused and no target is removed for it.
    for (uint32_t i = 1; i <= 4; ++i) reply(RdmUid(0x1234, i), hosts[i - 1]);
    EXPECT_EQ(targets.getRemoteDevices().size(), 3u);
    EXPECT_EQ(targets.getRemoteDevice(RdmUid(0x1234, 4)), nullptr);
    EXPECT_TRUE(log.contains("LLRP: could not add new device to manager"));
    EXPECT_EQ(log.count("LLRP target limit reached"), 1u);
    // Known targets are still refreshed at the cap.
    clock.advance(std::chrono::seconds(1));
    reply(RdmUid(0x1234, 2), "10.0.0.7");
    // The first reading of 5'000'000 plus the second that has passed: the full table did not keep
    // the refresh out.
    EXPECT_EQ(targets.getRemoteDevice(RdmUid(0x1234, 2))->info.lastSeen, 6'000'000);

    reply(RdmUid(0, 0));
    // Sent from another host, because the warning is limited per sender and a second one from the
    // same host would be held back.
    reply(RdmUid(0x1234, 0xFFFFFFFF), "10.0.0.6");
    EXPECT_EQ(log.count("LLRP: dropping probe reply with invalid UID"), 2u);
    // Three new targets and one refresh. The target refused by the full table and the two invalid
    // UIDs do not reach the observer.
    EXPECT_EQ(observer.replies.size(), 4u);
}

// A sender repeating replies that cannot be recorded (an invalid UID, a new target with the table full)
// writes each line once a minute: the first at once, the next after the interval with how many were
// held back; another sender has its own line.
TEST_F(ProbeReplyTest, RefusedReplyWarningsAreLimitedPerSenderAndKind) {
    // The warning limit takes its time from the global instance, so that has to be this test's
    // clock, or advance() would not end the interval.
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &clock);
    const char* hosts[] = {"10.0.0.5", "10.0.0.7", "10.0.0.8"};
    for (uint32_t i = 1; i <= 3; ++i) reply(RdmUid(0x1234, i), hosts[i - 1]);  // the table is full
    uint32_t next = 100;
    const struct {
        const char* kind;
        // A function and not a fixed UID, because the second case needs a new UID on each call.
        std::function<RdmUid()> uid;
        const char* line;
    } cases[] = {
        {"invalid UID", [] { return RdmUid(0, 0); }, "LLRP: dropping probe reply with invalid UID"},
        {"table full", [&] { return RdmUid(0x1234, ++next); }, "LLRP: could not add new device to manager"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // A new log for each kind, so the counts start at zero.
        CapturedLog log;
        // The first of the 100 replies is logged and the other 99 are only counted.
        for (int i = 0; i < 100; ++i) reply(c.uid());
        EXPECT_EQ(log.count(c.line), 1u);
        clock.advance(std::chrono::seconds(61));
        reply(c.uid());
        EXPECT_EQ(log.count(c.line), 2u);
        // The 101st reply comes 61 s later and writes a line again, which also carries the count
        // of 99.
        EXPECT_EQ(log.count(std::string(c.line) + " (99 similar warnings suppressed)"), 1u);
        // Another sender, so its first reply is logged at once even though the interval of the
        // first sender has just begun again.
        for (int i = 0; i < 100; ++i) reply(c.uid(), "10.0.0.6");
        EXPECT_EQ(log.count(c.line), 3u);
    }
}

// One host answering for ten thousand made-up UIDs holds only its share (a quarter of the table); the
// table keeps room for other hosts.
TEST_F(ProbeReplyTest, OneHostsFloodOfUidsHoldsOnlyItsShare) {
    // Room for 400, so a single host may hold 400 / 4 = 100 targets.
    LlrpDeviceManager table{LlrpLocalDeviceInfo{}, 20000, 400};
    ProbeReplyHandler floodHandler{table, &clock};
    CapturedLog log;
    for (uint32_t i = 1; i <= 10'000; ++i) {
        // The CID repeats after 256 replies because of the cast to eight bits. The UID is
        // different in each one, and it is the UID that makes a new target.
        const Bytes d = toBytes(
            buildProbeReply(cid(uint8_t(i)), kManagerCid, 3, ProbeReply{RdmUid(0x4444, i), MacAddress(2, 3, 4, 5, 6, 7), 0}).span());
        handOver(floodHandler, d, from("10.0.0.66"), scheduler);
    }
    EXPECT_EQ(table.getRemoteDevices().size(), 100u);
    EXPECT_EQ(table.targetsOf(ip("10.0.0.66")), 100u);
    EXPECT_EQ(log.count("LLRP: could not add new device to manager"), 1u) << "refusals are throttled per source";
    const Bytes real = toBytes(buildProbeReply(kTargetCid, kManagerCid, 3, ProbeReply{kTargetUid, MacAddress(2, 3, 4, 5, 6, 8), 0}).span());
    // Comes after the flood: 300 places are still free, so the target of another host is recorded
    // without removing anything.
    handOver(floodHandler, real, from("10.0.0.5"), scheduler);
    EXPECT_NE(table.getRemoteDevice(kTargetUid), nullptr);
}

// A full table is divided among the hosts holding targets: a host under its fair share takes the place
// of the target seen least recently of the host holding the most (told to the removing callbacks), and
// a host at its fair share gets no more.
TEST(LlrpTargetTable, AFullTableMakesRoomForAHostUnderItsFairShare) {
    LlrpDeviceManager targets(LlrpLocalDeviceInfo{}, 20000, 20);  // 5 targets per host
    // The host number serves as manufacturer and as last octet of the address. The stamps rise
    // from seen, so a host's first target is its oldest. Returns how many targets were accepted.
    const auto fill = [&](uint8_t host, uint32_t count, int64_t seen) {
        size_t added = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // A null pointer means that the table refused the target, which is then not counted.
            if (LlrpTargetRecord* record = targets.addRemoteDevice(RdmUid(host, i), IPv4::fromOctets(10, 0, 0, host))) {
                record->info.lastSeen = seen + i;
                ++added;
            }
        }
        return added;
    };
    // Of 100 targets only five get in, since one host may hold a quarter of 20.
    EXPECT_EQ(fill(1, 100, 1000), 5u);
    EXPECT_EQ(fill(2, 5, 2000), 5u);
    EXPECT_EQ(fill(3, 5, 3000), 5u);
    EXPECT_EQ(fill(4, 6, 4000), 5u);
    ASSERT_EQ(targets.getRemoteDevices().size(), 20u);

    std::vector<RdmUid> removing, removed;
    targets.remoteDeviceRemovingCallback = [&](const RdmUid& uid, const LlrpTargetRecord& record) {
        // The removing callback runs while the record is still in the table, so a listener can
        // look it up one last time; the removed callback follows afterwards.
        EXPECT_EQ(targets.getRemoteDevice(uid), &record);
        removing.push_back(uid);
    };
    targets.remoteDeviceRemovedCallback = [&](const RdmUid& uid) { removed.push_back(uid); };
    // A fifth host: 20 / 5 = 4 places, each taken from a host holding 5, the one seen least recently first.
    EXPECT_EQ(fill(5, 10, 5000), 4u);
    EXPECT_EQ(targets.getRemoteDevices().size(), 20u);
    EXPECT_EQ(targets.targetsOf(IPv4::fromOctets(10, 0, 0, 5)), 4u);
    // Both callbacks name the same targets in the same order, so each removal is announced and
    // then confirmed.
    EXPECT_EQ(removing, removed);
    ASSERT_EQ(removed.size(), 4u);
    // All four hosts held five, and this target has the stamp 1000, the lowest in the table.
    EXPECT_EQ(removed[0], RdmUid(1, 0));
    // Counts the targets pushed out to make room, not the many that were refused.
    EXPECT_EQ(targets.droppedTargetCount(), 4u);
    // 16 places remain for the four earlier hosts, so at least 4 each means exactly 4: the loss is
    // spread and does not fall on one host.
    for (uint8_t host = 1; host <= 4; ++host) EXPECT_GE(targets.targetsOf(IPv4::fromOctets(10, 0, 0, host)), 4u);
}

TEST(LlrpTargetTable, TimesOutOnceAfterTheTimeoutAndComesBackWithTheNextReply) {
    CapturedLog log;
    LlrpDeviceManager targets(LlrpLocalDeviceInfo{}, 20000, 10);
    LlrpTargetRecord* record = targets.addRemoteDevice(kTargetUid);
    record->info.lastSeen = 1'000'000;
    record->info.state = 1;
    targets.checkDevicesForTimeouts(std::chrono::microseconds(21'000'000));  // exactly 20 s old
    EXPECT_EQ(record->info.state, 1);
    // One microsecond past the 20 s: the age has to exceed the timeout, not just reach it.
    targets.checkDevicesForTimeouts(std::chrono::microseconds(21'000'001));
    EXPECT_EQ(record->info.state, 2);
    targets.checkDevicesForTimeouts(std::chrono::microseconds(30'000'000));
    // The later check finds the target already in state 2 and does not log it again.
    EXPECT_EQ(log.count("LLRP device timed out"), 1u);
    // Timing out changes only the state; the record stays in the table.
    EXPECT_EQ(targets.getRemoteDevices().size(), 1u);

    const uint32_t generation = targets.clearGeneration();
    bool told = false;
    targets.remoteDevicesClearingCallback = [&] { told = true; };
    targets.clearAll();
    // The callback fires on clearAll() as a whole, before which the generation was noted.
    EXPECT_TRUE(told);
    EXPECT_TRUE(targets.getRemoteDevices().empty());
    // The number goes up by one with the clearing, so code that kept the old value can tell that
    // its records are gone.
    EXPECT_EQ(targets.clearGeneration(), generation + 1);
}

}  // namespace
