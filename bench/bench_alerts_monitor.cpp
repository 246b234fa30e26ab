// The alert monitor on a real database: one pass of 50 rules over 1,000 targets that records nothing
// (combined rules, and per-device rules with a tracker per device), a storm of 1,000 per-device openings
// with two notifications each (e-mail and webhook) in one pass, one device-readings pass, and one whole
// pass of the alert service (frame copy, the readings of 32 devices from a fake device service, the
// monitor), a pass of an idle rig and one of 250 devices on an unchanged network, and the server's network
// refresh hook on a rig of 250 RDM responders behind an Art-Net node.
//
// The store's scripts come from $KORV_DB_SCRIPTS (or beside the server program, bench/BenchStore.h).
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchAlerts.h"
#include "BenchStore.h"
#include "api/ApiTestSupport.h"
#include "api/NetworkApiNX.h"
#include "db/GroupRepository.h"
#include "db/SettingsRepository.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/SessionContext.h"
#include "rest/UIDevice.h"
#include "alerts/AlertHttpService.h"
#include "alerts/AlertMonitor.h"
#include "alerts/AlertRepository.h"
#include "alerts/DeviceReadings.h"
#include "alerts/IWebhookIntents.h"
#include "alerts/MonitoringFrame.h"

namespace {

using nlohmann::json;

// One intent per selection, as the webhook worker gives for an existing, enabled destination.
class SelectedWebhooks : public ks::alerts::IWebhookIntents {
public:
    std::vector<ks::alerts::DeliveryIntent> intents(const std::string&, const json& selections, const std::string&,
                                                    const std::string& incidentId, const std::string&,
                                                    const std::string& kind, const json& incident, std::int64_t) override {
        std::vector<ks::alerts::DeliveryIntent> result;
        for (const json& selection : selections)
            result.push_back({"webhook:" + selection.at("id").get<std::string>(),
                              json{{"name", "Stage"}, {"format", "generic"}, {"revision", 1},
                                   {"payload", {{"event", kind}, {"incidentId", incidentId}, {"incident", incident}}}}});
        return result;
    }
};

struct MonitorBench {
    MonitorBench() : repository(benchStore.store()), monitor(repository, [this] { return "id-" + std::to_string(++ids); }, &webhooks) {
        StoreLock lock = benchStore.store().lock();
        benchStore.store().database().exec("INSERT INTO rigs (id, name) VALUES ('rig', 'Main Hall')");
    }
    bench::BenchStore benchStore{"korv-bench-alert-monitor"};
    ks::alerts::AlertRepository repository;
    SelectedWebhooks webhooks;
    std::int64_t ids = 0;
    ks::alerts::AlertMonitor monitor;
};

json compare(const char* signal) {
    return {{"op", "compare"}, {"signal", signal}, {"comparison", "eq"}, {"value", true}};
}

// 50 rules, none of which holds: combined ones need 20 % of the devices offline (2 % are), per-device ones
// look at the wrong-subnet flag (no device has it).
void tickWithoutTransitions(benchmark::State& state, bool perDevice) {
    MonitorBench bench;
    for (int i = 0; i < 50; ++i) {
        json rule{{"version", 1}, {"name", "Rule " + std::to_string(i)}, {"scope", {{"all", true}}}};
        if (perDevice) {
            rule["grouping"] = "perDevice";
            rule["expression"] = i % 2 == 0 ? compare("device.wrongSubnet")
                                            : json{{"op", "and"}, {"children", {compare("device.wrongSubnet"), compare("device.offline")}}};
        } else {
            rule["expression"] = i % 2 == 0 ? compare("device.offline")
                                            : json{{"op", "and"}, {"children", {compare("device.offline"), compare("device.wrongSubnet")}}};
            rule["aggregation"] = {{"mode", "percent"}, {"percent", 20}};
        }
        bench.repository.putRule("rig", "rule-" + std::to_string(i), rule, 0, 0);
    }
    const json live = bench::alertLiveDocument(1000);
    std::int64_t now = 1000;
    // The first pass stores the built-in rule and leaves the grace period behind.
    bench.monitor.tick("rig", ks::alerts::networkMonitoringFrame(live, now), now, now);
    now += 20000;
    std::int64_t recorded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ks::alerts::MonitoringFrame frame = ks::alerts::networkMonitoringFrame(live, now);
        state.ResumeTiming();
        bench.monitor.tick("rig", std::move(frame), now, now);
        now += 1000;
    }
    {
        StoreLock lock = bench.benchStore.store().lock();
        SQLite::Statement count(bench.benchStore.store().database(), "SELECT COUNT(*) FROM alert_transitions");
        count.executeStep();
        recorded = count.getColumn(0).getInt64();
    }
    state.counters["transitions"] = static_cast<double>(recorded);
}

