// ArtDmx and ArtSync into the universe graph: routing by Port-Address, the sequence test, synchronised
// data, the observed-universe report and source-only senders.
#include <gtest/gtest.h>

#include "ArtNetTestSupport.h"
#include "artnet/ArtDmxHandler.h"
#include "artnet/ArtNetInput.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "dmx/UniverseManager.h"

using namespace artnettest;
using namespace std::chrono_literals;

namespace {

// Stands at the end of an edge from an input and copies the data of each change it is told about.
// The number of entries is the number of deliveries, so data held for a sync shows as a count that
// does not grow.
class Recorder : public UniverseGraphNode {
public:
    void handleChangedData(const DataChangeInfo* info) override {
        changes.emplace_back(info->view.data, info->view.data + info->view.length);
    }
    std::vector<std::vector<uint8_t>> changes;
};

// Records the source and the reason of each report in place of acting on it; an empty list means
// that the sender was not reported.
class SourceRecordingManager : public ArtNetDeviceInfoManager {
public:
    void sourceOnlyArtNetDeviceObserved(IPv4 source, const ArtNetConnectionInfo&, const char* reason) override {
        sources.push_back(source);
        reasons.push_back(reason);
    }
    std::vector<IPv4> sources;
    std::vector<std::string> reasons;
};

// Calls the handlers directly with wire bytes. ArtDmx goes from the handler through the registered
// UniverseManager to the input that owns the Port-Address, and over the processing edge to the
// recorder. The handler gets its monitors as plain pointers to members of this fixture.
class DmxInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostLink.setIpAddress(ip("10.0.0.20"));
        hostLink.setSubnetMask(ip("255.255.255.0"));
        handler.controllerMonitor = &controllers;
        handler.universeMonitor = &observed;
        // The handler finds an input by its Port-Address only once it is a registered owner; the
        // edge then leads its changes to the recorder.
        ASSERT_TRUE(universes.addOwner(&input));
        universes.addProcessingEdge(&input, &recorder);
    }
    void TearDown() override {
        // Both nodes are declared after the manager and so destroyed before it. The edge and the
        // owner are taken out first, so the manager keeps no pointer to either.
        universes.removeProcessingEdgesToNode(&recorder);
        universes.removeOwner(&input);
    }
    // With the default sequence 0 a test can repeat packets freely; tests that pass other numbers
    // have to count upwards to be accepted.
    void dmx(uint8_t sequence, std::vector<uint8_t> data, const char* source = "10.0.0.5",
             ArtNetPortAddress portAddress = 0x0123) {
        const auto bytes = wire(ArtDmxMembers(sequence, 0, portAddress, data));
        handler.handle(bytes, manager, from(source), scheduler);
    }
    void sync(const char* source = "10.0.0.5") {
        const auto bytes = wire(ArtSyncMembers());
        syncHandler.handle(bytes, manager, from(source), scheduler);
    }
    ArtNetConnectionInfo from(const char* source) {
        ArtNetConnectionInfo info;
        info.sourceIp = ip(source);
        info.destinationIp = ip("10.0.0.20");
        info.link = &hostLink;
        return info;
    }

    NXManualSystemTime time{0, 1'000'000};
    UniverseManager universes{time};
    ArtNetInput input{UniverseAddress::artNet(0x0123)};
    Recorder recorder;
    SourceRecordingManager manager;
    ArtNetScheduler scheduler{time, nullptr};
    // The callback supplies the host's own address, the same one that hostLink carries.
    ExternalControllerMonitor controllers{&time, [] { return std::vector<IPv4>{ip("10.0.0.20")}; }};
    ObservedDmxUniverseMonitor observed{&time};
    ArtDmxHandler handler;
    ArtSyncHandler syncHandler;
    NXBasicNetworkLink hostLink;  // the receiving interface
};

TEST_F(DmxInputTest, ReachesTheInputOfItsPortAddressOnly) {
    ArtNetInput other{UniverseAddress::artNet(0x0124)};
    ASSERT_TRUE(universes.addOwner(&other));
    dmx(0, {1, 2, 3});  // Net 1, SubUni 0x23: Port-Address 291
    EXPECT_EQ(input.getOwnedUniverse().length, 3);
    EXPECT_EQ(input.lastSource(), ip("10.0.0.5"));
    EXPECT_EQ(other.getOwnedUniverse().length, 0);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0], (std::vector<uint8_t>{1, 2, 3}));
    dmx(0, {9}, "10.0.0.5", 0x0125);  // nobody listens: dropped silently, still observed
    // Both Port-Addresses are in the report although 0x0125 has no input, so observing does not
    // depend on finding an owner.
    const auto seen = observed.snapshot(10).artNet;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].universe, 0x0123);
    EXPECT_EQ(seen[0].slotCount, 3);
    EXPECT_EQ(seen[0].sources, std::vector<IPv4>{ip("10.0.0.5")});
    universes.removeOwner(&other);
}

