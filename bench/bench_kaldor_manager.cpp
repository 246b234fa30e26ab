// The gateway manager with 250 gateways on scripted clients (goals: a refresh pass idle and with every
// gateway due ≤ 250 µs, an idle callback drain ≤ 20 µs, a bridge update of a known gateway ≤ 20 µs) and
// the heap one gateway takes without cues, its production client included (goal ≤ 64 KiB).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"
#include "kaldor/KaldorRecords.h"
#include "kaldor/KaldorUnifiedDeviceBridge.h"
#include "support/ScriptedGatewayClient.h"

namespace {

// Times a KaldorManager's refresh pass, callback drain and bridge update, and measures the heap
// that gateways and their clients take. Clients come from one shared factory, so a benchmark swaps
// in its own before gateways are added and puts the previous one back once the manager is gone.
// Scripted clients answer from the ManagerWire that gManagerWire points to, and
// processHttpCallbacks delivers those replies. The clock is passed in and stands still, so what is
// due depends on the set-up and not on how long a run takes.
constexpr int kGateways = 250;

// Both times come from one field, so they cannot drift apart: with monotonic at 1000 s the wall
// clock reads 1,700,001,000 s. No benchmark here advances the field, so no interval runs out
// during a measurement.
struct GatewayBenchClock : NXSystemTimeInterface {
    GatewayBenchClock() : NXSystemTimeInterface(Unregistered{}) {}
    int64_t getCurrentTimeInMicroseconds() const override { return 1'700'000'000'000'000 + monotonic; }
    int64_t getMonotonicTimeInMicroseconds() const override { return monotonic; }
    int64_t monotonic = 1'000'000'000;
};

// A file that cannot be opened yields an empty string and no error.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string gatewayIp(int i) { return "10.20." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); }

// 250 gateways whose index reads have been answered: nothing is due until the index interval passes.
struct GatewayFleet {
    // The wire is registered and the factory replaced before the manager exists, so that the
    // gateways added below get scripted clients. Each reply is served before its addDevice, so the
    // index read finds an answer.
    GatewayFleet() {
        korvtest::gManagerWire = &wire;
        previous = kaldor::getHttpClientFactory();
        kaldor::setHttpClientFactory(&korvtest::makeManagerWireClient);
        manager = std::make_unique<kaldor::KaldorManager>(&clock);
        manager->setUnifiedDeviceManager(&devices);
        for (int i = 0; i < kGateways; ++i) {
            const std::string ip = gatewayIp(i);
            // Both MAC parts stay at two digits without padding: 10 + i / 100 runs from 10 to 12
            // and 10 + i % 90 from 10 to 99. Gateway 249 ends in 12:79.
            wire.serve("http://" + ip + "/index.json", kaldor::HttpResult::Success,
                       R"({"code":200,"data":{"FirmwareVer":"V1","WebVer":"W1","MACAddress":"02:00:00:00:)" +
                           std::to_string(10 + i / 100) + ":" + std::to_string(10 + i % 90) +
                           R"(","RDMUID":"","OnTime":"1"}})");
            manager->addDevice(ip, 80, "");
        }
        settle();
    }
    // The manager goes first, while the wire its clients use is still registered. Only then does
    // the earlier factory return, so the next benchmark finds the one that was set before.
    ~GatewayFleet() {
        manager.reset();
        kaldor::setHttpClientFactory(previous);
        korvtest::gManagerWire = nullptr;
    }
    // Delivers every queued reply.
    void settle() {
        manager->processHttpCallbacks();
        // Drops the record of past requests, so a later count holds only what came after this
        // call.
        wire.exchanges.clear();
    }

    // The manager is given the addresses of clock and devices, so they are declared before it and
    // outlive it.
    GatewayBenchClock clock;
    korvtest::ManagerWire wire;
    UnifiedDeviceManager devices{100000};
    std::unique_ptr<kaldor::KaldorManager> manager;
    kaldor::HttpClientFactory previous = nullptr;
};

void BM_KaldorRefreshPassIdle(benchmark::State& state) {
    GatewayFleet fleet;
    // One untimed pass takes whatever a first pass still has to do; settle then delivers its
    // replies and empties the exchange list.
    fleet.manager->refreshDevices("");
    fleet.settle();
    for (auto _ : state) fleet.manager->refreshDevices("");
    state.counters["gateways"] = kGateways;
    // Counted over all timed passes together, not per pass; 0 shows that they really were idle.
    state.counters["reads"] = double(fleet.wire.exchanges.size());
}
BENCHMARK(BM_KaldorRefreshPassIdle)->Unit(benchmark::kMicrosecond);

