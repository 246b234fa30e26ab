#include "net/PortOwnerProbe.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/NXSystemTimeInterface.h"
#include "net/BoostUdpSocket.h"

namespace {

using PortOwnerProbe::OwnedEndpoint;

// Lines as the kernel writes them (header first); inodes 100-104.
constexpr const char* kUdpTable =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  1: 00000000:1936 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 100 2 0000000000000000 0\n"
    "  2: 0A01A8C0:15CC 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 101 2 0000000000000000 0\n"
    "  3: 0100007F:0000 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 102 2 0000000000000000 0\n"
    "  4: garbage line\n"
    "  5: 1401A8C0:1936 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 104 2 0000000000000000 0\n";

constexpr const char* kUdp6Table =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  1: 00000000000000000000000000000000:15C0 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 200 2 0000000000000000 0\n"
    "  2: 0000000000000000FFFF00000A01A8C0:15C1 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 201 2 0000000000000000 0\n"
    "  3: 000080FE00000000FF005452120000FE:15C2 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 202 2 0000000000000000 0\n";

constexpr const char* kTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0C08 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 300 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:0C09 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 301 1 0000000000000000 20 4 30 10 -1\n";

TEST(PortOwnerTables, ParseAddressesPortsAndStates) {
    std::vector<OwnedEndpoint> udp;
    PortOwnerProbe::parseSocketTable(kUdpTable, false, false, {104}, udp);
    // 0.0.0.0:6454 and 192.168.1.10:5580; port 0 skipped, garbage skipped, our own inode 104 skipped.
    EXPECT_EQ(udp, (std::vector<OwnedEndpoint>{{IPv4{}, 6454}, {IPv4::fromOctets(192, 168, 1, 10), 5580}}));

    std::vector<OwnedEndpoint> udp6;
    PortOwnerProbe::parseSocketTable(kUdp6Table, true, false, {}, udp6);
    // "::" counts as any IPv4 address, a mapped address as that address, a pure IPv6 address not at all.
    EXPECT_EQ(udp6, (std::vector<OwnedEndpoint>{{IPv4{}, 5568}, {IPv4::fromOctets(192, 168, 1, 10), 5569}}));

    std::vector<OwnedEndpoint> listeners;
    PortOwnerProbe::parseSocketTable(kTcpTable, false, true, {}, listeners);
    EXPECT_EQ(listeners, (std::vector<OwnedEndpoint>{{IPv4::fromOctets(127, 0, 0, 1), 3080}}));
}

// A socket of ours (inode 104, 192.168.1.20:6454 in kUdpTable) opened just before the tables are read,
// or closed just after: either way it is ours, whichever of the reads saw it.
TEST(PortOwnerTables, OurSocketOpenedOrClosedDuringTheReadIsNotAnothers) {
    for (const bool openedMeanwhile : {true, false}) {
        bool open = !openedMeanwhile;
        const auto tables = [&] {
            if (openedMeanwhile) open = true;
            std::vector<PortOwnerProbe::TableText> read{{kUdpTable, false}};
            if (!openedMeanwhile) open = false;
            return read;
        };
        const auto ownInodes = [&] { return open ? std::unordered_set<uint64_t>{104} : std::unordered_set<uint64_t>{}; };
        EXPECT_EQ(PortOwnerProbe::otherProcessesEndpoints(tables, false, ownInodes),
                  (std::vector<OwnedEndpoint>{{IPv4{}, 6454}, {IPv4::fromOctets(192, 168, 1, 10), 5580}}))
            << (openedMeanwhile ? "opened" : "closed");
    }
}

// A child process that binds a socket and waits to be killed.
class OtherProcess {
public:
    OtherProcess(int type, IPv4 address) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::socket(AF_INET, type, 0);
            sockaddr_in bound{};
            bound.sin_family = AF_INET;
            bound.sin_addr.s_addr = htonl(address.value);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) _exit(1);
            if (type == SOCK_STREAM && ::listen(fd, 1) != 0) _exit(1);
            socklen_t length = sizeof bound;
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
            const uint16_t port = ntohs(bound.sin_port);
            if (::write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
            pause();
            _exit(0);
        }
        ::close(ready[1]);
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ready[0]);
    }
    ~OtherProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

