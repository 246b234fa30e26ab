// ProtocolManager: the node values it asks for and writes. The follow-up queries that a discovery update
// calls for, and the SETs: their retransmission, the merge of a confirmed SET's written values, and the
// verification polls of a node moving to a static IPv4 address.
#include "signet/manager/ProtocolManager.h"

#include <algorithm>

#include "foundation/NXLogging.h"
#include "foundation/TickWake.h"
#include "signet/DeviceStateTlv.h"
#include "signet/Tid.h"
#include "signet/Uri.h"

namespace signet {
namespace {

constexpr std::uint16_t BASIC_ROOT_QUERY_TIDS[] = {TID_RT_DEVICE_LABEL, TID_RT_PROTOCOL_VERSION,
                                                   TID_RT_FIRMWARE_VERSION, TID_RT_ROLE_CAPABILITY, TID_RT_MODEL_NAME};
// The root query of a node that has not told us its TIDs or its current IPv4 yet also asks for them: the
// device controller renames and readdresses only with them.
constexpr std::uint16_t FULL_ROOT_QUERY_TIDS[] = {TID_RT_DEVICE_LABEL,     TID_RT_PROTOCOL_VERSION, TID_RT_FIRMWARE_VERSION,
                                                  TID_RT_ROLE_CAPABILITY,  TID_RT_MODEL_NAME,       TID_RT_SUPPORTED_TIDS,
                                                  TID_NW_IPV4_MODE,        TID_NW_IPV4_CURRENT};
constexpr std::uint16_t BASIC_ENDPOINT_QUERY_TIDS[] = {TID_EP_UNIVERSE, TID_EP_LABEL, TID_EP_CAPABILITY};

bool lacks_controller_values(const DiscoveredNode& node) {
    return node.supportedTids.empty() || !node.hasNetwork || node.network.ipv4CurrentAddress.value == 0;
}

}  // namespace

void ProtocolManager::sendFollowUpQueries(const DiscoveryUpdate& update) {
    if (!service_) return;
    if (update.kind == DiscoveryUpdateKind::Lost || update.kind == DiscoveryUpdateKind::TimedOut) {
        const std::lock_guard lock(routingMutex_);
        std::erase_if(todRefreshTimes_, [&](const auto& e) { return e.first.first == update.node.tuid; });
        return;
    }
    const DiscoveredNode& node = update.node;
    if (update.changeCountChanged) service_->sendTargetedConfigPoll(node, CONFIG_POLL_MESSAGE_ID);
    const bool basicMissing = node.deviceLabel.empty() || node.modelName.empty() || node.protocolVersion == 0 ||
                              node.roleCapability == 0;
    if (lacks_controller_values(node))
        service_->sendManagerQuery(node.tuid, 0, FULL_ROOT_QUERY_TIDS, ROOT_QUERY_MESSAGE_ID);
    else if (basicMissing)
        service_->sendManagerQuery(node.tuid, 0, BASIC_ROOT_QUERY_TIDS, ROOT_QUERY_MESSAGE_ID);
    if (node.endpoint == 0) {
        // A root report (the node's start-up announce among them) names how many endpoints it has: ask
        // each one not known yet for its universe and label now, so its port is listed with the node
        // rather than after the next broadcast poll. Bounded by a node's share of endpoint records.
        if (!node.hasEndpointCount) return;
        const std::uint16_t count = std::uint16_t(
            std::min<std::size_t>(node.endpointCount, RemoteDeviceManager::ENDPOINT_RECORDS_PER_NODE));
        for (std::uint16_t e = 1; e <= count; ++e) {
            const auto known = service_->manager().nodeTable().findEndpoint(node.tuid, e);
            if (known && known->universe != 0 && !known->endpointLabel.empty()) continue;
            service_->sendManagerQuery(node.tuid, e, BASIC_ENDPOINT_QUERY_TIDS, ENDPOINT_QUERY_MESSAGE_ID);
        }
        return;
    }
    if (node.universe == 0 || node.endpointLabel.empty())
        service_->sendManagerQuery(node.tuid, node.endpoint, BASIC_ENDPOINT_QUERY_TIDS, ENDPOINT_QUERY_MESSAGE_ID);
    sendTodQueryIfDue(update);
}

std::uint16_t ProtocolManager::nextSetMessageId() {
    setMessageId_ = nextMessageId(setMessageId_);
    return setMessageId_;
}

std::size_t ProtocolManager::pendingSetCount() const {
    const std::lock_guard lock(pendingSetsMutex_);
    return pendingSets_.size();
}

bool ProtocolManager::sendManagerSet(const Tuid& tuid, std::uint16_t endpoint, std::vector<ManagerCommandTlv> tlvs,
                                     UnauthenticatedLevelProtocolConfirmation confirmation, SetCompletion completion) {
    if (mode_ != ProtocolMode::Active || tlvs.empty() || !ensureService()) return false;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        if (std::any_of(pendingSets_.begin(), pendingSets_.end(),
                        [&](const PendingSet& p) { return p.tuid == tuid && p.endpoint == endpoint; }))
            return false;
    }
    const auto node = service_->manager().findDiscoveredNode(tuid);
    if (!node || node->offboarded) return false;
    if (config_.securityMode == SecurityMode::Secure && !node->authenticated) return false;
    PendingSet pending{tuid, endpoint, std::move(tlvs), confirmation, nextSetMessageId(), 1, now(), std::move(completion)};
    if (!service_->sendManagerSet(*node, endpoint, pending.tlvs, confirmation, pending.messageId)) return false;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        pendingSets_.push_back(std::move(pending));
    }
    // Its retransmission is a time the tick has yet to plan for.
    ks::tickwake::request();
    return true;
}