TEST_F(DmxInputTest, SequenceTest) {
    struct Step {
        uint8_t sequence;
        bool accepted;
    };
    // Going by the plain difference, 5 - 250 = -245 counts as a wrap-around and 30 - 250 = -220 as
    // old. In the first run a repeated 11 is dropped, and 12 follows the accepted 11, not the
    // dropped 9.
    const std::vector<std::vector<Step>> runs = {
        {{10, true}, {11, true}, {11, false}, {9, false}, {12, true}},
        {{250, true}, {5, true}},    // wrap-around
        {{250, true}, {30, false}},  // 220 behind: old
        {{0, true}, {0, true}, {7, true}, {0, true}, {0, true}, {3, true}},  // 0: no sequencing
    };
    for (const auto& run : runs) {
        // Not registered with the manager: the order test is done by the input itself. A new input
        // for each run starts without a last sequence number.
        ArtNetInput fresh{UniverseAddress::artNet(0x0200)};
        uint64_t dropped = 0;
        for (const Step& step : run) {
            const uint8_t data[] = {step.sequence};
            fresh.inputUniverse(1, data, ip("10.0.0.5"), step.sequence);
            if (!step.accepted) ++dropped;
            EXPECT_EQ(fresh.droppedPackets(), dropped) << int(step.sequence);
            if (step.accepted) {
                EXPECT_EQ(fresh.lastSequence(), step.sequence);
            }
        }
    }
}

// The order test starts over after the data timeout (a restarted sender counts from 1 again) and for
// another source than the last accepted one; a short gap from the same source does not.
TEST_F(DmxInputTest, SequenceTestStartsOverAfterSilenceAndForAnotherSource) {
    struct Step {
        std::chrono::seconds silenceBefore;
        const char* source;
        uint8_t sequence;
        bool accepted;
    };
    // In the first run 1 is accepted after 201 because ten seconds have passed. In the second each
    // change of source starts over, while the repeated 6 from the same source is dropped. In the
    // third one second is too short, so 1 after 50 is dropped and 51 accepted.
    const std::vector<std::vector<Step>> runs = {
        {{0s, "10.0.0.5", 200, true}, {0s, "10.0.0.5", 201, true}, {10s, "10.0.0.5", 1, true},
         {0s, "10.0.0.5", 2, true}, {0s, "10.0.0.5", 2, false}},
        {{0s, "10.0.0.5", 100, true}, {0s, "10.0.0.6", 5, true}, {0s, "10.0.0.5", 101, true},
         {0s, "10.0.0.6", 6, true}, {0s, "10.0.0.6", 6, false}},
        {{0s, "10.0.0.5", 50, true}, {1s, "10.0.0.5", 1, false}, {1s, "10.0.0.5", 51, true}},
    };
    uint16_t portAddress = 0x0300;
    for (const auto& run : runs) {
        ArtNetInput fresh{UniverseAddress::artNet(portAddress++)};
        // Registered, unlike in the test above, so that the manager's checkTimeout() can reach
        // this input.
        ASSERT_TRUE(universes.addOwner(&fresh));
        uint64_t dropped = 0;
        for (const Step& step : run) {
            time.advance(step.silenceBefore);
            // Moving the manual clock runs nothing by itself. The timeout has to be evaluated
            // after the silence and before the next packet, or the old sequence number would still
            // count.
            universes.checkTimeout();
            const uint8_t data[] = {step.sequence};
            fresh.inputUniverse(1, data, ip(step.source), step.sequence);
            if (!step.accepted) ++dropped;
            EXPECT_EQ(fresh.droppedPackets(), dropped) << step.source << " " << int(step.sequence);
        }
        universes.removeOwner(&fresh);
    }
}

TEST_F(DmxInputTest, LengthIsBoundedByTheBytesReceivedAnd512) {
    auto bytes = wire(ArtDmxMembers(0, 0, 0x0123, std::vector<uint8_t>(100, 7)));
    // Bytes 16 and 17 hold the data length, high byte first. The claim of 512 is cut to the 100
    // bytes that follow the 18-byte header.
    artnet::writeBe16(&bytes[16], 512);  // claims more than arrived
    handler.handle(bytes, manager, from("10.0.0.5"), scheduler);
    EXPECT_EQ(input.getOwnedUniverse().length, 100);
    EXPECT_EQ(input.lastLength(), 100);

    bytes = datagram(artnet::OpDmx, 18 + 600, 3);
    // Undoes the filling where it matters: 0x23 and Net 1 address the input at 0x0123, and
    // sequence 0 keeps the order test out of the way. The claimed 600 bytes did arrive, so here it
    // is the limit of 512 that applies.
    bytes[14] = 0x23;
    bytes[15] = 0x01;
    bytes[12] = 0;
    artnet::writeBe16(&bytes[16], 600);
    handler.handle(bytes, manager, from("10.0.0.5"), scheduler);
    EXPECT_EQ(input.getOwnedUniverse().length, 512);

    // One byte less than the 18-byte header, so the 512 slots from before must remain.
    const auto header = datagram(artnet::OpDmx, 17);
    handler.handle(header, manager, from("10.0.0.5"), scheduler);  // too short to read: ignored
    EXPECT_EQ(input.getOwnedUniverse().length, 512);
}

