/*
 * Sends and receives IPv4 datagrams over one UDP socket: sends run on the caller's thread,
 * deliveries on a thread that the socket starts itself. open publishes the descriptors, rejoins
 * the remembered multicast groups and then starts the thread, which waits in poll on the socket
 * and an eventfd. Registering a callback or closing writes to that eventfd, so the thread looks at
 * its state again. Failed sends are classified for SendFailureMonitor and logged with a limit per
 * destination, link and error. close joins the thread before it closes descriptors, while the
 * group subscriptions stay for the next open.
 */
#include "net/BoostUdpSocket.h"

#include "foundation/WarningThrottle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/ThreadSignalStack.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXX86NetworkLink.h"
#include "net/PortOwnerProbe.h"
#include "net/SendFailureMonitor.h"

namespace {

using NXLogging::LogLevel;
using NXLogging::logPlain;

std::string errorText(int error) { return std::system_category().message(error); }

[[noreturn]] void throwSystemError(int error, const char* what) {
    throw std::system_error(error, std::system_category(), what);
}

// A null link gives the zero address, which a membership request reads as "no particular
// interface".
IPv4 addressOf(const NXNetworkLinkInterface* link) { return link ? link->getIpAddress() : IPv4{}; }

// Rules out only the unset address and limited broadcast; neither can serve as a source address.
bool usableUnicast(IPv4 address) { return address.value != 0 && address.value != 0xFFFFFFFFu; }

// One clock for the monitor's records and the log throttle; a change of the wall clock cannot
// stretch or cut a throttle window.
std::chrono::microseconds monotonicNow() { return NXSystemTimeInterface::current().getMonotonicTime(); }

// Sets the receive buffer of `fd` to `bytes` (beyond net.core.rmem_max only with CAP_NET_ADMIN) and
// returns what the kernel reports, 0 when it cannot be read.
size_t applyReceiveBuffer(int fd, size_t bytes) {
    // The option is an int and the kernel doubles it, so half the int range is the most that can
    // be asked: a request of 3 GiB becomes 1073741823, whose double still fits.
    const int asked = int(std::min<size_t>(bytes, size_t(std::numeric_limits<int>::max() / 2)));
    auto current = [fd] {
        int value = 0;
        socklen_t length = sizeof value;
        return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) == 0 && value > 0 ? size_t(value) : size_t(0);
    };
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) != 0)
        logPlain(LogLevel::debug, "Could not set SO_RCVBUF: " + errorText(errno));
    // The kernel doubles what it grants; less than the request means rmem_max capped it.
    if (current() < size_t(asked) * 2) {
        // With 4 MiB asked and a cap of 212992, the kernel reports 425984 instead of 8388608, so
        // the forced option is tried. EPERM is the normal answer for a process without the
        // capability and is not logged.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0 && errno != EPERM)
            logPlain(LogLevel::debug, "Could not set SO_RCVBUFFORCE: " + errorText(errno));
    }
    // Read again, because the forced option may have raised the size since the check.
    return current();
}

// IPv4 values and ports are kept in host byte order and swapped only at the socket calls. The zero
// address becomes the wildcard that bind takes for all local addresses.
sockaddr_in socketAddress(IPv4 address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address.value);
    result.sin_port = htons(port);
    return result;
}

}  // namespace

BoostUdpSocket::BoostUdpSocket() = default;

BoostUdpSocket::~BoostUdpSocket() { close(); }

void BoostUdpSocket::open(uint16_t port) { open(port, nullptr); }

