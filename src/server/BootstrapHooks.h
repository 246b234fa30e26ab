#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/ProtocolErrorRegistry.h"
#include "foundation/IPv4.h"
#include "net/SendFailureMonitor.h"

class KorvSetRuntimeHost;
class NetworkApiNX;
namespace ks::ws {
class IWsSubscriptionStore;
class IWsBroadcaster;
} // namespace ks::ws

// The small closures through which the bootstrap wires its long-lived services together: the two periodic
// probes, the session actor text, the RDM file-transfer progress publisher, and the notices built from
// the operating system's send failures.

namespace network_access {

// The platform the notices are written for. This server runs on Linux; MacOS stays for the texts of the
// desktop build.
enum class HostPlatform : int { MacOS = 0, Linux = 1 };

inline constexpr const char* kBlockedKey = "network-access:blocked";
inline constexpr const char* kUnreachableKey = "network-access:unreachable";
inline constexpr const char* kLinuxBlockedMessage =
    "The system firewall is refusing this app's traffic to devices on your network. Allow UDP ports 6454, 5568, "
    "5569 and 5683 for KorvSet, then restart it.";
inline constexpr const char* kMacOSBlockedMessage =
    "macOS is not letting this app reach devices on your network. Open System Settings, Privacy & Security, Local "
    "Network, and allow this app. If devices stay missing, restart it.";
inline constexpr const char* kUnreachableMessage =
    "This computer has no connection to the network some of your devices are on. Check that the network adapter "
    "and its cable are plugged in.";

// Empty, or exactly one notice: "blocked" before "unreachable" when both flags are set.
std::vector<ProtocolErrorEntry> buildNotices(const SendFailureSnapshot& snapshot, HostPlatform platform,
                                             const std::string& timestamp);

} // namespace network_access

namespace ks::server {

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utcTimestampNow();

// The session's id, a colon and the signed-in user's id (nothing after the colon without a user).
std::string sessionActorText();

// The "http-port-conflict" task body: asks whether another process listens on the listen address and
// port, and tells the network service when the answer changes (the first answer is compared with false).
// An address that is not dotted-decimal IPv4 is never probed. Runs on its task thread only.
class HttpPortConflictProbe {
public:
    using Prober = std::function<bool(IPv4 address, std::uint16_t port)>;
    // `prober` empty: probeOtherProcessListensOn.
    HttpPortConflictProbe(std::optional<IPv4> address, std::uint16_t port, std::weak_ptr<NetworkApiNX> network,
                          Prober prober = {});
    void operator()();
    bool lastResult() const { return last_; }

private:
    std::optional<IPv4> address_;
    std::uint16_t port_;
    std::weak_ptr<NetworkApiNX> network_;
    Prober prober_;
    bool last_ = false;
};

// The "network-access" task body: reads the process send-failure monitor and, when either flag changed,
// logs it and replaces the network service's notices (an empty list clears them).
class NetworkAccessProbe {
public:
    using SnapshotSource = std::function<SendFailureSnapshot()>;
    // `source` empty: SendFailureMonitor::instance() at the process time source's monotonic now.
    NetworkAccessProbe(std::weak_ptr<NetworkApiNX> network, network_access::HostPlatform platform,
                       SnapshotSource source = {});
    void operator()();

private:
    std::weak_ptr<NetworkApiNX> network_;
    network_access::HostPlatform platform_;
    SnapshotSource source_;
    bool lastBlocked_ = false;
    bool lastUnreachable_ = false;
};

// The open rig for the alert service when the platform owns the runtime: the session's rig while `host` holds a
// running runtime, else the empty text. `host` must outlive the function.
std::function<std::string()> makePlatformAlertRigProvider(const KorvSetRuntimeHost& host);

// Publishes each RDM file-transfer progress object as the event "device/rdm-ftc/progress/<deviceId>" to
// the topic's subscribers; an event without a device id, or nobody subscribed, publishes nothing.
std::function<void(const nlohmann::json&)> makeFtcProgressPublisher(std::shared_ptr<ks::ws::IWsSubscriptionStore> store,
                                                                    std::shared_ptr<ks::ws::IWsBroadcaster> broadcaster);

// Compact JSON of the event envelope {"id": "", "type": "event", "op": topic, "payload": payload}.
std::string eventEnvelopeText(const std::string& topic, const nlohmann::json& payload);

} // namespace ks::server
