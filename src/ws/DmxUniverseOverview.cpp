// "network/dmx-overview": every universe the server knows of, from the device list (what is patched on
// it), the wire (what is seen on it) and the monitor (what is watched), with the devices of each
// universe counted by kind.
#include "ws/DmxUniverseMonitor.h"

#include "api/INetworkLiveProvider.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/NXLogging.h"
#include "rest/model/LiveDataResponse.h"
#include "ws/WsHelpers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

using json = nlohmann::json;

namespace {

// The overview's protocol word of a port's protocol text; empty for a port that carries no DMX over the
// network (an RDM port of a fixture, the controller's own entries).
std::string networkProtocolOf(std::string protocol) {
    std::transform(protocol.begin(), protocol.end(), protocol.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (protocol == "artnet" || protocol == "art-net") return "artnet";
    if (protocol == "sacn" || protocol == "e131" || protocol == "e1.31") return "sacn";
    if (protocol == "signet" || protocol == "sig-net" || protocol == "sig_net") return "signet";
    return {};
}

std::string counted(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

std::string DmxUniverseMonitor::buildOverviewEnvelope(SteadyTime now) const {
    struct Item {
        std::string protocol;
        uint32_t universe = 0;
        std::set<std::string> sources;
        std::set<std::string> nodeIds;    // gateways: network devices that feed RDM devices
        std::set<std::string> fixtureIds; // Ethernet fixtures: network devices that take the universe themselves
        std::set<std::string> rdmIds;     // RDM devices behind a gateway's port
        std::set<std::string> senders;    // source addresses seen sending the universe
        std::string signalState = "unmonitored";
        uint32_t length = 0;
    };
    std::map<std::string, Item> items;
    auto at = [&items](const std::string& protocol, uint32_t universe) -> Item& {
        Item& item = items[protocol + ":" + std::to_string(universe)];
        item.protocol = protocol;
        item.universe = universe;
        return item;
    };

    // 1. The device list: what is patched on each universe.
    try {
        const auto live = liveProvider_.getNetworkLiveData();
        if (live.dataIsSet()) {
            struct RdmDevice {
                std::string id;
                int64_t universe = 0;
                std::string ipAddress;
            };
            struct NetworkDevice {
                std::string id;
                std::string ipAddress;
                bool fixture = false;      // by its record's node type
                bool mayBeFixture = false; // a node that is an RDM responder itself
                bool feeds = false;        // a port of it names a device behind it
                std::vector<std::pair<std::string, int64_t>> ports; // protocol, universe
            };
            std::vector<RdmDevice> rdmDevices;
            std::vector<NetworkDevice> networkDevices;
            for (const auto& device : live.getData().getDevices()) {
                using Kind = org::openapitools::server::model::NodeType::eNodeType;
                NetworkDevice network{device.getId(), device.getIpAddress(), false, false, false, {}};
                const Kind kind = device.getNodeType().getValue();
                network.fixture = kind == Kind::FIXTURE;
                // A node that answers RDM itself may be a fixture with its own network port, unless a
                // device is found behind it (below).
                network.mayBeFixture = kind == Kind::NODE && !device.getRdmUid().empty();
                int64_t rdmUniverse = -1;
                for (const auto& port : device.getPorts()) {
                    // Inputs take a universe in, and a port whose page went silent outputs nothing now.
                    if (!port.isIsOutput() || (port.goneIsSet() && port.isGone())) continue;
                    const std::string protocol = networkProtocolOf(port.getProtocol());
                    // An RDM device's record lists the DMX line it sits on as an "RDM" port (its target the
                    // next device of the chain): that is no port of a network device.
                    if (protocol.empty()) {
                        if (rdmUniverse < 0) rdmUniverse = port.getUniverse();
                        continue;
                    }
                    if (port.getUniverse() < 0 || port.getUniverse() > 65535) continue;
                    network.ports.emplace_back(protocol, port.getUniverse());
                    if (!port.getTarget().empty()) network.feeds = true;
                }
                if (!network.ports.empty()) {
                    networkDevices.push_back(std::move(network));
                } else if (!device.getRdmUid().empty()) {
                    // A responder found by RDM behind a gateway's port: its universe is that port's.
                    rdmDevices.push_back({device.getId(), rdmUniverse >= 0 ? rdmUniverse : device.getDmxUniverse(),
                                          device.getIpAddress()});
                }
            }
            // RDM devices carry their gateway's address: a network device with one behind it is a gateway;
            // one without an address counts for every device that outputs its universe.
            std::set<std::string> gatewayAddresses;
            std::set<int64_t> unplacedUniverses;
            for (const RdmDevice& rdm : rdmDevices) {
                if (!rdm.ipAddress.empty() && rdm.ipAddress != "0.0.0.0")
                    gatewayAddresses.insert(rdm.ipAddress);
                else
                    unplacedUniverses.insert(rdm.universe);
            }
            std::map<std::string, std::string> gatewayAddressOf; // gateway id → its IPv4 address
            for (const NetworkDevice& device : networkDevices) {
                // A node that answers RDM itself and has no device behind any of its ports takes its
                // universe itself (a moving head, a hazer on Art-Net): a fixture, not a gateway.
                const bool feedsAny =
                    device.feeds || gatewayAddresses.contains(device.ipAddress) ||
                    std::any_of(device.ports.begin(), device.ports.end(),
                                [&](const auto& port) { return unplacedUniverses.contains(port.second); });
                const bool gateway = !device.fixture && (feedsAny || !device.mayBeFixture);
                if (gateway) gatewayAddressOf[device.id] = device.ipAddress;
                for (const auto& [protocol, universe] : device.ports) {
                    Item& item = at(protocol, uint32_t(universe));
                    item.sources.insert("graph");
                    (gateway ? item.nodeIds : item.fixtureIds).insert(device.id);
                }
            }
            // The universe number alone may be output under two protocols: the responder belongs to the one
            // its gateway (same address: a responder carries its gateway's) outputs; without such a
            // gateway, to each.
            for (const RdmDevice& rdm : rdmDevices) {
                std::vector<Item*> candidates;
                std::vector<Item*> behindItsNode;
                for (auto& [key, item] : items) {
                    if (item.universe != rdm.universe || item.nodeIds.empty()) continue;
                    candidates.push_back(&item);
                    const bool sharesNode = !rdm.ipAddress.empty() && rdm.ipAddress != "0.0.0.0" &&
                                            std::any_of(item.nodeIds.begin(), item.nodeIds.end(), [&](const auto& id) {
                                                const auto address = gatewayAddressOf.find(id);
                                                return address != gatewayAddressOf.end() && address->second == rdm.ipAddress;
                                            });
                    if (sharesNode) behindItsNode.push_back(&item);
                }
                for (Item* item : behindItsNode.empty() ? candidates : behindItsNode) item->rdmIds.insert(rdm.id);
            }
        }
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Failed to build live DMX overview from network snapshot");
    } catch (...) {
        NXLOG_WARNING().message("Failed to build live DMX overview from network snapshot");
    }

    // 2. The wire: what is seen on each universe, and from whom.
    const auto observed = ObservedDmxUniverseMonitor::instance().snapshot(20);
    auto addObserved = [&](const std::vector<ObservedDmxUniverseMonitor::UniverseState>& rows, const char* word,
                           bool skip32767) {
        for (const auto& row : rows) {
            if (skip32767 && row.universe == 32767) continue;
            Item& item = at(word, row.universe);
            item.sources.insert("observed");
            if (item.signalState == "unmonitored") item.signalState = "live";
            item.length = std::max<uint32_t>(item.length, row.slotCount);
            for (const IPv4& sender : row.sources) item.senders.insert(sender.toString());
        }
    };
    addObserved(observed.artNet, "artnet", true);
    addObserved(observed.sacn, "sacn", false);
    addObserved(observed.signet, "signet", false);
    addObserved(observed.signetPreview, "signet-preview", false);

    // 3. The monitor: what is watched.
    for (const MonitoredUniverse& monitored : monitoredUniverses()) {
        Item& item = at(monitored.protocol, monitored.universe);
        item.sources.insert("monitor");
        item.signalState = monitored.stale ? "stale" : "live";
        item.length = monitored.length;
    }

    // 4.-6. The envelope.
    json universes = json::array();
    uint64_t live = 0, stale = 0, unmonitored = 0, autoDetected = 0, artnet = 0, sacn = 0, signet = 0;
    for (const auto& [key, item] : items) {
        const char* label = item.protocol == "artnet"   ? "Art-Net "
                            : item.protocol == "sacn"   ? "sACN "
                            : item.protocol == "signet" ? "SigNet "
                                                        : "Sig-Net Preview ";
        std::string summary;
        json sources = json::array();
        for (const std::string& tag : item.sources) {
            sources.push_back(tag);
            if (!summary.empty()) summary += ", ";
            summary += tag == "graph" ? "Graph" : tag == "monitor" ? "Viewer" : "Observed";
        }
        const size_t nodeCount = item.nodeIds.size();
        const size_t rdmCount = item.rdmIds.size();
        const size_t fixtureCount = item.fixtureIds.size();
        const size_t senderCount = item.senders.size();
        std::string counts = counted(nodeCount, "Gateway", "Gateways") + ", " + counted(rdmCount, "RDM Device", "RDM Devices");
        if (fixtureCount) counts += ", " + counted(fixtureCount, "Ethernet Fixture", "Ethernet Fixtures");
        if (senderCount) counts += ", " + counted(senderCount, "Source", "Sources");
        const bool isAuto = item.sources.contains("graph") || item.sources.contains("observed");
        json object = {
            {"protocol", item.protocol},
            {"universeId", item.universe},
            {"label", label + std::to_string(item.universe)},
            {"sources", std::move(sources)},
            {"sourceSummary", summary},
            {"summary", counts},
            {"nodeCount", nodeCount},
            {"rdmCount", rdmCount},
            {"fixtureCount", fixtureCount},
            {"senderCount", senderCount},
            {"nodeIds", item.nodeIds},
            {"rdmIds", item.rdmIds},
            {"fixtureIds", item.fixtureIds},
            {"senders", item.senders},
            {"signalState", item.signalState},
            {"length", item.length},
            {"isAutoDetected", isAuto},
            {"isDebug", false},
        };
        universes.push_back(std::move(object));
        if (item.signalState == "live")
            ++live;
        else if (item.signalState == "stale")
            ++stale;
        else
            ++unmonitored;
        if (isAuto) ++autoDetected;
        if (item.protocol == "artnet")
            ++artnet;
        else if (item.protocol == "sacn")
            ++sacn;
        else
            ++signet;
    }
    json totals = {
        {"total", uint64_t(items.size())}, {"live", live}, {"stale", stale}, {"unmonitored", unmonitored},
        {"autoDetected", autoDetected}, {"debug", 0u}, {"artnet", artnet}, {"sacn", sacn}, {"signet", signet},
    };
    const int64_t generatedAtMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    json payload = {{"generatedAtMs", generatedAtMs}, {"totals", std::move(totals)}, {"universes", std::move(universes)}};
    return ws_helpers::buildEvent(kOverviewTopic, payload);
}
