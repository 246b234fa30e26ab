// LLRP targets and RDM-over-LLRP responders in the unified device model: matching, repair, creation,
// address changes and the detach on clearing.
#include <gtest/gtest.h>

#include "LlrpTestSupport.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/host/LlrpUnifiedDeviceBridge.h"
#include "llrp/layers/ProbeReplyHandler.h"
#include "llrp/layers/ProbeReplyLayer.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"

using namespace NX::LLRP;
using namespace llrp_test;

namespace {

const RdmUid kUid(0x1234, 0x50);
const AcnCid kCid = cid(50);

// Every test gets a fresh fixture. A probe reply travels through the handler, which updates the
// target table and tells the bridge as its observer, and the bridge then matches or creates the
// unified device. Members are built in declaration order and destroyed in reverse, so the clock
// and the tables outlive the handler and bridge that hold pointers or references to them.
class LlrpBridgeTest : public ::testing::Test {
protected:
    LlrpBridgeTest() {
        handler.setDiscoveryObserver(&bridge);
        bridge.setUnifiedDeviceManager(&devices);
        bridge.setRdmDeviceStore(&rdmStore);
        // Tests clear the table or overfill it without calling the bridge themselves, and the
        // devices must still lose their records. This is the link that lets the bridge hear of it.
        bridge.watchTargetTable(targets);
        bridge.setOnDeviceIpChanged([this](const UUIDv4& uuid, const std::string& oldIp, const std::string& newIp) {
            ipChanges.push_back({uuid, oldIp, newIp});
        });
        // Collects each UID reported as found, so a test can tell a new target from one that was
        // only updated in place.
        targets.onDeviceFound = [this](const RdmUid& uid) { found.push_back(uid); };
    }

    // A probe reply through the reply handler, as from the network.
    void probeReply(const RdmUid& uid, const AcnCid& sender, const char* source) {
        // The span points into a temporary buffer that lives until the end of this statement, so
        // its bytes are copied before they are handed over.
        const Bytes d = toBytes(buildProbeReply(sender, cid(1), 0, ProbeReply{uid, {}, 0}).span());
        handOver(handler, d, from(source), scheduler);
    }
    // Dereferences without a null check, so the UID must be in the table. It returns the table's
    // own entry, which lets tests compare addresses.
    LlrpTargetRecord& record(const RdmUid& uid) { return *targets.getRemoteDevice(uid); }
    UnifiedDevice* addDevice(const RdmUid& uid, const AcnCid& cid, const char* address = "0.0.0.0") {
        const UUIDv4 uuid = randomUuid();
        EXPECT_TRUE(devices.addDevice(UnifiedDevice(UnifiedDeviceId(uuid, ip(address), uid, cid))));
        return devices.findDeviceByUuid(uuid);
    }

    struct IpChange {
        UUIDv4 uuid;
        std::string oldIp, newIp;
    };

    NXManualSystemTime clock;
    UnifiedDeviceManager devices{100};
    RdmDeviceInfoManager rdmStore{100};
    // Targets time out after 20000 ms without being seen; the time-out test advances the clock by
    // 21 seconds to pass that.
    LlrpDeviceManager targets{LlrpLocalDeviceInfo{}, 20000, 100};
    ProbeReplyHandler handler{targets, &clock};
    LlrpUnifiedDeviceBridge bridge;
    FakeScheduler scheduler;
    std::vector<IpChange> ipChanges;
    std::vector<RdmUid> found;
};

TEST_F(LlrpBridgeTest, ANewTargetBecomesAChildOfTheRootDevice) {
    probeReply(kUid, kCid, "10.0.0.5");
    ASSERT_EQ(devices.getDeviceCount(), 1u);
    UnifiedDevice* device = devices.findDeviceByRdmUid(kUid);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(devices.findDeviceByCid(kCid), device);
    EXPECT_EQ(device->getId().getIp(), ip("10.0.0.5"));
    // Pointer equality: the device refers to the table's entry itself and keeps no copy, which is
    // why records that leave the table have to be detached.
    EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::LLRP), &record(kUid));
    EXPECT_EQ(device->getParent(), &devices.getRootDevice());
    EXPECT_EQ(found, (std::vector<RdmUid>{kUid}));
    EXPECT_TRUE(bridge.hasVisibleUnifiedDeviceForLlrpDevice(kUid, record(kUid)));

    // Nothing changed: the device is in place, not found again.
    EXPECT_FALSE(bridge.onProbeReply(kUid, record(kUid)));
    probeReply(kUid, kCid, "10.0.0.5");
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(devices.getDeviceCount(), 1u);
    EXPECT_TRUE(ipChanges.empty());
}

