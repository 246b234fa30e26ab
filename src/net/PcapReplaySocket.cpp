/*
 * Plays a recorded pcap file back as if its datagrams were arriving on a socket. open loads the
 * file, sorts the packets by time and starts a thread on replayLoop, which waits until each
 * matching packet is due and passes it to the registered callback. close clears running_, wakes
 * and joins that thread, and only then frees the packets, which the loop reads without a lock. The
 * factory creates sockets that all replay the same file at the same speed, and reports on their
 * progress.
 */
#include "net/PcapReplaySocket.h"

#include <algorithm>
#include <sstream>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/ThreadSignalStack.h"
#include "foundation/WarningThrottle.h"

namespace {

using NXLogging::LogLevel;
using NXLogging::logPlain;

constexpr IPv4 kReplayLoopback = IPv4::fromOctets(127, 0, 0, 1);
// A wait for a packet's time re-reads the process clock at least this often, so that a paused (or a
// test's manual) clock holds the replay and its advance releases it.
constexpr std::chrono::milliseconds kClockRecheck{20};

// A stream prints 2 for a speed of 2.0, where std::to_string would give 2.000000.
std::string speedText(double speed) {
    std::ostringstream text;
    text << speed;
    return text.str();
}

int64_t monotonicMicros() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(); }

}  // namespace

PcapReplaySocket::PcapReplaySocket(const std::string& path, double speed) : path_(path), speed_(speed) {
    logPlain(LogLevel::info, "Created PcapReplaySocket for file: " + path + " at " + speedText(speed) + "x speed");
}

PcapReplaySocket::~PcapReplaySocket() { close(); }

bool PcapReplaySocket::loadPcapFile() {
    SimplePcapReader reader;
    if (!reader.open(path_)) return false;
    packets_ = reader.readAllPackets();
    loadedPackets_ = packets_.size();
    reader.close();
    if (packets_.empty()) {
        logPlain(LogLevel::error, "No UDP packets found in PCAP file");
        return false;
    }
    // Replay walks the list once and assumes rising times. The stable sort keeps packets with
    // equal timestamps in the order the file holds them.
    std::stable_sort(packets_.begin(), packets_.end(),
                     [](const PcapPacket& a, const PcapPacket& b) { return a.timestamp < b.timestamp; });
    // Taken from the whole file, before filtering by port, so that sockets replaying different
    // ports of one capture measure their delays from the same packet.
    firstTimestamp_ = packets_.front().timestamp;
    logPlain(LogLevel::info, "Loaded " + std::to_string(packets_.size()) + " packets from PCAP file");
    logPlain(LogLevel::info, "Replay time span: " +
                                 std::to_string((packets_.back().timestamp - firstTimestamp_) / 1000000) + " seconds");
    return true;
}

void PcapReplaySocket::open(uint16_t port) {
    // running_ stays true when a replay reaches its end by itself, so the socket must be closed
    // before it can be opened again.
    if (running_.load()) {
        logPlain(LogLevel::warning, "PcapReplaySocket already running on port " + std::to_string(port_));
        return;
    }
    port_ = port;
    if (!loadPcapFile()) {
        logPlain(LogLevel::error, "Failed to load PCAP file: " + path_);
        return;
    }
    // Both flags are set before the thread starts: replayLoop stops at its first packet if
    // running_ is still false, and setting finished_ later could overwrite the end of a very short
    // replay.
    running_ = true;
    finished_ = false;
    replayThread_ = std::thread(&PcapReplaySocket::replayLoop, this);
    logPlain(LogLevel::info, "PcapReplaySocket opened on port " + std::to_string(port) + " with " +
                                 std::to_string(packets_.size()) + " total packets");
}

void PcapReplaySocket::close() {
    if (running_.load()) {
        {
            // The flag changes under the mutex the waiting thread uses. Otherwise the change and
            // the notification could both fall between its check of running_ and its going to
            // sleep, and the wake-up would be lost until the wait timed out.
            std::lock_guard lock(wakeMutex_);
            running_ = false;
        }
        wake_.notify_all();
        if (replayThread_.joinable()) replayThread_.join();
        logPlain(LogLevel::info, "PcapReplaySocket closed");
    }
    // A capture may run to hundreds of megabytes: a closed socket, which the factory keeps until it is
    // destroyed itself, must not hold it (clear would keep the capacity).
    std::vector<PcapPacket>().swap(packets_);
    loadedPackets_ = 0;
}

