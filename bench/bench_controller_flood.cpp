// A flood of UIDs from one Art-Net node, against the shipped limits: the memory one RDM record holds
// (20,000 records in a store of their own), and a controller that hears one node list 20,000 UIDs in
// one ArtTodData sequence (100 datagrams of 200) and answer none of its requests, while a real node with
// one responder arrives 5 s later. Reported: the heap and the records, devices and pollers the flood
// holds, whether the real node was listed, the longest controller pass over twelve minutes of 10 ms
// passes, the ArtRdm requests sent to the flooder in the first two minutes (the per-node pacing bounds
// them while every UID has its first tries) and in minutes 10 to 12 (once the UIDs that never answer
// have backed off), and the bytes of log written. Each request leaves on both host links: datagrams
// are counted once per request.
//
// Goals: a record a few KB at most; one node holds a quarter of the tables; the longest pass stays
// within the watchdog's normal range (a few ms); a flooded UID that never answers costs one request
// in minutes 10 to 12 at most.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "BenchController.h"
#include "artnet/ArtNetTodManager.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/LogBackend.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace {

using namespace bench;

const IPv4 kFlooder = IPv4::fromOctets(10, 0, 1, 50);
const IPv4 kRealNode = IPv4::fromOctets(10, 0, 1, 60);
const RdmUid kRealUid(0x4C41, 0x100);
constexpr uint32_t kFloodUids = 20'000;

int64_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
}

int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

// Counts the ArtRdm datagrams sent to the flooder.
struct FloodSocket : korvtest::NullUdpSocket {
    static inline int64_t artRdmToFlooder = 0;
    bool sendPacket(IPv4 to, uint16_t, std::span<const uint8_t> data, NXNetworkLinkInterface*) override {
        if (to == kFlooder && data.size() >= 10 && (data[8] | (data[9] << 8)) == artnet::OpRdm) ++artRdmToFlooder;
        return true;
    }
};

// Sums the bytes of every line written, keeping none.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<int64_t> bytes{0}, lines{0};

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        bytes += int64_t(message.payload.size()) + 1;
        ++lines;
    }
    void flush_() override {}
};

void answerPoll(korvtest::NullUdpSocket& binding, IPv4 node) {
    ArtPollReplyMembers reply;
    reply.setIpAddress(node);
    reply.setStatus1(0xC2);
    reply.setEstaManufacturer(0x7A70);
    char name[18] = "Bench node";
    reply.setShortName(name);
    reply.setNumPorts(1);
    reply.setPortType(0, 0x80);
    reply.setSwOut(0, 0);
    reply.setBindIndex(1);
    binding.deliver(reply.bytes, node, artnet::kPort);
}

// The handling of every table-of-devices datagram sent (µs, real time).
struct TodHandling {
    static inline int64_t totalUs = 0, datagrams = 0;
};

// One port's table of devices, in blocks of 200 UIDs; the longest handling of one datagram (µs, real
// time: it runs under the tick mutex like a pass).
int64_t sendTod(korvtest::NullUdpSocket& binding, IPv4 node, const std::vector<RdmUid>& uids) {
    int64_t longestUs = 0;
    const size_t blocks = std::max<size_t>(1, (uids.size() + 199) / 200);
    for (size_t block = 0; block < blocks; ++block) {
        const size_t first = block * 200, end = std::min(uids.size(), first + 200);
        std::vector<uint8_t> tod(28 + (end - first) * 6, 0);
        artnet::writeHeader(tod.data(), artnet::OpTodData);
        tod[12] = 1;
        tod[13] = 1;   // port
        tod[20] = 1;   // bind index
        tod[23] = 0;   // address
        artnet::writeBe16(&tod[24], uint16_t(uids.size()));
        tod[26] = uint8_t(block);
        tod[27] = uint8_t(end - first);
        for (size_t i = first; i < end; ++i) {
            const auto wire = uids[i].toWire();
            std::copy(wire.begin(), wire.end(), tod.begin() + 28 + 6 * (i - first));
        }
        const auto start = std::chrono::steady_clock::now();
        binding.deliver(tod, node, artnet::kPort);
        const auto took = std::chrono::steady_clock::now() - start;
        const int64_t tookUs = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
        longestUs = std::max<int64_t>(longestUs, tookUs);
        TodHandling::totalUs += tookUs;
        ++TodHandling::datagrams;
    }
    return longestUs;
}

