// Page parse times: the DMX ports page (target <= 100 us), the settings page and a full cue list.
#include <benchmark/benchmark.h>

#include <string>

#include "kaldor/KaldorJsonParser.h"

namespace {

// Times KaldorJsonParser on page texts built in memory, so neither files nor the network are in
// the figures. Each benchmark prepares its text before the loop and times only the parse, with
// DoNotOptimize keeping the otherwise unused result from being optimised away. The ports and cue
// benchmarks take their element count from Arg; the settings page is fixed.
std::string portElement(int i) {
    return R"({"ptLabel":"Port )" + std::to_string(i) + R"(","ptUniverse":)" + std::to_string(i) +
           R"(,"ptMode":2,"ptSendValue":255,"ptCueResend":1,"ptProtocol":0,"ptFramerate":6,"ptRDM":1,"ptMergeMode":1,)"
           R"("ptMergeUniverse":2,"ptResendUniverse":3,"ptResendProtocol":2,"ptClonePort":0,"ptPriority":100,)"
           R"("ptSignallossAct":0,"ptRangeFrom":1,"ptRangeTo":512,"ptOffsetAddr":1,"ptSource":0,"ptEmergencyMode":0,)"
           R"("ptEmergencyLevel":255})";
}

// Elements are numbered from 1 and a comma precedes each but the first, so 2 gives "Port 1" and
// "Port 2", and 0 gives an empty data array.
std::string dmxPortsPage(int ports) {
    std::string body = R"({"code":200,"data":[)";
    for (int i = 0; i < ports; ++i)
        body += (i ? "," : "") + portElement(i + 1);
    return body + "]}";
}

void BM_ParseDmxPorts(benchmark::State& state) {
    const std::string body = dmxPortsPage(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The result lives for one pass, so freeing it is part of the measured time.
        auto ports = kaldor::KaldorJsonParser::parseDmxPorts(body);
        benchmark::DoNotOptimize(ports);
    }
    state.SetLabel(std::to_string(body.size()) + " bytes");
}
BENCHMARK(BM_ParseDmxPorts)->Arg(4)->Arg(10)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_ParseSettings(benchmark::State& state) {
    const std::string body =
        R"({"code":200,"data":{"DeviceName":"FOH Rack A","DeviceType":"KALDOR TQ10","DeviceID":12,"DisplayTimeout":3,)"
        R"("DisplayBrightness":8,"LEDBrightness":4,"HomeScreenMode":2,"GlobalRDMmode":0,"PINMode":1,"PinNum":4711,)"
        R"("UniverseMode":0,"ArtNetSyncMaster":1,"sACNSyncMaster":0,"signallossmode":1,"signallossHoldtime":3,)"
        R"("signallossCueNUM":7,"signallossfadetime":10,"startupmode":2,"startupCueNUM":4}})";
    for (auto _ : state) {
        auto settings = kaldor::KaldorJsonParser::parseSettings(body);
        benchmark::DoNotOptimize(settings);
    }
}
BENCHMARK(BM_ParseSettings)->Unit(benchmark::kMicrosecond);

void BM_ParseCues(benchmark::State& state) {
    std::string body = R"({"code":200,"data":[)";
    // The separator is wrapped in std::string because two character literals cannot be joined with
    // +.
    for (int i = 0; i < state.range(0); ++i)
        body += std::string(i ? "," : "") + R"({"name":"Cue )" + std::to_string(i) +
                R"(","fadeTime":30,"holdTime":10,"linkCue":0,"dmxdata":0})";
    body += "]}";
    for (auto _ : state) {
        auto cues = kaldor::KaldorJsonParser::parseCues(body);
        benchmark::DoNotOptimize(cues);
    }
}
BENCHMARK(BM_ParseCues)->Arg(64)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
