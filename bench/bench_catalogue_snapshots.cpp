// One refresh of the device catalogue: snapshot extraction of 500 unified devices (the time the tick lock
// is held), the gateway section of a gateway with 100 cues, and the application of 500 snapshots to
// client devices.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/KaldorDataExtraction.h"
#include "catalogue/UIDeviceFactory.h"
#include "devicemodel/UnifiedDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "rdm/RdmDevice.h"
#include "rest/UIDevice.h"

namespace {

// A fixture with labels, 20 personalities, 46 slots and 10 sensors.
RdmDevice fixture(uint32_t n) {
    // The number n sets the low part of the UID and the end of the device label. The rig passes 50
    // to 499, so no two fixtures share either.
    RdmDevice r(RdmUid(0x7FF7, n));
    r.deviceModelId = 4660;
    r.productCategory = 0x0101;
    r.deviceModelDescription = makeRdmLabel("Wash 7 LED moving head, zoom");
    r.deviceLabel = makeRdmLabel("Truss 2 stage left wash " + std::to_string(n));
    r.softwareVersionLabel = makeRdmLabel("4.2.17");
    r.dmxStartAddress = 101;
    r.dmxFootprint = 46;
    r.personalityCount = 20;
    for (uint8_t i = 0; i < 20; ++i)
        r.personalities.getOrInsert(i) = PersonalityDetails{makeRdmLabel("Mode " + std::to_string(i + 1)), uint16_t(10 + i)};
    // Sized before the indexed writes below, which cover all 46 entries.
    r.slots.resize(46);
    for (uint16_t i = 0; i < 46; ++i)
        r.slots[i] = SlotDetails{i, 0, uint16_t(0x0200 + i), makeRdmLabel("Slot " + std::to_string(i)), uint8_t(i)};
    r.slotCount = 46;
    r.sensorCount = 10;
    for (uint8_t s = 0; s < 10; ++s) {
        SensorDefinition d;
        d.type = s;
        d.unit = 1;
        std::snprintf(d.description.data(), d.description.size(), "Sensor %u", s);
        d.presentValue = 42;
        d.definitionValid = d.valueValid = true;
        r.sensors.insert(s, d);
    }
    r.state = 1;
    r.lastSeen = 1;
    return r;
}

// 50 Art-Net nodes with 9 fixtures each behind them, plus 50 more fixtures: 500 unified devices.
struct Rig {
    // The rig owns the records, and the unified devices are given plain pointers to them. Holding
    // each record by unique_ptr keeps its address fixed while the vectors grow.
    std::vector<std::unique_ptr<ArtNetRemoteDeviceInfo>> nodes;
    std::vector<std::unique_ptr<RdmDevice>> fixtures;
    // Declared last and therefore destroyed first, so the devices are gone before the records they
    // were given pointers to.
    std::vector<std::unique_ptr<UnifiedDevice>> devices;

    // Indices 0 to 49 become Art-Net nodes and 50 to 499 RDM fixtures, which makes 450 fixtures.
    // Every device receives exactly one record, and no parent or child links are set up here.
    Rig() {
        for (uint32_t i = 0; i < 500; ++i) {
            auto device = std::make_unique<UnifiedDevice>();
            if (i < 50) {
                auto node = std::make_unique<ArtNetRemoteDeviceInfo>();
                node->info.setLongNameText("Node " + std::to_string(i));
                node->info.networkIp = IPv4::fromOctets(10, 0, 1, uint8_t(i + 1));
                node->info.macAddress = MacAddress(0x02, 0, 0, 0, 1, uint8_t(i));
                node->state = 1;
                node->lastSeen = 1;
                device->setIpId(node->info.networkIp);
                // The plain pointer is taken before the record is moved into the vector, because
                // the move leaves the local unique_ptr null.
                device->addDevice(UnifiedDevice::ARTNET, node.get());
                nodes.push_back(std::move(node));
            } else {
                auto rdm = std::make_unique<RdmDevice>(fixture(i));
                device->addDevice(UnifiedDevice::RDM, rdm.get());
                fixtures.push_back(std::move(rdm));
            }
            devices.push_back(std::move(device));
        }
    }
};

// One iteration extracts every device once. Each snapshot is a temporary that is destroyed
// straight away, so its release is timed too and no snapshots pile up.
void BM_ExtractSnapshots500(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        for (const auto& device : rig.devices)
            benchmark::DoNotOptimize(UIDeviceFactory::extractSnapshot(*device));
    }
}
BENCHMARK(BM_ExtractSnapshots500)->Unit(benchmark::kMillisecond);

// Settings, ports, cues and presets are default-constructed entries, so the figure reflects the
// number of entries rather than long names. The gateway is filled once and then only handed to the
// extraction.
void BM_GatewayWith100Cues(benchmark::State& state) {
    kaldor::KaldorDeviceInfo gateway;
    gateway.state = 1;
    gateway.macAddress = "02:00:00:00:00:01";
    gateway.settings.emplace();
    gateway.dmxPorts = std::vector<kaldor::DmxPort>(8);
    gateway.cues = std::vector<kaldor::Cue>(100);
    gateway.presets = std::vector<kaldor::KaldorPreset>(16);
    for (auto _ : state)
        benchmark::DoNotOptimize(extractKaldorData(gateway, nullptr, "gw"));
}
BENCHMARK(BM_GatewayWith100Cues)->Unit(benchmark::kMicrosecond);

// Extraction happens before the timed loop, so only the writing is measured. The devices are kept
// between iterations: the first pass fills blank ones, and later passes write the same values over
// filled ones.
void BM_ApplySnapshots500(benchmark::State& state) {
    Rig rig;
    std::vector<UIDeviceSnapshot> snapshots;
    for (const auto& device : rig.devices)
        snapshots.push_back(UIDeviceFactory::extractSnapshot(*device));
    // Device i always receives snapshot i, so a device that took a node's data never gets a
    // fixture's. Both vectors must keep the same length and order.
    std::vector<UIDevice> devices;
    for (size_t i = 0; i < snapshots.size(); ++i)
        devices.emplace_back("device-" + std::to_string(i));
    for (auto _ : state) {
        for (size_t i = 0; i < snapshots.size(); ++i)
            UIDeviceFactory::applySnapshot(devices[i], snapshots[i]);
        // Nothing reads the devices afterwards. The barrier makes the compiler treat their memory
        // as observed, so the writes have to be carried out in each pass.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplySnapshots500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
