#pragma once
// The device WebSocket handler of http-harness: the production DeviceWsNX over a scripted device service.
//
// Every service call answers, unless the script (the harness's --script object) has an entry for
// "device.<operation>" (for example "device.deviceDeviceIdRebootPost"):
//   - writes and actions: a successful CommandResponse whose message names the call and its arguments,
//     "deviceDeviceIdRebootPost(d1)", so a client sees what reached the service;
//   - reads: {"call": "<the same text>"} (cues: an empty list, details: the id);
//   - endpoint demands: accepted.
// A script entry {"value": V} answers V (read into the operation's record), {"throw": "text", "kind": K}
// throws: K "notFound" DeviceNotFoundError, "forbidden" DeviceForbiddenError, "invalid"
// std::invalid_argument, anything else std::runtime_error.
#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace ks::ws {
class IWsHandler;
}

namespace harness {

std::shared_ptr<ks::ws::IWsHandler> makeScriptedDeviceWs(const nlohmann::json& script);

} // namespace harness