void BM_Tick50CombinedRulesOver1000Targets(benchmark::State& state) {
    tickWithoutTransitions(state, false);
}
BENCHMARK(BM_Tick50CombinedRulesOver1000Targets)->Unit(benchmark::kMillisecond);

void BM_Tick50PerDeviceRulesOver1000Targets(benchmark::State& state) {
    tickWithoutTransitions(state, true);
}
BENCHMARK(BM_Tick50PerDeviceRulesOver1000Targets)->Unit(benchmark::kMillisecond);

// Every one of 1,000 devices goes offline at once: 1,000 incidents open in one pass, each with an e-mail
// and a webhook notification queued with its transition.
void BM_StormOf1000Openings(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            MonitorBench bench;
            bench.repository.putRule("rig", "offline",
                                     {{"version", 1}, {"name", "Spot offline"}, {"grouping", "perDevice"},
                                      {"scope", {{"all", true}}}, {"expression", compare("device.offline")},
                                      {"email", {{"enabled", true}, {"owner", "user-1"}}},
                                      {"webhooks", {{{"id", "stage"}}}}},
                                     0, 0);
            std::int64_t now = 1000;
            // No discovery metadata: no grace period.
            json live = bench::alertLiveDocument(1000);
            live["data"].erase("metadata");
            json offline = bench::alertLiveDocument(1000, true);
            offline["data"].erase("metadata");
            for (json& device : live["data"]["devices"])
                device["connectionStatus"] = "connected";
            bench.monitor.tick("rig", ks::alerts::networkMonitoringFrame(live, now), now, now);
            now += 1000;
            ks::alerts::MonitoringFrame frame = ks::alerts::networkMonitoringFrame(offline, now);
            state.ResumeTiming();
            bench.monitor.tick("rig", std::move(frame), now, now);
            state.PauseTiming();
            StoreLock lock = bench.benchStore.store().lock();
            SQLite::Statement count(bench.benchStore.store().database(), "SELECT COUNT(*) FROM alert_outbox");
            count.executeStep();
            state.counters["intents"] = static_cast<double>(count.getColumn(0).getInt64());
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StormOf1000Openings)->Unit(benchmark::kMillisecond)->Iterations(3);

// One readings pass over a rig of state.range(0) devices: its share of them asked (status and a sensor,
// answered at once by a fake; 32 of a small rig, 134 of 1,000 so that each is asked again within a quarter
// of the rule's 30 s) and the cached readings of every device added to the frame.
void BM_CollectReadings(benchmark::State& state) {
    MonitorBench bench;
    json sensor = compare("sensor.outOfRange");
    sensor["sensorId"] = 1;
    bench.repository.putRule("rig", "status",
                             {{"version", 1}, {"name", "Status"}, {"scope", {{"all", true}}},
                              {"expression", {{"op", "or"}, {"children", {compare("device.warning"), sensor}}}}},
                             0, 0);
    ks::alerts::DeviceReadings readings(
        bench.repository, [] { return std::string("rig"); },
        [](const std::string&, const std::string&, const std::set<std::string>& names) {
            json entries = json::array();
            for (const std::string& name : names)
                entries.push_back({{"signal", name}, {"value", false}, {"sampledAt", 1700000000000}});
            return entries;
        });
    json live = bench::alertLiveDocument(static_cast<int>(state.range(0)));
    const ks::alerts::MonitoringFrame frame = ks::alerts::networkMonitoringFrame(live, 100000);
    for (auto _ : state) {
        state.PauseTiming();
        ks::alerts::MonitoringFrame copy = frame;
        state.ResumeTiming();
        benchmark::DoNotOptimize(readings.collect("rig", copy, 100000, 1700000000000));
    }
}
BENCHMARK(BM_CollectReadings)->Arg(32)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

