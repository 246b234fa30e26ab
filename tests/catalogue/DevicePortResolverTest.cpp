#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "RefreshFakes.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/DevicePortResolver.h"
#include "catalogue/RdmChainResolver.h"
#include "catalogue/UIDeviceRegistry.h"
#include "foundation/CapturedLog.h"
#include "foundation/StringFunctions.h"
#include "rest/UIDevice.h"

namespace {

using korvtest::linesWith;
using refreshtest::FakeManagers;
using refreshtest::RecordingActivityLogger;
using Port = UIDevice::Port;

UUIDv4 resolverUuid(uint8_t n) {
    UUIDv4 u;
    u.fill(0x22);
    u[0] = n;
    return u;
}

Port raw(int index, std::string protocol, std::optional<std::string> name, int universe, std::string target = {}) {
    Port p;
    p.setIndex(index);
    p.setProtocol(std::move(protocol));
    if (name) p.setPortName(*name);
    p.setUniverse(universe);
    p.setTarget(std::move(target));
    return p;
}

class PortTest : public ::testing::Test {
protected:
    FakeManagers managers;
    UIDeviceRegistry registry;
    RecordingActivityLogger activity;
    RdmChainResolver chains{registry, activity};
    DevicePortResolver resolver{managers, registry, chains};
    std::deque<ArtNetRemoteDeviceInfo> records;

    // An Art-Net node in the unified model at `ip` with that style code; returns its id text.
    std::string addNode(uint8_t n, IPv4 ip, uint8_t style = 0) {
        records.emplace_back();
        records.back().info.style = style;
        records.back().info.networkIp = ip;
        records.back().state = 1;
        UnifiedDevice device(UnifiedDeviceId(resolverUuid(n), ip, {}, {}));
        device.addDevice(UnifiedDevice::ARTNET, &records.back());
        EXPECT_TRUE(managers.devices.addDevice(std::move(device)));
        return uuidText(resolverUuid(n));
    }
    void addClient(const std::string& id, const std::string& ip, std::vector<Port> extracted = {},
                   const std::string& rdmUid = {}) {
        auto d = std::make_shared<UIDevice>(id);
        d->setIpAddress(ip);
        d->extractedPorts = std::move(extracted);
        if (!rdmUid.empty()) d->setRdmUid(rdmUid);
        registry.addDevice(d);
    }
};

TEST_F(PortTest, ControllerFeedsEveryNonControllerInAddressOrder) {
    CapturedLog log;
    const std::string c = addNode(3, IPv4::fromOctets(10, 0, 0, 30));
    addNode(1, IPv4::fromOctets(10, 0, 0, 10), 1);  // an Art-Net controller itself
    const std::string b = addNode(2, IPv4::fromOctets(10, 0, 0, 20));
    auto controller = std::make_shared<UIDevice>("controller");
    registry.addDevice(controller);
    auto updated = resolver.updateControllerPorts(registry.getDevice("controller"));
    ASSERT_TRUE(updated);
    const auto ports = registry.getDevice("controller")->getPorts();
    ASSERT_EQ(ports.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ports[i].getIndex(), i);
        EXPECT_EQ(ports[i].getTotal(), 2);
        EXPECT_EQ(ports[i].getUniverse(), -1);
        EXPECT_TRUE(ports[i].isIsOutput());
        EXPECT_FALSE(ports[i].portNameIsSet());
    }
    EXPECT_EQ(ports[0].getTarget(), b);
    EXPECT_EQ(ports[1].getTarget(), c);
    EXPECT_EQ(linesWith(log, "Controller port count changed"), 1u);
    resolver.updateControllerPorts(registry.getDevice("controller"));
    EXPECT_EQ(linesWith(log, "Controller port count changed"), 1u);
    EXPECT_EQ(linesWith(log, "Controller port target changed"), 0u);

    EXPECT_FALSE(resolver.updateControllerPorts(nullptr));
    EXPECT_EQ(linesWith(log, "Controller not present, cannot update ports"), 1u);
}

