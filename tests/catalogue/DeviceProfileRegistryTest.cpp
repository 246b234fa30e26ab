/*
 * Runs the registry from its small parsers up to whole-device matching. Number, version, routing
 * and signature parsing are checked as static calls; the later tests load profiles from a file or
 * from ready JSON and ask match() for the routing of a UnifiedDevice. A profile counts only if at
 * least one signature survives parsing, and among the matching ones the highest priority decides.
 * The second argument of match() is the RDM table, which is needed when a device is known over
 * LLRP alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "devicemodel/UnifiedDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceInfo.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace {

using json = nlohmann::json;
using Registry = DeviceProfileRegistry;

// Builds one profile entry with the three keys used here. The order defaults to LLRP alone, so a
// test that only cares whether a profile matches can leave it out.
json profile(const std::string& id, json signatures, json order = json::array({"LLRP"})) {
    return {{"id", id}, {"routing", {{"rdm_transport_order", order}}}, {"signatures", signatures}};
}

// The process id in the name keeps test processes that run side by side from overwriting each
// other's file. The stream is a temporary, so it is flushed and closed at the end of its own
// statement, before the path is handed back. Removing the file is left to the caller.
std::filesystem::path tempFile(const std::string& name, const std::string& text) {
    auto path = std::filesystem::temp_directory_path() / ("korv_profiles_" + std::to_string(::getpid()) + name);
    std::ofstream(path) << text;
    return path;
}

}  // namespace

TEST(DeviceProfileRegistry, NumberTexts) {
    struct Case {
        const char* text;
        bool ok16;
        uint16_t value;
    } cases[] = {{"0x1234", true, 0x1234}, {"4660", true, 4660}, {"0X00ff", true, 255}, {"0x", false, 0},
                 {"-1", false, 0},         {" 12", false, 0},    {"0x10000", false, 0}, {"65536", false, 0},
                 {"", false, 0},           {"12a", false, 0}};
    for (const auto& c : cases) {
        // 99 is the result of no case in the table, so the second check shows that a refused text
        // leaves the output untouched.
        uint16_t out = 99;
        EXPECT_EQ(Registry::parseHexOrDecU16(c.text, out), c.ok16) << c.text;
        EXPECT_EQ(out, c.ok16 ? c.value : 99) << c.text;
    }
    uint32_t big = 0;
    EXPECT_TRUE(Registry::parseHexOrDecU32("0xFFFFFFFF", big));
    EXPECT_EQ(big, 0xFFFFFFFFu);
    // 4294967296 is 2^32, one more than the largest 32-bit value accepted just above.
    EXPECT_FALSE(Registry::parseHexOrDecU32("4294967296", big));
}

TEST(DeviceProfileRegistry, Versions) {
    EXPECT_EQ(Registry::parseVersionParts("1.2.3"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Registry::parseVersionParts("v2.10"), (std::vector<int>{2, 10}));
    EXPECT_EQ(Registry::parseVersionParts("1.2-beta"), (std::vector<int>{1, 2}));
    EXPECT_EQ(Registry::parseVersionParts("1a2.3"), (std::vector<int>{1, 3}));
    EXPECT_FALSE(Registry::parseVersionParts("beta"));
    EXPECT_FALSE(Registry::parseVersionParts(""));
    // The three fields are exact version, minimum and maximum. Both bounds are inclusive and
    // compared number by number: 1.9 lies below 1.10 because 9 < 10, and 1.10.0 equals 1.10
    // because a missing part counts as zero. A text without numbers fails as soon as a bound is
    // set.
    Registry::VersionRule range{std::nullopt, "1.2", "1.10"};
    struct Case {
        const char* version;
        bool match;
    } cases[] = {{"1.9", true}, {"1.10.0", true}, {"1.2", true}, {"1.11", false}, {"1.1.9", false}, {"beta", false}};
    for (const auto& c : cases)
        EXPECT_EQ(Registry::versionMatches(c.version, range), c.match) << c.version;
    // An exact version is stricter than a bound: 1.2.0 does not satisfy an exact 1.2.
    EXPECT_FALSE(Registry::versionMatches("1.2.0", {"1.2", std::nullopt, std::nullopt}));
    // A rule with no field set accepts everything, even a version that cannot be parsed.
    EXPECT_TRUE(Registry::versionMatches("beta", {}));
}

TEST(DeviceProfileRegistry, ParsingRoutingAndSignatures) {
    // Entries that are not text or not a known name are dropped one by one. LLRP_RDM is a second
    // spelling of LLRP, and repeats are kept, so five entries give three transports.
    auto routing = Registry::parseRouting({{"rdm_transport_order", {"LLRP", "ARTNET", 5, "bogus", "LLRP_RDM"}}});
    ASSERT_TRUE(routing);
    EXPECT_EQ(routing->rdmTransportOrder,
              (std::vector<RdmTransport>{RdmTransport::Llrp, RdmTransport::ArtNet, RdmTransport::Llrp}));
    // When no entry is usable there is no routing at all, rather than an empty order.
    EXPECT_FALSE(Registry::parseRouting({{"rdm_transport_order", {"bogus"}}}));

    struct Case {
        json signature;
        bool kept;
    } cases[] = {
        {{{"type", "rdm"}, {"esta_man", "0x1234"}}, true},
        {{{"type", "rdm"}, {"esta_man", 4660}}, true},
        {{{"type", "rdm"}, {"esta_man", "0x10000"}}, false},   // would match any manufacturer: dropped
        {{{"type", "rdm"}, {"esta_man", 70000}}, false},
        {{{"type", "rdm"}, {"esta_man", -1}}, false},
        {{{"type", "rdm"}, {"esta_man", true}}, false},
        {{{"type", "rdm"}, {"software", "1.0"}}, false},
        {{{"type", "rdm"}, {"software", {{"min", 1}}}}, false},
        {{{"type", "rdm"}, {"oem_id", "junk"}}, true},         // a key of another type is ignored
        {{{"type", "artnet"}, {"fw_min", "3"}}, false},
        {{{"type", "artnet"}, {"fw_max", 3}}, true},
        {{{"type", "kaldor"}, {"device_type", 5}}, false},
        {{{"type", "rdm"}, {"priority", "high"}}, false},
        {{{"type", "rdm"}, {"priority", nullptr}}, false},
        {{{"type", "other"}}, false},
        {{{"priority", 3}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Registry::parseSignature(c.signature, "p").has_value(), c.kept) << c.signature.dump();
    // A numeric priority is cut to an integer, so 2.7 becomes 2, and a boolean counts as 0 or 1.
    // Text and null are refused by the cases above.
    EXPECT_EQ(Registry::parseSignature({{"type", "rdm"}, {"priority", 2.7}})->priority, 2);
    EXPECT_EQ(Registry::parseSignature({{"type", "rdm"}, {"priority", true}})->priority, 1);
    EXPECT_EQ(Registry::parseSignature({{"type", "rdm"}, {"esta_man", "4660"}})->rdm->estaManufacturer, 4660);
}

TEST(DeviceProfileRegistry, FileLoadingAndPriorities) {
    const auto missing = std::filesystem::temp_directory_path() / "korv_profiles_none.json";
    // Removes a leftover of an earlier run, so the path is sure to name no file when the registry
    // opens it.
    std::filesystem::remove(missing);
    UnifiedDevice device;
    ArtNetRemoteDeviceInfo node;
    node.info.estaManufacturer = 0x1234;
    node.info.oemCode = 0x0101;
    node.info.firmwareVersion = 7;
    device.addDevice(UnifiedDevice::ARTNET, &node);
    Registry none(missing);
    EXPECT_FALSE(none.match(device, nullptr));

    // A bad priority drops its signature only; 5 against 10 in either order picks 10; ties keep the first.
    const json doc = {{"profiles",
                       {profile("low", {{{"type", "artnet"}, {"esta_man", 4660}, {"priority", 5}}}, {"ARTNET"}),
                        profile("bad", {{{"type", "artnet"}, {"priority", "x"}}}, {"ARTNET"}),
                        profile("high", {{{"type", "artnet"}, {"oem_id", "0x0101"}, {"priority", 10}}}, {"LLRP"}),
                        profile("tie", {{{"type", "artnet"}, {"priority", 10}}}, {"ARTNET", "ARTNET"}),
                        profile("fw", {{{"type", "artnet"}, {"fw_min", 8}, {"priority", 99}}}, {"ARTNET"})}}};
    const auto path = tempFile("a.json", doc.dump());
    Registry registry(path);
    // Five profiles are written, but "bad" loses its only signature and is not counted.
    EXPECT_EQ(registry.profileCount(), 4u);
    // The node is 0x1234 (4660), OEM 0x0101, firmware 7. "low" matches with 5, "high" and "tie"
    // both with 10, and "fw" asks for at least 8, so its 99 never competes. "high" comes first in
    // the file and wins the tie, which gives LLRP.
    auto routing = registry.match(device, nullptr);
    ASSERT_TRUE(routing);
    EXPECT_EQ(routing->rdmTransportOrder, std::vector<RdmTransport>{RdmTransport::Llrp});

    // A broken file leaves no profiles after reload.
    std::ofstream(path) << "{\"profiles\": [";
    registry.reload();
    EXPECT_EQ(registry.profileCount(), 0u);
    std::ofstream(path) << "{\"other\": []}";
    registry.reload();
    EXPECT_EQ(registry.profileCount(), 0u);
    std::filesystem::remove(path);
}

TEST(DeviceProfileRegistry, GatewayAndLlrpOnlyDevices) {
    // The path does not exist, so the only profiles present are those given to loadFromJson.
    Registry registry(std::filesystem::path("/nonexistent/profiles.json"));
    registry.loadFromJson(
        {{"profiles",
          {profile("tq", {{{"type", "kaldor"}, {"device_type", "KALDOR TQ10"}, {"firmware", {{"min", "2.0"}}}}}),
           profile("rdm", {{{"type", "rdm"}, {"esta_man", 0x4b41}, {"model_id", 3}}}, {"ARTNET"})}}});
    kaldor::KaldorDeviceInfo gateway;
    gateway.firmwareVersion = "2.1";
    gateway.settings.emplace();
    gateway.settings->deviceType = "KALDOR TQ10";
    UnifiedDevice gw;
    gw.addDevice(UnifiedDevice::KALDOR, &gateway);
    EXPECT_TRUE(registry.match(gw, nullptr));  // its own type is empty: the settings' type counts
    // The device refers to the record instead of holding a copy, so editing the record is enough
    // to change the next match: 1.9 is below the minimum of 2.0.
    gateway.firmwareVersion = "1.9";
    EXPECT_FALSE(registry.match(gw, nullptr));

    RdmDeviceInfoManager table(16);
    const RdmUid uid(0x4b41, 7);
    RdmDevice* responder = table.getOrCreateRemoteDevice(uid, false);
    ASSERT_NE(responder, nullptr);
    // Together with manufacturer 0x4b41 from the UID, model 3 is what the "rdm" profile asks for.
    responder->deviceModelId = 3;
    NX::LLRP::LlrpTargetRecord target;
    target.info.rdmUidSeenOverLlrp = uid;
    // The LLRP record holds no RDM data, only a UID, a linked flag and the table's change counter
    // at the time of linking. The link is good only while that counter is still current.
    target.info.rdmStoreChangeCount = table.changeCounter.load();
    target.info.rdmLinked = true;
    UnifiedDevice llrpOnly;
    llrpOnly.addDevice(UnifiedDevice::LLRP, &target);
    // Without the table the UID cannot be turned into a responder, so nothing is there to compare
    // with the "rdm" signature.
    EXPECT_FALSE(registry.match(llrpOnly, nullptr));
    ASSERT_TRUE(registry.match(llrpOnly, &table));
    table.clearAll();  // the binding is from an earlier generation now
    EXPECT_FALSE(registry.match(llrpOnly, &table));
}
