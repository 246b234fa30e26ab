#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/CapturedLog.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using rdm::RDMParameterID;

namespace {

size_t countLines(const CapturedLog& log, const std::string& needle) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

}  // namespace

TEST(RdmDeviceInfoManager, CreatesOneRecordPerUidAndNotifiesOnlyTheCreatingCall) {
    CapturedLog log;
    RdmDeviceInfoManager store(100);
    std::vector<RdmUid> told;
    store.newDeviceCallback = [&](const RdmUid& uid) {
        told.push_back(uid);
        EXPECT_NE(store.getRemoteDevice(uid), nullptr);  // inserted before the call
    };
    RdmDevice* first = store.getOrCreateRemoteDevice(kDeviceUid, true);
    RdmDevice* second = store.getOrCreateRemoteDevice(kDeviceUid, true);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->uid, kDeviceUid);
    EXPECT_EQ(countLines(log, "New RDM UID 1234:ab"), 1u);
    EXPECT_EQ(told.size(), 1u);

    const RdmUid quiet{0x1234, 0xAC};
    store.getOrCreateRemoteDevice(quiet, false);
    store.getOrCreateRemoteDevice(quiet, true);
    EXPECT_EQ(told.size(), 1u);

    // The initial record: protocol version 1.0, everything else empty.
    EXPECT_EQ(first->rdmProtocolVersion[0], 1);
    EXPECT_EQ(first->rdmProtocolVersion[1], 0);
    EXPECT_EQ(first->state, 0);
    EXPECT_EQ(store.getLocalDevice().uid, RdmUid(0x7FF7, 1));
}

TEST(RdmDeviceInfoManager, NominalCapacityIsNotACapButTheConfiguredCapIs) {
    RdmDeviceInfoManager store(400);
    for (uint32_t i = 1; i <= 301; ++i)
        ASSERT_NE(store.getOrCreateRemoteDevice(RdmUid(0x1111, i), false), nullptr) << i;
    EXPECT_EQ(store.getRemoteDevices().size(), 301u);

    CapturedLog log;
    RdmDeviceInfoManager capped(3);
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_NE(capped.getOrCreateRemoteDevice(RdmUid(0x1111, i), true), nullptr);
    EXPECT_EQ(capped.getOrCreateRemoteDevice(RdmUid(0x1111, 4), true), nullptr);
    EXPECT_EQ(capped.getOrCreateRemoteDevice(RdmUid(0x1111, 5), true), nullptr);
    EXPECT_NE(capped.getOrCreateRemoteDevice(RdmUid(0x1111, 2), true), nullptr);  // known UIDs still found
    EXPECT_EQ(countLines(log, "RDM device table is full"), 1u);
    capped.clearAll();
    EXPECT_NE(capped.getOrCreateRemoteDevice(RdmUid(0x1111, 4), true), nullptr);
    EXPECT_EQ(RdmDeviceInfoManager::configuredMaxRemoteDevices(), 20000u);
}

TEST(RdmDeviceInfoManager, TimeoutPassMarksOnceAtTheBoundary) {
    CapturedLog log;
    RdmDeviceInfoManager store(10);
    store.timeoutMs = 32000;
    RdmDevice* record = store.getOrCreateRemoteDevice(kDeviceUid, false);
    record->lastSeen = 5'000'000;
    record->state = 1;
    store.checkDevicesForTimeouts(std::chrono::microseconds(5'000'000 + 32'000'000));
    EXPECT_EQ(record->state, 1);
    store.checkDevicesForTimeouts(std::chrono::microseconds(5'000'000 + 32'000'001));
    EXPECT_EQ(record->state, 2);
    store.checkDevicesForTimeouts(std::chrono::microseconds(99'000'000));
    EXPECT_EQ(countLines(log, "RDM device 1234:ab timed out"), 1u);
    EXPECT_EQ(store.getRemoteDevices().size(), 1u);  // only marked

    RdmDevice* never = store.getOrCreateRemoteDevice(RdmUid(1, 1), false);
    store.checkDevicesForTimeouts(std::chrono::microseconds(32'000'001));
    EXPECT_EQ(never->state, 2);
}

TEST(RdmDeviceInfoManager, ClearAllKeepsTheLocalRecord) {
    RdmDeviceInfoManager store(10);
    store.getLocalDevice().deviceLabel = makeRdmLabel("local");
    store.getOrCreateRemoteDevice(kDeviceUid, false);
    int cleared = 0;
    store.remoteDevicesClearingCallback = [&] {
        ++cleared;
        EXPECT_EQ(store.getRemoteDevices().size(), 1u);  // told before the records go
    };
    const uint32_t before = store.changeCounter.load();
    store.clearAll();
    EXPECT_TRUE(store.getRemoteDevices().empty());
    EXPECT_EQ(store.changeCounter.load(), before + 1);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(text(store.getLocalDevice().deviceLabel), "local");
}

TEST(RdmDeviceInfoManager, DisabledPidsShapeTheLocalList) {
    RdmDeviceInfoManager store(10);
    store.setAllSupportedPids({RDMParameterID::DEVICE_LABEL, RDMParameterID::DMX_START_ADDRESS,
                               RDMParameterID::LAMP_HOURS});
    store.setDisabledPids({RDMParameterID::DMX_START_ADDRESS});
    EXPECT_TRUE(store.isPidDisabled(RDMParameterID::DMX_START_ADDRESS));
    EXPECT_FALSE(store.isPidDisabled(RDMParameterID::DEVICE_LABEL));
    EXPECT_EQ(store.copyLocalSupportedParameters(),
              (std::vector{RDMParameterID::DEVICE_LABEL, RDMParameterID::LAMP_HOURS}));
    store.setDisabledPids({});
    EXPECT_EQ(store.copyLocalSupportedParameters().size(), 3u);
}

TEST(RdmDeviceInfoManager, FieldResponseCallbackReachesOldAndNewRemoteRecordsOnly) {
    RdmDeviceInfoManager store(10);
    RdmDevice* old = store.getOrCreateRemoteDevice(kDeviceUid, false);
    std::vector<RdmUid> calls;
    store.setRdmFieldResponseCallback(
        [&](const RdmUid& uid, RDMParameterID, const void*, size_t) { calls.push_back(uid); });
    RdmDevice* later = store.getOrCreateRemoteDevice(RdmUid(2, 2), false);
    ASSERT_TRUE(old->fieldResponseCallback);
    ASSERT_TRUE(later->fieldResponseCallback);
    EXPECT_FALSE(store.getLocalDevice().fieldResponseCallback);
}

TEST(RdmDevice, NameAndIdentityForTheDeviceModel) {
    RdmDevice device(kDeviceUid);
    device.deviceLabel = makeRdmLabel("Spot 1");
    const util::DeviceInfoBase& base = device;
    EXPECT_EQ(base.displayName(), "Spot 1");
    EXPECT_EQ(base.hardwareIdentity().estaManufacturer, 0x1234);
    device.deviceLabel = makeRdmLabel(std::string(40, 'x'));
    EXPECT_EQ(base.displayName(), std::string(32, 'x'));

    RdmDevice copy = device;  // copies every module
    EXPECT_EQ(copy.uid, kDeviceUid);
    EXPECT_EQ(copy.deviceLabel, device.deviceLabel);
}
