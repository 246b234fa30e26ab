// A hosted simulated device for the simulator's benchmarks: a manual clock, one fixed link and sockets
// that send nothing, over the embedded default document.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/NXSystemTimeInterface.h"
#include "net/NXUdpSocket.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/ResponderApp.h"

namespace benchsim {

class NullSocket : public NXUdpSocket {
public:
    void open(uint16_t) override {}
    void close() override {}
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override { return true; }
    void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
};

class NullFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        sockets.push_back(std::make_unique<NullSocket>());
        return *sockets.back();
    }
    std::vector<std::unique_ptr<NullSocket>> sockets;
};

struct Host {
    NXManualSystemTime time{1'700'000'000'000'000, 1'000'000};
    NXX86NetworkLinkManager links{[] {
        NXX86NetworkLink link("bench0");
        link.setIpAddress(IPv4::fromOctets(10, 0, 0, 2));
        link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
        return std::vector<NXX86NetworkLink>{link};
    }};
    NullFactory factory;

    // `edit` changes the embedded default document before it is loaded.
    std::unique_ptr<ResponderApp> makeDevice(const std::function<void(nlohmann::json&)>& edit = {}) {
        nlohmann::json document = nlohmann::json::parse(responder::defaultConfigDocument());
        document["web"]["enabled"] = false;
        document["device"]["rdm"]["uid"]["mode"] = "absolute";
        // Every fixture with the two sensors of the first one.
        auto& ports = document["device"]["artnet"]["ports"];
        const nlohmann::json sensors = ports[0]["rdm_devices"][0]["sensors"];
        for (auto& port : ports)
            for (auto& fixture : port["rdm_devices"]) fixture["sensors"] = sensors;
        if (edit) edit(document);
        std::ostringstream errors;
        auto config = ResponderConfig::loadFromJson(document, "bench.json", errors);
        ResponderPlatform platform;
        platform.networkLinkManager = &links;
        platform.networkLink = links.getNetworkLinks().front();
        platform.udpFactory = &factory;
        platform.socketMode = 1;
        platform.clock = &time;
        auto app = std::make_unique<ResponderApp>(std::move(*config), platform);
        std::ostringstream out;
        if (!app->init(out)) return nullptr;
        return app;
    }
};

}  // namespace benchsim