// The service's monitor pass over 1,000 devices and 50 rules, half of them per-device sensor rules, so that
// every pass asks the fake device service for the readings of 32 devices.
void BM_ServicePass1000DevicesAnd50Rules(benchmark::State& state) {
    bench::BenchStore benchStore{"korv-bench-alert-service"};
    {
        StoreLock lock = benchStore.store().lock();
        benchStore.store().database().exec("INSERT INTO rigs (id, name) VALUES ('rig', 'Main Hall')");
    }
    std::int64_t asked = 0;
    auto readings = [&asked](const std::string&, const std::string&, const std::set<std::string>&) {
        ++asked;
        return json::array({{{"signal", "sensor.value:0"}, {"value", 21.5}, {"sampledAt", 0}}});
    };
    ks::alerts::AlertHttpService service(benchStore.store(), benchStore.dataFolder() / "alert-private",
                                         benchStore.dataFolder() / "alert-keys", [] { return std::string("rig"); },
                                         readings, false);
    ks::alerts::AlertRepository& repository = service.repository();
    for (int i = 0; i < 50; ++i) {
        json rule{{"version", 1}, {"name", "Rule " + std::to_string(i)}, {"scope", {{"all", true}}}};
        if (i % 2 == 0) {
            rule["grouping"] = "perDevice";
            rule["expression"] = {{"op", "compare"}, {"signal", "sensor.value"}, {"sensorId", 0},
                                  {"comparison", "gt"}, {"value", 1000}};
        } else {
            rule["expression"] = compare("device.offline");
            rule["aggregation"] = {{"mode", "percent"}, {"percent", 20}};
        }
        repository.putRule("rig", "rule-" + std::to_string(i), rule, 0, 0);
    }
    service.updateNetwork("rig", bench::alertLiveDocument(1000));
    service.tick();  // stores the built-in rule and plans the readings
    asked = 0;
    for (auto _ : state)
        service.tick();
    state.counters["devicesAskedPerPass"] =
        state.iterations() == 0 ? 0.0 : static_cast<double>(asked) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServicePass1000DevicesAnd50Rules)->Unit(benchmark::kMillisecond);

// The service's monitor passes of an open rig of `devices` RDM responders (none: nothing on the wire)
// whose network does not change between passes: five rules and the built-in one, the readings of the
// planned devices answered empty, nothing written between passes.
void servicePassesOverUnchangedRig(benchmark::State& state, const char* storeName, int devices) {
    bench::BenchStore benchStore{storeName};
    {
        StoreLock lock = benchStore.store().lock();
        benchStore.store().database().exec("INSERT INTO rigs (id, name) VALUES ('rig', 'Main Hall')");
    }
    ks::alerts::AlertHttpService service(
        benchStore.store(), benchStore.dataFolder() / "alert-private", benchStore.dataFolder() / "alert-keys",
        [] { return std::string("rig"); },
        [](const std::string&, const std::string&, const std::set<std::string>&) { return json::array(); }, false);
    for (int i = 0; i < 5; ++i)
        service.repository().putRule("rig", "rule-" + std::to_string(i),
                                     {{"version", 1}, {"name", "Rule " + std::to_string(i)}, {"scope", {{"all", true}}},
                                      {"expression", compare(i % 2 == 0 ? "device.offline" : "device.warning")}},
                                     0, 0);
    service.updateNetwork("rig", bench::alertLiveDocument(devices));
    service.tick();
    for (auto _ : state)
        service.tick();
}

void BM_ServicePassIdleRig(benchmark::State& state) { servicePassesOverUnchangedRig(state, "korv-bench-alert-idle", 0); }
BENCHMARK(BM_ServicePassIdleRig)->Unit(benchmark::kMicrosecond);

void BM_ServicePassRig250Unchanged(benchmark::State& state) {
    servicePassesOverUnchangedRig(state, "korv-bench-alert-unchanged", 250);
}
BENCHMARK(BM_ServicePassRig250Unchanged)->Unit(benchmark::kMicrosecond);

