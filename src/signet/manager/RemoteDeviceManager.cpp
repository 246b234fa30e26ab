#include "signet/manager/RemoteDeviceManager.h"

#include <algorithm>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SourceShare.h"
#include "foundation/WarningThrottle.h"

namespace signet {
namespace {

// A copy with every field that sameNodeIdentity ignores cleared, and absent optional values zeroed, so
// that the defaulted comparison does the rest.
DiscoveredNode identity_view(const DiscoveredNode& n) {
    DiscoveredNode v = n;
    v.tuid = {};
    v.hasIdentity = v.hasChangeCount = false;
    v.unauthenticated = false;
    v.state = 0;
    v.firstSeen = v.lastSeen = 0;
    if (!v.hasEndpointCount) v.endpointCount = 0;
    if (!v.hasMulticastOverride) v.multicastOverride = 0;
    if (!v.hasOtwCapability) v.otwPort = 0, v.otwProtocols = 0;
    if (!v.hasIdentify) v.identify = 0;
    if (!v.hasStatus) v.status = 0;
    if (!v.hasMessage) v.message.clear();
    if (!v.hasEndpointMulticastOverride) v.endpointMulticastOverride = {};
    if (!v.hasInputPriorities) v.inputPriorities.clear();
    if (!v.hasEndpointStatus) v.endpointStatus = 0;
    if (!v.hasFailover) v.failoverMode = 0, v.failoverScene = 0;
    if (!v.hasDmxTiming) v.dmxTiming = {};
    if (!v.hasMaximumRefresh) v.maximumRefresh = 0;
    if (!v.hasEndpointProtocol) v.endpointProtocol = 0;
    if (!v.hasEndpointIdentify) v.endpointIdentify = 0;
    if (!v.hasDirection) v.direction = 0;
    if (!v.hasLevelFoldback) v.levelFoldback.clear();
    if (!v.hasRdmConfig) v.rdmConfig = 0;
    if (!v.hasRdmFlowControl) v.rdmFifoCapacity = 0, v.rdmFifoAvailable = 0;
    if (!v.hasNetwork) v.network = {};
    return v;
}

template <typename T>
void take_if_set(T& target, const T& value, bool flag, bool& targetFlag) {
    if (!flag) return;
    target = value;
    targetFlag = true;
}

template <typename T>
void take_if_nonzero(T& target, const T& value) {
    if (value != T{}) target = value;
}

void take_if_nonempty(std::string& target, const std::string& value) {
    if (!value.empty()) target = value;
}

// Copies each network value whose bit `incoming` reports.
void merge_network(NodeNetworkData& into, const NodeNetworkData& from) {
    const std::uint16_t bits = from.presentMask;
    if (bits & 0x0001) into.macAddress = from.macAddress;
    if (bits & 0x0002) into.ipv4Mode = from.ipv4Mode;
    if (bits & 0x0004) into.ipv4Address = from.ipv4Address;
    if (bits & 0x0008) into.ipv4Netmask = from.ipv4Netmask;
    if (bits & 0x0010) into.ipv4Gateway = from.ipv4Gateway;
    if (bits & 0x0020) {
        into.ipv4CurrentAddress = from.ipv4CurrentAddress;
        into.ipv4CurrentNetmask = from.ipv4CurrentNetmask;
        into.ipv4CurrentGateway = from.ipv4CurrentGateway;
    }
    if (bits & 0x0040) into.ipv6Mode = from.ipv6Mode;
    if (bits & 0x0080) into.ipv6Address = from.ipv6Address;
    if (bits & 0x0100) into.ipv6Prefix = from.ipv6Prefix;
    if (bits & 0x0200) into.ipv6Gateway = from.ipv6Gateway;
    if (bits & 0x0400) {
        into.ipv6CurrentAddress = from.ipv6CurrentAddress;
        into.ipv6CurrentPrefix = from.ipv6CurrentPrefix;
        into.ipv6CurrentGateway = from.ipv6CurrentGateway;
    }
    into.presentMask = static_cast<std::uint16_t>(into.presentMask | bits);
}

// The values that belong to one endpoint, with their has-flags.
void copy_endpoint_values(DiscoveredNode& into, const DiscoveredNode& from) {
    into.endpoint = from.endpoint;
    into.universe = from.universe;
    into.endpointLabel = from.endpointLabel;
    into.endpointCapability = from.endpointCapability;
    into.endpointMaxMergeSources = from.endpointMaxMergeSources;
    into.endpointMulticastOverride = from.endpointMulticastOverride;
    into.hasEndpointMulticastOverride = from.hasEndpointMulticastOverride;
    into.direction = from.direction;
    into.hasDirection = from.hasDirection;
    into.inputPriorities = from.inputPriorities;
    into.hasInputPriorities = from.hasInputPriorities;
    into.endpointStatus = from.endpointStatus;
    into.hasEndpointStatus = from.hasEndpointStatus;
    into.failoverMode = from.failoverMode;
    into.failoverScene = from.failoverScene;
    into.hasFailover = from.hasFailover;
    into.dmxTiming = from.dmxTiming;
    into.hasDmxTiming = from.hasDmxTiming;
    into.maximumRefresh = from.maximumRefresh;
    into.hasMaximumRefresh = from.hasMaximumRefresh;
    into.endpointProtocol = from.endpointProtocol;
    into.hasEndpointProtocol = from.hasEndpointProtocol;
    into.endpointIdentify = from.endpointIdentify;
    into.hasEndpointIdentify = from.hasEndpointIdentify;
    into.levelFoldback = from.levelFoldback;
    into.hasLevelFoldback = from.hasLevelFoldback;
    into.rdmConfig = from.rdmConfig;
    into.hasRdmConfig = from.hasRdmConfig;
    into.rdmFifoCapacity = from.rdmFifoCapacity;
    into.rdmFifoAvailable = from.rdmFifoAvailable;
    into.hasRdmFlowControl = from.hasRdmFlowControl;
    into.uri = from.uri;  // the endpoint's own packets' path
}

}  // namespace

DiscoveredNode RemoteDeviceManager::asEndpoint(const DiscoveredNode& node, std::uint16_t endpoint) const {
    DiscoveredNode view = node;
    if (const auto own = endpoints_.find(EndpointKey{node.tuid, endpoint}); own != endpoints_.end()) {
        copy_endpoint_values(view, own->second.values);
    } else {
        DiscoveredNode blank;
        blank.endpoint = endpoint;
        copy_endpoint_values(view, blank);
    }
    return view;
}

std::size_t RemoteDeviceManager::endpointRecordCount(const Tuid& tuid) const {
    const auto first = endpoints_.lower_bound(EndpointKey{tuid, 0});
    const auto last = endpoints_.upper_bound(EndpointKey{tuid, 0xFFFF});
    return static_cast<std::size_t>(std::distance(first, last));
}

bool RemoteDeviceManager::makeEndpointRoomFor(const Tuid& tuid) {
    if (endpoints_.size() < MAX_ENDPOINT_RECORDS) return true;
    if (endpointRecordCount(tuid) >= ENDPOINT_RECORDS_PER_NODE) return false;
    // The table holds MAX_NODES shares, so with this node under its share another node is over its own:
    // the node holding the most records gives up the one it reported least recently.
    std::map<Tuid, std::size_t> held;
    for (const auto& entry : endpoints_) ++held[entry.first.first];
    const auto largest = std::max_element(held.begin(), held.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    if (largest == held.end() || largest->second <= ENDPOINT_RECORDS_PER_NODE) return false;
    auto oldest = endpoints_.end();
    for (auto it = endpoints_.lower_bound(EndpointKey{largest->first, 0});
         it != endpoints_.end() && it->first.first == largest->first; ++it) {
        if (oldest == endpoints_.end() || it->second.lastReported < oldest->second.lastReported) oldest = it;
    }
    endpoints_.erase(oldest);
    return true;
}

void RemoteDeviceManager::keepEndpointValues(const DiscoveredNode& node, std::int64_t now) {
    if (node.endpoint == 0) return;
    const EndpointKey key{node.tuid, node.endpoint};
    auto it = endpoints_.find(key);
    if (it == endpoints_.end()) {
        if (!makeEndpointRoomFor(node.tuid)) return;
        it = endpoints_.emplace(key, EndpointRecord{}).first;
    }
    copy_endpoint_values(it->second.values, node);
    it->second.lastReported = now;
}

void RemoteDeviceManager::forgetEndpoints(const Tuid& tuid) {
    std::erase_if(endpoints_, [&](const auto& entry) { return entry.first.first == tuid; });
}

std::optional<DiscoveredNode> RemoteDeviceManager::findEndpoint(const Tuid& tuid, std::uint16_t endpoint) const {
    const auto stored = std::find_if(nodes_.begin(), nodes_.end(), [&](const DiscoveredNode& n) { return n.tuid == tuid; });
    if (stored == nodes_.end()) return std::nullopt;
    if (endpoint == 0 || stored->endpoint == endpoint) return *stored;
    return asEndpoint(*stored, endpoint);
}

RemoteDeviceManager::RemoteDeviceManager(const NXSystemTimeInterface& time) : time_(time) { nodes_.reserve(MAX_NODES); }

bool RemoteDeviceManager::sameNodeIdentity(const DiscoveredNode& a, const DiscoveredNode& b) {
    return identity_view(a) == identity_view(b);
}

DiscoveredNode RemoteDeviceManager::merge(const DiscoveredNode& stored, const DiscoveredNode& in) {
    DiscoveredNode m = stored;
    if (in.hasIdentity) {
        m.productVariantId = in.productVariantId;
        m.manufacturerCode = in.manufacturerCode;
        m.hasIdentity = true;
    }
    take_if_set(m.changeCount, in.changeCount, in.hasChangeCount, m.hasChangeCount);
    take_if_set(m.endpointCount, in.endpointCount, in.hasEndpointCount, m.hasEndpointCount);
    take_if_set(m.multicastOverride, in.multicastOverride, in.hasMulticastOverride, m.hasMulticastOverride);
    if (in.hasOtwCapability) {
        m.otwPort = in.otwPort;
        m.otwProtocols = in.otwProtocols;
        m.hasOtwCapability = true;
    }
    take_if_set(m.identify, in.identify, in.hasIdentify, m.hasIdentify);
    take_if_set(m.status, in.status, in.hasStatus, m.hasStatus);
    take_if_set(m.message, in.message, in.hasMessage, m.hasMessage);
    take_if_set(m.endpointMulticastOverride, in.endpointMulticastOverride, in.hasEndpointMulticastOverride,
                m.hasEndpointMulticastOverride);
    take_if_set(m.inputPriorities, in.inputPriorities, in.hasInputPriorities, m.hasInputPriorities);
    take_if_set(m.endpointStatus, in.endpointStatus, in.hasEndpointStatus, m.hasEndpointStatus);
    if (in.hasFailover) {
        m.failoverMode = in.failoverMode;
        m.failoverScene = in.failoverScene;
        m.hasFailover = true;
    }
    take_if_set(m.dmxTiming, in.dmxTiming, in.hasDmxTiming, m.hasDmxTiming);
    take_if_set(m.maximumRefresh, in.maximumRefresh, in.hasMaximumRefresh, m.hasMaximumRefresh);
    take_if_set(m.endpointProtocol, in.endpointProtocol, in.hasEndpointProtocol, m.hasEndpointProtocol);
    take_if_set(m.endpointIdentify, in.endpointIdentify, in.hasEndpointIdentify, m.hasEndpointIdentify);
    take_if_set(m.direction, in.direction, in.hasDirection, m.hasDirection);
    take_if_set(m.levelFoldback, in.levelFoldback, in.hasLevelFoldback, m.hasLevelFoldback);
    take_if_set(m.rdmConfig, in.rdmConfig, in.hasRdmConfig, m.hasRdmConfig);
    if (in.hasRdmFlowControl) {
        m.rdmFifoCapacity = in.rdmFifoCapacity;
        m.rdmFifoAvailable = in.rdmFifoAvailable;
        m.hasRdmFlowControl = true;
    }
    take_if_nonzero(m.protocolVersion, in.protocolVersion);
    take_if_nonzero(m.firmwareVersion, in.firmwareVersion);
    take_if_nonzero(m.roleCapability, in.roleCapability);
    take_if_nonzero(m.universe, in.universe);
    if (in.endpointCapability != 0 || in.endpointMaxMergeSources != 0) {
        m.endpointCapability = in.endpointCapability;
        m.endpointMaxMergeSources = in.endpointMaxMergeSources;
    }
    take_if_nonzero(m.endpoint, in.endpoint);
    take_if_nonzero(m.sourceIp, in.sourceIp);
    take_if_nonzero(m.sourcePort, in.sourcePort);
    take_if_nonempty(m.firmwareVersionText, in.firmwareVersionText);
    take_if_nonempty(m.deviceLabel, in.deviceLabel);
    take_if_nonempty(m.modelName, in.modelName);
    take_if_nonempty(m.scope, in.scope);
    take_if_nonempty(m.endpointLabel, in.endpointLabel);
    take_if_nonempty(m.uri, in.uri);
    take_if_nonempty(m.replyScope, in.replyScope);
    if (!in.supportedTids.empty()) m.supportedTids = in.supportedTids;
    for (const SecurityEventInfo& event : in.securityEvents) {
        auto same = std::find_if(m.securityEvents.begin(), m.securityEvents.end(),
                                 [&](const SecurityEventInfo& e) { return e.event == event.event; });
        if (same != m.securityEvents.end())
            *same = event;
        else
            m.securityEvents.push_back(event);
    }
    if (in.hasNetwork) {
        if (!m.hasNetwork) {
            m.network = NodeNetworkData{};
            m.network.presentMask = 0;
            m.network.writableMask = NETWORK_SETTABLE_MASK;
            m.hasNetwork = true;
        }
        merge_network(m.network, in.network);
    }
    m.authenticated = in.authenticated;
    m.unauthenticated = in.unauthenticated;
    m.offboarded = in.offboarded;
    m.scopeConfigured = in.scopeConfigured;
    m.keySetId = in.keySetId;
    m.keySetName = in.keySetName;
    return m;
}

std::optional<DiscoveryUpdate> RemoteDeviceManager::ingestNode(const DiscoveredNode& node) {
    const std::int64_t now = time_.getMonotonicTimeInMicroseconds();
    auto stored = std::find_if(nodes_.begin(), nodes_.end(), [&](const DiscoveredNode& n) { return n.tuid == node.tuid; });
    if (stored == nodes_.end()) {
        SourceShares<IPv4> shares(SourceShareLimits{NODES_PER_SOURCE, MAX_NODES});
        for (const DiscoveredNode& held : nodes_) shares.add(held.sourceIp);
        const auto decision = shares.decide(node.sourceIp);
        using Kind = SourceShares<IPv4>::Decision::Kind;
        if (shares.held(node.sourceIp) >= NODES_PER_SOURCE) {
            uint64_t suppressed = 0;
            if (NXLogging::isEnabled(NXLogging::LogLevel::warning) &&
                TrafficLog::allow("signet.node_share", node.sourceIp.value, &suppressed)) {
                NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
                line.level(NXLogging::LogLevel::warning).kv("srcIp", node.sourceIp).kv("limit", NODES_PER_SOURCE);
                TrafficLog::addSuppressed(line, suppressed)
                    .message(TrafficLog::withSuppressed("Sig-Net node share of one address reached: new nodes from it are not listed",
                                                        suppressed));
            }
            return std::nullopt;
        }
        if (nodes_.size() >= MAX_NODES) {
            // Made-up TUIDs (open mode) must not keep real nodes out for good: the one lost longest goes,
            // else, for an address under its fair share, the node seen least recently of the address
            // holding the most.
            auto oldest = nodes_.end();
            for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
                if (it->state == NODE_STATE_LOST && (oldest == nodes_.end() || it->lastSeen < oldest->lastSeen)) oldest = it;
            }
            if (oldest == nodes_.end() && decision.kind == Kind::TakeFromDonor) {
                for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
                    if (it->sourceIp == *decision.donor && (oldest == nodes_.end() || it->lastSeen < oldest->lastSeen))
                        oldest = it;
                }
            }
            if (oldest == nodes_.end()) {
                uint64_t suppressed = 0;
                if (NXLogging::isEnabled(NXLogging::LogLevel::warning) &&
                    TrafficLog::allow("signet.node_table_full", node.sourceIp.value, &suppressed)) {
                    NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
                    line.level(NXLogging::LogLevel::warning).kv("srcIp", node.sourceIp).kv("limit", static_cast<long long>(MAX_NODES));
                    TrafficLog::addSuppressed(line, suppressed)
                        .message(TrafficLog::withSuppressed("Sig-Net node table is full: new nodes are not listed", suppressed));
                }
                return std::nullopt;
            }
            const DiscoveredNode evicted = std::move(*oldest);
            nodes_.erase(oldest);
            forgetEndpoints(evicted.tuid);
            if (evictedCallback_) evictedCallback_(evicted);
        }
        DiscoveredNode added = node;
        added.state = NODE_STATE_ONLINE;
        added.firstSeen = added.lastSeen = now;
        nodes_.push_back(added);
        keepEndpointValues(added, now);
        DiscoveryUpdate update{DiscoveryUpdateKind::Discovered, std::move(added), false, node.hasRdmFlowControl};
        notify(update);
        return update;
    }
    // An endpoint's reply merges into the node as that endpoint last reported itself, never into the
    // values another endpoint reported.
    const DiscoveredNode before =
        node.endpoint != 0 && node.endpoint != stored->endpoint ? asEndpoint(*stored, node.endpoint) : *stored;
    DiscoveredNode merged;
    if (node.endpoint == 0 && before.endpoint != 0) {
        // A root reply: the node keeps showing its endpoint, with that endpoint's URI.
        DiscoveredNode rootReply = node;
        rootReply.uri.clear();
        merged = merge(before, rootReply);
    } else {
        merged = merge(before, node);
    }
    const bool changed = !sameNodeIdentity(before, merged);
    const bool changeCountChanged =
        stored->hasChangeCount && node.hasChangeCount && stored->changeCount != node.changeCount;
    const bool wasOnline = stored->state == NODE_STATE_ONLINE;
    merged.state = NODE_STATE_ONLINE;
    if (merged.firstSeen == 0) merged.firstSeen = now;
    merged.lastSeen = now;
    *stored = merged;
    keepEndpointValues(merged, now);
    const DiscoveryUpdateKind kind =
        (!wasOnline || changed) ? DiscoveryUpdateKind::Changed : DiscoveryUpdateKind::Unchanged;
    DiscoveryUpdate update{kind, std::move(merged), changeCountChanged, node.hasRdmFlowControl};
    if (kind == DiscoveryUpdateKind::Changed)
        notify(update);
    else if (seenCallback_)
        seenCallback_(update.node);
    return update;
}