// Loopback packets on this port always match and multicast ones match after a subscription.
// Packets recorded with another unicast destination, such as a link's own address, are skipped.
bool PcapReplaySocket::isPacketForThisSocket(const PcapPacket& packet) const {
    if (packet.destinationPort != port_) return false;
    return packet.destinationAddress == kReplayLoopback ||
           (isMulticastAddress(packet.destinationAddress) && multicastAccepted_.load());
}

void PcapReplaySocket::simulatePacketReceived(const PcapPacket& packet) {
    if (!callback_) return;
    ConnectionInfo info;  // destination unknown, no local port, no link
    info.sourceIp = packet.sourceAddress;
    info.sourcePort = packet.sourcePort;
    const TrafficLog::SourceScope logSource(info.sourceIp.value);
    // An exception leaving the thread function would end the whole process, so a failing callback
    // costs just its own packet and the replay goes on.
    try {
        callback_(info, std::span<const uint8_t>(packet.payload));
    } catch (const std::exception& error) {
        NXLOG_ERROR().event("network.replay.callback_error").errorMessage(error.what()).message("Replay callback failed");
    }
}

void PcapReplaySocket::replayLoop() {
    ThreadSignalStack signalStack;
    if (packets_.empty()) {
        logPlain(LogLevel::error, "No packets to replay");
        finished_ = true;
        return;
    }
    replayStart_ = monotonicMicros();
    logPlain(LogLevel::info, "Starting packet replay on port " + std::to_string(port_));
    size_t processed = 0;
    for (const PcapPacket& packet : packets_) {
        if (!running_.load()) break;
        if (!isPacketForThisSocket(packet)) continue;
        // Due times count from the start of the replay, not from the previous packet, so slow
        // callbacks do not add up to a growing delay. A packet recorded 3 s after the first is due
        // after 1.5 s at speed 2 and after 6 s at speed 0.5.
        const int64_t due = replayStart_ + int64_t(double(packet.timestamp - firstTimestamp_) / speed_);
        for (int64_t now = monotonicMicros(); now < due && running_.load(); now = monotonicMicros()) {
            const auto wait = std::min<std::chrono::microseconds>(std::chrono::microseconds(due - now), kClockRecheck);
            std::unique_lock lock(wakeMutex_);
            wake_.wait_for(lock, wait, [this] { return !running_.load(); });
        }
        // The wait also ends when the socket is closed, and a packet that is not yet due must not
        // be delivered then.
        if (!running_.load()) break;
        simulatePacketReceived(packet);
        ++processed;
    }
    // Set after an early stop by close as well, so finished does not mean that every packet was
    // delivered.
    finished_ = true;
    logPlain(LogLevel::info, "Packet replay finished. Processed " + std::to_string(processed) + " packets for port " +
                                 std::to_string(port_));
}

void PcapReplaySocket::subscribeMulticast(IPv4 group, NXNetworkLinkInterface*) {
    // One flag serves all groups: the first subscription lets in multicast packets for any group,
    // and unsubscribeMulticast leaves it set.
    multicastAccepted_ = true;
    logPlain(LogLevel::info, "PcapReplaySocket: multicast subscription for " + group.toString() +
                                 " (replay mode - processing all multicast packets)");
}

void PcapReplaySocket::unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface*) {
    logPlain(LogLevel::info, "PcapReplaySocket: multicast unsubscription for " + group.toString() +
                                 " (replay mode - continuing to process multicast packets)");
}

PcapReplayFactory::PcapReplayFactory(const std::string& path, double speed) : path_(path), speed_(speed) {
    logPlain(LogLevel::info, "Created PcapReplayFactory for file: " + path + " at " + speedText(speed) + "x speed");
}

PcapReplayFactory::~PcapReplayFactory() {
    logPlain(LogLevel::info, "PcapReplayFactory destroyed, cleaned up " + std::to_string(sockets_.size()) + " sockets");
    while (!sockets_.empty()) sockets_.pop_back();
}

NXUdpSocket& PcapReplayFactory::createSocket() {
    sockets_.push_back(std::make_unique<PcapReplaySocket>(path_, speed_));
    logPlain(LogLevel::info, "Created PcapReplaySocket #" + std::to_string(sockets_.size()) + " for file: " + path_);
    return *sockets_.back();
}

bool PcapReplayFactory::areAllReplaysFinished() const {
    // With no sockets created yet, std::all_of returns true.
    return std::all_of(sockets_.begin(), sockets_.end(), [](const auto& socket) { return socket->isFinished(); });
}

size_t PcapReplayFactory::loadedCaptureCount() const {
    // close resets a socket's packet count to zero, so this counts captures held at the moment,
    // not those loaded over time.
    return size_t(std::count_if(sockets_.begin(), sockets_.end(),
                                [](const auto& socket) { return socket->loadedPacketCount() > 0; }));
}
