// The controller's threads against each other (meant for the TSan build as well): taps connected and
// disconnected while sACN data is delivered into them, and host links that disappear while the tick
// holds the tick mutex, receive threads deliver Art-Net and sACN data and a receive thread sends. Each
// must end without a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ControllerFakes.h"
#include "artnet/ArtNetPackets.h"
#include "dmx/DmxTestSupport.h"
#include "dmx/UniverseOwner.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"

using namespace controllertest;
using dmxtest::dataPacket;
using namespace std::chrono_literals;

namespace {

AcnCid sourceCid() {
    AcnCid cid;
    cid.bytes[0] = 0x42;
    cid.bytes[15] = 0x01;
    return cid;
}

struct CountingTap : UniverseGraphNode {
    void handleChangedData(const DataChangeInfo*) override { ++changes; }
    std::atomic<int> changes{0};
};

TEST(ControllerConcurrency, TapsComeAndGoWhileSacnDataArrives) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    FakeUdpSocket* sacn = rig.factory.socketFor(5568);
    ASSERT_NE(sacn, nullptr);
    CountingTap taps[2];
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        uint8_t sequence = 0;
        while (!done.load()) {
            const auto packet = dataPacket(sourceCid(), 1, 100, sequence++, std::vector<uint8_t>(16, sequence));
            sacn->deliver(IPv4::fromOctets(10, 0, 0, 5), packet);
        }
    });
    std::thread ticker([&] {
        while (!done.load()) {
            controller.tick();
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 300; ++i) {
        CountingTap& tap = taps[i % 2];
        ASSERT_TRUE(controller.connectUniverseOutput(UniverseAddress::sacn(1), &tap));
        std::this_thread::sleep_for(100us);
        controller.disconnectUniverseOutput(UniverseAddress::sacn(1), &tap);
    }
    done = true;
    receiver.join();
    ticker.join();
    EXPECT_TRUE(controller.sacnMonitorSlots()[0].isFree());
}

// A socket with a receive thread of its own that delivers a datagram every millisecond until it is
// closed; close() waits for that thread, as a real socket does.
class ReceivingSocket : public NXUdpSocket {
public:
    using Datagram = std::function<std::vector<uint8_t>(uint16_t port)>;
    ReceivingSocket(Datagram datagram, std::function<void(uint16_t)> onReceiveThread)
        : datagram_(std::move(datagram)), onReceiveThread_(std::move(onReceiveThread)) {}
    ~ReceivingSocket() override { close(); }
    void open(uint16_t port) override { open(port, nullptr); }
    void open(uint16_t port, NXNetworkLinkInterface* link) override {
        port_ = port;
        link_ = link;
        running_ = true;
        thread_ = std::thread([this] { receiveLoop(); });
    }
    void close() override {
        running_ = false;
        if (thread_.joinable()) {
            ASSERT_NE(thread_.get_id(), std::this_thread::get_id()) << "a receive thread would join itself";
            thread_.join();
        }
    }
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override { return true; }
    void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void registerCallback(const ReceiveCallback& callback) override {
        std::lock_guard lock(mutex_);
        callback_ = callback;
    }

private:
    void receiveLoop() {
        while (running_.load()) {
            ReceiveCallback callback;
            {
                std::lock_guard lock(mutex_);
                callback = callback_;
            }
            const std::vector<uint8_t> data = datagram_(port_);
            ConnectionInfo info;
            info.sourceIp = IPv4::fromOctets(10, 0, 0, 5);
            info.sourcePort = port_;
            info.localPort = port_;
            info.link = link_;
            if (callback && !data.empty()) callback(info, data);
            if (onReceiveThread_) onReceiveThread_(port_);
            std::this_thread::sleep_for(1ms);
        }
    }

    Datagram datagram_;
    std::function<void(uint16_t)> onReceiveThread_;
    uint16_t port_ = 0;
    NXNetworkLinkInterface* link_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
};

class ReceivingFactory : public UdpSocketFactory {
public:
    ReceivingFactory(ReceivingSocket::Datagram datagram, std::function<void(uint16_t)> hook)
        : datagram_(std::move(datagram)), hook_(std::move(hook)) {}
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        std::lock_guard lock(mutex_);
        sockets_.push_back(std::make_unique<ReceivingSocket>(datagram_, hook_));
        return *sockets_.back();
    }
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override {
        std::lock_guard lock(mutex_);
        for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
            if (it->get() != socket) continue;
            std::unique_ptr<NXUdpSocket> taken = std::move(*it);
            sockets_.erase(it);
            return taken;
        }
        return {};
    }