void ProtocolManager::tickPendingSets() {
    const std::int64_t t = now();
    std::vector<PendingSet> failed;
    std::vector<PendingSet> resend;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        for (auto it = pendingSets_.begin(); it != pendingSets_.end();) {
            if (t - it->lastSentAt < SET_RETRANSMIT_INTERVAL_US) {
                ++it;
            } else if (it->sendCount >= MAX_SET_SENDS) {
                failed.push_back(std::move(*it));
                it = pendingSets_.erase(it);
            } else {
                it->messageId = nextSetMessageId();
                it->lastSentAt = t;
                ++it->sendCount;
                resend.push_back(PendingSet{it->tuid, it->endpoint, it->tlvs, it->confirmation, it->messageId,
                                            it->sendCount, t, nullptr});
                ++it;
            }
        }
    }
    for (const PendingSet& p : resend) {
        const auto node = service_ ? service_->manager().findDiscoveredNode(p.tuid) : std::nullopt;
        if (!node || !service_->sendManagerSet(*node, p.endpoint, p.tlvs, p.confirmation, p.messageId))
            NXLogging::logPlain(NXLogging::LogLevel::warning, "SigNet: failed to retransmit pending SET to " +
                                                                  tuid_to_hex(p.tuid) + " endpoint " +
                                                                  std::to_string(p.endpoint));
    }
    for (PendingSet& p : failed) {
        if (p.completion) p.completion(false, "Sig-Net SET was not confirmed after five retransmissions", {});
    }
}

