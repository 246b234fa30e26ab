#pragma once
// Fakes for tests of the whole controller: sockets that record what is sent and let a test deliver
// datagrams, a gateway manager that records what the controller asks of it, and the ArtRdm GETs the
// controller sent with a plain dimmer's answers to them.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "artnet/ArtNetPackets.h"
#include "controller/NXController.h"
#include "kaldor/IKaldorManager.h"
#include "support/NullKaldorManager.h"
#include "net/NXUdpSocket.h"
#include "rdm/RdmPacket.h"

namespace controllertest {

struct SentDatagram {
    uint16_t localPort = 0;
    IPv4 destination;
    uint16_t port = 0;
    std::vector<uint8_t> bytes;
};

class FakeUdpSocket : public NXUdpSocket {
public:
    explicit FakeUdpSocket(std::function<void(SentDatagram)> record, std::function<bool(uint16_t)> refuse = {})
        : record_(std::move(record)), refuse_(std::move(refuse)) {}
    // A refused port fails as a port another program holds.
    void open(uint16_t port) override {
        if (refuse_ && refuse_(port)) throw std::runtime_error("Address already in use");
        port_ = port;
    }
    void close() override {}
    bool sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface*) override {
        record_(SentDatagram{port_, ip, port, std::vector<uint8_t>(data.begin(), data.end())});
        return true;
    }
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface*) override {
        std::lock_guard lock(mutex_);
        joined.push_back(group);
    }
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface*) override {
        std::lock_guard lock(mutex_);
        left.push_back(group);
    }
    void registerCallback(const ReceiveCallback& callback) override {
        std::lock_guard lock(mutex_);
        callback_ = callback;
    }
    // Delivers one datagram as the socket's receive thread would (on the calling thread).
    void deliver(IPv4 source, std::span<const uint8_t> data) {
        ReceiveCallback callback;
        {
            std::lock_guard lock(mutex_);
            callback = callback_;
        }
        ConnectionInfo info;
        info.sourceIp = source;
        info.sourcePort = port_;
        info.localPort = port_;
        if (callback) callback(info, data);
    }
    uint16_t port() const { return port_; }
    std::vector<IPv4> joined, left;

private:
    std::function<void(SentDatagram)> record_;
    std::function<bool(uint16_t)> refuse_;
    uint16_t port_ = 0;
    std::mutex mutex_;
};

class FakeUdpFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        sockets_.push_back(std::make_unique<FakeUdpSocket>(
            [this](SentDatagram d) {
                std::lock_guard lock(mutex_);
                sent_.push_back(std::move(d));
            },
            [this](uint16_t port) {
                std::lock_guard lock(mutex_);
                return busyPorts.contains(port);
            }));
        return *sockets_.back();
    }
    // With handOverOwnership the socket manager takes each socket it opens (raw mode) and frees it when it
    // closes the port, as it does with real sockets; socketFor no longer finds a socket handed over.
    bool handOverOwnership = false;
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override {
        if (!handOverOwnership) return nullptr;
        for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
            if (it->get() != socket) continue;
            std::unique_ptr<NXUdpSocket> owned = std::move(*it);
            sockets_.erase(it);
            return owned;
        }
        return nullptr;
    }
    FakeUdpSocket* socketFor(uint16_t port) {
        for (auto& socket : sockets_)
            if (socket->port() == port) return socket.get();
        return nullptr;
    }
    std::vector<SentDatagram> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void clearSent() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    // Ports whose sockets fail to open, as if another program held them.
    void setPortBusy(uint16_t port, bool busy) {
        std::lock_guard lock(mutex_);
        if (busy) busyPorts.insert(port);
        else busyPorts.erase(port);
    }

private:
    std::mutex mutex_;
    std::set<uint16_t> busyPorts;
    std::vector<SentDatagram> sent_;
    std::vector<std::unique_ptr<FakeUdpSocket>> sockets_;
};

