#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/UIDevicePool.h"
#include "rest/UIDevice.h"

namespace {

// A device with long texts, lists and the members of its own set: the storage a copy may reuse.
UIDevice fullDevice() {
    UIDevice device("3b8e2a10-5f51-4d1c-9a2e-1f0c6d7e8a90");
    device.setDeviceName("Stage left dimmer rack, channel block A");
    device.setManufacturerLabel("A manufacturer with a long label");
    device.setRdmUid("7ff7:00000001");
    device.setLastSeen("2026-12-21T10:00:00Z");
    UIDevice::Port port;
    port.setIndex(1);
    port.setProtocol("ArtNet");
    port.setTarget("9d1c7e42-0b6a-4f7e-8c55-3a2b1c0d9e8f");
    port.setPortName("Output 1 with a long name");
    device.setPorts({port, port});
    device.extractedPorts = {port};
    device.stableId = "rdm:7ff7:00000001";
    UIDevice::KaldorSummary summary;
    summary.setFirmwareVersion("5.4.3-long-build-name");
    device.kaldorSummary = summary;
    device.problematic = true;
    device.problemReason = "Answers from two addresses at once";
    device.sharesParentIp = true;
    return device;
}

}  // namespace

// A released device's storage is reused for the next copy, which is then exactly the new source: nothing
// of the device it held stays, and it carries no mark against an earlier version.
TEST(UIDevicePool, AReusedCopyIsExactlyItsSource) {
    const auto pool = UIDevicePool::create();
    const UIDevice full = fullDevice();
    const UIDevice bare("0a1b2c3d-0000-4000-8000-000000000001");

    std::shared_ptr<UIDevice> first = pool->copyOf(full);
    EXPECT_TRUE(*first == full);
    first->markTimesOnlySince(full);
    first->markProtocolTimesOnlySince(full);
    const UIDevice* storage = first.get();
    first.reset();
    EXPECT_EQ(pool->kept(), 1u);

    const std::shared_ptr<UIDevice> second = pool->copyOf(bare);
    EXPECT_EQ(second.get(), storage) << "the released device is reused";
    EXPECT_EQ(pool->kept(), 0u);
    EXPECT_TRUE(*second == bare);
    EXPECT_EQ(nlohmann::json(*second).dump(), nlohmann::json(bare).dump());
    EXPECT_EQ(second->toSummaryJson().dump(), bare.toSummaryJson().dump());
    EXPECT_TRUE(second->extractedPorts.empty());
    EXPECT_FALSE(second->kaldorSummary.has_value());
    EXPECT_FALSE(second->differsOnlyInTimesOrProtocolTimesFrom(&full));
}

// At most the limit is kept, and copies that outlive the pool are deleted with it gone.
TEST(UIDevicePool, KeepsUpToItsLimitAndCopiesOutliveIt) {
    auto pool = UIDevicePool::create();
    pool->setLimit(2);
    const UIDevice source = fullDevice();
    {
        auto a = pool->copyOf(source), b = pool->copyOf(source), c = pool->copyOf(source);
    }
    EXPECT_EQ(pool->kept(), 2u);
    pool->setLimit(1);
    EXPECT_EQ(pool->kept(), 1u);
    pool->setLimit(0);
    EXPECT_EQ(pool->kept(), 0u);
    {
        auto dropped = pool->copyOf(source);
    }
    EXPECT_EQ(pool->kept(), 0u);

    pool->setLimit(4);
    std::shared_ptr<const UIDevice> survivor = pool->copyOf(source);
    pool.reset();
    EXPECT_TRUE(*survivor == source);
    survivor.reset();  // deleted, not given back (ASan reports a leak or a use after free otherwise)
}

// A version that differs from the one before in its times only is copied again over the storage of that
// one, released meanwhile: the copy is exactly the version, with its times, and unmarked.
TEST(UIDevicePool, ATimesOnlyVersionIsCopiedOverTheVersionBeforeIt) {
    const auto pool = UIDevicePool::create();
    const UIDevice full = fullDevice();
    std::shared_ptr<UIDevice> first = pool->copyOf(full);
    first->markTimesOnlySince(full);
    first->markProtocolTimesOnlySince(full);
    std::shared_ptr<UIDevice> second = pool->copyOf(std::shared_ptr<const UIDevice>(first));
    second->setLastSeen("2026-12-21T10:00:01Z");
    second->setLastPolled("2026-12-21T10:00:01Z");
    pool->markTimesOnly(second, first);
    const UIDevice* storage = first.get();
    first.reset();

    const std::shared_ptr<UIDevice> third = pool->copyOf(std::shared_ptr<const UIDevice>(second));
    EXPECT_EQ(third.get(), storage) << "the version before is reused";
    EXPECT_TRUE(*third == *second);
    EXPECT_EQ(nlohmann::json(*third).dump(), nlohmann::json(*second).dump());
    EXPECT_FALSE(third->differsOnlyInTimesOrProtocolTimesFrom(&full)) << "the reused version's own marks are gone";
}

// The storage of the version before, reused by another copy and released again since, holds that copy:
// it is not taken as the version before (the copy is a whole one).
TEST(UIDevicePool, AStorageReusedSinceIsNotTakenAsTheVersionBefore) {
    const auto pool = UIDevicePool::create();
    const UIDevice full = fullDevice();
    std::shared_ptr<UIDevice> first = pool->copyOf(full);
    std::shared_ptr<UIDevice> second = pool->copyOf(std::shared_ptr<const UIDevice>(first));
    second->setLastSeen("2026-12-21T10:00:01Z");
    pool->markTimesOnly(second, first);
    const UIDevice* storage = first.get();
    first.reset();
    std::shared_ptr<UIDevice> other = pool->copyOf(UIDevice("0a1b2c3d-0000-4000-8000-000000000001"));
    ASSERT_EQ(other.get(), storage);
    other.reset();
    ASSERT_EQ(pool->kept(), 1u);

    const std::shared_ptr<UIDevice> third = pool->copyOf(std::shared_ptr<const UIDevice>(second));
    EXPECT_TRUE(*third == *second);
    EXPECT_EQ(nlohmann::json(*third).dump(), nlohmann::json(*second).dump());
}
