// RDM file transfer in one process: E137_4::Client uploading and downloading through the device-side
// responder of a simulated device (request building, responder, FTC handlers, CRCs, answer decoding),
// without transport. The target is at most 50 ms of CPU per 1 MiB transferred.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmFileTransferClient.h"
#include "rdm/RdmFileTransferExchange.h"

namespace {

const RdmUid kServer{0x7FF7, 0x10};
const RdmUid kDevice{0x7FF7, 0x20};
constexpr size_t kFileSize = 1024 * 1024;

// Repeatable pseudo-random bytes from a linear congruential generator with a fixed seed, relying
// on unsigned wrap-around. The top byte is used because the low bits of such a generator repeat
// after short periods. The first step gives x = 1015568748, whose top byte is 60.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 1;
    for (auto& b : data) {
        x = x * 1664525 + 1013904223;
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// A simulated device that keeps what was committed and offers it for download.
struct Device {
    // The manager is built from store and time, so both have to be declared before it; members are
    // initialised in this order and destroyed in reverse.
    NXManualSystemTime time{0, 1};
    RdmDeviceInfoManager store{8};
    RdmControllerManager manager{store, time};
    std::vector<uint8_t> stored;

    // The callbacks capture this, so a Device must stay where it was built: a copy or move would
    // leave them pointing at the old object.
    Device() {
        store.getLocalDevice().uid = kDevice;
        auto& callbacks = store.getLocalDevice().callbacks;
        callbacks.commitUpload = [this](uint8_t, std::span<const uint8_t> data, uint16_t) {
            // Copies the bytes out of the span and replaces the previous upload, so stored holds
            // only the latest commit.
            stored.assign(data.begin(), data.end());
            E137_4::CommitResult result;
            result.success = true;
            return result;
        };
        callbacks.readDownload = [this](uint8_t, std::vector<uint8_t>& out) {
            out = stored;
            return true;
        };
    }
    // The client talks to this object's manager, so the Device has to be declared before the
    // client and outlive it.
    E137_4::Client client() {
        return E137_4::Client(E137_4::responderExchange(manager.responder(), kServer, kDevice),
                              E137_4::Client::defaultSleep, E137_4::ClientLimits{});
    }
};

void BM_FtcUpload1MiB(benchmark::State& state) {
    Device device;
    auto client = device.client();
    const auto file = pattern(kFileSize);
    for (auto _ : state) {
        const auto result = client.upload(1, file);
        benchmark::DoNotOptimize(result);
    }
    // Compared once, after the timed loop; it covers the last upload, as each commit replaces the
    // one before.
    if (device.stored != file)
        state.SkipWithError("upload corrupted");
    // Widened before multiplying: 2048 iterations of 1 MiB already pass the 32-bit signed range.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_FtcUpload1MiB)->Unit(benchmark::kMillisecond);

void BM_FtcDownload1MiB(benchmark::State& state) {
    Device device;
    // Seeded directly, so the download is measured without an upload before it.
    device.stored = pattern(kFileSize);
    auto client = device.client();
    for (auto _ : state) {
        const auto data = client.download(1, {});
        if (data.size() != kFileSize)
            state.SkipWithError("download short");
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_FtcDownload1MiB)->Unit(benchmark::kMillisecond);

// The checksum alone over the same amount of data, to show how much of a transfer's time it can
// account for.
void BM_FtcCrc16_1MiB(benchmark::State& state) {
    const auto data = pattern(kFileSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(E137_4::crc16(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_FtcCrc16_1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
