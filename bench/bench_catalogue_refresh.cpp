// One network refresh over 500 devices (50 Art-Net nodes with 9 RDM fixtures each behind one port): the
// network updater's pass, the controller device's stamp and the port and chain resolvers, in the steady
// state (every device known). The same at 1,000 devices: 100 nodes with 9 fixtures each; 1,000 nodes
// without RDM fixtures (every device republished without an RDM UID); 900 nodes and 100 gateways with
// their cue lists; and 250 and 2,000 devices (25 and 200 nodes with 9 fixtures each), to show how a pass
// grows with the rig. "tickLockMs" is the part of a pass spent holding the tick lock (the
// updater's extraction and the resolver's copies of the IP index). BM_RefreshPassAnswering is the
// 250-device rig with a few fixtures answering between passes (their last-seen time moves), as idle RDM
// responders do under the pollers: 14 a second at 250 responders. "extracted" counts the devices the last
// pass extracted (the others kept their snapshot), "rewritten" the devices it wrote from their snapshot
// (the others, unchanged, were published again with the pass's times only). BM_RefreshPassOneNode is the
// rig of an idle server beside one OLA node: one Art-Net node with 250 RDM responders behind its port,
// each a dimmer with the labels, personality and lists such a responder reports, last seen at set-up
// (as by the first poll), unchanged between passes but for the time; "updaterMs" is the part of a pass
// spent in the updater's pass (processUnifiedDevices).
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/DevicePortResolver.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "catalogue/RdmChainResolver.h"
#include "catalogue/UIDeviceFactory.h"
#include "catalogue/UIDeviceRegistry.h"
#include "catalogue/UINetworkUpdater.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "rdm/RdmDevice.h"
#include "rest/UIDevice.h"
#include "support/NullNetworkManagers.h"

namespace {

using Clock = std::chrono::steady_clock;  // measurement only

struct NullActivity : IDeviceActivityLogger {
    void log(DeviceActivityEvent) override { ++events; }
    size_t events = 0;
};

// Marks when a tick-lock section starts: the unified device manager is asked for right after the lock
// is taken, and the registry is first used after it is released.
struct TimedManagers : NullNetworkManagers {
    UnifiedDeviceManager devices{5000};
    std::optional<Clock::time_point> lockedAt;
    Clock::duration held{};
    UnifiedDeviceManager* unifiedDeviceManager() override {
        if (!lockedAt) lockedAt = Clock::now();
        return &devices;
    }
    void released() {
        if (lockedAt) {
            held += Clock::now() - *lockedAt;
            lockedAt.reset();
        }
    }
};

// The registry, closing a tick-lock section at its first use.
struct TimedRegistry : IDeviceRegistry {
    explicit TimedRegistry(TimedManagers& m) : managers(m) {}
    TimedManagers& managers;
    UIDeviceRegistry inner;
    bool containsDevice(const std::string& id) const override { return touch().containsDevice(id); }
    DevicePtr getDevice(const std::string& id) const override { return touch().getDevice(id); }
    std::optional<std::string> findDeviceByRdmUid(const std::string& uid) const override { return touch().findDeviceByRdmUid(uid); }
    std::vector<DevicePtr> getAllDevices() const override { return touch().getAllDevices(); }
    std::vector<UIDevice> getDisconnectedDevices() const override { return touch().getDisconnectedDevices(); }
    size_t deviceCount() const override { return touch().deviceCount(); }
    void addDevice(DevicePtr device) override { touch().addDevice(std::move(device)); }
    void removeDevice(const std::string& id) override { touch().removeDevice(id); }
    void invalidateCachedDeviceData(const std::string& id, DeviceCacheInvalidation how) override {
        touch().invalidateCachedDeviceData(id, how);
    }
    void clearAll() override { touch().clearAll(); }
    void startDiscovery() override { touch().startDiscovery(); }
    bool isFirstDiscovery(const std::string& id) const override { return touch().isFirstDiscovery(id); }
    std::vector<std::string> getNewlyDiscoveredIds() const override { return touch().getNewlyDiscoveredIds(); }
    bool replaceDevice(DevicePtr device) override { return touch().replaceDevice(std::move(device)); }
    bool replaceDeviceIfCurrent(const DevicePtr& expected, DevicePtr device) override {
        return touch().replaceDeviceIfCurrent(expected, std::move(device));
    }

    UIDeviceRegistry& touch() const {
        managers.released();
        return const_cast<UIDeviceRegistry&>(inner);
    }
};

UUIDv4 uuid(uint32_t n) {
    UUIDv4 u{};
    u[0] = 0x42;
    u[12] = uint8_t(n >> 24);
    u[13] = uint8_t(n >> 16);
    u[14] = uint8_t(n >> 8);
    u[15] = uint8_t(n);
    return u;
}

struct Rig {
    TimedManagers managers;
    TimedRegistry registry{managers};
    NullActivity activity;
    UINetworkUpdater::StableIdIndex index;
    RdmChainResolver chains{registry, activity};
    DevicePortResolver ports{managers, registry, chains};
    UINetworkUpdater updater{managers, registry, activity, "controller", index, {}};
    std::deque<ArtNetRemoteDeviceInfo> nodes;
    std::deque<RdmDevice> fixtures;
    std::deque<kaldor::KaldorDeviceInfo> gateways;
    Clock::duration inUpdater{};  // in the updater's pass (processUnifiedDevices)

