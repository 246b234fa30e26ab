/*
 * Passes socket operations through to a wrapped socket and writes copies of the datagrams to a
 * pcap file on the way. openWith opens the wrapped socket, starts the file and then publishes the
 * capture's start time, which record measures the window from. Sends call record before
 * forwarding; received datagrams go through onWrappedSocketReceive, which records them and then
 * runs the registered callback. Sending and receiving threads share the atomics captureStart_,
 * captureWindowUs_ and closedCapture_, which let record turn away late datagrams cheaply. The
 * factory wraps sockets taken from an inner factory and gives them one common byte budget.
 */
#include "net/PcapCapturingUdpSocket.h"

#include <algorithm>

#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXNetworkLinkInterface.h"

namespace {

constexpr IPv4 kLoopback = IPv4::fromOctets(127, 0, 0, 1);
constexpr uint8_t kDefaultTtl = 64;

bool usableAddress(IPv4 address) { return address.value != 0 && address.value != 0xFFFFFFFFu; }

}  // namespace

std::shared_ptr<PcapCapturingUdpSocket::Budget> PcapCapturingUdpSocket::configuredBudget() {
    const int mib = NXConfig::instance()->ivalue("server.packet_capture_max_mib", kDefaultCaptureBudgetMiB);
    // The shift by 20 turns MiB into bytes: 256 becomes 268,435,456. Widening to uint64_t first
    // keeps a setting of 2048 MiB or more from overflowing an int.
    return std::make_shared<Budget>(uint64_t(mib < 1 ? kDefaultCaptureBudgetMiB : mib) << 20);
}

PcapCapturingUdpSocket::PcapCapturingUdpSocket(std::unique_ptr<NXUdpSocket> wrapped, const std::string& prefix,
                                               std::shared_ptr<Budget> budget)
    : wrapped_(std::move(wrapped)), prefix_(prefix), localAddress_(kLoopback) {
    writer_.setBudget(budget ? std::move(budget) : configuredBudget());
    wrapped_->registerCallback(
        [this](ConnectionInfo& info, std::span<const uint8_t> data) { onWrappedSocketReceive(info, data); });
    captureEnabled_ = NXConfig::instance()->isPacketCaptureEnabled();
}

PcapCapturingUdpSocket::~PcapCapturingUdpSocket() {
    wrapped_->close();
    // The callback holds a bare this pointer. Members are destroyed in reverse order, writer_
    // before wrapped_, so the wrapped socket has to drop the callback here, while the writer and
    // the callback mutex still exist.
    wrapped_->registerCallback({});
    writer_.close();
}

IPv4 PcapCapturingUdpSocket::getLocalIpAddress(NXNetworkLinkInterface* link) const {
    if (link && usableAddress(link->getIpAddress())) return link->getIpAddress();
    return kLoopback;
}

std::string PcapCapturingUdpSocket::buildCaptureFilePath(const std::string& directory, const std::string& prefix,
                                                         const std::string& sessionId, uint16_t port,
                                                         const IPv4* linkAddress) {
    // Directory logs, prefix x, session 7 and port 6454 give logs/x-7_port6454.pcap.
    // pcapCaptureSetOf reads the set name x-7 back out of such names, so the two must change
    // together.
    std::string path = directory;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += prefix;
    if (!sessionId.empty()) path += "-" + sessionId;
    path += "_port" + std::to_string(port);
    if (linkAddress) path += "_link" + linkAddress->toString();
    return path + ".pcap";
}

void PcapCapturingUdpSocket::open(uint16_t port) { openWith(port, nullptr, false); }

void PcapCapturingUdpSocket::open(uint16_t port, NXNetworkLinkInterface* link) { openWith(port, link, true); }