// Steps the socket cannot do without throw std::system_error and leave nothing open; the others
// only log. Options come before bind, publication before the multicast joins, and the thread
// starts last, when everything it reads is in place.
void BoostUdpSocket::open(uint16_t port, NXNetworkLinkInterface* link) {
    // An open socket has to be closed first; reopening in place would lose the running thread and
    // its descriptors.
    if (fd_.load() >= 0) throwSystemError(EALREADY, "BoostUdpSocket::open");
    // What senders read (link, address, port, interface) is published with the descriptor, under the
    // descriptor lock: a send racing a reopen sees the old socket or the new one, never a mix.
    uint16_t boundPort = port;
    // Stays 0 unless the bind to the device succeeds, so a non-zero interfaceIndex_ means the
    // socket is tied to that interface.
    uint32_t boundIndex = 0;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) throwSystemError(errno, "BoostUdpSocket::open");
    // Serves until the descriptor is published. The error comes in by value, so ::close cannot
    // overwrite the errno being reported.
    auto fail = [fd](int error, const char* what) {
        ::close(fd);
        throwSystemError(error, what);
    };

    const int one = 1;
    // Asks for each datagram's destination address. Without it fillConnectionInfo falls back to
    // the link's address, so a failure is no reason to give up.
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
        logPlain(LogLevel::warning, "Could not enable UDP destination-address metadata: " + errorText(errno));
    }
    if (link) {
        const std::string name = link->getInterfaceName();
        if (!name.empty()) {
            const unsigned index = if_nametoindex(name.c_str());
            // The length takes in the terminating null. When the bind is refused the socket stays
            // open to every interface and the index stays 0.
            if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), socklen_t(name.size() + 1)) != 0) {
                logPlain(LogLevel::debug, "Could not bind UDP socket to interface " + name + ": " + errorText(errno));
            } else {
                boundIndex = index;
            }
        }
    }
    portConflictAtOpen_ = false;
    // Has to precede bind to take effect; it lets other sockets that set it too share the port.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail(errno, "BoostUdpSocket::set reuse_address");
    // Without this the kernel refuses sends to a broadcast address with EACCES.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) fail(errno, "BoostUdpSocket::set broadcast");
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        logPlain(LogLevel::debug, "Could not set SO_REUSEPORT: " + errorText(errno));
    }
    // Applies a size requested before this open; 0 leaves the system's default.
    if (const size_t bytes = receiveBufferRequest_.load(); bytes > 0) applyReceiveBuffer(fd, bytes);
    const sockaddr_in any = socketAddress(IPv4{}, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) fail(errno, "BoostUdpSocket::bind");
    // Port 0 lets the kernel choose, so the real number is read back for the thread name, the
    // conflict probe and the log lines.
    if (port == 0) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) boundPort = ntohs(bound.sin_port);
    }
    // Non-blocking, so neither a wake nor the read that clears it can hang. This is the last step
    // that uses fail, so only the socket itself needs closing there.
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) fail(errno, "BoostUdpSocket::open");
    {
        std::unique_lock descriptors(descriptorMutex_);
        link_ = link;
        linkAddress_ = addressOf(link);
        port_ = boundPort;
        interfaceIndex_ = boundIndex;
        wakeFd_ = wakeFd;
        fd_ = fd;
    }

    // The reuse options let bind succeed on a port that another process holds, so success above
    // proves nothing and the owner is probed separately.
    portConflictAtOpen_ = probeOtherProcessOwnsAddress(IPv4{}, port_, interfaceIndex_);
    resubscribeMulticasts();

    // Set before the thread exists; receiveLoop would otherwise find false and end at once.
    running_ = true;
    try {
        receiveThread_ = std::thread(&BoostUdpSocket::receiveLoop, this);
    } catch (...) {
        // Undone completely: a descriptor left in fd_ would make the next open fail with EALREADY.
        running_ = false;
        closeDescriptors();
        throw;
    }
}

