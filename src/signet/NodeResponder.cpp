#include "signet/NodeResponder.h"

#include <algorithm>

#include "net/NXUdpSocket.h"
#include "signet/Multicast.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/Tid.h"

namespace signet {
namespace {

constexpr std::size_t TLV_HEADER_LENGTH = 4;

// The URI of a packet the node sends, rebuilt from the configuration so that TUID and endpoint always
// come from the node itself.
std::optional<std::string> node_uri(const NodeConfig& config, UriClass uriClass, std::uint16_t endpoint) {
    if (!is_valid_scope(config.scope)) return std::nullopt;
    std::string uri;
    switch (uriClass) {
        case UriClass::Node: uri = build_node_uri({config.tuid, endpoint}, config.scope); break;
        case UriClass::NodeLost: uri = build_node_lost_uri(config.tuid, config.scope); break;
        case UriClass::NodeBeacon: uri = build_node_beacon_uri(config.tuid); break;
        default: return std::nullopt;
    }
    const auto parsed = parse_uri(uri);
    if (!parsed || parsed->uri_class != uriClass) return std::nullopt;
    return uri;
}

// Common assembly of every signed (or Open) node packet. No size limit: callers enforce theirs.
std::optional<BuiltPacket> assemble(const NodeConfig& config, std::uint16_t endpoint, std::uint16_t messageId,
                                    const std::string& uri, Bytes payload, const Key32& key) {
    SecurityOptions security;
    if (!prepare_packet_security(security, config.securityMode, make_sender_id(config.tuid, endpoint),
                                 config.sessionId, config.sequenceNumber, uri, payload, key)) {
        return std::nullopt;
    }
    PacketBuffer buffer(payload.size() + 128);
    const auto segments = split_uri_path(uri);
    std::uint16_t previous = 0;
    if (!build_coap_header(buffer, messageId) || !append_uri_path(buffer, segments, previous) ||
        !append_security_options_complete(buffer, security) || !append_payload(buffer, payload)) {
        return std::nullopt;
    }
    return BuiltPacket{uri, security, std::vector<std::uint8_t>(payload.begin(), payload.end()), buffer.vector()};
}

std::optional<BuiltPacket> assemble_node(const NodeConfig& config, std::uint16_t endpoint, std::uint16_t messageId,
                                         Bytes payload, const Key32& key) {
    const auto uri = node_uri(config, UriClass::Node, endpoint);
    if (!uri) return std::nullopt;
    return assemble(config, endpoint, messageId, *uri, payload, key);
}

bool fits_one_datagram(const BuiltPacket& packet) {
    return packet.payload.size() <= MAX_APPLICATION_PAYLOAD && packet.datagram.size() <= MAX_DATAGRAM_SIZE;
}

struct TlvSpan {
    std::uint16_t type;
    Bytes bytes;  // header and value
};

std::optional<std::vector<TlvSpan>> split_tlvs(Bytes payload) {
    std::vector<TlvSpan> tlvs;
    std::size_t pos = 0;
    while (pos < payload.size()) {
        if (payload.size() - pos < TLV_HEADER_LENGTH) return std::nullopt;
        const std::size_t length = read_u16(payload.data() + pos + 2);
        if (payload.size() - pos - TLV_HEADER_LENGTH < length) return std::nullopt;
        tlvs.push_back({read_u16(payload.data() + pos), payload.subspan(pos, TLV_HEADER_LENGTH + length)});
        pos += TLV_HEADER_LENGTH + length;
    }
    return tlvs;
}

// Sends `payload` as one datagram when it fits, else in parts of at most min(1200, 1400 - overhead)
// payload bytes. A TLV is never cut; a leading poll_reply heads every part. Parts after the first take
// their configuration (sequence number) from `nextConfig`. Any failure gives nothing at all.
std::vector<BuiltPacket> build_split(const NodeConfig& config, std::uint16_t endpoint, std::uint16_t messageId,
                                     Bytes payload, const Key32& key, const NodeResponder::ConfigProvider& nextConfig,
                                     bool requirePollReplyHead) {
    auto whole = assemble_node(config, endpoint, messageId, payload, key);
    if (!whole) return {};
    if (fits_one_datagram(*whole)) return {std::move(*whole)};

    const std::size_t overhead = whole->datagram.size() - whole->payload.size();
    if (overhead >= MAX_DATAGRAM_SIZE) return {};
    const std::size_t budget = std::min(MAX_APPLICATION_PAYLOAD, MAX_DATAGRAM_SIZE - overhead);

    const auto tlvs = split_tlvs(payload);
    if (!tlvs || tlvs->empty()) return {};
    const bool headed = tlvs->front().type == TID_POLL_REPLY;
    if (requirePollReplyHead && !headed) return {};
    const Bytes head = headed ? tlvs->front().bytes : Bytes{};
    if (head.size() > budget) return {};

    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<std::uint8_t> chunk(head.begin(), head.end());
    bool chunkHasBody = false;
    for (std::size_t i = headed ? 1 : 0; i < tlvs->size(); ++i) {
        const Bytes tlv = (*tlvs)[i].bytes;
        if (chunk.size() + tlv.size() > budget) {
            // Not even an otherwise empty part takes this TLV.
            if (!chunkHasBody) return {};
            chunks.push_back(std::move(chunk));
            chunk.assign(head.begin(), head.end());
            chunkHasBody = false;
            if (chunk.size() + tlv.size() > budget) return {};
        }
        chunk.insert(chunk.end(), tlv.begin(), tlv.end());
        chunkHasBody = true;
    }
    if (chunkHasBody || chunks.empty()) chunks.push_back(std::move(chunk));

    std::vector<BuiltPacket> packets;
    packets.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        std::optional<NodeConfig> partConfig;
        if (i == 0) {
            partConfig = config;
        } else {
            if (!nextConfig) return {};
            partConfig = nextConfig();
            if (!partConfig) return {};
        }
        auto part = assemble_node(*partConfig, endpoint, messageId, chunks[i], key);
        if (!part || !fits_one_datagram(*part)) return {};
        packets.push_back(std::move(*part));
    }
    return packets;
}

// What the TID writers need to know about the node.
struct Answer {
    const NodeConfig& config;
    const NodeRootData& root;
    const NodeEndpointData& ep;
    bool rdm;
    bool tod;
    bool offboard;
    bool reboot;
    const std::vector<SecurityEventInfo>& events;
    std::uint16_t endpoint;             // the reply's endpoint number
    std::uint16_t rtEndpointCount;      // value of rt_endpoint_count
};

std::uint32_t transmitted_status(const NodeConfig& config, std::uint32_t status) {
    return config.securityMode == SecurityMode::Open ? (status | RT_STATUS_OPEN_MODE) : status;
}

std::uint32_t transmitted_ep_capability(std::uint32_t capability) {
    // Bit 5: the endpoint merges per-slot priorities (every level consumer here does).
    return (capability & EP_CAPABILITY_CONSUMES_LEVEL) ? (capability | EP_CAPABILITY_BIT5) : capability;
}

bool write_supported_tids(PacketBuffer& b, const Answer& a) {
    NodeResponder::SupportedTidsInput input;
    input.rdm = a.rdm;
    input.tod = a.tod;
    input.offboard = a.offboard;
    input.reboot = a.reboot;
    input.otw = a.root.otwCapability.has_value();
    input.hasEndpoints = NodeResponder::transmittedEndpointCount(a.root.roleCapability, a.config.endpointCount) != 0;
    input.network = a.root.network.has_value();
    input.message = a.root.diagnosticMessage.has_value();
    input.roleCapability = a.root.roleCapability;
    input.endpointData = &a.ep;
    const auto tids = NodeResponder::supportedNodeTids(input);
    return encode_tid_rt_supported_tids(b, tids);
}

bool write_network_tid(PacketBuffer& b, std::uint16_t tid, const NodeNetworkData& n) {
    switch (tid) {
        case TID_NW_MAC_ADDRESS: return encode_tid_nw_mac_address(b, n.macAddress);
        case TID_NW_IPV4_MODE: return encode_tid_nw_ipv4_mode(b, n.ipv4Mode);
        case TID_NW_IPV4_ADDRESS: return encode_tid_nw_ipv4_address(b, n.ipv4Address);
        case TID_NW_IPV4_NETMASK: return encode_tid_nw_ipv4_netmask(b, n.ipv4Netmask);
        case TID_NW_IPV4_GATEWAY: return encode_tid_nw_ipv4_gateway(b, n.ipv4Gateway);
        case TID_NW_IPV4_CURRENT:
            return encode_tid_nw_ipv4_current(b, n.ipv4CurrentAddress, n.ipv4CurrentNetmask, n.ipv4CurrentGateway);
        case TID_NW_IPV6_MODE: return encode_tid_nw_ipv6_mode(b, n.ipv6Mode);
        case TID_NW_IPV6_ADDRESS: return encode_tid_nw_ipv6_address(b, n.ipv6Address);
        case TID_NW_IPV6_PREFIX: return encode_tid_nw_ipv6_prefix(b, n.ipv6Prefix);
        case TID_NW_IPV6_GATEWAY: return encode_tid_nw_ipv6_gateway(b, n.ipv6Gateway);
        case TID_NW_IPV6_CURRENT:
            return encode_tid_nw_ipv6_current(b, n.ipv6CurrentAddress, n.ipv6CurrentPrefix, n.ipv6CurrentGateway);
        default: return true;
    }
}

constexpr std::uint16_t NETWORK_TIDS[] = {TID_NW_MAC_ADDRESS,  TID_NW_IPV4_MODE,    TID_NW_IPV4_ADDRESS,
                                          TID_NW_IPV4_NETMASK, TID_NW_IPV4_GATEWAY, TID_NW_IPV4_CURRENT,
                                          TID_NW_IPV6_MODE,    TID_NW_IPV6_ADDRESS, TID_NW_IPV6_PREFIX,
                                          TID_NW_IPV6_GATEWAY, TID_NW_IPV6_CURRENT};

bool is_network_tid(std::uint16_t tid) {
    return std::find(std::begin(NETWORK_TIDS), std::end(NETWORK_TIDS), tid) != std::end(NETWORK_TIDS);
}

// Writes the TLV that answers `tid` (nothing for TIDs without an answer or values the node lacks).
// False when a value cannot be encoded.
bool write_answer(PacketBuffer& b, std::uint16_t tid, const Answer& a) {
    const NodeEndpointData& ep = a.ep;
    if (is_network_tid(tid)) return !a.root.network || write_network_tid(b, tid, *a.root.network);
    switch (tid) {
        case TID_POLL_REPLY:
            return encode_tid_poll_reply(b, a.config.tuid, a.config.manufacturerCode, a.config.productVariantId,
                                         a.config.changeCount);
        case TID_RDM_EP_CONFIG: return !a.rdm || encode_tid_rdm_ep_config(b, ep.rdmEpConfig);
        case TID_RDM_FLOW_CONTROL:
            return !a.rdm || encode_tid_rdm_flow_control(b, ep.rdmFifoCapacity, ep.rdmFifoAvailable);
        case TID_RT_SUPPORTED_TIDS: return write_supported_tids(b, a);
        case TID_RT_ENDPOINT_COUNT: return encode_tid_rt_endpoint_count(b, a.rtEndpointCount);
        case TID_RT_PROTOCOL_VERSION: return encode_tid_rt_protocol_version(b, a.root.protocolVersion);
        case TID_RT_FIRMWARE_VERSION:
            return encode_tid_rt_firmware_version(b, a.root.firmwareVersionId, a.root.firmwareVersion);
        case TID_RT_DEVICE_LABEL: return encode_tid_rt_device_label(b, a.root.deviceLabel);
        case TID_RT_MULT_OVERRIDE: return encode_tid_rt_mult_override(b, a.root.multOverride);
        case TID_RT_IDENTIFY: return encode_tid_rt_identify(b, a.root.identify);
        case TID_RT_STATUS: return encode_tid_rt_status(b, transmitted_status(a.config, a.root.status));
        case TID_RT_ROLE_CAPABILITY:
            return encode_tid_rt_role_capability(b, NodeResponder::transmittedRole(a.config, a.root.roleCapability));
        case TID_RT_MODEL_NAME: return encode_tid_rt_model_name(b, a.root.modelName);
        case TID_RT_OTW_CAPABILITY: return !a.root.otwCapability || encode_tid_rt_otw_capability(b, *a.root.otwCapability);
        case TID_EP_UNIVERSE: return encode_tid_ep_universe(b, ep.universe);
        case TID_EP_LABEL: return encode_tid_ep_label(b, ep.label);
        case TID_EP_MULT_OVERRIDE: return !ep.multOverride || encode_tid_ep_mult_override(b, *ep.multOverride);
        case TID_EP_CAPABILITY:
            return encode_tid_ep_capability(b, transmitted_ep_capability(ep.capability), NODE_MAX_MERGE_SOURCES);
        case TID_EP_DIRECTION: return encode_tid_ep_direction(b, ep.direction);
        case TID_EP_INPUT_PRIORITY: return !ep.inputPriority || encode_tid_ep_input_priority(b, *ep.inputPriority);
        case TID_EP_STATUS: return encode_tid_ep_status(b, ep.status);
        case TID_EP_FAILOVER:
            return !ep.failoverMode ||
                   encode_tid_ep_failover(b, *ep.failoverMode, *ep.failoverMode == 3 ? ep.failoverScene : 0);
        case TID_EP_DMX_TIMING: return !ep.dmxTiming || encode_tid_ep_dmx_timing(b, *ep.dmxTiming, ep.dmxTimingExtra);
        case TID_EP_REFRESH_CAPABILITY:
            return !ep.refreshCapability || encode_tid_ep_refresh_capability(b, *ep.refreshCapability);
        case TID_EP_PROTOCOL: return !ep.protocol || encode_tid_ep_protocol(b, *ep.protocol);
        case TID_EP_IDENTIFY: return !ep.identify || encode_tid_ep_identify(b, *ep.identify);
        case TID_DG_SECURITY_EVENT:
            for (const SecurityEventInfo& event : a.events) {
                if (!encode_tid_dg_security_event(b, event)) return false;
            }
            return true;
        case TID_DG_MESSAGE: return !a.root.diagnosticMessage || encode_tid_dg_message(b, *a.root.diagnosticMessage);
        case TID_DG_LEVEL_FOLDBACK: return a.endpoint == 0 || encode_tid_dg_level_foldback(b, ep.levelFoldback);
        default: return true;
    }
}

// Whether a query response for `endpoint` answers a catalogued TID of this scope.
bool answers_scope(TidScope scope, std::uint16_t endpoint) {
    if (endpoint == 0xFFFF) return true;
    if (endpoint == 0) return scope != TidScope::Endpoint;
    if (endpoint <= 0xFF00) return scope != TidScope::Root;
    return false;
}

std::optional<std::vector<std::uint8_t>> poll_reply_payload(const NodeResponder::PollReplyRequest& r) {
    const Answer a{r.config,       r.root,          r.endpointData,    r.rdmSupported, r.todSupported,
                   r.offboardSupported, r.rebootSupported, r.securityEvents, r.endpoint,
                   NodeResponder::transmittedEndpointCount(r.root.roleCapability, r.config.endpointCount)};
    PacketBuffer b(512);
    const auto write = [&](std::initializer_list<std::uint16_t> tids) {
        for (std::uint16_t tid : tids) {
            if (!write_answer(b, tid, a)) return false;
        }
        return true;
    };
    const auto level = static_cast<std::uint8_t>(r.queryLevel);
    if (!write({TID_POLL_REPLY})) return std::nullopt;
    if (r.endpoint != 0) {
        if (level >= 1) {
            if (!write({TID_EP_UNIVERSE, TID_EP_LABEL, TID_EP_CAPABILITY, TID_EP_MULT_OVERRIDE, TID_EP_DIRECTION,
                        TID_EP_INPUT_PRIORITY, TID_EP_STATUS, TID_EP_FAILOVER, TID_EP_DMX_TIMING,
                        TID_EP_REFRESH_CAPABILITY, TID_EP_PROTOCOL, TID_EP_IDENTIFY})) {
                return std::nullopt;
            }
            if (r.rdmSupported && !write({TID_RDM_EP_CONFIG, TID_RDM_FLOW_CONTROL})) return std::nullopt;
        }
    } else {
        if (!write({TID_RT_ENDPOINT_COUNT, TID_RT_MULT_OVERRIDE})) return std::nullopt;
        if (level >= 1 && !write({TID_RT_DEVICE_LABEL, TID_RT_IDENTIFY, TID_RT_STATUS})) return std::nullopt;
        if (level >= 2) {
            if (!write({TID_RT_SUPPORTED_TIDS, TID_RT_PROTOCOL_VERSION, TID_RT_FIRMWARE_VERSION,
                        TID_RT_ROLE_CAPABILITY, TID_RT_MODEL_NAME, TID_RT_OTW_CAPABILITY})) {
                return std::nullopt;
            }
            if (r.root.network) {
                for (std::uint16_t tid : NETWORK_TIDS) {
                    if (!write_answer(b, tid, a)) return std::nullopt;
                }
            }
        }
        if (level >= 3 && !write({TID_DG_SECURITY_EVENT, TID_DG_MESSAGE})) return std::nullopt;
    }
    return b.vector();
}

std::optional<std::vector<std::uint8_t>> query_response_payload(const NodeResponder::QueryResponseRequest& r) {
    const Answer a{r.config,       r.root,          r.endpointData,    r.rdmSupported, r.todSupported,
                   r.offboardSupported, r.rebootSupported, r.securityEvents, r.endpoint,
                   NodeResponder::transmittedEndpointCount(r.root.roleCapability, r.root.endpointCount)};
    PacketBuffer b(512);
    for (std::uint16_t tid : r.requestedTids) {
        if (tid != TID_POLL_REPLY) {
            const auto meta = tid_metadata(tid);
            if (!meta || !meta->queryable || !answers_scope(meta->scope, r.endpoint)) continue;
        }
        if (!write_answer(b, tid, a)) return std::nullopt;
    }
    for (const auto& response : r.rdmResponses) {
        if (!encode_tlv(b, TID_RDM_RESPONSE, response)) return std::nullopt;
    }
    if (r.setReplyChangeCount && !encode_tid_set_reply(b, 0, *r.setReplyChangeCount)) return std::nullopt;
    return b.vector();
}

bool visualiser_endpoint_refused(std::uint32_t role, std::uint16_t endpoint) {
    return NodeResponder::isVisualiserOnly(role) && endpoint != 0;
}

}  // namespace

