// The resolved device: records re-read under the tick lock by handle and generation, and the path
// queries of the command front end.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "LlrpTestSupport.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/LlrpManager.h"
#include "llrp/ResolvedDevice.h"
#include "llrp/layers/ProbeReplyLayer.h"
#include "net/NXSocketManager.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "support/NullNetworkManagers.h"

using namespace NX::LLRP;
using namespace llrp_test;

namespace {

// A resolved device holds handles into the LLRP and RDM stores, and its queries look the records
// up again under the tick lock. The tests fill the stores, resolve a device, then clear or change
// something and check that old handles fail while newly taken ones work. A fake network side owns
// the tick mutex, so the tests can see when it is held and how often it is requested. Path queries
// are checked separately, with plain stores or none.
const RdmUid kResolvedDeviceUid(0x1234, 0x77);

class FakeNetworkManagers : public NullNetworkManagers {
public:
    // Takes the mutex and gives it back at once, so asking leaves its state as it was.
    bool isFree() {
        if (!mutex.try_lock()) return false;
        mutex.unlock();
        return true;
    }
    int locks = 0;  // lock requests, also those answered with an empty lock

protected:
    TickMutex& tickMutex() override {
        // Counted on each request for the mutex, before anything is locked, so a test can prove
        // that a query never got as far as asking.
        ++locks;
        return mutex;
    }
};

// A marker that is merely not null. No node lies at that address, so it may be compared but must
// not be dereferenced.
ArtNetRemoteDeviceInfo* someArtNetNode() { return reinterpret_cast<ArtNetRemoteDeviceInfo*>(uintptr_t(0x1000)); }

class ResolvedDeviceTest : public ::testing::Test {
protected:
    // Wires both directions: the device model knows the LLRP manager and can clear its records,
    // and the manager's bridge reports targets to the model. Manager and network side share one
    // tick mutex, without which holding the lock would not keep the other out. init() runs once
    // all this is in place.
    ResolvedDeviceTest() {
        devices.registerProtocolManager(&llrp);
        llrp.bridge().setUnifiedDeviceManager(&devices);
        llrp.setTickMutex(&network.mutex);
        llrp.init();
    }

    // What the device controller does: find the unified device and take handles under the tick lock.
    ResolvedDevice resolve(const RdmUid& uid) {
        ResolvedDevice resolved;
        // Held until the return, so the unified device, the record checks and the handles come
        // from one state of the stores.
        const TickLock lock = network.lockTickExecution();
        resolved.networkManagers = &network;
        resolved.unifiedDevice = devices.findDeviceByRdmUid(uid);
        // Copied as text, so it can still be compared after the unified device itself is gone.
        if (resolved.unifiedDevice) resolved.deviceId = resolved.unifiedDevice->getIdAsString();
        // A handle is set only if the store has a record for the UID; otherwise the resolved
        // device reports no handle.
        if (llrp.deviceManager().getRemoteDevice(uid)) resolved.setLlrpHandle(llrp.deviceManager(), uid);
        if (rdmStore.getRemoteDevice(uid)) resolved.setRdmHandle(rdmStore, uid);
        return resolved;
    }
    void targetAnswers(const char* source = "10.0.1.40") {
        // The reply is addressed to cid(1), the CID the LLRP manager was created with, and comes
        // from a target with a CID of its own.
        const Bytes reply = toBytes(buildProbeReply(cid(40), cid(1), 0, ProbeReply{kResolvedDeviceUid, {}, 0}).span());
        llrp.receivedPacket(from(source, link), reply);
    }