// Makes the receive thread leave poll or its burst pause. The shared lock keeps the eventfd from
// being closed during the write; on a closed socket nothing happens.
void BoostUdpSocket::wake() {
    std::shared_lock lock(descriptorMutex_);
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // An eventfd adds up what is written, so several wakes may be cleared by one read. The result
    // can be ignored: a counter too full to take more is readable already.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

// May be called repeatedly and on a socket that was never opened. It must not run on the receive
// thread, which cannot join itself.
void BoostUdpSocket::close() {
    // Cleared before the wake, so that the woken thread sees it and leaves its loop.
    running_ = false;
    wake();
    // The loop works on its own copies of both descriptor numbers, so they may be closed only
    // after it has ended. No callback runs past this point.
    if (receiveThread_.joinable()) receiveThread_.join();
    {
        // A sender waiting for room in the send buffer wakes up and fails instead of holding the close.
        std::shared_lock lock(descriptorMutex_);
        // A shared lock is enough and necessary here: the waiting sender holds one too, and the
        // exclusive lock in closeDescriptors could not be had until it lets go.
        if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    closeDescriptors();
}

// The membership lock keeps joins and leaves out while their slots disappear; the exclusive
// descriptor lock waits for sends in progress.
void BoostUdpSocket::closeDescriptors() {
    std::lock_guard lock(membershipMutex_);
    std::unique_lock descriptors(descriptorMutex_);
    // Swapping in -1 first makes a second call find nothing to close.
    if (const int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    for (int fd : extraMembershipFds_) ::close(fd);
    extraMembershipFds_.clear();
    memberships_.clear();  // memberships end with their sockets; subscriptions_ stay
}

// Remembers the size for later opens and applies it at once when the socket is open. Returns the
// kernel's figure, normally twice the request when granted in full, or 0 while closed.
size_t BoostUdpSocket::setReceiveBufferSize(size_t bytes) {
    receiveBufferRequest_ = bytes;
    std::shared_lock lock(descriptorMutex_);
    const int fd = fd_.load();
    if (fd < 0) return 0;
    return applyReceiveBuffer(fd, bytes);
}

// Sets how long the thread lets a burst gather before reading on. Negative values become 0, which
// turns the pause off; the loop reads the value anew each time, so a change needs no wake.
void BoostUdpSocket::setReceiveCoalescing(std::chrono::microseconds window) {
    receiveCoalescingUs_.store(std::max<int64_t>(0, window.count()), std::memory_order_relaxed);
}

// An empty callback unregisters. On return a replaced callback is no longer running, except when
// it made this call itself.
void BoostUdpSocket::registerCallback(const ReceiveCallback& callback) {
    ReceiveCallback previous;
    {
        std::lock_guard lock(callbackMutex_);
        // The old callback is destroyed when the function returns, outside callbackMutex_, so
        // whatever it captured is released without that lock held.
        previous = std::exchange(callback_, callback);
        callbackGeneration_.fetch_add(1);
    }
    // The receive thread checks the generation under the delivery mutex before every delivery: once we
    // held it, the delivery in progress (if any) is over and every later one sees the new callback.
    // Without a previous callback no delivery can be running (an earlier unregistration already waited),
    // so a first registration never waits: callers may register while holding locks that deliveries take
    // (a binding created under the tick lock or the bindings mutex).
    if (previous && receiveThreadId_.load() != std::this_thread::get_id()) {
        // Locked only to wait, then released at once. The receive thread skips this because it
        // already holds the mutex while it runs a callback.
        std::lock_guard barrier(deliveryMutex_);
    }
    // A thread without a callback polls only the eventfd and would not notice waiting datagrams
    // until told to look again.
    wake();
}

// Buffers of one receive thread, allocated once when it starts: kReceiveBatch full-size datagram
// buffers (pages are touched only as far as datagrams fill them) with their addresses and control data.
struct BoostUdpSocket::ReceiveBatch {
    // CMSG_SPACE covers the header and padding: on 64-bit Linux that is 32 bytes for the packet
    // info, 96 with the spare 64.
    static constexpr size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo)) + 64;

    // Plain new leaves the bytes uninitialised; zeroing them would touch every page at the start.
    ReceiveBatch() : buffers(new uint8_t[kReceiveBatch * kReceiveBufferSize]) {}
    uint8_t* buffer(unsigned index) { return buffers.get() + size_t(index) * kReceiveBufferSize; }
    const uint8_t* buffer(unsigned index) const { return buffers.get() + size_t(index) * kReceiveBufferSize; }
    // Resets the headers that the previous receive changed.
    void prepare() {
        // recvmmsg writes the actual address and control lengths back into the headers. Without a
        // reset the next receive would be offered that shrunken room and could lose the
        // destination address.
        for (unsigned i = 0; i < kReceiveBatch; ++i) {
            vectors[i] = {buffer(i), kReceiveBufferSize};
            msghdr& header = messages[i].msg_hdr;
            header = {};
            header.msg_name = &senders[i];
            header.msg_namelen = sizeof senders[i];
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = control[i];
            header.msg_controllen = kControlSize;
            messages[i].msg_len = 0;
        }
    }

    std::unique_ptr<uint8_t[]> buffers;
    sockaddr_in senders[kReceiveBatch];
    iovec vectors[kReceiveBatch];
    // The CMSG macros read headers in place. The row size is a multiple of the header's alignment,
    // so every row starts aligned, not just the first.
    alignas(cmsghdr) unsigned char control[kReceiveBatch][kControlSize];
    mmsghdr messages[kReceiveBatch];
};

// Copies callback and generation under one lock so they belong together. Working on a copy lets
// the callback run without callbackMutex_, and so register another callback itself.
void BoostUdpSocket::takeCallback(ReceiveCallback& callback, uint64_t& seenGeneration) {
    std::lock_guard lock(callbackMutex_);
    callback = callback_;
    seenGeneration = callbackGeneration_.load();
}

void BoostUdpSocket::receiveLoop() {
    ThreadSignalStack signalStack;
    {
        char name[16];
        // Linux allows 15 characters and a null; the longest name, "udp-rx-65535", has 12.
        snprintf(name, sizeof name, "udp-rx-%u", unsigned(port_));
        pthread_setname_np(pthread_self(), name);
    }
    // Lets registerCallback recognise a call made from inside a callback.
    receiveThreadId_ = std::this_thread::get_id();
    auto batch = std::make_unique<ReceiveBatch>();
    ReceiveCallback callback;
    // Differs from any count the generation reaches in practice, so the first pass takes the
    // callback.
    uint64_t seenGeneration = ~uint64_t(0);
    const int fd = fd_.load();
    const int wakeFd = wakeFd_;  // both stay open until this thread was joined
    // Set when the last wake found only a few datagrams: the rest of their burst is read after a pause.
    bool pauseBeforeReading = false;

    while (running_.load()) {
        if (callbackGeneration_.load() != seenGeneration) takeCallback(callback, seenGeneration);
        if (pauseBeforeReading && callback) {
            // Cleared before the pause, so one wake with few datagrams causes one pause at most.
            pauseBeforeReading = false;
            const std::chrono::microseconds window{receiveCoalescingUs_.load(std::memory_order_relaxed)};
            if (window.count() > 0 && !pauseForBurst(wakeFd, window)) continue;  // woken: look again
            // Whatever arrived during the pause, without waiting; an empty queue falls through to poll.
            if (deliverWaiting(*batch, callback, seenGeneration) > 0) continue;
        }
        // Without a callback nothing is taken: datagrams wait in the queue until one is registered.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
        // Without a callback only the eventfd is passed and the socket's revents stays 0. There is
        // no timeout, so every change the loop must notice has to come with a wake.
        const int ready = ::poll(fds, callback ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            logPlain(LogLevel::error, "Error waiting for UDP packets: " + errorText(errno));
            // Keeps a lasting poll error from turning the loop into a busy spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Resets the counter; otherwise the next poll would return at once for the same wake.
            [[maybe_unused]] ssize_t got = ::read(wakeFd, &count, sizeof count);
            continue;  // look at running_ and the callback again
        }
        // A pending socket error is let through too: the receive call collects and clears it,
        // while skipping it would make poll report it again and again.
        if (!callback || !(fds[1].revents & (POLLIN | POLLERR))) continue;
        const unsigned delivered = deliverWaiting(*batch, callback, seenGeneration);
        // A full batch means heavy traffic: read on without pausing, as without coalescing.
        pauseBeforeReading = delivered > 0 && delivered < kReceiveBatch &&
                             receiveCoalescingUs_.load(std::memory_order_relaxed) > 0;
    }
}

// Sleeps for the window but watches the eventfd, so a close or a new callback need not wait it
// out. Returns false when woken, with the wake already consumed.
bool BoostUdpSocket::pauseForBurst(int wakeFd, std::chrono::microseconds window) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window);
    // poll counts in milliseconds, too coarse for this window, hence ppoll. The nanoseconds must
    // stay below one second: 1500000 microseconds become 1 s and 500000000 ns.
    const timespec timeout{time_t(seconds.count()), long((window - seconds).count()) * 1000};
    pollfd wake{wakeFd, POLLIN, 0};
    if (::ppoll(&wake, 1, &timeout, nullptr) > 0 && (wake.revents & POLLIN)) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(wakeFd, &count, sizeof count);
        return false;
    }
    return true;  // the window passed (or a signal cut it short)
}