TEST_F(LlrpBridgeTest, ATargetKnownThroughRdmGetsItsLlrpRecordAndCid) {
    // Known by UID only, with no CID, address or parent. The UID is thus the only possible match,
    // and the reply has to fill in the other three.
    UnifiedDevice* known = addDevice(kUid, AcnCid::invalid());
    probeReply(kUid, kCid, "10.0.0.5");
    EXPECT_EQ(devices.getDeviceCount(), 1u);
    EXPECT_EQ(known->getDeviceInfo(UnifiedDevice::LLRP), &record(kUid));
    EXPECT_EQ(known->getId().getCid(), kCid);
    EXPECT_EQ(devices.findDeviceByCid(kCid), known);
    EXPECT_EQ(known->getId().getIp(), ip("10.0.0.5"));
    EXPECT_EQ(known->getParent(), &devices.getRootDevice());  // the orphan was reattached
    EXPECT_EQ(found, (std::vector<RdmUid>{kUid}));
    // The first address is not a change.
    EXPECT_TRUE(ipChanges.empty());
}

TEST_F(LlrpBridgeTest, AUidThatBelongsToAnotherCidIsLeftOutOfTheNewIdentity) {
    CapturedLog log;
    // Holds the target's UID under a different CID, so the reply matches this device by UID but
    // contradicts it by CID.
    UnifiedDevice* other = addDevice(kUid, cid(99));
    probeReply(kUid, kCid, "10.0.0.5");
    ASSERT_EQ(devices.getDeviceCount(), 2u);
    UnifiedDevice* created = devices.findDeviceByCid(kCid);
    ASSERT_NE(created, nullptr);
    EXPECT_NE(created, other);
    EXPECT_FALSE(created->getId().hasValidRdmUid());
    // The UID index still leads to the first owner; the new device must not take the entry over.
    EXPECT_EQ(devices.findDeviceByRdmUid(kUid), other);
    EXPECT_TRUE(log.contains("LLRP: duplicate RDM UID belongs to another CID, ignoring RDM UID for unified identity"));
}

TEST_F(LlrpBridgeTest, ACidThatBelongsToAnotherUidIsLeftOutOfTheNewIdentity) {
    CapturedLog log;
    // The mirror case: the CID is taken, the UID is free. The new device keeps its UID and goes
    // without a CID.
    addDevice(RdmUid(0x1234, 0x99), kCid);
    probeReply(kUid, kCid, "10.0.0.5");
    UnifiedDevice* created = devices.findDeviceByRdmUid(kUid);
    ASSERT_NE(created, nullptr);
    EXPECT_FALSE(created->getId().hasValidCid());
    EXPECT_TRUE(log.contains("LLRP: duplicate CID belongs to another RDM UID, ignoring CID for unified identity"));
}

TEST_F(LlrpBridgeTest, AnAddressChangeMovesTheIndexAndReachesTheCallback) {
    probeReply(kUid, kCid, "10.0.0.5");
    UnifiedDevice* device = devices.findDeviceByRdmUid(kUid);
    probeReply(kUid, kCid, "10.0.0.9");
    EXPECT_EQ(device->getId().getIp(), ip("10.0.0.9"));
    EXPECT_EQ(devices.findDeviceByIp(ip("10.0.0.9")), device);
    // The entry for the old address has to go, or a lookup would still find the device where it no
    // longer is.
    EXPECT_EQ(devices.findDeviceByIp(ip("10.0.0.5")), nullptr);
    ASSERT_EQ(ipChanges.size(), 1u);
    EXPECT_EQ(ipChanges[0].uuid, device->getId().getUuid());
    EXPECT_EQ(ipChanges[0].oldIp, "10.0.0.5");
    EXPECT_EQ(ipChanges[0].newIp, "10.0.0.9");
    EXPECT_EQ(found.size(), 1u);  // in place: an address change is not a new device
}

