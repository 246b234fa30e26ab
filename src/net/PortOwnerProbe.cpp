#include "net/PortOwnerProbe.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/NXSystemTimeInterface.h"
#include "net/ProcNet.h"

namespace PortOwnerProbe {
namespace {

constexpr std::chrono::microseconds kRefreshInterval = std::chrono::seconds(2);
constexpr std::string_view kTcpListenState = "0A";

template <class T>
bool parseNumber(std::string_view text, T& value, int base) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// "ADDR:PORT" of a table: ADDR is the kernel's network-order value printed word by word as host numbers.
bool parseLocalAddress(std::string_view text, bool ipv6, IPv4& address, uint16_t& port) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hexAddress = text.substr(0, colon);
    if (!parseNumber(text.substr(colon + 1), port, 16)) return false;
    if (!ipv6) {
        uint32_t raw = 0;
        if (hexAddress.size() != 8 || !parseNumber(hexAddress, raw, 16)) return false;
        address = IPv4{ntohl(raw)};
        return true;
    }
    if (hexAddress.size() != 32) return false;
    uint32_t words[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        if (!parseNumber(hexAddress.substr(i * 8, 8), words[i], 16)) return false;
    }
    in6_addr v6{};
    std::memcpy(v6.s6_addr, words, sizeof words);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) {
        address = IPv4{};  // "::" without IPV6_V6ONLY (the system default) accepts IPv4 on any address
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        uint32_t raw = 0;
        std::memcpy(&raw, v6.s6_addr + 12, 4);
        address = IPv4{ntohl(raw)};
        return true;
    }
    return false;  // an IPv6-only address: no IPv4 socket
}

// The endpoints of one protocol's tables (udp and udp6, or tcp and tcp6). Each is read only when a probe
// asks for that protocol: walking the TCP tables costs milliseconds on a host with a large connection
// table (the kernel scans its whole hash), and the sockets' periodic conflict probes need only UDP.
struct EndpointTable {
    std::vector<OwnedEndpoint> endpoints;
    std::chrono::microseconds nextRefresh{0};
    bool valid = false;

    void refreshIfStale(const char* v4Table, const char* v6Table, bool listeningOnly) {
        const auto now = NXSystemTimeInterface::current().getMonotonicTime();
        if (valid && now < nextRefresh) return;
        valid = true;
        nextRefresh = now + kRefreshInterval;
        endpoints = otherProcessesEndpoints(
            [&] {
                return std::vector<TableText>{{readProcNetFile(v4Table), false}, {readProcNetFile(v6Table), true}};
            },
            listeningOnly, ownSocketInodes);
    }

    bool covers(IPv4 address, uint16_t port) const {
        for (const OwnedEndpoint& entry : endpoints) {
            if (entry.port != port) continue;
            if (address.value == 0 || entry.address == address || entry.address.value == 0) return true;
        }
        return false;
    }
};

// A listener's endpoint as reachable over IPv4 (the rules of parseLocalAddress); false for IPv6 only.
bool listenerEndpoint(const inet_diag_msg& message, OwnedEndpoint& endpoint) {
    endpoint.port = ntohs(message.id.idiag_sport);
    if (message.idiag_family == AF_INET) {
        endpoint.address = IPv4{ntohl(message.id.idiag_src[0])};
        return true;
    }
    in6_addr v6{};
    std::memcpy(v6.s6_addr, message.id.idiag_src, sizeof v6.s6_addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) {
        endpoint.address = IPv4{};
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        uint32_t raw = 0;
        std::memcpy(&raw, v6.s6_addr + 12, 4);
        endpoint.address = IPv4{ntohl(raw)};
        return true;
    }
    return false;
}

// One sock_diag dump of one protocol's sockets in `states` (a mask of 1 << state) of one address family.
bool dumpSockets(int netlink, uint8_t family, uint8_t protocol, uint32_t states, std::vector<Listener>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = states;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    alignas(nlmsghdr) char buffer[16384];
    while (true) {
        const ssize_t received = recv(netlink, buffer, sizeof buffer, 0);
        if (received <= 0) return false;
        auto length = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            Listener listener;
            listener.inode = diag->idiag_inode;
            if (listenerEndpoint(*diag, listener.endpoint) && listener.endpoint.port != 0) out.push_back(listener);
        }
    }
}

bool coversEndpoint(const OwnedEndpoint& entry, IPv4 address, uint16_t port) {
    return entry.port == port && (address.value == 0 || entry.address == address || entry.address.value == 0);
}