// Reads batch after batch until one comes back short, at most kReceiveBurst of them, so that
// steady traffic cannot keep the loop from its wake check. Returns the datagrams handed to a
// callback, not those received; callback and seenGeneration are updated when a new one is taken.
unsigned BoostUdpSocket::deliverWaiting(ReceiveBatch& batch, ReceiveCallback& callback, uint64_t& seenGeneration) {
    unsigned delivered = 0;
    for (int round = 0; round < kReceiveBurst && running_.load(std::memory_order_relaxed); ++round) {
        const unsigned received = receivePackets(batch);
        for (unsigned i = 0; i < received; ++i) {
            // Taken for each datagram rather than for the burst, which lets registerCallback in
            // between two deliveries.
            std::lock_guard delivering(deliveryMutex_);
            // A callback replaced during the burst never sees its remaining datagrams.
            if (callbackGeneration_.load() != seenGeneration) takeCallback(callback, seenGeneration);
            if (!callback) continue;  // unregistered: the rest of the batch has no taker
            ConnectionInfo info;
            fillConnectionInfo(info, batch, i);
            ++delivered;
            // Every line the datagram causes passes the traffic throttle of its sender.
            const TrafficLog::SourceScope logSource(info.sourceIp.value);
            try {
                // The span points into the batch buffer, which the next receive overwrites, so a
                // callback must copy what it wants to keep.
                callback(info, std::span<const uint8_t>(batch.buffer(i), batch.messages[i].msg_len));
            } catch (const std::exception& error) {
                // An exception leaving the thread function would end the process; caught here, it
                // costs one datagram and the rest are still delivered.
                NXLOG_ERROR()
                    .event("network.socket.callback_error")
                    .kv("localPort", port_)
                    .errorMessage(error.what())
                    .message("UDP receive callback failed");
            } catch (...) {
                NXLOG_ERROR().event("network.socket.callback_error").kv("localPort", port_).message("UDP receive callback failed");
            }
        }
        if (received < kReceiveBatch) break;  // the queue is empty
    }
    return delivered;
}

// Returns 0 for an empty queue and for an error alike. MSG_DONTWAIT applies to this call only: the
// socket itself stays blocking.
unsigned BoostUdpSocket::receivePackets(ReceiveBatch& batch) {
    batch.prepare();
    const int received = ::recvmmsg(fd_.load(std::memory_order_relaxed), batch.messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (received < 0) {
        // An empty queue or a signal is an ordinary outcome here and stays out of the log.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            logPlain(LogLevel::error, "Error receiving UDP packet: " + errorText(errno));
        }
        return 0;
    }
    return unsigned(received);
}

