// The TOD store: gathering blocks into snapshots, committing them, sticky routes, expiry and indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ArtNetControllerTestSupport.h"
#include "artnet/ArtNetTodManager.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"

using namespace artnetctl;
using namespace std::chrono_literals;

namespace {

// Runs a store against a hand-built record map and a manual clock, and turns each callback into a
// line of text in `events`, so that one vector comparison checks both the content and the order of
// the reports. Tests that need small caps or pending-UID bounds build their own store further down
// instead of using this fixture.
class TodManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The own responder is appended only when the third argument is set, so an expectation
        // without " own " also proves that no own UID was passed for that entry.
        tod.setTodEntryUpdatedCallback([this](const RdmUid& uid, const ArtNetTodEntry& entry, const RdmUid& own) {
            events.push_back("updated " + uid.toString() + " state " + std::to_string(entry.state) +
                             (own.isEmpty() ? "" : " own " + own.toString()));
        });
        tod.setTodEntryAddedCallback([this](const RdmUid& uid) { events.push_back("added " + uid.toString()); });
    }

    // A node record at `address` (state 1) with one page.
    ArtNetRemoteDeviceInfo& addNode(const char* address, uint8_t bindIndex = 1, RdmUid own = {}) {
        // Looking up a new address creates a null pointer in the map, which the next line fills. A
        // second call for the same address keeps the record and feeds it another page, which is
        // how a test gets a node with bind indexes 1 and 2.
        auto& record = records[ArtNetDeviceIdentifier(ip(address))];
        if (!record) record = std::make_unique<ArtNetRemoteDeviceInfo>();
        PageSpec spec;
        spec.ip = address;
        spec.bindIndex = bindIndex;
        spec.defaultResponder = own;
        record->info.processPollReply(pollReply(spec));
        // Set by hand, because the expiry pass goes by this value: a test that changes it to 2
        // makes the next checkForTimeouts drop the node's routes, whatever their age.
        record->info.state = 1;
        return *record;
    }

    // Encodes the block and hands it over as one datagram. The buffer dies on return while a
    // sequence may span several calls, so the store can't rely on a block's bytes after
    // receivedTodData has returned.
    void receive(const char* source, const TodSpec& spec) {
        const std::vector<uint8_t> bytes = todData(spec);
        // A fatal failure here leaves only this helper, not the calling test, which goes on and
        // then fails on its own expectations.
        ASSERT_TRUE(ArtTodDataView::isValid(bytes));
        tod.receivedTodData(ip(source), nullptr, ArtTodDataView(bytes));
    }

    // Null means that the UID was never stored. A UID whose routes are gone still has an entry,
    // with state 2, so tests look at the state or the preferred advertiser to see a withdrawal.
    const ArtNetTodEntry* entry(const RdmUid& uid) const {
        auto it = tod.getTodEntries().find(uid);
        return it == tod.getTodEntries().end() ? nullptr : &it->second;
    }

    // The second argument is the monotonic start in microseconds. Time stands still until a test
    // advances it, which is why exact values such as a lastSeen of 1'000'000 can be expected.
    NXManualSystemTime time{0, 1'000'000};
    ArtNetRemoteDeviceMap records;
    // Declared after the clock and the record map because members are built in this order and the
    // store is handed both; it is also destroyed before them.
    ArtNetTodManager tod{records, &time};
    std::vector<std::string> events;
};

// Ascending, so that the sorted order of reports reads kA, kB, kC.
const RdmUid kA(0x7a70, 1), kB(0x7a70, 2), kC(0x7a70, 3);

TEST_F(TodManagerTest, OneBlockCommitsAndReportsUpdatedBeforeAdded) {
    addNode("10.0.0.20");
    // Three UIDs against a UidTotal of 3 complete the sequence with its only block. They are sent
    // as C, A, B, yet the reports below come in UID order, so the order within a block doesn't
    // show through.
    receive("10.0.0.20", {.uidTotal = 3, .uids = {kC, kA, kB}});
    EXPECT_EQ(events, (std::vector<std::string>{"updated 7a70:1 state 1", "updated 7a70:2 state 1",
                                                "updated 7a70:3 state 1", "added 7a70:1", "added 7a70:2",
                                                "added 7a70:3"}));
    const ArtNetTodEntry* a = entry(kA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ip, ip("10.0.0.20"));
    EXPECT_EQ(a->bindIndex, 1);
    EXPECT_EQ(a->address, 1);
    ASSERT_TRUE(a->preferredAdvertiser);
    EXPECT_EQ(a->preferredAdvertiser->port, 1);
    EXPECT_EQ(a->lastSeen, 1'000'000);
    EXPECT_EQ(tod.pendingSequenceCount(), 0u);
    // A delivery also stamps the sending node's record, not just the entries it lists.
    EXPECT_EQ(records.begin()->second->lastTodDataTime, 1'000'000);
}