// The server's hook after each 1 s network refresh (HttpServer::afterRefresh) on a rig like 250 RDM
// responders behind one Art-Net node, with the server's own controller entry: the live record, the alert
// monitor's document of it and the alert service's network frame. Between passes the refresh publishes
// every device again stamped with the pass time, as the catalogue does: most marked as changed in their
// times only, the node with its Art-Net protocol seen anew and the 30 responders that answered an RDM
// request since with their RDM protocol seen anew (changes).
namespace {

class RigSettings final : public ISettingsRepository {
public:
    bool save(SettingsField, const json&) override { return true; }
    // The manager identity that the server stores at its first start.
    bool load(SettingsField field, std::optional<json>& out) const override {
        out.reset();
        if (field == SettingsField::KorvsetSettings)
            out = json{{"server", {{"protocols", {{"signet", {{"managerTuidHex", "7FF7800000AB"}}}}}}}};
        return true;
    }
};

class RigGroups final : public IGroupRepository {
public:
    json groups = json::array();
    json loadGroups(const std::string&) const override { return groups; }
    json createGroup(const std::string&, const std::string&, const std::optional<std::string>&) const override {
        return nullptr;
    }
    bool updateGroup(const std::string&, const std::string&, const json&) const override { return false; }
    bool deleteGroup(const std::string&, const std::string&) const override { return false; }
};

namespace model = org::openapitools::server::model;

model::NodeType nodeTypeOf(model::NodeType::eNodeType value) {
    model::NodeType type;
    type.setValue(value);
    return type;
}

model::ProtocolStatus protocolStatus(const char* name, const std::string& seen) {
    model::ProtocolStatus status;
    status.setProtocol(name);
    status.setConnectionState("connected");
    status.setLastSeenTimestamp(seen);
    return status;
}

struct RigRefresh {
    static constexpr int kResponders = 250;

    RigRefresh() {
        SessionContext::currentSession().setRigId("rig");
        {
            StoreLock lock = benchStore.store().lock();
            benchStore.store().database().exec("INSERT INTO rigs (id, name) VALUES ('rig', 'Main Hall')");
        }
        const std::string seen = "2026-12-17T14:10:00.000Z";
        auto controllerEntry = std::make_shared<UIDevice>("8c1d6f0e-0000-4000-8000-000000000001");
        controllerEntry->setIpAddress("0.0.0.0");
        controllerEntry->setNodeType(nodeTypeOf(model::NodeType::eNodeType::CONTROLLER));
        controllerEntry->setDeviceName("KorvSet Controller");
        controllerEntry->setConnectionStatus("connected");
        devices.push_back(controllerEntry);

        auto node = std::make_shared<UIDevice>("8c1d6f0e-0000-4000-8000-000000000002");
        node->stableId = "mac:020000cd4d02";
        node->setNodeType(nodeTypeOf(model::NodeType::eNodeType::NODE));
        node->setDeviceName("OLA 10.205.77.2");
        node->setArtnetLongName("OLA - 10.205.77.2");
        node->setIpAddress("10.205.77.2");
        node->setSubnetMask("255.255.255.0");
        node->setMacAddress("02:00:00:cd:4d:02");
        node->setConnectionStatus("connected");
        node->setProtocols({protocolStatus("ARTNET", seen)});
        std::vector<std::string> uids;
        for (int n = 0; n < kResponders; ++n)
            uids.push_back("7a70:" + std::to_string(0xfffffff0u - static_cast<unsigned>(n)));
        node->setRdmDeviceMap({{"0", uids}});
        model::Port input;
        input.setIndex(0);
        input.setTotal(1);
        input.setIsOutput(true);
        input.setProtocol("ARTNET");
        input.setUniverse(1);
        input.setPortName("Dummy port");
        node->setPorts({input});
        node->extractedPorts = node->getPorts();
        devices.push_back(node);

        for (int n = 0; n < kResponders; ++n) {
            auto responder = std::make_shared<UIDevice>("8c1d6f0e-1000-4000-8000-" + std::to_string(100000000000 + n));
            responder->stableId = "rdm:" + uids[static_cast<std::size_t>(n)];
            responder->setNodeType(nodeTypeOf(model::NodeType::eNodeType::FIXTURE));
            responder->setRdmUid(uids[static_cast<std::size_t>(n)]);
            responder->setDeviceName("Dummy Dimmer");
            responder->setRdmDeviceLabel("Dummy Dimmer " + std::to_string(n));
            responder->setManufacturerLabel("Open Lighting Project");
            responder->setModelDescription("Dummy Dimmer");
            responder->setSoftwareLabel("Dummy Software Version");
            responder->setDmxPersonalityLabel("1 channel");
            responder->setDmxPersonalityIndex(1);
            responder->setDmxUniverse(1);
            responder->setIpAddress("10.205.77.2");
            responder->sharesParentIp = true;
            responder->setConnectionStatus("connected");
            responder->setProtocols({protocolStatus("RDM", seen)});
            model::Port port;
            port.setIndex(0);
            port.setTotal(1);
            port.setIsOutput(false);
            port.setProtocol("RDM");
            port.setUniverse(1);
            port.setTarget(node->getId());
            port.setPortName("OLA 10.205.77.2");
            responder->setPorts({port});
            responder->extractedPorts = responder->getPorts();
            devices.push_back(responder);
        }
        groups.groups = json::array({json{{"id", "g-stage"}, {"name", "Stage"}, {"deviceIds", json::array()}},
                                     json{{"id", "g-nodes"}, {"name", "Nodes"}, {"deviceIds", {"mac:020000cd4d02"}}}});
        for (int n = 0; n < 40; ++n) groups.groups[0]["deviceIds"].push_back("rdm:" + uids[static_cast<std::size_t>(n)]);
        stampNextSecond();
        network.observedDmxMonitor = &dmx;
        network.externalControllerMonitor = &controllers;
    }