std::uint32_t NodeResponder::transmittedRole(const NodeConfig& config, std::uint32_t roleCapability) {
    return config.securityMode == SecurityMode::Open ? (roleCapability | ROLE_OPEN_MODE) : roleCapability;
}

std::uint16_t NodeResponder::transmittedEndpointCount(std::uint32_t roleCapability, std::uint16_t count) {
    return isVisualiserOnly(roleCapability) ? 0 : count;
}

std::vector<std::uint16_t> NodeResponder::supportedNodeTids(const SupportedTidsInput& in) {
    std::vector<std::uint16_t> tids = {TID_POLL, TID_POLL_REPLY, TID_SET_REPLY};
    const auto add = [&](std::initializer_list<std::uint16_t> list) { tids.insert(tids.end(), list); };
    if (in.roleCapability & ROLE_SENDER) add({TID_LEVEL, TID_UNIVERSE});
    if (in.roleCapability & ROLE_VISUALISER) add({TID_LEVEL, TID_PRIORITY, TID_PREVIEW, TID_UNIVERSE});
    if (in.roleCapability & ROLE_MANAGER) {
        add({TID_RDM_COMMAND, TID_RDM_RESPONSE, TID_RDM_TOD_CONTROL, TID_RDM_TOD_DATA, TID_RDM_EP_CONFIG,
             TID_RDM_FLOW_CONTROL, TID_EP_UNIVERSE, TID_EP_LABEL, TID_EP_MULT_OVERRIDE, TID_EP_CAPABILITY,
             TID_EP_DIRECTION, TID_EP_STATUS, TID_EP_PROTOCOL});
    }
    if (in.rdm) add({TID_RDM_COMMAND, TID_RDM_RESPONSE, TID_RDM_EP_CONFIG, TID_RDM_FLOW_CONTROL});
    if (in.tod) add({TID_RDM_TOD_CONTROL, TID_RDM_TOD_DATA});
    if (in.offboard) add({TID_RT_OFFBOARD});
    if (in.reboot) add({TID_RT_REBOOT});
    add({TID_RT_SUPPORTED_TIDS, TID_RT_ENDPOINT_COUNT, TID_RT_PROTOCOL_VERSION, TID_RT_FIRMWARE_VERSION,
         TID_RT_DEVICE_LABEL, TID_RT_MULT_OVERRIDE, TID_RT_IDENTIFY, TID_RT_STATUS, TID_RT_ROLE_CAPABILITY,
         TID_RT_MODEL_NAME, TID_DG_SECURITY_EVENT});
    if (in.otw) add({TID_RT_OTW_CAPABILITY});
    if (in.network) {
        tids.insert(tids.end(), std::begin(NETWORK_TIDS), std::end(NETWORK_TIDS));
    }
    if (in.message) add({TID_DG_MESSAGE});
    if (in.hasEndpoints) {
        add({TID_LEVEL, TID_EP_UNIVERSE, TID_EP_LABEL, TID_EP_CAPABILITY, TID_EP_DIRECTION, TID_EP_STATUS});
        if (const NodeEndpointData* ep = in.endpointData) {
            if (ep->multOverride) add({TID_EP_MULT_OVERRIDE});
            if (ep->inputPriority) add({TID_EP_INPUT_PRIORITY});
            if (ep->failoverMode) add({TID_EP_FAILOVER});
            if (ep->dmxTiming) add({TID_EP_DMX_TIMING});
            if (ep->refreshCapability) add({TID_EP_REFRESH_CAPABILITY});
            if (ep->protocol) add({TID_EP_PROTOCOL});
            if (ep->identify) add({TID_EP_IDENTIFY});
        }
        add({TID_DG_LEVEL_FOLDBACK});
    }
    std::sort(tids.begin(), tids.end());
    tids.erase(std::unique(tids.begin(), tids.end()), tids.end());
    return tids;
}