// A snapshot that changes more entries than a slice reports a slice with its datagram and the rest a
// slice per delivery (a pass of the tick thread), so that no one datagram makes a whole flood's devices
// under the tick mutex. Each slice reports its updates before its additions; a report of a later
// snapshot waits behind the earlier ones.
TEST_F(TodManagerTest, ALargeSnapshotIsReportedInSlices) {
    addNode("10.0.0.20");
    addNode("10.0.0.21");
    const auto uids = uidRange(0x7a70, 100, 1000);
    // Five blocks of 200 UIDs reach the total of 1000 only with the last one, so the single
    // commit, and the first slice of reports, happen in the fifth call.
    for (size_t block = 0; block < 5; ++block)
        receive("10.0.0.20", {.uidTotal = 1000, .blockCount = uint8_t(block),
                              .uids = {uids.begin() + 200 * block, uids.begin() + 200 * (block + 1)}});
    const auto added = [&] { return std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("added"); }); };
    EXPECT_EQ(tod.getTodEntries().size(), 1000u) << "the table itself changes at once";
    EXPECT_EQ(added(), long(ArtNetTodManager::kReportSlice));
    // The count is in UIDs, not in callbacks: each new UID that waits still owes both an update
    // and an addition.
    EXPECT_EQ(tod.deferredReportCount(), 1000 - ArtNetTodManager::kReportSlice);
    ASSERT_TRUE(tod.nextExpiry(65000ms));
    // Waiting reports make the store due immediately, so a caller that sleeps until nextExpiry
    // doesn't leave them lying until some route times out.
    EXPECT_EQ(*tod.nextExpiry(65000ms), 0) << "due at once";
    // kA is not among the 1000 UIDs, which start at 100. Its snapshot commits at once, but the
    // slice delivered with this datagram is the second one of the older snapshot, and kA's own
    // report goes to the end of the queue.
    receive("10.0.0.21", {.uidTotal = 1, .uids = {kA}});
    EXPECT_EQ(added(), long(2 * ArtNetTodManager::kReportSlice)) << "each datagram delivers one slice";
    events.clear();
    tod.deliverDeferred();
    // Each UID in the slice is new, so it yields one update and one addition: two events per UID.
    ASSERT_EQ(events.size(), 2 * ArtNetTodManager::kReportSlice);
    EXPECT_TRUE(std::all_of(events.begin(), events.begin() + ArtNetTodManager::kReportSlice,
                            [](auto& e) { return e.starts_with("updated"); }));
    while (tod.deliverDeferred() != 0) {}
    EXPECT_EQ(std::count(events.begin(), events.end(), "added 7a70:1"), 1);
    EXPECT_EQ(events.back(), "added 7a70:1") << "behind the waiting reports";
    // The first two slices were thrown away by the clear above. What is left of the 1000 UIDs,
    // plus kA, has been reported since.
    EXPECT_EQ(added(), long(1000 - 2 * ArtNetTodManager::kReportSlice + 1));
    EXPECT_EQ(tod.deferredReportCount(), 0u);
}

// A UidTotal of 0 is a complete snapshot in one block. It replaces the port's earlier list with
// nothing, so both UIDs lose their only advertiser.
TEST_F(TodManagerTest, EmptySnapshotWithdrawsThePort) {
    addNode("10.0.0.20");
    receive("10.0.0.20", {.uidTotal = 2, .uids = {kA, kB}});
    events.clear();
    CapturedLog log;
    receive("10.0.0.20", {.uidTotal = 0});
    EXPECT_EQ(events, (std::vector<std::string>{"updated 7a70:1 state 2", "updated 7a70:2 state 2"}));
    EXPECT_EQ(countLines(log.lines(), "is no longer active"), 2u);
    // The entry stays in the table without a preferred advertiser while its address remains
    // readable. Code that wants to know whether a route exists must therefore test the advertiser
    // or the state, not the ip field.
    EXPECT_FALSE(entry(kA)->preferredAdvertiser);
    EXPECT_EQ(entry(kA)->ip, ip("10.0.0.20")) << "route fields keep their last values";
    EXPECT_TRUE(tod.uidsRoutedThrough(ip("10.0.0.20")).empty());
    EXPECT_EQ(tod.advertiserCount(), 0u);
}