class FakeKaldorManager : public korvtest::NullKaldorManager {
public:
    ProtocolManagerId protocolId() const override { return ProtocolManagerId::Kaldor; }
    std::string getProtocolName() const override { return "Kaldor"; }
    void removeTimeoutedDevices(std::chrono::microseconds) override {}
    void setMode(ProtocolMode mode) override { mode_ = mode; }
    ProtocolMode mode() const override { return mode_.load(); }
    void clearRemoteDevices() override { ++clears; }
    void setRequestTimeout(std::chrono::milliseconds timeout) override { requestTimeout = timeout; }
    void setStatisticsReporter(IStatisticsReporter* reporter) override { this->reporter = reporter; }
    void setEndpointRefreshIntervals(EndpointIntervals value) override { intervals = std::move(value); }
    void setUseEndpointRefreshIntervals(bool use) override { useIntervals = use; }
    void setActiveRefreshInterval(std::chrono::seconds interval) override { activeInterval = interval; }
    void setUnifiedDeviceManager(UnifiedDeviceManager* manager) override { devices = manager; }
    // Records "ip:port 'base path'" and tracks the address from then on.
    std::shared_ptr<kaldor::KaldorDevice> addDevice(const std::string& ip, uint16_t port, const std::string& path) override {
        added.push_back(ip + ":" + std::to_string(port) + " '" + path + "'");
        tracked.insert(ip);
        ++trackedVersion;
        return nullptr;
    }
    // Counts the look-ups: the gateway probe asks once for each device of the family it walks over.
    bool hasDevice(const std::string& ip) const override {
        ++lookups;
        return tracked.contains(ip);
    }
    std::optional<std::uint64_t> trackedSetVersion() const override { return trackedVersion; }
    // The gateway at `ip` is no longer tracked (it went, or was removed).
    void drop(const std::string& ip) {
        tracked.erase(ip);
        ++trackedVersion;
    }
    std::unique_lock<std::recursive_mutex> acquireStateLock() override { return std::unique_lock(stateMutex); }
    void tick() override {
        ++ticks;
        if (onTick) onTick();
        if (throwOnTick) throw std::runtime_error("gateway manager failed");
    }
    // Due at every pass (as a manager without an answer of its own), or, with `plansNothing`, never.
    std::optional<std::chrono::microseconds> nextTickDue() override {
        if (plansNothing) return std::nullopt;
        return std::chrono::microseconds{0};
    }
    void processHttpCallbacks() override { ++callbackDeliveries; }
    void refreshDevices(const std::string& context) override { refreshes.push_back(context); }
    void clearPollTime(const std::string& ip, kaldor::KaldorEndpoint) override { calls.push_back("clearPollTime " + ip); }
    void clearAllPollTimes(const std::string& ip) override { calls.push_back("clearAllPollTimes " + ip); }
    void suppressPolling(const std::string& ip, std::chrono::milliseconds) override { calls.push_back("suppress " + ip); }
    std::uint64_t markCommandInFlight(const std::string& ip, std::chrono::milliseconds) override {
        calls.push_back("inFlight " + ip + " on");
        return 1;
    }
    void releaseCommandMark(std::uint64_t mark) override { calls.push_back("release " + std::to_string(mark)); }

    std::atomic<ProtocolMode> mode_{ProtocolMode::Active};
    std::chrono::milliseconds requestTimeout{0};
    IStatisticsReporter* reporter = nullptr;
    EndpointIntervals intervals;
    bool useIntervals = false;
    std::chrono::seconds activeInterval{0};
    UnifiedDeviceManager* devices = nullptr;
    std::vector<std::string> added, refreshes, calls;
    std::set<std::string> tracked;
    std::uint64_t trackedVersion = 0;
    mutable int lookups = 0;
    int ticks = 0, callbackDeliveries = 0, clears = 0;
    bool throwOnTick = false;
    bool plansNothing = false;
    std::function<void()> onTick;  // runs inside each gateway phase
    std::recursive_mutex stateMutex;
};

inline std::unique_ptr<kaldor::IHttpClient> noHttpClient() { return nullptr; }

inline AcnCid testCid() {
    AcnCid cid;
    for (uint8_t i = 0; i < 16; ++i) cid.bytes[i] = uint8_t(0xA0 + i);
    return cid;
}

// The RDM UID the rig's controller answers as.
inline const RdmUid kServerUid(0x7FF7, 0x00000001);

