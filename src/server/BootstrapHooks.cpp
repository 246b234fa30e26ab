/*
 * Builds the small callables and texts that tie periodic checks, progress events and alerts to
 * longer-lived services. Both probes follow one pattern: read a value, compare it with the one
 * kept from the previous run, and go on to the network service only on a change. They hold that
 * service weakly, so a probe does not keep it alive. The progress publisher instead shares
 * ownership of its store and broadcaster, and the rig provider borrows its host by reference.
 */
#include "server/BootstrapHooks.h"

#include <chrono>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/NetworkApiNX.h"
#include "catalogue/PortConflictRegistry.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "net/PortOwnerProbe.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsSession.h"

namespace network_access {

std::vector<ProtocolErrorEntry> buildNotices(const SendFailureSnapshot& snapshot, HostPlatform platform,
                                             const std::string& timestamp) {
    // The early return leaves out the unreachable notice while sending is blocked. On a platform
    // other than these two, a blocked flag falls through to the unreachable check.
    if (snapshot.localNetworkBlocked && (platform == HostPlatform::MacOS || platform == HostPlatform::Linux)) {
        return {ProtocolErrorEntry{kBlockedKey, "system",
                                   platform == HostPlatform::Linux ? kLinuxBlockedMessage : kMacOSBlockedMessage,
                                   timestamp}};
    }
    if (snapshot.networkUnreachable) {
        return {ProtocolErrorEntry{kUnreachableKey, "system", kUnreachableMessage, timestamp}};
    }
    return {};
}

} // namespace network_access

namespace ks::server {

std::string utcTimestampNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // gmtime_r fills this local struct, while plain gmtime would share one static result between
    // threads.
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    // A four-digit year gives 20 characters, such as 2031-04-05T06:07:08Z, so 32 bytes leave room
    // for the terminator. strftime returns the length without that terminator, and 0 if the text
    // does not fit, which would give an empty string.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text, length);
}

std::string sessionActorText() {
    const SessionContext& session = SessionContext::currentSession();
    return session.sessionId() + ":" + session.userId();
}

HttpPortConflictProbe::HttpPortConflictProbe(std::optional<IPv4> address, std::uint16_t port,
                                             std::weak_ptr<NetworkApiNX> network, Prober prober)
    : address_(address), port_(port), network_(std::move(network)), prober_(std::move(prober)) {
    // Calling an empty std::function throws, so the default is put in here and operator() needs no
    // check.
    if (!prober_) {
        prober_ = [](IPv4 probed, std::uint16_t probedPort) { return probeOtherProcessListensOn(probed, probedPort); };
    }
}

void HttpPortConflictProbe::operator()() {
    const bool found = address_ ? prober_(*address_, port_) : false;
    // Only changes pass. Answers of false, true, true, false report a conflict on the second run
    // and clear it on the fourth; the first and third runs end here.
    if (found == last_) return;
    last_ = found;
    const std::shared_ptr<NetworkApiNX> network = network_.lock();
    if (!network) return;
    if (found) {
        NXLOG_WARNING().kv("port", port_).message("Another KorvSet server is listening on this port");
        // For port 8080 the key is "conflict:korvset:8080". The timestamp is that of the run that
        // first saw the conflict, since later runs with the same answer do not get this far.
        network->setHttpPortConflict(
            PortConflictEntry{"conflict:korvset:" + std::to_string(port_), port_, "korvset", utcTimestampNow()});
    } else {
        NXLOG_INFO().kv("port", port_).message("KorvSet server port conflict cleared");
        network->setHttpPortConflict(std::nullopt);
    }
}

NetworkAccessProbe::NetworkAccessProbe(std::weak_ptr<NetworkApiNX> network, network_access::HostPlatform platform,
                                       SnapshotSource source)
    : network_(std::move(network)), platform_(platform), source_(std::move(source)) {
    if (!source_) {
        // The monotonic time is read inside the function, so each run asks for a snapshot at its
        // own moment.
        source_ = [] {
            return SendFailureMonitor::instance().snapshot(NXSystemTimeInterface::current().getMonotonicTime());
        };
    }
}

void NetworkAccessProbe::operator()() {
    const SendFailureSnapshot snapshot = source_();
    // A change in either flag is enough to go on. If sending stays blocked and the network then
    // becomes unreachable as well, the notices are built again, with a new timestamp. A first run
    // with both flags false does nothing.
    if (snapshot.localNetworkBlocked == lastBlocked_ && snapshot.networkUnreachable == lastUnreachable_) return;
    lastBlocked_ = snapshot.localNetworkBlocked;
    lastUnreachable_ = snapshot.networkUnreachable;
    NXLOG_WARNING()
        .kv("localNetworkBlocked", snapshot.localNetworkBlocked)
        .kv("networkUnreachable", snapshot.networkUnreachable)
        .message("Operating system send failures changed");
    const std::shared_ptr<NetworkApiNX> network = network_.lock();
    if (!network) return;
    network->setNetworkAccessNotices(network_access::buildNotices(snapshot, platform_, utcTimestampNow()));
}

std::string eventEnvelopeText(const std::string& topic, const nlohmann::json& payload) {
    // The library's default object type sorts its keys, so the text lists id, op, payload, type,
    // whatever the order of these assignments.
    nlohmann::json envelope = nlohmann::json::object();
    envelope["id"] = "";
    envelope["type"] = "event";
    envelope["op"] = topic;
    envelope["payload"] = payload;
    // Device texts may hold bytes that are not UTF-8: they are replaced rather than lose the event.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::function<void(const nlohmann::json&)> makeFtcProgressPublisher(std::shared_ptr<ks::ws::IWsSubscriptionStore> store,
                                                                    std::shared_ptr<ks::ws::IWsBroadcaster> broadcaster) {
    return [store = std::move(store), broadcaster = std::move(broadcaster)](const nlohmann::json& event) {
        if (!store || !broadcaster || !event.is_object()) return;
        const auto it = event.find("deviceId");
        // The type is tested before get, which throws on a mismatch; a numeric device id therefore
        // counts as absent.
        const std::string deviceId = it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
        if (deviceId.empty()) return;
        const std::string topic = "device/rdm-ftc/progress/" + deviceId;
        // Subscribers are looked up before the envelope is built, so an event nobody follows costs
        // no serialization.
        const std::vector<std::string> subscribers = store->snapshotSubscribers(topic);
        if (subscribers.empty()) return;
        // The whole event becomes the payload, its deviceId included.
        broadcaster->publishToSessions(subscribers, eventEnvelopeText(topic, event));
    };
}

std::function<std::string()> makePlatformAlertRigProvider(const KorvSetRuntimeHost& host) {
    // Host and session are both asked on each call, so the result follows a change of rig or
    // runtime without a new function being made.
    return [&host] { return host.isRuntimeAvailable() ? SessionContext::currentSession().rigId() : std::string(); };
}

} // namespace ks::server