// A client that takes every request and never answers: the pass's own cost, without a wire's.
class SinkGatewayClient final : public kaldor::IHttpClient {
public:
    // The completion is dropped without being called, so no reply ever queues up and
    // processPendingCallbacks needs no override.
    void get(const std::string&, TextCompletion, const std::string&) override {}
    void post(const std::string&, const FormFields&, TextCompletion, const std::string&) override {}
    void uploadFile(const std::string&, const std::string&, const std::string&, const std::vector<uint8_t>&, Progress,
                    TextCompletion, const std::string&) override {}
    void uploadMultipart(const std::string&, const std::vector<MultipartPart>&, Progress, TextCompletion,
                         const std::string&) override {}
    void downloadFile(const std::string&, Progress, BytesCompletion, const std::string&) override {}
    void setTimeout(uint32_t) override {}
    void cancelAll() override {}
};
std::unique_ptr<kaldor::IHttpClient> makeSinkGatewayClient() { return std::make_unique<SinkGatewayClient>(); }

void BM_KaldorRefreshPassAllDue(benchmark::State& state) {
    const kaldor::HttpClientFactory previous = kaldor::getHttpClientFactory();
    kaldor::setHttpClientFactory(&makeSinkGatewayClient);
    {
        // This inner scope destroys the manager and its clients before the factory is put back.
        GatewayBenchClock clock;
        kaldor::KaldorManager manager(&clock);
        for (int i = 0; i < kGateways; ++i) manager.addDevice(gatewayIp(i), 80, "");
        for (auto _ : state) {
            // Refreshing marks the gateways as polled, so each round has to make them due again.
            // The clearing is kept out of the time.
            state.PauseTiming();
            for (int i = 0; i < kGateways; ++i) manager.clearAllPollTimes(gatewayIp(i));
            state.ResumeTiming();
            manager.refreshDevices("");  // one index read per gateway
        }
    }
    kaldor::setHttpClientFactory(previous);
    state.counters["gateways"] = kGateways;
}
BENCHMARK(BM_KaldorRefreshPassAllDue)->Unit(benchmark::kMicrosecond);

void BM_KaldorIdleCallbackDrain(benchmark::State& state) {
    GatewayFleet fleet;
    // The fleet's constructor has already delivered the index replies, so each call walks the
    // gateways and finds nothing to hand out.
    for (auto _ : state) fleet.manager->processHttpCallbacks();
    state.counters["gateways"] = kGateways;
}
BENCHMARK(BM_KaldorIdleCallbackDrain)->Unit(benchmark::kMicrosecond);

// The index reply of a gateway that already is a unified device (found by its address).
void BM_KaldorBridgeUpdate(benchmark::State& state) {
    GatewayFleet fleet;
    kaldor::KaldorUnifiedDeviceBridge bridge(*fleet.manager);
    bridge.setUnifiedDeviceManager(&fleet.devices);
    const std::string ip = gatewayIp(7);
    // Device and info are looked up once, outside the loop, so the lookups are not timed. The raw
    // info pointer belongs to the manager; nothing in the loop adds or removes a gateway.
    const std::shared_ptr<kaldor::KaldorDevice> device = fleet.manager->getDeviceShared(ip);
    kaldor::KaldorDeviceInfo* info = fleet.manager->findMutableDeviceInfo(ip);
    // The MAC is the one the fleet served for gateway 7: 10 + 7 / 100 = 10 and 10 + 7 % 90 = 17.
    const kaldor::DeviceIndex index{"V1", "B1", "W1", "02:00:00:00:10:17", "", "1"};
    for (auto _ : state) bridge.onDeviceIndexRefreshed(*device, index, *info);
    bridge.setUnifiedDeviceManager(nullptr);
}
BENCHMARK(BM_KaldorBridgeUpdate)->Unit(benchmark::kMicrosecond);