TEST_F(LlrpBridgeTest, TheAddressOfADeviceMatchedByCidAloneIsFollowedToo) {
    addDevice(kUid, cid(99));  // takes the UID, so the target's own device carries none
    probeReply(kUid, kCid, "10.0.0.5");
    UnifiedDevice* device = devices.findDeviceByCid(kCid);
    ASSERT_NE(device, nullptr);
    probeReply(kUid, kCid, "10.0.0.9");
    // A lookup by UID would lead to the device with cid(99), so the bridge has to reach this one
    // through its CID to update the address.
    EXPECT_EQ(device->getId().getIp(), ip("10.0.0.9"));
    ASSERT_EQ(ipChanges.size(), 1u);
    EXPECT_EQ(ipChanges[0].newIp, "10.0.0.9");
}

TEST_F(LlrpBridgeTest, AnRdmResponseFromAnUnknownDeviceCreatesOneWithoutParent) {
    // Only the RDM store knows the device at this point; the target table has no record for the
    // UID until the probe reply below.
    RdmDevice* rdm = rdmStore.getOrCreateRemoteDevice(kUid, false);
    rdm->identify = 1;
    bridge.onRdmResponse(kUid, from("10.0.0.7"), *rdm, kCid);
    UnifiedDevice* device = devices.findDeviceByRdmUid(kUid);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::RDM), rdm);
    // An RDM response alone does not place the device under the root. The later probe reply does.
    EXPECT_EQ(device->getParent(), nullptr);
    EXPECT_EQ(device->getId().getIp(), ip("10.0.0.7"));
    EXPECT_EQ(device->getId().getCid(), kCid);

    // Once it answered a probe too, the LLRP record learns what RDM said.
    probeReply(kUid, kCid, "10.0.0.7");
    EXPECT_EQ(devices.getDeviceCount(), 1u);
    EXPECT_EQ(device->getParent(), &devices.getRootDevice());
    // The first response came before there was an LLRP record to write to, so the response is
    // repeated to fill in the fields checked below.
    bridge.onRdmResponse(kUid, from("10.0.0.7"), *rdm, kCid);
    const LlrpRemoteDeviceInfo& info = record(kUid).info;
    EXPECT_TRUE(info.identify);
    EXPECT_TRUE(info.rdmLinked);
    EXPECT_EQ(info.rdmUidSeenOverLlrp, kUid);
    // The record keeps the store's change counter as it stood at the response, so equal values
    // mean that the store has not changed since.
    EXPECT_EQ(info.rdmStoreChangeCount, rdmStore.changeCounter.load());
}

TEST_F(LlrpBridgeTest, ClearingTheTableDetachesItsRecordsFromTheDevices) {
    probeReply(kUid, kCid, "10.0.0.5");
    UnifiedDevice* device = devices.findDeviceByRdmUid(kUid);
    ASSERT_TRUE(device->supportsProtocol(UnifiedDevice::LLRP));
    // The device itself survives the clearing and loses only its LLRP record, so the pointer stays
    // usable below. Eviction from a full table differs: there a device with no other record is
    // removed.
    targets.clearAll();
    EXPECT_FALSE(device->supportsProtocol(UnifiedDevice::LLRP));
    // Found again: the device gets the new record.
    probeReply(kUid, kCid, "10.0.0.5");
    EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::LLRP), &record(kUid));
}

