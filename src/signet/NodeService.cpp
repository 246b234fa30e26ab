/*
 * Runs a node's network side: incoming Poll and Manager packets go through NodeReceiverBinding to
 * the receiver, and the replies are sent at spaced times. With a time interface, datagrams wait in
 * a scheduler, and lastReplySlot_ keeps later ones from being timed before earlier ones; without
 * one they are sent at once. The level path merges incoming level packets, passes them to a
 * handler and mirrors their state in the endpoint status. bind() comes first because it stores the
 * link and installs the callbacks; after that tick() has to run repeatedly, and nextTickDue()
 * tells when it next has work.
 */
#include "signet/NodeService.h"

#include <algorithm>

#include "foundation/EarliestDue.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXUdpSocket.h"
#include "signet/Crypto.h"
#include "signet/Multicast.h"
#include "signet/Tid.h"

namespace signet {

// ---------------------------------------------------------------------------------------------------------
// NodeReceiverBinding

NodeReceiverBinding::NodeReceiverBinding(NodeReceiver& receiver_, Dispatcher* dispatcher_, const Key32& pollKey_,
                                         const Key32& managerKey_, const Key32& replyKey_)
    : receiver(&receiver_), pollKey(pollKey_), managerKey(managerKey_), replyKey(replyKey_), dispatcher(dispatcher_) {}

// The subscription goes first because its callback captures this binding and reads the keys;
// wiping them while packets could still arrive would let handle() run on cleared keys.
NodeReceiverBinding::~NodeReceiverBinding() {
    subscription.reset();
    wipeKeys();
}

// Clears the binding's own three copies. NodeService holds a separate copy of the reply key and
// wipes that one itself.
void NodeReceiverBinding::wipeKeys() {
    secure_wipe(pollKey);
    secure_wipe(managerKey);
    secure_wipe(replyKey);
}

// Takes effect once: a second call, or a binding without a dispatcher, changes nothing, so the
// endpoint cannot be moved by binding again. The endpoint is stored before subscribing because
// handle() compares incoming Manager packets with it.
void NodeReceiverBinding::bind(std::uint16_t endpoint_) {
    if (bound || !dispatcher) return;
    endpoint = endpoint_;
    subscription = dispatcher->subscribe({UriClass::Poll, UriClass::Manager},
                                         [this](const DispatchContext& context) { handle(context); });
    bound = true;
}

// Poll packets can yield several replies, which are passed on as one batch; an empty batch is not
// reported, so the poll callback may rely on at least one element. Manager packets give at most
// one result, after the endpoint filter below.
void NodeReceiverBinding::handle(const DispatchContext& context) {
    const ConnectionInfo& connection = context.connection;
    if (context.uri.uri_class == UriClass::Poll) {
        const auto results = receiver->handlePollPackets(context.datagram, pollKey, replyKey, connection.sourceIp,
                                                         connection.destinationIp, connection.hasDestinationIp);
        if (!results.empty() && onPollReplies) onPollReplies(results, connection);
        return;
    }
    if (context.uri.uri_class != UriClass::Manager || !context.uri.endpoint_address) return;
    const std::uint16_t target = context.uri.endpoint_address->endpoint;
    // Endpoint 0 (root), 0xFFFF (everything) and the bound endpoint pass. A node bound to endpoint
    // 3 takes packets for 0, 3 and 0xFFFF and drops one for 4 before any key is used on it.
    if (target != 0 && target != 0xFFFF && target != endpoint) return;
    auto result = receiver->handleManagerPacket(context.datagram, managerKey, replyKey, target, connection.sourceIp);
    // Offboarding is tested before the result, so a packet that offboards the node never reaches
    // onQueryResult. The flag is cleared so that it acts once, and the keys are gone before the
    // callback starts the offboarded behaviour.
    if (receiver->offboardRequested) {
        receiver->offboardRequested = false;
        wipeKeys();
        if (onOffboarded) onOffboarded();
        return;
    }
    if (result && onQueryResult) onQueryResult(std::move(*result));
}

// ---------------------------------------------------------------------------------------------------------
// NodeService

NodeService::NodeService(NodeReceiver& receiver, Dispatcher& dispatcher, const Key32& pollKey,
                         const Key32& managerKey, const Key32& replyKey, const NXSystemTimeInterface* time)
    : receiver_(&receiver),
      socket_(dispatcher.socket),
      sender_(dispatcher.socket),
      binding_(receiver, &dispatcher, pollKey, managerKey, replyKey),
      levels_(time),
      dispatcher_(&dispatcher),
      replyKey_(replyKey),
      time_(time),
      random_(std::random_device{}()) {
    // The scheduler exists only when a time interface was given. The send paths test scheduler_
    // for this and send directly when it is null.
    if (time_) scheduler_ = std::make_unique<Scheduler>(*time_);
}

// Both subscriptions and the receiver's security-event callback capture this object. The receiver
// is only pointed to, not owned, so a callback left in it would keep a dangling pointer once the
// service is gone.
NodeService::~NodeService() {
    levelSubscription_.reset();
    binding_.subscription.reset();
    if (receiver_->sendSecurityEvent) receiver_->sendSecurityEvent = nullptr;
    secure_wipe(replyKey_);
}

// Falls back to the current system clock when no time interface was given, so intervals such as
// the beacon spacing still work without a scheduler. The value is monotonic microseconds, fit for
// differences but not for calendar time.
std::int64_t NodeService::now() const {
    const NXSystemTimeInterface& clock = time_ ? *time_ : NXSystemTimeInterface::current();
    return clock.getMonotonicTimeInMicroseconds();
}

void NodeService::join(IPv4 group) {
    if (socket_) socket_->subscribeMulticast(group, link_);
}

void NodeService::leave(IPv4 group) {
    if (socket_) socket_->unsubscribeMulticast(group, link_);
}

// The link is stored first because join(), leave() and the send calls read link_. The callbacks
// are installed before binding_.bind() subscribes, so that no packet can arrive while they are
// still empty.
void NodeService::bind(std::uint16_t endpoint, NXNetworkLinkInterface* link) {
    link_ = link;
    join(POLL_MULTICAST_IP);
    join(MANAGER_MULTICAST_IP);

    binding_.onPollReplies = [this](std::span<const NodePollHandlingResult> results, const ConnectionInfo&) {
        handlePollReplies(results);
    };
    binding_.onQueryResult = [this](NodeQueryHandlingResult result) { scheduleQueryReplies(std::move(result)); };
    binding_.onOffboarded = [this] { handleOffboarded(); };
    receiver_->sendSecurityEvent = [this](const BuiltPacket& packet, const SecurityEventInfo&) { sendInTurn(packet); };

    // configureLevelReception() may already have made this subscription; the check keeps level
    // packets from being handled twice.
    if (levelSubscription_.empty()) {
        levelSubscription_ = dispatcher_->subscribe({UriClass::Level, UriClass::Sync}, [this](const DispatchContext& c) {
            levels_.handlePacket(c, std::chrono::microseconds(now()));
        });
    }
    binding_.bind(endpoint);
    refreshLevelSubscription();
    // Starts the lost-mode clock at binding, so a node that never hears a poll also reports itself
    // lost after NODE_LOST_AFTER_US.
    if (time_) lastPollTime_ = now();
}

// Runs for each poll that produced replies. Such a poll restarts the lost-mode clock and ends any
// lost repetition, and stops the rollback timer once the receiver no longer holds a pending
// network change.
void NodeService::handlePollReplies(std::span<const NodePollHandlingResult> results) {
    if (!receiver_->pendingNetworkConfiguration) networkAppliedTime_ = 0;  // confirmed (or never pending)
    if (time_) {
        lastPollTime_ = now();
        lastLostTime_ = 0;
    }
    const PollRequestInfo& poll = results.front().request;
    // A poll whose TUID range holds a single value addresses one node, so its reply needs no
    // random delay. A wider range may be answered by many nodes at once, and theirs are spread
    // out.
    schedulePollReplies(results, poll.tuid_low == poll.tuid_high);
}

// Draws a delay from 0 to NODE_REPLY_SPREAD_US, both ends included.
std::int64_t NodeService::replyDelay() {
    std::uniform_int_distribution<std::int64_t> spread(0, NODE_REPLY_SPREAD_US);
    return spread(random_);
}

// Queues one datagram per slot, in the order of the results. The results must not be empty, since
// the last slot is computed from size() - 1.
void NodeService::schedulePollReplies(std::span<const NodePollHandlingResult> results, bool addressedToThisNode) {
    if (!scheduler_) {
        for (const NodePollHandlingResult& result : results) sender_.sendPollReply(result, link_);
        return;
    }
    // The batch is dropped as a whole when it would pass the cap, so a split reply is never queued
    // in part.
    if (scheduler_->pendingCount() + results.size() > NODE_MAX_PENDING_REPLY_DATAGRAMS) return;
    const std::int64_t delay = addressedToThisNode ? 0 : replyDelay();
    // Starts no earlier than the last slot already given out. With now() at 1000, a delay of 200
    // and lastReplySlot_ at 1500, the start is 1500 and not 1200, which keeps these replies behind
    // the queued ones.
    const std::int64_t start = std::max(now() + delay, lastReplySlot_);
    for (std::size_t i = 0; i < results.size(); ++i) {
        scheduler_->addTaskAt(start + static_cast<std::int64_t>(i) * NODE_REPLY_SLOT_US,
                              [this, result = results[i]] { sender_.sendPollReply(result, link_); });
    }
    // Three results starting at T are timed T, T + slot and T + 2 * slot, and the last of these is
    // remembered for whatever is queued next.
    lastReplySlot_ = start + static_cast<std::int64_t>(results.size() - 1) * NODE_REPLY_SLOT_US;
    // Sends what is already due, so an undelayed reply need not wait for the next tick().
    scheduler_->checkAndRun();
}

// Sends every datagram of a Manager reply and then runs completeQueryReply() exactly once, with
// allSent telling whether all of them went out. Configuration changes and reboots hang on that
// flag, so every path here, including the refused ones, has to end in the completion.
void NodeService::scheduleQueryReplies(NodeQueryHandlingResult result) {
    const std::size_t count = result.datagramCount();
    if (!scheduler_) {
        QueryReplyState state{std::move(result), true, 0};
        state.allSent = sender_.sendNodePacket(state.result.packet, link_);
        for (const BuiltPacket& packet : state.result.morePackets) {
            // The send stands on the left of && so that an earlier failure does not skip the
            // remaining datagrams.
            state.allSent = sender_.sendNodePacket(packet, link_) && state.allSent;
        }
        completeQueryReply(state);
        refreshLevelSubscription();
        return;
    }

    // Shared by all tasks of this reply, because they run separately and possibly after this
    // function returned. The remaining counter lets whichever finishes last do the completion.
    auto state = std::make_shared<QueryReplyState>(QueryReplyState{std::move(result), true, count});
    // Beyond the cap nothing is sent, but the reply is still completed as unsent. A requested
    // reboot is therefore not performed.
    if (scheduler_->pendingCount() + count > NODE_MAX_PENDING_REPLY_DATAGRAMS) {
        state->allSent = false;
        completeQueryReply(*state);
        refreshLevelSubscription();
        return;
    }
    const std::int64_t start = std::max(now(), lastReplySlot_);
    for (std::size_t i = 0; i < count; ++i) {
        const auto task = [this, state, i] {
            // Datagram 0 is the main packet and the others come from morePackets: with a count of
            // 3, the indices 0, 1 and 2 give packet, morePackets[0] and morePackets[1].
            const BuiltPacket& packet = i == 0 ? state->result.packet : state->result.morePackets[i - 1];
            state->allSent = sender_.sendNodePacket(packet, link_) && state->allSent;
            if (--state->remaining == 0) {
                completeQueryReply(*state);
                refreshLevelSubscription();
            }
        };
        // A task id of 0 means the task was not queued. It is counted down here in its place, as
        // otherwise remaining would never reach 0 and the reply would never be completed.
        if (scheduler_->addTaskAt(start + static_cast<std::int64_t>(i) * NODE_REPLY_SLOT_US, task) == 0) {
            state->allSent = false;
            if (--state->remaining == 0) {
                completeQueryReply(*state);
                refreshLevelSubscription();
            }
        }
    }
    lastReplySlot_ = start + static_cast<std::int64_t>(count - 1) * NODE_REPLY_SLOT_US;
    scheduler_->checkAndRun();
}

// When the receiver reports true for a completed configuration change, the rollback clock starts
// here, after the reply, so the manager gets the full NODE_NETWORK_ROLLBACK_US to be heard again.
// The callers refresh the level subscription afterwards, so that it follows the endpoint data as
// the completion left it.
void NodeService::completeQueryReply(QueryReplyState& state) {
    if (state.result.config && receiver_->completeManagerReply(state.result, state.allSent)) networkAppliedTime_ = now();
    // A reboot is performed only once its acknowledgement went out.
    if (state.result.reboot && state.allSent) receiver_->performReboot(*state.result.reboot);
}

// Both refusals come before any state is changed, so a failed check leaves an earlier
// configuration working. Secure mode needs at least one key; in other modes the key list may be
// empty. The return value is that of the subscription refresh, so false can also mean that the
// universe could not be subscribed.
bool NodeService::configureLevelReception(const std::vector<Key32>& keys, const std::vector<std::string>& scopes,
                                          LevelHandler handler) {
    if (!handler) return false;
    if (receiver_->config.securityMode == SecurityMode::Secure && keys.empty()) return false;
    levelHandler_ = std::move(handler);
    levels_.onLevels = [this](std::uint16_t universe, Bytes bytes) { onMergedLevels(universe, bytes); };
    levels_.onUniverseLost = [this](std::uint16_t universe) { onUniverseLost(universe); };
    levels_.onSourceLimit = [this](IPv4 source) {
        receiver_->reportSecurityEvent(SECURITY_EVENT_TRACKER_FULL, source, replyKey_);
    };
    levels_.configure(receiver_->config.securityMode, keys, scopes);
    levelConfigured_ = true;
    if (levelSubscription_.empty()) {
        levelSubscription_ = dispatcher_->subscribe({UriClass::Level, UriClass::Sync}, [this](const DispatchContext& c) {
            levels_.handlePacket(c, std::chrono::microseconds(now()));
        });
    }
    return refreshLevelSubscription();
}

// Publishes only on a real change. onMergedLevels() calls this for every merged frame, and without
// the comparison each frame would cause a status packet.
void NodeService::setEndpointStatus(std::uint32_t status) {
    NodeEndpointData& ep = receiver_->endpointData;
    if (ep.status == status) return;
    ep.status = status;
    const std::uint16_t tids[] = {TID_EP_STATUS};
    publishState(tids, ep.endpoint);
}

// The handler gets every merged universe, but only the endpoint's own universe affects its status.
// The multiple-streams bit follows the current source count: set from two sources up, cleared
// below that.
void NodeService::onMergedLevels(std::uint16_t universe, Bytes bytes) {
    if (levelHandler_) levelHandler_(universe, bytes);
    const NodeEndpointData& ep = receiver_->endpointData;
    if (universe != ep.universe) return;
    std::uint32_t status = ep.status | EP_STATUS_ACTIVE | EP_STATUS_RECEIVING_LEVEL;
    if (levels_.sourceCount(universe) < 2) {
        status &= ~EP_STATUS_MULTIPLE_STREAMS;
    } else {
        status |= EP_STATUS_MULTIPLE_STREAMS;
    }
    setEndpointStatus(status);
}

// Applies the endpoint's failover mode to the output and then clears the three reception bits.
// Without a failover mode or a handler only the status changes.
void NodeService::onUniverseLost(std::uint16_t universe) {
    const NodeEndpointData& ep = receiver_->endpointData;
    if (universe != ep.universe) return;
    if (ep.failoverMode && levelHandler_) {
        static const std::array<std::uint8_t, 512> blackout{};
        static const auto full = [] {
            std::array<std::uint8_t, 512> bytes;
            bytes.fill(0xFF);
            return bytes;
        }();
        // Mode 1 hands over 512 zero bytes, mode 2 hands over 512 bytes of 0xFF, and mode 4 an
        // empty span, which the handler must be ready to receive.
        switch (*ep.failoverMode) {
            case 1: levelHandler_(universe, Bytes{blackout.data(), blackout.size()}); break;
            case 2: levelHandler_(universe, Bytes{full.data(), full.size()}); break;
            case 4: levelHandler_(universe, Bytes{}); break;
            default: break;  // 0 hold last, 3 scene: the output stays as it is
        }
    }
    constexpr std::uint32_t bits = EP_STATUS_ACTIVE | EP_STATUS_RECEIVING_LEVEL | EP_STATUS_MULTIPLE_STREAMS;
    if (receiver_->endpointData.status & bits) setEndpointStatus(receiver_->endpointData.status & ~bits);
}

// Brings the joined groups and the merger's subscription in line with the current endpoint data;
// it can be called at any time and does nothing when they already match. True means the wanted
// state was reached, including "nothing subscribed"; false means that the universe has no group or
// the merger refused it.
bool NodeService::refreshLevelSubscription() {
    const NodeEndpointData& ep = receiver_->endpointData;
    const bool wanted = levelConfigured_ && receiver_->config.securityMode != SecurityMode::Offboarded &&
                        (ep.direction & 0x01) && (!ep.protocol || *ep.protocol == 0) && ep.universe >= UNIVERSE_MIN &&
                        ep.universe <= UNIVERSE_MAX;
    std::optional<IPv4> group;
    // A non-zero override address replaces the group derived from the universe number.
    if (ep.multOverride && ep.multOverride->value != 0) {
        group = *ep.multOverride;
    } else {
        group = universe_to_multicast_ip(ep.universe);
    }

    constexpr std::uint32_t bits = EP_STATUS_ACTIVE | EP_STATUS_RECEIVING_LEVEL | EP_STATUS_MULTIPLE_STREAMS;
    // With reception off, no further merge or loss event needs to come to clear these bits, so
    // they are cleared here.
    if (!wanted && (ep.status & bits)) setEndpointStatus(ep.status & ~bits);

    if (wanted && !syncJoined_) {
        join(SYNC_MULTICAST_IP);
        syncJoined_ = true;
    } else if (!wanted && syncJoined_) {
        leave(SYNC_MULTICAST_IP);
        syncJoined_ = false;
    }

    // The old universe is released before the new one is tried. Going from universe 5 to 7 leaves
    // the group of 5 and unsubscribes it first; if 7 then fails, nothing stays subscribed and a
    // later call tries again. A changed override for the same universe takes this path too.
    if (subscribedUniverse_) {
        if (wanted && *subscribedUniverse_ == ep.universe && subscribedGroup_ == group) return true;
        if (subscribedGroup_) leave(*subscribedGroup_);
        levels_.unsubscribe(*subscribedUniverse_);
        subscribedUniverse_.reset();
        subscribedGroup_.reset();
    }
    if (wanted) {
        if (!group || !levels_.subscribe(ep.universe)) return false;
        join(*group);
        subscribedUniverse_ = ep.universe;
        subscribedGroup_ = group;
    }
    return true;
}

// Returns true both for a packet sent or queued now and for a status change put off by the rate
// limit; false means that it was refused or failed. The limit is kept per endpoint and applies to
// the whole list as soon as it contains a status TID.
bool NodeService::publishState(std::span<const std::uint16_t> tids, std::uint16_t endpoint) {
    if (receiver_->config.securityMode == SecurityMode::Offboarded || !receiver_->canPublishState(tids, endpoint)) {
        return false;
    }
    const bool statusChange = std::any_of(tids.begin(), tids.end(), [](std::uint16_t tid) {
        return tid == TID_RT_STATUS || tid == TID_EP_STATUS;
    });
    if (statusChange) {
        const auto last = lastStatusPublish_.find(endpoint);
        if (last != lastStatusPublish_.end() && now() - last->second < NODE_STATUS_PUBLISH_INTERVAL_US) {
            // Only the TIDs are kept, not their values, and repeats are merged: a pending {A}
            // followed by {A, B} leaves {A, B} and causes one later packet. tick() sends it when
            // the interval has passed.
            auto& pending = pendingStatuses_[endpoint];
            pending.insert(pending.end(), tids.begin(), tids.end());
            std::sort(pending.begin(), pending.end());
            pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
            return true;
        }
    }
    return publishStateNow(tids, endpoint, statusChange);
}

bool NodeService::publishStateNow(std::span<const std::uint16_t> tids, std::uint16_t endpoint, bool statusChange) {
    auto packet = receiver_->buildProactiveStatePacket(tids, replyKey_, endpoint, nextStateMessageId_++);
    if (!packet) return false;
    const bool sent = sendInTurn(std::move(*packet));
    // A failed send does not start the interval, so the next attempt is not held back by a packet
    // that never left.
    if (statusChange && sent) lastStatusPublish_[endpoint] = now();
    return sent;
}

// An entry is erased only after its packet was accepted; after a failure it stays and is tried
// again on a later tick.
std::size_t NodeService::publishPendingStatuses() {
    std::size_t published = 0;
    const std::int64_t current = now();
    for (auto it = pendingStatuses_.begin(); it != pendingStatuses_.end();) {
        const auto last = lastStatusPublish_.find(it->first);
        if (last != lastStatusPublish_.end() && current - last->second < NODE_STATUS_PUBLISH_INTERVAL_US) {
            ++it;
            continue;
        }
        const std::vector<std::uint16_t> tids = it->second;
        if (publishStateNow(tids, it->first, true)) {
            ++published;
            it = pendingStatuses_.erase(it);
        } else {
            ++it;
        }
    }
    return published;
}

// The result tells that the announce was sent, or with a scheduler only that it was queued. The
// random delay keeps nodes that start together from announcing at the same moment.
bool NodeService::scheduleAnnounce(const NodeResponder::AnnounceRequest& request, NXNetworkLinkInterface* link) {
    const auto packet = responder_.buildAnnouncePacket(request, replyKey_);
    if (!packet) return false;
    if (!scheduler_) return sender_.sendNodePacket(*packet, link);
    // The announce took its sequence number now: it keeps its place among the replies, so that a reply
    // numbered after it never leaves first (a manager refuses the late, lower number as a replay).
    const std::int64_t due = std::max(now() + replyDelay(), lastReplySlot_);
    lastReplySlot_ = due;
    return scheduler_->addTaskAt(due, [this, packet = *packet, link] { sender_.sendNodePacket(packet, link); }) != 0;
}

// Builds the announce from the receiver's current configuration and root data. The sequence number
// is taken first, and without one nothing is sent and no message id is used up.
bool NodeService::scheduleAnnounce(NXNetworkLinkInterface* link) {
    NodeResponder::AnnounceRequest request;
    const auto sequence = receiver_->nextSequenceNumber();
    if (!sequence) return false;
    request.config = receiver_->config;
    request.config.sequenceNumber = *sequence;
    request.protocolVersion = receiver_->root.protocolVersion;
    request.roleCapability = receiver_->root.roleCapability;
    request.multOverride = receiver_->root.multOverride;
    request.otwCapability = receiver_->root.otwCapability;
    request.messageId = nextMessageId_++;
    return scheduleAnnounce(request, link);
}

// Returns the node to its former network settings when no poll confirmed the new ones in time.
// True means the rollback happened and its notice was sent or queued; a false result can still
// follow a completed rollback whose notice failed.
bool NodeService::checkNetworkRollback() {
    if (!receiver_->pendingNetworkConfiguration || networkAppliedTime_ == 0) return false;
    if (now() - networkAppliedTime_ < NODE_NETWORK_ROLLBACK_US) return false;
    auto notice = receiver_->rollbackNetworkConfiguration(replyKey_, nextMessageId_++);
    if (receiver_->pendingNetworkConfiguration) {
        // The old configuration could not be applied: the change stays pending (and refuses other
        // network changes) until a later attempt gets the node back to it.
        networkAppliedTime_ = now() - NODE_NETWORK_ROLLBACK_US + NODE_NETWORK_ROLLBACK_RETRY_US;
        // The applied time was moved into the past so that the check at the top passes again
        // NODE_NETWORK_ROLLBACK_RETRY_US from now, not after a full rollback period.
        return false;
    }
    networkAppliedTime_ = 0;
    refreshLevelSubscription();
    return notice && sendInTurn(std::move(*notice));
}

// A lastPollTime_ of 0 switches the watch off, as after offboarding. The first packet goes out
// NODE_LOST_AFTER_US after the last poll, further ones every NODE_LOST_REPEAT_US until a poll
// resets both times.
bool NodeService::checkLostMode() {
    if (!time_ || lastPollTime_ == 0) return false;
    const std::int64_t current = now();
    if (current - lastPollTime_ < NODE_LOST_AFTER_US) return false;
    if (lastLostTime_ != 0 && current - lastLostTime_ < NODE_LOST_REPEAT_US) return false;
    // Noted before the packet is built, so a failed attempt also waits for the repeat interval and
    // is not retried on every tick.
    lastLostTime_ = current;
    auto packet = receiver_->buildLostPacket(replyKey_, nextMessageId_++);
    return packet && sendInTurn(std::move(*packet), true);
}

// Only offboarded requests pass. The time is stored after a successful send, so a failed beacon is
// retried on the next tick; the beacon goes straight to the sender and takes no reply slot.
bool NodeService::sendBeacon(const NodeResponder::LifecycleRequest& request, NXNetworkLinkInterface* link) {
    if (request.lost || request.config.securityMode != SecurityMode::Offboarded) return false;
    const std::int64_t current = now();
    if (lastBeaconTime_ && current - *lastBeaconTime_ < NODE_BEACON_INTERVAL_US) return false;
    const auto packet = responder_.buildLifecyclePacket(request, replyKey_);
    if (!packet || !sender_.sendNodeBeacon(*packet, link)) return false;
    lastBeaconTime_ = current;
    return true;
}

// The request is kept even when this first beacon fails, and tick() goes on sending from it.
// Clearing the last time lets the new request go out at once, whatever was sent before.
bool NodeService::startBeaconing(const NodeResponder::LifecycleRequest& request, NXNetworkLinkInterface* link) {
    if (request.lost || request.config.securityMode != SecurityMode::Offboarded) return false;
    beaconRequest_ = request;
    beaconLink_ = link;
    lastBeaconTime_.reset();
    return sendBeacon(*beaconRequest_, beaconLink_);
}

// Ends all managed activity before beaconing starts: timers at 0 stop the lost and rollback
// checks, and pending statuses are dropped. Clearing levelConfigured_ makes the refresh leave the
// level and sync groups.
void NodeService::handleOffboarded() {
    secure_wipe(replyKey_);
    lastPollTime_ = 0;
    lastLostTime_ = 0;
    networkAppliedTime_ = 0;
    lastStatusPublish_.clear();
    pendingStatuses_.clear();
    levels_.configure(SecurityMode::Secure, {}, {});
    levelConfigured_ = false;
    refreshLevelSubscription();

    NodeResponder::LifecycleRequest request;
    request.config = receiver_->config;
    request.deviceLabel = receiver_->root.deviceLabel;
    request.protocolVersion = receiver_->root.protocolVersion;
    request.roleCapability = receiver_->root.roleCapability;
    request.multOverride = receiver_->root.multOverride;
    request.otwCapability = receiver_->root.otwCapability;
    request.messageId = nextMessageId_++;
    request.lost = false;
    if (receiver_->config.securityMode != SecurityMode::Offboarded) return;
    beaconRequest_ = request;
    beaconLink_ = link_;
    lastBeaconTime_.reset();
    sendBeacon(*beaconRequest_, beaconLink_);
}

// Replies already due run first, so later packets of the same tick find the queue as short as
// possible. The result counts what was done, and 0 means that nothing was due or that nothing
// succeeded.
std::size_t NodeService::tick() {
    std::size_t actions = 0;
    if (scheduler_) actions += scheduler_->checkAndRun();
    actions += levels_.tick(std::chrono::microseconds(now()));
    if (checkNetworkRollback()) ++actions;
    if (checkLostMode()) ++actions;
    if (beaconRequest_ && sendBeacon(*beaconRequest_, beaconLink_)) ++actions;
    actions += publishPendingStatuses();
    return actions;
}

// Repeats the conditions of the checks in tick() and returns the earliest of their times. A new
// timed check in tick() needs an entry here too, or a caller that sleeps until this time will run
// it late.
std::optional<std::int64_t> NodeService::nextTickDue() const {
    EarliestDue<std::int64_t> due;
    if (scheduler_) due.take(scheduler_->nextDueTime());
    // Rounded up, because a time rounded down would wake the caller before the work is due: 1500
    // ns becomes 2 µs, not 1 µs.
    if (const auto levels = levels_.nextDue()) due.take(std::chrono::ceil<std::chrono::microseconds>(*levels).count());
    if (receiver_->pendingNetworkConfiguration && networkAppliedTime_ != 0)
        due.take(networkAppliedTime_ + NODE_NETWORK_ROLLBACK_US);
    if (time_ && lastPollTime_ != 0) {
        std::int64_t lost = lastPollTime_ + NODE_LOST_AFTER_US;
        // Both waits in checkLostMode() must have passed, so the later one counts.
        if (lastLostTime_ != 0) lost = std::max(lost, lastLostTime_ + NODE_LOST_REPEAT_US);
        due.take(lost);
    }
    if (beaconRequest_ && !beaconRequest_->lost && beaconRequest_->config.securityMode == SecurityMode::Offboarded)
        due.take(lastBeaconTime_ ? *lastBeaconTime_ + NODE_BEACON_INTERVAL_US : now());
    for (const auto& [endpoint, tids] : pendingStatuses_) {
        const auto last = lastStatusPublish_.find(endpoint);
        due.take(last != lastStatusPublish_.end() ? last->second + NODE_STATUS_PUBLISH_INTERVAL_US : now());
    }
    return due.get();
}

bool NodeService::sendRdmResponse(Bytes response, std::uint16_t messageId) {
    auto packet = receiver_->buildRdmResponsePacket(response, replyKey_, messageId);
    return packet && sendInTurn(std::move(*packet));
}

bool NodeService::sendRdmFlowControl(std::uint16_t messageId) {
    auto packet = receiver_->buildRdmFlowControlPacket(replyKey_, messageId);
    return packet && sendInTurn(std::move(*packet));
}

// With an empty queue the packet is sent at once and the result is that of the send. Otherwise it
// is queued no earlier than the last slot, and true only means that it was queued. The lost flag
// picks the send operation, because each accepts only its own URI class.
bool NodeService::sendInTurn(BuiltPacket packet, bool lost) {
    // A manager refuses a number lower than one it already took from the same sender as a replay: the
    // packet never overtakes a reply that took its number first. Beyond the reply cap: these packets
    // are few by themselves (one security event per code and second, one status per second).
    if (!scheduler_ || scheduler_->pendingCount() == 0) {
        return lost ? sender_.sendNodeLost(packet, link_) : sender_.sendNodePacket(packet, link_);
    }
    const std::int64_t due = std::max(now(), lastReplySlot_);
    lastReplySlot_ = due;
    return scheduler_->addTaskAt(due, [this, packet = std::move(packet), lost] {
        if (lost) {
            sender_.sendNodeLost(packet, link_);
        } else {
            sender_.sendNodePacket(packet, link_);
        }
    }) != 0;
}

}  // namespace signet