std::optional<BuiltPacket> NodeResponder::buildAnnouncePacket(const AnnounceRequest& r, const Key32& key) const {
    PacketBuffer payload;
    if (!build_startup_announce_payload(payload, r.config.tuid, r.config.manufacturerCode, r.config.productVariantId,
                                        0, {}, r.protocolVersion, transmittedRole(r.config, r.roleCapability),
                                        transmittedEndpointCount(r.roleCapability, r.config.endpointCount),
                                        r.multOverride, r.otwCapability, r.config.changeCount)) {
        return std::nullopt;
    }
    auto packet = assemble_node(r.config, 0, r.messageId, payload.bytes(), key);
    if (!packet || !fits_one_datagram(*packet)) return std::nullopt;
    return packet;
}

std::optional<BuiltPacket> NodeResponder::buildPollReplyPacket(const PollReplyRequest& r, const Key32& key) const {
    if (visualiser_endpoint_refused(r.root.roleCapability, r.endpoint)) return std::nullopt;
    const auto payload = poll_reply_payload(r);
    if (!payload) return std::nullopt;
    return assemble_node(r.config, r.endpoint, r.messageId, *payload, key);
}

std::vector<BuiltPacket> NodeResponder::buildPollReplyPackets(const PollReplyRequest& r, const Key32& key,
                                                              const ConfigProvider& nextConfig) const {
    if (visualiser_endpoint_refused(r.root.roleCapability, r.endpoint)) return {};
    const auto payload = poll_reply_payload(r);
    if (!payload) return {};
    return build_split(r.config, r.endpoint, r.messageId, *payload, key, nextConfig, true);
}