TEST(PortOwnerProbe, FindsOtherProcessesSocketsOnly) {
    const IPv4 loopback = IPv4::fromOctets(127, 0, 0, 1);
    OtherProcess udpAny(SOCK_DGRAM, IPv4{});
    OtherProcess udpLoopback(SOCK_DGRAM, loopback);
    OtherProcess tcpListener(SOCK_STREAM, loopback);
    ASSERT_NE(udpAny.port(), 0);
    ASSERT_NE(udpLoopback.port(), 0);
    ASSERT_NE(tcpListener.port(), 0);
    BoostUdpSocket ours;
    ours.open(0);
    PortOwnerProbe::invalidateCache();

    // Bound to any address: found for any and for a given address.
    EXPECT_TRUE(probeOtherProcessOwnsAddress(IPv4{}, udpAny.port(), 0));
    EXPECT_TRUE(probeOtherProcessOwnsAddress(IPv4::fromOctets(192, 168, 1, 10), udpAny.port(), 7));
    // Bound to one address: found for any and for that address only.
    EXPECT_TRUE(probeOtherProcessOwnsAddress(IPv4{}, udpLoopback.port(), 0));
    EXPECT_TRUE(probeOtherProcessOwnsAddress(loopback, udpLoopback.port(), 0));
    EXPECT_FALSE(probeOtherProcessOwnsAddress(IPv4::fromOctets(192, 168, 1, 10), udpLoopback.port(), 0));
    // Our own socket never counts; UDP and TCP do not mix.
    EXPECT_FALSE(probeOtherProcessOwnsAddress(IPv4{}, ours.boundPort(), 0));
    EXPECT_FALSE(ours.refreshPortConflict());
    EXPECT_TRUE(probeOtherProcessListensOn(loopback, tcpListener.port()));
    EXPECT_TRUE(probeOtherProcessListensOn(IPv4{}, tcpListener.port()));
    EXPECT_FALSE(probeOtherProcessListensOn(loopback, udpAny.port()));
    EXPECT_FALSE(probeOtherProcessOwnsAddress(IPv4{}, tcpListener.port(), 0));
}

TEST(PortOwnerProbe, OurSocketSeesAnotherProcessOnItsPort) {
    OtherProcess other(SOCK_DGRAM, IPv4{});
    ASSERT_NE(other.port(), 0);
    PortOwnerProbe::invalidateCache();
    // The other process bound without SO_REUSEADDR, so ours cannot share the port: probe directly.
    EXPECT_TRUE(probeOtherProcessOwnsAddress(IPv4{}, other.port(), 0));
}

TEST(PortOwnerProbe, AnswersFromTheCacheWithinTwoSeconds) {
    auto other = std::make_unique<OtherProcess>(SOCK_DGRAM, IPv4{});
    const uint16_t port = other->port();
    PortOwnerProbe::invalidateCache();
    EXPECT_TRUE(probeOtherProcessOwnsAddress(IPv4{}, port, 0));
    other.reset();
    EXPECT_TRUE(probeOtherProcessOwnsAddress(IPv4{}, port, 0));  // still the old table
    PortOwnerProbe::invalidateCache();
    EXPECT_FALSE(probeOtherProcessOwnsAddress(IPv4{}, port, 0));
}

