// A hosted simulated device for the simulator's benchmarks, over the embedded default document with every
// fixture carrying the two sensors of the first one.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/SimulatorHost.h"

namespace benchsim {

struct Host : korvtest::SimulatorHost {
    Host() : korvtest::SimulatorHost("bench0") {}

    // `edit` changes the document before it is loaded.
    std::unique_ptr<ResponderApp> makeDevice(const std::function<void(nlohmann::json&)>& edit = {}) {
        return korvtest::SimulatorHost::makeDevice([&](nlohmann::json& document) {
            auto& ports = document["device"]["artnet"]["ports"];
            const nlohmann::json sensors = ports[0]["rdm_devices"][0]["sensors"];
            for (auto& port : ports)
                for (auto& fixture : port["rdm_devices"]) fixture["sensors"] = sensors;
            if (edit) edit(document);
        });
    }
};

}  // namespace benchsim
