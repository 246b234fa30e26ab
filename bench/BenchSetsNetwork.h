// A large live network for the network-set benchmarks: fixtures with RDM identities and eight Art-Net
// ports each.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rest/UIDevice.h"
#include "mvr/SetExchangeService.h"
#include "sets/SnapshotBuild.h"

namespace bench {

inline constexpr int kSetPortsPerDevice = 8;
inline constexpr int kSetChainLength = 10;  // with chains, each device's first port leads to the next, in runs of ten

// `count` fixtures named by `idOf`, at DMX address `address` + (their number × `step`) % 500; with
// `chains`, the first port of each device targets the next one within its run.
inline std::vector<UIDevice> setsNetwork(int count, const std::function<std::string(int)>& idOf, int address,
                                         int step, bool chains) {
    std::vector<UIDevice> devices;
    devices.reserve(count);
    for (int i = 0; i < count; ++i) {
        UIDevice device(idOf(i));
        org::openapitools::server::model::NodeType type;
        type.setValue(org::openapitools::server::model::NodeType::eNodeType::FIXTURE);
        device.setNodeType(type);
        device.setRdmUid("7a70:" + std::to_string(i + 1));
        device.setDeviceName("Fixture " + std::to_string(i));
        device.setRdmDeviceLabel("Fixture " + std::to_string(i));
        device.setDmxAddress(address + (i * step) % 500);
        device.setDmxPersonalityIndex(1);
        device.setModelId("257");
        device.setModelDescription("Bench Spot");
        device.setManufacturerLabel("Korv");
        device.setDmxFootprint(16);
        std::vector<UIDevice::Port> ports;
        for (int p = 0; p < kSetPortsPerDevice; ++p) {
            UIDevice::Port port;
            port.setIndex(p);
            port.setTotal(kSetPortsPerDevice);
            port.setProtocol("Art-Net");
            port.setUniverse((i / kSetChainLength) % 64 + p);
            port.setIsOutput(true);
            port.setPortName("Port " + std::to_string(p + 1));
            const bool linked = chains && p == 0 && i % kSetChainLength != kSetChainLength - 1;
            port.setTarget(linked ? idOf(i + 1) : "");
            ports.push_back(port);
        }
        device.setPorts(ports);
        devices.push_back(std::move(device));
    }
    return devices;
}

// A snapshot of at least `bytes` of compact text: fixtures with chained ports as the snapshot build
// gives them; with `members`, also their plan members, as a capture stores it.
inline nlohmann::json setsSnapshotOfSize(std::size_t bytes, bool members) {
    int count = 500;
    while (true) {
        nlohmann::json snapshot =
            ks::sets::buildSnapshotOf(setsNetwork(
                                          count, [](int i) { return "device-" + std::to_string(i); }, 1, 7, true),
                                      {true, {}, {}}, nlohmann::json::array(), "t")
                .snapshot;
        if (members) snapshot = SetExchangeService::upgrade(std::move(snapshot), "bench-set");
        const std::size_t size = snapshot.dump().size();
        if (size >= bytes) return snapshot;
        count = static_cast<int>(count * (static_cast<double>(bytes) / size) * 1.05) + 1;
    }
}

}  // namespace bench