std::optional<BuiltPacket> NodeResponder::buildQueryResponsePacket(const QueryResponseRequest& r,
                                                                   const Key32& key) const {
    if (visualiser_endpoint_refused(r.root.roleCapability, r.endpoint)) return std::nullopt;
    const auto payload = query_response_payload(r);
    if (!payload) return std::nullopt;
    return assemble_node(r.config, r.endpoint, r.messageId, *payload, key);
}

std::vector<BuiltPacket> NodeResponder::buildQueryResponsePackets(const QueryResponseRequest& r, const Key32& key,
                                                                  const ConfigProvider& nextConfig) const {
    if (visualiser_endpoint_refused(r.root.roleCapability, r.endpoint)) return {};
    const auto payload = query_response_payload(r);
    if (!payload) return {};
    return build_split(r.config, r.endpoint, r.messageId, *payload, key, nextConfig, false);
}

std::optional<BuiltPacket> NodeResponder::buildLifecyclePacket(const LifecycleRequest& r, const Key32& key) const {
    const std::uint16_t endpointCount = transmittedEndpointCount(r.roleCapability, r.config.endpointCount);
    PacketBuffer payload;
    if (r.lost) {
        if (!build_lost_mode_payload(payload, r.config.tuid, r.config.manufacturerCode, r.config.productVariantId,
                                     r.protocolVersion, transmittedRole(r.config, r.roleCapability), endpointCount,
                                     r.multOverride, r.otwCapability, r.config.changeCount)) {
            return std::nullopt;
        }
        const auto uri = node_uri(r.config, UriClass::NodeLost, 0);
        if (!uri) return std::nullopt;
        auto packet = assemble(r.config, 0, r.messageId, *uri, payload.bytes(), key);
        if (!packet || !fits_one_datagram(*packet)) return std::nullopt;
        return packet;
    }

    // The offboarded beacon: keyless, always in the default scope, never signed.
    if (!encode_tid_poll_reply(payload, r.config.tuid, r.config.manufacturerCode, r.config.productVariantId, 0) ||
        !encode_tid_rt_device_label(payload, r.deviceLabel) ||
        !encode_tid_rt_role_capability(payload, r.roleCapability) ||
        !encode_tid_rt_endpoint_count(payload, endpointCount) ||
        (r.otwCapability && !encode_tid_rt_otw_capability(payload, *r.otwCapability))) {
        return std::nullopt;
    }
    const std::string uri = build_node_beacon_uri(r.config.tuid);
    SecurityOptions security;
    security.mode = SecurityMode::Offboarded;
    security.senderId = make_sender_id(r.config.tuid, 0);
    security.hmacLength = 0;
    PacketBuffer buffer(256);
    const auto segments = split_uri_path(uri);
    std::uint16_t previous = 0;
    if (!build_coap_header(buffer, r.messageId) || !append_uri_path(buffer, segments, previous) ||
        !append_security_options_complete(buffer, security) || !append_payload(buffer, payload.bytes())) {
        return std::nullopt;
    }
    BuiltPacket packet{uri, security, payload.vector(), buffer.vector()};
    if (!fits_one_datagram(packet)) return std::nullopt;
    return packet;
}