TEST_F(PortTest, GroupsByPortNumberWithProtocolNameUniverseAndChainTarget) {
    CapturedLog log;
    const IPv4 ip = IPv4::fromOctets(10, 0, 0, 5);
    const std::string node = addNode(1, ip);
    addClient("r1", "", {}, "1:1");
    addClient("r2", "", {}, "1:2");
    addClient(node, "10.0.0.5",
              {raw(1, "Unknown", std::nullopt, 5), raw(1, "", "A", -1), raw(1, "ArtNet", "B", -1),
               raw(3, "Unknown", "Out", 9, "r2"), raw(3, "", std::nullopt, 2, "r1"), raw(3, "", std::nullopt, 2, "nobody")});
    resolver.updateDevicesPorts();
    const auto ports = registry.getDevice(node)->getPorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].getIndex(), 0);
    EXPECT_EQ(ports[1].getIndex(), 1);
    EXPECT_EQ(ports[0].getTotal(), 2);
    EXPECT_EQ(ports[0].getProtocol(), "ArtNet");
    EXPECT_EQ(ports[1].getProtocol(), "Unknown");
    EXPECT_EQ(ports[0].getPortName(), "A");
    EXPECT_EQ(ports[0].getUniverse(), -1);  // the named ports have none; the unnamed 5 does not count
    EXPECT_EQ(ports[1].getUniverse(), 9);
    EXPECT_TRUE(ports[0].getTarget().empty());
    EXPECT_EQ(ports[1].getTarget(), "r2");
    EXPECT_EQ(linesWith(log, "Port has conflicting names"), 1u);
    EXPECT_EQ(linesWith(log, "A, B"), 1u);
    // The chain is keyed by the port's position, not its number.
    EXPECT_TRUE(chains.getUniverseMap().contains("10.0.0.5:1"));
    EXPECT_FALSE(chains.getUniverseMap().contains("10.0.0.5:3"));
    EXPECT_EQ(registry.getDevice("r2")->getPorts()[0].getTarget(), "r1");

    // Unchanged ports log nothing more.
    const size_t before = linesWith(log, "Device port");
    resolver.updateDevicesPorts();
    EXPECT_EQ(linesWith(log, "Device port"), before);
}

TEST_F(PortTest, DeviceWithUnparsableAddressIsSkippedOthersResolved) {
    CapturedLog log;
    const std::string bad = addNode(1, IPv4::fromOctets(10, 0, 0, 1));
    const std::string good = addNode(2, IPv4::fromOctets(10, 0, 0, 2));
    addClient(bad, "10.0.0.999", {raw(0, "ArtNet", "X", 1)});
    addClient(good, "10.0.0.2", {raw(0, "ArtNet", "Y", 1)});
    EXPECT_NO_THROW(resolver.updateDevicesPorts());
    EXPECT_TRUE(registry.getDevice(bad)->getPorts().empty());
    EXPECT_EQ(registry.getDevice(good)->getPorts().size(), 1u);
    EXPECT_EQ(linesWith(log, "Device has no valid IP address"), 1u);
}

// A refresh pass runs every second: each warning is written once while its condition lasts, again when
// it changes, and again when it comes back after it had gone.
TEST_F(PortTest, RepeatedWarningsAreWrittenOnceWhileTheirConditionLasts) {
    CapturedLog log;
    const std::string node = addNode(1, IPv4::fromOctets(10, 0, 0, 5));
    addClient(node, "10.0.0.999", {raw(1, "ArtNet", "A", -1), raw(1, "ArtNet", "B", -1)});
    const auto withDevice = [&](const std::function<void(UIDevice&)>& change) {
        ASSERT_TRUE(registry.updateDevice(node, change));
    };
    const auto names = [](std::vector<std::string> list) {
        return [list](UIDevice& d) {
            d.extractedPorts.clear();
            for (const auto& name : list) d.extractedPorts.push_back(raw(1, "ArtNet", name, -1));
        };
    };
    const struct {
        const char* what;
        std::function<void(UIDevice&)> change;
        size_t addressLines, conflictLines;
    } steps[] = {
        {"bad address, five passes", [](UIDevice&) {}, 1, 0},
        {"another bad address", [](UIDevice& d) { d.setIpAddress("10.0.0.998"); }, 2, 0},
        {"a good address: names conflict, five passes", [](UIDevice& d) { d.setIpAddress("10.0.0.5"); }, 2, 1},
        {"the same conflict in another order", names({"B", "A"}), 2, 1},
        {"other names", names({"A", "C"}), 2, 2},
        {"one name", names({"A"}), 2, 2},
        {"the conflict again", names({"A", "C"}), 2, 3},
        {"the bad address again", [](UIDevice& d) { d.setIpAddress("10.0.0.998"); }, 3, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        withDevice(step.change);
        for (int pass = 0; pass < 5; ++pass) resolver.updateDevicesPorts();
        EXPECT_EQ(linesWith(log, "Device has no valid IP address"), step.addressLines);
        EXPECT_EQ(linesWith(log, "Port has conflicting names"), step.conflictLines);
    }
}

}  // namespace
