// The incoming half of the manager: node packets checked in a fixed order (size, syntax, URI, origin,
// security mode, authentication, manufacturer code, scope, sender, envelope, protocol version, replay)
// and turned into node-table updates, TOD tables, RDM responses or observations.
#include <algorithm>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/NodeReceiver.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/RdmFrame.h"
#include "signet/Tid.h"
#include "signet/manager/DiscoveryText.h"
#include "signet/manager/Manager.h"

namespace signet {

// What the handlers need about one packet, passed as a unit. The references point at locals and
// arguments of handleIncomingPacket, so an Intake must not outlive that call. keySet stays null
// for a packet in Open mode.
struct Manager::Intake {
    const ConnectionInfo& connection;
    const ParsedPacket& packet;
    const ParsedUri& uri;
    const DiscoveryKeySet* keySet = nullptr;  // the set that verified a Secure packet
};

namespace {

using NXLogging::LogLevel;

constexpr std::uint16_t PROTOCOL_VERSION = 1;

// Packs TUID and endpoint into one map key: the TUID bytes go in most significant first, then move
// up 16 bits to make room for the endpoint. A TUID ending in 0x12 0x34 with endpoint 2 gives a key
// ending in 0x12340002, so two endpoints of one node never share a key.
std::uint64_t tod_key(const Tuid& tuid, std::uint16_t endpoint) {
    std::uint64_t key = 0;
    for (std::uint8_t b : tuid) key = (key << 8) | b;
    return (key << 16) | endpoint;
}

std::size_t count_tid(const ParsedPacket& packet, std::uint16_t tid) {
    return static_cast<std::size_t>(
        std::count_if(packet.tlvs.begin(), packet.tlvs.end(), [&](const ParsedTlv& t) { return t.type == tid; }));
}

bool has_tid(const ParsedPacket& packet, std::uint16_t tid) { return count_tid(packet, tid) != 0; }

bool is_known(std::uint16_t tid) { return tid_metadata(tid).has_value(); }

// RDM transport TIDs: a response or a TOD block. The public protocol sends TOD blocks as replies too.
bool is_rdm_transport_tid(std::uint16_t tid) { return tid == TID_RDM_RESPONSE || tid == TID_RDM_TOD_DATA; }

// A node's root announcement: poll_reply, protocol version, role capability, endpoint count, multicast
// override and, optionally, the OTW capability; the header's manufacturer code equals poll_reply's.
bool is_root_announcement(const ParsedPacket& packet, const ParsedUri& uri) {
    static constexpr std::uint16_t order[] = {TID_POLL_REPLY, TID_RT_PROTOCOL_VERSION, TID_RT_ROLE_CAPABILITY,
                                              TID_RT_ENDPOINT_COUNT, TID_RT_MULT_OVERRIDE, TID_RT_OTW_CAPABILITY};
    if (!uri.endpoint_address || uri.endpoint_address->endpoint != 0) return false;
    // Five mandatory TLVs plus the optional sixth. This bound also keeps order[i] inside the array
    // in the loop below.
    if (packet.tlvs.size() != 5 && packet.tlvs.size() != 6) return false;
    for (std::size_t i = 0; i < packet.tlvs.size(); ++i) {
        if (packet.tlvs[i].type != order[i]) return false;
    }
    const auto reply = parse_tid_poll_reply(packet.tlvs[0].value);
    // The upper 16 bits of soem are the manufacturer code: 0x12340001 gives 0x1234, which the
    // packet header must carry too.
    return reply && static_cast<std::uint16_t>(reply->soem >> 16) == packet.security.manufacturerCode;
}

// True when the known TLVs are all parseable universe TLVs and there is at least one; unknown TIDs
// are passed over, so a packet of only unknown TIDs is not an announcement. The endpoint address
// is dereferenced unchecked: call this only after sender_matches_uri has returned true.
bool is_universe_announcement(const ParsedPacket& packet, const ParsedUri& uri) {
    if (uri.endpoint_address->endpoint != 0 || packet.tlvs.empty()) return false;
    bool any = false;
    for (const ParsedTlv& tlv : packet.tlvs) {
        if (!is_known(tlv.type)) continue;
        if (tlv.type != TID_UNIVERSE || !parse_tid_universe(tlv.value)) return false;
        any = true;
    }
    return any;
}

// The shape of a node reply.
bool is_valid_envelope(const ParsedPacket& packet, const ParsedUri& uri) {
    if (!uri.endpoint_address || packet.tlvs.empty()) return false;
    const std::uint16_t endpoint = uri.endpoint_address->endpoint;
    const bool pollReply = has_tid(packet, TID_POLL_REPLY);
    const std::size_t setReplies = count_tid(packet, TID_SET_REPLY);
    // A poll reply and a SET reply exclude each other, and a packet confirms at most one SET.
    // Neither is required: a reply made only of queryable TIDs is also valid.
    if (pollReply && setReplies) return false;
    if (setReplies > 1) return false;
    for (std::size_t i = 0; i < packet.tlvs.size(); ++i) {
        const ParsedTlv& tlv = packet.tlvs[i];
        const auto meta = tid_metadata(tlv.type);
        // An unknown TID does not spoil the packet; has_processable_tid decides later whether
        // anything usable is left.
        if (!meta) continue;
        if (!tid_fits_endpoint(meta->scope, endpoint)) return false;
        if (tlv.type == TID_POLL_REPLY) {
            const auto reply = parse_tid_poll_reply(tlv.value);
            // The poll reply must be the first TLV and must name the same TUID as the URI,
            // otherwise a node could announce itself under another node's address.
            if (i != 0 || !reply || reply->tuid != uri.endpoint_address->tuid) return false;
        } else if (tlv.type == TID_SET_REPLY) {
            // The SET reply must be the last TLV: among three TLVs only index 2 passes. The values
            // it confirms therefore stand before it.
            if (i + 1 != packet.tlvs.size() || !parse_tid_set_reply(tlv.value)) return false;
        } else if (!meta->queryable && !is_rdm_transport_tid(tlv.type)) {
            // Any other known TID has to be one a node can be queried for, or an RDM transport
            // TID, which passes_rdm_transport_check examines more closely.
            return false;
        }
    }
    return true;
}

// Separates a well-formed reply with something to act on from one that holds only unknown TIDs.
// The caller ignores the latter without recording an observation.
bool has_processable_tid(const ParsedPacket& packet) {
    return std::any_of(packet.tlvs.begin(), packet.tlvs.end(), [](const ParsedTlv& t) {
        if (t.type == TID_POLL_REPLY || t.type == TID_SET_REPLY || is_rdm_transport_tid(t.type)) return true;
        const auto meta = tid_metadata(t.type);
        return meta && meta->queryable;
    });
}

// Decides whether a reply takes the RDM path or the node-table path. A response or TOD block
// settles it. Flow control alone counts as transport only when it is the single known TLV: flow
// control plus an unknown TID is transport, flow control plus another queryable TID is an ordinary
// node reply.
bool is_rdm_transport_reply(const ParsedPacket& packet) {
    if (has_tid(packet, TID_RDM_RESPONSE) || has_tid(packet, TID_RDM_TOD_DATA)) return true;
    std::size_t known = 0, flow = 0;
    for (const ParsedTlv& t : packet.tlvs) {
        if (!is_known(t.type)) continue;
        ++known;
        if (t.type == TID_RDM_FLOW_CONTROL) ++flow;
    }
    return known == 1 && flow == 1;
}

// Two forms pass: one TOD block with no other known TID beside it, or any number of valid RDM
// responses with at most one flow-control TLV. Unknown TIDs are tolerated in both. Endpoint 0 is
// the root and is refused for RDM transport. The endpoint address must be present.
bool passes_rdm_transport_check(const ParsedPacket& packet, const ParsedUri& uri) {
    if (uri.endpoint_address->endpoint == 0) return false;
    const std::size_t tods = count_tid(packet, TID_RDM_TOD_DATA);
    if (tods > 1) return false;
    if (tods == 1) {
        for (const ParsedTlv& t : packet.tlvs) {
            if (t.type == TID_RDM_TOD_DATA) {
                if (!parse_tid_rdm_tod_data(t.value)) return false;
            } else if (is_known(t.type)) {
                return false;
            }
        }
        return true;
    }
    std::size_t responses = 0, flows = 0;
    for (const ParsedTlv& t : packet.tlvs) {
        if (t.type == TID_RDM_RESPONSE) {
            if (!is_valid_rdm_packet(t.value)) return false;
            ++responses;
        } else if (t.type == TID_RDM_FLOW_CONTROL) {
            if (++flows > 1 || !parse_tid_rdm_flow_control(t.value)) return false;
        } else if (is_known(t.type)) {
            return false;
        }
    }
    return responses + flows > 0;
}

// The sender ID in the security header has to be built from the same TUID and endpoint as the URI.
// A true result also proves that endpoint_address is set, which the later steps rely on when they
// dereference it.
bool sender_matches_uri(const ParsedPacket& packet, const ParsedUri& uri) {
    return uri.endpoint_address &&
           packet.security.senderId == make_sender_id(uri.endpoint_address->tuid, uri.endpoint_address->endpoint);
}

// The first protocol version that parses and is not ours.
std::optional<std::uint8_t> unsupported_protocol_version(const ParsedPacket& packet) {
    // A version TLV that does not parse is passed over. The first one that parses decides, even if
    // a later one differs.
    for (const ParsedTlv& t : packet.tlvs) {
        if (t.type != TID_RT_PROTOCOL_VERSION) continue;
        if (auto version = parse_tid_rt_protocol_version(t.value)) {
            if (*version != PROTOCOL_VERSION) return version;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool is_beacon_reason(ObservationReason reason) {
    return reason == ObservationReason::OffboardedBeacon || reason == ObservationReason::BeaconConflict;
}

std::string from(const ConnectionInfo& connection) {
    return connection.sourceIp.toString() + ":" + std::to_string(connection.sourcePort);
}

// The key set whose citizen key verifies the packet; sets without a citizen key never do (a packet signed
// with the all-zero key proves nothing).
const DiscoveryKeySet* verifying_key_set(const ParsedPacket& packet, std::span<const DiscoveryKeySet> keySets) {
    // The first matching set in the caller's order wins, and its id and name are what the node is
    // later recorded under.
    for (const DiscoveryKeySet& set : keySets) {
        if (DiscoveryKeySet::present(set.citizenKey) && verify_packet_hmac(packet, set.citizenKey.array())) return &set;
    }
    return nullptr;
}

// Wraps a lone citizen key so that the single-key entry points can use the key-set path. k0 and
// managerGlobalKey stay absent, so usable() is false for this set, but verification needs only the
// citizen key. An all-zero key verifies nothing here either.
DiscoveryKeySet single_key_set(const Key32& citizenKey) {
    DiscoveryKeySet set;
    set.id = "default";
    set.name = "Default";
    set.citizenKey.assign(citizenKey);
    return set;
}

}  // namespace

const char* to_string(ObservationReason reason) {
    // There is no default case, so a compiler can warn when a new enumerator has no text. A value
    // outside the enumeration falls through to the final return.
    switch (reason) {
        case ObservationReason::OffboardedBeacon: return "OffboardedBeacon";
        case ObservationReason::BeaconConflict: return "BeaconConflict";
        case ObservationReason::SecurityModeMismatch: return "SecurityModeMismatch";
        case ObservationReason::AuthenticationFailed: return "AuthenticationFailed";
        case ObservationReason::ReplayRejected: return "ReplayRejected";
        case ObservationReason::ScopeNotConfigured: return "ScopeNotConfigured";
        case ObservationReason::UnsupportedProtocolVersion: return "UnsupportedProtocolVersion";
        case ObservationReason::NonCanonicalTuid: return "NonCanonicalTuid";
        case ObservationReason::InvalidPacket: return "InvalidPacket";
    }
    return "Unknown";
}

void Manager::logDiscard(const ConnectionInfo& connection, const std::string& uri, std::string_view why,
                         std::string_view what) const {
    const LogLevel level = signedDebugWarnings_ ? LogLevel::warning : LogLevel::debug;
    // Tested before the line is built, so a flood of bad packets costs no string work while the
    // level is off.
    if (!NXLogging::isEnabled(level)) return;
    std::string line = "SigNet: discarded " + std::string(what) + " from " + from(connection);
    // The URI comes from the network and may be unauthenticated, so it is escaped before it enters
    // the log. It is empty when the packet did not parse.
    if (!uri.empty()) line += " uri=" + escaped_uri(uri);
    line += " because ";
    line += why;
    NXLogging::logPlain(level, line);
}

void Manager::raiseSecurityEvent(std::uint16_t event, IPv4 source, const std::string& scope) {
    if (securityEventCallback_) securityEventCallback_(event, source, scope);
}

void Manager::observe(const Intake& in, ObservationReason reason, const std::string& label, std::uint8_t version) {
    recordObservation(in.uri, in.connection, reason, label, version);
}

// The local key set lives until the inner call returns, which is long enough: the id and name are
// copied into the node record, and no pointer to the set is kept.
std::optional<DiscoveryUpdate> Manager::handleIncomingPacket(const ConnectionInfo& connection, Bytes datagram,
                                                             const Key32& citizenKey) {
    const DiscoveryKeySet set = single_key_set(citizenKey);
    return handleIncomingPacket(connection, datagram, std::span<const DiscoveryKeySet>(&set, 1));
}

std::optional<DiscoveryUpdate> Manager::ingestPollReplyPacket(Bytes datagram, const Key32& citizenKey, IPv4 sourceIp,
                                                              std::uint16_t sourcePort) {
    ConnectionInfo connection;
    connection.sourceIp = sourceIp;
    connection.sourcePort = sourcePort;
    return handleIncomingPacket(connection, datagram, citizenKey);
}

// Runs the checks in order and hands over to a handler only at step 18. Until then an early return
// leaves the node table, the TOD assemblies and the RDM and SET callbacks untouched; a refused
// packet leaves at most a log line, an observation or a security event. An empty result also
// covers accepted packets that change no node record, such as RDM responses.
std::optional<DiscoveryUpdate> Manager::handleIncomingPacket(const ConnectionInfo& connection, Bytes datagram,
                                                             std::span<const DiscoveryKeySet> keySets) {
    // 1-3: size, frame, URI.
    if (datagram.size() > MAX_DATAGRAM_SIZE) return std::nullopt;
    const auto packet = parse_packet(datagram);
    if (!packet) {
        logDiscard(connection, {}, "parsing failed");
        return std::nullopt;
    }
    const auto uri = parse_uri(packet->uri);
    if (!uri) {
        logDiscard(connection, packet->uri, "URI parsing failed");
        return std::nullopt;
    }
    // uri and packet are optionals in this frame, so the references in the Intake hold for the
    // rest of this function.
    Intake in{connection, *packet, *uri};
    const SecurityMode mode = packet->security.mode;

    // 4-6: canonical TUID, node classes, own traffic.
    if (!uri->canonical) {
        // The label is only claimed: at this point nothing has been authenticated.
        observe(in, ObservationReason::NonCanonicalTuid, claimed_label(*packet));
        return std::nullopt;
    }
    const UriClass uriClass = uri->uri_class;
    if (uriClass != UriClass::Node && uriClass != UriClass::NodeBeacon && uriClass != UriClass::NodeLost)
        return std::nullopt;
    // Packets under the manager's own TUID are dropped here only if the sender ID names the
    // manager as well. One with a foreign sender ID goes on and, should it get past the other
    // checks, fails sender_matches_uri, so it never becomes a node record.
    const bool aboutManager = uri->endpoint_address && uri->endpoint_address->tuid == config_.managerTuid;
    if (aboutManager && sender_tuid(packet->security.senderId) == config_.managerTuid) return std::nullopt;

    // 7: keyless packets (security mode 255): only the beacon of an offboarded node is meaningful.
    if (mode == SecurityMode::Offboarded) {
        // Such a packet carries no authentication, so one that uses the manager's own TUID is
        // ignored rather than listed as a waiting device.
        if (aboutManager) return std::nullopt;
        if (is_valid_offboarded_beacon_packet(*packet))
            recordBeaconObservation(*uri, connection, claimed_label(*packet));
        else
            observe(in, ObservationReason::InvalidPacket, claimed_label(*packet));
        return std::nullopt;
    }
    // 8-9: mode and authentication.
    if (mode != securityMode_) {
        observe(in, ObservationReason::SecurityModeMismatch, claimed_label(*packet));
        return std::nullopt;
    }
    if (mode == SecurityMode::Secure) {
        // Open packets skip this block and leave keySet null, so their node record gets no key set
        // id or name.
        in.keySet = verifying_key_set(*packet, keySets);
        if (!in.keySet) {
            logDiscard(connection, packet->uri, "HMAC verification failed");
            observe(in, ObservationReason::AuthenticationFailed);
            raiseSecurityEvent(SECURITY_EVENT_HMAC_FAILURE, connection.sourceIp, uri->scope);
            return std::nullopt;
        }
    }
    // 10-13: manufacturer code, scope, sender, signed beacons.
    if (!uses_standard_manufacturer_code(*packet) && !is_root_announcement(*packet, *uri)) {
        observe(in, ObservationReason::InvalidPacket);
        return std::nullopt;
    }
    if (!isConfiguredScope(uri->scope)) {
        observe(in, ObservationReason::ScopeNotConfigured);
        return std::nullopt;
    }
    // Offboarded beacons were dealt with at step 7, so a beacon that gets this far carries a
    // security mode that does not belong to it and is invalid.
    if (!sender_matches_uri(*packet, *uri) || uriClass == UriClass::NodeBeacon) {
        observe(in, ObservationReason::InvalidPacket);
        return std::nullopt;
    }
    // 14-15: envelope of a node reply; node-lost form.
    std::optional<DiscoveredNode> node;
    const bool rdmTransport = uriClass == UriClass::Node && is_rdm_transport_reply(*packet);
    if (uriClass == UriClass::Node) {
        // Universe announcements carry nothing for the node table and are ignored without an
        // observation. This has to come before the envelope check, so that they are not judged as
        // node replies.
        if (is_universe_announcement(*packet, *uri)) return std::nullopt;
        if (!is_valid_envelope(*packet, *uri)) {
            observe(in, ObservationReason::InvalidPacket);
            return std::nullopt;
        }
        if (!has_processable_tid(*packet)) return std::nullopt;
        if (rdmTransport) {
            if (!passes_rdm_transport_check(*packet, *uri)) {
                observe(in, ObservationReason::InvalidPacket);
                return std::nullopt;
            }
        } else {
            // Parsed before the version and replay checks, but only into a local; the table is not
            // touched until dispatch. For any Node packet outside RDM transport, node is set from
            // here on.
            node = parseDiscoveryPacket(*packet, connection.sourceIp, connection.sourcePort);
            if (!node) {
                observe(in, ObservationReason::InvalidPacket);
                return std::nullopt;
            }
        }
    } else if (!is_valid_node_lost_packet(*packet)) {
        observe(in, ObservationReason::InvalidPacket);
        return std::nullopt;
    }
    // 16-17: protocol version, replay.
    if (const auto version = unsupported_protocol_version(*packet)) {
        observe(in, ObservationReason::UnsupportedProtocolVersion, claimed_label(*packet), *version);
        return std::nullopt;
    }
    if (mode == SecurityMode::Secure) {
        // Evaluated after the signature, sender and shape checks, so a forged or malformed packet
        // is not put to the tracker. Open packets are not evaluated at all.
        const ReplayVerdict verdict = replayTracker_.evaluate(packet->security);
        if (verdict != ReplayVerdict::Accepted) {
            logDiscard(connection, packet->uri, "replay protection rejected it");
            observe(in, ObservationReason::ReplayRejected);
            raiseSecurityEvent(security_event_for(verdict), connection.sourceIp, uri->scope);
            return std::nullopt;
        }
    }
    // 18: dispatch.
    if (uriClass == UriClass::NodeLost) return nodes_.markNodeLost(uri->endpoint_address->tuid);
    // Must come before the rdmTransport line: a TOD block also counts as RDM transport and would
    // otherwise reach handleRdmResponses, which rejects it.
    if (has_tid(*packet, TID_RDM_TOD_DATA)) return handleTodData(in);
    if (rdmTransport) return handleRdmResponses(in);
    node->authenticated = mode == SecurityMode::Secure;
    node->unauthenticated = mode == SecurityMode::Open;
    if (in.keySet) {
        node->keySetId = in.keySet->id;
        node->keySetName = in.keySet->name;
    }
    // The node has now answered with a regular reply, so entries that list it as offboarded or as
    // a beacon conflict no longer apply.
    removeBeaconObservations(node->tuid);
    // The values a SET reply carries reach the node table (and through its callback the device the views
    // read) before the SET is confirmed: a completion never reports what the records do not hold yet.
    auto update = nodes_.ingestNode(*node);
    if (setReplyCallback_ && has_tid(*packet, TID_SET_REPLY)) setReplyCallback_(*node, packet->messageId, packet->tlvs);
    return update;
}

void Manager::dropIdleTodAssemblies(std::int64_t nowUs) {
    std::erase_if(todAssemblies_,
                  [&](const auto& entry) { return nowUs - entry.second.lastAdvanced >= TOD_ASSEMBLY_IDLE_US; });
}

// Joins the numbered blocks of one endpoint's TOD into a single UID list. Blocks must arrive in
// order without gaps: with a count of 3, blocks 1, 2, 3 move nextBlock to 2, 3, 4 and block 3
// completes the list. If block 3 follows block 1, nextBlock is still 2 and the whole assembly is
// dropped.
std::optional<DiscoveryUpdate> Manager::handleTodData(const Intake& in) {
    const EndpointAddress& address = *in.uri.endpoint_address;
    const std::uint64_t key = tod_key(address.tuid, address.endpoint);
    const std::int64_t nowUs = now();
    // Done before the lookup, so stale assemblies neither take up places under the cap nor get
    // continued by a block that arrives too late.
    dropIdleTodAssemblies(nowUs);
    // The result is dereferenced without an end check because the caller has already found a TOD
    // TLV in this packet.
    const ParsedTlv& tlv = *std::find_if(in.packet.tlvs.begin(), in.packet.tlvs.end(),
                                         [](const ParsedTlv& t) { return t.type == TID_RDM_TOD_DATA; });
    const auto block = parse_tid_rdm_tod_data(tlv.value);
    auto refuse = [&] {
        // A bad block discards what was collected so far; the endpoint has to begin again with
        // block 1.
        todAssemblies_.erase(key);
        observe(in, ObservationReason::InvalidPacket);
        return std::nullopt;
    };
    if (!block) return refuse();
    auto it = todAssemblies_.find(key);
    if (block->block_index == 1) {
        // The cap applies only to endpoints without a running assembly. One that is already being
        // assembled may restart with block 1 even when the map is full.
        if (it == todAssemblies_.end() && todAssemblies_.size() >= MAX_TOD_ASSEMBLIES) {
            observe(in, ObservationReason::InvalidPacket);
            return std::nullopt;
        }
        // Replaces any half-finished list for this endpoint. nextBlock starts at 1, so the first
        // block passes through the same order check below as all the others.
        it = todAssemblies_.insert_or_assign(key, RdmTodAssembly{block->block_count, 1, {}, nowUs}).first;
    }
    if (it == todAssemblies_.end() || block->block_count != it->second.blockCount ||
        block->block_index != it->second.nextBlock) {
        return refuse();
    }
    RdmTodAssembly& assembly = it->second;
    // Checked before the append, so an assembly never holds more than NODE_TOD_MAX_UIDS entries,
    // whatever block count the sender announced.
    if (assembly.uids.size() + block->uids.size() > NODE_TOD_MAX_UIDS) return refuse();
    assembly.uids.insert(assembly.uids.end(), block->uids.begin(), block->uids.end());
    ++assembly.nextBlock;
    assembly.lastAdvanced = nowUs;
    if (block->block_index == block->block_count) {
        // The list is moved out first because the erase ends the life of assembly. The callback
        // then runs on a value of its own, with the finished entry already gone from the map.
        RdmTodUpdate update{address.tuid, address.endpoint, std::move(assembly.uids), in.connection.sourceIp};
        todAssemblies_.erase(it);
        if (rdmTodCallback_) rdmTodCallback_(update);
    }
    return std::nullopt;
}

// Collects all RDM responses of the packet with the optional flow-control figures and delivers
// them in one callback after the loop. A fault in any TLV therefore suppresses the whole update,
// never just a part of it.
std::optional<DiscoveryUpdate> Manager::handleRdmResponses(const Intake& in) {
    const EndpointAddress& address = *in.uri.endpoint_address;
    RdmResponseUpdate update;
    update.tuid = address.tuid;
    update.endpoint = address.endpoint;
    update.messageId = in.packet.messageId;
    update.sourceIp = in.connection.sourceIp;
    for (const ParsedTlv& tlv : in.packet.tlvs) {
        if (tlv.type == TID_RDM_RESPONSE && is_valid_rdm_packet(tlv.value)) {
            update.responses.emplace_back(tlv.value.begin(), tlv.value.end());
        } else if (tlv.type == TID_RDM_FLOW_CONTROL && !update.rdmFifoCapacity) {
            const auto flow = parse_tid_rdm_flow_control(tlv.value);
            // More free places than the queue has in total, such as 5 available of 4, is
            // contradictory and makes the packet invalid.
            if (!flow || flow->fifo_available > flow->fifo_capacity) {
                observe(in, ObservationReason::InvalidPacket);
                return std::nullopt;
            }
            update.rdmFifoCapacity = flow->fifo_capacity;
            update.rdmFifoAvailable = flow->fifo_available;
        } else if (is_known(tlv.type)) {
            observe(in, ObservationReason::InvalidPacket);
            return std::nullopt;
        }
    }
    if (rdmResponseCallback_) rdmResponseCallback_(update);
    return std::nullopt;
}

// --- Observations

void Manager::recordObservation(const ParsedUri& uri, const ConnectionInfo& connection, ObservationReason reason,
                                const std::string& claimedLabel, std::uint8_t protocolVersion) {
    if (uri.uri_class != UriClass::Node && uri.uri_class != UriClass::NodeBeacon && uri.uri_class != UriClass::NodeLost)
        return;
    // The endpoint address is part of an observation's identity, so a URI without one cannot be
    // recorded.
    if (!uri.endpoint_address) return;
    const std::int64_t nowUs = now();
    ObservedDevice seen;
    seen.tuid = uri.endpoint_address->tuid;
    seen.endpoint = uri.endpoint_address->endpoint;
    seen.sourceIp = connection.sourceIp;
    // One entry is kept per device as sameDevice defines it; a repeat updates that entry instead
    // of adding another.
    auto it = std::find_if(observations_.begin(), observations_.end(),
                           [&](const ObservedDevice& o) { return o.sameDevice(seen); });
    if (it == observations_.end()) {
        if (observations_.size() >= MAX_OBSERVATIONS) {
            // The least recently seen observation gives way, so forged packets cannot hide later devices.
            auto oldest = std::min_element(observations_.begin(), observations_.end(),
                                           [](const ObservedDevice& a, const ObservedDevice& b) {
                                               return a.lastSeen < b.lastSeen;
                                           });
            // Copied before the erase because the callback runs afterwards, when the iterator is
            // no longer valid.
            const ObservedDevice evicted = *oldest;
            observations_.erase(oldest);
            if (evictedCallback_) evictedCallback_(evicted);
        }
        // Set only for a new entry, so firstSeen survives later updates while lastSeen moves on.
        seen.firstSeen = nowUs;
        observations_.push_back(seen);
        it = observations_.end() - 1;
    }
    // The latest packet decides the reason. An entry that was a beacon stops counting as one if
    // the same device is next seen with, say, a failed authentication.
    it->reason = reason;
    it->protocolVersion = protocolVersion;
    it->claimedLabel = claimedLabel;
    it->uri = uri.uri;
    it->scope = uri.scope;
    it->sourcePort = connection.sourcePort;
    it->lastSeen = nowUs;
    if (observationCallback_) observationCallback_(*it);
}

// Records a beacon and detects two devices that claim the same TUID from different addresses. If A
// sends a beacon and B sends one with the same TUID inside the window, B is recorded as
// BeaconConflict and A's entry is raised to the same reason.
void Manager::recordBeaconObservation(const ParsedUri& uri, const ConnectionInfo& connection,
                                      const std::string& claimedLabel) {
    if (!uri.endpoint_address) return;
    const Tuid& tuid = uri.endpoint_address->tuid;
    // A TUID that is already in the node table gets no beacon entry, since a keyless beacon must
    // not cast doubt on a node that is already recorded.
    if (nodes_.findDevice(tuid)) return;
    const std::int64_t nowUs = now();
    auto recentOtherBeacon = [&](const ObservedDevice& o) {
        return o.tuid == tuid && is_beacon_reason(o.reason) && o.sourceIp != connection.sourceIp &&
               nowUs - o.lastSeen < BEACON_CONFLICT_WINDOW_US;
    };
    // Decided before the new entry is stored. Entries from the sender's own address do not count,
    // so a device repeating its beacon does not conflict with itself.
    const bool conflict = std::any_of(observations_.begin(), observations_.end(), recentOtherBeacon);
    recordObservation(uri, connection,
                      conflict ? ObservationReason::BeaconConflict : ObservationReason::OffboardedBeacon, claimedLabel,
                      0);
    if (!conflict) return;
    for (ObservedDevice& o : observations_) {
        // Entries already marked as conflicts are left alone, so the callback reports only a real
        // change. The callback must not add or remove observations while this loop runs.
        if (o.reason == ObservationReason::OffboardedBeacon && recentOtherBeacon(o)) {
            o.reason = ObservationReason::BeaconConflict;
            if (observationCallback_) observationCallback_(o);
        }
    }
}

void Manager::removeBeaconObservations(const Tuid& tuid) {
    // Only beacon entries go; observations of this TUID for other reasons stay.
    std::erase_if(observations_, [&](const ObservedDevice& o) { return o.tuid == tuid && is_beacon_reason(o.reason); });
}

// Works in two passes: first the aged beacon entries are taken out and returned, then conflicts
// that lost their rival go back to OffboardedBeacon. The order matters, because a rival that
// expires in this same call must no longer count.
std::vector<ObservedDevice> Manager::expireBeaconObservations(std::int64_t nowUs, std::int64_t maxAge) {
    std::vector<ObservedDevice> removed;
    std::erase_if(observations_, [&](const ObservedDevice& o) {
        // An entry whose age is exactly maxAge expires: last seen at 1000 with a maxAge of 500, it
        // goes at 1500. nextBeaconObservationChange computes the same moment.
        if (!is_beacon_reason(o.reason) || nowUs - o.lastSeen < maxAge) return false;
        removed.push_back(o);
        return true;
    });
    for (ObservedDevice& o : observations_) {
        if (o.reason != ObservationReason::BeaconConflict) continue;
        const bool otherRemains = std::any_of(observations_.begin(), observations_.end(), [&](const ObservedDevice& p) {
            return p.tuid == o.tuid && is_beacon_reason(p.reason) && p.sourceIp != o.sourceIp;
        });
        if (otherRemains) continue;
        o.reason = ObservationReason::OffboardedBeacon;
        if (observationCallback_) observationCallback_(o);
    }
    return removed;
}

// Tells the caller when expireBeaconObservations next has work, given the same maxAge; empty when
// there are no beacon entries.
std::optional<std::int64_t> Manager::nextBeaconObservationChange(std::int64_t maxAge) const {
    std::optional<std::int64_t> due;
    for (const ObservedDevice& o : observations_) {
        if (!is_beacon_reason(o.reason)) continue;
        due = due ? std::min(*due, o.lastSeen + maxAge) : o.lastSeen + maxAge;
        if (o.reason != ObservationReason::BeaconConflict) continue;
        const bool otherRemains = std::any_of(observations_.begin(), observations_.end(), [&](const ObservedDevice& p) {
            return p.tuid == o.tuid && is_beacon_reason(p.reason) && p.sourceIp != o.sourceIp;
        });
        // The rival has already gone, for instance by eviction or because its reason changed, so
        // the conflict can be withdrawn at once rather than at the next expiry.
        if (!otherRemains) return now();
    }
    return due;
}

std::optional<std::int64_t> Manager::nextTodAssemblyDrop() const {
    std::optional<std::int64_t> due;
    for (const auto& [key, assembly] : todAssemblies_) {
        // The same limit as in dropIdleTodAssemblies, which drops an assembly as soon as this
        // moment is reached.
        const std::int64_t at = assembly.lastAdvanced + TOD_ASSEMBLY_IDLE_US;
        due = due ? std::min(*due, at) : at;
    }
    return due;
}

std::vector<DiscoveryUpdate> Manager::checkForTimeouts(std::int64_t timeout, const std::function<bool(const Tuid&)>& held) {
    const std::int64_t nowUs = now();
    // Half-finished TODs are aged here as well, so they go away even if no further TOD block
    // arrives.
    dropIdleTodAssemblies(nowUs);
    return nodes_.checkForTimeouts(nowUs, timeout, held);
}

// Partial TODs go with the node records they would have belonged to. Observations and the replay
// tracker are not touched.
void Manager::clearDiscoveredNodes() {
    nodes_.clear();
    todAssemblies_.clear();
}

// --- The standalone reply parser

std::optional<DiscoveredNode> Manager::parsePollReplyPacket(Bytes datagram, const Key32& citizenKey, IPv4 sourceIp,
                                                            std::uint16_t sourcePort) {
    const DiscoveryKeySet set = single_key_set(citizenKey);
    return parsePollReplyPacket(datagram, std::span<const DiscoveryKeySet>(&set, 1), sourceIp, sourcePort);
}

// Turns one datagram into a node record and returns it, without touching the node table or the
// observations. Refusals are at most logged or raised as security events. It accepts node replies
// in the configured mode and valid offboarded beacons, but no RDM transport.
std::optional<DiscoveredNode> Manager::parsePollReplyPacket(Bytes datagram, std::span<const DiscoveryKeySet> keySets,
                                                            IPv4 sourceIp, std::uint16_t sourcePort) {
    ConnectionInfo connection;
    connection.sourceIp = sourceIp;
    connection.sourcePort = sourcePort;
    if (datagram.size() > MAX_DATAGRAM_SIZE) return std::nullopt;
    const auto packet = parse_packet(datagram);
    if (!packet) {
        logDiscard(connection, {}, "parsing failed");
        return std::nullopt;
    }
    const SecurityMode mode = packet->security.mode;
    const bool keyless = mode == SecurityMode::Offboarded;
    // Keyless packets are let through in either mode; the beacon check below decides about them.
    if (!keyless && mode != securityMode_) return std::nullopt;
    const auto uri = parse_uri(packet->uri);
    if (!uri || !uri->canonical) return std::nullopt;
    if (keyless && !is_valid_offboarded_beacon_packet(*packet)) return std::nullopt;
    const DiscoveryKeySet* keySet = nullptr;
    if (mode == SecurityMode::Secure) {
        keySet = verifying_key_set(*packet, keySets);
        if (!keySet) {
            const LogLevel level = signedDebugWarnings_ ? LogLevel::warning : LogLevel::debug;
            if (NXLogging::isEnabled(level))
                NXLogging::logPlain(level, "SigNet: discarded discovery packet with invalid HMAC from " + from(connection) +
                                               " uri=" + escaped_uri(packet->uri));
            raiseSecurityEvent(SECURITY_EVENT_HMAC_FAILURE, sourceIp, uri->scope);
            return std::nullopt;
        }
    }
    if (!keyless) {
        // A beacon has a different URI class and was checked above, so these reply rules apply
        // only to Secure and Open packets. RDM transport is excluded because it holds no node
        // record to return.
        if (uri->uri_class != UriClass::Node || !sender_matches_uri(*packet, *uri) ||
            !is_valid_envelope(*packet, *uri) || !has_processable_tid(*packet) || is_rdm_transport_reply(*packet))
            return std::nullopt;
    }
    auto node = parseDiscoveryPacket(*packet, sourceIp, sourcePort);
    if (!node) {
        logDiscard(connection, packet->uri, "discovery payload parsing failed", "discovery packet");
        return std::nullopt;
    }
    // Without this TLV there is no version to compare, so the reply is accepted.
    if (has_tid(*packet, TID_RT_PROTOCOL_VERSION) && node->protocolVersion != PROTOCOL_VERSION) return std::nullopt;
    if (mode == SecurityMode::Secure) {
        // This is the same tracker that handleIncomingPacket uses, so a datagram given to both
        // functions is judged twice against one shared state.
        const ReplayVerdict verdict = replayTracker_.evaluate(packet->security);
        if (verdict != ReplayVerdict::Accepted) {
            logDiscard(connection, packet->uri, "replay protection rejected it");
            raiseSecurityEvent(security_event_for(verdict), sourceIp, uri->scope);
            return std::nullopt;
        }
    }
    // At most one of the three flags is true, since each stands for a different security mode.
    node->authenticated = mode == SecurityMode::Secure;
    node->unauthenticated = mode == SecurityMode::Open;
    node->offboarded = keyless;
    if (keySet) {
        node->keySetId = keySet->id;
        node->keySetName = keySet->name;
    }
    return node;
}

}  // namespace signet
