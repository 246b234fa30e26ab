#include <gtest/gtest.h>

// g++ 12 reports a "may be used uninitialized" optional<string> in the table-driven snapshots below, a
// known false positive of its inliner (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/UIDeviceFactory.h"
#include "db/SensorHistoryRepository.h"
#include "db/SensorHistorySampler.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceInfo.h"
#include "net/NXNetworkLinkInterface.h"
#include "rdm/RdmDevice.h"
#include "rest/UIDevice.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorIpConfig.h"
#include "rest/model/ProtocolStatus.h"

namespace {

namespace model = org::openapitools::server::model;
using NodeKind = model::NodeType::eNodeType;

constexpr int64_t kWallNow = 1797510000000000;  // 2026-12-17T12:20:00Z
constexpr int64_t kMonoNow = 5000000000;

class UIDeviceFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (savedTz_)
            setenv("TZ", savedTz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    NXManualSystemTime time_{kWallNow, kMonoNow};
    std::optional<std::string> savedTz_;
};

struct Record : util::DeviceInfoBase {
    Record(uint8_t s, int64_t seen) {
        state = s;
        lastSeen = seen;
    }
};

model::NodeType kind(NodeKind value) {
    model::NodeType type;
    type.setValue(value);
    return type;
}

std::vector<std::string> statusTexts(const UIDeviceSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& status : s.protocolStatuses)
        out.push_back(status.getProtocol() + ":" + status.getConnectionState());
    return out;
}

}  // namespace

TEST_F(UIDeviceFactoryTest, ConnectionStatusAndProtocolStatuses) {
    {
        UnifiedDevice device;
        const auto s = UIDeviceFactory::extractSnapshot(device);
        EXPECT_EQ(s.connectionStatus, "disconnected");
        EXPECT_TRUE(s.protocolStatuses.empty());
        EXPECT_FALSE(s.limitedRdm);
    }
    {
        UnifiedDevice device;
        Record rdm(2, kMonoNow - 1000000), art(1, kMonoNow - 1000000);
        device.addDevice(UnifiedDevice::RDM, &rdm);
        device.addDevice(UnifiedDevice::ARTNET, &art);
        const auto s = UIDeviceFactory::extractSnapshot(device);
        EXPECT_EQ(s.connectionStatus, "limited");
        EXPECT_EQ(statusTexts(s), (std::vector<std::string>{"ARTNET:connected", "RDM:disconnected"}));
    }
    {
        // Of two records of one protocol the one seen last wins; on a tie the first stays.
        UnifiedDevice device;
        Record older(2, kMonoNow - 5000000), newer(1, kMonoNow - 1000000);
        device.addDevice(UnifiedDevice::RDM, &older);
        device.addDevice(UnifiedDevice::RDM, &newer);
        auto s = UIDeviceFactory::extractSnapshot(device);
        EXPECT_EQ(s.connectionStatus, "limited");
        EXPECT_EQ(statusTexts(s), (std::vector<std::string>{"RDM:connected"}));
        UnifiedDevice tie;
        Record first(2, kMonoNow - 1000000), second(1, kMonoNow - 1000000);
        tie.addDevice(UnifiedDevice::RDM, &first);
        tie.addDevice(UnifiedDevice::RDM, &second);
        EXPECT_EQ(statusTexts(UIDeviceFactory::extractSnapshot(tie)), (std::vector<std::string>{"RDM:disconnected"}));
    }
}

TEST_F(UIDeviceFactoryTest, LastSeenIsMonotonicTurnedIntoWallClock) {
    UnifiedDevice device;
    Record recent(1, kMonoNow - 2000000), never(1, 0);
    device.addDevice(UnifiedDevice::ARTNET, &recent);
    device.addDevice(UnifiedDevice::RDM, &never);
    const auto s = UIDeviceFactory::extractSnapshot(device);
    ASSERT_EQ(s.protocolStatuses.size(), 2u);
    EXPECT_EQ(s.protocolStatuses[0].getLastSeenTimestamp(), "2026-12-17T12:19:58.000");
    EXPECT_FALSE(s.protocolStatuses[1].lastSeenTimestampIsSet());
    EXPECT_EQ(formatTimestamp(kWallNow + 1234), "2026-12-17T12:20:00.001");
    EXPECT_EQ(formatTimestamp(0), "");
    EXPECT_EQ(formatTimestamp(kWallNow + 2 * 86400000000LL), "");
    EXPECT_EQ(formatTimestamp(946684799000000), "");
}