// The UDP sockets as sock_diag lists them, each known to be ours or another process's once a probe of
// its port had to tell: this process's descriptors are walked only for a socket on a probed port that is
// not known yet (a socket keeps its owner, and socket inodes are not reused that soon).
struct UdpSockets {
    std::vector<Listener> listed;
    std::unordered_set<uint64_t> ours;
    std::unordered_set<uint64_t> others;
    std::chrono::microseconds nextRefresh{0};
    bool valid = false;

    // Whether another process's socket covers the address and port; empty when sock_diag cannot be
    // asked (the tables are read instead).
    std::optional<bool> covers(IPv4 address, uint16_t port) {
        const auto now = NXSystemTimeInterface::current().getMonotonicTime();
        if (!valid || now >= nextRefresh) {
            if (!listUdpSockets(listed)) {
                valid = false;
                return std::nullopt;
            }
            valid = true;
            nextRefresh = now + kRefreshInterval;
            forgetUnlisted();
        }
        const auto onPort = [&](const Listener& socket) { return coversEndpoint(socket.endpoint, address, port); };
        const bool unknown = std::any_of(listed.begin(), listed.end(), [&](const Listener& socket) {
            return onPort(socket) && !ours.contains(socket.inode) && !others.contains(socket.inode);
        });
        if (unknown) {
            // Our descriptors before and after a second listing, as for the tables: a socket we open or
            // close meanwhile is still ours.
            std::unordered_set<uint64_t> own = ownSocketInodes();
            std::vector<Listener> again;
            if (!listUdpSockets(again)) {
                valid = false;
                return std::nullopt;
            }
            own.merge(ownSocketInodes());
            listed = std::move(again);
            for (const Listener& socket : listed) {
                if (!onPort(socket)) continue;
                (own.contains(socket.inode) ? ours : others).insert(socket.inode);
            }
            forgetUnlisted();
        }
        return std::any_of(listed.begin(), listed.end(),
                           [&](const Listener& socket) { return onPort(socket) && others.contains(socket.inode); });
    }

    void forgetUnlisted() {
        std::unordered_set<uint64_t> present;
        for (const Listener& socket : listed) present.insert(socket.inode);
        std::erase_if(ours, [&](uint64_t inode) { return !present.contains(inode); });
        std::erase_if(others, [&](uint64_t inode) { return !present.contains(inode); });
    }

    void clear() { *this = UdpSockets{}; }
};

struct TableCache {
    // Guards every member below; a leaf lock.
    std::mutex mutex;
    UdpSockets udpSockets;
    EndpointTable udp;           // the /proc/net/udp fallback
    EndpointTable tcpListeners;  // the /proc/net/tcp fallback
    // Listener inodes found among our own descriptors; a listener stays ours for as long as it listens,
    // and socket inodes are not reused that soon.
    std::unordered_set<uint64_t> ownListeners;

    bool udpCovers(IPv4 address, uint16_t port) {
        if (const std::optional<bool> covered = udpSockets.covers(address, port)) return *covered;
        udp.refreshIfStale("udp", "udp6", false);
        return udp.covers(address, port);
    }

    bool tcpListenerCovers(IPv4 address, uint16_t port) {
        std::vector<Listener> listeners;
        if (!listTcpListeners(listeners)) {
            tcpListeners.refreshIfStale("tcp", "tcp6", true);
            return tcpListeners.covers(address, port);
        }
        const auto unknown = [&](const std::vector<Listener>& found) {
            return std::any_of(found.begin(), found.end(), [&](const Listener& listener) {
                return coversEndpoint(listener.endpoint, address, port) && !ownListeners.contains(listener.inode);
            });
        };
        if (!unknown(listeners)) return false;
        // A listener not known to be ours: our descriptors before and after a second dump (as for the
        // tables, so that a socket we open or close meanwhile is still ours).
        std::unordered_set<uint64_t> own = ownSocketInodes();
        listeners.clear();
        if (!listTcpListeners(listeners)) return false;
        own.merge(ownSocketInodes());
        std::unordered_set<uint64_t> stillListening;
        for (const Listener& listener : listeners) {
            stillListening.insert(listener.inode);
            if (own.contains(listener.inode)) ownListeners.insert(listener.inode);
        }
        std::erase_if(ownListeners, [&](uint64_t inode) { return !stillListening.contains(inode); });
        return unknown(listeners);
    }
};

TableCache& cache() {
    static TableCache instance;
    return instance;
}

}  // namespace