void PcapCapturingUdpSocket::openWith(uint16_t port, NXNetworkLinkInterface* link, bool withLink) {
    // The port and the local address are set before the wrapped socket opens, because from then on
    // its receive callback may run and put both into records.
    port_ = port;
    localAddress_ = getLocalIpAddress(link);
    // Depends on the link pointer alone: a socket bound to a link without a usable address still
    // gets a link part in its file name, holding 127.0.0.1.
    linkBound_ = withLink && link != nullptr;
    if (withLink)
        wrapped_->open(port, link);
    else
        wrapped_->open(port);
    // The flag is read at construction and again only inside initializeCapture, so a socket made
    // while capture was switched off starts no file, even if the setting is on by the time it
    // opens.
    if (captureEnabled_) {
        // A second open without close starts the file afresh, as a reopen does.
        initializeCapture();
        closedCapture_.store(0, std::memory_order_relaxed);
        // One microsecond is taken off because isCaptureTimeoutExpired compares with greater-than:
        // a setting of 900 s gives 899,999,999, so the window counts as over once exactly
        // 900,000,000 microseconds have passed.
        captureWindowUs_ = int64_t(NXConfig::instance()->serverPacketCaptureWindowS()) * 1'000'000 - 1;
        captureStart_ = NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
    }
}

void PcapCapturingUdpSocket::initializeCapture() {
    NXConfig* config = NXConfig::instance();
    captureEnabled_ = config->isPacketCaptureEnabled();
    if (!captureEnabled_ || port_ == 0) return;
    // The link address goes into the name only for a bound socket, which keeps sockets on the same
    // port but different links in separate files.
    filePath_ = buildCaptureFilePath(config->getPacketCapturePath(), prefix_, config->getPacketCaptureSessionId(), port_,
                                     linkBound_ ? &localAddress_ : nullptr);
    if (writer_.open(filePath_)) {
        NXLogging::logPlain(NXLogging::LogLevel::info,
                            "Started packet capture for port " + std::to_string(port_) + " to file: " + filePath_);
    } else {
        NXLogging::logPlain(NXLogging::LogLevel::warning, "Failed to start packet capture for port " + std::to_string(port_));
    }
}

void PcapCapturingUdpSocket::close() {
    wrapped_->close();
    writer_.close();
}

bool PcapCapturingUdpSocket::isCaptureTimeoutExpired() const {
    const int64_t start = captureStart_.load();
    if (start == 0) return false;
    return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds() - start > captureWindowUs_.load();
}

// A closed writer drops the record under its own lock: asking it first would cost every datagram a second
// lock. Within a capture window the writer's one reading of the clock both stamps the record and tells
// whether the window has ended; once it has, what the writer still holds goes to the file, and from then
// on a datagram costs two atomic loads here: no lock, no clock.
void PcapCapturingUdpSocket::record(IPv4 source, IPv4 destination, uint16_t sourcePort, uint16_t destinationPort,
                                    std::span<const uint8_t> data, uint8_t ttl) {
    const int64_t start = captureStart_.load();
    if (start != 0 && closedCapture_.load(std::memory_order_relaxed) == start) return;
    // With capture switched off in the settings nothing is written, but the window still runs out:
    // the first datagram after its end flushes the writer and marks the capture as closed.
    if (!NXConfig::instance()->isPacketCaptureEnabled()) {
        if (isCaptureTimeoutExpired()) {
            writer_.flush();
            closedCapture_.store(start, std::memory_order_relaxed);
        }
    } else if (start == 0) {
        // Until the first open has stored a start time there is no deadline to compute, so the
        // writer gets the record without one. This covers datagrams that arrive while openWith is
        // still at work.
        writer_.writeUdpPacket(source, destination, sourcePort, destinationPort, data, ttl, {});
    } else if (!writer_.writeUdpPacketUntil(source, destination, sourcePort, destinationPort, data, ttl,
                                            std::chrono::microseconds(start + captureWindowUs_.load()))) {
        // Stores the start this datagram was measured against. If the socket was reopened
        // meanwhile, the old value differs from the new captureStart_ and does not stop the new
        // capture.
        closedCapture_.store(start, std::memory_order_relaxed);
    }
}

