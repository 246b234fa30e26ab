#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/IPv4.h"

// Whether another process of this computer owns a UDP socket, or listens on TCP, at a local address and
// port. Reads the socket tables of the calling thread's network namespace and leaves out the sockets of
// this process (the inodes behind /proc/self/fd). UDP: the sockets as sock_diag lists them, cached for
// the whole process and listed again at most every 2 s; this process's descriptors are walked only when a
// socket on the probed port is not yet known to be ours or another's (/proc/net/udp{,6}, read with a
// walk each time, only without sock_diag). TCP: each probe asks the kernel (sock_diag) for the listening sockets only,
// which it keeps apart from the connections, and looks at this process's descriptors only when a listener
// on the probed port is not known to be ours; /proc/net/tcp{,6} (the whole connection table, slow on a
// busy host) only when sock_diag is unavailable.
//
// Threads: any thread; one mutex serialises probes and refreshes (a probe may wait for another's refresh).
// Nothing is logged; unreadable tables count as empty.

// True when another process owns a UDP socket on `port` bound to `address` or to any address; a probe
// for 0.0.0.0 finds every such socket whatever its address. `interfaceIndex` is not used.
bool probeOtherProcessOwnsAddress(IPv4 address, uint16_t port, uint32_t interfaceIndex);
// The same for listening TCP sockets.
bool probeOtherProcessListensOn(IPv4 address, uint16_t port);

namespace PortOwnerProbe {

// One socket of another process: its local IPv4 address (0.0.0.0 for any, also for an IPv6 socket bound
// to "::", which accepts IPv4 too) and its local port (never 0).
struct OwnedEndpoint {
    IPv4 address;
    uint16_t port = 0;
    friend bool operator==(const OwnedEndpoint&, const OwnedEndpoint&) = default;
};

// Appends the IPv4-reachable sockets of one /proc/net table to `out`, skipping the inodes in `ownInodes`;
// with `listeningOnly` only sockets in the TCP LISTEN state. Lines that do not parse are skipped.
void parseSocketTable(std::string_view table, bool ipv6, bool listeningOnly, const std::unordered_set<uint64_t>& ownInodes,
                      std::vector<OwnedEndpoint>& out);

// The socket inodes of this process.
std::unordered_set<uint64_t> ownSocketInodes();

// One table's text and whether it is an IPv6 one (udp6, tcp6).
struct TableText {
    std::string text;
    bool ipv6 = false;
};
// The other processes' sockets in the tables that `readTables` gives, less the inodes `readOwnInodes`
// gives (ownSocketInodes in the probes) both before and after the tables are read.
std::vector<OwnedEndpoint> otherProcessesEndpoints(const std::function<std::vector<TableText>()>& readTables,
                                                   bool listeningOnly,
                                                   const std::function<std::unordered_set<uint64_t>()>& readOwnInodes);

// One socket as sock_diag reports it (a listening TCP socket, a UDP socket): its IPv4-reachable local
// endpoint and its inode.
struct Listener {
    OwnedEndpoint endpoint;
    uint64_t inode = 0;
};
// The listening TCP sockets (IPv4 and IPv6 reachable over IPv4) of the calling thread's network namespace,
// whoever owns them; false when sock_diag cannot be asked (then `out` is left empty).
bool listTcpListeners(std::vector<Listener>& out);
// The same for the UDP sockets, whatever their state.
bool listUdpSockets(std::vector<Listener>& out);
// How often this process's descriptors have been walked (ownSocketInodes) since the process started.
uint64_t ownInodeWalks();

// Forgets the cached tables so that the next probe reads them again (tests).
void invalidateCache();

}  // namespace PortOwnerProbe
