// Cost of what the tick thread does for the host links and ports when nothing changes: an update of the
// host link manager (reading the host at every update, and watched by route-netlink events), and the
// periodic UDP port-owner probe of a socket of this process with its table due again at each probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "foundation/NXSystemTimeInterface.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/PortOwnerProbe.h"

namespace {

// Every update reads the host (getifaddrs, the route tables): what an unwatched manager does.
void BM_LinksUpdateReadingTheHost(benchmark::State& state) {
    NXX86NetworkLinkManager manager(
        [] { return NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix(); }, nullptr);
    manager.updateNetworkLinks();
    for (auto _ : state) manager.updateNetworkLinks();
}
BENCHMARK(BM_LinksUpdateReadingTheHost);

// The host manager as the server has it: an update with no event waiting.
void BM_LinksUpdateWatched(benchmark::State& state) {
    NXX86NetworkLinkManager manager;
    manager.updateNetworkLinks();
    for (auto _ : state) manager.updateNetworkLinks();
}
BENCHMARK(BM_LinksUpdateWatched);

// One probe of a port this process holds, the cached table due again each time (as every probe of a
// socket's 3 s conflict poll finds it), with `state.range(0)` further sockets of this process open.
void BM_PortOwnerUdpProbeDue(benchmark::State& state) {
    NXManualSystemTime clock{0, 1'000'000'000};
    std::vector<int> sockets;
    for (int64_t i = 0; i <= state.range(0); ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        sockets.push_back(fd);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(sockets.front(), reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t port = ntohs(bound.sin_port);
    PortOwnerProbe::invalidateCache();
    for (auto _ : state) {
        clock.advance(std::chrono::seconds(3));
        benchmark::DoNotOptimize(probeOtherProcessOwnsAddress(IPv4{}, port, 0));
    }
    for (const int fd : sockets) ::close(fd);
}
BENCHMARK(BM_PortOwnerUdpProbeDue)->Arg(0)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
