/*
 * Runs a ResponderApp inside a test and trades RDM messages with it without a real network. A test
 * passes a configuration from defaultConfig to start, which builds and initialises the app, and
 * then calls exchange, which delivers one request, moves the clock, ticks the app once and
 * collects the replies. start has to succeed first, because it sets the socket pointer and the
 * UIDs that the later steps use.
 */
#pragma once
// A simulated device in its hosted form for tests: a manual clock, a link manager over one fixed link
// ("veth-sim", 10.0.0.2/24) and sockets that record what is sent, over the embedded default configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/ResponderApp.h"

namespace simtest {

namespace fs = std::filesystem;
using artnettest::FakeSocketFactory;
using artnettest::FakeUdpSocket;

inline constexpr RdmUid kController{0x4A4B, 0x00000099};
inline const IPv4 kControllerIp = IPv4::fromOctets(10, 0, 0, 5);

inline ResponderConfig defaultConfig(const std::function<void(nlohmann::json&)>& edit = {}) {
    nlohmann::json document = nlohmann::json::parse(responder::defaultConfigDocument());
    // Switched off before edit runs, so a test that needs the web server can switch it on again.
    document["web"]["enabled"] = false;
    if (edit) edit(document);
    std::ostringstream errors;
    auto config = ResponderConfig::loadFromJson(document, "test.json", errors);
    EXPECT_TRUE(config) << errors.str();
    return *config;
}

class HostedDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        // The process id keeps test programs running at the same time apart, and the counter
        // separates the tests within one process.
        dir = fs::temp_directory_path() /
              ("korv-sim-app-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The default document asks for persistent UIDs: their identity lives in this state directory.
        ::setenv("KORVRESPONDER_STATE_DIR", (dir / "state").c_str(), 1);
    }
    void TearDown() override {
        // The app goes first: it was built over pointers to this fixture's members and a hook that
        // captures this, and its files are in the directory removed below.
        app.reset();
        ::unsetenv("KORVRESPONDER_STATE_DIR");
        fs::remove_all(dir);
    }

    // The device over the test's platform, not yet initialised.
    void construct(ResponderConfig config) {
        config.integration.ip_request_file_path = (dir / "ip").string();
        // The platform holds addresses of fixture members. They are declared before app, so they
        // also outlive it when the fixture is destroyed.
        platform.networkLinkManager = &links;
        platform.networkLink = links.getNetworkLinks().front();
        platform.udpFactory = &factory;
        platform.socketMode = 1;
        platform.clock = &time;
        platform.tickHook = [this] { ++hookCalls; };
        app = std::make_unique<ResponderApp>(std::move(config), platform);
    }

    void start(ResponderConfig config) {
        construct(std::move(config));
        std::ostringstream out;
        // A fatal assertion leaves this function but not the calling test, where artnet would then
        // still be null.
        ASSERT_TRUE(app->init(out)) << out.str();
        ASSERT_FALSE(factory.sockets.empty());
        artnet = factory.sockets.front().get();
        kRoot = app->rootDevice().getLocalDevice().uid;
        // With fewer than two fixtures in the configuration, both fixture UIDs keep their default
        // value.
        if (app->fixtures().size() >= 2) {
            kFixture1 = app->fixtures()[0]->deviceInfo.getLocalDevice().uid;
            kFixture2 = app->fixtures()[1]->deviceInfo.getLocalDevice().uid;
        }
    }

    // One ArtRdm from the controller on Port-Address `portAddress`; returns the RDM replies (from the start code).
    std::vector<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& request, uint16_t portAddress = 0) {
        // Forgets earlier packets, so the replies returned belong to this request.
        artnet->clearSent();
        // Port-Address 0x0123 is passed as 0x01 and 0x23. The first byte of the request, its start
        // code, is left out of the packet, so the request must not be empty.
        const ArtRdmMembers packet(uint8_t(portAddress >> 8), uint8_t(portAddress),
                                   std::span<const uint8_t>(request).subspan(1));
        artnet->deliver(artnettest::wire(packet), kControllerIp);
        time.advance(std::chrono::milliseconds(5));
        app->tickOnce();
        std::vector<std::vector<uint8_t>> replies;
        for (const auto& sent : artnet->sentWithOpCode(artnet::OpRdm)) {
            // The RDM data starts at byte 24 of the sent packet and lacks the start code, which is
            // put back in front so that replies have the same form as requests.
            std::vector<uint8_t> message{0xCC};
            message.insert(message.end(), sent.data.begin() + 24, sent.data.end());
            replies.push_back(std::move(message));
        }
        return replies;
    }

    NXManualSystemTime time{1'700'000'000'000'000, 1'000'000};
    NXX86NetworkLinkManager links{[] {
        NXX86NetworkLink link("veth-sim");
        link.setIpAddress(IPv4::fromOctets(10, 0, 0, 2));
        link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
        return std::vector<NXX86NetworkLink>{link};
    }};
    FakeSocketFactory factory;
    ResponderPlatform platform;
    std::unique_ptr<ResponderApp> app;
    FakeUdpSocket* artnet = nullptr;
    std::atomic<int> hookCalls{0};
    fs::path dir;
    RdmUid kRoot, kFixture1, kFixture2;
};

}  // namespace simtest
