/*
 * Turns the JSON of a WebSocket client's endpoint demands into calls of two service callbacks and
 * counts, per session, what the service accepted. A request is parsed first, then checked against
 * the cap, passed on and recorded in one stretch under the mutex. A release or a closing session
 * takes its counts out of the table first and calls the service afterwards. The counts bound what
 * goes back: a session cannot release more than it was granted.
 */
#include "ws/DeviceWsEndpointDemands.h"

#include "foundation/NXLogging.h"
#include "ws/WsHelpers.h"

#include <nlohmann/json.hpp>

#include <array>
#include <stdexcept>
#include <string_view>

using json = nlohmann::json;

namespace ks::ws {

namespace {

// The position of a name is the numeric value of its endpoint, so the order must follow the enum:
// "Cues" stands at 13 and parses to the endpoint with value 13. Slot 0 is nothing a client can
// name, which is why the loops below start at 1.
constexpr std::array<std::string_view, kaldor::kKaldorEndpointCount> kNames = {
    "",          "IpConfig",   "Settings",          "DmxPorts",     "DmxInputs",          "DmxMerge",
    "NetworkPorts", "NetworkPortStatus", "NetworkQoS", "NetworkVlans", "NetworkIgmp",     "NetworkIgmpGroups",
    "NetworkDefaultIgmp", "Cues", "CueSettings",    "CueStatus",    "Identify",           "Presets",
    "UserPresets", "RemoteInputs", "RemoteInputSettings", "EmergencyCue", "OutputPorts",
};

using ws_helpers::requireField;
using ws_helpers::requireStringField;

} // namespace

DeviceWsEndpointDemands::Endpoints DeviceWsEndpointDemands::parseEndpointNames(const json& value) {
    Endpoints out;
    if (!value.is_array()) return out;
    for (const json& element : value) {
        if (!element.is_string()) continue;
        const auto& text = element.get_ref<const std::string&>();
        for (size_t i = 1; i < kNames.size(); ++i)
            if (text == kNames[i]) out.push_back(static_cast<kaldor::KaldorEndpoint>(i));
    }
    // Repeats stay in the list, as each counts as a demand of its own: ["Cues", "Cues"] gives two
    // entries. A value that is no array gives an empty list, which request and release refuse.
    return out;
}

kaldor::EndpointDemandPriority DeviceWsEndpointDemands::parsePriority(const json& payload) {
    std::string text = "normal";
    if (payload.is_object() && payload.contains("priority")) {
        const json& value = payload["priority"];
        // A member that is present but no string, null included, is refused; only a missing one
        // falls back to normal.
        if (!value.is_string()) throw std::invalid_argument("Invalid Kaldor endpoint demand priority");
        text = value.get<std::string>();
    }
    if (text == "active") return kaldor::EndpointDemandPriority::active;
    if (text == "normal") return kaldor::EndpointDemandPriority::normal;
    throw std::invalid_argument("Invalid Kaldor endpoint demand priority");
}

void DeviceWsEndpointDemands::request(const std::string& sessionId, const json& payload) {
    const std::string deviceId = requireStringField(payload, "deviceId");
    const Endpoints endpoints = parseEndpointNames(requireField(payload, "endpoints"));
    const auto priority = parsePriority(payload);
    if (endpoints.empty()) throw std::invalid_argument("No valid endpoint names provided");
    std::array<uint64_t, kaldor::kKaldorEndpointCount> asked{};
    for (const auto endpoint : endpoints) ++asked[static_cast<size_t>(endpoint)];
    std::lock_guard lock(mutex_);
    // Checked as a whole before anything is asked of the service: a refused request holds nothing.
    const auto session = sessionDemands_.find(sessionId);
    for (size_t i = 1; i < asked.size(); ++i) {
        if (asked[i] == 0) continue;
        uint64_t held = 0;
        if (session != sessionDemands_.end()) {
            const auto it = session->second.find(
                EndpointDemand{deviceId, static_cast<kaldor::KaldorEndpoint>(i), priority});
            if (it != session->second.end()) held = it->second;
        }
        // Written as a subtraction, which cannot wrap because a recorded count stays within the
        // cap. With 60 held, 4 more pass (4 > 4 is false) and 5 are refused.
        if (asked[i] > kMaxDemandCount - held)
            throw std::invalid_argument("Too many demands of endpoint " + std::string(kNames[i]) + " (at most " +
                                        std::to_string(kMaxDemandCount) + " per session)");
    }
    // A false answer leaves the table as it was and returns normally, so the caller still sends
    // its ack.
    if (!request_(deviceId, endpoints, priority)) return;
    auto& demands = sessionDemands_[sessionId];
    for (const auto endpoint : endpoints) ++demands[EndpointDemand{deviceId, endpoint, priority}];
}

void DeviceWsEndpointDemands::release(const std::string& sessionId, const json& payload) {
    const std::string deviceId = requireStringField(payload, "deviceId");
    const Endpoints endpoints = parseEndpointNames(requireField(payload, "endpoints"));
    const auto priority = parsePriority(payload);
    if (endpoints.empty()) throw std::invalid_argument("No valid endpoint names provided");
    Endpoints released;
    {
        std::lock_guard lock(mutex_);
        const auto session = sessionDemands_.find(sessionId);
        if (session != sessionDemands_.end()) {
            // Each listing gives back one demand. With a count of 2, three listings of the section
            // release two; the third finds no key and is skipped.
            for (const auto endpoint : endpoints) {
                const auto it = session->second.find(EndpointDemand{deviceId, endpoint, priority});
                if (it == session->second.end()) continue;
                released.push_back(endpoint);
                if (--it->second == 0) session->second.erase(it);
            }
            if (session->second.empty()) sessionDemands_.erase(session);
        }
    }
    if (!released.empty()) release_(deviceId, released, priority);
}

void DeviceWsEndpointDemands::handleSessionClosed(const std::string& sessionId) {
    std::map<EndpointDemand, uint64_t> demands;
    {
        std::lock_guard lock(mutex_);
        const auto it = sessionDemands_.find(sessionId);
        if (it == sessionDemands_.end()) return;
        // Moved out under the lock, so a second close of the same session finds nothing and no
        // demand is released twice.
        demands = std::move(it->second);
        sessionDemands_.erase(it);
    }
    for (const auto& [demand, count] : demands) {
        try {
            release_(demand.deviceId, Endpoints(count, demand.endpoint), demand.priority);
        } catch (const std::exception& e) {
            NXLOG_WARNING().sessionId(sessionId).deviceId(demand.deviceId).errorMessage(e.what()).message(
                "WS session cleanup failed");
        } catch (...) {
            // Exceptions of other types are caught too, or one would end the loop with the later
            // demands unreleased.
            NXLOG_WARNING().sessionId(sessionId).deviceId(demand.deviceId).message("WS session cleanup failed");
        }
    }
}

uint64_t DeviceWsEndpointDemands::count(const std::string& sessionId, const EndpointDemand& demand) const {
    std::lock_guard lock(mutex_);
    const auto session = sessionDemands_.find(sessionId);
    if (session == sessionDemands_.end()) return 0;
    const auto it = session->second.find(demand);
    return it == session->second.end() ? 0 : it->second;
}

} // namespace ks::ws
