/*
 * Checks how a saved configuration becomes device writes, from parsing single entries up to the
 * order of calls on a device. A RecallWriter shares an outcomes array and a set of pending paths
 * with its caller: a field it attempts gets an outcome and leaves the pending set, while a field
 * it cannot use stays there for a later sweep. In the fixture the device writes run first and the
 * network step last. Fake controllers record the calls, so the tests compare exact sequences.
 * Device order on the ports is restored separately, through the network controller.
 */
#include "sets/RecallWrites.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SetsTestSupport.h"
#include "sets/SnapshotFields.h"
#include "support/FakeDeviceController.h"

namespace {

using nlohmann::json;
using namespace setstest;
using korvtest::DeviceShape;
using korvtest::FakeDeviceController;
using korvtest::FakeNetworkManagers;

// Joins the paths of all devices and drops the ids, so it suits tests with one device. The
// expected strings rely on sorted paths, for example ports.1! ahead of ports.10 because the
// exclamation mark sorts before the digit.
std::string pendingPaths(const ks::sets::PendingPaths& pending) {
    std::string text;
    for (const auto& [id, paths] : pending.all()) {
        for (const std::string& path : paths) {
            text += (text.empty() ? "" : " ") + path;
        }
    }
    return text;
}

TEST(RecallWritesTest, PendingPathsCoverTheirOwnSubtreeOnly) {
    ks::sets::PendingPaths pending;
    // In byte order ports.1! falls between ports.1 and ports.1.portName, since the exclamation
    // mark also sorts before the dot. A scan for the subtree of ports.1 that stopped at the first
    // foreign path would miss the port name.
    for (const char* path : {"ports.1", "ports.10", "ports.1.portName", "kaldor.settings.name", "ports.1!"}) {
        pending.add("d", path);
    }
    EXPECT_TRUE(pending.pending("d", "ports.1"));
    EXPECT_TRUE(pending.pending("d", "kaldor.settings"));
    EXPECT_TRUE(pending.pending("d", "kaldor"));
    // kaldor.set is a prefix of kaldor.settings as text but not as a path; a match has to end at a
    // dot or at the end of the path.
    EXPECT_FALSE(pending.pending("d", "kaldor.set"));
    EXPECT_FALSE(pending.pending("d", "ports.2"));
    EXPECT_FALSE(pending.pending("other", "ports.1"));
    // Consuming removes the path itself and what lies below it, here ports.1 and ports.1.portName,
    // and must spare ports.10.
    pending.consume("d", "ports.1");
    EXPECT_EQ(pendingPaths(pending), "kaldor.settings.name ports.1! ports.10");
    EXPECT_TRUE(pending.pending("d", "ports.10"));
    // An ancestor can be consumed although it was not added itself; its descendants go with it.
    pending.consume("d", "kaldor");
    EXPECT_EQ(pendingPaths(pending), "ports.1! ports.10");
    EXPECT_FALSE(pending.emptyFor("d"));
    EXPECT_TRUE(pending.emptyFor("other"));
}

// Renders a port write as index, name, universe and protocol, with a dash for a value that is
// absent. The protocol has three states: sACN, Art-Net, or unset when the saved text names
// neither.
std::string portText(const json& entry) {
    const auto write = ks::sets::portWrite(entry);
    if (!write) {
        return "unusable";
    }
    return std::to_string(write->index) + "|" + write->name.value_or("-") + "|" +
           (write->universe ? std::to_string(*write->universe) : "-") + "|" +
           (write->sacn ? (*write->sacn ? "sacn" : "artnet") : "-");
}

TEST(RecallWritesTest, PortWritesTakeWhatFitsTheDevice) {
    // A missing index counts as 0 and 5.0 is taken as universe 5. Spelling variants such as
    // Art-Net and ARTNET mean the same protocol. A universe of -1 is dropped while the name and
    // protocol still go out, but a universe above 65535 or an index outside 0 to 65535 makes the
    // whole entry unusable.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"index":2,"portName":"Stage","universe":5,"protocol":"sacn_e131"})", "2|Stage|5|sacn"},
        {R"({"index":2,"portName":"Stage","universe":5,"protocol":"Art-Net"})", "2|Stage|5|artnet"},
        {R"({"index":2,"universe":5,"protocol":"unknown"})", "2|-|5|-"},
        {R"({"index":2,"universe":5})", "2|-|5|-"},
        {R"({"universe":5.0,"protocol":"sACN"})", "0|-|5|sacn"},
        {R"({"index":3,"portName":"Wing","universe":-1,"protocol":"ARTNET"})", "3|Wing|-|artnet"},
        {R"({"index":65535,"universe":65535})", "65535|-|65535|-"},
        // Never narrowed: 70,000 is no universe 4,464.
        {R"({"index":2,"universe":70000})", "unusable"},
        {R"({"index":65536,"universe":1})", "unusable"},
        {R"({"index":-1,"universe":1})", "unusable"},
    };
    for (const auto& [entry, expected] : cases) {
        EXPECT_EQ(portText(json::parse(entry)), expected) << entry;
    }
    // A value of the wrong type raises instead of giving an empty result. The writer turns such an
    // exception into a failed outcome, as the test with the address "ten" shows.
    EXPECT_THROW(ks::sets::portWrite(json::parse(R"({"index":"2"})")), json::exception);
}