TEST_F(UIDeviceFactoryTest, ArtNetAndLlrpExtraction) {
    ArtNetRemoteDeviceInfo node;
    node.info.style = 2;  // media server: no node type
    node.info.status1 = 0x40;
    node.info.status2 = 0x06;
    node.info.networkIp = IPv4::fromOctets(10, 0, 0, 5);
    node.info.networkMask = IPv4::fromOctets(255, 0, 0, 0);
    node.info.macAddress = MacAddress(0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e);
    node.info.setLongNameText("Truss Node");
    NX::LLRP::LlrpTargetRecord target;
    target.info.ipv4 = IPv4::fromOctets(10, 0, 0, 6);
    UnifiedDevice device;
    device.addDevice(UnifiedDevice::ARTNET, &node);
    device.addDevice(UnifiedDevice::LLRP, &target);
    auto s = UIDeviceFactory::extractSnapshot(device);
    EXPECT_FALSE(s.artNet.nodeType);
    EXPECT_EQ(s.artNet.identifying, true);
    EXPECT_EQ(s.artNet.artnetLongName, "Truss Node");
    EXPECT_EQ(s.artNet.ipAddress, "10.0.0.5");
    EXPECT_EQ(s.artNet.subnetMask, "255.0.0.0");
    EXPECT_FALSE(s.artNet.defaultGateway);
    EXPECT_EQ(s.artNet.ipConfig, "dhcp");
    EXPECT_EQ(s.artNet.dhcpCapable, true);
    EXPECT_EQ(s.artNet.macAddress, "00:1A:2B:3C:4D:5E");
    EXPECT_TRUE(s.artNet.manufacturerLabel);
    EXPECT_EQ(s.llrp.ipAddress, "10.0.0.6");
    EXPECT_EQ(s.llrp.dhcpCapable, true);
    EXPECT_FALSE(s.llrp.identifying);
    EXPECT_FALSE(s.limitedRdm);

    auto device2 = UIDeviceFactory::createFromSnapshot("id", s);
    EXPECT_EQ(device2->getNodeType(), kind(NodeKind::UNKNOWN));
    EXPECT_EQ(device2->getDeviceName(), "Truss Node");
    EXPECT_TRUE(device2->isIdentifying());

    // A problematic Art-Net-only node shows no manufacturer or model from its codes.
    UnifiedDevice lonely;
    lonely.addDevice(UnifiedDevice::ARTNET, &node);
    lonely.setProblematic("flooding");
    s = UIDeviceFactory::extractSnapshot(lonely);
    EXPECT_FALSE(s.artNet.manufacturerLabel);
    EXPECT_FALSE(s.artNet.modelDescription);
    EXPECT_TRUE(s.problematic);
}

