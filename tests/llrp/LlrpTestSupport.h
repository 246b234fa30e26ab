#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "foundation/AcnCid.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/LogBackend.h"
#include "llrp/ILlrpScheduler.h"
#include "llrp/LlrpHandler.h"
#include "llrp/LlrpConstants.h"
#include "llrp/LlrpLayer.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXUdpSocket.h"

namespace llrp_test {

using Bytes = std::vector<uint8_t>;

inline AcnCid cid(uint8_t seed) {
    std::array<uint8_t, 16> octets{};
    for (size_t i = 0; i < octets.size(); ++i) octets[i] = uint8_t(seed + i * 7 + 1);
    return AcnCid(octets);
}

inline IPv4 ip(const char* text) { return *IPv4::tryParse(text); }

inline ConnectionInfo from(const char* source, NXNetworkLinkInterface* link = nullptr) {
    ConnectionInfo info;
    info.sourceIp = ip(source);
    info.sourcePort = NX::LLRP::kLlrpPort;
    info.localPort = NX::LLRP::kLlrpPort;
    info.link = link;
    return info;
}

inline Bytes toBytes(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

inline uint32_t pduLength(const Bytes& datagram, size_t offset) { return NX::LLRP::readPduLength(datagram.data() + offset); }

// Sets the 20-bit length of the flags-and-length field at `offset`, keeping the flags nibble.
inline void setPduLength(Bytes& datagram, size_t offset, uint32_t length) {
    datagram[offset] = uint8_t((datagram[offset] & 0xF0) | ((length >> 16) & 0x0F));
    datagram[offset + 1] = uint8_t(length >> 8);
    datagram[offset + 2] = uint8_t(length);
}

// Hands a datagram to a handler as the dispatcher would (the whole datagram as the root PDU).
inline void handOver(NX::LLRP::LlrpHandler& handler, const Bytes& datagram, const ConnectionInfo& source,
                     NX::LLRP::ILlrpScheduler& scheduler) {
    const auto layer = NX::LLRP::LlrpLayer::over(datagram);
    handler.handle(layer ? &*layer : nullptr, source, scheduler);
}

// Records what handlers send instead of sending it.
class FakeScheduler : public NX::LLRP::ILlrpScheduler {
public:
    enum class Kind { Now, Request, Response };
    struct Sent {
        Kind kind;
        Bytes bytes;
        IPv4 to;
    };

    void sendNow(const ConnectionInfo& source, const uint8_t* data, uint16_t length) const override {
        record(Kind::Now, data, length, source.sourceIp);
    }
    void sendRequest(const uint8_t* data, uint16_t length) const override {
        record(Kind::Request, data, length, NX::LLRP::kRequestGroup);
    }
    void sendResponse(const uint8_t* data, uint16_t length) const override {
        record(Kind::Response, data, length, NX::LLRP::kResponseGroup);
    }

    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    void record(Kind kind, const uint8_t* data, uint16_t length, IPv4 to) const {
        std::lock_guard lock(mutex_);
        sent_.push_back({kind, Bytes(data, data + length), to});
    }
    mutable std::mutex mutex_;
    mutable std::vector<Sent> sent_;
};

// A socket that records sends and memberships; datagrams are delivered by calling deliver().
class FakeUdpSocket : public NXUdpSocket {
public:
    struct Sent {
        IPv4 to;
        uint16_t port;
        Bytes bytes;
        NXNetworkLinkInterface* link;
    };
    struct Membership {
        IPv4 group;
        NXNetworkLinkInterface* link;
    };

    void open(uint16_t port) override { open(port, nullptr); }
    void open(uint16_t port, NXNetworkLinkInterface* link) override {
        std::lock_guard lock(mutex_);
        open_ = true;
        port_ = port;
        link_ = link;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    bool sendPacket(IPv4 to, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) override {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        sent_.push_back({to, port, toBytes(data), link ? link : link_});
        return true;
    }
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override {
        std::lock_guard lock(mutex_);
        memberships_.push_back({group, link});
    }
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    size_t setReceiveBufferSize(size_t bytes) override {
        std::lock_guard lock(mutex_);
        receiveBuffer_ = bytes;
        return open_ ? bytes * 2 : 0;
    }
    void registerCallback(const ReceiveCallback& callback) override {
        std::lock_guard lock(mutex_);
        callback_ = callback;
    }

    void deliver(ConnectionInfo info, std::span<const uint8_t> data) {
        ReceiveCallback callback;
        {
            std::lock_guard lock(mutex_);
            callback = callback_;
        }
        if (callback) callback(info, data);
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void clearSent() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    std::vector<Membership> memberships() const {
        std::lock_guard lock(mutex_);
        return memberships_;
    }
    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    size_t receiveBufferRequest() const {
        std::lock_guard lock(mutex_);
        return receiveBuffer_;
    }
    NXNetworkLinkInterface* link() const { return link_; }

private:
    mutable std::mutex mutex_;
    bool open_ = false;
    uint16_t port_ = 0;
    NXNetworkLinkInterface* link_ = nullptr;
    std::vector<Sent> sent_;
    std::vector<Membership> memberships_;
    size_t receiveBuffer_ = 0;
};

class FakeSocketFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        sockets_.push_back(std::make_unique<FakeUdpSocket>());
        return *sockets_.back();
    }
    // The sockets made so far (the factory keeps them).
    std::vector<FakeUdpSocket*> sockets() const {
        std::vector<FakeUdpSocket*> result;
        for (const auto& socket : sockets_) result.push_back(socket.get());
        return result;
    }
    // Every datagram sent through any socket, in socket order.
    std::vector<FakeUdpSocket::Sent> allSent() const {
        std::vector<FakeUdpSocket::Sent> result;
        for (const auto& socket : sockets_) {
            auto sent = socket->sent();
            result.insert(result.end(), sent.begin(), sent.end());
        }
        return result;
    }
    void clearSent() {
        for (const auto& socket : sockets_) socket->clearSent();
    }
    // Delivers to every open socket bound to `link` (or to every open socket when null).
    void deliver(const ConnectionInfo& info, std::span<const uint8_t> data) {
        for (const auto& socket : sockets_)
            if (socket->isOpen() && (!info.link || !socket->link() || socket->link() == info.link)) socket->deliver(info, data);
    }

private:
    std::vector<std::unique_ptr<FakeUdpSocket>> sockets_;
};

// A host link list for one test; registered while it lives.
class FakeLinkManager : public NXNetworkLinkManagerInterface {
public:
    FakeLinkManager() { NXNetworkLinkManagerInterface::setInstance(this); }
    ~FakeLinkManager() override { NXNetworkLinkManagerInterface::setInstance(nullptr); }

    NXBasicNetworkLink* addLink(const char* address, const char* mask = "255.255.255.0") {
        auto link = std::make_unique<NXBasicNetworkLink>();
        link->setIpAddress(ip(address));
        link->setSubnetMask(ip(mask));
        links_.push_back(std::move(link));
        pointers_.push_back(links_.back().get());
        return links_.back().get();
    }
    const std::vector<NXNetworkLinkInterface*>& getNetworkLinks() override { return pointers_; }
    std::vector<NXNetworkLinkInterface*> snapshotNetworkLinks() override { return pointers_; }
    std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() override { return pointers_; }
    bool setNetworkLinkEnabled(NXNetworkLinkInterface*, bool) override { return false; }
    bool isNetworkLinkEnabled(NXNetworkLinkInterface*) const override { return true; }
    void updateNetworkLinks() override {}

private:
    std::vector<std::unique_ptr<NXBasicNetworkLink>> links_;
    std::vector<NXNetworkLinkInterface*> pointers_;
};

// Collects every log line written while it lives.
class CapturedLog {
public:
    explicit CapturedLog(NXLogging::LogLevel level = NXLogging::LogLevel::debug) : sink_(std::make_shared<Sink>()) {
        NXLogging::detail::installLogger({sink_}, level);
    }
    ~CapturedLog() { NXLogging::detail::removeLogger(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }
    // Lines whose text contains `text`.
    size_t count(const std::string& text) const {
        const auto all = lines();
        return size_t(std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    std::string find(const std::string& text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return line;
        return {};
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override {
            lines_.emplace_back(message.payload.data(), message.payload.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace llrp_test