// A target that leaves the full table to make room for another host's takes its unified device with it,
// unless another protocol still describes the device: no device is left pointing at a record that went.
TEST_F(LlrpBridgeTest, ATargetThatMakesRoomLeavesItsDevice) {
    targets.setSourceShare({4, 8});
    UnifiedDevice* alsoRdm = addDevice(kUid, AcnCid::invalid());
    // The second record is what keeps this device in the model when its target is evicted.
    alsoRdm->addDevice(UnifiedDevice::RDM, rdmStore.getOrCreateRemoteDevice(kUid, false));
    const auto fill = [&](const char* host, uint8_t first, uint32_t count, uint32_t base) {
        for (uint32_t i = 0; i < count; ++i) {
            // Gives each target its own time of arrival, so the first one of each host is clearly
            // its oldest.
            clock.advance(std::chrono::milliseconds(1));
            // Only the very first target of the first host gets kUid. The calls below use UIDs
            // 0x2222:1 to 3, 100 to 103, then 200 and 201, and no CID number repeats.
            probeReply(i == 0 && base == 0 ? kUid : RdmUid(0x2222, base + i), cid(uint8_t(first + i)), host);
        }
    };
    fill("10.0.0.5", 100, 4, 0);
    fill("10.0.0.6", 110, 4, 100);
    ASSERT_EQ(targets.getRemoteDevices().size(), 8u);
    const size_t before = devices.getDeviceCount();
    const RdmUid bOldest(0x2222, 100);
    ASSERT_NE(devices.findDeviceByRdmUid(bOldest), nullptr);

    fill("10.0.0.7", 120, 2, 200);  // a fair share of 8 / 3 = 2, one place from each of the others
    EXPECT_EQ(targets.targetsOf(ip("10.0.0.7")), 2u);
    // Read directly and not through record(), which would dereference the null pointer expected
    // here.
    EXPECT_EQ(targets.getRemoteDevice(kUid), nullptr);
    EXPECT_FALSE(alsoRdm->supportsProtocol(UnifiedDevice::LLRP));
    EXPECT_EQ(devices.findDeviceByRdmUid(kUid), alsoRdm) << "its RDM record keeps the device";
    EXPECT_EQ(devices.findDeviceByRdmUid(bOldest), nullptr) << "a device that was only the target went with it";
    // Two devices arrive with the third host and one leaves with bOldest, while the device of kUid
    // stays: 8 + 2 - 1 = 9.
    EXPECT_EQ(devices.getDeviceCount(), before + 1);
}

// A pulled node: its Art-Net side times out within seconds and no node lists its RDM responder any more,
// which then stays connected only while another transport reaches it. Once the LLRP target times out
// too, the RDM record goes with it unless something else still vouches for the device.
TEST_F(LlrpBridgeTest, AnUnlistedRdmDeviceGoesOfflineWithItsTimedOutTarget) {
    // Wired in this test only; the fixture leaves time-outs unconnected to the bridge.
    targets.onDeviceTimedOut = [this](const RdmUid& uid, const LlrpTargetRecord& target) {
        bridge.onTargetTimedOut(uid, target);
    };
    struct Case {
        const char* what;
        bool listedByNode;
        bool signetAlive;
        // The expected state of the RDM record after the pass: 2 is timed out, 1 is the value set
        // before it.
        uint8_t expected;
    };
    const Case cases[] = {
        {"nothing reaches it", false, false, 2},
        {"a node still lists it", true, false, 1},
        {"Sig-Net still reaches it", false, true, 1},
    };
    uint32_t device = 0x60;
    util::DeviceInfoBase signet;
    signet.state = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own UID, 0x61 to 0x63, and a CID to match, so records of an earlier
        // case cannot affect it.
        const RdmUid uid(0x1234, ++device);
        probeReply(uid, cid(uint8_t(device)), "10.0.0.9");
        UnifiedDevice* unified = devices.findDeviceByRdmUid(uid);
        ASSERT_NE(unified, nullptr);
        RdmDevice* rdm = rdmStore.getOrCreateRemoteDevice(uid, false);
        unified->addDevice(UnifiedDevice::RDM, rdm);
        if (c.signetAlive) unified->addDevice(UnifiedDevice::SIGNET, &signet);
        rdm->listedByNode = c.listedByNode;
        rdm->state = 1;
        clock.advance(std::chrono::seconds(21));
        // The pass takes the time as an argument. It must come from the same clock the handler was
        // given, or the ages would be meaningless.
        targets.checkDevicesForTimeouts(std::chrono::microseconds(clock.getMonotonicTimeInMicroseconds()));
        // A timed-out target is marked but stays in the table, so record() is still valid here.
        EXPECT_EQ(record(uid).info.state, 2);
        EXPECT_EQ(rdm->state, c.expected);
    }
}

// Without a device manager the bridge has to answer with false or null instead of using the
// missing model.
TEST(LlrpBridgeWithoutModel, DoesNothing) {
    LlrpUnifiedDeviceBridge bridge;
    LlrpTargetRecord record;
    EXPECT_FALSE(bridge.onProbeReply(kUid, record));
    EXPECT_EQ(bridge.findUnifiedDeviceForLlrpDevice(kUid, record), nullptr);
    EXPECT_FALSE(bridge.hasVisibleUnifiedDeviceForLlrpDevice(kUid, record));
}

}  // namespace