    // `dimmers`: the fixtures carry what an OLA dummy dimmer reports (labels, personality, lists), and
    // every record was last seen now rather than at the clock's start.
    explicit Rig(uint32_t nodeCount = 50, uint32_t fixturesPerNode = 9, uint32_t gatewayCount = 0, bool dimmers = false) {
        // As in the server: a kept snapshot is not compared with a fresh extraction.
        updater.snapshotCache().setChecking(false);
        registry.addDevice(UIDeviceFactory::createController("controller"));
        UnifiedDeviceManager& model = managers.devices;
        for (uint32_t n = 0; n < nodeCount; ++n) {
            nodes.emplace_back();
            auto& node = nodes.back();
            node.info.setLongNameText("Node " + std::to_string(n));
            node.info.networkIp = nodeCount <= 250 ? IPv4::fromOctets(10, 0, 1, uint8_t(n + 1))
                                                   : IPv4::fromOctets(10, 0, uint8_t(1 + n / 250), uint8_t(1 + n % 250));
            node.info.networkMask = nodeCount <= 250 ? IPv4::fromOctets(255, 255, 255, 0) : IPv4::fromOctets(255, 255, 0, 0);
            node.info.macAddress = MacAddress(0x02, 0, 0, uint8_t(n >> 8), 1, uint8_t(n));
            node.state = 1;
            node.lastSeen = dimmers ? NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds() : 1;
            UnifiedDevice device(UnifiedDeviceId(uuid(n), node.info.networkIp, {}, {}));
            device.addDevice(UnifiedDevice::ARTNET, &node);
            model.addDevice(std::move(device));
            UnifiedDevice* stored = model.findDeviceByUuid(uuid(n));
            model.getRootDevice().addChild(uint16_t(n), stored);
            for (uint32_t f = 0; f < fixturesPerNode; ++f) {
                const uint32_t id = 100'000 + n * fixturesPerNode + f;
                fixtures.emplace_back(RdmUid(0x7FF7, id));
                fixtures.back().deviceLabel = makeRdmLabel("Fixture " + std::to_string(id));
                fixtures.back().dmxStartAddress = uint16_t(1 + f * 20);
                fixtures.back().state = 1;
                fixtures.back().lastSeen = 1;
                if (dimmers) makeDimmer(fixtures.back(), f);
                UnifiedDevice fixture(UnifiedDeviceId(uuid(id), {}, RdmUid(0x7FF7, id), {}));
                fixture.addDevice(UnifiedDevice::RDM, &fixtures.back());
                model.addDevice(std::move(fixture));
                stored->addChild(0, model.findDeviceByUuid(uuid(id)));
            }
        }
        // Gateways with their settings and a full cue list, each a device of its own.
        for (uint32_t g = 0; g < gatewayCount; ++g) {
            gateways.emplace_back();
            auto& gateway = gateways.back();
            gateway.ip = IPv4::fromOctets(10, 1, uint8_t(g / 250), uint8_t(1 + g % 250));
            gateway.deviceType = "KALDOR TQ10";
            gateway.state = 1;
            gateway.lastSeen = 1;
            kaldor::DeviceSettings settings;
            settings.deviceName = "Gateway " + std::to_string(g);
            settings.deviceType = gateway.deviceType;
            gateway.settings = settings;
            std::vector<kaldor::Cue> cues(64);
            for (std::size_t c = 0; c < cues.size(); ++c) {
                cues[c].index = uint16_t(c + 1);
                cues[c].name = "Cue " + std::to_string(c + 1);
            }
            gateway.cues = std::move(cues);
            const uint32_t id = 900'000 + g;
            UnifiedDevice device(UnifiedDeviceId(uuid(id), gateway.ip, {}, {}));
            device.addDevice(UnifiedDevice::KALDOR, &gateway);
            model.addDevice(std::move(device));
            model.getRootDevice().addChild(uint16_t(nodeCount + g), model.findDeviceByUuid(uuid(id)));
        }
    }

    static void makeDimmer(RdmDevice& r, uint32_t n) {
        r.deviceModelId = 0x0006;
        r.productCategory = 0x0509;  // dimmer, incandescent
        r.manufacturerLabel = makeRdmLabel("Open Lighting Project");
        r.deviceModelDescription = makeRdmLabel("Dummy Dimmer");
        r.softwareVersionLabel = makeRdmLabel("Dummy Software Version");
        r.softwareVersionId = 1;
        r.dmxStartAddress = uint16_t(1 + n);
        r.dmxFootprint = 1;
        r.personalityCount = 1;
        r.currentPersonality = 1;
        r.personalities.getOrInsert(0) = PersonalityDetails{makeRdmLabel("Dimmer"), 1};
        r.subDeviceCount = 4;
        r.productDetailIds = {0x0001, 0x0400};
        r.languageCapabilities = {{'e', 'n'}};
        r.lastSeen = NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
    }

