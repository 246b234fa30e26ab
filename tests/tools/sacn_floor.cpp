// sacn-floor: the least a receiver on this host spends on sACN traffic, the reference line of
// bench/bench_dmx_olad_compare.sh. It waits and reads as the host UDP socket does (poll on the socket
// and an eventfd, recvmmsg of up to 64 datagrams with their IP_PKTINFO, and after a wake that found
// fewer than that a pause of --window-ms before taking the rest of the burst), but does nothing with
// what it reads. What it costs is the kernel's share of any receiver woken by the traffic; the
// difference to sacn-watch is the share of the receive stack.
//
//   sacn-floor --address A.B.C.D --universes N --seconds S [--window-ms MS]
//
// Joins 239.255.0.1 ... (universes 1-N) on the interface of the address, prints "received COUNT" at the end.
// Exit codes: 0 done, 1 bad arguments, 2 socket set-up failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kBatch = 64;
constexpr size_t kDatagramSize = 1500;
constexpr size_t kControlSize = 64;

struct Batch {
    unsigned char buffers[kBatch][kDatagramSize];
    alignas(cmsghdr) unsigned char control[kBatch][kControlSize];
    sockaddr_in senders[kBatch];
    iovec vectors[kBatch];
    mmsghdr messages[kBatch];

    int receive(int fd) {
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers[i], kDatagramSize};
            msghdr& header = messages[i].msg_hdr;
            header = {};
            header.msg_name = &senders[i];
            header.msg_namelen = sizeof senders[i];
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = control[i];
            header.msg_controllen = kControlSize;
        }
        return ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
    }
};

int usage(const char* message) {
    std::fprintf(stderr, "sacn-floor: %s\nusage: sacn-floor --address A.B.C.D --universes N --seconds S [--window-ms MS]\n",
                 message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    in_addr address{};
    int universes = 0;
    double seconds = 0, windowMs = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--address") {
            if (::inet_pton(AF_INET, value, &address) != 1) return usage("bad address");
        } else if (option == "--universes") {
            universes = std::atoi(value);
        } else if (option == "--seconds") {
            seconds = std::atof(value);
        } else if (option == "--window-ms") {
            windowMs = std::atof(value);
        } else {
            return usage(("unknown option " + option).c_str());
        }
    }
    if (address.s_addr == 0 || universes < 1 || universes > 255 || seconds <= 0 || windowMs < 0)
        return usage("missing or bad option");

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int on = 1, bufferBytes = 1 << 20;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5568);
    if (fd < 0 || wakeFd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("sacn-floor: socket");
        return 2;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);  // as the stack asks
    for (int universe = 1; universe <= universes; ++universe) {
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = htonl((239u << 24) | (255u << 16) | unsigned(universe));
        membership.imr_interface = address;
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            std::perror("sacn-floor: join");
            return 2;
        }
    }

    static Batch batch;
    const long windowNs = long(windowMs * 1e6);
    const timespec pause{windowNs / 1000000000, windowNs % 1000000000};
    unsigned long long received = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0 || !(fds[1].revents & POLLIN)) continue;
        int taken = batch.receive(fd);
        if (taken > 0) received += unsigned(taken);
        if (taken <= 0 || unsigned(taken) == kBatch || windowNs == 0) continue;
        pollfd wake{wakeFd, POLLIN, 0};
        ::ppoll(&wake, 1, &pause, nullptr);
        while ((taken = batch.receive(fd)) > 0) received += unsigned(taken);
    }
    std::printf("received %llu\n", received);
    return 0;
}