TEST_F(TodManagerTest, BlocksInOrderCommitOnceOutOfOrderNever) {
    addNode("10.0.0.20");
    const auto uids = uidRange(0x7a70, 100, 120);
    // 120 UIDs split as 85 and 35, so that neither block alone reaches the total.
    const std::vector<RdmUid> first(uids.begin(), uids.begin() + 85), second(uids.begin() + 85, uids.end());

    receive("10.0.0.20", {.uidTotal = 120, .blockCount = 0, .uids = first});
    EXPECT_TRUE(events.empty());
    receive("10.0.0.20", {.uidTotal = 120, .blockCount = 1, .uids = second});
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("added"); }), 120);

    // Another port, blocks 1 then 0: block 1 is ignored, block 0 waits for ever and is discarded.
    events.clear();
    CapturedLog log;
    receive("10.0.0.20", {.port = 2, .uidTotal = 120, .blockCount = 1, .uids = second});
    EXPECT_EQ(countLines(log.lines(), "Ignoring ArtTodData block without block zero from 10.0.0.20 block=1"), 1u);
    // The ignored block 1 is not remembered: block 0 opens a sequence with 85 of 120 UIDs, and
    // nothing more arrives for it.
    receive("10.0.0.20", {.port = 2, .uidTotal = 120, .blockCount = 0, .uids = first});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(tod.pendingSequenceCount(), 1u);
    // 66 s exceeds the 65 s passed to the check, so the 120 routes of port 1 expire in the same
    // pass. The test has finished with them and looks only at the sequence of port 2.
    time.advance(66s);
    tod.checkForTimeouts(time.getMonotonicTime(), 65000ms);
    EXPECT_EQ(countLines(log.lines(), "Discarding incomplete ArtTodData sequence from 10.0.0.20 bindIndex=1 port=2"), 1u);
    EXPECT_EQ(tod.pendingSequenceCount(), 0u);
}