void BoostUdpSocket::fillConnectionInfo(ConnectionInfo& info, const ReceiveBatch& batch, unsigned index) const {
    const msghdr& message = batch.messages[index].msg_hdr;
    const sockaddr_in& sender = batch.senders[index];
    info.sourceIp = IPv4{ntohl(sender.sin_addr.s_addr)};
    info.sourcePort = ntohs(sender.sin_port);
    // The fallback when no packet info came along; hasDestinationIp tells the callback which of
    // the two it got.
    info.destinationIp = linkAddress_;
    info.hasDestinationIp = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo packetInfo;
            // Copied out because the control data is not guaranteed to be aligned for in_pktinfo.
            std::memcpy(&packetInfo, CMSG_DATA(header), sizeof packetInfo);
            // This is the address from the packet's header, so a multicast or broadcast datagram
            // shows the group or broadcast address, not the interface's own.
            info.destinationIp = IPv4{ntohl(packetInfo.ipi_addr.s_addr)};
            info.hasDestinationIp = true;
            break;
        }
    }
    // Read without the descriptor lock: open writes these fields before the thread starts, and a
    // reopen has to join it first.
    info.localPort = port_;
    info.link = link_;
    // A datagram that exactly fills the buffer is reported as well, hence "Probably". It is still
    // delivered.
    if (batch.messages[index].msg_len >= kReceiveBufferSize || (message.msg_flags & MSG_TRUNC)) {
        logPlain(LogLevel::warning, "Probably received truncated UDP packet since our buffer with size " +
                                        std::to_string(kReceiveBufferSize) + " was too short. Packet from " +
                                        info.sourceIp.toString() + " port " + std::to_string(info.sourcePort));
    }
}

// Prefers the index the socket was bound with, then asks the link itself. 0 means unknown and
// leaves the choice of interface to the kernel.
uint32_t BoostUdpSocket::interfaceIndexOf(NXNetworkLinkInterface* link) const {
    if (!link) return 0;
    if (link == link_ && interfaceIndex_ != 0) return interfaceIndex_;
    if (auto* hostLink = dynamic_cast<NXX86NetworkLink*>(link)) return hostLink->getInterfaceIndex();
    return 0;
}

bool BoostUdpSocket::sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) {
    return sendDatagram(ip, port, data, link, std::nullopt);
}