TEST_F(DmxInputTest, SynchronisedDataWaitsForTheNextSyncFromItsSource) {
    dmx(1, {1});
    ASSERT_EQ(recorder.changes.size(), 1u);
    sync("10.0.0.99");  // another source: nothing here
    dmx(2, {2});
    // Packet 2 went through at once: a sync from a source other than the input's own does not
    // switch it to synchronised mode.
    EXPECT_EQ(recorder.changes.size(), 2u);
    // The first sync from the input's source has nothing to release; from here on data is held.
    sync();
    dmx(3, {3});
    dmx(4, {4});
    dmx(5, {5});
    EXPECT_EQ(recorder.changes.size(), 2u);
    // Three packets were held but one change comes out, carrying the newest data: 5 replaced 3 and
    // 4.
    sync();
    ASSERT_EQ(recorder.changes.size(), 3u);
    EXPECT_EQ(recorder.changes[2], std::vector<uint8_t>{5});
}

TEST_F(DmxInputTest, WithoutSyncsTheInputReturnsToImmediateMode) {
    dmx(1, {1});
    // A sync each second keeps the input in synchronised mode although time passes.
    for (int second = 0; second < 3; ++second) {
        sync();
        time.advance(1s);
        universes.checkTimeout();
    }
    const size_t beforeHeld = recorder.changes.size();
    dmx(2, {2});
    EXPECT_EQ(recorder.changes.size(), beforeHeld);  // held for the next sync
    time.advance(4s + 1us);
    universes.checkTimeout();
    EXPECT_FALSE(input.isSyncEnabled());
    dmx(3, {3});
    // Exactly one change more than before, and it is packet 3. The held packet 2 was discarded
    // when the mode ended and is not delivered late.
    ASSERT_EQ(recorder.changes.size(), beforeHeld + 1);
    EXPECT_EQ(recorder.changes.back(), std::vector<uint8_t>{3});
}

TEST_F(DmxInputTest, SourceOnlySendersAreReported) {
    // Loopback, the address of the receiving link and the null address are not reported.
    dmx(0, {1}, "127.0.0.1");
    dmx(0, {1}, "10.0.0.20");  // the receiving interface
    dmx(0, {1}, "0.0.0.0");
    EXPECT_TRUE(manager.sources.empty());

    // A source seen polling is known as a controller. Ten seconds later that still keeps it from
    // being reported; thirty seconds after the poll it no longer does.
    controllers.observeArtPoll(ip("10.0.0.8"), IPv4{}, 0, 0);
    time.advance(10s);
    dmx(0, {1}, "10.0.0.8");
    EXPECT_TRUE(manager.sources.empty());
    time.advance(20s);
    dmx(0, {1}, "10.0.0.8");
    ASSERT_EQ(manager.sources, std::vector<IPv4>{ip("10.0.0.8")});
    EXPECT_EQ(manager.reasons[0], "ArtDMX received, but the source did not answer our ArtPoll.");
}

TEST_F(DmxInputTest, HostAddressesOfTheLinkManagerAreNotSourceOnly) {
    FakeLinkManager links;
    // This address belongs to a link other than the receiving one, so the check has to look at all
    // host addresses and not just at info.link.
    links.addLink("10.0.0.30", "255.255.255.0");
    dmx(0, {1}, "10.0.0.30");
    EXPECT_TRUE(manager.sources.empty());
}

TEST(DmxInputWithoutGraph, WarnsThatThereIsNoUniverseManager) {
    // The reason for a test without the fixture, whose UniverseManager would be found. A manager
    // left over from another test would hide the warning, so this is checked first.
    ASSERT_EQ(UniverseManager::instance(), nullptr);
    CapturedLog log;
    NXManualSystemTime time{0, 1};
    ObservedDmxUniverseMonitor observed{&time};
    ExternalControllerMonitor controllers{&time, [] { return std::vector<IPv4>{}; }};
    ArtDmxHandler handler;
    handler.universeMonitor = &observed;
    handler.controllerMonitor = &controllers;
    ArtNetDeviceInfoManager manager;
    ArtNetScheduler scheduler{time, nullptr};
    const auto bytes = wire(ArtDmxMembers(0, 0, 1, std::vector<uint8_t>{1}));
    ArtNetConnectionInfo info;
    info.sourceIp = ip("10.0.0.5");
    handler.handle(bytes, manager, info, scheduler);
    EXPECT_EQ(countContaining(log.lines(), "ArtDmxHandler::handle: No UniverseManager (yet)"), 1u);
}

}  // namespace