TEST_F(TodManagerTest, FaultySequencesAreDropped) {
    addNode("10.0.0.20");
    const auto uids = uidRange(0x7a70, 1, 10);
    // Blocks are fed in order to one store shared by all cases. Since no case may commit anything,
    // the table must still be empty after each of them, and a leftover sequence would spoil the
    // next case on the same port.
    struct Case {
        const char* name;
        std::vector<TodSpec> blocks;
        const char* warning;
    };
    // The faults are built so that a plain count would miss some of them. In the repeated block 4
    // + 3 + 3 UIDs do add up to the announced 10, so only the block number gives it away. Where
    // the address changes, 4 + 6 also makes 10. The oversized case brings 3 UIDs for a total of 2,
    // and the TodNak arrives while 4 of 10 UIDs are being gathered.
    const std::vector<Case> cases = {
        {"repeated block 1",
         {{.uidTotal = 10, .blockCount = 0, .uids = {uids.begin(), uids.begin() + 4}},
          {.uidTotal = 10, .blockCount = 1, .uids = {uids.begin() + 4, uids.begin() + 7}},
          {.uidTotal = 10, .blockCount = 1, .uids = {uids.begin() + 7, uids.end()}}},
         "Discarding inconsistent ArtTodData sequence from 10.0.0.20 block=1"},
        {"UidTotal changes",
         {{.uidTotal = 10, .blockCount = 0, .uids = {uids.begin(), uids.begin() + 4}},
          {.uidTotal = 9, .blockCount = 1, .uids = {uids.begin() + 4, uids.end()}}},
         "Discarding inconsistent ArtTodData sequence"},
        {"address changes",
         {{.address = 1, .uidTotal = 10, .blockCount = 0, .uids = {uids.begin(), uids.begin() + 4}},
          {.address = 2, .uidTotal = 10, .blockCount = 1, .uids = {uids.begin() + 4, uids.end()}}},
         "Discarding inconsistent ArtTodData sequence"},
        {"oversized", {{.uidTotal = 2, .uids = {uids.begin(), uids.begin() + 3}}},
         "Discarding oversized ArtTodData sequence from 10.0.0.20"},
        {"TodNak", {{.uidTotal = 10, .blockCount = 0, .uids = {uids.begin(), uids.begin() + 4}},
                    {.uidTotal = 10, .commandResponse = 0xFF}},
         "ArtTodData TodNak from 10.0.0.20 bindIndex=1 port=1"},
        {"other response", {{.uidTotal = 1, .commandResponse = 0x01, .uids = {uids[0]}}},
         "Unsupported ArtTodData response 1 from 10.0.0.20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        CapturedLog log;
        for (const TodSpec& block : c.blocks) receive("10.0.0.20", block);
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(tod.getTodEntries().empty());
        // The fault drops the whole sequence, including the good blocks gathered before it, not
        // merely the faulty block.
        EXPECT_EQ(tod.pendingSequenceCount(), 0u);
        EXPECT_EQ(countLines(log.lines(), c.warning), 1u);
    }
}

TEST_F(TodManagerTest, TodNakLeavesCommittedEntriesAlone) {
    addNode("10.0.0.20");
    receive("10.0.0.20", {.uidTotal = 1, .uids = {kA}});
    events.clear();
    // Like the withdrawing snapshot this has a UidTotal of 0; only the response byte differs.
    // Treating the refusal as an empty list would wrongly take kA's route away.
    receive("10.0.0.20", {.uidTotal = 0, .commandResponse = 0xFF});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(entry(kA)->state, 1);
}

TEST_F(TodManagerTest, ZeroUidIsCountedNotStored) {
    addNode("10.0.0.20");
    // The zero UID must count towards the UidTotal of 1, or the sequence would stay pending until
    // it timed out.
    receive("10.0.0.20", {.uidTotal = 1, .uids = {RdmUid{}}});
    EXPECT_TRUE(tod.getTodEntries().empty());
    EXPECT_EQ(tod.pendingSequenceCount(), 0u) << "the sequence completed with an empty set";
}

TEST_F(TodManagerTest, TwoHundredUidBlocksWithTrailingBytes) {
    // OLA: full blocks of 200 UIDs, the last block in a datagram longer than its UIDs need, bind index 0.
    addNode("10.0.0.30", 0);
    // The device numbers end at 0xFFFFFF00 + 249 = 0xFFFFFFF9, close to the top of the 32-bit
    // range without wrapping.
    const auto uids = uidRange(0x7a70, 0xFFFFFF00, 250);
    receive("10.0.0.30", {.bindIndex = 0, .port = 1, .uidTotal = 250, .blockCount = 0,
                          .uids = {uids.begin(), uids.begin() + 200}});
    // The last 50 UIDs are followed by 1200 bytes, room for another 200 six-byte UIDs. The number
    // of UIDs must come from the packet's fields and not from the datagram's length, or the
    // sequence would overshoot its total of 250.
    receive("10.0.0.30", {.bindIndex = 0, .port = 1, .uidTotal = 250, .blockCount = 1,
                          .uids = {uids.begin() + 200, uids.end()}, .trailingBytes = 1200});
    EXPECT_EQ(tod.getTodEntries().size(), 250u);
    EXPECT_EQ(tod.uidsRoutedThrough(ip("10.0.0.30")).size(), 250u);
    const ArtNetTodEntry* last = entry(uids.back());
    ASSERT_TRUE(last && last->preferredAdvertiser);
    EXPECT_EQ(last->preferredAdvertiser->bindIndex, 0) << "bind index 0 is a key of its own";
}

TEST_F(TodManagerTest, RouteIsStickyAndMovesOnlyWhenWithdrawn) {
    addNode("10.0.0.20");
    addNode("10.0.0.21");
    // The higher address gets the route first, so the second snapshot would win under a rule that
    // prefers either the lowest identity or the latest sighting.
    receive("10.0.0.21", {.uidTotal = 1, .uids = {kA}});
    time.advance(1s);
    receive("10.0.0.20", {.uidTotal = 1, .uids = {kA}});
    EXPECT_EQ(entry(kA)->ip, ip("10.0.0.21")) << "a newer, lower advertiser does not take the route";
    EXPECT_EQ(entry(kA)->advertisers.size(), 2u);

    CapturedLog log;
    receive("10.0.0.21", {.uidTotal = 1, .uids = {kB}});
    EXPECT_EQ(entry(kA)->ip, ip("10.0.0.20"));
    EXPECT_EQ(countLines(log.lines(), "Preferred Art-RDM route for 7a70:1 is now 10.0.0.20 bindIndex=1 port=1"), 1u);
    // The index by address has to move with the route, otherwise kA would still be found under the
    // node that dropped it.
    EXPECT_EQ(tod.uidsRoutedThrough(ip("10.0.0.21")), std::vector<RdmUid>{kB});
    EXPECT_EQ(tod.uidsRoutedThrough(ip("10.0.0.20")), std::vector<RdmUid>{kA});
}

TEST_F(TodManagerTest, TiesGoToTheLowestIdentity) {
    struct Case {
        std::vector<ArtNetTodAdvertiserIdentity> candidates;
        ArtNetTodAdvertiserIdentity winner;
    };
    const std::vector<Case> cases = {
        {{{ip("10.0.0.3"), 1, 1}, {ip("10.0.0.2"), 1, 1}, {ip("10.0.0.10"), 1, 1}}, {ip("10.0.0.2"), 1, 1}},
        {{{ip("10.0.0.2"), 2, 1}, {ip("10.0.0.2"), 1, 3}}, {ip("10.0.0.2"), 1, 3}},
        {{{ip("10.0.0.2"), 1, 4}, {ip("10.0.0.2"), 1, 2}}, {ip("10.0.0.2"), 1, 2}},
        {{{ip("10.0.0.2"), 1, 1}, {ip("10.0.0.2"), 0, 4}}, {ip("10.0.0.2"), 0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.winner.ip.toString() + "/" + std::to_string(c.winner.bindIndex) + "/" +
                     std::to_string(c.winner.port));
        tod.clear();
        // Commits finished sequences directly, so neither datagrams nor node records are needed
        // and the times can be chosen. This placeholder takes the route first and keeps it while
        // the candidates arrive, since routes are sticky.
        ArtNetTodManager::PendingTodSequence first;
        first.identity = {ip("10.0.0.99"), 1, 1};
        first.uids = {kA};
        first.time = 1;
        tod.commitSnapshot(first);
        for (const auto& identity : c.candidates) {
            ArtNetTodManager::PendingTodSequence sequence;
            sequence.identity = identity;
            sequence.uids = {kA};
            // The same time for all candidates, so that the last sighting can't decide and only
            // the identity is left.
            sequence.time = 5;
            tod.commitSnapshot(sequence);
        }
        // Without UIDs this is an empty snapshot of the placeholder's port. Losing the preferred
        // advertiser forces a choice among the candidates.
        ArtNetTodManager::PendingTodSequence withdraw;
        withdraw.identity = first.identity;
        withdraw.time = 9;
        tod.commitSnapshot(withdraw);
        ASSERT_TRUE(entry(kA)->preferredAdvertiser);
        EXPECT_EQ(*entry(kA)->preferredAdvertiser, c.winner);
    }
}

TEST_F(TodManagerTest, NodesOwnResponderJoinsEverySnapshotOfItsPage) {
    const RdmUid own(0x7ff7, 0x42);
    addNode("10.0.0.20", 1);
    // Goes into the same record as a second page; only this page names a responder.
    addNode("10.0.0.20", 2, own);
    receive("10.0.0.20", {.bindIndex = 2, .port = 1, .uidTotal = 1, .uids = {kA}});
    // Even an empty list commits the page's own responder, so port 2 becomes its second advertiser
    // beside port 1.
    receive("10.0.0.20", {.bindIndex = 2, .port = 2, .uidTotal = 0});
    receive("10.0.0.20", {.bindIndex = 1, .port = 1, .uidTotal = 1, .uids = {kB}});
    ASSERT_NE(entry(own), nullptr);
    EXPECT_EQ(entry(own)->advertisers.size(), 2u) << "both ports of page 2, not page 1";
    EXPECT_NE(std::find(events.begin(), events.end(), "updated 7ff7:42 state 1 own 7ff7:42"), events.end());
}

TEST_F(TodManagerTest, SilentNodeAndStaleAdvertisementsExpire) {
    ArtNetRemoteDeviceInfo& silent = addNode("10.0.0.20");
    addNode("10.0.0.21");
    receive("10.0.0.20", {.uidTotal = 2, .uids = {kA, kB}});
    receive("10.0.0.21", {.uidTotal = 1, .uids = {kC}});
    events.clear();

    CapturedLog log;
    // The clock has not moved since the snapshots arrived, so the node's state alone must cause
    // the expiry, and only for the two UIDs routed through it.
    silent.info.state = 2;
    tod.checkForTimeouts(time.getMonotonicTime(), 65000ms);
    EXPECT_EQ(countLines(log.lines(), "Expiring Art-RDM route for 7a70:1 via 10.0.0.20 bindIndex=1 port=1"), 1u);
    EXPECT_EQ(countLines(log.lines(), "Expiring Art-RDM route for"), 2u);
    EXPECT_EQ(events, (std::vector<std::string>{"updated 7a70:1 state 2", "updated 7a70:2 state 2"}));
    EXPECT_EQ(entry(kC)->state, 1);

    // The live node stops sending ArtTodData: its route goes once the TOD timeout has passed.
    time.advance(65s);
    // Exactly 65 000 ms old is still held; the extra millisecond below takes the route away.
    tod.checkForTimeouts(time.getMonotonicTime(), 65000ms);
    EXPECT_EQ(entry(kC)->state, 1);
    time.advance(1ms);
    tod.checkForTimeouts(time.getMonotonicTime(), 65000ms);
    EXPECT_EQ(entry(kC)->state, 2);

    // A node record that is gone altogether.
    receive("10.0.0.21", {.uidTotal = 1, .uids = {kC}});
    // The snapshot just received is fresh, so its age can't expire it. The pass has to treat a
    // missing record like a silent node.
    records.erase(ArtNetDeviceIdentifier(ip("10.0.0.21")));
    tod.checkForTimeouts(time.getMonotonicTime(), 65000ms);
    EXPECT_EQ(entry(kC)->state, 2);
    EXPECT_EQ(tod.advertiserCount(), 0u);
}

// A UID whose routes all expired and that a node lists again is found again: reported as added once
// more (its poller then asks at once). A refresh of a routed UID is no new find.
TEST_F(TodManagerTest, AUidListedAgainAfterItsRoutesExpiredIsAddedAgain) {
    ArtNetRemoteDeviceInfo& node = addNode("10.0.0.20");
    receive("10.0.0.20", {.uidTotal = 2, .uids = {kA, kB}});
    receive("10.0.0.20", {.uidTotal = 2, .uids = {kA, kB}});
    EXPECT_EQ(std::count(events.begin(), events.end(), "added 7a70:1"), 1) << "a refresh is no new find";

    node.info.state = 2;  // the node fell silent
    tod.checkForTimeouts(time.getMonotonicTime(), 65000ms);
    ASSERT_EQ(entry(kA)->state, 2);
    events.clear();
    node.info.state = 1;
    // kA's old entry is still in the table with state 2, so being reported as added depends on
    // having no route, not on being absent from the table.
    receive("10.0.0.20", {.uidTotal = 1, .uids = {kA}});
    EXPECT_EQ(std::count(events.begin(), events.end(), "added 7a70:1"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "added 7a70:2"), 0) << "not listed: not found";

    // The node's own responder, registered again after its route expired, is new to the caller too.
    const RdmUid own(0x7ff7, 0x42);
    ArtNetTodAdvertiser advertiser;
    advertiser.ip = ip("10.0.0.20");
    advertiser.bindIndex = 1;
    advertiser.port = 1;
    // The second member of the result tells whether the responder counts as new, by the same rule
    // as the added callback.
    EXPECT_TRUE(tod.registerNodeResponder(own, advertiser).second);
    EXPECT_FALSE(tod.registerNodeResponder(own, advertiser).second) << "still routed";
    // Only the state is changed and the advertiser list is left alone, so the answer below must
    // follow from the state.
    tod.getTodEntries().at(own).state = 2;
    EXPECT_TRUE(tod.registerNodeResponder(own, advertiser).second);
}

TEST_F(TodManagerTest, IndexesAgreeWithTheEntriesAfterRandomTraffic) {
    // A fixed seed, with plain remainders instead of the library's distributions, gives the same
    // traffic on every platform, so a failure can be repeated.
    std::mt19937 random(7);
    const char* nodes[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    for (const char* node : nodes) addNode(node);
    for (int step = 0; step < 400; ++step) {
        const char* node = nodes[random() % 4];
        const uint8_t port = uint8_t(1 + random() % 3);
        // Up to five UIDs from a pool of 20, spread over 4 nodes with 3 ports each, so that many
        // UIDs have several advertisers and routes move often. An empty draw is a withdrawal.
        std::vector<RdmUid> uids;
        for (int i = int(random() % 6); i > 0; --i) uids.emplace_back(0x7a70, uint32_t(random() % 20));
        std::sort(uids.begin(), uids.end());
        // Duplicates are removed so that UidTotal equals the number of distinct UIDs.
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        receive(node, {.port = port, .uidTotal = uint16_t(uids.size()), .uids = uids});
        time.advance(std::chrono::milliseconds(random() % 3000));
        if (step % 37 == 0) records[ArtNetDeviceIdentifier(ip(nodes[random() % 4]))]->info.state = uint8_t(1 + random() % 2);
        // A step takes about 1.5 s on average and there are 12 ports, so a port is refreshed
        // roughly every 18 s. A limit of 20 s thus lets some advertisements expire while others
        // survive.
        if (step % 11 == 0) tod.checkForTimeouts(time.getMonotonicTime(), 20000ms);
    }
    size_t advertisers = 0;
    // Rebuilds from the entries alone what the indexes should hold; the store keeps its own copies
    // up to date step by step, and any missed update shows as a difference.
    std::map<IPv4, std::set<RdmUid>> routed;
    std::map<ArtNetTodAdvertiserIdentity, std::set<RdmUid>> advertised;
    for (const auto& [uid, e] : tod.getTodEntries()) {
        advertisers += e.advertisers.size();
        for (const auto& a : e.advertisers) advertised[a.identity()].insert(uid);
        // State 1 and a preferred advertiser go together: one without the other would mean a route
        // that is reported but can't be used, or the reverse.
        EXPECT_EQ(e.state == 1, bool(e.preferredAdvertiser));
        if (e.preferredAdvertiser) {
            routed[e.preferredAdvertiser->ip].insert(uid);
            EXPECT_NE(e.findAdvertiser(*e.preferredAdvertiser), nullptr);
            EXPECT_EQ(e.ip, e.preferredAdvertiser->ip);
        }
    }
    EXPECT_EQ(tod.advertiserCount(), advertisers);
    for (const char* node : nodes) {
        const auto list = tod.uidsRoutedThrough(ip(node));
        // A node without routes gets an empty set from the map lookup, so the store must answer
        // with an empty list for it.
        EXPECT_EQ(std::set<RdmUid>(list.begin(), list.end()), routed[ip(node)]) << node;
    }
    for (const auto& [identity, uids] : advertised) {
        const std::set<RdmUid>* indexed = tod.uidsAdvertisedBy(identity);
        ASSERT_NE(indexed, nullptr);
        EXPECT_EQ(*indexed, uids);
    }
}

}  // namespace

namespace {

// Records (state 1, one page) of nodes that answer ArtPoll at `addresses`.
ArtNetRemoteDeviceMap answeringNodes(std::initializer_list<const char*> addresses) {
    // Separate from the fixture because the tests below construct stores with their own limits.
    // The records are held by unique pointers, so the map is moved to the caller, not copied.
    ArtNetRemoteDeviceMap records;
    for (const char* address : addresses) {
        auto& record = records[ArtNetDeviceIdentifier(ip(address))];
        record = std::make_unique<ArtNetRemoteDeviceInfo>();
        PageSpec spec;
        spec.ip = address;
        record->info.processPollReply(pollReply(spec));
        record->info.state = 1;
    }
    return records;
}

// The caps are the store's settings (the remote device manager takes them from the configuration):
// small ones here, so that the refusals are seen.
TEST(TodManagerCaps, EntriesAndSequencesInGatheringAreCapped) {
    NXManualSystemTime time{0, 1'000'000};
    ArtNetRemoteDeviceMap records = answeringNodes({"10.0.0.20", "10.0.0.21"});
    // At most 2 UIDs in the table and 1 sequence in gathering.
    ArtNetTodManager tod{records, &time, 2, 1};
    const auto receive = [&](const char* source, const TodSpec& spec) {
        const std::vector<uint8_t> bytes = todData(spec);
        tod.receivedTodData(ip(source), nullptr, ArtTodDataView(bytes));
    };
    CapturedLog log;
    // A snapshot that doesn't fit is not refused as a whole: two UIDs are stored and the third is
    // counted in a single log line.
    receive("10.0.0.20", {.uidTotal = 3, .uids = {kA, kB, kC}});
    EXPECT_EQ(tod.getTodEntries().size(), 2u);
    EXPECT_EQ(countLines(log.lines(), "Art-RDM table full (2 UIDs): 1 UIDs from"), 1u);

    // One sequence may be gathered at a time: a second port's first block is refused, the first one's
    // sequence completes.
    receive("10.0.0.20", {.uidTotal = 4, .blockCount = 0, .uids = {kA, kB}});
    EXPECT_EQ(tod.pendingSequenceCount(), 1u);
    receive("10.0.0.21", {.uidTotal = 4, .blockCount = 0, .uids = {kA, kB}});
    EXPECT_EQ(tod.pendingSequenceCount(), 1u);
    EXPECT_EQ(countLines(log.lines(), "Too many incomplete ArtTodData sequences (1); ignoring block zero from"), 1u);
    // Brings the sequence to 4 of 4 UIDs, so its slot is freed even though the new UIDs find no
    // room in the table.
    receive("10.0.0.20", {.uidTotal = 4, .blockCount = 1, .uids = {kC, RdmUid(0x7a70, 4)}});
    EXPECT_EQ(tod.pendingSequenceCount(), 0u);
    EXPECT_EQ(tod.getTodEntries().size(), 2u) << "the table stays at its cap";
}

}  // namespace

namespace {

// Half-finished sequences from one host over every Port byte: the host holds at most its share of the
// sequence slots and of the pending UIDs, gives way to a node with fewer, and its sequences go a short
// time after their last block, with one line per source. Small bounds, so that each is reached.
TEST(TodManagerCaps, IncompleteSequencesAreBoundedPerNodeAndHeldOnlyWhileBlocksCome) {
    NXManualSystemTime time{0, 1'000'000};
    const char* const flooder = "10.0.0.20";
    const char* const other = "10.0.0.21";
    const char* const real = "10.0.0.30";
    ArtNetRemoteDeviceMap records = answeringNodes({flooder, other, real});
    ArtNetTodManager tod{records, &time, 100, 8};
    // 20 pending UIDs over all nodes and 15 for any one of them.
    tod.setPendingUidLimits(20, 15);
    const auto receive = [&](const char* source, const TodSpec& spec) {
        const std::vector<uint8_t> bytes = todData(spec);
        tod.receivedTodData(ip(source), nullptr, ArtTodDataView(bytes));
    };
    CapturedLog log;
    // Each port opens a sequence with 5 of 200 UIDs and never continues it. Eight slots of 5 would
    // hold 40 UIDs, but the node's bound stops at 15.
    for (int port = 0; port < 256; ++port)
        receive(flooder, {.port = uint8_t(port), .uidTotal = 200,
                          .uids = uidRange(0x7a70, 1000 + 5 * uint32_t(port), 5)});
    EXPECT_EQ(tod.pendingSequenceCount(), 8u);
    EXPECT_EQ(tod.pendingUidsOfNode(ip(flooder)), 15u) << "the node's bound";
    EXPECT_EQ(countLines(log.lines(), "Too many incomplete ArtTodData sequences (8)"), 1u) << "once per source";

    // Another node's block zero takes a slot from the node holding the most; its UIDs fill the overall
    // bound and are not kept beyond it, since the flooder then holds fewer.
    receive(other, {.uidTotal = 200, .uids = uidRange(0x7a70, 5000, 12)});
    EXPECT_EQ(tod.pendingSequenceCount(), 8u);
    EXPECT_EQ(tod.pendingUidsOfNode(ip(flooder)), 10u);
    EXPECT_EQ(tod.pendingUidsOfNode(ip(other)), 10u);
    EXPECT_EQ(tod.pendingUidCount(), 20u);

    // A real node's TOD in two blocks is listed whole, the flood still pending.
    const auto listed = uidRange(0x7a70, 9000, 6);
    // All 8 slots and all 20 UID places are in use at this point, so this block is accepted only
    // if the store makes room for it.
    receive(real, {.uidTotal = 6, .blockCount = 0, .uids = {listed.begin(), listed.begin() + 3}});
    time.advance(2s);
    tod.checkForTimeouts(time.getMonotonicTime(), 65000ms);
    receive(real, {.uidTotal = 6, .blockCount = 1, .uids = {listed.begin() + 3, listed.end()}});
    for (const RdmUid& uid : listed) EXPECT_TRUE(tod.getTodEntries().contains(uid)) << uid.toString();

    // The flood's sequences go once their blocks stop, long before the TOD time-out: one line a source.
    EXPECT_GT(tod.pendingSequenceCount(), 0u);
    // Together with the 2 s above, the flood's last blocks are now 1 ms older than the inactivity
    // time.
    time.advance(ArtNetTodManager::kSequenceInactivity - 2s + 1ms);
    ASSERT_TRUE(tod.nextExpiry(65000ms));
    // The result is a point in monotonic microseconds, not a delay, so a value up to the present
    // means that a pass is due.
    EXPECT_LE(*tod.nextExpiry(65000ms), time.getMonotonicTimeInMicroseconds());
    tod.checkForTimeouts(time.getMonotonicTime(), 65000ms);
    EXPECT_EQ(tod.pendingSequenceCount(), 0u);
    EXPECT_EQ(tod.pendingUidCount(), 0u);
    EXPECT_EQ(countLines(log.lines(), "Discarding incomplete ArtTodData sequence from 10.0.0.20"), 2u)
        << "one line of each kind: made room, inactive";
    EXPECT_EQ(countLines(log.lines(), "to make room for"), 2u);

    // A sequence is held while its blocks keep coming, each within the inactivity time.
    receive(real, {.port = 2, .uidTotal = 3, .blockCount = 0, .uids = {listed[0]}});
    for (int block = 1; block < 3; ++block) {
        // Two such gaps add up to more than the inactivity time, so the sequence survives only if
        // each block restarts the wait.
        time.advance(ArtNetTodManager::kSequenceInactivity - 1ms);
        tod.checkForTimeouts(time.getMonotonicTime(), 65000ms);
        receive(real, {.port = 2, .uidTotal = 3, .blockCount = uint8_t(block), .uids = {listed[block]}});
    }
    ASSERT_NE(tod.uidsAdvertisedBy({ip(real), 1, 2}), nullptr) << "the slow but steady sequence completed";
}

}  // namespace
