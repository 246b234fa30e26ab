// A burst of 1,000 LLRP probe replies reaching the manager at once, as when a probe request reaches a
// large rig: how long until every target is in the target table and the unified device model, and how
// many datagrams the kernel dropped, with the receive buffer the manager asks for and with the system
// default. Runs in a network namespace of its own when it may (root), so that no other socket on UDP 5569
// shares the datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/LlrpManager.h"
#include "llrp/layers/ProbeReplyLayer.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"

namespace {

constexpr int kBurst = 1000;

AcnCid cidOf(uint32_t n) {
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(n >> (8 * (i % 4))) ^ uint8_t(0x5A + i);
    return AcnCid(bytes);
}

// A loopback interface in a namespace of this process's own, when the process may make one.
bool isolate() {
    static const bool isolated = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        return std::system("ip link set lo up") == 0;
    }();
    return isolated;
}

void ProbeReplyBurst(benchmark::State& state) {
    const size_t receiveBuffer = size_t(state.range(0));
    const bool isolated = isolate();
    NXConcreteSystemTime time;
    BoostUdpFactory factory;
    NXSocketManager sockets(factory, 0);
    UnifiedDeviceManager devices(kBurst * 2);
    NX::LLRP::LlrpManager manager(sockets, time, cidOf(0xFFFFFFFF));
    std::atomic<int> found{0};
    manager.deviceManager().onDeviceFound = [&](const RdmUid&) { found.fetch_add(1); };
    manager.bridge().setUnifiedDeviceManager(&devices);
    devices.registerProtocolManager(&manager);
    manager.setReceiveBufferRequest(receiveBuffer);
    manager.init();
    if (!sockets.socketForPort(NX::LLRP::kLlrpPort)) {
        state.SkipWithError("UDP 5569 could not be opened");
        return;
    }

    std::vector<NX::LLRP::LlrpDatagram> replies;
    for (int i = 0; i < kBurst; ++i)
        replies.push_back(NX::LLRP::buildProbeReply(cidOf(uint32_t(i)), cidOf(0xFFFFFFFF), 1,
                                                    NX::LLRP::ProbeReply{RdmUid(0x7FF7, uint32_t(i + 1)), {}, 0xFF}));
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(NX::LLRP::kLlrpPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int64_t dropped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        devices.clearAllDevices();  // also empties the target table
        found = 0;
        state.ResumeTiming();
        for (const auto& reply : replies)
            ::sendto(sender, reply.bytes.data(), reply.size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // Until every reply was handled, or nothing arrived for a while (the rest was dropped).
        int last = -1;
        for (int idle = 0; found.load() < kBurst && idle < 200; ++idle) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            const int now = found.load();
            if (now != last) idle = 0;
            last = now;
        }
        dropped += kBurst - found.load();
    }
    ::close(sender);
    state.counters["received"] = benchmark::Counter(double(found.load()));
    state.counters["dropped_per_burst"] = benchmark::Counter(double(dropped) / double(state.iterations()));
    state.counters["rcvbuf_bytes"] = benchmark::Counter(double(manager.receiveBufferBytes()));
    state.counters["own_netns"] = benchmark::Counter(isolated ? 1 : 0);
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// 2 MiB: what the manager asks for (the kernel grants twice that); 0: the system default.
BENCHMARK(ProbeReplyBurst)->Arg(int64_t(NX::LLRP::LlrpManager::kReceiveBufferBytes))->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
