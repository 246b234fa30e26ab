/*
 * Tests how a device's client ports are worked out from the ports its records gave. Nodes go into
 * a fake unified model, client devices with extracted ports go into a registry, and a resolver
 * pass then publishes grouped ports and fixture chains back to that registry. A client device is
 * tied to its node by carrying the node's id text. The tests read the published device, the log
 * lines and the chain map after a pass, because the resolver keeps state between passes that
 * decides what is republished or logged again. The last test runs the same changes through a
 * second registry, resolved from scratch, and compares the two.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "RefreshFakes.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/DevicePortResolver.h"
#include "catalogue/RdmChainResolver.h"
#include "catalogue/UIDeviceRegistry.h"
#include "foundation/CapturedLog.h"
#include "foundation/StringFunctions.h"
#include "rest/UIDevice.h"
#include "rest/model/RdmDeviceChain.h"

namespace {

using korvtest::linesWith;
using refreshtest::FakeManagers;
using refreshtest::RecordingActivityLogger;
using Port = UIDevice::Port;

// Only the first byte differs between ids, so different values of n give different ids, and the
// same n gives the id of an existing node again.
UUIDv4 resolverUuid(uint8_t n) {
    UUIDv4 u;
    u.fill(0x22);
    u[0] = n;
    return u;
}

// One extracted port entry, as a record would give it. A missing name leaves the name unset, which
// is not the same as setting an empty one: the grouping test relies on unnamed entries being told
// apart from named ones.
Port raw(int index, std::string protocol, std::optional<std::string> name, int universe, std::string target = {}) {
    Port p;
    p.setIndex(index);
    p.setProtocol(std::move(protocol));
    if (name) p.setPortName(*name);
    p.setUniverse(universe);
    p.setTarget(std::move(target));
    return p;
}

// The members are declared in the order they depend on each other: the chain resolver takes the
// registry, and the port resolver takes the managers, the registry and the chain resolver. Moving
// one up would hand a constructor an object that is not built yet.
class PortTest : public ::testing::Test {
protected:
    FakeManagers managers;
    UIDeviceRegistry registry;
    RecordingActivityLogger activity;
    RdmChainResolver chains{registry, activity};
    DevicePortResolver resolver{managers, registry, chains};
    // A deque, because the model is given pointers to these elements. Adding at the end of a deque
    // leaves existing elements where they are, while a vector could reallocate and leave the
    // pointers of earlier nodes dangling.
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
    // Puts a client device in the registry without touching the model. Pass the id that addNode
    // returned to make it the client side of that node; fixtures such as "r1" use a plain id and
    // an RDM UID instead.
    void addClient(const std::string& id, const std::string& ip, std::vector<Port> extracted = {},
                   const std::string& rdmUid = {}) {
        auto d = std::make_shared<UIDevice>(id);
        d->setIpAddress(ip);
        d->extractedPorts = std::move(extracted);
        if (!rdmUid.empty()) d->setRdmUid(rdmUid);
        registry.addDevice(d);
    }
};

// The nodes are added as .30, .10, .20, so the expected order .20, .30 cannot come from the order
// of adding. The node at .10 has style 1 and gets no port, which leaves two.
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
        // A port from the controller to a node carries no universe, shown as -1, and no name; its
        // target is the node's id.
        EXPECT_EQ(ports[i].getUniverse(), -1);
        EXPECT_TRUE(ports[i].isIsOutput());
        EXPECT_FALSE(ports[i].portNameIsSet());
    }
    EXPECT_EQ(ports[0].getTarget(), b);
    EXPECT_EQ(ports[1].getTarget(), c);
    EXPECT_EQ(linesWith(log, "Controller port count changed"), 1u);
    // The same ports again: the version stays, neither copied nor published again.
    const std::shared_ptr<const UIDevice> current = registry.getDevice("controller");
    // Compares pointers, not contents: an unchanged result must hand back the very version that
    // was passed in, and the registry must still hold it.
    EXPECT_EQ(resolver.updateControllerPorts(current), current);
    EXPECT_EQ(registry.getDevice("controller"), current);
    EXPECT_EQ(linesWith(log, "Controller port count changed"), 1u);
    EXPECT_EQ(linesWith(log, "Controller port target changed"), 0u);

    // A null controller is answered with null and one log line, not with a crash.
    EXPECT_FALSE(resolver.updateControllerPorts(nullptr));
    EXPECT_EQ(linesWith(log, "Controller not present, cannot update ports"), 1u);
}

// Six entries with two port numbers become two ports. Number 1 is published at position 0 and
// number 3 at position 1, so positions are dense even where numbers have gaps.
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
    // The entries of number 1 say "Unknown", nothing and "ArtNet": the known protocol wins
    // although it comes last. Number 3 has no known protocol among its entries, so it stays
    // "Unknown".
    EXPECT_EQ(ports[0].getProtocol(), "ArtNet");
    EXPECT_EQ(ports[1].getProtocol(), "Unknown");
    EXPECT_EQ(ports[0].getPortName(), "A");
    EXPECT_EQ(ports[0].getUniverse(), -1);  // the named ports have none; the unnamed 5 does not count
    // The entry named "Out" gives 9; the 2 of the unnamed entries is passed over.
    EXPECT_EQ(ports[1].getUniverse(), 9);
    EXPECT_TRUE(ports[0].getTarget().empty());
    // The port points at the head of the chain, and each fixture at the next. The entries name r2,
    // then r1, so r2 is the head, though r1 was registered first. The target "nobody" matches no
    // registered device and does not appear here.
    EXPECT_EQ(ports[1].getTarget(), "r2");
    EXPECT_EQ(linesWith(log, "Port has conflicting names"), 1u);
    EXPECT_EQ(linesWith(log, "A, B"), 1u);
    // The chain is keyed by the port's position, not its number.
    EXPECT_TRUE(chains.getUniverseMap().contains("10.0.0.5:1"));
    EXPECT_FALSE(chains.getUniverseMap().contains("10.0.0.5:3"));
    EXPECT_EQ(registry.getDevice("r2")->getPorts()[0].getTarget(), "r1");

    // Unchanged ports log nothing more.
    const size_t before = linesWith(log, "Device port");
    // The count taken before serves as the baseline, so the check holds however many lines the
    // first pass wrote.
    resolver.updateDevicesPorts();
    EXPECT_EQ(linesWith(log, "Device port"), before);
}

// A node of five pages: 16 outputs, then page 5's four inputs, page 3 gone silent (its ports keep their
// places). Inputs are published as inputs, and gone ports as gone.
TEST_F(PortTest, InputsStayInputsAndGonePortsAreShownGone) {
    const std::string node = addNode(1, IPv4::fromOctets(10, 0, 0, 6));
    std::vector<Port> extracted;
    for (int n = 0; n < 20; ++n) {
        // Outputs 0 to 15 take their own number as universe; the inputs count on from 864, so
        // entry 17 has 865. Distinct universes would show a port that landed in the wrong place.
        Port port = raw(n, "ArtNet", "Page", n < 16 ? n : 864 + n - 16);
        port.setIsOutput(n < 16);
        if (n >= 8 && n < 12) port.setGone(true);
        extracted.push_back(port);
    }
    addClient(node, "10.0.0.6", extracted);
    resolver.updateDevicesPorts();
    const auto ports = registry.getDevice(node)->getPorts();
    ASSERT_EQ(ports.size(), 20u);
    for (size_t n = 0; n < ports.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ports[n].isIsOutput(), n < 16);
        // An unset flag counts as not gone, so the flag is read only together with its set state.
        // Only entries 8 to 11 may be both.
        EXPECT_EQ(ports[n].goneIsSet() && ports[n].isGone(), n >= 8 && n < 12);
        EXPECT_EQ(ports[n].getUniverse(), n < 16 ? int(n) : int(864 + n - 16));
    }
}

// A node with Art-Net and Sig-Net records lists Art-Net port 1 and Sig-Net endpoint 1 as two client ports,
// each with its own protocol and universe, in the order devicePortKeys gives (the write routes map a
// position back through it); a node of one protocol lists what it always did.
TEST_F(PortTest, ArtNetPortsAndTheSignetEndpointOfTheirNumberAreTwoClientPorts) {
    const std::string node = addNode(1, IPv4::fromOctets(10, 0, 0, 5));
    const auto artNet = [](int n) { return raw(n, "ArtNet", "Out " + std::to_string(n), 10 + n); };
    const Port endpoint = raw(1, "SigNet", "EP 1", 100);
    // What is compared for each position: the published protocol and universe, together with the
    // key that leads back to the extracted port. Comparing them as one value shows that ports and
    // keys run in the same order.
    struct Listed {
        std::string protocol;
        int universe;
        DevicePortKey key;
        bool operator==(const Listed&) const = default;
    };
    const auto art = [](int n) { return Listed{"ArtNet", 10 + n, {n, PortOwner::ArtNet}}; };
    const Listed sig{"SigNet", 100, {1, PortOwner::Signet}};
    struct Case {
        std::string name;
        std::vector<Port> extracted;
        std::vector<Listed> expected;
    };
    // In the third case the endpoint is extracted first but expected third: ports sort by number,
    // and at number 1 Art-Net comes before Sig-Net. The same node and resolver go through all
    // cases, so the list also shrinks from four ports to one and grows to five.
    const std::vector<Case> cases = {
        {"four Art-Net ports", {artNet(0), artNet(1), artNet(2), artNet(3)}, {art(0), art(1), art(2), art(3)}},
        {"Sig-Net endpoint 1 alone", {endpoint}, {sig}},
        {"four Art-Net ports and Sig-Net endpoint 1", {endpoint, artNet(0), artNet(1), artNet(2), artNet(3)},
         {art(0), art(1), sig, art(2), art(3)}},
    };
    addClient(node, "10.0.0.5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry hands out shared versions, so the change is made on a copy that then
        // replaces the old one.
        auto d = std::make_shared<UIDevice>(*registry.getDevice(node));
        d->extractedPorts = c.extracted;
        registry.replaceDevice(d);
        resolver.updateDevicesPorts();
        const auto device = registry.getDevice(node);
        const auto ports = device->getPorts();
        const std::vector<DevicePortKey> keys = devicePortKeys(*device);
        ASSERT_EQ(ports.size(), c.expected.size());
        ASSERT_EQ(keys.size(), c.expected.size());
        for (std::size_t i = 0; i < ports.size(); ++i) {
            EXPECT_EQ(ports[i].getIndex(), int(i));
            EXPECT_EQ(ports[i].getTotal(), int(c.expected.size()));
            // The extra parentheses are needed: the preprocessor does not treat braces as
            // grouping, so the commas in the initialiser would split the macro's arguments.
            EXPECT_EQ((Listed{ports[i].getProtocol(), ports[i].getUniverse(), keys[i]}), c.expected[i]) << i;
        }
    }

    // A confirmed write to the endpoint shows on the endpoint alone.
    auto d = std::make_shared<UIDevice>(*registry.getDevice(node));
    // Index 0 is the place in the extracted list, where the last case put the endpoint; in the
    // published list the same port is at position 2.
    d->extractedPorts[0].setUniverse(200);
    registry.replaceDevice(d);
    resolver.refreshPortValues(node);
    const auto ports = registry.getDevice(node)->getPorts();
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_EQ(ports[1].getProtocol(), "ArtNet");
    // Art-Net port 1 shares its number with the endpoint and must keep 10 + 1 = 11.
    EXPECT_EQ(ports[1].getUniverse(), 11);
    EXPECT_EQ(ports[2].getProtocol(), "SigNet");
    EXPECT_EQ(ports[2].getUniverse(), 200);
}

// The device with the bad address is added before the good one, and one pass covers both: skipping
// must neither throw nor end the pass. The last octet, 999, is out of range.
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
    // The device starts with both faults, but while the address is bad the port names are not
    // reported, which is why the first two steps expect no conflict line.
    addClient(node, "10.0.0.999", {raw(1, "ArtNet", "A", -1), raw(1, "ArtNet", "B", -1)});
    // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this lambda,
    // not the test.
    const auto withDevice = [&](const std::function<void(UIDevice&)>& change) {
        ASSERT_TRUE(registry.updateDevice(node, change));
    };
    // All entries get port number 1, so they fall into one group and more than one distinct name
    // is a conflict. The list is captured by value because the returned function runs later, when
    // the table is walked.
    const auto names = [](std::vector<std::string> list) {
        return [list](UIDevice& d) {
            d.extractedPorts.clear();
            for (const auto& name : list) d.extractedPorts.push_back(raw(1, "ArtNet", name, -1));
        };
    };
    // The counts are running totals since the log was opened, and each step starts from the device
    // the previous one left. For example, "one name" adds no line, but it ends the conflict, so
    // the same names A and C in the next step raise the total from 2 to 3. The last step repeats
    // an address already reported, and it counts again because a good address came between.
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
        // Five passes for each step, so a warning written on each pass would show up as extra
        // lines.
        for (int pass = 0; pass < 5; ++pass) resolver.updateDevicesPorts();
        EXPECT_EQ(linesWith(log, "Device has no valid IP address"), step.addressLines);
        EXPECT_EQ(linesWith(log, "Port has conflicting names"), step.conflictLines);
    }
}

// A resolver runs every second and keeps what its last pass left; each pass over a sequence of changes
// must leave the devices and chain orders a resolver that starts afresh leaves on a twin registry.
TEST_F(PortTest, PassesOverASequenceOfChangesLeaveWhatAFreshResolutionLeaves) {
    const std::string a = addNode(1, IPv4::fromOctets(10, 0, 0, 5));
    const std::string b = addNode(2, IPv4::fromOctets(10, 0, 0, 6));
    UIDeviceRegistry twin;
    // This chain resolver lives through the whole test, unlike the twin's port resolver, because
    // reordered chains are stored in the chain resolver and would be lost with a new one.
    RdmChainResolver twinChains{twin, activity};
    // Each change is made to both registries (and both chain resolvers).
    const auto both = [&](const std::function<void(UIDeviceRegistry&, RdmChainResolver&)>& change) {
        change(registry, chains);
        change(twin, twinChains);
    };
    // Builds a new device on each call, so the two registries do not share one object and a change
    // in one cannot show in the other.
    const auto client = [](const std::string& id, const std::string& ip, std::vector<Port> extracted,
                           const std::string& rdmUid) {
        auto d = std::make_shared<UIDevice>(id);
        d->setIpAddress(ip);
        d->extractedPorts = std::move(extracted);
        if (!rdmUid.empty()) d->setRdmUid(rdmUid);
        return d;
    };
    const auto edit = [](const std::string& id, std::function<void(UIDevice&)> change) {
        return [id, change](UIDeviceRegistry& r, RdmChainResolver&) { ASSERT_TRUE(r.updateDevice(id, change)); };
    };
    const auto add = [&](const std::string& id, const std::string& ip, std::vector<Port> extracted,
                         const std::string& rdmUid) {
        return [=](UIDeviceRegistry& r, RdmChainResolver&) { r.addDevice(client(id, ip, extracted, rdmUid)); };
    };
    const auto reorder = [](const std::string& node, std::vector<std::string> ids) {
        return [=](UIDeviceRegistry&, RdmChainResolver& c) {
            org::openapitools::server::model::RdmDeviceChain chain;
            chain.setArtnetDeviceId(node);
            // Index 0 is the published position. Port number 1 of node a is its first port, so its
            // chain is the one reordered.
            chain.setPortIndex(0);
            chain.setRdmDeviceIds(ids);
            c.reorderDevices({chain}, "request");
        };
    };
    int second = 0;
    // As the refresh pass publishes a device it found unchanged: new times, marked as such over the
    // version it copied.
    const auto timesOnly = [&](const std::string& id) {
        // The counter is captured by reference because the step table is built while it is still
        // 0; the value wanted is the one at the time the step runs. An empty id means that each
        // device is republished.
        return [&second, id](UIDeviceRegistry& r, RdmChainResolver&) {
            for (const auto& d : r.getAllDevices()) {
                if (!id.empty() && d->getId() != id) continue;
                auto copy = std::make_shared<UIDevice>(*d);
                copy->setLastSeen("2026-01-01T00:00:" + std::to_string(10 + second) + "Z");
                copy->markTimesOnlySince(*d);
                // The version the copy was made from is passed along, and the replacement has to
                // succeed, since nothing else changes the registry in between.
                ASSERT_TRUE(r.replaceDeviceIfCurrent(d, std::move(copy)));
            }
        };
    };
    // Joins two changes into one step, so that no pass runs between them and the resolver sees
    // only the outcome.
    const auto then = [](std::function<void(UIDeviceRegistry&, RdmChainResolver&)> first,
                         std::function<void(UIDeviceRegistry&, RdmChainResolver&)> next) {
        return [=](UIDeviceRegistry& r, RdmChainResolver& c) {
            first(r, c);
            next(r, c);
        };
    };
    // Both entries have number 1 and so form one port, whose chain holds r1 and r2.
    const std::vector<Port> aPorts{raw(1, "ArtNet", "Out A", 3, "r1"), raw(1, "", std::nullopt, 3, "r2")};
    both(add("r1", "", {}, "7ff7:1"));
    both(add("r2", "", {}, "7ff7:2"));
    both(add(a, "10.0.0.5", aPorts, {}));
    // r3 is not registered yet, so this target leads nowhere until a later step adds the fixture.
    both(add(b, "10.0.0.6", {raw(0, "ArtNet", "Out B", 4, "r3")}, {}));

    // The steps build on each other and their order matters: r2, for example, is removed, then has
    // its stored record changed, and only then returns with its first UID.
    const struct {
        const char* what;
        std::function<void(UIDeviceRegistry&, RdmChainResolver&)> change;
    } steps[] = {
        {"first pass", [](UIDeviceRegistry&, RdmChainResolver&) {}},
        {"every device republished, nothing else",
         [&](UIDeviceRegistry& r, RdmChainResolver&) {
             for (const auto& d : r.getAllDevices())
                 r.updateDevice(d->getId(), [&](UIDevice& u) { u.setLastSeen("2026-01-01T00:00:0" + std::to_string(second) + "Z"); });
         }},
        {"every device republished with new times only", timesOnly({})},
        {"the fixture a port names appears", add("r3", "", {}, "7ff7:3")},
        {"a fixture goes", [](UIDeviceRegistry& r, RdmChainResolver&) { r.removeDevice("r2"); }},
        {"its stored record takes another RDM UID",
         [&](UIDeviceRegistry& r, RdmChainResolver&) { r.restoreDisconnectedDevice(client("r2", "", {}, "7ff7:7")); }},
        {"it comes back", add("r2", "", {}, "7ff7:2")},
        {"its chain is reordered", reorder(a, {"r2", "r1"})},
        {"a chain's ports are written elsewhere", edit("r2", [](UIDevice& d) { d.setPorts({}); })},
        {"the node moves address", edit(a, [](UIDevice& d) { d.setIpAddress("10.0.0.7"); })},
        {"a fixture's universe is written elsewhere", edit("r1", [](UIDevice& d) { d.setDmxUniverse(99); })},
        {"a fixture's RDM UID changes", edit("r1", [](UIDevice& d) { d.setRdmUid("7ff7:9"); })},
        {"the node changes ports",
         edit(a, [](UIDevice& d) { d.extractedPorts = {raw(1, "ArtNet", "Out A", 3, "r2"), raw(2, "ArtNet", "Two", 5, "r1")}; })},
        // Marked over a version no pass saw: its ports are not those of the version the last pass saw.
        {"the node changes ports back, then is republished with new times only",
         then(edit(a, [&](UIDevice& d) { d.extractedPorts = aPorts; }), timesOnly(a))},
        {"its ports are invalidated",
         [&](UIDeviceRegistry& r, RdmChainResolver&) { r.invalidateCachedDeviceData(a, DeviceCacheInvalidation::IncludePorts); }},
        {"the ports come back", edit(a, [&](UIDevice& d) {
             d.setIpAddress("10.0.0.7");
             d.extractedPorts = aPorts;
         })},
        {"a chain's stored orders are cleared", [](UIDeviceRegistry&, RdmChainResolver& c) { c.clear(); }},
        {"a client device whose node the model does not have yet",
         add(uuidText(resolverUuid(3)), "10.0.0.8", {raw(0, "ArtNet", "Out C", 6)}, {})},
        {"its node joins the model",
         [&](UIDeviceRegistry& r, RdmChainResolver&) {
             // Both registries are resolved against the same managers, so the node may join only
             // once, on the call for the main registry. The change is made to both sides before
             // either is resolved, so both see the node in the same pass.
             if (&r == &registry) addNode(3, IPv4::fromOctets(10, 0, 0, 8));  // one model for both
         }},
    };
    // Keyed by id, so the order in which a registry lists its devices does not matter; the JSON
    // text compares everything the model serialises.
    const auto byId = [](const UIDeviceRegistry& r) {
        std::map<std::string, std::string> out;
        for (const auto& d : r.getAllDevices()) out[d->getId()] = nlohmann::json(*d).dump();
        return out;
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Raised before the change is made, so each step that writes a time writes one that
        // differs from the earlier steps.
        ++second;
        both(step.change);
        // The second pass has no new change to work on, so it checks that the kept state still
        // agrees after the resolver's own publishing.
        for (int pass = 0; pass < 2; ++pass) {
            resolver.updateDevicesPorts();
            // A temporary resolver for each pass carries nothing over, so it has to work
            // everything out from the registry, the model and the stored chains.
            DevicePortResolver{managers, twin, twinChains}.updateDevicesPorts();
            EXPECT_EQ(byId(registry), byId(twin));
            EXPECT_EQ(chains.getUniverseMap(), twinChains.getUniverseMap());
        }
    }
}

}  // namespace
