#include "devicemodel/StableDeviceId.h"

#include <functional>
#include <optional>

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

// The kept keys follow every input of the rules and the device set; each is the key compute() gives.
TEST(StableDeviceIdCache, KeysFollowWhatTheyDeriveFrom) {
    CapturedLog log(NXLogging::LogLevel::warning);
    StableDeviceId::Cache cache;
    FakeArtNetRecord artnet;
    FakeSignetRecord signet;
    UnifiedDevice device(UnifiedDeviceId(testUuid(1), IPv4::fromOctets(10, 0, 0, 1), {}, {}));
    device.addDevice(UnifiedDevice::ARTNET, &artnet);
    EXPECT_EQ(cache.of(device), "artnet:0000:0000:0A000001");

    struct Step {
        const char* change;
        std::function<void()> apply;
        const char* key;
    };
    const Step steps[] = {
        {"address", [&] { device.setIpId(IPv4::fromOctets(10, 0, 0, 2)); }, "artnet:0000:0000:0A000002"},
        {"ESTA and OEM codes", [&] { artnet.esta = 0x1234; artnet.oem = 0x0431; }, "artnet:1234:0431:0A000002"},
        {"CID", [&] { device.setCidId(testCid(0xab)); }, "cid:abababababababababababababababab"},
        {"MAC", [&] { artnet.mac = MacAddress(0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e); }, "mac:001a2b3c4d5e"},
        {"Sig-Net record", [&] { signet.tuid = RdmUid(0x7ff7, 0xABCDEF); device.addDevice(UnifiedDevice::SIGNET, &signet); },
         "rdm:7FF7:00ABCDEF"},
        {"TUID", [&] { signet.tuid = RdmUid(0x7ff7, 0x1); }, "rdm:7FF7:00000001"},
        {"RDM UID", [&] { device.setRdmId(RdmUid(0x00A1, 0x2F)); }, "rdm:00A1:0000002F"},
        {"RDM UID gone", [&] { device.setRdmId(RdmUid()); }, "rdm:7FF7:00000001"},
        {"records gone", [&] { device.removeDeviceInfo(UnifiedDevice::SIGNET); device.removeDeviceInfo(UnifiedDevice::ARTNET); },
         "cid:abababababababababababababababab"},
        {"CID gone", [&] { device.setCidId(AcnCid::invalid()); }, "01111111-1111-1111-1111-111111111111"},
        {"UUID", [&] { device.setUuid(testUuid(9)); }, "09111111-1111-1111-1111-111111111111"},
    };
    for (const Step& step : steps) {
        step.apply();
        EXPECT_EQ(cache.of(device), step.key) << step.change;
        EXPECT_EQ(cache.of(device), StableDeviceId::compute(device)) << step.change;
        EXPECT_EQ(cache.idsOf(device).uuidText, device.getIdAsString()) << step.change;
    }

    // A pass keeps the devices it asked for and forgets the others.
    std::optional<UnifiedDevice> other(std::in_place, UnifiedDeviceId(testUuid(2), {}, RdmUid(0x00A1, 0x30), {}));
    EXPECT_EQ(cache.of(*other), "rdm:00A1:00000030");
    EXPECT_EQ(cache.size(), 2u);
    cache.endPass();
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.of(*other), "rdm:00A1:00000030");
    cache.endPass();
    EXPECT_EQ(cache.size(), 1u);
    // A new device where a kept one was is computed for itself.
    other.emplace(UnifiedDeviceId(testUuid(3), {}, RdmUid(0x00A1, 0x31), {}));
    EXPECT_EQ(cache.of(*other), "rdm:00A1:00000031");
}

}  // namespace