TEST(RecallWritesTest, NetworkWritesNeedAUsableAddress) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ipConfig":"dhcp","ipAddress":"10.0.0.20"})", "dhcp"},
        {R"({"ipConfig":"static","ipAddress":"10.0.0.20","subnetMask":"255.255.255.0"})",
         "10.0.0.20/255.255.255.0 via -"},
        {R"({"ipConfig":"static","ipAddress":"10.0.0.20","subnetMask":"255.255.255.0","defaultGateway":"10.0.0.1"})",
         "10.0.0.20/255.255.255.0 via 10.0.0.1"},
        {R"({"ipConfig":"static","ipAddress":"10.0.0.20","subnetMask":"255.255.255.0","defaultGateway":"gw"})",
         "10.0.0.20/255.255.255.0 via -"},
        {R"({"ipConfig":"static","ipAddress":"10.0.0.20","subnetMask":"255.255.300.0"})", "none"},
        {R"({"ipConfig":"static","subnetMask":"255.255.255.0"})", "none"},
        {R"({"ipAddress":"10.0.0.20","subnetMask":"255.255.255.0"})", "none"},
        {R"({"ipConfig":7})", "none"},
    };
    for (const auto& [configuration, expected] : cases) {
        const auto write = ks::sets::networkWrite(json::parse(configuration));
        const std::string text = !write ? "none"
                                 : write->dhcp
                                     ? "dhcp"
                                     : write->address.toString() + "/" + write->mask.toString() + " via " +
                                           (write->gateway ? write->gateway->toString() : "-");
        EXPECT_EQ(text, expected) << configuration;
    }
}

// One device written by a RecallWriter: its live record, its fake resolution and the recorded calls.
class RecallWriterTest : public ::testing::Test {
protected:
    RecallWriterTest() {
        // The live record comes first because the stable id is derived from it. The network lists
        // the same record, which lets a look-up by that id find the device.
        live = fixture(korvtest::kDeviceId, "7a70:42", "Spot", 1);
        stableId = ks::network::canonicalStableId(live).value();
        network.connected = {live};
    }