    FakeLinkManager links;
    NXNetworkLinkInterface* link = links.addLink("10.0.1.10");
    FakeSocketFactory factory;
    NXSocketManager sockets{factory, 0};
    NXManualSystemTime clock{0, 1'000'000};
    FakeNetworkManagers network;
    UnifiedDeviceManager devices{100};
    RdmDeviceInfoManager rdmStore{100};
    LlrpManager llrp{sockets, clock, cid(1)};
};

TEST_F(ResolvedDeviceTest, GoesStaleWhenTheModelIsClearedAndIsResolvedAgainByGeneration) {
    targetAnswers();
    const ResolvedDevice before = resolve(kResolvedDeviceUid);
    ASSERT_NE(before.unifiedDevice, nullptr);
    ASSERT_TRUE(before.hasLlrpHandle);
    EXPECT_TRUE(before.canLlrpRdm());
    EXPECT_EQ(before.copyLlrpDevice()->info.ipv4, ip("10.0.1.40"));

    {
        // The block ends the lock before the queries and the next target reply below, which run as
        // they would outside the controller.
        const TickLock lock = network.lockTickExecution();  // as the network controller does
        devices.clearAllDevices();
    }
    EXPECT_FALSE(before.canLlrpRdm());
    // The same target answers again: the old handle stays stale.
    targetAnswers();
    // The store has a record for this UID again, so a lookup by UID alone would succeed. It is the
    // generation kept in the handle that no longer matches.
    EXPECT_FALSE(before.canLlrpRdm());
    EXPECT_FALSE(before.copyLlrpDevice());

    const ResolvedDevice after = resolve(kResolvedDeviceUid);
    // One clear raises the generation by exactly one; the target answering again does not change
    // it.
    EXPECT_EQ(after.llrpGeneration, before.llrpGeneration + 1);
    EXPECT_TRUE(after.canLlrpRdm());
    EXPECT_NE(after.deviceId, before.deviceId);
}

TEST_F(ResolvedDeviceTest, TheLockingAccessorHoldsTheTickLockWhileItsResultLives) {
    targetAnswers();
    const ResolvedDevice resolved = resolve(kResolvedDeviceUid);
    {
        // The result carries the lock with it, so the record cannot change while this variable
        // lives. Keep such a result in a short scope, as here.
        auto locked = resolved.getLlrpDevice();
        ASSERT_TRUE(locked);
        EXPECT_TRUE(network.mutex.isHeldByCurrentThread());
        EXPECT_EQ(locked->info.uid, kResolvedDeviceUid);
    }
    EXPECT_TRUE(network.isFree());
    // The copying accessor returns a value that needs no lock, so the mutex is free again as soon
    // as the call is done.
    EXPECT_TRUE(resolved.copyLlrpDevice());
    EXPECT_TRUE(network.isFree());
}

TEST(ResolvedDeviceRdm, WithoutAStoreNoLockIsTakenAndNoRecordFound) {
    FakeNetworkManagers network;
    ResolvedDevice resolved;
    resolved.networkManagers = &network;
    EXPECT_FALSE(resolved.getRdmDevice());
    EXPECT_FALSE(resolved.getRdmDevice().lock.owns_lock());
    EXPECT_FALSE(resolved.hasRdmDevice());
    EXPECT_FALSE(resolved.getRdmUid());
    // Zero requests, not merely zero locks held: with no store set, each of the queries above
    // returns before asking for the mutex.
    EXPECT_EQ(network.locks, 0);
}

TEST(ResolvedDeviceRdm, AClearedStoreLeavesTheHandleStaleUntilResolvedAnew) {
    FakeNetworkManagers network;
    RdmDeviceInfoManager store(10);
    store.getOrCreateRemoteDevice(kResolvedDeviceUid, false);
    ResolvedDevice resolved;
    resolved.networkManagers = &network;
    resolved.setRdmHandle(store, kResolvedDeviceUid);
    EXPECT_EQ(resolved.getRdmUid(), kResolvedDeviceUid);
    // A value of its own, which stays readable whatever later happens to the store.
    const std::optional<RdmDevice> copy = resolved.copyRdmDevice();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->uid, kResolvedDeviceUid);
    EXPECT_TRUE(network.isFree());

    store.clearAll();
    store.getOrCreateRemoteDevice(kResolvedDeviceUid, false);  // found again since
    EXPECT_FALSE(resolved.hasRdmDevice());
    // Only taking the handle anew picks up the current generation; creating the record again was
    // not enough.
    resolved.setRdmHandle(store, kResolvedDeviceUid);
    EXPECT_TRUE(resolved.hasRdmDevice());
}

TEST(ResolvedDevicePaths, LlrpIsTheOnlyPathWithoutAnArtNetNode) {
    FakeNetworkManagers network;
    RdmDeviceInfoManager rdmStore(10);
    rdmStore.getOrCreateRemoteDevice(kResolvedDeviceUid, false);
    LlrpDeviceManager llrpStore(LlrpLocalDeviceInfo{}, 2000, 10);
    llrpStore.addRemoteDevice(kResolvedDeviceUid);

    ResolvedDevice resolved;
    resolved.networkManagers = &network;
    resolved.setRdmHandle(rdmStore, kResolvedDeviceUid);
    resolved.setLlrpHandle(llrpStore, kResolvedDeviceUid);
    EXPECT_TRUE(resolved.canLlrpOnly());
    resolved.artNetDevice = someArtNetNode();
    // A node offers a second way to the device, so LLRP is no longer the only path, yet it remains
    // a usable one as the next check shows.
    EXPECT_FALSE(resolved.canLlrpOnly());
    EXPECT_TRUE(resolved.canLlrpRdm());

    // Copies share what they point at and are independent values otherwise.
    ResolvedDevice copy = resolved;
    copy.artNetDevice = nullptr;
    EXPECT_TRUE(copy.canLlrpOnly());
    EXPECT_FALSE(resolved.canLlrpOnly());
}

TEST(ResolvedDevicePaths, IdentifyNeedsSomePathToTheDevice) {
    FakeNetworkManagers network;
    ResolvedDevice nothing;
    nothing.networkManagers = &network;
    EXPECT_FALSE(nothing.canIdentify());
    ResolvedDevice node = nothing;
    node.artNetDevice = someArtNetNode();
    EXPECT_TRUE(node.canIdentify());

    // A Sig-Net device as resolved: the answer holds after the unified device is gone, which is never read.
    auto signetOnly = std::make_unique<UnifiedDevice>(UnifiedDeviceId(randomUuid(), IPv4{}, RdmUid{}, AcnCid::invalid()));
    ResolvedDevice signet = nothing;
    signet.unifiedDevice = signetOnly.get();
    signet.speaksSignet = true;
    // From here on the stored address is dangling. The check below may rely only on the flag set
    // at resolution, since following the pointer would read freed memory.
    signetOnly.reset();
    EXPECT_TRUE(signet.canIdentify());
    EXPECT_TRUE(network.isFree());
}

}  // namespace