// A controller on fake sockets and a private clock.
struct ControllerRig {
    // Without a fake the controller makes its own gateway manager, whose clients come from `httpClients`.
    explicit ControllerRig(FakeKaldorManager* kaldor = nullptr,
                           kaldor::HttpClientFactory httpClients = &noHttpClient,
                           NXController::ManufacturerNameLookup manufacturerName = nullptr) {
        NXControllerPlatform platform;
        platform.timeInterface = &clock;
        platform.udpFactory = &factory;
        platform.socketMode = 1;
        platform.kaldorHttpClientFactory = httpClients;
        platform.llrpCid = testCid();
        platform.kaldorManager = kaldor;
        platform.manufacturerName = manufacturerName;
        controller = std::make_unique<NXController>(platform);
        controller->setOwnRdmUid(kServerUid);
    }
    TestClock clock;
    FakeUdpFactory factory;
    std::unique_ptr<NXController> controller;
};

// --- the controller's ArtRdm GETs on the wire and a plain dimmer's answers to them

// The RDM bytes (start code first) of `uid`'s answer (ACK, or with `type` a NACK) to the GET `pid` with
// transaction number `transaction`.
inline std::vector<uint8_t> answerFrom(const RdmUid& uid, rdm::RDMParameterID pid, uint8_t transaction, std::vector<uint8_t> data,
                                uint8_t type = 0) {
    return controllertest::rdmGetResponse(kServerUid, uid, pid, type, std::move(data), transaction);
}

inline std::vector<uint8_t> artRdm(const std::vector<uint8_t>& rdmMessage) {
    const ArtRdmMembers packet(0, 0, std::span<const uint8_t>(rdmMessage).subspan(1));
    return std::vector<uint8_t>(packet.bytes.begin(), packet.bytes.begin() + packet.wireLength());
}

// A GET the controller sent over Art-Net: to whom, what, under which transaction number.
struct SentGet {
    RdmUid uid;
    rdm::RDMParameterID pid{};
    uint8_t transaction = 0;
};

inline std::vector<SentGet> sentGets(FakeUdpFactory& factory) {
    std::vector<SentGet> gets;
    for (const SentDatagram& d : factory.sent()) {
        if (d.bytes.size() < 46 || d.bytes[8] != 0x00 || d.bytes[9] != 0x83) continue;
        const uint8_t* rdmBytes = d.bytes.data() + 24;  // from the sub-start code
        gets.push_back({RdmUid(rdm::readU16(rdmBytes + 2), rdm::readU32(rdmBytes + 4)),
                        rdm::RDMParameterID(rdm::readU16(rdmBytes + 20)), rdmBytes[14]});
    }
    return gets;
}

inline std::optional<SentGet> lastGet(FakeUdpFactory& factory) {
    const std::vector<SentGet> gets = sentGets(factory);
    return gets.empty() ? std::nullopt : std::optional(gets.back());
}

// What a plain dimmer answers to a GET of the polling table: an ACK with its data, a NACK (unknown PID)
// for what it does not support.
inline std::vector<uint8_t> dimmerAnswer(const SentGet& get) {
    using rdm::RDMParameterID;
    std::vector<uint8_t> data;
    switch (get.pid) {
        case RDMParameterID::DEVICE_INFO:
            data = {0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 0};
            break;
        case RDMParameterID::DMX_START_ADDRESS: data = {0, 1}; break;
        case RDMParameterID::IDENTIFY_DEVICE: data = {0}; break;
        case RDMParameterID::DEVICE_LABEL:
        case RDMParameterID::MANUFACTURER_LABEL:
        case RDMParameterID::DEVICE_MODEL_DESCRIPTION:
        case RDMParameterID::SOFTWARE_VERSION_LABEL: data = {'D', 'i', 'm', 'm', 'e', 'r'}; break;
        default: return answerFrom(get.uid, get.pid, get.transaction, {0, 0}, 2);
    }
    return answerFrom(get.uid, get.pid, get.transaction, data);
}

// Passes as the tick thread makes them with a manual clock, each at the next due time (at least a tick
// interval after the last), with `between` before each, until `until` or `done`.
inline void passUntil(TestClock& clock, NXController& controller, ControllerClock::time_point until,
               const std::function<void()>& between, const std::function<bool()>& done = {}) {
    using namespace std::chrono_literals;
    for (int pass = 0; pass < 100000 && clock.now() < until && !(done && done()); ++pass) {
        const auto next = std::min(std::max(clock.now() + 10ms, controller.nextDueTime().value_or(until)), until);
        clock.advance(std::chrono::duration_cast<std::chrono::microseconds>(next - clock.now()));
        between();
        controller.tick();
    }
}

}  // namespace controllertest
