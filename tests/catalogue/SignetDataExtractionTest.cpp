// The Sig-Net section of a device snapshot: the values and the detail lines of a node record.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/SignetDataExtraction.h"
#include "devicemodel/StableDeviceId.h"
#include "devicemodel/UnifiedDevice.h"
#include "signet/DeviceInfo.h"

using ks::device::SignetData;
using ks::device::extractSignetData;
using org::openapitools::server::model::NodeType;

namespace {

signet::DeviceInfo node() {
    signet::DeviceInfo n;
    n.tuid = {0x7F, 0xF7, 0x00, 0x00, 0x00, 0x42};
    n.soem = 0x7FF70003;
    return n;
}

std::vector<std::string> lines(const signet::DeviceInfo& n) { return extractSignetData(n).productDetails.value(); }

bool hasLine(const signet::DeviceInfo& n, const std::string& line) {
    const auto all = lines(n);
    return std::find(all.begin(), all.end(), line) != all.end();
}

bool hasLineStarting(const signet::DeviceInfo& n, const std::string& prefix) {
    const auto all = lines(n);
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2)
                return false;
        i += length;
    }
    return true;
}

}  // namespace

TEST(SignetDataExtraction, DeviceWithoutSignetRecordGivesNothing) {
    UnifiedDevice device;
    const SignetData d = extractSignetData(device);
    EXPECT_FALSE(d.productDetails);  // unset, not empty
    EXPECT_FALSE(d.modelId);
    EXPECT_FALSE(d.name);
}

TEST(SignetDataExtraction, ReadsTheRecordOfAUnifiedDevice) {
    signet::DeviceInfo n = node();
    n.deviceLabel = "Truss 3";
    UnifiedDevice device;
    device.addDevice(UnifiedDevice::Protocol::SIGNET, &n);
    EXPECT_EQ(extractSignetData(device).name, "Truss 3");
}

TEST(SignetDataExtraction, Values) {
    signet::DeviceInfo n = node();
    n.deviceLabel = "Truss 3";
    n.modelName = "SN-4";
    n.firmwareVersion = "1.4.2";
    n.ipAddress = IPv4::fromOctets(10, 1, 2, 3);
    n.universe = 7;
    SignetData d = extractSignetData(n);
    EXPECT_EQ(d.name, "Truss 3");
    EXPECT_TRUE(d.manufacturerLabel);
    EXPECT_EQ(d.modelId, "0x0003");
    EXPECT_EQ(d.modelDescription, "SN-4");
    EXPECT_EQ(d.softwareLabel, "1.4.2");
    EXPECT_EQ(d.ipAddress, "10.1.2.3");
    EXPECT_EQ(d.dmxUniverse, 7);

    // A SOEM code without a manufacturer part: no manufacturer, the model id and line keep their digits.
    n.soem = 0x0000ABCD;
    n.universe = 0;
    n.ipAddress = IPv4{};
    n.deviceLabel.clear();
    d = extractSignetData(n);
    EXPECT_FALSE(d.manufacturerLabel);
    EXPECT_EQ(d.modelId, "0xABCD");
    EXPECT_FALSE(d.dmxUniverse);
    EXPECT_FALSE(d.ipAddress);
    EXPECT_FALSE(d.name);
    EXPECT_EQ(d.productDetails->at(1), "SOEM 0x0000ABCD");
}

TEST(SignetDataExtraction, NodeTextsComeOutAsValidUtf8) {
    signet::DeviceInfo n = node();
    n.deviceLabel = std::string("Stage\xFF\x01 left");
    n.firmwareVersion = "\xFF";
    n.endpointLabel = "Left\xC3";  // a cut sequence
    n.diagnosticMessage = std::string("lamp\x01");
    n.scope = "venue\xFE";
    const SignetData d = extractSignetData(n);
    EXPECT_EQ(d.name, "Stage");
    EXPECT_FALSE(d.softwareLabel);
    for (const std::string& line : *d.productDetails)
        EXPECT_TRUE(isValidUtf8(line)) << line;
    EXPECT_TRUE(hasLine(n, "Endpoint Left"));
    EXPECT_TRUE(hasLine(n, "Diagnostic lamp"));
    EXPECT_TRUE(hasLine(n, "Scope venue"));
}

