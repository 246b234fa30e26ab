#include "simulator/ResponderRuntimeState.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/BoundedJson.h"
#include "simulator/RdmWireTransmissionSimulator.h"
#include "simulator/WebUiReplies.h"

using nlohmann::json;
using responder::webui::errorReply;
using responder::webui::jsonReply;

namespace {

std::string normalizeRuntimeToken(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == ' ' || c == '\t' || c == '-') c = '_';
        else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

size_t protocolIndex(ResponderRuntimeState::Protocol protocol) { return size_t(protocol); }

}  // namespace

ResponderRuntimeState::ResponderRuntimeState(const ResponderConfig& config) : wire_(config.wire) {
    const bool on[kProtocolCount] = {config.protocols.artnet.enabled, config.protocols.llrp.enabled,
                                     config.kaldor.enabled};
    for (size_t i = 0; i < kProtocolCount; ++i) protocols_[i] = {on[i], on[i]};
}

bool ResponderRuntimeState::setProtocolEnabled(Protocol protocol, bool on) {
    const size_t index = protocolIndex(protocol);
    std::lock_guard lock(mutex_);
    if (index >= kProtocolCount || !protocols_[index].configured) return false;
    protocols_[index].enabled = on;
    return true;
}

ResponderRuntimeState::ProtocolState ResponderRuntimeState::protocolState(Protocol protocol) const {
    const size_t index = protocolIndex(protocol);
    std::lock_guard lock(mutex_);
    return index < kProtocolCount ? protocols_[index] : ProtocolState{};
}

bool ResponderRuntimeState::setWireSimulation(const WireConfig& config) {
    if (config.baud == 0 || config.bits_per_slot == 0) return false;
    if (config.collision_policy == CollisionPolicy::queue_new && config.queue_limit == 0) return false;
    std::lock_guard lock(mutex_);
    wire_ = config;
    return true;
}

ResponderRuntimeState::WireConfig ResponderRuntimeState::wireSimulation() const {
    std::lock_guard lock(mutex_);
    return wire_;
}

json ResponderRuntimeState::toJson() const {
    std::lock_guard lock(mutex_);
    json protocols = json::object();
    for (size_t i = 0; i < kProtocolCount; ++i)
        protocols[protocolName(Protocol(i))] = {{"configured", protocols_[i].configured},
                                                {"enabled", protocols_[i].enabled}};
    json wire = {{"enabled", wire_.enabled},
                 {"baud", wire_.baud},
                 {"bits_per_slot", wire_.bits_per_slot},
                 {"break_us", wire_.break_us},
                 {"mab_us", wire_.mab_us},
                 {"responder_turnaround_us", wire_.responder_turnaround_us},
                 {"queue_limit", wire_.queue_limit},
                 {"collision_policy", collisionPolicyToString(wire_.collision_policy)}};
    return {{"protocols", std::move(protocols)}, {"wire", std::move(wire)}};
}

std::optional<ResponderRuntimeState::Protocol> ResponderRuntimeState::parseProtocol(std::string_view text) {
    const std::string token = normalizeRuntimeToken(text);
    if (token == "artnet" || token == "art_net") return Protocol::artnet;
    if (token == "llrp") return Protocol::llrp;
    if (token == "kaldor") return Protocol::kaldor;
    return std::nullopt;
}

std::optional<ResponderRuntimeState::CollisionPolicy> ResponderRuntimeState::parseCollisionPolicy(
    std::string_view text) {
    const std::string token = normalizeRuntimeToken(text);
    if (token == "discard_new") return CollisionPolicy::discard_new;
    if (token == "queue_new") return CollisionPolicy::queue_new;
    if (token == "corrupt_current") return CollisionPolicy::corrupt_current;
    return std::nullopt;
}

const char* ResponderRuntimeState::collisionPolicyToString(CollisionPolicy policy) {
    switch (policy) {
        case CollisionPolicy::corrupt_current: return "corrupt_current";
        case CollisionPolicy::queue_new: return "queue_new";
        default: return "discard_new";
    }
}

const char* ResponderRuntimeState::protocolName(Protocol protocol) {
    switch (protocol) {
        case Protocol::artnet: return "artnet";
        case Protocol::llrp: return "llrp";
        case Protocol::kaldor: return "kaldor";
    }
    return "unknown";
}

