/*
 * Turns a manager's request into one finished datagram. Each builder runs the same steps: check
 * scope and security mode, encode the payload into a local PacketBuffer, then give URI, packet
 * parameters and payload to build_packet together with the role key. The caller owns session id,
 * sequence and message id; nothing here counts or remembers them. The poll goes to a scope-wide
 * URI, while query and command address one endpoint of one TUID.
 */
#include "signet/ManagerPackets.h"

#include "signet/PacketBuilder.h"
#include "signet/Payloads.h"
#include "signet/Tid.h"
#include "signet/Uri.h"

namespace signet {
namespace {

// The sender id always carries endpoint 0: the node's handleManagerPacket refuses a manager packet
// whose sender endpoint is anything else.
PacketParameters parameters_of(const Tuid& managerTuid, SecurityMode mode, std::uint32_t session, std::uint32_t sequence,
                               std::uint16_t messageId) {
    return PacketParameters{mode, make_sender_id(managerTuid, 0), session, sequence, messageId};
}

bool secure_or_open(SecurityMode mode) { return mode == SecurityMode::Secure || mode == SecurityMode::Open; }

}  // namespace

std::optional<BuiltPacket> build_poll_packet(const PollRequest& r, const Key32& key) {
    if (!is_valid_scope(r.scope) || !secure_or_open(r.securityMode)) return std::nullopt;
    PacketBuffer payload;
    if (!build_poll_payload(payload, r.managerTuid, r.manufacturerCode, r.productVariantId, r.tuidLow, r.tuidHigh,
                            r.targetEndpoint, r.queryLevel)) {
        return std::nullopt;
    }
    return build_packet(build_poll_uri(r.scope),
                        parameters_of(r.managerTuid, r.securityMode, r.sessionId, r.sequence, r.messageId),
                        payload.bytes(), key);
}

std::optional<BuiltPacket> build_manager_query_packet(const ManagerQueryRequest& r, const Key32& key) {
    if (!is_valid_scope(r.scope) || r.tids.empty() || !secure_or_open(r.securityMode)) return std::nullopt;
    PacketBuffer payload;
    // Asked for once, here; the loop leaves it out. A list of {A, TID_POLL_REPLY, B} is encoded as
    // TID_POLL_REPLY, A, B. Other repeated TIDs stay repeated.
    encode_tid_get_request(payload, TID_POLL_REPLY);
    for (std::uint16_t tid : r.tids) {
        if (tid != TID_POLL_REPLY) encode_tid_get_request(payload, tid);
    }
    return build_packet(build_manager_uri(EndpointAddress{r.targetTuid, r.targetEndpoint}, r.scope),
                        parameters_of(r.managerTuid, r.securityMode, r.sessionId, r.sequence, r.messageId),
                        payload.bytes(), key);
}

std::optional<BuiltPacket> build_manager_command_packet(const ManagerCommandRequest& r, const Key32& key) {
    if (!is_valid_scope(r.scope) || r.tlvs.empty() || !secure_or_open(r.securityMode)) return std::nullopt;
    PacketBuffer payload;
    for (const ManagerCommandTlv& tlv : r.tlvs) {
        if (!encode_tlv(payload, tlv.type, tlv.value)) return std::nullopt;
        // Checked after each TLV, so an oversized list stops at the first TLV that passes the
        // limit.
        if (payload.size() > MAX_APPLICATION_PAYLOAD) return std::nullopt;
    }
    return build_packet(build_manager_uri(EndpointAddress{r.targetTuid, r.targetEndpoint}, r.scope),
                        parameters_of(r.managerTuid, r.securityMode, r.sessionId, r.sequence, r.messageId),
                        payload.bytes(), key);
}

}  // namespace signet
