// Identify mirroring: the state goes into every protocol record of the device found again by id; a
// device that vanished before completion is skipped.
#include <gtest/gtest.h>

#include "artnet/ArtNetDeviceInfo.h"
#include "commands/IdentifyReflection.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "llrp/LlrpDeviceInfo.h"
#include "rdm/RdmDevice.h"
#include "support/NullNetworkManagers.h"

namespace {

struct Network : NullNetworkManagers {
    UnifiedDeviceManager* devices = nullptr;
    UnifiedDeviceManager* unifiedDeviceManager() override { return devices; }
};

TEST(IdentifyReflection, MirrorsIntoEveryRecordAndSkipsAVanishedDevice) {
    UnifiedDeviceManager devices{16};
    Network network;
    network.devices = &devices;

    ArtNetDeviceInfo node;
    node.status1 = 0xC5;
    RdmDevice rdm(RdmUid(0x4D41, 9));
    NX::LLRP::LlrpTargetRecord llrp;
    UUIDv4 uuid{};
    uuid[0] = 0xAB;
    uuid[15] = 0x01;
    UnifiedDevice device;
    device.setUuid(uuid);
    device.addDevice(UnifiedDevice::ARTNET, &node);
    device.addDevice(UnifiedDevice::RDM, &rdm);
    device.addDevice(UnifiedDevice::LLRP, &llrp);
    ASSERT_TRUE(devices.addDevice(device));
    const std::string id = device.getIdAsString();

    const TickLock held = network.lockTickExecution();  // as inside a completion callback
    EXPECT_TRUE(reflectIdentifyByDeviceId(&network, id, 1));
    EXPECT_EQ(node.status1, 0x45);  // indicator bits 01, the rest kept
    EXPECT_EQ(rdm.identify, 1);
    EXPECT_TRUE(llrp.info.identify);
    EXPECT_TRUE(reflectIdentifyByDeviceId(&network, id, 0));
    EXPECT_EQ(node.status1, 0xC5);
    EXPECT_EQ(rdm.identify, 0);
    EXPECT_FALSE(llrp.info.identify);
    EXPECT_TRUE(reflectIdentifyByDeviceId(&network, "{" + id + "}", 0));  // the braced form the routes take

    ASSERT_TRUE(devices.deleteDevice(nullptr, devices.findDeviceByUuid(uuid)));
    EXPECT_FALSE(reflectIdentifyByDeviceId(&network, id, 1));
    EXPECT_EQ(node.status1, 0xC5);
    EXPECT_FALSE(reflectIdentifyByDeviceId(&network, "not-a-uuid", 1));
    EXPECT_FALSE(reflectIdentifyByDeviceId(nullptr, id, 1));
}

}  // namespace