bool PcapCapturingUdpSocket::sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data,
                                        NXNetworkLinkInterface* link) {
    record(localAddress_, ip, port_, port, data, kDefaultTtl);
    return wrapped_->sendPacket(ip, port, data, link);
}

bool PcapCapturingUdpSocket::sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data,
                                                        uint8_t ttl, NXNetworkLinkInterface* link) {
    // The caller's TTL is recorded here, whereas sendPacket and the receive path record the fixed
    // kDefaultTtl.
    record(localAddress_, ip, port_, port, data, ttl);
    return wrapped_->sendPacketWithMulticastTtl(ip, port, data, ttl, link);
}

void PcapCapturingUdpSocket::onWrappedSocketReceive(ConnectionInfo& info, std::span<const uint8_t> data) {
    record(info.sourceIp, localAddress_, info.sourcePort, port_, data, kDefaultTtl);
    std::shared_ptr<const ReceiveCallback> callback;
    {
        // Taking a shared reference under the lock and calling after it is released lets a
        // callback call registerCallback itself without deadlock. The old function stays alive
        // until its call returns, so it may still be running just after a replacement has been
        // registered.
        std::lock_guard lock(callbackMutex_);
        callback = forwardedCallback_;
    }
    // Both tests are needed: the pointer is null before the first registration, and registering an
    // empty function stores a valid pointer to an empty one.
    if (callback && *callback) (*callback)(info, data);
}

void PcapCapturingUdpSocket::registerCallback(const ReceiveCallback& callback) {
    auto shared = std::make_shared<const ReceiveCallback>(callback);
    std::lock_guard lock(callbackMutex_);
    callback_ = callback;
    forwardedCallback_ = std::move(shared);
}

void PcapCapturingUdpSocket::subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) {
    wrapped_->subscribeMulticast(group, link);
}

void PcapCapturingUdpSocket::unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) {
    wrapped_->unsubscribeMulticast(group, link);
}

bool PcapCapturingUdpSocket::hadPortConflictAtOpen() const { return wrapped_->hadPortConflictAtOpen(); }

bool PcapCapturingUdpSocket::refreshPortConflict() { return wrapped_->refreshPortConflict(); }

PcapCapturingUdpSocketFactory::PcapCapturingUdpSocketFactory(std::unique_ptr<UdpSocketFactory> inner,
                                                             const std::string& prefix,
                                                             std::shared_ptr<PcapCapturingUdpSocket::Budget> budget)
    : inner_(std::move(inner)), prefix_(prefix),
      budget_(budget ? std::move(budget) : PcapCapturingUdpSocket::configuredBudget()) {}

PcapCapturingUdpSocketFactory::~PcapCapturingUdpSocketFactory() {
    while (!sockets_.empty()) sockets_.pop_back();
}

bool PcapCapturingUdpSocketFactory::canCreateSocket() { return inner_->canCreateSocket(); }

NXUdpSocket& PcapCapturingUdpSocketFactory::createSocket() {
    NXUdpSocket& created = inner_->createSocket();
    std::unique_ptr<NXUdpSocket> owned = inner_->takeSocket(&created);
    if (!owned) return created;  // the inner factory keeps it: nothing is recorded for it
    // The sockets are held by pointer, so references returned earlier stay valid when the vector
    // grows. Each wrapper gets its own shared reference to the budget and goes on counting against
    // it after takeSocket has handed it out.
    sockets_.push_back(std::make_unique<PcapCapturingUdpSocket>(std::move(owned), prefix_, budget_));
    return *sockets_.back();
}

std::unique_ptr<NXUdpSocket> PcapCapturingUdpSocketFactory::takeSocket(NXUdpSocket* socket) {
    auto it = std::find_if(sockets_.begin(), sockets_.end(), [&](const auto& owned) { return owned.get() == socket; });
    // A socket that was returned unwrapped is not in this list, so the inner factory is asked for
    // it.
    if (it == sockets_.end()) return inner_->takeSocket(socket);
    std::unique_ptr<NXUdpSocket> taken = std::move(*it);
    sockets_.erase(it);
    return taken;
}
