// Speed of the gateway state record that device records carry: a KaldorInfo of a gateway with 100
// cues (512 levels each), 4 DMX ports, 2 inputs, 2 output ports, 16 presets, 8 user presets and 16
// remote inputs, built from the gateway records by kaldor::toRest.
//
// Target: to_json + from_json of that KaldorInfo <= 2 ms. Also measured: writeJsonText (the direct
// text a device reply uses) and the conversion from the gateway records.
//
// The round trip builds and frees a tree of ~51,000 JSON numbers (~1 MB) per pass. The benchmark runs
// with the server's heap settings (tuneHeapForServer): with glibc's defaults the freed heap top goes
// back to the system each time and comes back through page faults, which costs more than the
// conversion itself; --default-heap measures that case.

#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchServerHeap.h"
#include "kaldor/KaldorRestConversion.h"
#include "rest/model/KaldorInfo.h"

namespace {

namespace model = org::openapitools::server::model;

struct GatewayState {
    kaldor::DeviceSettings settings;
    std::vector<kaldor::DmxPort> ports = std::vector<kaldor::DmxPort>(4);
    std::vector<kaldor::DmxInput> inputs = std::vector<kaldor::DmxInput>(2);
    kaldor::DmxMerge merge;
    kaldor::IpConfig ip{"10.0.1.20", "255.255.255.0", "10.0.1.1", false};
    std::vector<kaldor::Cue> cues;
    std::vector<kaldor::KaldorPreset> presets = std::vector<kaldor::KaldorPreset>(16);
    std::vector<kaldor::UserPreset> userPresets = std::vector<kaldor::UserPreset>(8);
    std::vector<kaldor::RemoteInput> remoteInputs = std::vector<kaldor::RemoteInput>(16);
    kaldor::RemoteInputSettings remoteInputSettings;
    kaldor::CueSettings cueSettings;
    kaldor::CueStatus cueStatus{"Preshow"};
    kaldor::OutputSource outputSource{0, 7};
    std::vector<kaldor::OutputPort> outputPorts = std::vector<kaldor::OutputPort>(2);
    kaldor::EmergencyCue emergencyCue;

    GatewayState() {
        settings.deviceName = "FOH Rack A";
        settings.deviceType = "KALDOR TQ10";
        settings.universeMode = 0;
        for (int i = 0; i < 100; ++i) {
            kaldor::Cue cue;
            cue.index = static_cast<std::uint16_t>(i + 1);
            cue.name = "Cue " + std::to_string(i + 1);
            for (std::size_t c = 0; c < cue.dmxData.size(); ++c)
                cue.dmxData[c] = static_cast<std::uint8_t>((c * 7 + static_cast<std::size_t>(i)) % 256);
            cues.push_back(cue);
        }
        for (std::size_t i = 0; i < presets.size(); ++i)
            presets[i].name = "Factory " + std::to_string(i);
        for (std::size_t i = 0; i < userPresets.size(); ++i)
            userPresets[i].name = "User " + std::to_string(i);
    }

    kaldor::GatewaySections sections() const {
        kaldor::GatewaySections s;
        s.settings = &settings;
        s.dmxPorts = &ports;
        s.dmxInputs = &inputs;
        s.dmxMerge = &merge;
        s.ipConfig = &ip;
        s.cues = &cues;
        s.presets = &presets;
        s.userPresets = &userPresets;
        s.remoteInputs = &remoteInputs;
        s.remoteInputSettings = &remoteInputSettings;
        s.cueSettings = &cueSettings;
        s.cueStatus = &cueStatus;
        s.outputSource = &outputSource;
        s.outputPorts = &outputPorts;
        s.emergencyCue = &emergencyCue;
        return s;
    }
};

const GatewayState& gateway() {
    static const GatewayState state;
    return state;
}

void BM_KaldorInfoToJsonFromJson(benchmark::State& state) {
    const model::KaldorInfo info = kaldor::toRest(gateway().sections());
    for (auto _ : state) {
        const nlohmann::json written = info;
        model::KaldorInfo back;
        from_json(written, back);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_KaldorInfoToJsonFromJson)->Unit(benchmark::kMicrosecond);

void BM_KaldorInfoWriteJsonText(benchmark::State& state) {
    const model::KaldorInfo info = kaldor::toRest(gateway().sections());
    std::string text;
    for (auto _ : state) {
        text.clear();
        writeJsonText(text, info);
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_KaldorInfoWriteJsonText)->Unit(benchmark::kMicrosecond);

void BM_KaldorInfoDump(benchmark::State& state) {
    const model::KaldorInfo info = kaldor::toRest(gateway().sections());
    for (auto _ : state) {
        const std::string text = nlohmann::json(info).dump();
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_KaldorInfoDump)->Unit(benchmark::kMicrosecond);

void BM_KaldorInfoFromGatewayRecords(benchmark::State& state) {
    const auto sections = gateway().sections();
    for (auto _ : state) {
        model::KaldorInfo info = kaldor::toRest(sections);
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_KaldorInfoFromGatewayRecords)->Unit(benchmark::kMicrosecond);

// The two halves of the round trip apart; together they cost more than the sum when glibc gives the
// freed tree back to the system after every pass (see the note at the top).
void BM_KaldorInfoToJsonOnly(benchmark::State& state) {
    const model::KaldorInfo info = kaldor::toRest(gateway().sections());
    for (auto _ : state) {
        const nlohmann::json written = info;
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_KaldorInfoToJsonOnly)->Unit(benchmark::kMicrosecond);
void BM_KaldorInfoFromJsonOnly(benchmark::State& state) {
    const nlohmann::json written = kaldor::toRest(gateway().sections());
    for (auto _ : state) {
        model::KaldorInfo back;
        from_json(written, back);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_KaldorInfoFromJsonOnly)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) { return bench::runWithServerHeap(argc, argv); }