// The maker a device shows, by whether its ESTA id is in the table, whether it reported a manufacturer
// label, and which protocols reach it: the table's name for a listed id, else the reported label, else
// the id's "Unknown (0x…)" text, which never wins over another protocol's name.
TEST_F(UIDeviceFactoryTest, MakerFromTableLabelOrUnknownTextAcrossProtocols) {
    constexpr uint16_t kListed = 0x0000;     // in the table: "PLASA"
    constexpr uint16_t kUnlisted = 0x7ff0;   // the prototype range is never in it
    struct Case {
        const char* what;
        std::optional<uint16_t> artNetId;  // an Art-Net record with this id
        std::optional<uint16_t> rdmId;     // an RDM record with this id
        const char* rdmLabel;              // its MANUFACTURER_LABEL ("" when none arrived)
        bool llrp;                         // an LLRP record with the RDM id
        const char* expected;
    };
    const Case cases[] = {
        {"listed id, own label", std::nullopt, kListed, "Somebody Else", false, "PLASA"},
        {"listed id, no label", std::nullopt, kListed, "", false, "PLASA"},
        {"unlisted id, label", std::nullopt, kUnlisted, "Halvard Stageworks", false, "Halvard Stageworks"},
        {"unlisted id, label trimmed", std::nullopt, kUnlisted, "  Halvard Stageworks  ", false, "Halvard Stageworks"},
        {"unlisted id, UTF-8 label", std::nullopt, kUnlisted, "Halv\xC3\xA5rd", false, "Halv\xC3\xA5rd"},
        {"unlisted id, label cut at a control byte", std::nullopt, kUnlisted, "Halvard\x01junk", false, "Halvard"},
        {"unlisted id, no label", std::nullopt, kUnlisted, "", false, "Unknown (0x7ff0)"},
        {"unlisted id, label repeating the unknown text", std::nullopt, kUnlisted, "Unknown (0x7ff0)", false,
         "Unknown (0x7ff0)"},
        {"Art-Net unknown text, RDM label", kUnlisted, kUnlisted, "Halvard Stageworks", false, "Halvard Stageworks"},
        {"Art-Net unknown text, RDM listed", kUnlisted, kListed, "", false, "PLASA"},
        {"Art-Net listed, RDM label", kListed, kUnlisted, "Halvard Stageworks", false, "PLASA"},
        {"Art-Net unknown text, RDM none", kUnlisted, kUnlisted, "", false, "Unknown (0x7ff0)"},
        {"Art-Net only, unlisted", kUnlisted, std::nullopt, "", false, "Unknown (0x7ff0)"},
        {"Art-Net only, listed", kListed, std::nullopt, "", false, "PLASA"},
        {"LLRP unknown text, RDM label", std::nullopt, kUnlisted, "Nolvar", true, "Nolvar"},
        {"LLRP and RDM, no label", std::nullopt, kUnlisted, "", true, "Unknown (0x7ff0)"},
    };
    for (const Case& c : cases) {
        ArtNetRemoteDeviceInfo node;
        RdmDevice rdm;
        NX::LLRP::LlrpTargetRecord target;
        UnifiedDevice device;
        if (c.artNetId) {
            node.info.estaManufacturer = *c.artNetId;
            node.info.setLongNameText("Node");
            device.addDevice(UnifiedDevice::ARTNET, &node);
        }
        if (c.rdmId) {
            rdm.uid = RdmUid(*c.rdmId, 1);
            rdm.manufacturerLabel = makeRdmLabel(c.rdmLabel);
            device.addDevice(UnifiedDevice::RDM, &rdm);
            if (c.llrp) {
                target.info.uid = rdm.uid;
                device.addDevice(UnifiedDevice::LLRP, &target);
            }
        }
        const auto ui = UIDeviceFactory::createFromSnapshot("id", UIDeviceFactory::extractSnapshot(device));
        EXPECT_EQ(ui->getManufacturerLabel(), c.expected) << c.what;
    }
}

TEST_F(UIDeviceFactoryTest, DeviceNamePrecedence) {
    struct Case {
        std::optional<std::string> gatewayName, rdmLabel, signetName, longName;
        std::string expect;
    } cases[] = {
        {"Gate", "Label", "Sig", "Long", "Gate"},
        {"\t\t", "Label", "Sig", "Long", "Label"},
        {std::nullopt, "  ", "Sig", "Long", "Sig"},
        {std::nullopt, std::nullopt, std::nullopt, "Long", "Long"},
        {std::nullopt, " \r\n", std::nullopt, std::nullopt, "Old"},
    };
    for (const auto& c : cases) {
        UIDeviceSnapshot s;
        if (c.gatewayName) {
            s.kaldor.emplace();
            model::KaldorDeviceSettings settings;
            settings.setDeviceName(*c.gatewayName);
            s.kaldor->info.setSettings(settings);
        }
        s.rdm.rdmDeviceLabel = c.rdmLabel;
        s.signet.name = c.signetName;
        s.artNet.artnetLongName = c.longName;
        UIDevice device("d");
        device.setDeviceName("Old");
        UIDeviceFactory::applySnapshot(device, s);
        EXPECT_EQ(device.getDeviceName(), c.expect) << c.expect;
    }
    // A name from the long name stays when a later snapshot brings a label of spaces.
    UIDevice device("d");
    UIDeviceSnapshot s;
    s.artNet.artnetLongName = "Long";
    UIDeviceFactory::applySnapshot(device, s);
    s.artNet.artnetLongName.reset();
    s.rdm.rdmDeviceLabel = "   ";
    UIDeviceFactory::applySnapshot(device, s);
    EXPECT_EQ(device.getDeviceName(), "Long");
}

