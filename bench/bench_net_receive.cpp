// Receive path of the host UDP socket: small datagrams over loopback into one socket, with and without
// packet capture. The benchmark thread keeps at most kWindow datagrams in flight (well below what the
// socket's receive buffer holds, so loopback drops none) and the figure is the rate at which the receive
// thread delivers them to the callback. The sender's own sendto cost bounds it from above.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "foundation/NXConfig.h"
#include "net/BoostUdpSocket.h"
#include "net/PcapCapturingUdpSocket.h"

namespace {

constexpr int kBurst = 32;
constexpr int64_t kWindow = 128;
constexpr size_t kDatagramSize = 64;  // a typical ArtPoll/ArtPollReply-sized datagram and below

void runReceive(benchmark::State& state, NXUdpSocket& receiver, uint16_t port) {
    std::atomic<int64_t> received{0};
    receiver.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) {
        received.fetch_add(1, std::memory_order_relaxed);
    });
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    uint8_t payload[kDatagramSize] = {};
    // One sendmmsg per burst keeps the sender's system-call cost out of the receiver's way.
    iovec vector{payload, sizeof payload};
    mmsghdr messages[kBurst] = {};
    for (mmsghdr& message : messages) {
        message.msg_hdr.msg_name = &to;
        message.msg_hdr.msg_namelen = sizeof to;
        message.msg_hdr.msg_iov = &vector;
        message.msg_hdr.msg_iovlen = 1;
    }
    int64_t sent = 0;
    for (auto _ : state) {
        for (int done = 0; done < kBurst;) {
            const int n = ::sendmmsg(sender, messages + done, unsigned(kBurst - done), 0);
            if (n <= 0) break;
            done += n;
            sent += n;
        }
        while (received.load(std::memory_order_relaxed) < sent - kWindow) std::this_thread::yield();
    }
    while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
    state.SetItemsProcessed(sent);
    ::close(sender);
}

void BM_ReceiveSmallDatagrams(benchmark::State& state) {
    BoostUdpSocket receiver;
    receiver.registerCallback([](ConnectionInfo&, std::span<const uint8_t>) {});
    receiver.open(0);
    runReceive(state, receiver, receiver.boundPort());
}
BENCHMARK(BM_ReceiveSmallDatagrams)->UseRealTime();

void BM_ReceiveSmallDatagramsWithCapture(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("korv-bench-capture-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    NXConfig::instance()->configurePacketCapture(true, dir.c_str(), "bench");
    {
        BoostUdpSocket probe;
        probe.open(0);
        const uint16_t port = probe.boundPort();
        probe.close();
        PcapCapturingUdpSocket receiver(std::make_unique<BoostUdpSocket>(), "korvset_udp");
        receiver.open(port);
        runReceive(state, receiver, port);
    }
    NXConfig::instance()->configurePacketCapture(false, "", "");
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReceiveSmallDatagramsWithCapture)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