private:
    ReceivingSocket::Datagram datagram_;
    std::function<void(uint16_t)> hook_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ReceivingSocket>> sockets_;
};

NXX86NetworkLink makeLink(const std::string& name, IPv4 address) {
    NXX86NetworkLink link(name);
    link.setIpAddress(address);
    link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
    return link;
}

TEST(ControllerConcurrency, LinksDisappearWhileTheTickHoldsTheMutexAndDataArrives) {
    std::vector<NXX86NetworkLink> hostLinks = {makeLink("veth0", IPv4::fromOctets(10, 0, 0, 1))};
    std::mutex hostMutex;
    NXX86NetworkLinkManager links([&] {
        std::lock_guard lock(hostMutex);
        return hostLinks;
    });
    links.updateNetworkLinks();

    const ArtPollMembers poll;
    std::atomic<NXController*> controllerForSends{nullptr};
    std::atomic<int> receiveThreadSends{0};
    ReceivingFactory factory(
        [&](uint16_t port) -> std::vector<uint8_t> {
            if (port == 6454) return std::vector<uint8_t>(poll.bytes.begin(), poll.bytes.begin() + poll.wireLength());
            if (port == 5568) return dataPacket(sourceCid(), 1, 100, 0, std::vector<uint8_t>(16, 7));
            return {};
        },
        [&](uint16_t port) {
            // A send on the LLRP receive thread, as a reply hook does: it refreshes its own socket.
            NXController* controller = controllerForSends.load();
            if (port != 5569 || !controller) return;
            const std::vector<char> rdm(26, 0x01);
            controller->sendLlrpRdm(IPv4::fromOctets(10, 0, 0, 9), testCid(), 1, rdm, "");
            ++receiveThreadSends;
        });
    TestClock clock;
    NXControllerPlatform platform;
    platform.timeInterface = &clock;
    platform.udpFactory = &factory;
    platform.socketMode = 0;
    platform.kaldorHttpClientFactory = &noHttpClient;
    platform.llrpCid = testCid();
    {
        NXController controller(platform);
        controller.setOwnRdmUid(RdmUid(0x7FF7, 2));
        CountingTap tap;
        ASSERT_TRUE(controller.connectUniverseOutput(UniverseAddress::sacn(1), &tap));
        controllerForSends = &controller;
        for (int round = 0; round < 20; ++round) {
            {
                std::lock_guard lock(hostMutex);
                hostLinks = {makeLink("veth0", IPv4::fromOctets(10, 0, 0, uint8_t(round % 2 ? 1 : 2)))};
            }
            links.updateNetworkLinks();
            // The Art-Net phase refreshes every socket while the tick holds the mutex that the
            // receive threads of the dropped bindings are waiting for.
            controller.tick();
            std::this_thread::sleep_for(5ms);
        }
        controllerForSends = nullptr;
        for (InterfaceAwareUdpSocket* socket : controller.getSocketManager()->interfaceAwareSockets())
            socket->waitForDroppedBindings();
        controller.disconnectUniverseOutput(UniverseAddress::sacn(1), &tap);
        EXPECT_GT(tap.changes.load(), 0) << "sACN data reached the tap";
    }
    EXPECT_GT(receiveThreadSends.load(), 0);
}

}  // namespace
