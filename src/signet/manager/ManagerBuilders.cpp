// The outgoing half of the manager: identity, scopes, counters, the packet builders and the default
// groups.
#include <algorithm>
#include <array>

#include "foundation/NXSystemTimeInterface.h"
#include "net/NXUdpSocket.h"
#include "signet/Multicast.h"
#include "signet/RdmFrame.h"
#include "signet/Tid.h"
#include "signet/TlvValidation.h"
#include "signet/manager/Manager.h"

namespace signet {
namespace {

constexpr Tuid TUID_LOWEST{0, 0, 0, 0, 0, 0};
constexpr Tuid TUID_HIGHEST{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Endpoints 0xFF01..0xFFFE address nothing; 0xFFFF addresses every endpoint.
constexpr std::uint16_t LAST_ENDPOINT = 0xFF00;
constexpr std::uint16_t ALL_ENDPOINTS = 0xFFFF;

constexpr std::array<std::uint16_t, 12> SETTABLE_ROOT_TIDS = {
    TID_NW_MAC_ADDRESS, TID_NW_IPV4_MODE, TID_NW_IPV4_ADDRESS,  TID_NW_IPV4_NETMASK,   TID_NW_IPV4_GATEWAY,
    TID_NW_IPV6_MODE,   TID_NW_IPV6_ADDRESS, TID_NW_IPV6_PREFIX, TID_NW_IPV6_GATEWAY, TID_RT_DEVICE_LABEL,
    TID_RT_MULT_OVERRIDE, TID_RT_IDENTIFY};
constexpr std::array<std::uint16_t, 10> SETTABLE_ENDPOINT_TIDS = {
    TID_RDM_EP_CONFIG,     TID_EP_UNIVERSE, TID_EP_LABEL,       TID_EP_MULT_OVERRIDE, TID_EP_DIRECTION,
    TID_EP_INPUT_PRIORITY, TID_EP_FAILOVER, TID_EP_DMX_TIMING, TID_EP_PROTOCOL,      TID_EP_IDENTIFY};

template <std::size_t N>
bool contains(const std::array<std::uint16_t, N>& list, std::uint16_t tid) {
    return std::find(list.begin(), list.end(), tid) != list.end();
}

bool is_present(std::span<const ManagerCommandTlv> tlvs, std::uint16_t tid) {
    return std::any_of(tlvs.begin(), tlvs.end(), [&](const ManagerCommandTlv& t) { return t.type == tid; });
}

const ManagerCommandTlv* find_tlv(std::span<const ManagerCommandTlv> tlvs, std::uint16_t tid) {
    auto it = std::find_if(tlvs.begin(), tlvs.end(), [&](const ManagerCommandTlv& t) { return t.type == tid; });
    return it == tlvs.end() ? nullptr : &*it;
}

// A mode TLV is required with any of its values; static mode (first byte 0) requires all three.
bool network_family_complete(std::span<const ManagerCommandTlv> tlvs, std::uint16_t modeTid,
                             std::array<std::uint16_t, 3> valueTids) {
    const bool anyValue = std::any_of(valueTids.begin(), valueTids.end(), [&](std::uint16_t t) { return is_present(tlvs, t); });
    const ManagerCommandTlv* mode = find_tlv(tlvs, modeTid);
    if (!mode) return !anyValue;
    if (!mode->value.empty() && mode->value[0] == 0) {
        return std::all_of(valueTids.begin(), valueTids.end(), [&](std::uint16_t t) { return is_present(tlvs, t); });
    }
    return true;
}

}  // namespace

Manager::Manager(ManagerConfig config, const NXSystemTimeInterface& time, NXUdpSocket* socket)
    : config_(std::move(config)),
      securityMode_(config_.securityMode),
      socket_(socket),
      time_(time),
      nodes_(time),
      replayTracker_(&time, MANAGER_REPLAY_LIMITS) {
    configuredScopes_ = normaliseScopes(std::span<const std::string>(&config_.scope, 1), config_.scope);
}

std::string Manager::primaryScope() const {
    const std::lock_guard lock(counterMutex_);
    return config_.scope;
}

std::int64_t Manager::now() const { return time_.getMonotonicTimeInMicroseconds(); }

ManagerConfig Manager::config() const {
    const std::lock_guard lock(counterMutex_);
    return config_;
}

std::vector<std::string> Manager::normaliseScopes(std::span<const std::string> scopes, std::string_view fallback) {
    std::vector<std::string> kept;
    for (const std::string& scope : scopes) {
        if (!is_valid_scope(scope)) continue;
        if (std::find(kept.begin(), kept.end(), scope) != kept.end()) continue;
        kept.push_back(scope);
    }
    if (kept.empty() && is_valid_scope(fallback)) kept.emplace_back(fallback);
    if (kept.empty()) kept.emplace_back(URI_SCOPE_DEFAULT);
    return kept;
}

bool Manager::setScope(std::string_view scope) {
    if (!is_valid_scope(scope)) return false;
    const std::string text(scope);
    {
        const std::lock_guard lock(counterMutex_);
        config_.scope = text;
    }
    configuredScopes_ = normaliseScopes(std::span<const std::string>(&text, 1), text);
    return true;
}

void Manager::setConfiguredScopes(std::span<const std::string> scopes) {
    const std::lock_guard lock(counterMutex_);
    configuredScopes_ = normaliseScopes(scopes, config_.scope);
    config_.scope = configuredScopes_.front();
}

bool Manager::isConfiguredScope(std::string_view scope) const {
    if (configuredScopes_.empty()) {
        const std::lock_guard lock(counterMutex_);
        const auto fallback = normaliseScopes({}, config_.scope);
        return fallback.front() == scope;
    }
    return std::find(configuredScopes_.begin(), configuredScopes_.end(), scope) != configuredScopes_.end();
}

std::string Manager::pollUri() const {
    const std::lock_guard lock(counterMutex_);
    return build_poll_uri(config_.scope);
}

std::optional<IPv4> Manager::universeMulticast(std::uint16_t universe) { return universe_to_multicast_ip(universe); }

std::optional<Manager::SequenceTaken> Manager::takeSequence() {
    const std::lock_guard lock(counterMutex_);
    if (securityMode_ == SecurityMode::Open) return SequenceTaken{0, 0};
    if (exhausted_) return std::nullopt;
    SequenceTaken taken{config_.sessionId, config_.sequence};
    if (config_.sequence == 0xFFFFFFFFu) {
        // The session never wraps to 0: after the last number of the last session nothing more is sent.
        if (config_.sessionId == 0xFFFFFFFFu) {
            exhausted_ = true;
        } else {
            ++config_.sessionId;
            config_.sequence = 1;
        }
    } else {
        ++config_.sequence;
    }
    return taken;
}

std::optional<std::uint32_t> Manager::nextSequence() {
    const auto taken = takeSequence();
    if (!taken) return std::nullopt;
    return taken->sequence;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Manager::nextSessionAndSequence() {
    const auto taken = takeSequence();
    if (!taken) return std::nullopt;
    return std::pair{taken->sessionId, taken->sequence};
}

// --- Builders

std::optional<BuiltPacket> Manager::buildPollPacket(const Key32& key, std::string_view scope, const Tuid& tuidLow,
                                                    const Tuid& tuidHigh, std::uint16_t endpoint, QueryLevel level,
                                                    std::uint16_t messageId) {
    PollRequest request;
    request.managerTuid = config_.managerTuid;
    request.manufacturerCode = config_.manufacturerCode;
    request.productVariantId = config_.productVariantId;
    request.tuidLow = tuidLow;
    request.tuidHigh = tuidHigh;
    request.targetEndpoint = endpoint;
    request.queryLevel = level;
    request.messageId = messageId;
    request.scope = std::string(scope);
    request.securityMode = securityMode_;
    const auto taken = takeSequence();
    if (!taken) return std::nullopt;
    request.sessionId = taken->sessionId;
    request.sequence = taken->sequence;
    return build_poll_packet(request, key);
}

std::optional<BuiltPacket> Manager::buildPollPacket(const Key32& key, const Tuid& tuidLow, const Tuid& tuidHigh,
                                                    std::uint16_t endpoint, QueryLevel level, std::uint16_t messageId) {
    return buildPollPacket(key, primaryScope(), tuidLow, tuidHigh, endpoint, level, messageId);
}

std::optional<BuiltPacket> Manager::buildBroadcastPollPacket(const Key32& key, std::string_view scope, QueryLevel level,
                                                             std::uint16_t endpoint, std::uint16_t messageId) {
    return buildPollPacket(key, scope, TUID_LOWEST, TUID_HIGHEST, endpoint, level, messageId);
}

std::optional<BuiltPacket> Manager::buildBroadcastPollPacket(const Key32& key, QueryLevel level, std::uint16_t endpoint,
                                                             std::uint16_t messageId) {
    return buildPollPacket(key, primaryScope(), TUID_LOWEST, TUID_HIGHEST, endpoint, level, messageId);
}

bool Manager::isQueryAllowed(std::uint16_t endpoint, std::span<const std::uint16_t> tids) const {
    if (tids.empty()) return false;
    for (std::uint16_t tid : tids) {
        const auto meta = tid_metadata(tid);
        if (!meta) continue;  // not ours to judge
        if (!meta->queryable) return false;
        if (endpoint == 0 && meta->scope == TidScope::Endpoint) return false;
        if (endpoint >= 1 && endpoint <= LAST_ENDPOINT && meta->scope == TidScope::Root) return false;
        if (endpoint > LAST_ENDPOINT && endpoint != ALL_ENDPOINTS) return false;
    }
    return true;
}

std::optional<BuiltPacket> Manager::buildManagerQueryPacket(const Key32& key, std::string_view scope,
                                                            const Tuid& target, std::uint16_t endpoint,
                                                            std::span<const std::uint16_t> tids,
                                                            std::uint16_t messageId) {
    if (!is_valid_scope(scope) || !isQueryAllowed(endpoint, tids)) return std::nullopt;
    ManagerQueryRequest request;
    request.managerTuid = config_.managerTuid;
    request.targetEndpoint = endpoint;
    request.targetTuid = target;
    request.tids.assign(tids.begin(), tids.end());
    request.messageId = messageId;
    request.scope = std::string(scope);
    request.securityMode = securityMode_;
    const auto taken = takeSequence();
    if (!taken) return std::nullopt;
    request.sessionId = taken->sessionId;
    request.sequence = taken->sequence;
    return build_manager_query_packet(request, key);
}

std::optional<BuiltPacket> Manager::buildManagerQueryPacket(const Key32& key, const Tuid& target,
                                                            std::uint16_t endpoint,
                                                            std::span<const std::uint16_t> tids,
                                                            std::uint16_t messageId) {
    return buildManagerQueryPacket(key, primaryScope(), target, endpoint, tids, messageId);
}

bool Manager::isSetAllowed(std::uint16_t endpoint, std::span<const ManagerCommandTlv> tlvs,
                           UnauthenticatedLevelProtocolConfirmation confirmation) const {
    if (tlvs.empty()) return false;
    for (std::size_t i = 0; i < tlvs.size(); ++i) {
        const ManagerCommandTlv& tlv = tlvs[i];
        const bool root = contains(SETTABLE_ROOT_TIDS, tlv.type);
        const bool ep = contains(SETTABLE_ENDPOINT_TIDS, tlv.type);
        if (!root && !ep) return false;
        if (root && endpoint != 0 && endpoint != ALL_ENDPOINTS) return false;
        if (ep && endpoint == 0) return false;
        if (tlv.type == TID_RT_MULT_OVERRIDE) {
            // A SET may only clear the root multicast override.
            if (tlv.value.size() != 1 || tlv.value[0] != 0) return false;
        } else if (!is_valid_tlv_value(tlv.type, tlv.value)) {
            return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (tlvs[j].type == tlv.type) return false;
        }
        if (tlv.type == TID_EP_PROTOCOL && securityMode_ == SecurityMode::Secure && !tlv.value.empty() &&
            tlv.value[0] != 0 && confirmation != UnauthenticatedLevelProtocolConfirmation::Confirmed) {
            return false;
        }
    }
    return network_family_complete(tlvs, TID_NW_IPV4_MODE,
                                   {TID_NW_IPV4_ADDRESS, TID_NW_IPV4_NETMASK, TID_NW_IPV4_GATEWAY}) &&
           network_family_complete(tlvs, TID_NW_IPV6_MODE,
                                   {TID_NW_IPV6_ADDRESS, TID_NW_IPV6_PREFIX, TID_NW_IPV6_GATEWAY});
}

std::optional<BuiltPacket> Manager::buildManagerSetPacket(const Key32& key, std::string_view scope, const Tuid& target,
                                                          std::uint16_t endpoint,
                                                          std::span<const ManagerCommandTlv> tlvs,
                                                          UnauthenticatedLevelProtocolConfirmation confirmation,
                                                          std::uint16_t messageId) {
    if (!is_valid_scope(scope) || !isSetAllowed(endpoint, tlvs, confirmation)) return std::nullopt;
    ManagerCommandRequest request;
    request.managerTuid = config_.managerTuid;
    request.targetEndpoint = endpoint;
    request.targetTuid = target;
    request.tlvs.assign(tlvs.begin(), tlvs.end());
    request.messageId = messageId;
    request.scope = std::string(scope);
    request.securityMode = securityMode_;
    const auto taken = takeSequence();
    if (!taken) return std::nullopt;
    request.sessionId = taken->sessionId;
    request.sequence = taken->sequence;
    return build_manager_command_packet(request, key);
}

namespace {

ManagerCommandRequest single_tlv_command(const ManagerConfig& config, SecurityMode mode, std::string_view scope,
                                         const Tuid& target, std::uint16_t endpoint, std::uint16_t tid,
                                         std::vector<std::uint8_t> value, std::uint16_t messageId) {
    ManagerCommandRequest request;
    request.managerTuid = config.managerTuid;
    request.targetEndpoint = endpoint;
    request.targetTuid = target;
    request.tlvs.push_back({tid, std::move(value)});
    request.messageId = messageId;
    request.scope = std::string(scope);
    request.securityMode = mode;
    return request;
}

}  // namespace

std::optional<BuiltPacket> Manager::buildRdmTodControlPacket(const Key32& key, std::string_view scope,
                                                             const Tuid& target, std::uint16_t endpoint,
                                                             std::uint8_t action, std::uint16_t messageId) {
    if (endpoint == 0 || action >= 2) return std::nullopt;
    ManagerCommandRequest request =
        single_tlv_command(config_, securityMode_, scope, target, endpoint, TID_RDM_TOD_CONTROL, {action}, messageId);
    const auto taken = takeSequence();
    if (!taken) return std::nullopt;
    request.sessionId = taken->sessionId;
    request.sequence = taken->sequence;
    return build_manager_command_packet(request, key);
}

std::optional<BuiltPacket> Manager::buildRdmCommandPacket(const Key32& key, std::string_view scope, const Tuid& target,
                                                          std::uint16_t endpoint, Bytes rdmRequest,
                                                          std::uint16_t messageId) {
    if (endpoint == 0 || !is_valid_rdm_packet(rdmRequest)) return std::nullopt;
    ManagerCommandRequest request = single_tlv_command(config_, securityMode_, scope, target, endpoint, TID_RDM_COMMAND,
                                                       {rdmRequest.begin(), rdmRequest.end()}, messageId);
    const auto taken = takeSequence();
    if (!taken) return std::nullopt;
    request.sessionId = taken->sessionId;
    request.sequence = taken->sequence;
    return build_manager_command_packet(request, key);
}

std::optional<BuiltPacket> Manager::buildOffboardPacket(const Key32& key, std::string_view scope, const Tuid& target,
                                                        std::uint16_t messageId) {
    ManagerCommandRequest request =
        single_tlv_command(config_, securityMode_, scope, target, 0, TID_RT_OFFBOARD,
                           {OFFBOARD_MAGIC.begin(), OFFBOARD_MAGIC.end()}, messageId);
    const auto taken = takeSequence();
    if (!taken) return std::nullopt;
    request.sessionId = taken->sessionId;
    request.sequence = taken->sequence;
    return build_manager_command_packet(request, key);
}

void Manager::subscribeDefaultGroups(NXNetworkLinkInterface* link) {
    if (!socket_) return;
    for (IPv4 group : {NODE_SEND_MULTICAST_IP, NODE_LOST_MULTICAST_IP, NODE_BEACON_MULTICAST_IP, POLL_MULTICAST_IP})
        socket_->subscribeMulticast(group, link);
}

void Manager::unsubscribeDefaultGroups(NXNetworkLinkInterface* link) {
    if (!socket_) return;
    for (IPv4 group : {NODE_SEND_MULTICAST_IP, NODE_LOST_MULTICAST_IP, NODE_BEACON_MULTICAST_IP, POLL_MULTICAST_IP})
        socket_->unsubscribeMulticast(group, link);
}

}  // namespace signet
