// The simulated device: an ArtRdm GET through rdmCommandReceived (items/s), one tick pass of the default
// device (10 fixtures with 2 sensors each), and the heap taken by one initialised device.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetTypes.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXUdpSocket.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "BenchSimulatorHost.h"

namespace {

using benchsim::Host;

// Builds an RDM GET without parameter data: 24 bytes from start code to data length, then a
// two-byte checksum. The result is 25 bytes, as the start code is left off.
std::vector<uint8_t> getRequest(RdmUid destination, uint16_t pid) {
    std::vector<uint8_t> m(26);
    m[0] = 0xCC;
    m[1] = 0x01;
    // The message length counts the start code but not the checksum, so the vector is two bytes
    // longer than this value.
    m[2] = 24;
    const auto wire = destination.toWire();
    std::copy(wire.begin(), wire.end(), m.begin() + 3);
    m[9] = 0x4A;
    m[10] = 0x4B;
    m[14] = 1;
    m[16] = 1;
    m[20] = 0x20;
    m[21] = uint8_t(pid >> 8);
    m[22] = uint8_t(pid);
    // Must run after the fields are set. The sum includes the 0xCC start code although that byte
    // is dropped on return. It is stored high byte first: 0x0312 becomes 0x03, 0x12.
    unsigned sum = 0;
    for (size_t i = 0; i < 24; ++i) sum += m[i];
    m[24] = uint8_t(sum >> 8);
    m[25] = uint8_t(sum);
    return std::vector<uint8_t>(m.begin() + 1, m.end());  // as ArtRdm carries it
}

void BM_ArtRdmGetThroughRdmCommandReceived(benchmark::State& state) {
    Host host;
    auto app = host.makeDevice();
    const auto request = getRequest(app->fixtures()[1]->deviceInfo.getLocalDevice().uid, 0x0060);  // DEVICE_INFO
    ResponderArtNetDeviceInfoManager& node = *app->artNetInfoManager();
    size_t n = 0;
    for (auto _ : state) {
        node.rdmCommandReceived(request, IPv4::fromOctets(10, 0, 0, 5), artnet::makeUniverseAddress(0, 0), nullptr);
        // Ticks on request 64, 128 and so on, so queued replies do not grow with the iteration
        // count. The tick is inside the timed loop, so its cost is spread over 64 requests.
        if (++n % 64 == 0) app->tickOnce();  // the node's send pass empties its queue
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ArtRdmGetThroughRdmCommandReceived);

// range(0) 1: with an idle Sig-Net node (open mode: no key files), whose tick adds to the pass.
void BM_TickPassTenFixturesTwoSensors(benchmark::State& state) {
    Host host;
    // Edits the configuration before the device is made from it. With argument 0 the document
    // stays as it was.
    auto app = host.makeDevice([&](nlohmann::json& document) {
        if (state.range(0)) document["protocols"]["signet"] = {{"enabled", true}, {"security_mode", "open"}};
    });
    size_t sensors = 0;
    for (const auto& fixture : app->fixtures()) sensors += fixture->deviceInfo.getLocalDevice().sensors.size();
    for (auto _ : state) {
        // The device runs on the host's manual clock, so each pass sees exactly 1 ms go by,
        // whatever the real duration.
        host.time.advance(std::chrono::milliseconds(1));
        app->tickOnce();
    }
    state.counters["fixtures"] = double(app->fixtures().size());
    state.counters["fixture_sensors"] = double(sensors);
}
BENCHMARK(BM_TickPassTenFixturesTwoSensors)->Arg(0)->Arg(1);

void BM_MemoryPerDevice(benchmark::State& state) {
    Host host;
    double bytes = 0;
    for (auto _ : state) {
        // uordblks counts bytes in live allocations, so the difference is what the device still
        // holds after set-up, not what it used briefly on the way.
        const size_t before = mallinfo2().uordblks;
        auto app = host.makeDevice();
        const size_t after = mallinfo2().uordblks;
        bytes = double(after - before);
        benchmark::DoNotOptimize(app.get());
        state.PauseTiming();
        // The device is destroyed first, then the sockets the factory has collected, so the next
        // pass starts with an empty list. Both happen while timing is paused.
        app.reset();
        host.factory.sockets.clear();
        state.ResumeTiming();
    }
    // Reports the last of the five passes, not an average.
    state.counters["bytes_per_device"] = bytes;
}
BENCHMARK(BM_MemoryPerDevice)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