    // Writes `configuration` (made comparable, every field pending) as recall does: the device writes,
    // then the network step. Returns "op(args)" per controller call after resolution.
    std::vector<std::string> write(const DeviceShape& shape, const json& configuration) {
        controller.addDevice(korvtest::kDeviceId, shape);
        const json comparable = ks::sets::comparableConfiguration(configuration, json::object());
        ks::sets::FieldMap fields;
        // Flattening keeps a port as one field, hence ports.0 in the expected leftovers, while
        // KALDOR sections go down to their leaves, as in kaldor.dmxPorts.0.dmxMode.
        ks::sets::flattenFields(comparable, "", fields);
        for (const auto& [path, value] : fields) {
            pending.add(stableId, path);
        }
        // The writer works directly on this fixture's outcomes and pending paths, so the tests
        // read its results from the members. The callback reports the Rig open at that moment, and
        // "rig-1" is the one the writes belong to.
        ks::sets::RecallWriter writer(&controller, network, [this] { return openRig; }, "rig-1", outcomes, pending);
        // Tests call this helper several times on one controller, so calls recorded by an earlier
        // run have to go before the next sequence is compared.
        controller.calls.clear();
        writer.writeDevice(stableId, std::make_shared<UIDevice>(live), controller.resolveDevice(korvtest::kDeviceId),
                           comparable);
        // The network step takes the comparison's device list and the saved configurations by
        // stable id, not the comparable form used above. It comes last because a device that has
        // taken a new address may no longer answer at the old one.
        writer.writeNetworks(json::array({{{"stableDeviceId", stableId}, {"status", "changed"}}}),
                             {{stableId, {{"configuration", configuration}}}});
        std::vector<std::string> ops;
        for (const auto& call : controller.calls) {
            // The resolution in the writeDevice arguments is recorded like any other call, after
            // the list was cleared, and has to be filtered out here.
            if (call.op != "resolveDevice") {
                ops.push_back(call.op + (call.args.empty() ? "" : "(" + call.args + ")"));
            }
        }
        return ops;
    }
    // Condenses each outcome to field and status, then the address and the word moved where
    // present. Those two are tested by key alone, whatever networkMoved holds. The field and
    // status are read from a const object, so both keys must exist.
    std::vector<std::string> outcomeTexts() const {
        std::vector<std::string> texts;
        for (const json& outcome : outcomes) {
            std::string text = outcome["field"].get<std::string>() + " " + outcome["status"].get<std::string>();
            if (outcome.contains("address")) {
                text += " " + outcome["address"].get<std::string>();
            }
            if (outcome.contains("networkMoved")) {
                text += " moved";
            }
            texts.push_back(text);
        }
        return texts;
    }

    // The managers are declared ahead of the controller because its initializer takes them, and
    // members are built in declaration order.
    FakeNetworkManagers managers;
    FakeDeviceController controller{managers};
    FakeNetworkController network;
    UIDevice live;
    std::string stableId;
    std::string openRig = "rig-1";
    json outcomes = json::array();
    ks::sets::PendingPaths pending;
};

// The device name repeats the label, so writing the label settles the name as well. The Art-Net
// long name differs from it, which is why deviceName stays pending on a plain Art-Net node. Port 1
// is not configured and is left over in the rows below that use this constant.
const json kEverything = json::parse(R"({
  "deviceName": "Spot",
  "rdmDeviceLabel": "Spot",
  "artnetLongName": "Spot node",
  "dmxPersonalityIndex": 3,
  "dmxAddress": 10,
  "ports": {"0": {"index": 0, "portName": "A", "universe": 1, "protocol": "Art-Net"},
            "1": {"index": 1, "configured": false}},
  "ipConfig": "static", "ipAddress": "10.0.0.20", "subnetMask": "255.255.255.0"
})");

const json kGateway = json::parse(R"({
  "kaldor": {"emergencyCue": {"enabled": true}, "remoteInputSettings": {"enabled": false}, "remoteInputs": [],
             "outputPorts": [], "dmxMerge": {"mode": 1}, "dmxInputs": [], "dmxPorts": [{}],
             "settings": {"deviceName": "G", "deviceType": "X"}, "ipConfig": {"dhcp": true}}
})");

