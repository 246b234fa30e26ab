#include "devicemodel/StableDeviceId.h"

#include <gtest/gtest.h>

#include "FakeRecords.h"
#include "foundation/CapturedLog.h"

namespace {

using namespace devicemodel_test;

TEST(StableDeviceId, RulesInOrder) {
    CapturedLog log(NXLogging::LogLevel::warning);
    FakeArtNetRecord artnet;
    FakeSignetRecord signet;

    // RDM UID first, even with an Art-Net MAC.
    UnifiedDevice both(UnifiedDeviceId(testUuid(1), {}, RdmUid(0x00A1, 0x2F), {}));
    artnet.mac = MacAddress(0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e);
    both.addDevice(UnifiedDevice::ARTNET, &artnet);
    EXPECT_EQ(StableDeviceId::compute(both), "rdm:00A1:0000002F");

    // The Sig-Net TUID when the id has no RDM UID.
    UnifiedDevice node(UnifiedDeviceId(testUuid(2), {}, {}, {}));
    signet.tuid = RdmUid(0x7ff7, 0xABCDEF);
    node.addDevice(UnifiedDevice::SIGNET, &signet);
    node.addDevice(UnifiedDevice::ARTNET, &artnet);
    EXPECT_EQ(StableDeviceId::compute(node), "rdm:7FF7:00ABCDEF");
    signet.tuid = RdmUid();  // zero TUID: on to the Art-Net record
    EXPECT_EQ(StableDeviceId::compute(node), "mac:001a2b3c4d5e");

    // Art-Net without a MAC: the CID, else ESTA, OEM and address.
    FakeArtNetRecord bare;
    bare.esta = 0;
    bare.oem = 0xFFFF;
    UnifiedDevice artnetOnly(UnifiedDeviceId(testUuid(3), IPv4::fromOctets(2, 0, 0, 1), {}, {}));
    artnetOnly.addDevice(UnifiedDevice::ARTNET, &bare);
    EXPECT_EQ(StableDeviceId::compute(artnetOnly), "artnet:0000:FFFF:02000001");
    bare.esta = 0x1234;
    bare.oem = 0x0431;
    artnetOnly.setIpId(IPv4::fromOctets(10, 0, 0, 5));
    EXPECT_EQ(StableDeviceId::compute(artnetOnly), "artnet:1234:0431:0A000005");
    artnetOnly.setCidId(testCid(0xab));
    EXPECT_EQ(StableDeviceId::compute(artnetOnly), "cid:abababababababababababababababab");
    EXPECT_TRUE(log.lines().empty());

    // No record at all: the CID, else the session UUID with one warning.
    UnifiedDevice cidOnly(UnifiedDeviceId(testUuid(4), {}, {}, testCid(0x0f)));
    EXPECT_EQ(StableDeviceId::compute(cidOnly), "cid:0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f");
    UnifiedDevice nothing(UnifiedDeviceId(testUuid(5), IPv4::fromOctets(10, 0, 0, 7), {}, {}));
    EXPECT_EQ(StableDeviceId::compute(nothing), "05111111-1111-1111-1111-111111111111");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("StableDeviceId: no stable hardware field, falling back to session UUID"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("device_id":"05111111-1111-1111-1111-111111111111")"), std::string::npos) << lines[0];
    // Once per device, not per computation.
    EXPECT_EQ(StableDeviceId::compute(nothing), "05111111-1111-1111-1111-111111111111");
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