std::optional<DiscoveryUpdate> RemoteDeviceManager::markNodeLost(const Tuid& tuid) {
    auto stored = std::find_if(nodes_.begin(), nodes_.end(), [&](const DiscoveredNode& n) { return n.tuid == tuid; });
    if (stored == nodes_.end()) return std::nullopt;
    if (stored->state == NODE_STATE_LOST) return DiscoveryUpdate{DiscoveryUpdateKind::Unchanged, *stored, false};
    stored->state = NODE_STATE_LOST;
    DiscoveryUpdate update{DiscoveryUpdateKind::Lost, *stored, false};
    notify(update);
    return update;
}

std::vector<DiscoveryUpdate> RemoteDeviceManager::checkForTimeouts(std::int64_t now, std::int64_t timeout,
                                                                   const std::function<bool(const Tuid&)>& held) {
    std::vector<DiscoveryUpdate> updates;
    for (DiscoveredNode& node : nodes_) {
        if (node.state != NODE_STATE_ONLINE || now - node.lastSeen <= timeout) continue;
        if (held && held(node.tuid)) continue;
        node.state = NODE_STATE_LOST;
        updates.push_back({DiscoveryUpdateKind::TimedOut, node, false});
        notify(updates.back());
    }
    return updates;
}

std::optional<std::int64_t> RemoteDeviceManager::nextTimeoutAt(std::int64_t timeout,
                                                             const std::function<bool(const Tuid&)>& held) const {
    std::optional<std::int64_t> due;
    for (const DiscoveredNode& node : nodes_) {
        if (node.state != NODE_STATE_ONLINE || (held && held(node.tuid))) continue;
        const std::int64_t at = node.lastSeen + timeout + 1;
        due = due ? std::min(*due, at) : at;
    }
    return due;
}

std::optional<DiscoveredNode> RemoteDeviceManager::findDevice(const Tuid& tuid) const {
    auto stored = std::find_if(nodes_.begin(), nodes_.end(), [&](const DiscoveredNode& n) { return n.tuid == tuid; });
    if (stored == nodes_.end()) return std::nullopt;
    return *stored;
}

RemoteDeviceManager::Stats RemoteDeviceManager::stats() const {
    Stats s;
    s.nodes = nodes_.size();
    for (const DiscoveredNode& node : nodes_) {
        if (node.state == NODE_STATE_ONLINE) ++s.online;
        if (node.state == NODE_STATE_LOST) ++s.lost;
    }
    return s;
}

}  // namespace signet
