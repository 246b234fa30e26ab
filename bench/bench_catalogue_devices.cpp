// The client device path of one refresh: RDM extraction of a well-equipped fixture, a copy of the
// resulting client device (what every published change costs) with its memory, and the summary JSON of
// 1,000 such devices (what the live publisher builds on).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <malloc.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "catalogue/RdmDataExtraction.h"
#include "rdm/RdmDevice.h"
#include "rest/UIDevice.h"

namespace {

// 46 slots, 10 sensors, 20 personalities, 2 interfaces, every label filled.
RdmDevice fixture() {
    RdmDevice r(RdmUid(0x7FF7, 0x1234));
    r.deviceModelId = 4660;
    r.productCategory = 0x0101;
    r.deviceModelDescription = makeRdmLabel("Wash 7 LED moving head, zoom");
    // This text is exactly 32 characters long, the most an RDM label carries.
    r.deviceLabel = makeRdmLabel("Truss 2 stage left wash number 7");
    r.softwareVersionLabel = makeRdmLabel("4.2.17 build 2026-11-30");
    r.bootSoftwareVersionLabel = makeRdmLabel("boot 1.0.9");
    r.productDetailIds = {0x0401, 0x0900, 0x0101};
    r.languageCapabilities = {{'e', 'n'}, {'d', 'e'}, {'f', 'r'}};
    r.dmxStartAddress = 101;
    r.dmxFootprint = 46;
    r.personalityCount = 20;
    r.currentPersonality = 3;
    // The keys start at 0 while RDM numbers personalities from 1: key 2 holds "Personality mode
    // 3", which is the one currentPersonality selects.
    for (uint8_t i = 0; i < 20; ++i)
        r.personalities.getOrInsert(i) = PersonalityDetails{makeRdmLabel("Personality mode " + std::to_string(i + 1)),
                                                            uint16_t(10 + i)};
    // The loop below assigns by index, so the vector needs its full size first. The 46 here must
    // stay equal to dmxFootprint and slotCount.
    r.slots.resize(46);
    for (uint16_t i = 0; i < 46; ++i)
        r.slots[i] = SlotDetails{i, 0, uint16_t(0x0200 + i), makeRdmLabel("Slot description " + std::to_string(i)),
                                 uint8_t(i)};
    r.slotCount = 46;
    r.sensorCount = 10;
    for (uint8_t n = 0; n < 10; ++n) {
        SensorDefinition s;
        s.type = n;
        s.unit = 1;
        // Even sensors get prefix 0 and odd ones 3, so the list does not consist of identical
        // definitions.
        s.prefix = n % 2 ? 3 : 0;
        s.rangeMin = -40;
        s.rangeMax = 150;
        s.normalMin = 0;
        s.normalMax = 80;
        s.recordedValueSupport = 3;
        // Written straight into the fixed array. The size argument makes snprintf cut a longer
        // text and still terminate it; with n from 0 to 9 the text is 27 characters.
        std::snprintf(s.description.data(), s.description.size(), "Sensor number %u of the head", n);
        s.presentValue = 42;
        s.definitionValid = s.valueValid = true;
        r.sensors.insert(n, s);
    }
    for (uint32_t id : {1u, 2u}) {
        E137_2::Interface i;
        i.id = id;
        i.hardwareType = 1;
        std::snprintf(i.label.data(), i.label.size(), "eth%u", id);
        i.macAddress = {0x02, 0, 0, 0, 0, uint8_t(id)};
        i.dhcp = 1;
        i.prefixLength = 24;
        i.address = 0x0A000000u + id;
        i.defaultRoute = 0x0A0000FEu;
        r.interfaces.insert(id, i);
    }
    r.deviceHours = 1200;
    r.lampHours = 800;
    return r;
}

// The RDM section written into a client device, as the snapshot application does for a fixture.
UIDevice clientDevice(const std::string& id, const ProtocolData& d) {
    // Precondition: every field dereferenced below holds a value, since none is tested first. The
    // callers here meet it by extracting from fixture(), so a field removed there can leave an
    // empty one to be read here.
    UIDevice u(id);
    // The UID of fixture() in text form, with 0x1234 padded to eight hex digits. It is a literal
    // and has to be changed together with the UID there.
    u.stableId = "rdm:7FF7:00001234";
    u.setRdmUid(*d.rdmUid);
    u.setRdmDeviceLabel(*d.rdmDeviceLabel);
    // The RDM device label is used twice, as the label itself and as the name of the device.
    u.setDeviceName(*d.rdmDeviceLabel);
    u.setManufacturerLabel(*d.manufacturerLabel);
    u.setModelDescription(*d.modelDescription);
    u.setModelId(*d.modelId);
    u.setSoftwareLabel(*d.softwareLabel);
    u.setBootSoftwareVersion(*d.bootSoftwareVersion);
    u.setProductCategory(*d.productCategory);
    u.setProductDetails(*d.productDetails);
    u.setAvailableLanguages(*d.availableLanguages);
    u.setDmxAddress(*d.dmxAddress);
    u.setDmxFootprint(*d.dmxFootprint);
    u.setDmxPersonalityIndex(*d.dmxPersonalityIndex);
    u.setDmxPersonalityLabel(*d.dmxPersonalityLabel);
    u.setDmxPersonalityCount(*d.dmxPersonalityCount);
    u.setDmxPersonalities(*d.dmxPersonalities);
    u.setSlots(*d.slots);
    u.setSensors(*d.sensors);
    u.setSensorCount(*d.sensorCount);
    u.setNetworkInterfaces(*d.networkInterfaces);
    u.setPrimaryInterfaceId(static_cast<int32_t>(*d.primaryInterfaceId));
    u.setIpAddress(*d.ipAddress);
    u.setSubnetMask(*d.subnetMask);
    u.setMacAddress(*d.macAddress);
    u.setIpConfig(*d.ipConfig);
    u.setNodeType(*d.nodeType);
    u.setConnectionStatus("connected");
    u.setLastSeen("2026-12-17T10:00:00Z");
    u.setLastPolled("2026-12-17T10:00:00Z");
    return u;
}

// The record is built once and is const, so every iteration extracts the same input. The result
// lives inside the loop body, so releasing its memory is timed along with the extraction.
void BM_ExtractRdmData(benchmark::State& state) {
    const RdmDevice record = fixture();
    for (auto _ : state) {
        ProtocolData data = extractRdmData(record, false);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_ExtractRdmData);

// The source device is complete before the first heap reading, so its own memory is not part of
// copy_bytes.
void BM_CopyUIDevice(benchmark::State& state) {
    const UIDevice device = clientDevice("0a1b2c3d-0000-4000-8000-000000000001", extractRdmData(fixture(), false));
    // Heap in use (malloc's own chunk overhead included) before and after one copy is made.
    const size_t before = mallinfo2().uordblks;
    // The copy is made on the heap so that the reading covers the object itself as well as what
    // its members allocate. It has to stay alive until the second reading.
    auto measured = std::make_unique<UIDevice>(device);
    const size_t after = mallinfo2().uordblks;
    benchmark::DoNotOptimize(measured);
    // Both readings are unsigned, so the subtraction relies on the heap having grown between them.
    state.counters["copy_bytes"] = static_cast<double>(after - before);
    for (auto _ : state) {
        // Each iteration allocates one copy together with its reference counts and frees it again
        // at the end of the body; both are timed.
        auto copy = std::make_shared<UIDevice>(device);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyUIDevice);

void BM_SummaryJson1000(benchmark::State& state) {
    // One extraction serves all 1,000 devices. They differ only in their id, as clientDevice takes
    // everything else from this data or from literals.
    const ProtocolData data = extractRdmData(fixture(), false);
    std::vector<UIDevice> devices;
    devices.reserve(1000);
    for (int i = 0; i < 1000; ++i)
        devices.push_back(clientDevice("device-" + std::to_string(i), data));
    // With argument 0 only the JSON value is built and its element count is added; with argument 1
    // it is also serialised and the text length is added. The difference between the two runs is
    // the cost of dump().
    const bool dump = state.range(0) != 0;
    for (auto _ : state) {
        size_t total = 0;
        for (const UIDevice& d : devices) {
            nlohmann::json j = d.toSummaryJson();
            total += dump ? j.dump().size() : j.size();
        }
        // Using the total keeps the compiler from discarding the work of the loop.
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_SummaryJson1000)->Arg(0)->Arg(1)->ArgName("dump")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
