/*
 * Checks how a gateway record becomes the gateway section of a device snapshot. Each test starts
 * from the same filled record, changes the part it is about and runs extractKaldorData on it, with
 * a fake firmware catalogue where an upgrade is to be judged. A thread through all of them is the
 * difference between a value that is known, even if empty, and one that was never read, which
 * stays unset.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "catalogue/FirmwareVersionLookup.h"
#include "catalogue/KaldorDataExtraction.h"
#include "devicemodel/UnifiedDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "rest/model/KaldorCue.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDmxPort.h"

namespace {

// An in-memory catalogue keyed by model text. std::less<> makes the map accept a string_view in
// find(), so a lookup builds no temporary string.
class FakeCatalog : public IFirmwareVersionLookup {
public:
    std::map<std::string, LatestFirmwareVersions, std::less<>> entries;
    std::optional<LatestFirmwareVersions> findEntry(std::string_view model) const override {
        auto it = entries.find(model);
        if (it == entries.end())
            return std::nullopt;
        return it->second;
    }
};

// The common starting record: connected, with identity texts and an HTTP port. Settings, ports,
// inputs, cues and presets are left unread, so a test sees only the areas it fills itself.
kaldor::KaldorDeviceInfo gateway() {
    kaldor::KaldorDeviceInfo record;
    record.state = 1;
    record.model = "KALDOR TQ10";
    record.macAddress = "aa:bb:cc:00:11:22";
    record.firmwareVersion = "1.2.9";
    record.webVersion = "3.0";
    record.onTime = "12h";
    record.httpPort = 8080;
    return record;
}

}  // namespace

TEST(KaldorTokens, AcceptAnywhereInAnyCase) {
    struct Case {
        const char* text;
        bool manufacturer;
        bool model;
    } cases[] = {
        {"kaldor tz8", true, true},          {"MyKaldorNode", true, true},   {"KALDO", false, false},
        {"Brasken Lighting Inc.", true, false}, {"BRASKEN", false, false}, {"", false, false},
    };
    // The token may stand anywhere in the text and in any case, but must be whole: KALDO is
    // refused. The manufacturer check also takes a second, longer name that the model check
    // refuses, and the first word of that name is not enough.
    for (const auto& c : cases) {
        EXPECT_EQ(containsKaldorManufacturerToken(c.text), c.manufacturer) << c.text;
        EXPECT_EQ(containsKaldorToken(c.text), c.model) << c.text;
    }
}

TEST(KaldorDataExtraction, NoGatewayRecordGivesNoSection) {
    UnifiedDevice device;
    // A device without a gateway record gives no section, which is not the same as a section with
    // empty fields.
    EXPECT_FALSE(extractKaldorData(device, nullptr));
    kaldor::KaldorDeviceInfo record = gateway();
    device.addDevice(UnifiedDevice::KALDOR, &record);
    auto data = extractKaldorData(device, nullptr);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->macAddress, "AA:BB:CC:00:11:22");
    EXPECT_EQ(data->status, "connected");
    EXPECT_EQ(data->httpPort, 8080);
    // From here on everything the record never learned must come out unset, not as a default
    // value.
    EXPECT_FALSE(data->apiBasePath);
    EXPECT_FALSE(data->identifying);
    EXPECT_FALSE(data->info.settingsIsSet() || data->info.dmxPortsIsSet() || data->info.cuesIsSet());
}

TEST(KaldorDataExtraction, IdentityTexts) {
    struct Case {
        const char* mac;
        uint8_t state;
        std::optional<std::string> expectMac;
        const char* status;
    } cases[] = {
        {"00:00:00:00:00:00", 2, std::nullopt, "disconnected"},
        {"not a mac", 0, std::nullopt, "unknown"},
        {"01:23:45:67:89:ab", 7, "01:23:45:67:89:AB", "unknown"},
    };
    // State 1 is connected, 2 disconnected, and other values such as 0 or 7 read as unknown. An
    // all-zero or malformed MAC gives no address; a good one is written in upper case.
    for (const auto& c : cases) {
        auto record = gateway();
        record.macAddress = c.mac;
        record.state = c.state;
        const auto data = extractKaldorData(record, nullptr, "dev");
        EXPECT_EQ(data.macAddress, c.expectMac) << c.mac;
        EXPECT_EQ(data.status, c.status);
    }
}

TEST(KaldorDataExtraction, UpgradeFromCatalogue) {
    FakeCatalog catalog;
    struct Case {
        const char* latest;
        std::optional<bool> upgrade;
    } cases[] = {{"1.2.10", true}, {"1.2.9", false}, {nullptr, std::nullopt}};
    for (const auto& c : cases) {
        // The entry of the previous round must go, or the last case, which has no catalogue entry,
        // would still find 1.2.9.
        catalog.entries.clear();
        if (c.latest)
            catalog.entries["KALDOR TQ10"] = {std::string(c.latest), std::string("3.0")};
        const auto data = extractKaldorData(gateway(), &catalog, "dev");
        // The answer has three states. 1.2.10 is newer than the record's 1.2.9 because parts
        // compare as numbers (10 > 9), where plain text order would say the opposite. An equal
        // version gives false, and a missing entry gives no answer.
        EXPECT_EQ(data.hasUpgradeAvailable, c.upgrade) << (c.latest ? c.latest : "none");
        if (c.latest)
            EXPECT_EQ(data.latestFirmwareVersion, c.latest);
        else
            EXPECT_FALSE(data.latestFirmwareVersion);
    }
    // Without a model text the settings' device type is the key; without a catalogue nothing is looked up.
    auto record = gateway();
    // An empty model makes the lookup fall back to the settings, so they must be created before
    // the device type is written.
    record.model.clear();
    record.settings.emplace();
    record.settings->deviceType = "KALDOR TQ10";
    catalog.entries["KALDOR TQ10"] = {std::string("1.2.10"), std::nullopt};
    EXPECT_EQ(extractKaldorData(record, &catalog, "dev").hasUpgradeAvailable, true);
    EXPECT_FALSE(extractKaldorData(record, nullptr, "dev").hasUpgradeAvailable);
}

TEST(KaldorDataExtraction, UniverseBaseOfDmxPorts) {
    struct Case {
        std::optional<uint8_t> universeMode;  // unset: settings never read
        uint8_t protocol;
        int32_t shown;
    } cases[] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {std::nullopt, 0, 0}};
    // Universe 0 is shown as 1 only when universe mode and protocol are both 0. In the other
    // combinations, and when the settings were never read, the stored number is shown unchanged.
    for (const auto& c : cases) {
        auto record = gateway();
        if (c.universeMode) {
            record.settings.emplace();
            record.settings->universeMode = *c.universeMode;
        }
        kaldor::DmxPort port;
        port.universe = 0;
        port.protocol = c.protocol;
        record.dmxPorts = std::vector<kaldor::DmxPort>{port};
        const auto data = extractKaldorData(record, nullptr, "dev");
        ASSERT_TRUE(data.info.dmxPortsIsSet());
        ASSERT_EQ(data.info.getDmxPorts().size(), 1u);
        // In a failure message a mode of 9 stands for settings that were never read.
        EXPECT_EQ(data.info.getDmxPorts()[0].getUniverse(), c.shown)
            << int(c.universeMode.value_or(9)) << "/" << int(c.protocol);
    }
}

TEST(KaldorDataExtraction, AreasAsRestRecords) {
    auto record = gateway();
    record.settings.emplace();
    record.settings->deviceName = "Stage Left";
    kaldor::Cue cue;
    // Fills the whole DMX frame, so the REST cue below must carry 512 values of 7.
    cue.dmxData.fill(7);
    record.cues = std::vector<kaldor::Cue>{cue, cue};
    record.dmxInputs = std::vector<kaldor::DmxInput>{};
    // Only identify status 2 counts as identifying; 1 is a known state that reads as false.
    for (uint8_t status : {1, 2}) {
        record.identifyState = kaldor::IdentifyState{status};
        const auto data = extractKaldorData(record, nullptr, "dev");
        EXPECT_EQ(data.identifying, status == 2);
        ASSERT_TRUE(data.info.settingsIsSet());
        // Settings without any switch area still carry an (empty) TK8 object.
        EXPECT_TRUE(data.info.getSettings().tk8IsSet());
        EXPECT_EQ(data.info.getSettings().getDeviceName(), "Stage Left");
        ASSERT_EQ(data.info.getCues().size(), 2u);
        EXPECT_EQ(data.info.getCues()[0].getDmxData(), std::vector<int32_t>(512, 7));
        // A known empty list is set and empty; an area never read stays unset.
        EXPECT_TRUE(data.info.dmxInputsIsSet());
        EXPECT_TRUE(data.info.getDmxInputs().empty());
        EXPECT_FALSE(data.info.presetsIsSet());
    }
}