void parseSocketTable(std::string_view table, bool ipv6, bool listeningOnly, const std::unordered_set<uint64_t>& ownInodes,
                      std::vector<OwnedEndpoint>& out) {
    size_t pos = 0;
    bool header = true;
    while (pos < table.size()) {
        size_t end = table.find('\n', pos);
        if (end == std::string_view::npos) end = table.size();
        const std::string_view line = table.substr(pos, end - pos);
        pos = end + 1;
        if (header) {
            header = false;
            continue;
        }
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
        std::string_view fields[10];
        size_t count = 0, at = 0;
        while (count < 10 && at < line.size()) {
            while (at < line.size() && line[at] == ' ') ++at;
            size_t stop = at;
            while (stop < line.size() && line[stop] != ' ') ++stop;
            if (stop > at) fields[count++] = line.substr(at, stop - at);
            at = stop;
        }
        if (count < 10) continue;
        if (listeningOnly && fields[3] != kTcpListenState) continue;
        uint64_t inode = 0;
        if (!parseNumber(fields[9], inode, 10)) continue;
        if (inode != 0 && ownInodes.contains(inode)) continue;
        OwnedEndpoint endpoint;
        if (!parseLocalAddress(fields[1], ipv6, endpoint.address, endpoint.port)) continue;
        if (endpoint.port == 0) continue;
        out.push_back(endpoint);
    }
}

namespace {
std::atomic<uint64_t> ownInodeWalkCount{0};
}  // namespace

uint64_t ownInodeWalks() { return ownInodeWalkCount.load(std::memory_order_relaxed); }

std::unordered_set<uint64_t> ownSocketInodes() {
    ownInodeWalkCount.fetch_add(1, std::memory_order_relaxed);
    std::unordered_set<uint64_t> inodes;
    // Each descriptor's link read relative to the open directory, into a buffer on the stack: no path is
    // resolved from /proc again, nothing is allocated per descriptor.
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir("/proc/self/fd"), &closedir);
    if (!directory) return inodes;
    const int directoryFd = dirfd(directory.get());
    // "socket:[12345]"; a longer target is no socket's.
    constexpr std::string_view prefix = "socket:[";
    char buffer[64];
    while (const dirent* entry = readdir(directory.get())) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t length = readlinkat(directoryFd, entry->d_name, buffer, sizeof buffer);
        if (length <= 0 || size_t(length) >= sizeof buffer) continue;
        const std::string_view target(buffer, size_t(length));
        if (target.size() <= prefix.size() + 1 || !target.starts_with(prefix) || target.back() != ']') continue;
        uint64_t inode = 0;
        if (parseNumber(target.substr(prefix.size(), target.size() - prefix.size() - 1), inode, 10)) inodes.insert(inode);
    }
    return inodes;
}

std::vector<OwnedEndpoint> otherProcessesEndpoints(const std::function<std::vector<TableText>()>& readTables,
                                                   bool listeningOnly,
                                                   const std::function<std::unordered_set<uint64_t>()>& readOwnInodes) {
    // Our inodes from before and after the tables: a socket we open while they are read is listed in them
    // but was not there before, one we close is listed but gone after. Either would pass for another
    // process's until the next refresh. Socket inodes are not reused that soon.
    std::unordered_set<uint64_t> own = readOwnInodes();
    const std::vector<TableText> tables = readTables();
    own.merge(readOwnInodes());
    std::vector<OwnedEndpoint> out;
    for (const TableText& table : tables) parseSocketTable(table.text, table.ipv6, listeningOnly, own, out);
    return out;
}

namespace {

bool listSockets(uint8_t protocol, uint32_t states, std::vector<Listener>& out) {
    out.clear();
    const int netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink < 0) return false;
    const bool listed =
        dumpSockets(netlink, AF_INET, protocol, states, out) && dumpSockets(netlink, AF_INET6, protocol, states, out);
    close(netlink);
    if (!listed) out.clear();
    return listed;
}

}  // namespace

bool listTcpListeners(std::vector<Listener>& out) {
    // Asked for the LISTEN state alone, the kernel leaves the connection table alone.
    return listSockets(IPPROTO_TCP, 1U << TCP_LISTEN, out);
}

bool listUdpSockets(std::vector<Listener>& out) { return listSockets(IPPROTO_UDP, ~0U, out); }

void invalidateCache() {
    std::lock_guard lock(cache().mutex);
    cache().udpSockets.clear();
    cache().udp.valid = false;
    cache().tcpListeners.valid = false;
    cache().ownListeners.clear();
}

}  // namespace PortOwnerProbe

bool probeOtherProcessOwnsAddress(IPv4 address, uint16_t port, uint32_t /*interfaceIndex*/) {
    auto& table = PortOwnerProbe::cache();
    std::lock_guard lock(table.mutex);
    return table.udpCovers(address, port);
}

bool probeOtherProcessListensOn(IPv4 address, uint16_t port) {
    auto& table = PortOwnerProbe::cache();
    std::lock_guard lock(table.mutex);
    return table.tcpListenerCovers(address, port);
}