// The common path of both send methods. Runs on the caller's thread, may wait for room in the send
// buffer, and returns true once the kernel has taken the datagram, which says nothing about its
// arrival.
bool BoostUdpSocket::sendDatagram(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link,
                                  std::optional<uint8_t> multicastTtl) {
    if (ip.value == 0) {
        logPlain(LogLevel::warning, "BoostUdp::sendPacket refusing to send packet to" + ip.toString() + " port " +
                                        std::to_string(port) + " via link " + addressOf(link).toString());
        return false;
    }
    // Held while the socket's link and descriptor are read and used (see open and close).
    std::shared_lock descriptors(descriptorMutex_);
    // A socket opened on one link does not send for another. If either side is null there is
    // nothing to compare and the send goes on.
    if (link && link_ && link != link_) {
        logPlain(LogLevel::warning, "BoostUdpSocket::sendPacket requested link " + addressOf(link).toString() +
                                        " on socket bound to " + linkAddress_.toString());
        return false;
    }
    // Used only for reporting. The packet info below depends on the link passed by the caller, so
    // a null one leaves the interface to the socket.
    NXNetworkLinkInterface* effectiveLink = link ? link : link_;
    const bool multicast = SendFailureMonitor::isMulticast(ip);

    sockaddr_in destination = socketAddress(ip, port);
    // iovec has no const form; sendmsg only reads the data.
    iovec vector{const_cast<uint8_t*>(data.data()), data.size()};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))] = {};
    size_t controlLength = 0;
    // Appends one control message. cmsg_len leaves out the trailing padding while the offset
    // includes it: on 64-bit Linux the packet info has length 28 but takes 32 bytes, and a
    // following TTL has 20 and takes 24, 56 in all.
    const auto addControl = [&](int type, const void* value, size_t size) {
        cmsghdr* header = reinterpret_cast<cmsghdr*>(control + controlLength);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = type;
        header->cmsg_len = CMSG_LEN(size);
        std::memcpy(CMSG_DATA(header), value, size);
        controlLength += CMSG_SPACE(size);
    };

    if (multicast && link) {
        if (!link->supportsMulticast()) {
            bool first;
            {
                std::lock_guard lock(logStateMutex_);
                // insert reports whether the link is new, so the message appears once per link
                // although every such send returns false. The mutex is released before logging.
                first = linksWarnedAboutMulticast_.insert(link).second;
            }
            if (first) {
                NXLOG_INFO()
                    .event("network.socket.multicast_interface_error")
                    .kv("interfaceIp", link->getIpAddress())
                    .message("Skipping multicast send: interface does not support multicast");
            }
            return false;
        }
        // The outbound interface rides with this datagram, so concurrent senders never race on a socket
        // option: ipi_ifindex picks the interface, ipi_spec_dst the source address.
        in_pktinfo packetInfo{};
        packetInfo.ipi_ifindex = int(interfaceIndexOf(link));
        const IPv4 linkAddress = link->getIpAddress();
        // Left at zero otherwise, and the kernel picks the source address.
        if (usableUnicast(linkAddress)) packetInfo.ipi_spec_dst.s_addr = htonl(linkAddress.value);
        addControl(IP_PKTINFO, &packetInfo, sizeof packetInfo);
    }
    // A multicast datagram with TTL 0 would not leave this host. For unicast destinations the TTL
    // argument is ignored, here and below.
    if (multicast && multicastTtl && *multicastTtl == 0) {
        logPlain(LogLevel::warning, "BoostUdpSocket::sendPacket refusing multicast TTL 0 to " + ip.toString());
        return false;
    }
    if (multicast && multicastTtl) {
        // The TTL of this datagram only: the socket's own multicast TTL stays as it is for other senders.
        const int ttl = *multicastTtl;
        addControl(IP_TTL, &ttl, sizeof ttl);
    }
    if (controlLength > 0) {
        message.msg_control = control;
        message.msg_controllen = controlLength;
    }

    ssize_t sent = -1;
    int error = 0;
    const int fd = fd_.load();
    // Repeats after a signal and, when the send buffer is full, after waiting for room without a
    // time limit. Any other error ends the loop and is kept in a variable, since later calls may
    // change errno.
    for (;;) {
        if (fd < 0) {
            error = EBADF;
            break;
        }
        // After the shutdown in close a send could raise SIGPIPE; the flag turns that into a plain
        // error.
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0) break;
        error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
            error = errno;
        }
        break;
    }
    // Released before reporting because logSendFailure takes this lock itself, and one thread must
    // not lock a shared_mutex twice.
    descriptors.unlock();
    if (sent >= 0) {
        SendFailureMonitor::instance().recordSuccess(ip, addressOf(effectiveLink), monotonicNow());
        // A short send is logged but still counts as success.
        if (size_t(sent) < data.size()) {
            NXLOG_WARNING()
                .event("network.socket.send_partial")
                .kv("sent", size_t(sent))
                .kv("total", data.size())
                .message("UDP send incomplete");
        }
        return true;
    }
    reportSendFailure(ip, multicast, effectiveLink, error);
    logSendFailure(ip, port, effectiveLink, error);
    return false;
}

bool BoostUdpSocket::sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data, uint8_t ttl,
                                                NXNetworkLinkInterface* link) {
    return sendDatagram(ip, port, data, link, ttl);
}

// Only errors that tell something about the path to the destination get a class. Others, such as
// EBADF from a closed socket, give nullopt and never reach the monitor.
std::optional<BoostUdpSocket::SendFailureClass> BoostUdpSocket::classifySendFailure(IPv4 destination, bool multicast,
                                                                                    const NXNetworkLinkInterface* link,
                                                                                    int error) {
    SendFailureClass result{SendFailureKind::HostUnreachable, IPv4{}, false};
    if (error == EHOSTUNREACH)
        result.kind = SendFailureKind::HostUnreachable;
    else if (error == ENETUNREACH)
        result.kind = SendFailureKind::NetworkUnreachable;
    else if (error == EPERM)
        result.kind = SendFailureKind::FirewallRefused;
    else
        return std::nullopt;
    if (link) {
        result.linkAddress = link->getIpAddress();
        const IPv4 mask = link->getSubnetMask();
        if (usableUnicast(result.linkAddress)) {
            // XOR leaves the differing bits and the mask keeps those of the network part. In a /24
            // network hosts 20 and 5 differ by 17, which is masked to 0, so they share the subnet.
            // A zero mask would match every address and is excluded; multicast counts as on the
            // link.
            result.onLinkSubnet =
                multicast || (mask.value != 0 && ((destination.value ^ result.linkAddress.value) & mask.value) == 0);
        }
    }
    return result;
}

void BoostUdpSocket::reportSendFailure(IPv4 destination, bool multicast, NXNetworkLinkInterface* link, int error) {
    if (const auto failure = classifySendFailure(destination, multicast, link, error)) {
        SendFailureMonitor::instance().recordFailure(destination, failure->linkAddress, failure->onLinkSubnet,
                                                     failure->kind, monotonicNow());
    }
}