TEST(SignetDataExtraction, DetailLinesInOrder) {
    signet::DeviceInfo n = node();
    n.scope = "venue";
    n.uri = "/sig-net/v1";
    n.protocolVersion = 1;
    n.endpoint = 2;
    n.universe = 9;
    n.roleCapabilities = 0x05;
    n.dataEndpointCount = 1;
    n.rootMulticastOverride = 0;
    n.otwCapability = signet::OtwCapabilityInfo{5683, 0x1F};
    n.endpointCapabilities = 0x13;
    n.rootIdentify = 0;
    n.rootStatus = 0x8;
    n.endpointDirection = 6;
    n.endpointMulticast = IPv4::fromOctets(239, 254, 0, 9);
    n.inputPriorities = std::vector<uint8_t>{100, 100, 100};
    n.endpointStatus = 0;
    n.failover = signet::FailoverSetting{3, 12};
    n.dmxTiming = signet::DmxTimingSetting{1, 2};
    n.maxRefreshRate = 44;
    n.endpointProtocol = 2;
    n.endpointIdentifyMode = 1;
    n.rdmConfig = 3;
    n.rdmQueueAvailable = 1;
    n.rdmQueueSize = 4;
    n.diagnosticMessage = "ok";
    n.levelFoldbackSlots = std::vector<uint16_t>{1, 2};
    n.supportedTids = {0x0001, 0x0102};
    n.securityEvents = {{0x0003, 2}, {0x0004, 10}};
    signet::NetworkBlock w;
    w.presence = 0x0001 | 0x0002 | 0x0020 | 0x0040 | 0x0400;
    w.mac = {0x02, 0x00, 0x0A, 0xBB, 0xCC, 0xDD};
    w.ipv4Mode = 1;
    w.ipv4Address = IPv4::fromOctets(10, 0, 0, 5);
    w.ipv4Netmask = IPv4::fromOctets(255, 255, 255, 0);
    w.ipv4Gateway = IPv4::fromOctets(10, 0, 0, 1);
    w.ipv6Mode = 1;
    w.ipv6Address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    w.ipv6PrefixLength = 64;
    n.network = w;

    const std::vector<std::string> expected = {
        "TUID 7FF700000042",
        "SOEM 0x7FF70003",
        "Scope venue",
        "URI /sig-net/v1",
        "SigNet v1",
        "Endpoint 2",
        "Universe 9",
        "Roles Node/Manager",
        "Data Endpoints 1",
        "Root Multicast Default",
        "OTW Port 5683 Protocols 0x1F",
        "Endpoint Capabilities Consumes Level/Supplies Level/Virtual Endpoint",
        "Root Identify 0",
        "Root Status 0x00000008",
        "Endpoint Direction Supplier + RDM",
        "Endpoint Multicast 239.254.0.9",
        "Input Priority 100",
        "Endpoint Status Idle",
        "Endpoint Failover Scene 12",
        "DMX Timing Change-Only Minimum",
        "Maximum Refresh 44 Hz",
        "Endpoint Protocol sACN",
        "Endpoint Identify Subtle",
        "RDM Config 0x03",
        "RDM FIFO 1/4 available",
        "Diagnostic ok",
        "Level Foldback 2 slots",
        "Supported TIDs 0x0001 0x0102",
        "Security Event 0x0003 count 2",
        "Security Event 0x0004 count 10",
        "MAC 02:00:0A:BB:CC:DD",
        "IPv4 Mode DHCP",
        "Active IPv4 10.0.0.5",
        "IPv4 Netmask 255.255.255.0",
        "IPv4 Gateway 10.0.0.1",
        "IPv6 Mode SLAAC",
        "Active IPv6 2001:0DB8:0000:0000:0000:0000:0000:0001/64",
        "IPv6 Gateway 0000:0000:0000:0000:0000:0000:0000:0000",
    };
    EXPECT_EQ(lines(n), expected);
    EXPECT_EQ(extractSignetData(n).nodeType->getValue(), NodeType::eNodeType::NODE);
}