TEST_F(RecallWriterTest, WriteOrderFollowsTheDevicesTransports) {
    struct Case {
        const char* name;
        DeviceShape shape;
        json configuration;
        std::vector<std::string> ops;
        std::string left;  // paths left to the sweep
    };
    // The leftovers show what a transport cannot do. Plain RDM leaves the ports and the network
    // fields; LLRP alone takes the network address but leaves the start address; with Art-Net
    // beside it both are written. The DMX mode goes ahead of the start address, since a mode
    // change can alter how many slots the device occupies.
    const std::vector<Case> cases = {
        {"RDM responder", {.rdm = true}, kEverything,
         {"setRdmDeviceLabel(Spot|-)", "setDmxPersonality(3)", "setDmxStartAddress(10)"},
         "artnetLongName ipAddress ipConfig ports.0 ports.1 subnetMask"},
        {"Art-Net node", {.artNet = true}, kEverything,
         {"setArtNetLongName(Spot node|-)", "setArtNetPort(0|A|1|artnet)",
          "setIpAndSubnet(10.0.0.20|255.255.255.0|-)"},
         "deviceName dmxAddress dmxPersonalityIndex ports.1 rdmDeviceLabel"},
        {"RDM reached over LLRP only", {.rdm = true, .llrp = true}, kEverything,
         {"setRdmDeviceLabel(Spot|-)", "setDmxPersonality(3)", "setIpAndSubnet(10.0.0.20|255.255.255.0|-)"},
         "artnetLongName dmxAddress ports.0 ports.1"},
        {"RDM and Art-Net in one", {.rdm = true, .artNet = true, .llrp = true}, kEverything,
         {"setRdmDeviceLabel(Spot|-)", "setArtNetLongName(Spot node|-)", "setDmxPersonality(3)",
          "setDmxStartAddress(10)", "setArtNetPort(0|A|1|artnet)", "setIpAndSubnet(10.0.0.20|255.255.255.0|-)"},
         "ports.1"},
        {"gateway", {.gateway = true}, kGateway,
         {"setKaldorSettings", "setKaldorDmxPorts", "setKaldorDmxInputs", "setKaldorDmxMerge",
          "setKaldorOutputPorts", "setKaldorRemoteInputs", "setKaldorRemoteInputSettings", "setKaldorEmergencyCue",
          "setKaldorIpConfig"},
         ""},
    };
    for (const Case& c : cases) {
        // The writer appends to the shared members, so both are emptied for each row; otherwise
        // the paths left by one row would show up in the next.
        pending = {};
        outcomes = json::array();
        EXPECT_EQ(write(c.shape, c.configuration), c.ops) << c.name;
        EXPECT_EQ(pendingPaths(pending), c.left) << c.name;
    }
    // The name followed the label; the address step reports the move.
    EXPECT_EQ(outcomeTexts().back(), "kaldor.ipConfig applied moved");
    pending = {};
    outcomes = json::array();
    write({.artNet = true}, kEverything);
    // Fields that stay pending produce no outcome here. ipConfig, ipAddress and subnetMask are
    // written in one call and share the single outcome named network.
    EXPECT_EQ(outcomeTexts(), (std::vector<std::string>{"artnetLongName applied", "ports.0 applied",
                                                        "network applied 10.0.0.20 moved"}));
}

// A saved port's index is its position in the device's `ports`: on a node whose Art-Net port 1 and Sig-Net
// endpoint 1 are listed side by side, each saved position reaches the port of its own protocol.
TEST_F(RecallWriterTest, SavedPortsReachThePortOfTheirListedProtocol) {
    const auto raw = [](int index, const char* protocol, int universe) {
        org::openapitools::server::model::Port port;
        port.setIndex(index);
        port.setProtocol(protocol);
        port.setUniverse(universe);
        port.setIsOutput(true);
        return port;
    };
    // Positions count from 0: position 0 is Art-Net port 1, and position 1 is the SigNet entry
    // that also has index 1. From position 2 on, position and port index agree again, so the saved
    // port 4 reaches Art-Net port 4.
    live.extractedPorts = {raw(1, "ArtNet", 1), raw(1, "SigNet", 7), raw(2, "ArtNet", 2), raw(3, "ArtNet", 3),
                           raw(4, "ArtNet", 4)};
    const json configuration = json::parse(R"({
      "ports": {"0": {"index": 0, "universe": 11, "protocol": "Art-Net"},
                "1": {"index": 1, "universe": 9, "protocol": "SigNet"},
                "4": {"index": 4, "universe": 14, "protocol": "Art-Net"}}
    })");
    // The SigNet port goes through the same controller call, with the choice between sACN and
    // Art-Net left unset and a trailing marker added.
    EXPECT_EQ(write({.artNet = true}, configuration),
              (std::vector<std::string>{"setArtNetPort(1|-|11|artnet)", "setArtNetPort(1|-|9|-|signet)",
                                        "setArtNetPort(4|-|14|artnet)"}));
}