TEST_F(UIDeviceFactoryTest, ADeviceWithoutAnyNameIsListedByItsModel) {
    // An RDM fixture that does not support DEVICE_LABEL, through the same extraction as every device.
    RdmDevice fixture;
    fixture.uid = RdmUid(0x7FF0, 0x21);
    fixture.deviceModelDescription = makeRdmLabel("Spot 575");
    UnifiedDevice unified;
    unified.addDevice(UnifiedDevice::RDM, &fixture);
    const auto listed = UIDeviceFactory::createFromSnapshot("fixture", UIDeviceFactory::extractSnapshot(unified));
    EXPECT_EQ(listed->getDeviceName(), "Spot 575");
    // Once it has a label, the label is its name.
    fixture.deviceLabel = makeRdmLabel("Truss 3");
    UIDeviceFactory::applySnapshot(*listed, UIDeviceFactory::extractSnapshot(unified));
    EXPECT_EQ(listed->getDeviceName(), "Truss 3");
}

TEST_F(UIDeviceFactoryTest, NodeTypeAddressesAndMac) {
    UIDeviceSnapshot s;
    s.rdm.productCategory.emplace("Data Distribution");
    s.artNet.nodeType = kind(NodeKind::NODE);
    s.artNet.ipAddress = "10.0.0.5";
    s.artNet.subnetMask = "255.0.0.0";
    s.artNet.ipConfig = "static";
    s.rdm.dmxAddress = 17;
    s.rdm.macAddress = "00:11:22:33:44:55";
    UIDevice device("d");
    UIDeviceFactory::applySnapshot(device, s);
    EXPECT_EQ(device.getNodeType(), kind(NodeKind::SWITCH));
    EXPECT_EQ(device.getIpAddress(), "10.0.0.5");
    EXPECT_EQ(device.getIpConfig(), "static");
    EXPECT_EQ(device.getDmxAddress(), 17);
    EXPECT_EQ(device.getMacAddress(), "00:11:22:33:44:55");

    // The gateway's IP configuration wins; a valid MAC is never replaced; a limited device has no address.
    s.kaldor.emplace();
    model::KaldorIpConfig ip;
    ip.setIpAddress("192.168.1.9");
    ip.setSubnetMask("255.255.255.0");
    ip.setGateway("192.168.1.1");
    ip.setIsDhcp(true);
    s.kaldor->info.setIpConfig(ip);
    s.artNet.macAddress = "66:77:88:99:AA:BB";
    s.limitedRdm = true;
    UIDeviceFactory::applySnapshot(device, s);
    EXPECT_EQ(device.getIpAddress(), "192.168.1.9");
    EXPECT_EQ(device.getSubnetMask(), "255.255.255.0");
    EXPECT_EQ(device.getDefaultGateway(), "192.168.1.1");
    EXPECT_EQ(device.getIpConfig(), "dhcp");
    EXPECT_EQ(device.getMacAddress(), "00:11:22:33:44:55");
    EXPECT_FALSE(device.dmxAddressIsSet());
    EXPECT_TRUE(device.isIsKaldor());
    ASSERT_TRUE(device.kaldorSummary);
    EXPECT_TRUE(device.kaldorInfoIsSet());

    // Without a MAC from anywhere the device gets the empty text; without gateway data the record goes.
    UIDevice bare("b");
    bare.setMacAddress("garbage");
    UIDeviceFactory::applySnapshot(bare, UIDeviceSnapshot{});
    EXPECT_EQ(bare.getMacAddress(), "");
    s.kaldor.reset();
    UIDeviceFactory::applySnapshot(device, s);
    EXPECT_FALSE(device.kaldorSummary);
    EXPECT_FALSE(device.kaldorInfoIsSet());
}

TEST_F(UIDeviceFactoryTest, WrongSubnet) {
    NXBasicNetworkLink link;
    link.setIpAddress(IPv4::fromOctets(10, 0, 0, 1));
    link.setSubnetMask(IPv4::fromOctets(255, 0, 0, 0));
    struct Case {
        const char* address;
        const char* mask;
        bool sharesParent;
        bool wrong;
    } cases[] = {
        {"10.1.2.3", "255.0.0.0", false, false},
        {"11.1.2.3", "255.0.0.0", false, true},
        {"10.1.2.3", "255.255.0.0", false, true},  // inside the network, but another mask
        {"11.1.2.3", "255.0.0.0", true, false},     // behind its node at the node's address
        {"11.1.2.3", "not a mask", false, false},
        {"11.1.2.3", "0.0.0.0", false, false},
    };
    for (const auto& c : cases) {
        UIDeviceSnapshot s;
        s.ipv4 = *IPv4::tryParse(c.address);
        s.ipAddress = c.address;
        s.artNet.subnetMask = c.mask;
        s.sharesParentIp = c.sharesParent;
        s.networkLink = &link;
        UIDevice device("d");
        UIDeviceFactory::applySnapshot(device, s);
        EXPECT_EQ(device.isWrongSubnet(), c.wrong) << c.address << " " << c.mask;
    }
}

