// "network/dmx-overview": the universes of the device list, the wire and the monitor.
#include "DmxUniverseMonitorTestSupport.h"

#include <set>

namespace {

using namespace dmx_monitor_test;
using namespace std::chrono_literals;

// Builds an overview from three overlapping inputs: ports in the device list, universes noted as
// seen on the wire, and a universe with a subscriber. Art-Net 2 is both seen and subscribed to, so
// its source list shows whether two inputs end up in one entry.
TEST_F(MonitorTest, OverviewMergesGraphWireAndMonitor) {
    // The observed monitor is one instance for the whole process, so sightings left by an earlier
    // test would appear here as extra universes. The clear at the start is the one to rely on,
    // because a failed ASSERT leaves a test before its last line.
    ObservedDmxUniverseMonitor::instance().clearObservations();
    const IPv4 peer = IPv4::fromOctets(10, 99, 0, 7);
    ObservedDmxUniverseMonitor::instance().observeSacnUniverse(20, 512, peer, IPv4());
    // Universe 32767 is noted like the others but is absent from the first key list below. It
    // appears once it has a subscriber.
    ObservedDmxUniverseMonitor::instance().observeArtNetUniverse(32767, 512, peer, IPv4());
    // The sighting says 100 slots, while the frame delivered further down has 40. The entry must
    // report 40, so the monitored frame wins over the sighting.
    ObservedDmxUniverseMonitor::instance().observeArtNetUniverse(2, 100, peer, IPv4());
    ObservedDmxUniverseMonitor::instance().observeSignetPreviewUniverse(1, 64, peer, IPv4());
    json port = model::Port();
    port["isOutput"] = true;
    port["protocol"] = "ArtNet";
    port["universe"] = 10;
    // Copying json copies the whole value, so each variant below starts from the Art-Net port and
    // differs just in the fields set after it. The input port must add nothing: artnet:11 is not
    // among the expected keys.
    json input = port;
    input["isOutput"] = false;
    input["universe"] = 11;
    // The device list may say "E1.31" for sACN; the port is expected under the key sacn:30.
    json sacnPort = port;
    sacnPort["protocol"] = "E1.31";
    sacnPort["universe"] = 30;
    // This port keeps universe 10 but gives RDM as its protocol, and no entry is expected for it.
    json odd = port;
    odd["protocol"] = "RDM";
    json device = model::DeviceSummary();
    device["nodeType"] = "Controller";
    device["id"] = "gw-b";
    device["ports"] = json::array({port, input, sacnPort, odd});
    // gw-b comes before gw-a in the device list, so nodeIds reading gw-a, gw-b further down shows
    // that the ids are sorted and not kept in list order.
    json other = device;
    other["id"] = "gw-a";
    other["ports"] = json::array({port});
    live.record = liveWithPorts(json::array({device, other}));

    auto monitor = make(config());
    // The subscription has to come before the frame, because subscribing is what connects the tap
    // the controller delivers through.
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/2", "ws-1").ok);
    controller.deliver(UniverseAddress::artNet(2), std::vector<uint8_t>(40, 5));

    const json overview = json::parse(monitor->buildOverviewEnvelope());
    EXPECT_EQ(overview["op"], "network/dmx-overview");
    EXPECT_EQ(overview["type"], "event");
    // This is a reference into overview, as are graph, monitored, wire and totals below, so
    // overview must stay alive and unchanged while they are used.
    const json& universes = overview["payload"]["universes"];
    std::vector<std::string> keys;
    for (const auto& u : universes)
        keys.push_back(u["protocol"].get<std::string>() + ":" + std::to_string(u["universeId"].get<int>()));
    // The order is by text and not by number: "10" comes before "2" because '1' sorts before '2'.
    // The indexes used below depend on it, with 0 for artnet:10, 2 for sacn:20 and 4 for
    // signet-preview:1.
    EXPECT_EQ(keys, (std::vector<std::string>{"artnet:10", "artnet:2", "sacn:20", "sacn:30", "signet-preview:1"}));

    const json& graph = universes[0];
    EXPECT_EQ(graph["sources"], json::array({"graph"}));
    EXPECT_EQ(graph["sourceSummary"], "Graph");
    EXPECT_EQ(graph["nodeIds"], json::array({"gw-a", "gw-b"}));
    // Both devices have the node type Controller and still count as gateways of the universe they
    // output.
    EXPECT_EQ(graph["summary"], "2 Gateways, 0 RDM Devices");
    // Art-Net 10 is known from the device list alone, with neither a sighting nor a subscriber to
    // give it a signal.
    EXPECT_EQ(graph["signalState"], "unmonitored");
    EXPECT_EQ(graph["label"], "Art-Net 10");
    EXPECT_TRUE(graph["isAutoDetected"].get<bool>());
    // Pins the number of fields in an entry. Adding or removing a payload field fails here until
    // the count is changed with it.
    EXPECT_EQ(graph.size(), 18u);

    const json& monitored = universes[1];
    EXPECT_EQ(monitored["sources"], json::array({"monitor", "observed"}));
    EXPECT_EQ(monitored["sourceSummary"], "Viewer, Observed");
    EXPECT_EQ(monitored["signalState"], "live");
    EXPECT_EQ(monitored["length"], 40);

    const json& wire = universes[2];
    EXPECT_EQ(wire["sources"], json::array({"observed"}));
    // A sighting is enough for "live"; this universe has no subscriber.
    EXPECT_EQ(wire["signalState"], "live");
    // The source part counts the sender addresses, one here. A universe without senders leaves
    // that part out, as the Art-Net 10 summary does.
    EXPECT_EQ(wire["summary"], "0 Gateways, 0 RDM Devices, 1 Source");
    EXPECT_EQ(wire["senders"], json::array({"10.99.0.7"}));
    // gw-a was given the Art-Net port alone, so gw-b is the one gateway of sACN 30.
    EXPECT_EQ(universes[3]["summary"], "1 Gateway, 0 RDM Devices");
    EXPECT_EQ(universes[4]["label"], "Sig-Net Preview 1");

    const json& totals = overview["payload"]["totals"];
    EXPECT_EQ(totals["total"], 5);
    // Live are artnet:2, sacn:20 and signet-preview:1; unmonitored are artnet:10 and sacn:30.
    // Together they make the total of 5.
    EXPECT_EQ(totals["live"], 3);
    EXPECT_EQ(totals["unmonitored"], 2);
    EXPECT_EQ(totals["artnet"], 2);
    EXPECT_EQ(totals["sacn"], 2);
    // The preview universe is counted under signet, so the protocol totals also add up to 5: 2 + 2
    // + 1.
    EXPECT_EQ(totals["signet"], 1);
    EXPECT_EQ(totals["autoDetected"], 5);

    // A monitored Art-Net 32767 shows; a failing live provider still gives an overview.
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/32767", "ws-1").ok);
    // From here the device list cannot be read. Art-Net 10 came from that list alone, so it must
    // disappear and not be repeated from the previous build.
    live.fail = true;
    const json again = json::parse(monitor->buildOverviewEnvelope());
    std::set<std::string> names;
    for (const auto& u : again["payload"]["universes"]) names.insert(u["label"].get<std::string>());
    EXPECT_TRUE(names.contains("Art-Net 32767"));
    EXPECT_FALSE(names.contains("Art-Net 10"));
    ObservedDmxUniverseMonitor::instance().clearObservations();
}

// The count the overview shows beside the gateways: the RDM responders on each universe, from the device
// list, under the protocol their node outputs it on.
TEST_F(MonitorTest, OverviewCountsTheRdmDevicesOfEachUniverse) {
    ObservedDmxUniverseMonitor::instance().clearObservations();
    // The digit at id[3] ends the UID, so "gw-1" gets a UID ending in 1. Ids passed to these two
    // helpers need a fourth character, and it must differ within a helper to keep the UIDs
    // distinct.
    auto node = [](const char* id, const char* ip, const char* protocol, int universe) {
        json port = model::Port();
        port["isOutput"] = true;
        port["protocol"] = protocol;
        port["universe"] = universe;
        json device = model::DeviceSummary();
        device["nodeType"] = "Node";
        device["id"] = id;
        device["ipAddress"] = ip;
        device["rdmUid"] = std::string("7ff7:0000000") + id[3];
        device["ports"] = json::array({port});
        return device;
    };
    // A responder names its universe in dmxUniverse and has no ports. The protocol comes from the
    // node with the same IP address: universe 1 is Art-Net behind gw-1 but sACN behind gw-2.
    auto responder = [](const char* id, const char* ip, int universe) {
        json device = model::DeviceSummary();
        device["nodeType"] = "Fixture";
        device["id"] = id;
        device["ipAddress"] = ip;
        device["rdmUid"] = std::string("4a4b:0000000") + id[3];
        device["dmxUniverse"] = universe;
        device["ports"] = json::array();
        return device;
    };
    json notRdm = responder("pc-9", "10.0.0.9", 1);
    // Without an RDM UID the entry is not an RDM device, and pc-9 must be missing from the ids of
    // universe 1.
    notRdm["rdmUid"] = "";
    live.record = liveWithPorts(json::array({
        node("gw-1", "10.0.0.1", "ArtNet", 1), node("gw-2", "10.0.0.2", "sACN", 1), node("gw-3", "10.0.0.3", "ArtNet", 2),
        responder("fx-1", "10.0.0.1", 1), responder("fx-2", "10.0.0.1", 1), // behind gw-1: Art-Net 1 only
        responder("fx-3", "10.0.0.2", 1),                                   // behind gw-2: sACN 1
        responder("fx-4", "", 2),                                           // no address: every universe 2
        responder("fx-5", "10.0.0.1", 7),                                   // a universe no node outputs
        notRdm,
    }));
    auto monitor = make(config());
    // Keyed by protocol and universe, so the order of the array does not matter. Comparing whole
    // maps also catches a universe too many, such as a 7 brought in by fx-5.
    std::map<std::string, std::pair<std::string, json>> got;
    const json overview = json::parse(monitor->buildOverviewEnvelope());
    for (const auto& u : overview["payload"]["universes"]) {
        got[u["protocol"].get<std::string>() + ":" + std::to_string(u["universeId"].get<int>())] = {
            u["summary"].get<std::string>(), u["rdmIds"]};
        EXPECT_EQ(u["rdmCount"], u["rdmIds"].size());
    }
    const std::map<std::string, std::pair<std::string, json>> want = {
        {"artnet:1", {"1 Gateway, 2 RDM Devices", json::array({"fx-1", "fx-2"})}},
        {"sacn:1", {"1 Gateway, 1 RDM Device", json::array({"fx-3"})}},
        {"artnet:2", {"1 Gateway, 1 RDM Device", json::array({"fx-4"})}},
    };
    EXPECT_EQ(got, want);
}

// A node's inputs take universes in, and the ports of a page gone silent output nothing now: neither
// is a universe the node outputs.
TEST_F(MonitorTest, OverviewCountsOnlyTheOutputsANodeStillHas) {
    ObservedDmxUniverseMonitor::instance().clearObservations();
    auto port = [](bool output, int universe, bool gone) {
        json p = model::Port();
        p["isOutput"] = output;
        p["protocol"] = "ArtNet";
        p["universe"] = universe;
        // The key is set just for a port that is gone, so the other ports here are read without
        // this helper having written it.
        if (gone) p["gone"] = true;
        return p;
    };
    json device = model::DeviceSummary();
    device["nodeType"] = "Node";
    device["id"] = "gw-5";
    device["ipAddress"] = "10.0.0.5";
    // One port for each case: universe 1 is a current output, 33 is an output that is gone, and
    // 864 is an input. Universe 1 alone may be listed.
    device["ports"] = json::array({port(true, 1, false), port(true, 33, true), port(false, 864, false)});
    live.record = liveWithPorts(json::array({device}));
    auto monitor = make(config());
    std::set<std::string> got;
    const json overview = json::parse(monitor->buildOverviewEnvelope());
    for (const auto& u : overview["payload"]["universes"])
        got.insert(u["protocol"].get<std::string>() + ":" + std::to_string(u["universeId"].get<int>()));
    EXPECT_EQ(got, std::set<std::string>{"artnet:1"});
}

// A rig shaped like the demo venue's, as its device list has it: a gateway whose ports feed chains of RDM
// fixtures (each fixture's record lists the DMX line it sits on as an "RDM" port whose target is the next
// fixture; the last has none), Ethernet fixtures on one Art-Net universe (node records of RDM responders
// with nothing behind their port), the controller's own entry, and sACN sources without RDM seen on the
// wire. Each universe counts its devices by kind; every universe patched or seen is listed.
TEST_F(MonitorTest, OverviewCountsTheDevicesOfEachUniverseByKindOnAVenueShapedRig) {
    ObservedDmxUniverseMonitor::instance().clearObservations();
    // An empty target means that nothing is recorded behind the port.
    auto port = [](const char* protocol, int universe, const std::string& target) {
        json p = model::Port();
        p["isOutput"] = true;
        p["protocol"] = protocol;
        p["universe"] = universe;
        p["target"] = target;
        return p;
    };
    auto device = [](const std::string& id, const char* type, const char* ip, const std::string& uid, json ports) {
        json d = model::DeviceSummary();
        d["nodeType"] = type;
        d["id"] = id;
        d["ipAddress"] = ip;
        d["rdmUid"] = uid;
        d["ports"] = std::move(ports);
        return d;
    };
    json devices = json::array();
    // The pit node: universe 16 feeds 12 fixtures, universe 17 feeds 4.
    devices.push_back(device("pit-node", "Node", "10.42.0.11", "7ff0:00010100",
                             json::array({port("ArtNet", 16, "pit-16-0"), port("ArtNet", 17, "pit-17-0")})));
    // The fixtures form a chain: pit-16-0 points to pit-16-1 and so on up to pit-16-11, which has
    // no port. The RDM ports are marked as outputs too, yet Art-Net 16 must still show one
    // gateway, so a fixture passing the line on is not counted as one.
    for (const auto& [universe, count] : std::vector<std::pair<int, int>>{{16, 12}, {17, 4}}) {
        for (int i = 0; i < count; ++i) {
            const std::string id = "pit-" + std::to_string(universe) + "-" + std::to_string(i);
            const std::string next = "pit-" + std::to_string(universe) + "-" + std::to_string(i + 1);
            json fixture = device(id, "Fixture", "10.42.0.11", "7ff1:" + std::to_string(100 * universe + i),
                                  i + 1 < count ? json::array({port("RDM", universe, next)}) : json::array());
            // The fixture shares the pit node's IP address, and this field says which of that
            // node's two universes it is on.
            fixture["dmxUniverse"] = universe;
            devices.push_back(fixture);
        }
    }
    // A gateway with nothing patched on one of its ports is still a gateway there.
    devices.push_back(device("fly-node", "Node", "10.42.0.12", "7ff0:00010200",
                             json::array({port("ArtNet", 32, "fly-0"), port("ArtNet", 33, "")})));
    json fly = device("fly-0", "Fixture", "10.42.0.12", "7ff2:00020001", json::array());
    fly["dmxUniverse"] = 32;
    devices.push_back(fly);
    // Five Ethernet fixtures on Art-Net 0, one of them also on Sig-Net.
    for (int i = 0; i < 5; ++i) {
        json ports = json::array({port("ArtNet", 0, "")});
        // eth-3 outputs on two universes and is counted once on each: among the five of Art-Net 0
        // and as the single fixture of SigNet 1.
        if (i == 3) ports.push_back(port("SigNet", 1, ""));
        devices.push_back(device("eth-" + std::to_string(i), "Node", ("10.42.0.3" + std::to_string(i)).c_str(),
                                 "7ff5:0002000" + std::to_string(i), ports));
    }
    // The controller's port has no protocol and universe -1, so it must produce no universe,
    // although it is marked as an output and has a target.
    devices.push_back(device("controller", "Controller", "0.0.0.0", "", json::array({port("", -1, "pit-node")})));
    live.record = liveWithPorts(devices);
    // The scene's sACN generators and an Art-Net one, as the receive paths report them.
    ObservedDmxUniverseMonitor::instance().observeSacnUniverse(17, 512, IPv4::fromOctets(10, 42, 0, 202), IPv4());
    // sACN 2 has no port in the device list. sACN 17, noted just before, shares its number with
    // Art-Net 17 and must stay a separate entry without that universe's gateway or fixtures.
    ObservedDmxUniverseMonitor::instance().observeSacnUniverse(2, 512, IPv4::fromOctets(10, 42, 0, 204), IPv4());
    ObservedDmxUniverseMonitor::instance().observeArtNetUniverse(5, 512, IPv4::fromOctets(10, 42, 0, 201), IPv4());

    auto monitor = make(config());
    const json overview = json::parse(monitor->buildOverviewEnvelope());
    std::map<std::string, std::string> got;
    for (const auto& u : overview["payload"]["universes"]) {
        got[u["label"].get<std::string>()] = u["summary"].get<std::string>();
        // Each count has to match its own id list, so a viewer can show the number and the names
        // without the two disagreeing.
        EXPECT_EQ(u["nodeCount"], u["nodeIds"].size());
        EXPECT_EQ(u["rdmCount"], u["rdmIds"].size());
        EXPECT_EQ(u["fixtureCount"], u["fixtureIds"].size());
        EXPECT_EQ(u["senderCount"], u["senders"].size());
    }
    const std::map<std::string, std::string> want = {
        {"Art-Net 0", "0 Gateways, 0 RDM Devices, 5 Ethernet Fixtures"},
        {"Art-Net 16", "1 Gateway, 12 RDM Devices"},
        {"Art-Net 17", "1 Gateway, 4 RDM Devices"},
        {"Art-Net 32", "1 Gateway, 1 RDM Device"},
        {"Art-Net 33", "1 Gateway, 0 RDM Devices"},
        {"Art-Net 5", "0 Gateways, 0 RDM Devices, 1 Source"},
        {"SigNet 1", "0 Gateways, 0 RDM Devices, 1 Ethernet Fixture"},
        {"sACN 17", "0 Gateways, 0 RDM Devices, 1 Source"},
        {"sACN 2", "0 Gateways, 0 RDM Devices, 1 Source"},
    };
    EXPECT_EQ(got, want);
    const json& totals = overview["payload"]["totals"];
    // Six Art-Net universes (0, 5, 16, 17, 32, 33), two sACN and one Sig-Net make nine.
    EXPECT_EQ(totals["total"], 9);
    EXPECT_EQ(totals["artnet"], 6);
    EXPECT_EQ(totals["sacn"], 2);
    EXPECT_EQ(totals["signet"], 1);
    ObservedDmxUniverseMonitor::instance().clearObservations();
}

// Passes are run by hand, first without a subscriber and then three times with one, while the
// content stays the same.
TEST_F(MonitorTest, OverviewIsSentToSubscribersOnlyWhenItChanges) {
    ObservedDmxUniverseMonitor::instance().clearObservations();
    auto c = config();
    // With an interval of 0, waiting time cannot be the reason that later passes send nothing;
    // what is left is that the content did not change.
    c.overviewIntervalMs = 0;
    auto monitor = make(c);
    monitor->runPass();
    EXPECT_TRUE(broadcaster.pushes().empty()) << "no subscriber, nothing built";
    // Subscribing straight in the store skips the WebSocket handler and its first snapshot, so the
    // one event counted below comes from a pass.
    store.subscribe("network/dmx-overview", "ws-1");
    for (int n = 0; n < 3; ++n) monitor->runPass();
    ASSERT_EQ(eventsFor("network/dmx-overview").size(), 1u);
    // With nothing patched or seen, the payload still holds an empty array and not null. The clear
    // at the top matters here, since one leftover sighting would fill it.
    EXPECT_EQ(eventsFor("network/dmx-overview")[0]["payload"]["universes"], json::array());
}

} // namespace