void ProtocolManager::handleSetReply(const DiscoveredNode& node, std::uint16_t messageId,
                                     std::span<const ParsedTlv> tlvs) {
    std::optional<PendingSet> confirmed;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        const auto it = std::find_if(pendingSets_.begin(), pendingSets_.end(), [&](const PendingSet& p) {
            return p.tuid == node.tuid && p.endpoint == node.endpoint && p.messageId == messageId;
        });
        if (it == pendingSets_.end()) return;
        confirmed = std::move(*it);
        pendingSets_.erase(it);
    }
    // What the node reports for the TIDs it was given: its values after the SET.
    std::vector<ManagerCommandTlv> reported;
    for (const ParsedTlv& tlv : tlvs) {
        const bool written = std::any_of(confirmed->tlvs.begin(), confirmed->tlvs.end(),
                                         [&](const ManagerCommandTlv& w) { return w.type == tlv.type; });
        if (written) reported.push_back(ManagerCommandTlv{tlv.type, std::vector<std::uint8_t>(tlv.value.begin(), tlv.value.end())});
    }
    std::optional<IPv4> address;
    bool staticMode = false;
    for (const ManagerCommandTlv& tlv : confirmed->tlvs) {
        if (tlv.type == TID_NW_IPV4_ADDRESS) address = parse_tid_nw_ipv4_address(tlv.value);
        if (tlv.type == TID_NW_IPV4_MODE) staticMode = parse_tid_nw_ipv4_mode(tlv.value) == std::uint8_t{0};
    }
    // A written value the reply left out counts as held (the node confirmed the SET): the node table, and
    // the device the views read, take it before the completion. Network values are left to the reply and
    // the verification polls.
    std::vector<ManagerCommandTlv> assumed;
    for (const ManagerCommandTlv& tlv : confirmed->tlvs) {
        const bool network = (tlv.type & 0xFF00) == (TID_NW_IPV4_MODE & 0xFF00);
        const bool inReply = std::any_of(reported.begin(), reported.end(),
                                         [&](const ManagerCommandTlv& r) { return r.type == tlv.type; });
        if (!network && !inReply) assumed.push_back(tlv);
    }
    if (service_ && !assumed.empty()) service_->manager().applyConfirmedValues(node, assumed);
    if (staticMode && address) {
        DiscoveredNode moved = node;
        moved.sourceIp = *address;
        if (!service_ || !service_->sendTargetedConfigPoll(moved, nextSetMessageId())) {
            if (confirmed->completion)
                confirmed->completion(false, "Sig-Net SET was confirmed, but the new IPv4 address could not be verified",
                                      {});
            return;
        }
        std::erase_if(verifications_, [&](const Ipv4Verification& v) { return v.node.tuid == node.tuid; });
        verifications_.push_back(Ipv4Verification{moved, 1, now(), std::nullopt});
    }
    if (confirmed->completion)
        confirmed->completion(true,
                              staticMode ? "Sig-Net SET confirmed and IPv4 verification started" : "Sig-Net SET confirmed",
                              reported);
}

void ProtocolManager::tickIpv4Verifications() {
    if (!service_) return;
    const std::int64_t t = now();
    std::erase_if(verifications_, [&](Ipv4Verification& v) {
        const auto known = service_->manager().findDiscoveredNode(v.node.tuid);
        // The node answering from its new address holds it now, but it may have answered a broadcast poll:
        // it keeps the change only once a poll for it alone reached it there. A poll sent before the
        // address existed waits for address resolution and arrives after later packets of ours, so the
        // node refuses it as a replay. One last poll, an interval after the node answered from there
        // (resolution done), ends the verification.
        if (known && known->sourceIp == v.node.sourceIp && !v.answeredAt) v.answeredAt = t;
        if (v.answeredAt) {
            if (t - *v.answeredAt < IPV4_VERIFICATION_INTERVAL_US) return false;
            service_->sendTargetedConfigPoll(v.node, nextSetMessageId());
            return true;
        }
        if (t - v.lastPollAt < IPV4_VERIFICATION_INTERVAL_US) return false;
        if (v.polls >= MAX_IPV4_VERIFICATION_POLLS) return true;
        ++v.polls;
        v.lastPollAt = t;
        service_->sendTargetedConfigPoll(v.node, nextSetMessageId());
        return false;
    });
}

void ProtocolManager::cancelPendingSets(const std::string& message) {
    std::vector<PendingSet> cancelled;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        cancelled.swap(pendingSets_);
    }
    for (PendingSet& p : cancelled) {
        if (p.completion) p.completion(false, message, {});
    }
}

}  // namespace signet