TEST_F(RecallWriterTest, UnusableSavedValuesAreLeftToTheSweep) {
    // Each number lies just or far beyond its range: 256 for a one-byte DMX mode, 513 for an
    // address that ends at 512, 70000 for a universe. The KALDOR lists hold an object, text, a
    // number and null, and none of these is sent. The label is the one usable value.
    const json configuration = json::parse(R"({
      "dmxPersonalityIndex": 256, "dmxAddress": 513, "rdmDeviceLabel": "L",
      "ports": {"2": {"index": 2, "universe": 70000, "protocol": "Art-Net"}},
      "kaldor": {"dmxPorts": {"0": {"dmxMode": 1}}, "dmxInputs": "none", "outputPorts": 3, "remoteInputs": null}
    })");
    EXPECT_EQ(write({.rdm = true, .artNet = true, .gateway = true}, configuration),
              (std::vector<std::string>{"setRdmDeviceLabel(L|-)"}));
    EXPECT_EQ(pendingPaths(pending), "dmxAddress dmxPersonalityIndex kaldor.dmxInputs kaldor.dmxPorts.0.dmxMode "
                                     "kaldor.outputPorts kaldor.remoteInputs ports.2");
    pending = {};
    // The upper limits themselves are accepted, 255 for the mode and 512 for the start address.
    EXPECT_EQ(write({.rdm = true}, json::parse(R"({"dmxPersonalityIndex": 255, "dmxAddress": 512})")),
              (std::vector<std::string>{"setDmxPersonality(255)", "setDmxStartAddress(512)"}));
}

TEST_F(RecallWriterTest, FailedAndRaisingWritesAreFailedOutcomesAndConsumed) {
    // The scripted result makes the label write come back with an error, whereas the address "ten"
    // already raises while it is read. Both end as failed outcomes, and the mode between them is
    // still written.
    controller.scripted["setRdmDeviceLabel"] = {korvtest::fail(DeviceError{DeviceError::InvalidParameter})};
    write({.rdm = true}, json::parse(R"({"rdmDeviceLabel": "L", "dmxAddress": "ten", "dmxPersonalityIndex": 2})"));
    EXPECT_EQ(outcomeTexts(), (std::vector<std::string>{"rdmDeviceLabel failed", "dmxPersonalityIndex applied",
                                                        "dmxAddress failed"}));
    EXPECT_EQ(outcomes[0]["message"], "The device did not confirm the change. Check its connection and try again.");
    EXPECT_EQ(outcomes[1]["message"], "Change accepted");
    // Failed fields are consumed as well, so the sweep does not meet them again.
    EXPECT_EQ(pendingPaths(pending), "");
}

TEST_F(RecallWriterTest, AnotherRigFailsTheLaterWritesOfTheDevice) {
    int calls = 0;
    // The Rig changes right after the first write was handed over.
    controller.addDevice(korvtest::kDeviceId, {.rdm = true});
    const json configuration = json::parse(R"({"rdmDeviceLabel": "L", "dmxAddress": 5, "dmxPersonalityIndex": 2})");
    ks::sets::FieldMap fields;
    ks::sets::flattenFields(configuration, "", fields);
    for (const auto& [path, value] : fields) {
        pending.add(stableId, path);
    }
    // The first query answers rig-1 and later ones rig-2, so the label passes and the mode and
    // address are refused. This counts on a single query ahead of the label write; a second one
    // would fail the label too.
    ks::sets::RecallWriter writer(&controller, network, [&] { return ++calls > 1 ? std::string("rig-2") : openRig; },
                                  "rig-1", outcomes, pending);
    writer.writeDevice(stableId, std::make_shared<UIDevice>(live), controller.resolveDevice(korvtest::kDeviceId),
                       configuration);
    EXPECT_EQ(outcomeTexts(), (std::vector<std::string>{"rdmDeviceLabel applied", "dmxPersonalityIndex failed",
                                                        "dmxAddress failed"}));
    EXPECT_EQ(pendingPaths(pending), "");
}

// A chain entry of a comparison's topology.
json chain(const std::string& source, int port, const std::vector<std::string>& saved, const json& restore,
           const char* status = "changed") {
    return {{"sourceStableId", source}, {"portIndex", port}, {"saved", saved}, {"restore", restore}, {"status", status}};
}

// The MAC address gives the node its stable id: 00:00:00:00:00:01 becomes mac:000000000001, which
// the chains below use as their source.
UIDevice node(const std::string& id, const std::string& mac) {
    UIDevice result = device(id, NodeKind::NODE, "", "Node " + id);
    result.setMacAddress(mac);
    return result;
}

