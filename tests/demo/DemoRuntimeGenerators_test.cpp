// The venue's DMX generators on a manual clock: pacing, pause, sequence, levels, when the tick is due,
// and the scenes they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DemoRuntimeTestSupport.h"
#include "demo/DemoNetworkLink.h"
#include "demo/DemoRuntime.h"
#include "demo/DemoUdpSocket.h"
#include "demo/NetworkFabric.h"
#include "foundation/TickWake.h"
#include "signet/Datagram.h"
#include "signet/Multicast.h"
#include "signet/Tid.h"
#include "signet/Tlv.h"
#include "signet/Types.h"

using demo_runtime_test::baseScene;
using demo_runtime_test::generator;
using demo_runtime_test::TempDir;
using ks::demo::DemoRuntime;
using nlohmann::json;

namespace {

struct Received {
    std::vector<std::vector<uint8_t>> artnet;
    std::vector<std::vector<uint8_t>> sacn;
};

}  // namespace

class GeneratorTest : public ::testing::Test {
protected:
    void build(json scene) {
        runtime = std::make_unique<DemoRuntime>(std::move(scene), dir.path, steady, 1'700'000'000'000'000);
        auto& factory = runtime->serverUdpFactory();
        auto& artnet = factory.createSocket();
        artnet.open(6454);
        artnet.registerCallback([this](ConnectionInfo&, std::span<const uint8_t> data) {
            received.artnet.emplace_back(data.begin(), data.end());
        });
        auto& sacn = factory.createSocket();
        sacn.open(5568);
        sacn.subscribeMulticast(IPv4::fromOctets(239, 255, 0, 17), nullptr);
        sacn.registerCallback([this](ConnectionInfo&, std::span<const uint8_t> data) {
            received.sacn.emplace_back(data.begin(), data.end());
        });
    }
    // One tick pass: what the previous pass sent arrives, then the generators may send.
    void pass(std::chrono::milliseconds advance) {
        steady.advance(advance);
        runtime->pumpNetwork();
    }

    TempDir dir;
    demo::ManualSteadyTimeSource steady;
    std::unique_ptr<DemoRuntime> runtime;
    Received received;
};

TEST_F(GeneratorTest, PacingPauseSequenceAndLevels) {
    json scene = baseScene();
    scene["dmxGenerators"].push_back(generator("artnet", 5, "10.42.0.200", {{"type", "constant"}, {"value", 77}}));
    scene["dmxGenerators"].push_back(
        generator("sacn", 17, "10.42.0.201", {{"type", "saw"}, {"amplitude", 255}, {"periodMs", 1000}}));
    build(scene);
    ASSERT_EQ(runtime->dmxGenerators().size(), 2u);
    EXPECT_EQ(runtime->dmxGenerators()[1].link->getInterfaceName(), "demo-dmx-17");
    EXPECT_EQ(runtime->dmxGenerators()[0].link->getInterfaceIndex(), 2u);  // no devices: the first link is 2

    pass(std::chrono::milliseconds(1));   // the first call sends at once
    pass(std::chrono::milliseconds(30));  // 30 ms later: only pumps
    pass(std::chrono::milliseconds(0));
    ASSERT_EQ(received.artnet.size(), 1u);
    ASSERT_EQ(received.sacn.size(), 1u);
    EXPECT_EQ(received.artnet[0][12], 1);  // the first packet carries 1
    EXPECT_EQ(received.artnet[0][14], 5);
    EXPECT_EQ(received.artnet[0][18], 77);
    EXPECT_EQ(received.sacn[0][111], 1);
    // sACN source identifier: the constant low byte first, then the universe low byte first.
    const std::vector<uint8_t> cid(received.sacn[0].begin() + 22, received.sacn[0].begin() + 38);
    EXPECT_EQ(cid, (std::vector<uint8_t>{0x6F, 0x6D, 0x65, 0x7A, 0x44, 0x62, 0x78, 0x4E, 17, 0, 0, 0, 0, 0, 0, 0}));
    // Without an epoch every frame is the waveform at time 0: slot 0 of the saw is 0, slot 256 half way.
    EXPECT_EQ(received.sacn[0][126], 0);
    EXPECT_EQ(received.sacn[0][126 + 256], 128);

    pass(std::chrono::milliseconds(20));  // 50 ms after the first send
    pass(std::chrono::milliseconds(0));
    EXPECT_EQ(received.artnet.size(), 2u);

    runtime->pause();
    pass(std::chrono::milliseconds(200));
    pass(std::chrono::milliseconds(200));
    EXPECT_EQ(received.artnet.size(), 2u) << "a paused venue sends nothing";
    runtime->resume();
    pass(std::chrono::milliseconds(20));
    pass(std::chrono::milliseconds(0));
    EXPECT_EQ(received.artnet.size(), 2u) << "paused time does not count towards the 50 ms";
    pass(std::chrono::milliseconds(30));
    pass(std::chrono::milliseconds(0));
    EXPECT_EQ(received.artnet.size(), 3u) << "50 ms of venue time after the last send";

    // With an epoch the saw moves with the venue clock.
    runtime->setSimulationEpoch(runtime->clock().getMonotonicTimeInMicroseconds() - 250'000);
    pass(std::chrono::milliseconds(60));
    pass(std::chrono::milliseconds(0));
    ASSERT_EQ(received.sacn.size(), 4u);
    EXPECT_NEAR(received.sacn[3][126], 255 * 0.31, 2.0);

    // The sequence byte wraps from 255 to 0.
    for (int i = 0; i < 260; ++i) pass(std::chrono::milliseconds(50));
    pass(std::chrono::milliseconds(0));
    std::vector<uint8_t> sequences;
    for (const auto& packet : received.artnet) sequences.push_back(packet[12]);
    for (size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(uint8_t(sequences[i - 1] + 1), sequences[i]);
    EXPECT_EQ(received.artnet.size(), 264u);
}

// What the tick thread plans its wait by: the server's sockets are due when their first datagram arrives
// (after the venue's latency), the generators 50 ms of venue time after their last frames; a datagram a
// device queues for the server from its own thread wakes the tick thread, one for a device does not.
TEST_F(GeneratorTest, TheServerSocketsAndGeneratorsReportWhenDueAndADeliveryToTheServerWakesTheTick) {
    json scene = baseScene();
    scene["network"]["conditions"]["latencyMs"] = 2;
    scene["dmxGenerators"].push_back(generator("artnet", 5, "10.42.0.200", {{"type", "constant"}, {"value", 77}}));
    build(scene);
    const auto now = [this] { return runtime->clock().getMonotonicTimeInMicroseconds(); };
    EXPECT_EQ(runtime->nextPumpDueUs(), now()) << "the first frames go at once";
    pass(std::chrono::milliseconds(1));
    const int64_t sentAt = now();
    EXPECT_EQ(runtime->nextPumpDueUs(), sentAt + 2000) << "the frame on its way to the server";
    pass(std::chrono::milliseconds(2));
    EXPECT_EQ(received.artnet.size(), 1u);
    EXPECT_EQ(runtime->nextPumpDueUs(), sentAt + 50'000) << "only the generator's next frames";

    // From another thread, as a device sends: to the server, then to a device's socket only.
    demo::NetworkFabric& fabric = runtime->fabric();
    demo::NetworkEndpoint* deviceSide = fabric.registerEndpoint(runtime->dmxGenerators()[0].link, 7000);
    ASSERT_NE(deviceSide, nullptr);
    const std::vector<uint8_t> payload(12, 0x41);
    struct Case {
        const char* what;
        IPv4 destination;
        uint16_t port;
        bool wakes;
    };
    for (const Case& c : {Case{"to a device", IPv4::fromOctets(10, 42, 0, 200), 7000, false},
                          Case{"to the server", IPv4::fromOctets(10, 42, 0, 1), 6454, true}}) {
        SCOPED_TRACE(c.what);
        ks::tickwake::consume();
        std::thread device([&] {
            EXPECT_EQ(fabric.deliver(nullptr, IPv4::fromOctets(10, 42, 0, 50), 6454, c.destination, c.port, payload), 1u);
        });
        device.join();
        EXPECT_EQ(ks::tickwake::pending(), c.wakes);
        EXPECT_EQ(runtime->nextPumpDueUs(), c.wakes ? now() + 2000 : sentAt + 50'000);
    }
    pass(std::chrono::milliseconds(2));
    EXPECT_EQ(received.artnet.size(), 2u);
    EXPECT_EQ(deviceSide->pending(), 1u) << "nobody pumps the device's socket here";
}

TEST_F(GeneratorTest, BadGeneratorsFailConstructionOrThePass) {
    json scene = baseScene();
    scene["dmxGenerators"].push_back(generator("artnet", 5, "10.42.0.300", json::object()));
    EXPECT_THROW(
        {
            try {
                DemoRuntime(scene, dir.path);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Invalid demo IPv4 address: 10.42.0.300");
                throw;
            }
        },
        std::runtime_error);
    scene["dmxGenerators"][0] = json{{"universe", 5}, {"sourceIp", "10.42.0.200"}};  // no waveform
    build(scene);
    EXPECT_THROW(runtime->pumpNetwork(), json::out_of_range);
}

// A Sig-Net generator sends its frames to the universe's level group on 5683, paced as the others: a
// receiver joined to the group gets one level packet a pass, its message id the generator's sequence; the
// universe is announced on the node send group with the first frame and every 10 s.
TEST_F(GeneratorTest, ASignetGeneratorSendsItsLevelsToTheUniversesLevelGroup) {
    json scene = baseScene();
    scene["dmxGenerators"].push_back(generator("signet", 1, "10.42.0.206", {{"type", "constant"}, {"value", 140}}));
    build(scene);
    std::vector<std::vector<uint8_t>> signetPackets;
    auto& socket = runtime->serverUdpFactory().createSocket();
    socket.open(signet::SIGNET_UDP_PORT);
    socket.subscribeMulticast(*signet::universe_to_multicast_ip(1), nullptr);
    socket.subscribeMulticast(signet::node_send_multicast_ip(), nullptr);
    std::vector<uint16_t> announcements;  // the universes announced, one entry a packet
    socket.registerCallback([&](ConnectionInfo& from, std::span<const uint8_t> data) {
        EXPECT_EQ(from.sourceIp, IPv4::fromOctets(10, 42, 0, 206));
        const auto packet = signet::parse_packet(data);
        ASSERT_TRUE(packet.has_value());
        if (packet->tlvs.size() == 1 && packet->tlvs[0].type == signet::TID_UNIVERSE) {
            const auto info = signet::parse_tid_universe(packet->tlvs[0].value);
            announcements.push_back(info ? info->universe : 0);
            return;
        }
        signetPackets.emplace_back(data.begin(), data.end());
    });
    pass(std::chrono::milliseconds(1));
    pass(std::chrono::milliseconds(30));
    pass(std::chrono::milliseconds(20));
    pass(std::chrono::milliseconds(0));
    ASSERT_EQ(signetPackets.size(), 2u);
    EXPECT_TRUE(received.artnet.empty()) << "no Art-Net from a Sig-Net generator";
    EXPECT_EQ(announcements, std::vector<uint16_t>{1}) << "announced with the first frame";
    for (int i = 0; i < 200; ++i) pass(std::chrono::milliseconds(50));  // 10 s of venue time
    pass(std::chrono::milliseconds(0));
    EXPECT_EQ(announcements, (std::vector<uint16_t>{1, 1})) << "and again 10 s later";
    for (size_t i = 0; i < signetPackets.size(); ++i) {
        const auto packet = signet::parse_packet(signetPackets[i]);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->messageId, i + 1);
        ASSERT_EQ(packet->tlvs.size(), 1u);
        const auto levels = signet::parse_tid_level(packet->tlvs[0].value);
        ASSERT_TRUE(levels.has_value());
        ASSERT_EQ(levels->size(), 512u);
        EXPECT_TRUE(std::all_of(levels->begin(), levels->end(), [](uint8_t level) { return level == 140; }));
    }
}