std::optional<BuiltPacket> NodeResponder::buildSecurityEventPacket(const SecurityEventRequest& r,
                                                                   const Key32& key) const {
    PacketBuffer payload;
    if (!encode_tid_dg_security_event(payload, r.event)) return std::nullopt;
    auto packet = assemble_node(r.config, 0, r.messageId, payload.bytes(), key);
    if (!packet || !fits_one_datagram(*packet)) return std::nullopt;
    return packet;
}

std::optional<BuiltPacket> NodeResponder::buildRdmTodDataPacket(const NodeConfig& config, std::uint16_t endpoint,
                                                                std::uint8_t blockIndex, std::uint8_t blockCount,
                                                                std::span<const RdmUidBytes> uids,
                                                                std::uint16_t messageId, const Key32& key) const {
    if (endpoint == 0) return std::nullopt;
    PacketBuffer payload;
    if (!encode_tid_rdm_tod_data(payload, blockIndex, blockCount, uids)) return std::nullopt;
    auto packet = assemble_node(config, endpoint, messageId, payload.bytes(), key);
    if (!packet || !fits_one_datagram(*packet)) return std::nullopt;
    return packet;
}

bool NodeSender::send(const BuiltPacket& packet, UriClass expected, NXNetworkLinkInterface* link) const {
    if (!socket) return false;
    const auto uri = parse_uri(packet.uri);
    if (!uri || uri->uri_class != expected) return false;
    const auto group = multicast_ip_for_uri(packet.uri);
    if (!group) return false;
    if ((group->value >> 28) == 0xE) {
        return socket->sendPacketWithMulticastTtl(*group, SIGNET_UDP_PORT, packet.datagram, NODE_MULTICAST_TTL, link);
    }
    return socket->sendPacket(*group, SIGNET_UDP_PORT, packet.datagram, link);
}

bool NodeSender::sendNodePacket(const BuiltPacket& packet, NXNetworkLinkInterface* link) const {
    return send(packet, UriClass::Node, link);
}

bool NodeSender::sendNodeBeacon(const BuiltPacket& packet, NXNetworkLinkInterface* link) const {
    return send(packet, UriClass::NodeBeacon, link);
}

bool NodeSender::sendNodeLost(const BuiltPacket& packet, NXNetworkLinkInterface* link) const {
    return send(packet, UriClass::NodeLost, link);
}

bool NodeSender::sendPollReply(const NodePollHandlingResult& result, NXNetworkLinkInterface* link) const {
    return sendNodePacket(result.packet, link);
}

}  // namespace signet
