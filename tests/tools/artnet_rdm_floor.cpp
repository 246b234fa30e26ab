// artnet-rdm-floor: the least an Art-Net RDM controller on this host spends to poll RDM responders behind
// one node, the reference line of bench/bench_server_idle_olad_compare.sh. One UDP socket on port 6454 of
// the address sends the node an ArtRdm GET DEVICE_INFO at each of N evenly spaced due times, to the UIDs
// given in turn, and between the sends waits on the socket until the next due time and reads what
// arrives, counting the ArtRdm answers and doing nothing else with them. What it costs is the kernel's
// share of any controller that polls at that rate; the difference to the server is the share of its stack.
//
//   artnet-rdm-floor --address A.B.C.D --node A.B.C.D --uids MMMM:DDDDDDDD,... --requests N --seconds S
//                    [--port-address P]
//
// The requests go to Port-Address P (1 unless given). After the last send it reads until S seconds are
// over, then prints "sent N answered M in X CPU-s, woken W times" (user and system time and voluntary
// context switches from the first send on).
// Exit codes: 0 done, 1 bad arguments, 2 socket set-up failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "artnet/ArtNetPackets.h"
#include "foundation/OwnIdentity.h"
#include "rdm/RdmPacket.h"

namespace {

int usage(const char* message) {
    std::fprintf(stderr,
                 "artnet-rdm-floor: %s\nusage: artnet-rdm-floor --address A.B.C.D --node A.B.C.D --uids MMMM:DDDDDDDD,... "
                 "--requests N --seconds S [--port-address P]\n",
                 message);
    return 1;
}

bool parseUids(const char* text, std::vector<RdmUid>& uids) {
    for (const char* at = text; *at;) {
        unsigned manufacturer = 0, device = 0;
        int used = 0;
        if (std::sscanf(at, "%x:%x%n", &manufacturer, &device, &used) != 2 || manufacturer > 0xFFFF) return false;
        uids.emplace_back(uint16_t(manufacturer), uint32_t(device));
        at += used;
        if (*at == ',') ++at;
        else if (*at) return false;
    }
    return !uids.empty();
}

double cpuSeconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    in_addr address{}, node{};
    std::vector<RdmUid> uids;
    long requests = 0;
    double seconds = 0;
    long portAddress = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--address") {
            if (::inet_pton(AF_INET, value, &address) != 1) return usage("bad address");
        } else if (option == "--node") {
            if (::inet_pton(AF_INET, value, &node) != 1) return usage("bad node address");
        } else if (option == "--uids") {
            if (!parseUids(value, uids)) return usage("bad UID list");
        } else if (option == "--requests") {
            requests = std::atol(value);
        } else if (option == "--seconds") {
            seconds = std::atof(value);
        } else if (option == "--port-address") {
            portAddress = std::atol(value);
        } else {
            return usage(("unknown option " + option).c_str());
        }
    }
    if (address.s_addr == 0 || node.s_addr == 0 || uids.empty() || requests < 1 || seconds <= 0 || portAddress < 0 ||
        portAddress > 0x7FFF)
        return usage("missing or bad option");

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(artnet::kPort);
    local.sin_addr = address;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("artnet-rdm-floor: socket");
        return 2;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(artnet::kPort);
    target.sin_addr = node;

    const RdmUid source(OwnIdentity::kEstaManufacturerId, 0xF1002000u);
    const ArtNetUniverseAddress universe = artnet::universeAddressOfPort(ArtNetPortAddress(portAddress));
    std::array<uint8_t, rdm::kMaxMessageSize> rdmBuffer{};
    std::array<uint8_t, 1500> answer{};
    long sent = 0, answered = 0;
    uint8_t transaction = 0;
    const auto receive = [&] {
        const ssize_t length = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
        if (length >= 10 && std::memcmp(answer.data(), "Art-Net", 8) == 0 && answer[8] == uint8_t(artnet::OpRdm) &&
            answer[9] == uint8_t(artnet::OpRdm >> 8))
            ++answered;
    };
    // Waits on the socket until `until`, reading whatever arrives.
    const auto waitUntil = [&](std::chrono::steady_clock::time_point until) {
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
            const timespec timeout{left / 1'000'000'000, left % 1'000'000'000};
            pollfd socket{fd, POLLIN, 0};
            if (::ppoll(&socket, 1, &timeout, nullptr) > 0 && (socket.revents & POLLIN)) receive();
        }
    };

    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const auto span = std::chrono::duration<double>(seconds);
    for (; sent < requests; ++sent) {
        waitUntil(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span * (double(sent) / double(requests))));
        const auto request = rdm::writeRequest(rdmBuffer, {uids[size_t(sent) % uids.size()], source, transaction++, 0,
                                                           rdm::RDMCommandClass::GET_COMMAND, rdm::RDMParameterID::DEVICE_INFO, {}});
        const ArtRdmMembers packet(universe, std::span<const uint8_t>(request).subspan(1));
        ::sendto(fd, packet.bytes.data(), packet.wireLength(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    waitUntil(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span));
    ::getrusage(RUSAGE_SELF, &after);
    std::printf("sent %ld answered %ld in %.2f CPU-s, woken %ld times\n", sent, answered, cpuSeconds(after) - cpuSeconds(before),
                after.ru_nvcsw - before.ru_nvcsw);
    return 0;
}
