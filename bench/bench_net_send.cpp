// Cost of a send through the layers, all to a loopback socket that is never read (sends still succeed):
// plain sendto, the host socket, and an interface-aware socket over one link whose list is unchanged;
// and the recording of a sent datagram by a capturing socket (its writes to the file included).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "net/BoostUdpSocket.h"
#include "net/InterfaceAwareUdpSocket.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/PcapCapturingUdpSocket.h"
#include "foundation/NXConfig.h"
#include "support/NullUdpSockets.h"

namespace {

constexpr IPv4 kLoopback = IPv4::fromOctets(127, 0, 0, 1);
constexpr size_t kDatagramSize = 64;

// A socket that holds a port so that sends to it are accepted.
struct Sink {
    Sink() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Sink() { ::close(fd); }
    int fd;
    uint16_t port;
};

void BM_SendSendto(benchmark::State& state) {
    Sink sink;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sink.port);
    uint8_t payload[kDatagramSize] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    ::close(fd);
}
BENCHMARK(BM_SendSendto);

void BM_SendHostSocket(benchmark::State& state) {
    Sink sink;
    BoostUdpSocket socket;
    socket.open(0);
    uint8_t payload[kDatagramSize] = {};
    for (auto _ : state) benchmark::DoNotOptimize(socket.sendPacket(kLoopback, sink.port, payload, nullptr));
}
BENCHMARK(BM_SendHostSocket);

// One link, the loopback interface, so that nothing leaves the machine.
std::vector<NXX86NetworkLink> loopbackOnly() {
    NXX86NetworkLink lo("lo");
    lo.setIpAddress(kLoopback);
    lo.setSubnetMask(IPv4::fromOctets(255, 0, 0, 0));
    lo.setInterfaceIndex(if_nametoindex("lo"));
    return {lo};
}

void BM_SendInterfaceAware(benchmark::State& state) {
    Sink sink;
    NXX86NetworkLinkManager links(loopbackOnly);
    BoostUdpFactory factory;
    InterfaceAwareUdpSocket socket(factory, 0);
    socket.open(0);
    uint8_t payload[kDatagramSize] = {};
    for (auto _ : state) benchmark::DoNotOptimize(socket.sendPacket(kLoopback, sink.port, payload, nullptr));
}
BENCHMARK(BM_SendInterfaceAware);

void BM_RefreshBindingsUnchanged(benchmark::State& state) {
    NXX86NetworkLinkManager links(loopbackOnly);
    BoostUdpFactory factory;
    InterfaceAwareUdpSocket socket(factory, 0);
    socket.open(0);
    for (auto _ : state) socket.refreshBindings();
}
BENCHMARK(BM_RefreshBindingsUnchanged);

// A 64-byte datagram recorded by a capturing socket in front of a socket that sends nowhere.
void BM_SendCapturing(benchmark::State& state) {
    char pattern[] = "/tmp/bench_net_send_XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) {
        state.SkipWithError("no temporary directory");
        return;
    }
    NXConfig::instance()->configurePacketCapture(true, dir, "");
    {
        PcapCapturingUdpSocket socket(std::make_unique<korvtest::NullUdpSocket>(), "bench");
        socket.open(6454);
        uint8_t payload[kDatagramSize] = {};
        for (auto _ : state) benchmark::DoNotOptimize(socket.sendPacket(kLoopback, 6454, payload, nullptr));
        socket.close();
    }
    NXConfig::instance()->configurePacketCapture(false, "", "");
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SendCapturing);

}  // namespace

BENCHMARK_MAIN();