    void refresh() {
        registry.startDiscovery();
        const Clock::time_point start = Clock::now();
        updater.processUnifiedDevices();
        inUpdater += Clock::now() - start;
        if (auto controller = registry.getDevice("controller")) {
            auto stamped = std::make_shared<UIDevice>(*controller);
            UIDeviceFactory::updateDiscoveryDetails(*stamped, updater.getLastRefreshStartTime());
            registry.replaceDevice(stamped);
        }
        managers.released();
        ports.updateControllerPorts(registry.getDevice("controller"));
        ports.updateDevicesPorts();
        managers.released();
    }
};

void BM_RefreshPass500(benchmark::State& state) {
    Rig rig;
    rig.refresh();  // first discovery
    rig.refresh();
    rig.managers.held = {};
    for (auto _ : state) rig.refresh();
    state.counters["devices"] = double(rig.registry.deviceCount());
    state.counters["tickLockMs"] =
        std::chrono::duration<double, std::milli>(rig.managers.held).count() / double(state.iterations());
}
BENCHMARK(BM_RefreshPass500)->Unit(benchmark::kMillisecond);

// Sized rigs: nodes, fixtures per node, gateways (64 cues each).
void BM_RefreshPassSized(benchmark::State& state) {
    Rig rig(uint32_t(state.range(0)), uint32_t(state.range(1)), uint32_t(state.range(2)));
    rig.refresh();  // first discovery
    rig.refresh();
    rig.managers.held = {};
    for (auto _ : state) rig.refresh();
    state.counters["devices"] = double(rig.registry.deviceCount());
    state.counters["tickLockMs"] =
        std::chrono::duration<double, std::milli>(rig.managers.held).count() / double(state.iterations());
    state.counters["extracted"] = double(rig.updater.snapshotCache().lastPass().extracted);
    state.counters["rewritten"] = double(rig.updater.lastPassApplied().applied);
}
BENCHMARK(BM_RefreshPassSized)->Args({25, 9, 0})->Args({100, 9, 0})->Args({200, 9, 0})->Args({1000, 0, 0})->Args({900, 0, 100})->Unit(benchmark::kMillisecond);

// Nodes, fixtures per node, fixtures that answer before each pass (in turn).
void BM_RefreshPassAnswering(benchmark::State& state) {
    Rig rig(uint32_t(state.range(0)), uint32_t(state.range(1)));
    rig.refresh();  // first discovery
    rig.refresh();
    rig.managers.held = {};
    const auto answering = size_t(state.range(2));
    size_t next = 0;
    for (auto _ : state) {
        const int64_t now = NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
        for (size_t i = 0; i < answering && !rig.fixtures.empty(); ++i, ++next)
            rig.fixtures[next % rig.fixtures.size()].markAnswering(now);
        rig.refresh();
    }
    state.counters["devices"] = double(rig.registry.deviceCount());
    state.counters["tickLockMs"] =
        std::chrono::duration<double, std::milli>(rig.managers.held).count() / double(state.iterations());
    state.counters["extracted"] = double(rig.updater.snapshotCache().lastPass().extracted);
    state.counters["rewritten"] = double(rig.updater.lastPassApplied().applied);
}
BENCHMARK(BM_RefreshPassAnswering)->Args({25, 9, 14})->Unit(benchmark::kMillisecond);

// One node with 250 dimmers behind it, nothing changing but the time; the argument 0 compares every
// device in every pass (as a cache that follows no change stamps).
void BM_RefreshPassOneNode(benchmark::State& state) {
    Rig rig(1, 250, 0, true);
    rig.updater.snapshotCache().setFollowingStamps(state.range(0) != 0);
    rig.refresh();  // first discovery
    rig.refresh();
    rig.managers.held = {};
    rig.inUpdater = {};
    for (auto _ : state) rig.refresh();
    state.counters["devices"] = double(rig.registry.deviceCount());
    state.counters["updaterMs"] =
        std::chrono::duration<double, std::milli>(rig.inUpdater).count() / double(state.iterations());
    state.counters["tickLockMs"] =
        std::chrono::duration<double, std::milli>(rig.managers.held).count() / double(state.iterations());
    state.counters["extracted"] = double(rig.updater.snapshotCache().lastPass().extracted);
    state.counters["rewritten"] = double(rig.updater.lastPassApplied().applied);
}
BENCHMARK(BM_RefreshPassOneNode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FirstDiscovery500(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>();
        state.ResumeTiming();
        rig->refresh();
        state.PauseTiming();
        rig.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstDiscovery500)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
