// Node receiver: packets a manager sends to the node's manager URI (GET, SET, RDM, TOD, offboard,
// reboot) and the network change that follows a SET: applied after its reply, pending until a poll
// confirms it, rolled back otherwise.
#include <algorithm>

#include "signet/NodeReceiver.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/RdmFrame.h"
#include "signet/Tid.h"
#include "signet/Uri.h"

namespace signet {
namespace {

constexpr std::uint8_t DIRECTION_LEVEL_MASK = 0x03;
constexpr std::uint8_t DIRECTION_RDM = 0x04;

// Bits of NodeNetworkData::writableMask by TID.
std::optional<unsigned> network_bit(std::uint16_t tid) {
    // The numbers are shared with presentMask and writableMask and must stay in step with them:
    // the default writableMask 0x03DF has bits 0-4 and 6-9 set and leaves out 5 and 10, the two
    // current values. The consistency check in handleManagerPacket also relies on address, netmask
    // or prefix, and gateway taking three consecutive bits, from 2 for IPv4 and from 7 for IPv6.
    switch (tid) {
        case TID_NW_MAC_ADDRESS: return 0;
        case TID_NW_IPV4_MODE: return 1;
        case TID_NW_IPV4_ADDRESS: return 2;
        case TID_NW_IPV4_NETMASK: return 3;
        case TID_NW_IPV4_GATEWAY: return 4;
        case TID_NW_IPV4_CURRENT: return 5;
        case TID_NW_IPV6_MODE: return 6;
        case TID_NW_IPV6_ADDRESS: return 7;
        case TID_NW_IPV6_PREFIX: return 8;
        case TID_NW_IPV6_GATEWAY: return 9;
        case TID_NW_IPV6_CURRENT: return 10;
        default: return std::nullopt;
    }
}

// Whether the endpoint's capability allows a direction.
bool direction_allowed(std::uint8_t direction, std::uint32_t capability) {
    // Level and RDM are judged separately. Direction 0x05 (consume level, with RDM) needs the
    // consumes-level bit and at least one of the two RDM bits; level 0 needs no level capability.
    const std::uint8_t level = direction & DIRECTION_LEVEL_MASK;
    if (level == 1 && !(capability & EP_CAPABILITY_CONSUMES_LEVEL)) return false;
    if (level == 2 && !(capability & EP_CAPABILITY_SUPPLIES_LEVEL)) return false;
    if (level == 3 && (capability & 0x03) != 0x03) return false;
    if ((direction & DIRECTION_RDM) && !(capability & (EP_CAPABILITY_CONSUMES_RDM | EP_CAPABILITY_SUPPLIES_RDM))) {
        return false;
    }
    return true;
}

// Raises the flag only on a real difference and never clears it, so one flag can collect several
// SETs. A SET that repeats the present value is acknowledged without counting as a change.
template <typename T>
void store(T& target, const T& value, bool& changed) {
    if (!(target == value)) changed = true;
    target = value;
}

// Working state of one manager packet.
struct Work {
    // Copies of the node's state that the SETs write to. A TLV refused halfway through the packet
    // thus leaves none of the earlier SETs in force.
    NodeConfig config;
    NodeRootData root;
    NodeEndpointData ep;
    // These values are stored through persistConfiguration and raise the change count.
    bool changed = false;         // values other than the network's
    bool networkChanged = false;  // network values
    // Installed at once, but neither counted nor stored.
    bool identifyChanged = false;
    bool diagnosticChanged = false;  // installed, neither counted nor stored
    // The packet carried a network value for a node with network data, writable or not; this alone
    // is enough to be refused while another network change is open.
    bool networkTouched = false;
    // At least one network value had its writable bit set, even if it equalled the old one.
    bool networkWritten = false;
    std::uint32_t networkPresent = 0;  // bit per writableMask bit
    // The mode as sent, recorded even when writableMask keeps it from being stored, because the
    // consistency check judges the packet and not the result.
    std::optional<std::uint8_t> ipv4Mode;
    std::optional<std::uint8_t> ipv6Mode;
    // Set by each catalogued SET, including ignored ones, identify and reboot, but not by RDM
    // commands or TOD control.
    bool configurationSet = false;
    std::optional<RebootKind> reboot;
};

// Ignored means a valid value for something this node does not support: the TID is still listed in
// the reply, which then shows the state in force. Drop is the starting value, so a case that
// forgets to set an outcome refuses the packet.
enum class Outcome { Handled, Ignored, Drop };

}  // namespace

// Treats the packet as one unit: authenticate, apply the TLVs to a Work copy, run the checks that
// span TLVs, pass the replay tracker, then store and install, run RDM commands and build the
// replies. Up to the store step a refusal changes no configuration value; after it, a failure
// loses only the reply and the installed values stay. A network change is not installed here: the
// caller sends the result and then calls completeManagerReply.
std::optional<NodeQueryHandlingResult> NodeReceiver::handleManagerPacket(Bytes datagram, const Key32& managerKey,
                                                                         const Key32& replyKey, std::uint16_t endpoint,
                                                                         IPv4 source) {
    if (datagram.size() > MAX_DATAGRAM_SIZE) return std::nullopt;
    const auto packet = parse_packet(datagram);
    if (!packet) return std::nullopt;
    if (packet->uri != build_manager_uri({config.tuid, endpoint}, config.scope)) return std::nullopt;

    const std::uint16_t nodeEndpoint = endpointData.endpoint;
    // Endpoints 0 (root) and 0xFFFF (all) pass; any other must be the node's own. With
    // nodeEndpoint 1, endpoint 2 is refused, and 0xFFFF addresses root and endpoint together.
    if (endpoint >= 1 && endpoint <= 0xFFFE && endpoint != nodeEndpoint) return std::nullopt;
    const bool rootAddressed = endpoint == 0 || endpoint == 0xFFFF;
    // With endpointCount 0 or no data endpoint, a packet to 0xFFFF still reaches the root but
    // nothing is listed for the endpoint.
    const bool endpointAddressed = endpoint != 0 && config.endpointCount != 0 && nodeEndpoint != 0;

    const SecurityMode mode = config.securityMode;
    if (mode != SecurityMode::Secure && mode != SecurityMode::Open) return std::nullopt;
    if (packet->security.mode != mode || sender_endpoint(packet->security.senderId) != 0) return std::nullopt;
    // Comes before any TLV is interpreted. Among these early refusals only the failed HMAC is
    // reported; the others are silent. Open mode has no HMAC to check.
    if (mode == SecurityMode::Secure && !verify_packet_hmac(*packet, managerKey)) {
        reportSecurityEvent(SECURITY_EVENT_HMAC_FAILURE, source, replyKey);
        return std::nullopt;
    }
    if (!uses_standard_manufacturer_code(*packet)) return std::nullopt;

    // An offboard command leaves the normal path here, so it is never combined with the GETs and
    // SETs below.
    const bool hasOffboard = std::any_of(packet->tlvs.begin(), packet->tlvs.end(),
                                         [](const ParsedTlv& tlv) { return tlv.type == TID_RT_OFFBOARD; });
    if (hasOffboard) return handleOffboard(*packet, replyKey, rootAddressed, source);

    Work w;
    w.config = config;
    w.root = root;
    w.ep = endpointData;
    NodeResponder::QueryResponseRequest rootReply = baseQueryRequest(0, packet->messageId);
    NodeResponder::QueryResponseRequest epReply = baseQueryRequest(nodeEndpoint, packet->messageId);
    rootReply.securityEvents = epReply.securityEvents = retainedSecurityEvents();
    bool rootNeeded = false, epNeeded = false, rootSet = false, epSet = false;

    // Enters a TID into the reply of each addressed part its scope covers. A TID whose scope is
    // neither Root nor Endpoint goes into both replies when 0xFFFF is addressed; one for a part
    // that is not addressed goes into neither.
    const auto list = [&](std::uint16_t tid, TidScope scope, bool set) {
        if (scope != TidScope::Endpoint && rootAddressed) {
            rootReply.requestedTids.push_back(tid);
            rootNeeded = true;
            rootSet = rootSet || set;
        }
        if (scope != TidScope::Root && endpointAddressed) {
            epReply.requestedTids.push_back(tid);
            epNeeded = true;
            epSet = epSet || set;
        }
    };

    std::vector<Bytes> rdmCommands;
    bool todRequest = false;
    bool todFull = false;

    for (const ParsedTlv& tlv : packet->tlvs) {
        const auto meta = tid_metadata(tlv.type);
        // The length alone tells the two apart: no value is a GET, any value a SET.
        if (tlv.value.empty()) {
            // A GET.
            if (tlv.type == TID_RDM_TOD_DATA) {
                if (rdmTodProvider && endpointAddressed) {
                    // One TOD request per packet, whether it comes as this GET or as
                    // TID_RDM_TOD_CONTROL; a second one refuses the packet. Without a provider the
                    // GET is skipped.
                    if (todRequest) return std::nullopt;
                    todRequest = true;
                    todFull = false;
                }
                continue;
            }
            if (!meta) continue;
            // Taken before the queryable and address filters, so poll_reply is also answered where
            // other GETs are skipped.
            if (tlv.type == TID_POLL_REPLY) {
                list(tlv.type, meta->scope, false);
                continue;
            }
            if (!meta->queryable) continue;
            // A GET for a part that is not addressed is skipped and the rest of the packet goes
            // on, whereas a SET in the same position refuses the whole packet. Endpoints 0xFF01 to
            // 0xFFFE get no GET answered beyond poll_reply.
            if (endpoint == 0 && meta->scope == TidScope::Endpoint) continue;
            if (endpoint >= 1 && endpoint <= 0xFF00 && meta->scope == TidScope::Root) continue;
            if (endpoint > 0xFF00 && endpoint != 0xFFFF) continue;
            list(tlv.type, meta->scope, false);
            continue;
        }

        // A SET.
        if (tlv.type == TID_RDM_TOD_CONTROL) {
            if (!endpointAddressed) return std::nullopt;
            if (!rdmTodProvider) continue;
            const auto control = parse_tid_rdm_tod_control(tlv.value);
            if (!control || todRequest) return std::nullopt;
            todRequest = true;
            todFull = *control == 1;
            continue;
        }
        if (tlv.type == TID_RDM_COMMAND) {
            if (!endpointAddressed) return std::nullopt;
            if (!rdmCommandHandler) continue;
            // Commands are only collected here and run after the SETs are installed. One malformed
            // command refuses the packet before any of them has run.
            if (!is_valid_rdm_packet(tlv.value)) return std::nullopt;
            rdmCommands.push_back(tlv.value);
            continue;
        }
        // An uncatalogued TID is skipped, but a catalogued one without a case below refuses the
        // packet.
        if (!meta) continue;

        // Listed before the value is looked at, so a SET that ends up ignored still gets its TID
        // answered.
        list(tlv.type, meta->scope, true);
        w.configurationSet = true;

        const auto needRoot = [&] { return rootAddressed; };
        const auto needEndpoint = [&] { return endpointAddressed; };
        Outcome outcome = Outcome::Drop;
        const Bytes v = tlv.value;

        if (const auto bit = network_bit(tlv.type)) {
            if (!needRoot()) return std::nullopt;
            // Parse first: a malformed value drops the packet whether or not the node has network data.
            bool parsed = false;
            switch (tlv.type) {
                case TID_NW_MAC_ADDRESS: parsed = parse_tid_nw_mac_address(v).has_value(); break;
                case TID_NW_IPV4_MODE: parsed = parse_tid_nw_ipv4_mode(v).has_value(); break;
                case TID_NW_IPV4_ADDRESS:
                case TID_NW_IPV4_NETMASK:
                case TID_NW_IPV4_GATEWAY: parsed = parse_tid_nw_ipv4_address(v).has_value(); break;
                case TID_NW_IPV4_CURRENT: parsed = parse_tid_nw_ipv4_current(v).has_value(); break;
                case TID_NW_IPV6_MODE: parsed = parse_tid_nw_ipv6_mode(v).has_value(); break;
                case TID_NW_IPV6_ADDRESS:
                case TID_NW_IPV6_GATEWAY: parsed = parse_tid_nw_ipv6_address(v).has_value(); break;
                case TID_NW_IPV6_PREFIX: parsed = parse_tid_nw_ipv6_prefix(v).has_value(); break;
                case TID_NW_IPV6_CURRENT: parsed = parse_tid_nw_ipv6_current(v).has_value(); break;
                default: break;
            }
            if (!parsed) return std::nullopt;
            if (!w.root.network) continue;  // not supported: listed, not applied
            // Reached only with network data present; without it, the line above has already let
            // the same SET pass as unsupported.
            if (tlv.type == TID_NW_IPV4_CURRENT || tlv.type == TID_NW_IPV6_CURRENT) return std::nullopt;  // read-only
            NodeNetworkData& n = *w.root.network;
            w.networkTouched = true;
            w.networkPresent |= 1u << *bit;
            // Recorded before the writable test on purpose: the packet must be complete as sent,
            // even where part of it is not stored.
            if (tlv.type == TID_NW_IPV4_MODE) w.ipv4Mode = v[0];
            if (tlv.type == TID_NW_IPV6_MODE) w.ipv6Mode = v[0];
            // With bit 0 clear, for example, a MAC SET is listed and marks the network as touched,
            // but sets neither networkWritten nor networkChanged.
            if (!(n.writableMask & (1u << *bit))) continue;  // accepted, not stored
            w.networkWritten = true;
            // Differences go to networkChanged and not to changed, because network values wait
            // until the reply has been sent while the others take effect at once.
            switch (tlv.type) {
                case TID_NW_MAC_ADDRESS: store(n.macAddress, *parse_tid_nw_mac_address(v), w.networkChanged); break;
                case TID_NW_IPV4_MODE: store(n.ipv4Mode, v[0], w.networkChanged); break;
                case TID_NW_IPV4_ADDRESS: store(n.ipv4Address, *parse_tid_nw_ipv4_address(v), w.networkChanged); break;
                case TID_NW_IPV4_NETMASK: store(n.ipv4Netmask, *parse_tid_nw_ipv4_netmask(v), w.networkChanged); break;
                case TID_NW_IPV4_GATEWAY: store(n.ipv4Gateway, *parse_tid_nw_ipv4_gateway(v), w.networkChanged); break;
                case TID_NW_IPV6_MODE: store(n.ipv6Mode, v[0], w.networkChanged); break;
                case TID_NW_IPV6_ADDRESS: store(n.ipv6Address, *parse_tid_nw_ipv6_address(v), w.networkChanged); break;
                case TID_NW_IPV6_PREFIX: store(n.ipv6Prefix, v[0], w.networkChanged); break;
                case TID_NW_IPV6_GATEWAY: store(n.ipv6Gateway, *parse_tid_nw_ipv6_gateway(v), w.networkChanged); break;
                default: break;
            }
            continue;
        }

        switch (tlv.type) {
            case TID_RT_DEVICE_LABEL: {
                if (!needRoot()) return std::nullopt;
                const auto label = parse_tid_text(v);
                if (!label) return std::nullopt;
                store(w.root.deviceLabel, *label, w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_RT_MULT_OVERRIDE: {
                if (!needRoot()) return std::nullopt;
                // A manager can only clear the override, so 0 is the one value accepted.
                if (v.size() != 1 || v[0] != 0) return std::nullopt;
                store(w.root.multOverride, std::uint8_t{0}, w.changed);
                if (w.ep.multOverride) store(w.ep.multOverride, std::optional<IPv4>(IPv4{}), w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_RT_IDENTIFY: {
                if (!needRoot()) return std::nullopt;
                const auto identify = parse_tid_rt_identify(v);
                if (!identify) return std::nullopt;
                // Uses identifyChanged, so identifying a node neither raises its change count nor
                // writes its configuration.
                store(w.root.identify, *identify, w.identifyChanged);
                outcome = Outcome::Handled;
                break;
            }
            case TID_RT_REBOOT: {
                if (!needRoot()) return std::nullopt;
                const auto kind = parse_tid_rt_reboot(v);
                // Without a reboot hook an acknowledgement would claim a reboot that never happens.
                if (!kind || !rebootHandler) return std::nullopt;
                // Only noted here; the result carries it to the caller, so that the reply can
                // leave first.
                w.reboot = *kind;
                outcome = Outcome::Handled;
                break;
            }
            case TID_RDM_EP_CONFIG: {
                if (!needEndpoint()) return std::nullopt;
                const auto value = parse_tid_rdm_ep_config(v);
                if (!value) return std::nullopt;
                // A valid value is ignored when no handler could execute RDM commands.
                if (!rdmCommandHandler) {
                    outcome = Outcome::Ignored;
                    break;
                }
                store(w.ep.rdmEpConfig, *value, w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_EP_UNIVERSE: {
                if (!needEndpoint()) return std::nullopt;
                const auto value = parse_tid_ep_universe(v);
                if (!value) return std::nullopt;
                store(w.ep.universe, *value, w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_EP_LABEL: {
                if (!needEndpoint()) return std::nullopt;
                const auto value = parse_tid_text(v);
                if (!value) return std::nullopt;
                store(w.ep.label, *value, w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_EP_MULT_OVERRIDE: {
                if (!needEndpoint()) return std::nullopt;
                const auto value = parse_tid_ep_mult_override(v);
                if (!value) return std::nullopt;
                // An empty optional marks a feature the node lacks. Here and in the cases below,
                // such a SET is first parsed, so a malformed value still refuses the packet, and
                // then ignored.
                if (!w.ep.multOverride) {
                    outcome = Outcome::Ignored;
                    break;
                }
                store(w.ep.multOverride, std::optional<IPv4>(*value), w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_EP_DIRECTION: {
                if (!needEndpoint()) return std::nullopt;
                const auto value = parse_tid_ep_direction(v);
                if (!value) return std::nullopt;
                // Ignored and not refused: the reply is built from w.ep and so shows the manager
                // the direction still in force.
                if (!direction_allowed(*value, w.ep.capability)) {
                    outcome = Outcome::Ignored;
                    break;
                }
                store(w.ep.direction, *value, w.changed);
                // The foldback is diagnostic: emptying it is no configuration change.
                if (!(*value & DIRECTION_LEVEL_MASK)) {
                    store(w.ep.levelFoldback, std::vector<std::uint8_t>{}, w.diagnosticChanged);
                }
                outcome = Outcome::Handled;
                break;
            }
            case TID_EP_INPUT_PRIORITY: {
                if (!needEndpoint()) return std::nullopt;
                if (!parse_tid_ep_input_priority(v)) return std::nullopt;
                if (!w.ep.inputPriority) {
                    outcome = Outcome::Ignored;
                    break;
                }
                store(w.ep.inputPriority, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(v.begin(), v.end())),
                      w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_EP_FAILOVER: {
                if (!needEndpoint()) return std::nullopt;
                const auto value = parse_tid_ep_failover(v);
                if (!value) return std::nullopt;
                if (!w.ep.failoverMode) {
                    outcome = Outcome::Ignored;
                    break;
                }
                // Mode 3 needs a scene. On a node with failover but no scene support this refuses
                // the packet, unlike a missing failover feature, which is only ignored.
                if (value->mode == 3 && !w.ep.failoverSceneSupported) return std::nullopt;
                store(w.ep.failoverMode, std::optional<std::uint8_t>(value->mode), w.changed);
                // Any mode but 3 resets the scene: going from mode 3 with scene 7 to mode 1 stores
                // scene 0, so no stale scene number remains.
                store(w.ep.failoverScene, value->mode == 3 ? value->scene : std::uint16_t{0}, w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_EP_DMX_TIMING: {
                if (!needEndpoint()) return std::nullopt;
                const auto value = parse_tid_ep_dmx_timing(v);
                if (!value) return std::nullopt;
                if (!w.ep.dmxTiming) {
                    outcome = Outcome::Ignored;
                    break;
                }
                store(w.ep.dmxTiming, std::optional<std::uint8_t>(value->output_mode), w.changed);
                store(w.ep.dmxTimingExtra, value->timing, w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_EP_REFRESH_CAPABILITY: {
                if (!needEndpoint()) return std::nullopt;
                if (!parse_tid_ep_refresh_capability(v)) return std::nullopt;
                // A node that reports the value refuses to have it set; one that does not report
                // it ignores the SET.
                if (w.ep.refreshCapability) return std::nullopt;  // read-only
                outcome = Outcome::Ignored;
                break;
            }
            case TID_EP_PROTOCOL: {
                if (!needEndpoint()) return std::nullopt;
                const auto value = parse_tid_ep_protocol(v);
                if (!value) return std::nullopt;
                if (!w.ep.protocol) {
                    outcome = Outcome::Ignored;
                    break;
                }
                store(w.ep.protocol, std::optional<std::uint8_t>(*value), w.changed);
                outcome = Outcome::Handled;
                break;
            }
            case TID_EP_IDENTIFY: {
                if (!needEndpoint()) return std::nullopt;
                const auto value = parse_tid_ep_identify(v);
                if (!value) return std::nullopt;
                if (!w.ep.identify) {
                    outcome = Outcome::Ignored;
                    break;
                }
                store(w.ep.identify, std::optional<std::uint8_t>(*value), w.identifyChanged);
                outcome = Outcome::Handled;
                break;
            }
            default:
                return std::nullopt;  // not settable
        }
        if (outcome == Outcome::Drop) return std::nullopt;
    }

    // 8. One network change at a time, counted from the moment it is acknowledged: a change whose reply
    // is still waiting would otherwise be overtaken by a second one that the node also acknowledged.
    if (w.networkTouched && (pendingNetworkConfiguration || networkReplyPending)) return std::nullopt;
    // 9, 10. A static address comes with its mode, netmask and gateway; another mode needs the mode.
    const auto consistent = [&](unsigned modeBit, unsigned firstBit, std::optional<std::uint8_t> packetMode,
                                std::uint8_t currentMode) {
        // For IPv4 the group is 0x02 | 0x1C = 0x1E (bits 1-4), for IPv6 0x40 | 0x380 = 0x3C0 (bits
        // 6-9). The MAC address belongs to neither and may come alone.
        const std::uint32_t group = (1u << modeBit) | (0x7u << firstBit);
        if (!(w.networkPresent & group)) return true;
        // The mode in the packet wins over the current one. On a node using DHCP, mode 0 alone is
        // refused (0x02 is not 0x1E), a lone netmask is refused for want of a mode, and mode 1
        // alone is accepted. On a static node a lone netmask fails too, as all four values are
        // needed.
        const std::uint8_t effective = packetMode.value_or(currentMode);
        if (effective == 0) return (w.networkPresent & group) == group;
        return packetMode.has_value();
    };
    if (root.network) {
        if (!consistent(1, 2, w.ipv4Mode, root.network->ipv4Mode)) return std::nullopt;
        if (!consistent(6, 7, w.ipv6Mode, root.network->ipv6Mode)) return std::nullopt;
    }
    // 11.
    bool networkPending = false;
    // Depends on written, not on changed: even a SET of identical values needs the apply hook and
    // must pass validation.
    if (w.networkWritten) {
        if (!applyNetworkConfiguration) return std::nullopt;
        if (validateNetworkConfiguration && !validateNetworkConfiguration(*w.root.network)) return std::nullopt;
        networkPending = true;
    }
    // 12, 13, 14.
    if (w.configurationSet && todRequest) return std::nullopt;
    if (rdmCommands.empty() && !todRequest) {
        // Nothing was listed for an addressed part, so there is nothing to answer.
        if (!rootNeeded && !epNeeded) return std::nullopt;
    } else if (!(endpointData.direction & DIRECTION_RDM) || !(w.ep.direction & DIRECTION_RDM)) {
        // RDM must be enabled both before and after the packet's SETs. A packet that moves the
        // direction from 0x01 to 0x05 cannot already carry an RDM command, nor can one that
        // switches RDM off.
        return std::nullopt;
    }
    // Too many commands refuse the whole packet; the queue is never filled with only some of them.
    if (rdmCommands.size() > w.ep.rdmFifoAvailable) return std::nullopt;
    // Changes wait until the node has been up for a moment (a manager must not reconfigure a node that
    // is still starting).
    if (w.configurationSet && inStartupGuard()) return std::nullopt;
    // 15. After every validation, so that a refused packet never enters the tracker.
    if (mode == SecurityMode::Secure && !acceptReplay(*packet, source, replyKey)) return std::nullopt;

    // 16.
    std::vector<RdmUidBytes> tod;
    if (todRequest) {
        auto uids = rdmTodProvider(nodeEndpoint, todFull);
        // An empty list is a valid answer and leads to one empty block below; no list at all, or
        // one over the limit, ends the handling without a reply.
        if (!uids || uids->size() > NODE_TOD_MAX_UIDS) return std::nullopt;
        tod = std::move(*uids);
    }
    // 17, 18.
    if (w.changed || w.networkChanged) w.config.changeCount = static_cast<std::uint16_t>(w.config.changeCount + 1);
    // Keeps w.config's session id and sequence number a matching pair: the session id is read
    // again after nextSequenceNumber has run.
    const auto takeSequence = [&]() -> bool {
        const auto sequence = nextSequenceNumber();
        if (!sequence) return false;
        w.config.sessionId = config.sessionId;
        w.config.sequenceNumber = *sequence;
        return true;
    };
    // Taken before anything is stored, so that a node without a sequence number left changes
    // nothing it could not acknowledge, and the stored configuration already holds the number of
    // the first reply.
    if (!takeSequence()) return std::nullopt;
    // 19, 20. Only the network values wait for the reply (completeManagerReply installs them); every other
    // value is kept at once, so that SETs accepted while that reply waits are neither lost nor undone.
    // The stored configuration never holds network values that no poll has confirmed yet.
    const bool networkChange = networkPending && w.networkChanged;
    NodeRootData kept = w.root;
    // The running state keeps the old network values until completeManagerReply; w.root retains
    // the new ones for the reply.
    if (networkChange) kept.network = root.network;
    if (w.changed) {
        NodeRootData stored = kept;
        // While an earlier network change awaits its poll, the stored copy gets the values from
        // before that change.
        if (pendingNetworkConfiguration) stored.network = pendingNetworkConfiguration->root.network;
        // Stored before it is installed: if storing fails or no hook is set, the running
        // configuration keeps its old values and no reply claims otherwise.
        if (!persistConfiguration || !persistConfiguration(w.config, stored, w.ep)) return std::nullopt;
    }
    if (w.changed || w.identifyChanged || w.diagnosticChanged) {
        config = w.config;
        // Example: count 7 and a packet setting identify plus a network value. w.config, and so
        // the reply, says 8, config goes back to 7 here, and completeManagerReply raises it to 8.
        if (networkChange && !w.changed) config.changeCount = static_cast<std::uint16_t>(w.config.changeCount - 1);  // counted on completion
        root = kept;
        endpointData = w.ep;
    }
    // 21.
    if (!rdmCommands.empty()) {
        // Runs after the SETs are installed, so the handler works with the new endpoint state. A
        // missing or invalid response ends the handling without a reply.
        for (Bytes command : rdmCommands) {
            auto response = rdmCommandHandler(command, nodeEndpoint);
            if (!response || !is_valid_rdm_packet(*response)) return std::nullopt;
            epReply.rdmResponses.push_back(std::move(*response));
            epNeeded = true;
        }
        // Read back after the commands, because the handler may have changed the free places; the
        // flow control TID added next reports this figure.
        w.ep.rdmFifoAvailable = endpointData.rdmFifoAvailable;
        epReply.requestedTids.push_back(TID_RDM_FLOW_CONTROL);
    }

    // 22. Root reply, then endpoint reply; every datagram after the first takes a fresh sequence number.
    std::vector<BuiltPacket> packets;
    // Gives the responder a configuration with a new sequence number when one reply has to be
    // split into several datagrams.
    const NodeResponder::ConfigProvider next = [&]() -> std::optional<NodeConfig> {
        if (!takeSequence()) return std::nullopt;
        return w.config;
    };
    const auto buildReply = [&](NodeResponder::QueryResponseRequest& request, bool set) {
        // The very first datagram uses the number taken before storing. A root reply of two
        // datagrams and an endpoint reply of one therefore use three numbers: that one, one
        // through next, and one taken here.
        if (!packets.empty() && !takeSequence()) return false;
        request.config = w.config;
        // Uses w.root, not root: the reply announces the network values that are installed only
        // after it has been sent.
        request.root = w.root;
        request.endpointData = w.ep;
        // Only a reply that answers a SET carries the change count this way.
        if (set) request.setReplyChangeCount = w.config.changeCount;
        auto built = responder.buildQueryResponsePackets(request, replyKey, next);
        if (built.empty()) return false;
        for (BuiltPacket& p : built) packets.push_back(std::move(p));
        return true;
    };
    if (rootNeeded && !buildReply(rootReply, rootSet)) return std::nullopt;
    if (epNeeded && !buildReply(epReply, epSet)) return std::nullopt;

    // 23. TOD blocks.
    if (todRequest) {
        const std::size_t per = RDM_TOD_DATA_MAX_ENCODED_UIDS;
        // Rounds up, with a minimum of one. With p UIDs per block, 0 or p UIDs make one block and
        // p + 1 make two, of p and 1. Blocks are numbered from 1.
        const std::size_t blocks = std::max<std::size_t>(1, (tod.size() + per - 1) / per);
        for (std::size_t i = 0; i < blocks; ++i) {
            if (!packets.empty() && !takeSequence()) return std::nullopt;
            const std::size_t first = i * per;
            const std::size_t count = std::min(per, tod.size() - std::min(first, tod.size()));
            auto block = responder.buildRdmTodDataPacket(
                w.config, nodeEndpoint, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(blocks),
                std::span<const RdmUidBytes>(tod.data() + first, count), packet->messageId, replyKey);
            if (!block) return std::nullopt;
            packets.push_back(std::move(*block));
        }
    }
    // 24, 25.
    if (packets.empty()) return std::nullopt;
    NodeQueryHandlingResult result;
    result.requestedTids = rootReply.requestedTids;
    result.requestedTids.insert(result.requestedTids.end(), epReply.requestedTids.begin(), epReply.requestedTids.end());
    result.packet = std::move(packets.front());
    result.morePackets.assign(std::make_move_iterator(packets.begin() + 1), std::make_move_iterator(packets.end()));
    // The presence of config is what completeManagerReply recognises a network change by.
    if (networkChange) {
        result.config = w.config;
        result.root = w.root;
        result.endpointData = w.ep;
        result.changeCounted = w.changed;
        // Blocks further network SETs from here on. Only completeManagerReply clears it, so the
        // caller must call that for this result even when sending failed.
        networkReplyPending = true;
    }
    result.reboot = w.reboot;
    return result;
}

// Takes the node out of service for managers. It returns nothing on success as well, since no
// reply is sent; success shows in offboardRequested and the Offboarded mode, after which
// handleManagerPacket refuses every packet.
std::optional<NodeQueryHandlingResult> NodeReceiver::handleOffboard(const ParsedPacket& packet, const Key32& replyKey,
                                                                    bool rootAddressed, IPv4 source) {
    if (config.securityMode != SecurityMode::Secure || !rootAddressed || !offboardHandler) return std::nullopt;
    const ParsedTlv* offboard = nullptr;
    for (const ParsedTlv& tlv : packet.tlvs) {
        if (!tid_metadata(tlv.type)) continue;  // only uncatalogued TLVs may come with it
        // Exactly one catalogued TLV is allowed, so a second offboard TLV refuses the packet too.
        if (offboard) return std::nullopt;
        offboard = &tlv;
    }
    if (!offboard || offboard->type != TID_RT_OFFBOARD || !is_offboard_command(offboard->value)) return std::nullopt;
    if (inStartupGuard()) return std::nullopt;
    // Offboarding works only in a limited time after start: once the startup guard has ended and
    // before this window closes. A late attempt is reported, an early one is not.
    if (uptimeUs() > NODE_OFFBOARD_WINDOW_US) {
        reportSecurityEvent(SECURITY_EVENT_LATE_OFFBOARD, source, replyKey);
        return std::nullopt;
    }
    if (!acceptReplay(packet, source, replyKey)) return std::nullopt;
    // The handler decides last; if it declines, mode, change count and pending change stay as they
    // were.
    if (!offboardHandler()) return std::nullopt;

    // The session id and sequence number stay: a manager that remembers this node would refuse a
    // restarted sequence under the same session as a replay.
    config.securityMode = SecurityMode::Offboarded;
    config.changeCount = 0;
    replayTracker = ReplayTracker(time_);
    // Without this record rollbackNetworkConfiguration has nothing to undo, so network values
    // already installed stay.
    pendingNetworkConfiguration.reset();
    offboardRequested = true;
    return std::nullopt;
}

// To be called with each result after the attempt to send it. Without a network change it just
// returns `sent`; with one, true means the change was applied and now waits for a confirming poll.
bool NodeReceiver::completeManagerReply(const NodeQueryHandlingResult& result, bool sent) {
    if (!result.config) return sent;
    // Cleared before any check, because an early return would otherwise leave all later network
    // SETs refused.
    networkReplyPending = false;
    // A change whose reply never left is discarded, and the old network values stay in force.
    if (!sent) return false;
    // An offboard accepted while the reply was on its way cancels the change.
    if (config.securityMode == SecurityMode::Offboarded || pendingNetworkConfiguration || !result.root ||
        !result.root->network || !root.network || !applyNetworkConfiguration) {
        return false;
    }
    // Must be taken before root.network and the change count are altered below, as the rollback
    // restores from it.
    PendingNetworkConfiguration pending{config, root, endpointData, result.requestedTids, std::nullopt};
    const NodeNetworkData& now = *root.network;
    NodeNetworkData next = *result.root->network;
    const bool sameIpv4 = now.ipv4Mode == next.ipv4Mode && now.ipv4Address == next.ipv4Address &&
                          now.ipv4Netmask == next.ipv4Netmask;
    // Picks the address a confirming poll must arrive at. A change to a static mode, address or
    // netmask expects the new address; a changed gateway on an otherwise equal static setup
    // expects the same address as before. Moving to DHCP leaves it empty, since the address is not
    // known yet, and so does a change of MAC or IPv6 values only.
    if (sameIpv4) {
        if (next.ipv4Mode == 0 && now.ipv4Gateway != next.ipv4Gateway) pending.expectedAddress = next.ipv4Address;
    } else if (next.ipv4Mode == 0) {
        pending.expectedAddress = next.ipv4Address;
    }
    // A failed apply returns before root, the change count or the pending record are touched.
    if (!applyNetworkConfiguration(next)) return false;

    // With a static mode the configured values are the current ones, so they are copied over; in
    // other modes the current values stay as they came with the result.
    if (next.ipv4Mode == 0) {
        next.ipv4CurrentAddress = next.ipv4Address;
        next.ipv4CurrentNetmask = next.ipv4Netmask;
        next.ipv4CurrentGateway = next.ipv4Gateway;
    }
    if (next.ipv6Mode == 0) {
        next.ipv6CurrentAddress = next.ipv6Address;
        next.ipv6CurrentPrefix = next.ipv6Prefix;
        next.ipv6CurrentGateway = next.ipv6Gateway;
    }
    // The rest of that SET was kept when it was handled, and later SETs stand: only the network values
    // (and the change they count, unless the rest of the packet counted it) are installed now.
    root.network = next;
    // A packet with only network values goes from 7 to 8 here. One that also set a label was
    // counted when handled, so its 8 stays 8.
    if (!result.changeCounted) config.changeCount = static_cast<std::uint16_t>(config.changeCount + 1);
    // Lets the rollback see whether a later SET has raised the count since.
    pending.appliedChangeCount = config.changeCount;
    pendingNetworkConfiguration = std::move(pending);
    return true;
}

// Returns the notice to send, not the success of the rollback: an empty result can also mean that
// the old values are back but no notice could be built. An empty pendingNetworkConfiguration
// afterwards does not tell the cases apart if there was no pending change to begin with.
std::optional<BuiltPacket> NodeReceiver::rollbackNetworkConfiguration(const Key32& replyKey, std::uint16_t messageId) {
    if (!pendingNetworkConfiguration || !pendingNetworkConfiguration->root.network || !applyNetworkConfiguration) {
        return std::nullopt;
    }
    PendingNetworkConfiguration pending = std::move(*pendingNetworkConfiguration);
    pendingNetworkConfiguration.reset();
    if (!applyNetworkConfiguration(*pending.root.network)) {
        // Put back when the old values could not be applied, so that the rollback can be tried
        // again.
        pendingNetworkConfiguration = std::move(pending);
        return std::nullopt;
    }
    // Only the network values go back: SETs accepted since the change stand. The count returns with them
    // unless such a SET counted a change of its own.
    root.network = pending.root.network;
    // Example: 7 before the change, 8 once applied. If it is still 8 it returns to 7; if a later
    // SET made it 9, it stays 9. A change counted together with other values has 8 in both places
    // and keeps it.
    if (config.changeCount == pending.appliedChangeCount) config.changeCount = pending.config.changeCount;

    const auto next = nextSequenceNumber();
    // Message id 0 means no notice is wanted or possible; the rollback itself is already complete.
    if (messageId == 0 || !next) return std::nullopt;
    NodeResponder::QueryResponseRequest request;
    request.config = config;
    request.config.sequenceNumber = *next;
    request.root = root;
    request.endpointData = endpointData;
    request.endpoint = 0;
    // Answers the TIDs of the original SET again, now with the restored values.
    request.requestedTids = pending.requestedTids;
    request.setReplyChangeCount = config.changeCount;
    request.messageId = messageId;
    auto packet = responder.buildQueryResponsePacket(request, replyKey);
    // The notice has to fit one datagram. If it does not, it is left out and the rollback stands.
    if (!packet || packet->payload.size() > MAX_APPLICATION_PAYLOAD || packet->datagram.size() > MAX_DATAGRAM_SIZE) {
        return std::nullopt;
    }
    return packet;
}

}  // namespace signet