TEST(SignetDataExtraction, LineVariants) {
    struct Case {
        const char* what;
        void (*set)(signet::DeviceInfo&);
        const char* line;  // nullptr: no line starting with `prefix`
        const char* prefix;
    };
    const Case cases[] = {
        {"label wins", [](signet::DeviceInfo& n) { n.endpointLabel = "Stage Left"; n.endpoint = 2; },
         "Endpoint Stage Left", "Endpoint "},
        {"no endpoint", [](signet::DeviceInfo& n) { n.endpoint = 0; }, nullptr, "Endpoint "},
        {"sender visualiser", [](signet::DeviceInfo& n) { n.roleCapabilities = 0x0A; }, "Roles Sender/Visualiser",
         "Roles"},
        {"priorities differ", [](signet::DeviceInfo& n) { n.inputPriorities = std::vector<uint8_t>{100, 90}; },
         "Input Priorities per slot", "Input"},
        {"priorities empty", [](signet::DeviceInfo& n) { n.inputPriorities = std::vector<uint8_t>{}; },
         "Input Priorities per slot", "Input"},
        {"status unknown bit", [](signet::DeviceInfo& n) { n.endpointStatus = 0x81; },
         "Endpoint Status Active/Unknown 0x00000080", "Endpoint Status"},
        {"failover mode", [](signet::DeviceInfo& n) { n.failover = signet::FailoverSetting{4, 12}; },
         "Endpoint Failover Stop DMX", "Endpoint Failover"},
        {"failover out of table", [](signet::DeviceInfo& n) { n.failover = signet::FailoverSetting{9, 0}; },
         "Endpoint Failover Unknown (9)", "Endpoint Failover"},
        {"protocol out of table", [](signet::DeviceInfo& n) { n.endpointProtocol = 7; },
         "Endpoint Protocol Unknown (7)", "Endpoint Protocol"},
        {"timing out of table", [](signet::DeviceInfo& n) { n.dmxTiming = signet::DmxTimingSetting{2, 3}; },
         "DMX Timing Unknown (2) Unknown (3)", "DMX Timing"},
        {"custom multicast", [](signet::DeviceInfo& n) { n.rootMulticastOverride = 1; }, "Root Multicast Custom",
         "Root Multicast"},
        {"ipv6 mode unknown",
         [](signet::DeviceInfo& n) {
             n.network = signet::NetworkBlock{};
             n.network->presence = 0x0040;
             n.network->ipv6Mode = 5;
         },
         "IPv6 Mode Unknown", "IPv6"},
        {"network block without bits", [](signet::DeviceInfo& n) { n.network = signet::NetworkBlock{}; }, nullptr,
         "MAC"},
        {"queue size unknown", [](signet::DeviceInfo& n) { n.rdmQueueAvailable = 1; }, nullptr, "RDM FIFO"},
    };
    for (const Case& c : cases) {
        signet::DeviceInfo n = node();
        c.set(n);
        if (c.line != nullptr) {
            EXPECT_TRUE(hasLine(n, c.line)) << c.what;
        } else {
            EXPECT_FALSE(hasLineStarting(n, c.prefix)) << c.what;
        }
    }
}

TEST(SignetDataExtraction, NodeTypeAndTuidLine) {
    signet::DeviceInfo n;  // all-zero TUID
    EXPECT_EQ(lines(n).front(), "TUID 000000000000");
    EXPECT_FALSE(extractSignetData(n).nodeType);
    n.roleCapabilities = 0x04;
    EXPECT_EQ(extractSignetData(n).nodeType->getValue(), NodeType::eNodeType::CONTROLLER);
    n.roleCapabilities = 0x0A;
    EXPECT_FALSE(extractSignetData(n).nodeType);
}

TEST(SignetDataExtraction, JoinCapabilities) {
    EXPECT_EQ(ks::device::joinCapabilities({}), "");
    EXPECT_EQ(ks::device::joinCapabilities({"A"}), "A");
    EXPECT_EQ(ks::device::joinCapabilities({"A", "B", "C"}), "A/B/C");
}

TEST(SignetDeviceInfo, HardwareIdentityIsTheTuid) {
    signet::DeviceInfo n = node();
    const util::HardwareIdentity identity = n.hardwareIdentity();
    ASSERT_TRUE(identity.tuid);
    EXPECT_EQ(identity.tuid->manufacturerId, 0x7FF7);
    EXPECT_EQ(identity.tuid->deviceId, 0x42u);
    // A device known only over Sig-Net keeps its key across sessions through the TUID.
    UnifiedDevice device;
    device.addDevice(UnifiedDevice::Protocol::SIGNET, &n);
    EXPECT_EQ(StableDeviceId::compute(device), "rdm:7FF7:00000042");
}