// Each combination has its own throttle, so a new error to a known destination is logged at once.
// Values 1, 9, 2 and 113 give "1:9:2:113".
std::string BoostUdpSocket::sendFailureKey(IPv4 destination, uint16_t port, IPv4 linkAddress, int error) {
    return std::to_string(destination.value) + ":" + std::to_string(port) + ":" + std::to_string(linkAddress.value) +
           ":" + std::to_string(error);
}

void BoostUdpSocket::logSendFailure(IPv4 destination, uint16_t port, NXNetworkLinkInterface* link, int error) {
    const IPv4 linkAddress = addressOf(link);
    IPv4 boundAddress;
    uint16_t boundPort;
    {
        // Copied under the lock, since a reopen may change them, and released before
        // logStateMutex_ is taken.
        std::shared_lock descriptors(descriptorMutex_);
        boundAddress = linkAddress_;
        boundPort = port_;
    }
    std::lock_guard lock(logStateMutex_);
    SendFailureLogState& state = sendFailureLogStates_[sendFailureKey(destination, port, linkAddress, error)];
    const auto now = monotonicNow();
    // Within the window failures are only counted. Of 50 in one window the first is logged, and
    // the next one after it reports 49 suppressed.
    if (now < state.suppressUntil) {
        ++state.suppressedCount;
        return;
    }
    std::string line = "BoostUdpSocket::sendPacket failed sending " + destination.toString() + ":" + std::to_string(port) +
                       " via link " + linkAddress.toString() + " from bound link " + boundAddress.toString() + ":" +
                       std::to_string(boundPort) + ": " + errorText(error);
    if (state.suppressedCount != 0) line += " (" + std::to_string(state.suppressedCount) + " similar warnings suppressed)";
    logPlain(LogLevel::warning, line);
    NXLOG_WARNING()
        .event("network.socket.send_error")
        .kv("destinationIp", destination)
        .kv("destinationPort", port)
        .kv("boundIp", boundAddress)
        .kv("boundPort", boundPort)
        .kv("errorValue", error)
        .kv("suppressedRepeats", state.suppressedCount)
        .errorMessage(errorText(error))
        .message("UDP send failed");
    // Reset only now, after both log entries have used the count.
    state.suppressedCount = 0;
    state.suppressUntil = now + kSendFailureLogInterval;
}

// Slot 0 is the main socket and slot n the extra socket n - 1: with two extras, slots 0 to 2 exist
// and 3 gives -1.
int BoostUdpSocket::descriptorForSlot(size_t slot) const {
    if (slot == 0) return fd_.load();
    return slot <= extraMembershipFds_.size() ? extraMembershipFds_[slot - 1] : -1;
}

namespace {
// When the index is not 0 the kernel goes by it and ignores the interface address; the address
// matters only for an unknown index.
ip_mreqn membershipRequest(IPv4 group, IPv4 interfaceAddress, uint32_t interfaceIndex) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = htonl(group.value);
    request.imr_address.s_addr = htonl(interfaceAddress.value);
    request.imr_ifindex = int(interfaceIndex);
    return request;
}
}  // namespace