RuntimeApiHandler::RuntimeApiHandler(ResponderRuntimeState& state, RdmWireTransmissionSimulator& wire,
                                     ProtocolSwitch protocolSwitch, ConflictList conflicts)
    : state_(state), wire_(wire), protocolSwitch_(std::move(protocolSwitch)), conflicts_(std::move(conflicts)) {}

json RuntimeApiHandler::toJsonWithConflicts() const {
    json document = state_.toJson();
    json conflicts = json::array();
    if (conflicts_)
        for (const PortConflictInfo& conflict : conflicts_())
            conflicts.push_back({{"protocol", conflict.protocol}, {"port", conflict.port}});
    document["port_conflicts"] = std::move(conflicts);
    return document;
}

std::optional<ks::webui::AuthResponse> RuntimeApiHandler::handle(const std::string& method, const std::string& path,
                                                                 const std::string&, const std::string& body,
                                                                 const std::string&) {
    static constexpr std::string_view kRoot = "/api/runtime";
    static constexpr std::string_view kProtocols = "/api/runtime/protocols/";
    if (path.rfind(kRoot, 0) != 0) return std::nullopt;
    if (method == "GET" && path == kRoot) return jsonReply(200, toJsonWithConflicts());
    if (method == "PUT" && path.rfind(kProtocols, 0) == 0)
        return putProtocol(std::string_view(path).substr(kProtocols.size()), body);
    if (method == "PUT" && path == "/api/runtime/wire") return putWire(body);
    return errorReply(405, "Method Not Allowed");
}

ks::webui::AuthResponse RuntimeApiHandler::putProtocol(std::string_view name, const std::string& body) {
    const auto protocol = ResponderRuntimeState::parseProtocol(name);
    if (!protocol) return errorReply(404, "Unknown protocol");
    json document;
    if (!ks::json::parseBounded(body, document)) return errorReply(400, "Invalid JSON body");
    const auto enabled = document.is_object() ? document.find("enabled") : document.end();
    if (!document.is_object() || enabled == document.end() || !enabled->is_boolean())
        return errorReply(400, "Expected JSON object with boolean 'enabled'");
    if (!state_.setProtocolEnabled(*protocol, enabled->get<bool>()))
        return errorReply(409, "Protocol is disabled by configuration");
    if (protocolSwitch_ && !protocolSwitch_(*protocol)) return errorReply(500, "Failed to apply protocol state");
    return jsonReply(200, toJsonWithConflicts());
}

ks::webui::AuthResponse RuntimeApiHandler::putWire(const std::string& body) {
    json document;
    if (!ks::json::parseBounded(body, document)) return errorReply(400, "Invalid JSON body");
    if (!document.is_object()) return errorReply(400, "Expected JSON object");
    ResponderRuntimeState::WireConfig wire = state_.wireSimulation();
    if (const auto it = document.find("enabled"); it != document.end()) {
        if (!it->is_boolean()) return errorReply(400, "Field 'enabled' must be boolean");
        wire.enabled = it->get<bool>();
    }
    if (const auto it = document.find("collision_policy"); it != document.end()) {
        if (!it->is_string()) return errorReply(400, "Field 'collision_policy' must be a string");
        const auto policy = ResponderRuntimeState::parseCollisionPolicy(it->get_ref<const std::string&>());
        if (!policy) return errorReply(400, "Invalid collision_policy");
        wire.collision_policy = *policy;
    }
    const std::pair<const char*, uint32_t*> fields[] = {{"baud", &wire.baud},
                                                        {"bits_per_slot", &wire.bits_per_slot},
                                                        {"break_us", &wire.break_us},
                                                        {"mab_us", &wire.mab_us},
                                                        {"responder_turnaround_us", &wire.responder_turnaround_us},
                                                        {"queue_limit", &wire.queue_limit}};
    for (const auto& [name, field] : fields) {
        const auto it = document.find(name);
        if (it == document.end()) continue;
        // A value beyond 32 bits is refused, never cut to its low bits.
        const bool fits = it->is_number_unsigned()
                              ? it->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                              : it->is_number_integer() && it->get<int64_t>() >= 0 &&
                                    it->get<int64_t>() <= int64_t(std::numeric_limits<uint32_t>::max());
        if (!fits) return errorReply(400, "Timing fields must be unsigned integers");
        *field = uint32_t(it->get<uint64_t>());
    }
    if (!state_.setWireSimulation(wire)) return errorReply(400, "Invalid wire simulation settings");
    wire_.setConfig(wire);
    return jsonReply(200, toJsonWithConflicts());
}