    // The next pass: every device published again with the pass time, the node seen again over Art-Net
    // and the next 30 responders over RDM.
    void stampNextSecond() {
        ++second;
        const std::string time = "2026-12-17T14:" + std::to_string(10 + second / 60 % 50) + ":" +
                                 std::to_string(10 + second % 50) + "Z";
        const std::string seen = time.substr(0, 19) + ".250Z";
        std::vector<std::shared_ptr<const UIDevice>> published;
        for (std::size_t n = 0; n < devices.size(); ++n) {
            const std::shared_ptr<const UIDevice>& old = devices[n];
            auto next = std::make_shared<UIDevice>(*old);
            next->Device::setLastSeen(time);
            next->Device::setLastPolled(time);
            const int responder = static_cast<int>(n) - 2;
            if (n == 1)
                next->setProtocols({protocolStatus("ARTNET", seen)});
            else if (responder >= 0 && (responder - second * 30 % kResponders + kResponders) % kResponders < 30)
                next->setProtocols({protocolStatus("RDM", seen)});
            else
                next->markTimesOnlySince(*old);
            published.push_back(std::move(next));
        }
        // The versions replaced stay until the next pass, as the catalogue's last published ones do: freeing
        // them is no part of the live build.
        replaced = std::exchange(devices, published);
        controller.setPublishedDevices(std::move(published));
    }

    bench::BenchStore benchStore{"korv-bench-alert-refresh"};
    std::vector<std::shared_ptr<const UIDevice>> devices, replaced;
    apitest::FakeNetworkController controller;
    apitest::FakeManagers managers;
    RigSettings settings;
    RigGroups groups;
    ObservedDmxUniverseMonitor dmx;
    ExternalControllerMonitor controllers{nullptr, [] { return std::vector<IPv4>{}; }};
    NetworkApiNX network{controller, managers, settings, groups};
    ks::alerts::AlertHttpService service{
        benchStore.store(), benchStore.dataFolder() / "alert-private", benchStore.dataFolder() / "alert-keys",
        [] { return std::string("rig"); },
        [](const std::string&, const std::string&, const std::set<std::string>&) { return json::array(); }, false};
    int second = 0;

    // What the server's refresh hook does.
    void afterRefresh() { service.updateNetwork("rig", network.refreshNetworkMonitoring().monitoring); }
};

} // namespace

void BM_AfterRefreshRig250(benchmark::State& state) {
    RigRefresh rig;
    rig.afterRefresh();
    for (auto _ : state) {
        state.PauseTiming();
        rig.stampNextSecond();
        state.ResumeTiming();
        rig.afterRefresh();
    }
    state.counters["frameBuilds"] = static_cast<double>(rig.service.networkFrameBuilds());
}
BENCHMARK(BM_AfterRefreshRig250)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