// The UDP probe lists the sockets through sock_diag and walks this process's descriptors only for a socket
// on the probed port whose owner it does not know yet: probes of ports it knows, with the listing due again
// each time, walk nothing; a socket that comes is told once.
TEST(PortOwnerProbe, UdpOwnersAreToldOncePerSocket) {
    std::vector<PortOwnerProbe::Listener> listed;
    if (!PortOwnerProbe::listUdpSockets(listed)) GTEST_SKIP() << "no sock_diag for UDP in this kernel";
    NXManualSystemTime clock{0, 1'000'000'000};
    OtherProcess other(SOCK_DGRAM, IPv4{});
    ASSERT_NE(other.port(), 0);
    BoostUdpSocket ours;
    ours.open(0);
    ASSERT_NE(ours.boundPort(), 0);
    PortOwnerProbe::invalidateCache();

    const auto probeBoth = [&] {
        EXPECT_FALSE(probeOtherProcessOwnsAddress(IPv4{}, ours.boundPort(), 0));
        EXPECT_TRUE(probeOtherProcessOwnsAddress(IPv4{}, other.port(), 0));
    };
    probeBoth();
    const uint64_t walks = PortOwnerProbe::ownInodeWalks();
    EXPECT_GT(walks, 0u);
    for (int round = 0; round < 3; ++round) {
        clock.advance(std::chrono::seconds(3));
        probeBoth();
    }
    EXPECT_EQ(PortOwnerProbe::ownInodeWalks(), walks);

    // A second socket of ours on the port (shared): told once, then known.
    BoostUdpSocket second;
    second.open(ours.boundPort());
    clock.advance(std::chrono::seconds(3));
    EXPECT_FALSE(probeOtherProcessOwnsAddress(IPv4{}, ours.boundPort(), 0));
    const uint64_t afterSecond = PortOwnerProbe::ownInodeWalks();
    EXPECT_GT(afterSecond, walks);
    clock.advance(std::chrono::seconds(3));
    probeBoth();
    EXPECT_EQ(PortOwnerProbe::ownInodeWalks(), afterSecond);
}

// A TCP socket of this process on the loopback address: listening, or connected to `port`.
class OwnSocket {
public:
    explicit OwnSocket(uint16_t connectTo = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connectTo != 0) {
            address.sin_port = htons(connectTo);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        } else if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
            return;
        }
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        struct stat status {};
        if (fstat(fd_, &status) == 0) inode_ = status.st_ino;
    }
    ~OwnSocket() { ::close(fd_); }
    OwnSocket(const OwnSocket&) = delete;
    OwnSocket& operator=(const OwnSocket&) = delete;
    uint16_t port() const { return port_; }
    uint64_t inode() const { return inode_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint64_t inode_ = 0;
};

// The TCP probe asks the kernel for the listening sockets alone: a connection is never listed, and a
// listener comes with the inode that tells whose it is.
TEST(PortOwnerProbe, TcpListenersComeWithoutConnections) {
    OwnSocket listener;
    ASSERT_NE(listener.port(), 0);
    OwnSocket client(listener.port());
    ASSERT_NE(client.port(), 0);
    OtherProcess other(SOCK_STREAM, IPv4::fromOctets(127, 0, 0, 1));
    ASSERT_NE(other.port(), 0);

    std::vector<PortOwnerProbe::Listener> listeners;
    ASSERT_TRUE(PortOwnerProbe::listTcpListeners(listeners));
    const auto listed = [&](uint16_t port) {
        return std::find_if(listeners.begin(), listeners.end(),
                            [&](const PortOwnerProbe::Listener& entry) { return entry.endpoint.port == port; });
    };
    ASSERT_NE(listed(listener.port()), listeners.end());
    EXPECT_EQ(listed(listener.port())->endpoint.address, IPv4::fromOctets(127, 0, 0, 1));
    EXPECT_EQ(listed(listener.port())->inode, listener.inode());
    EXPECT_NE(listed(other.port()), listeners.end());
    EXPECT_EQ(listed(client.port()), listeners.end()) << "a connection is no listener";

    // Ours is never another's, asked again and again (once known, from what the probe keeps).
    PortOwnerProbe::invalidateCache();
    for (int probe = 0; probe < 2; ++probe) {
        EXPECT_FALSE(probeOtherProcessListensOn(IPv4::fromOctets(127, 0, 0, 1), listener.port()));
        EXPECT_FALSE(probeOtherProcessListensOn(IPv4{}, listener.port()));
        EXPECT_TRUE(probeOtherProcessListensOn(IPv4{}, other.port()));
    }
}

}  // namespace
