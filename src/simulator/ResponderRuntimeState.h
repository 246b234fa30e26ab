#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "simulator/ResponderConfig.h"
#include "simulator/WebUiRecords.h"

class RdmWireTransmissionSimulator;

// A UDP port of an enabled protocol that another process holds too.
struct PortConflictInfo {
    std::string protocol;  // "artnet", "llrp" or "sig-net"
    uint16_t port = 0;
    friend bool operator==(const PortConflictInfo&, const PortConflictInfo&) = default;
};

// The run-time switches of a simulated device: three protocols a tester may switch off and on again
// while the device runs, and the RDM wire timing. Built from the configuration; never persisted (a
// restarted device starts from its configuration again). A protocol the configuration leaves off
// cannot be switched on.
//
// Threads: every operation takes the state's mutex.
class ResponderRuntimeState {
public:
    enum class Protocol : uint8_t { artnet = 0, llrp = 1, kaldor = 2 };
    static constexpr size_t kProtocolCount = 3;

    struct ProtocolState {
        bool configured = false;
        bool enabled = false;
    };

    using WireConfig = ResponderConfig::WireSimulationConfig;
    using CollisionPolicy = ResponderConfig::WireCollisionPolicy;

    explicit ResponderRuntimeState(const ResponderConfig& config);

    // False for a protocol the configuration leaves off; otherwise stores `on`.
    bool setProtocolEnabled(Protocol protocol, bool on);
    ProtocolState protocolState(Protocol protocol) const;
    // False (nothing stored) for baud 0, bits_per_slot 0, or queue_new with queue_limit 0.
    bool setWireSimulation(const WireConfig& config);
    WireConfig wireSimulation() const;
    // {"protocols": {artnet, llrp, kaldor: {configured, enabled}}, "wire": {...}}
    nlohmann::json toJson() const;

    // Blanks and "-" become "_", the rest lower-case: "Art-Net", "ArtNet", "ART NET" all name Art-Net.
    static std::optional<Protocol> parseProtocol(std::string_view text);
    static std::optional<CollisionPolicy> parseCollisionPolicy(std::string_view text);
    static const char* collisionPolicyToString(CollisionPolicy policy);
    static const char* protocolName(Protocol protocol);

private:
    // Guards the protocol switches and wire settings; a leaf lock.
    mutable std::mutex mutex_;
    ProtocolState protocols_[kProtocolCount];
    WireConfig wire_;
};

// The /api/runtime routes of a device's web UI API. The last handler the API asks: whatever request
// under /api/runtime is left reaches it, and what it does not know it answers 405.
//
// Threads: the web UI server's thread; the state and the wire simulator lock themselves. The switch
// callback runs after the switch is stored (a failing callback does not roll it back).
class RuntimeApiHandler {
public:
    using ProtocolSwitch = std::function<bool(ResponderRuntimeState::Protocol)>;
    using ConflictList = std::function<std::vector<PortConflictInfo>()>;

    RuntimeApiHandler(ResponderRuntimeState& state, RdmWireTransmissionSimulator& wire, ProtocolSwitch protocolSwitch,
                      ConflictList conflicts);

    // The state document with `port_conflicts`.
    nlohmann::json toJsonWithConflicts() const;
    // Nothing when the path does not begin with "/api/runtime". Content type and peer are not used.
    std::optional<ks::webui::AuthResponse> handle(const std::string& method, const std::string& path,
                                                  const std::string& contentType, const std::string& body,
                                                  const std::string& peer);

private:
    ks::webui::AuthResponse putProtocol(std::string_view name, const std::string& body);
    ks::webui::AuthResponse putWire(const std::string& body);

    ResponderRuntimeState& state_;
    RdmWireTransmissionSimulator& wire_;
    ProtocolSwitch protocolSwitch_;
    ConflictList conflicts_;
};
