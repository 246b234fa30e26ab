// sim-config-check FILE: loads a simulated device configuration and prints what the loader made of it.
//
// Exit 0 and one JSON line on success: {"ports":[{"fixtures":["7FF7:20000000",...],"universe":0},...],
// "root_uid":"7FF7:10000001","uid_mode":"persistent"} (UIDs as configured, before any UID resolution).
// Exit 1 and the loader's one error line on standard error on failure; exit 2 on a usage error. Key material is never
// printed.
#include <cstdio>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "simulator/ConfigReaders.h"
#include "simulator/ResponderConfig.h"

namespace {

std::string uidKey(const RdmUid& uid) { return fmt::format("{:04X}:{:08X}", uid.manufacturerId, uid.deviceId); }

const char* modeName(RdmUidMode mode) {
    switch (mode) {
    case RdmUidMode::dynamic:
        return "dynamic";
    case RdmUidMode::persistent:
        return "persistent";
    case RdmUidMode::absolute:
    default:
        return "absolute";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sim-config-check FILE\n";
        return 2;
    }
    const std::string path = argv[1];
    const auto text = responder::readFileText(path);
    if (!text) {
        std::cerr << "Could not read " << path << "\n";
        return 1;
    }
    const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded()) {
        std::cerr << "Could not parse " << path << " as JSON\n";
        return 1;
    }
    std::ostringstream errors;
    const auto config = ResponderConfig::loadFromJson(document, path, errors);
    if (!config) {
        std::string line = errors.str();
        if (line.empty())
            line = "Invalid configuration\n";
        std::cerr << line;
        return 1;
    }
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& port : config->artnet.ports) {
        nlohmann::json fixtures = nlohmann::json::array();
        for (const auto& fixture : port.rdm_devices)
            fixtures.push_back(uidKey(fixture.uid));
        ports.push_back({{"universe", port.universe}, {"fixtures", std::move(fixtures)}});
    }
    const nlohmann::json report = {
        {"uid_mode", modeName(config->uidMode)},
        {"root_uid", uidKey(config->rdm.uid)},
        {"ports", std::move(ports)},
    };
    std::cout << report.dump() << "\n";
    return 0;
}