TEST_F(UIDeviceFactoryTest, GatewayFlagAndReadOnly) {
    struct Case {
        const char* manufacturer;
        const char* model;
        bool kaldor;
        bool readOnly;
    } cases[] = {
        {"Brasken Lighting Inc.", "", true, false}, {"acme", "kaldor tz8", true, false},
        {"acme", "HelioTraq", false, true},         {"acme", "helio-traq", false, true},
        {"acme", "HelioTraq 2000", false, false},   {"acme", "Par 64", false, false},
    };
    for (const auto& c : cases) {
        UIDeviceSnapshot s;
        s.rdm.manufacturerLabel.emplace(c.manufacturer);
        s.rdm.modelDescription.emplace(c.model);
        UIDevice device("d");
        UIDeviceFactory::applySnapshot(device, s);
        EXPECT_EQ(device.isIsKaldor(), c.kaldor) << c.model;
        EXPECT_EQ(device.isReadOnly(), c.readOnly) << c.model;
    }
}

TEST_F(UIDeviceFactoryTest, ControllerAndConnection) {
    const auto controller = UIDeviceFactory::createController("c");
    EXPECT_EQ(controller->getNodeType(), kind(NodeKind::CONTROLLER));
    EXPECT_EQ(controller->getDeviceName(), "KorvSet Controller");
    UnifiedDevice device;
    EXPECT_FALSE(UIDeviceFactory::isUnifiedDeviceConnected(device));
    Record gone(2, 1);
    device.addDevice(UnifiedDevice::ARTNET, &gone);
    EXPECT_FALSE(UIDeviceFactory::isUnifiedDeviceConnected(device));
    Record unknown(0, 1);
    device.addDevice(UnifiedDevice::SIGNET, &unknown);
    EXPECT_TRUE(UIDeviceFactory::isUnifiedDeviceConnected(device));
}

namespace {
struct CapturingHistory : ISensorHistoryRepository {
    std::vector<SensorSample> rows;
    bool insert(const std::string&, const SensorSample& sample) override {
        rows.push_back(sample);
        return true;
    }
};
}  // namespace

TEST_F(UIDeviceFactoryTest, SampledSensorsFeedTheHistory) {
    CapturingHistory history;
    SensorHistorySampler sampler(history, std::chrono::milliseconds(0), [] { return std::string("rig"); });
    UIDeviceFactory::setSensorHistorySampler(&sampler);
    UIDeviceSnapshot s;
    std::vector<model::Sensor> sensors(2);
    sensors[0].setId(0);
    sensors[0].setCurrentValue(5.5);
    sensors[0].setRawCurrentValue(55);
    sensors[1].setId(1);
    s.rdm.sensors = sensors;
    s.rdm.sampledSensorIds = {0};
    UIDevice device("dev-1");
    // The sampler writes a reading once it has lasted its debounce interval: the second refresh.
    UIDeviceFactory::applySnapshot(device, s);
    UIDeviceFactory::applySnapshot(device, s);
    UIDeviceFactory::setSensorHistorySampler(nullptr);
    sampler.flush();
    ASSERT_EQ(history.rows.size(), 1u);
    EXPECT_EQ(history.rows[0].deviceId, "dev-1");
    EXPECT_EQ(history.rows[0].sensorId, 0);
    EXPECT_EQ(history.rows[0].value, 5.5);
    EXPECT_EQ(history.rows[0].rawValue, 55);
    EXPECT_EQ(history.rows[0].ts, kWallNow / 1000);
    EXPECT_EQ(device.getSensors().size(), 2u);
    // A snapshot without sensors clears them; no sampler, no rows.
    UIDeviceFactory::applySnapshot(device, UIDeviceSnapshot{});
    EXPECT_FALSE(device.sensorsIsSet());
    EXPECT_EQ(history.rows.size(), 1u);
}
