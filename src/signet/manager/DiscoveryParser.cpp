// The discovery parser: one node reply into a DiscoveredNode.
#include "foundation/NXSystemTimeInterface.h"
#include "signet/Tid.h"
#include "signet/manager/DiscoveryText.h"
#include "signet/manager/Manager.h"

namespace signet {
namespace {

constexpr std::uint16_t LAST_ENDPOINT = 0xFF00;
constexpr std::uint16_t ALL_ENDPOINTS = 0xFFFF;
// ep_refresh_capability: a report below this is kept as 44 Hz, the slowest full DMX refresh.
constexpr std::uint8_t REFRESH_FLOOR = 45;
constexpr std::uint8_t REFRESH_REPORTED_MINIMUM = 44;
// A one-byte ep_capability of older peers carries only capability bits below this.
constexpr std::uint8_t SHORT_CAPABILITY_LIMIT = 32;

// The network TLV's bit in NodeNetworkData::presentMask; 0 for other TIDs.
std::uint16_t network_bit(std::uint16_t tid) {
    switch (tid) {
        case TID_NW_MAC_ADDRESS: return 0x0001;
        case TID_NW_IPV4_MODE: return 0x0002;
        case TID_NW_IPV4_ADDRESS: return 0x0004;
        case TID_NW_IPV4_NETMASK: return 0x0008;
        case TID_NW_IPV4_GATEWAY: return 0x0010;
        case TID_NW_IPV4_CURRENT: return 0x0020;
        case TID_NW_IPV6_MODE: return 0x0040;
        case TID_NW_IPV6_ADDRESS: return 0x0080;
        case TID_NW_IPV6_PREFIX: return 0x0100;
        case TID_NW_IPV6_GATEWAY: return 0x0200;
        case TID_NW_IPV6_CURRENT: return 0x0400;
        default: return 0;
    }
}

// Stores one network value; false when it does not parse.
bool store_network(NodeNetworkData& n, std::uint16_t tid, Bytes value) {
    switch (tid) {
        case TID_NW_MAC_ADDRESS: {
            auto v = parse_tid_nw_mac_address(value);
            if (!v) return false;
            n.macAddress = *v;
            return true;
        }
        case TID_NW_IPV4_MODE: {
            auto v = parse_tid_nw_ipv4_mode(value);
            if (!v) return false;
            n.ipv4Mode = *v;
            return true;
        }
        case TID_NW_IPV4_ADDRESS: {
            auto v = parse_tid_nw_ipv4_address(value);
            if (!v) return false;
            n.ipv4Address = *v;
            return true;
        }
        case TID_NW_IPV4_NETMASK: {
            auto v = parse_tid_nw_ipv4_netmask(value);
            if (!v) return false;
            n.ipv4Netmask = *v;
            return true;
        }
        case TID_NW_IPV4_GATEWAY: {
            auto v = parse_tid_nw_ipv4_gateway(value);
            if (!v) return false;
            n.ipv4Gateway = *v;
            return true;
        }
        case TID_NW_IPV4_CURRENT: {
            auto v = parse_tid_nw_ipv4_current(value);
            if (!v) return false;
            n.ipv4CurrentAddress = v->address;
            n.ipv4CurrentNetmask = v->netmask;
            n.ipv4CurrentGateway = v->gateway;
            return true;
        }
        case TID_NW_IPV6_MODE: {
            auto v = parse_tid_nw_ipv6_mode(value);
            if (!v) return false;
            n.ipv6Mode = *v;
            return true;
        }
        case TID_NW_IPV6_ADDRESS: {
            auto v = parse_tid_nw_ipv6_address(value);
            if (!v) return false;
            n.ipv6Address = *v;
            return true;
        }
        case TID_NW_IPV6_PREFIX: {
            auto v = parse_tid_nw_ipv6_prefix(value);
            if (!v) return false;
            n.ipv6Prefix = *v;
            return true;
        }
        case TID_NW_IPV6_GATEWAY: {
            auto v = parse_tid_nw_ipv6_gateway(value);
            if (!v) return false;
            n.ipv6Gateway = *v;
            return true;
        }
        case TID_NW_IPV6_CURRENT: {
            auto v = parse_tid_nw_ipv6_current(value);
            if (!v) return false;
            n.ipv6CurrentAddress = v->address;
            n.ipv6CurrentPrefix = v->prefix_length;
            n.ipv6CurrentGateway = v->gateway;
            return true;
        }
        default: return false;
    }
}

enum class Handled { No, Yes, Refused };

template <typename Parsed, typename Store>
Handled take(const Parsed& parsed, Store store) {
    if (!parsed) return Handled::Refused;
    store(*parsed);
    return Handled::Yes;
}

// One TLV into the node.
Handled handle_tlv(DiscoveredNode& node, const ParsedTlv& tlv, bool uriHasTuid) {
    const Bytes v = tlv.value;
    switch (tlv.type) {
        case TID_POLL_REPLY: {
            auto reply = parse_tid_poll_reply(v);
            if (!reply || (uriHasTuid && reply->tuid != node.tuid)) return Handled::Refused;
            node.tuid = reply->tuid;
            node.manufacturerCode = static_cast<std::uint16_t>(reply->soem >> 16);
            node.productVariantId = static_cast<std::uint16_t>(reply->soem & 0xFFFF);
            node.changeCount = reply->change_count;
            node.hasIdentity = node.hasChangeCount = true;
            return Handled::Yes;
        }
        case TID_SET_REPLY:
            return take(parse_tid_set_reply(v), [&](const SetReplyInfo& r) {
                node.changeCount = r.change_count;
                node.hasChangeCount = true;
            });
        case TID_RT_PROTOCOL_VERSION:
            return take(parse_tid_rt_protocol_version(v), [&](std::uint8_t x) { node.protocolVersion = x; });
        case TID_RT_FIRMWARE_VERSION:
            return take(parse_tid_rt_firmware_version(v), [&](const FirmwareVersionInfo& f) {
                node.firmwareVersion = f.version;
                node.firmwareVersionText = f.text;
            });
        case TID_RT_DEVICE_LABEL:
            return take(discovery_text(v), [&](const std::string& t) { node.deviceLabel = t; });
        case TID_RT_MODEL_NAME:
            return take(discovery_text(v), [&](const std::string& t) { node.modelName = t; });
        case TID_EP_LABEL:
            return take(discovery_text(v), [&](const std::string& t) { node.endpointLabel = t; });
        case TID_RT_ROLE_CAPABILITY:
            return take(parse_tid_rt_role_capability(v), [&](std::uint32_t x) { node.roleCapability = x; });
        case TID_RT_ENDPOINT_COUNT:
            return take(parse_tid_rt_endpoint_count(v), [&](std::uint16_t x) {
                node.endpointCount = x;
                node.hasEndpointCount = true;
            });
        case TID_RT_MULT_OVERRIDE:
            return take(parse_tid_rt_mult_override(v), [&](std::uint8_t x) {
                node.multicastOverride = x;
                node.hasMulticastOverride = true;
            });
        case TID_RT_OTW_CAPABILITY:
            return take(parse_tid_rt_otw_capability(v), [&](const OtwCapabilityInfo& o) {
                node.otwPort = o.port;
                node.otwProtocols = o.protocols;
                node.hasOtwCapability = true;
            });
        case TID_RT_IDENTIFY:
            return take(parse_tid_rt_identify(v), [&](std::uint8_t x) {
                node.identify = x;
                node.hasIdentify = true;
            });
        case TID_RT_STATUS:
            return take(parse_tid_rt_status(v), [&](std::uint32_t x) {
                node.status = x;
                node.hasStatus = true;
            });
        case TID_RT_SUPPORTED_TIDS:
            return take(parse_tid_rt_supported_tids(v), [&](const std::vector<std::uint16_t>& t) { node.supportedTids = t; });
        case TID_DG_SECURITY_EVENT:
            return take(parse_tid_dg_security_event(v), [&](const SecurityEventInfo& e) { node.securityEvents.push_back(e); });
        case TID_DG_MESSAGE:
            return take(parse_tid_dg_message(v), [&](const std::string& t) {
                node.message = t;
                node.hasMessage = true;
            });
        case TID_DG_LEVEL_FOLDBACK:
            return take(parse_tid_dg_level_foldback(v), [&](Bytes levels) {
                node.levelFoldback.assign(levels.begin(), levels.end());
                node.hasLevelFoldback = true;
            });
        case TID_EP_UNIVERSE:
            return take(parse_tid_ep_universe(v), [&](std::uint16_t x) { node.universe = x; });
        case TID_EP_CAPABILITY: {
            if (auto c = parse_tid_ep_capability(v)) {
                node.endpointCapability = c->capability;
                node.endpointMaxMergeSources = c->max_merge_sources;
                return Handled::Yes;
            }
            if (v.size() == 1 && v[0] < SHORT_CAPABILITY_LIMIT) {
                node.endpointCapability = v[0];
                node.endpointMaxMergeSources = 0;
                return Handled::Yes;
            }
            return Handled::Refused;
        }
        case TID_EP_MULT_OVERRIDE:
            return take(parse_tid_ep_mult_override(v), [&](IPv4 x) {
                node.endpointMulticastOverride = x;
                node.hasEndpointMulticastOverride = true;
            });
        case TID_EP_DIRECTION:
            return take(parse_tid_ep_direction(v), [&](std::uint8_t x) {
                node.direction = x;
                node.hasDirection = true;
            });
        case TID_EP_INPUT_PRIORITY:
            return take(parse_tid_ep_input_priority(v), [&](const std::array<std::uint8_t, 512>& p) {
                node.inputPriorities.assign(p.begin(), p.end());
                node.hasInputPriorities = true;
            });
        case TID_EP_STATUS:
            return take(parse_tid_ep_status(v), [&](std::uint32_t x) {
                node.endpointStatus = x;
                node.hasEndpointStatus = true;
            });
        case TID_EP_FAILOVER:
            return take(parse_tid_ep_failover(v), [&](const FailoverInfo& f) {
                node.failoverMode = f.mode;
                node.failoverScene = f.scene;
                node.hasFailover = true;
            });
        case TID_EP_DMX_TIMING:
            return take(parse_tid_ep_dmx_timing(v), [&](const DmxTimingInfo& t) {
                node.dmxTiming = {t.output_mode, t.timing};
                node.hasDmxTiming = true;
            });
        case TID_EP_REFRESH_CAPABILITY:
            return take(parse_tid_ep_refresh_capability(v), [&](std::uint8_t x) {
                node.maximumRefresh = x < REFRESH_FLOOR ? REFRESH_REPORTED_MINIMUM : x;
                node.hasMaximumRefresh = true;
            });
        case TID_EP_PROTOCOL:
            return take(parse_tid_ep_protocol(v), [&](std::uint8_t x) {
                node.endpointProtocol = x;
                node.hasEndpointProtocol = true;
            });
        case TID_EP_IDENTIFY:
            return take(parse_tid_ep_identify(v), [&](std::uint8_t x) {
                node.endpointIdentify = x;
                node.hasEndpointIdentify = true;
            });
        case TID_RDM_EP_CONFIG:
            return take(parse_tid_rdm_ep_config(v), [&](std::uint8_t x) {
                node.rdmConfig = x;
                node.hasRdmConfig = true;
            });
        case TID_RDM_FLOW_CONTROL:
            return take(parse_tid_rdm_flow_control(v), [&](const RdmFlowControlInfo& f) {
                node.rdmFifoCapacity = f.fifo_capacity;
                node.rdmFifoAvailable = f.fifo_available;
                node.hasRdmFlowControl = true;
            });
        default: break;
    }
    if (const std::uint16_t bit = network_bit(tlv.type); bit != 0) {
        if (!node.hasNetwork) {
            node.hasNetwork = true;
            node.network = NodeNetworkData{};
            node.network.presentMask = 0;
            node.network.writableMask = NETWORK_SETTABLE_MASK;
        }
        if (!store_network(node.network, tlv.type, v)) return Handled::Refused;
        node.network.presentMask = static_cast<std::uint16_t>(node.network.presentMask | bit);
        return Handled::Yes;
    }
    return Handled::No;
}

}  // namespace

bool tid_fits_endpoint(TidScope scope, std::uint16_t endpoint) {
    if (endpoint == ALL_ENDPOINTS) return true;
    if (endpoint == 0) return scope != TidScope::Endpoint;
    if (endpoint <= LAST_ENDPOINT) return scope != TidScope::Root;
    return false;
}

std::optional<std::string> discovery_text(Bytes value) {
    if (auto text = parse_tid_text(value)) return text;
    if (value.size() >= 1 && value.size() <= TEXT_MAX_LENGTH && is_valid_utf8_text(value))
        return std::string(value.begin(), value.end());
    return std::nullopt;
}

std::string claimed_label(const ParsedPacket& packet) {
    for (const ParsedTlv& tlv : packet.tlvs) {
        if (tlv.type != TID_RT_DEVICE_LABEL) continue;
        if (auto text = discovery_text(tlv.value)) return *text;
    }
    return {};
}

std::optional<DiscoveredNode> Manager::parseDiscoveryPacket(const ParsedPacket& packet, IPv4 sourceIp,
                                                            std::uint16_t sourcePort) const {
    const auto uri = parse_uri(packet.uri);
    if (!uri) return std::nullopt;
    DiscoveredNode node;
    if (uri->endpoint_address) {
        node.tuid = uri->endpoint_address->tuid;
        node.endpoint = uri->endpoint_address->endpoint;
    }
    node.scope = node.replyScope = uri->scope;
    node.scopeConfigured = isConfiguredScope(uri->scope);

    bool contributed = false;
    for (const ParsedTlv& tlv : packet.tlvs) {
        if (uri->endpoint_address) {
            if (const auto meta = tid_metadata(tlv.type); meta && !tid_fits_endpoint(meta->scope, node.endpoint))
                return std::nullopt;
        }
        switch (handle_tlv(node, tlv, uri->endpoint_address.has_value())) {
            case Handled::Refused: return std::nullopt;
            case Handled::Yes: contributed = true; break;
            case Handled::No: break;
        }
    }
    if (!contributed) return std::nullopt;
    node.uri = packet.uri;
    node.sourceIp = sourceIp;
    node.sourcePort = sourcePort;
    return node;
}

std::optional<DiscoveryUpdate> Manager::applyConfirmedValues(const DiscoveredNode& replied,
                                                             std::span<const ManagerCommandTlv> values) {
    if (values.empty()) return std::nullopt;
    ParsedPacket packet;
    packet.uri = replied.uri;
    for (const ManagerCommandTlv& tlv : values) packet.tlvs.push_back(ParsedTlv{tlv.type, Bytes(tlv.value)});
    auto node = parseDiscoveryPacket(packet, replied.sourceIp, replied.sourcePort);
    if (!node) return std::nullopt;
    node->scope = replied.scope;
    node->replyScope = replied.replyScope;
    node->scopeConfigured = replied.scopeConfigured;
    node->authenticated = replied.authenticated;
    node->unauthenticated = replied.unauthenticated;
    node->offboarded = replied.offboarded;
    node->keySetId = replied.keySetId;
    node->keySetName = replied.keySetName;
    return nodes_.ingestNode(*node);
}

}  // namespace signet