// Tries the main socket, then the extra ones in order, and adds another only when all are full.
// Returns 0 or the errno value, and sets slot only on success. Callers hold membershipMutex_,
// which guards the list of extra sockets.
int BoostUdpSocket::addMembership(IPv4 group, NXNetworkLinkInterface* link, size_t& slot) {
    const ip_mreqn request = membershipRequest(group, addressOf(link), interfaceIndexOf(link));
    for (size_t candidate = 0; candidate <= extraMembershipFds_.size(); ++candidate) {
        if (setsockopt(descriptorForSlot(candidate), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0) {
            slot = candidate;
            return 0;
        }
        // ENOBUFS: this socket holds igmp_max_memberships groups already.
        if (errno != ENOBUFS || fd_.load() < 0) return errno;
    }
    // This socket is never bound or read and only holds memberships. The main socket still gets
    // the datagrams, because Linux by default delivers groups joined anywhere on the host to a
    // socket bound to the wildcard address.
    const int extra = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (extra < 0) return errno;
    if (setsockopt(extra, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        // Saved first, because ::close may change errno.
        const int error = errno;
        ::close(extra);
        return error;
    }
    extraMembershipFds_.push_back(extra);
    // The size after the push is the new slot: the first extra socket gets slot 1 and sits at
    // index 0.
    slot = extraMembershipFds_.size();
    return 0;
}

// Joins the group, or renews the membership if this pair of group and link is already active. A
// new pair is remembered for later opens only when the join succeeds or the group was joined
// already, so a closed socket records nothing.
void BoostUdpSocket::subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) {
    std::lock_guard lock(membershipMutex_);
    const ip_mreqn request = membershipRequest(group, addressOf(link), interfaceIndexOf(link));
    auto active = std::find_if(memberships_.begin(), memberships_.end(),
                               [&](const Membership& m) { return m.group == group && m.link == link; });
    int error = 0;
    size_t slot = 0;
    if (active != memberships_.end()) {
        // Leave and join again on the socket that holds it.
        slot = active->slot;
        const int fd = descriptorForSlot(slot);
        setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            error = errno;
            // Only the active membership goes; the entry in subscriptions_ remains, and the next
            // open tries the join again.
            memberships_.erase(active);
        }
    } else {
        // Clears a membership the list does not know of. When there is none the call fails, which
        // does not matter.
        setsockopt(fd_.load(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
        error = addMembership(group, link, slot);
        if (error == 0) memberships_.push_back({group, link, slot});
    }
    // EADDRINUSE means the socket is a member already, which is the wanted state.
    if (error != 0 && error != EADDRINUSE) {
        logPlain(LogLevel::warning, "Failed to join multicast group " + group.toString() + ": " + errorText(error));
        return;
    }
    if (error == EADDRINUSE) logPlain(LogLevel::info, "Multicast group " + group.toString() + " already joined, continuing");
    const MulticastSubscription subscription{group, link};
    // Kept free of duplicates, as resubscribeMulticasts joins once per entry.
    if (std::find(subscriptions_.begin(), subscriptions_.end(), subscription) == subscriptions_.end())
        subscriptions_.push_back(subscription);
}

void BoostUdpSocket::unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) {
    std::lock_guard lock(membershipMutex_);
    const ip_mreqn request = membershipRequest(group, addressOf(link), interfaceIndexOf(link));
    auto active = std::find_if(memberships_.begin(), memberships_.end(),
                               [&](const Membership& m) { return m.group == group && m.link == link; });
    // The group is forgotten in any case: a closed socket has no membership to drop, and a failed drop
    // must not bring the group back on the next open.
    if (const int fd = descriptorForSlot(active != memberships_.end() ? active->slot : 0); fd >= 0) {
        if (setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request) != 0 &&
            active != memberships_.end())
            logPlain(LogLevel::warning, "Failed to leave multicast group " + group.toString() + ": " + errorText(errno));
    }
    if (active != memberships_.end()) memberships_.erase(active);
    const MulticastSubscription subscription{group, link};
    std::erase(subscriptions_, subscription);
}

// Runs during open, when memberships_ is empty because closing cleared it, so every group gets a
// new slot that may differ from its former one.
void BoostUdpSocket::resubscribeMulticasts() {
    std::lock_guard lock(membershipMutex_);
    for (const MulticastSubscription& subscription : subscriptions_) {
        const ip_mreqn request =
            membershipRequest(subscription.group, addressOf(subscription.link), interfaceIndexOf(subscription.link));
        setsockopt(fd_.load(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
        size_t slot = 0;
        const int error = addMembership(subscription.group, subscription.link, slot);
        // One failed group does not stop the others, and its subscription stays for the next open.
        if (error != 0) {
            logPlain(LogLevel::warning,
                     "Failed to (re)join multicast group " + subscription.group.toString() + ": " + errorText(error));
            continue;
        }
        memberships_.push_back({subscription.group, subscription.link, slot});
    }
}

// Repeats the probe made at open, since another process may have taken or released the port
// meanwhile.
bool BoostUdpSocket::refreshPortConflict() {
    portConflictAtOpen_ = probeOtherProcessOwnsAddress(IPv4{}, port_, interfaceIndex_);
    return portConflictAtOpen_;
}

// Returns a copy, so the caller can go through it without the lock.
std::vector<BoostUdpSocket::MulticastSubscription> BoostUdpSocket::subscriptions() const {
    std::lock_guard lock(membershipMutex_);
    return subscriptions_;
}

// Counts the extra sockets only: 0 as long as the main socket holds all groups.
size_t BoostUdpSocket::membershipSocketCount() const {
    std::lock_guard lock(membershipMutex_);
    return extraMembershipFds_.size();
}

// Destroys the sockets from the newest to the oldest, an order the vector's own destructor does
// not promise. Each one joins its receive thread on the way.
BoostUdpFactory::~BoostUdpFactory() {
    while (!sockets_.empty()) sockets_.pop_back();
}

// The factory keeps ownership. The reference outlives growth of the vector, which moves the
// pointers and not the sockets.
NXUdpSocket& BoostUdpFactory::createSocket() {
    sockets_.push_back(std::make_unique<BoostUdpSocket>());
    return *sockets_.back();
}

// Hands the socket over to the caller, after which the factory no longer destroys it. The object
// does not move, so references from createSocket stay valid; a socket not owned here gives null.
std::unique_ptr<NXUdpSocket> BoostUdpFactory::takeSocket(NXUdpSocket* socket) {
    auto it = std::find_if(sockets_.begin(), sockets_.end(), [&](const auto& owned) { return owned.get() == socket; });
    if (it == sockets_.end()) return {};
    std::unique_ptr<NXUdpSocket> taken = std::move(*it);
    sockets_.erase(it);
    return taken;
}
