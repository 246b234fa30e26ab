// A simulated device hosted without a network, for benchmarks and fuzz targets: a manual clock, one fixed
// link and UDP sockets that send nothing.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/NXSystemTimeInterface.h"
#include "net/NXUdpSocket.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/ResponderApp.h"
#include "support/NullUdpSockets.h"

namespace korvtest {

class SimulatorHost {
public:
    explicit SimulatorHost(const std::string& linkName)
        : links([linkName] {
              NXX86NetworkLink link(linkName);
              link.setIpAddress(IPv4::fromOctets(10, 0, 0, 2));
              link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
              return std::vector<NXX86NetworkLink>{link};
          }) {}

    // The embedded default document with the web UI off and absolute UIDs, then changed by `edit`;
    // nullptr when it does not load or the device does not start.
    std::unique_ptr<ResponderApp> makeDevice(const std::function<void(nlohmann::json&)>& edit = {}) {
        nlohmann::json document = nlohmann::json::parse(responder::defaultConfigDocument());
        document["web"]["enabled"] = false;
        document["device"]["rdm"]["uid"]["mode"] = "absolute";
        if (edit) edit(document);
        std::ostringstream errors;
        auto config = ResponderConfig::loadFromJson(document, "host.json", errors);
        if (!config) return nullptr;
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

    NXManualSystemTime time{1'700'000'000'000'000, 1'000'000};
    NXX86NetworkLinkManager links;
    NullUdpSocketFactory<> factory;
};

}  // namespace korvtest