// Heap per gateway: its entry, device object and record with every section but cues read (scripted
// clients), plus one production client (its two worker threads' stacks are mapped, not heap).
void BM_KaldorMemoryPerGateway(benchmark::State& state) {
    for (auto _ : state) {
        korvtest::ManagerWire wire;
        korvtest::gManagerWire = &wire;
        const kaldor::HttpClientFactory previous = kaldor::getHttpClientFactory();
        kaldor::setHttpClientFactory(&korvtest::makeManagerWireClient);
        GatewayBenchClock clock;
        const std::pair<const char*, const char*> pages[] = {
            {"/Setting.json", "Setting.json"},       {"/IP.json", "IP.json"},
            {"/DMXPorts.json", "DMXPorts.json"},     {"/DMXPortsGet.json", "DMXPortsGet.json"},
            {"/DMXInputAB.json", "DMXInputAB_TQ10.json"}, {"/DMXInputMerger.json", "DMXInputMerger.json"},
            {"/Presets.json", "Presets.json"},       {"/UserPresets.json", "UserPresets.json"},
            {"/RemoteInputs.json", "RemoteInputs.json"}, {"/OutputSource.json", "OutputSource.json"},
            {"/OutputPorts.json", "OutputPorts.json"}, {"/NetPortsSet.json", "NetPortsSet.json"},
            {"/NetVlanSet.json", "NetVlanSet.json"},   {"/EmergencyKey.json", "EmergencyKey.json"},
        };
        std::vector<std::pair<std::string, std::string>> bodies;
        for (const auto& [path, file] : pages) bodies.emplace_back(path, fixture(file));
        const std::vector<kaldor::KaldorEndpoint> sections = {
            kaldor::KaldorEndpoint::settings,     kaldor::KaldorEndpoint::ipConfig,  kaldor::KaldorEndpoint::dmxPorts,
            kaldor::KaldorEndpoint::dmxInputs,    kaldor::KaldorEndpoint::dmxMerge,  kaldor::KaldorEndpoint::presets,
            kaldor::KaldorEndpoint::userPresets,  kaldor::KaldorEndpoint::remoteInputs, kaldor::KaldorEndpoint::outputPorts,
            kaldor::KaldorEndpoint::networkPorts, kaldor::KaldorEndpoint::networkVlans, kaldor::KaldorEndpoint::emergencyCue};
        // The page bodies and the section list are loaded by now, so they fall into the starting
        // figure and not into the gateways' share.
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        {
            kaldor::KaldorManager manager(&clock);
            manager.setMode(ProtocolMode::Passive);
            for (int i = 0; i < kGateways; ++i) {
                const std::string ip = gatewayIp(i);
                for (const auto& [path, body] : bodies) wire.serve("http://" + ip + path, kaldor::HttpResult::Success, body);
                manager.addDevice(ip, 80, "");
                manager.requestEndpoints(ip, sections, kaldor::EndpointDemandPriority::active);
            }
            // Replies arrive only in the drain, so a read that waits for an earlier reply can go
            // out in a later pass. The clock does not move between the 40 passes.
            for (int pass = 0; pass < 40; ++pass) {
                manager.refreshDevices("");
                manager.processHttpCallbacks();
            }
            // Recorded exchanges and scripted replies are test data, not gateway cost, so they go
            // before the second heap reading. After clear() alone the exchange list could keep its
            // storage.
            wire.exchanges.clear();
            wire.exchanges.shrink_to_fit();
            wire.rules.clear();
            const size_t withGateways = mallinfo2().uordblks;
            state.counters["heapPerGatewayScripted"] = double(withGateways - before) / kGateways;
            benchmark::DoNotOptimize(manager.findMutableDeviceInfo(gatewayIp(0))->outputPorts);
        }
        // Set before the devices below are built, so that they get production clients.
        kaldor::setHttpClientFactory(&kaldor::createKaldorHttpClient);
        const size_t beforeClients = mallinfo2().uordblks;
        {
            std::vector<std::unique_ptr<kaldor::KaldorDevice>> devices;
            for (int i = 0; i < 16; ++i) devices.push_back(std::make_unique<kaldor::KaldorDevice>(gatewayIp(i), 80, ""));
            // In bytes, like the scripted figure; the sum of the two compares with the goal of
            // 65,536. It also includes the KaldorDevice around each client and the vector's
            // storage.
            state.counters["heapPerProductionClient"] = double(mallinfo2().uordblks - beforeClients) / 16;
        }
        kaldor::setHttpClientFactory(previous);
        korvtest::gManagerWire = nullptr;
    }
}
// One iteration is enough: the results are the two counters, and the printed time is mostly
// set-up.
BENCHMARK(BM_KaldorMemoryPerGateway)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