// The memory of one RDM record: 20,000 records created as a flood creates them, heap in use before and
// after, per record.
void BM_RdmRecordMemory(benchmark::State& state) {
    double perRecord = 0;
    for (auto _ : state) {
        RdmDeviceInfoManager store(kFloodUids);
        const int64_t before = heapInUse();
        for (uint32_t i = 0; i < kFloodUids; ++i) store.getOrCreateRemoteDevice(RdmUid(0x7A70, i + 1), false);
        perRecord = double(heapInUse() - before) / kFloodUids;
        benchmark::DoNotOptimize(store.getRemoteDevices().size());
    }
    state.counters["bytes_per_record"] = perRecord;
    state.counters["sizeof_record"] = double(sizeof(RdmDevice));
}
BENCHMARK(BM_RdmRecordMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Where an admitted UID's bytes go in the controller: each table a listed UID enters, filled alone with
// 20,000 UIDs as a flood fills it (heap in use before and after, per UID): its Art-RDM entry (one
// advertiser, with the per-port, route and expiry indexes), its RDM record, its unified device (with
// the record attached and its indexes) and its poller.
void BM_AdmittedUidPieces(benchmark::State& state) {
    std::vector<RdmUid> uids;
    for (uint32_t i = 0; i < kFloodUids; ++i) uids.emplace_back(0x7A70, i + 1);
    for (auto _ : state) {
        int64_t before = heapInUse();
        ArtNetRemoteDeviceMap nodes;
        ArtNetTodManager tod(nodes, nullptr);
        ArtNetTodManager::PendingTodSequence sequence;
        sequence.identity = {kFlooder, 1, 1};
        sequence.uids = uids;
        tod.commitSnapshot(sequence);
        sequence.uids = {};
        state.counters["tod_entry_bytes"] = double(heapInUse() - before) / kFloodUids;

        before = heapInUse();
        RdmDeviceInfoManager store(kFloodUids);
        for (const RdmUid& uid : uids) store.getOrCreateRemoteDevice(uid, false);
        state.counters["rdm_record_bytes"] = double(heapInUse() - before) / kFloodUids;

        before = heapInUse();
        UnifiedDeviceManager devices(kFloodUids + 1);
        for (const RdmUid& uid : uids) {
            UnifiedDevice device(UnifiedDeviceId(randomUuid(), IPv4{}, uid, AcnCid::invalid()));
            device.addDevice(UnifiedDevice::RDM, store.getRemoteDevice(uid));
            devices.addDevice(std::move(device));
        }
        state.counters["unified_device_bytes"] = double(heapInUse() - before) / kFloodUids;

        before = heapInUse();
        NXPollManager polls;
        const auto now = ControllerClock::time_point{} + std::chrono::seconds(1);
        for (const RdmUid& uid : uids) polls.updateCapabilities(uid, true, false, std::nullopt, now);
        state.counters["poller_bytes"] = double(heapInUse() - before) / kFloodUids;
        benchmark::DoNotOptimize(tod.getTodEntries().size() + devices.getDeviceCount() + polls.getPollerCount());
    }
}
BENCHMARK(BM_AdmittedUidPieces)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ControllerUidFlood(benchmark::State& state) {
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        NXLogging::detail::installLogger({sink}, NXLogging::LogLevel::info);
        const int64_t residentBefore = residentBytes();
        const int64_t heapBefore = heapInUse();
        {
            auto links = twoHostLinks();
            BenchClock clock;
            korvtest::NullUdpSocketFactory<FloodSocket> factory;
            NXController controller(benchPlatform(clock, factory, 0));
            controller.setOwnRdmUid(RdmUid(0x7FF7, 1));
            korvtest::NullUdpSocket* binding = artNetBinding(controller);
            if (!binding) {
                state.SkipWithError("no Art-Net binding");
                return;
            }
            std::vector<RdmUid> flood;
            for (uint32_t i = 0; i < kFloodUids; ++i) flood.emplace_back(0x7A70, i + 1);
            answerPoll(*binding, kFlooder);
            TodHandling::totalUs = TodHandling::datagrams = 0;
            int64_t longestIntakeUs = sendTod(*binding, kFlooder, flood);
            state.counters["longest_first_tod_datagram_ms"] = double(longestIntakeUs) / 1000;
            controller.tick();
            const int64_t heapFlood = heapInUse() - heapBefore;
            const int64_t residentFlood = residentBytes() - residentBefore;
            const size_t admitted = controller.getRdmDeviceInfoManager()->getRemoteDevices().size();

            FloodSocket::artRdmToFlooder = 0;
            int64_t longestPassUs = 0, firstTwoMinutes = 0, tenToTwelve = 0;
            constexpr int kPasses = 72'000;  // twelve minutes of 10 ms passes
            for (int pass = 0; pass < kPasses; ++pass) {
                if (pass == 12'000) firstTwoMinutes = FloodSocket::artRdmToFlooder;
                if (pass == 60'000) tenToTwelve = -FloodSocket::artRdmToFlooder;
                clock.monotonic += 10'000;
                if (pass % 300 == 0) answerPoll(*binding, kFlooder);  // every 3 s, as a live node does
                if (pass % 3000 == 0) longestIntakeUs = std::max(longestIntakeUs, sendTod(*binding, kFlooder, flood));
                if (pass >= 500 && pass % 300 == 200) answerPoll(*binding, kRealNode);
                if (pass >= 500 && pass % 3000 == 500) sendTod(*binding, kRealNode, {kRealUid});
                // Real time of the pass: what the tick watchdog watches.
                const auto start = std::chrono::steady_clock::now();
                controller.tick();
                const auto took = std::chrono::steady_clock::now() - start;
                longestPassUs = std::max<int64_t>(
                    longestPassUs, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
            }
            const RdmDeviceInfoManager& store = *controller.getRdmDeviceInfoManager();
            state.counters["records"] = double(store.getRemoteDevices().size());
            // The controller's whole heap for the flood, per UID it admitted (all its tables together).
            state.counters["heap_bytes_per_admitted_uid"] =
                double(heapFlood) / double(std::max<size_t>(1, admitted));
            state.counters["unified_devices"] = double(controller.getUnifiedDeviceManager()->getDeviceCount());
            state.counters["pollers"] = double(controller.getPollManager()->getPollerCount());
            state.counters["heap_MB_after_flood"] = double(heapFlood) / 1e6;
            state.counters["rss_MB_growth_after_flood"] = double(residentFlood) / 1e6;
            state.counters["real_node_listed"] =
                store.getRemoteDevice(kRealUid) && controller.getPollManager()->hasPoller(kRealUid) ? 1 : 0;
            state.counters["longest_pass_ms"] = double(longestPassUs) / 1000;
            state.counters["longest_tod_datagram_ms"] = double(longestIntakeUs) / 1000;
            state.counters["mean_tod_datagram_ms"] =
                double(TodHandling::totalUs) / 1000 / double(std::max<int64_t>(1, TodHandling::datagrams));
            tenToTwelve += FloodSocket::artRdmToFlooder;
            size_t backedOff = 0;
            for (uint32_t i = 0; i < kFloodUids; ++i)
                controller.getPollManager()->withPoller(RdmUid(0x7A70, i + 1), [&](const NXRdmFieldPoller& poller) {
                    backedOff += poller.silentUntil() > ControllerClock::now(clock);
                });
            state.counters["pollers_backed_off"] = double(backedOff);
            constexpr double kLinks = 2;  // twoHostLinks: every request goes out on each
            state.counters["artrdm_to_flooder_first_2min"] = double(firstTwoMinutes) / kLinks;
            state.counters["artrdm_to_flooder_min_10_to_12"] = double(tenToTwelve) / kLinks;
        }
        state.counters["log_kB"] = double(sink->bytes) / 1000;
        state.counters["log_lines"] = double(sink->lines);
        NXLogging::detail::removeLogger();
    }
}
BENCHMARK(BM_ControllerUidFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