// The saved device order goes back in one reorder call over every chain that can be put back; the others
// say why not.
TEST(RecallTopologyTest, ChainsThatCanBeRestoredGoInOneReorderCall) {
    const std::string n1 = "mac:000000000001", n2 = "mac:000000000002";
    const std::string a = "rdm:7a70:1", b = "rdm:7a70:2", c = "rdm:7a70:3";
    const json possible = {{"possible", true}};
    const std::string different = "Different devices are connected to this port now, so the saved order cannot be "
                                  "applied.";
    const json impossible = {{"possible", false}, {"reason", different}};
    const std::string gone = "skipped: A device on this port disconnected or cannot be changed any more. Compare again.";
    struct Case {
        const char* name;
        json chains;
        // When set, a chain that cannot be restored is passed over silently instead of being
        // reported as skipped.
        bool selection;
        bool reorderFails;
        std::vector<std::string> reorders;
        std::vector<std::string> outcomes;
        std::string handedOver;  // stable ids, in the order they were reported
    };
    // Chains name devices by stable id, while the recorded reorder calls show node:port[devices]
    // with the short ids. An unchanged chain causes neither a call nor an outcome. A device that
    // is not connected, such as rdm:7a70:9, drops its own chain and lets the others go ahead; if
    // no chain remains, no call is made.
    const std::vector<Case> cases = {
        {"one port", json::array({chain(n1, 0, {b, a}, possible)}), false, false, {"n1:0[b,a]"},
         {" topology applied: Device order restored on 1 port"}, n1 + " " + b + " " + a},
        {"three ports", json::array({chain(n1, 0, {a}, possible), chain(n1, 1, {b}, possible), chain(n2, 0, {c}, possible)}),
         false, false, {"n1:0[a] n1:1[b] n2:0[c]"}, {" topology applied: Device order restored on 3 ports"},
         n1 + " " + a + " " + n1 + " " + b + " " + n2 + " " + c},
        {"unchanged chains", json::array({chain(n1, 0, {a}, possible, "unchanged")}), false, false, {}, {}, ""},
        {"a device disconnected", json::array({chain(n1, 0, {a, "rdm:7a70:9"}, possible), chain(n2, 4, {c}, possible)}),
         false, false, {"n2:4[c]"},
         {n1 + " topology.0 " + gone, " topology applied: Device order restored on 1 port"}, n2 + " " + c},
        {"the node disconnected", json::array({chain("mac:0000000000ff", 2, {a}, possible)}), false, false, {},
         {"mac:0000000000ff topology.2 " + gone}, ""},
        {"not restorable", json::array({chain(n1, 3, {a}, impossible)}), false, false, {},
         {n1 + " topology.3 skipped: " + different}, ""},
        {"not restorable, no reason", json::array({chain(n1, 3, {a}, {{"possible", false}})}), false, false, {},
         {n1 + " topology.3 skipped: The device order cannot be restored."}, ""},
        {"not restorable, in a selection", json::array({chain(n1, 3, {a}, impossible)}), true, false, {}, {}, ""},
        {"refused by the network", json::array({chain(n1, 0, {a}, possible)}), false, true, {"n1:0[a]"},
         {" topology failed: The device order could not be restored. Check the connected devices and try again."},
         n1 + " " + a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetworkController network;
        network.connected = {node("n1", "00:00:00:00:00:01"), node("n2", "00:00:00:00:00:02"),
                             fixture("a", "7a70:1", "A", 1), fixture("b", "7a70:2", "B", 2),
                             fixture("c", "7a70:3", "C", 3)};
        network.reorderFails = c.reorderFails;
        json outcomes = json::array();
        ks::sets::PendingPaths pending;
        std::string handed;
        // Restoring the order goes through the network controller, so the device controller can be
        // null here.
        ks::sets::RecallWriter writer(
            nullptr, network, [] { return std::string("rig-1"); }, "rig-1", outcomes, pending,
            [&](const std::string& stableId) { handed += (handed.empty() ? "" : " ") + stableId; });
        writer.restoreTopology(c.chains, c.selection);
        EXPECT_EQ(network.reorders, c.reorders);
        // The topology outcome covers all restored ports and belongs to no single device, which is
        // why its expected line starts with a blank where an id would stand.
        EXPECT_EQ(outcomeLines(json{{"outcomes", outcomes}}), c.outcomes);
        // Per chain the node is reported first and then its devices in saved order, so a node with
        // two restored ports appears twice. The report is made even when the network refuses the
        // reorder.
        EXPECT_EQ(handed, c.handedOver);
    }
}

} // namespace
