// ProtocolManager: RDM routing. Endpoint states and flow-control budgets, UID routes from each endpoint's
// TOD, the queue of commands from command threads, and the flow-control and TOD refresh queries.
#include "signet/manager/ProtocolManager.h"

#include <algorithm>

#include "foundation/NXLogging.h"
#include "foundation/RdmUid.h"
#include "foundation/TickWake.h"
#include "signet/RdmFrame.h"
#include "signet/Tid.h"
#include "signet/Uri.h"

namespace signet {
namespace {

constexpr std::uint8_t ENDPOINT_DIRECTION_RDM = 4;
constexpr std::uint32_t CAPABILITY_RDM = 4 | 8;  // consumes or supplies RDM

// Takes an endpoint's report of its RDM queue. The node counted what had reached it when it wrote the
// report; commands still on their way (or read after it) are not in it, so the budget is at most the
// places that the commands not answered yet leave free.
void take_flow_control(ProtocolManager::RdmEndpointState& state, std::uint8_t capacity, std::uint8_t available,
                       std::int64_t now) {
    // Entries past their limit go first, so a command whose answer got lost stops holding a place.
    // With capacity 8 and 3 commands still unanswered, free is 5: a report of 6 available gives a
    // budget of 5, a report of 2 gives 2. More unanswered commands than capacity give 0 rather
    // than an unsigned wrap.
    std::erase_if(state.unanswered, [&](const auto& entry) { return entry.second <= now; });
    const std::size_t free = capacity > state.unanswered.size() ? capacity - state.unanswered.size() : 0;
    state.fifoCapacity = capacity;
    state.fifoAvailable = static_cast<std::uint8_t>(std::min<std::size_t>(available, free));
    // The refresh delay restarts only when the unanswered commands, not the node, bring the budget
    // to 0. When the node itself reports 0, the earlier time stands, which is that of the last
    // place taken or of the last refresh query, so tickFifoRefresh keeps its pace.
    if (state.fifoAvailable == 0 && available != 0) state.fifoExhaustedAt = now;
    state.flowControlKnown = true;
}

// The direction must have been reported and have the RDM bit, while either capability bit is
// enough: direction 4 with capability 8 passes, direction 3 does not. The root endpoint 0 never
// qualifies.
bool carries_rdm(const DiscoveredNode& node) {
    return node.endpoint != 0 && node.hasDirection && (node.direction & ENDPOINT_DIRECTION_RDM) != 0 &&
           (node.endpointCapability & CAPABILITY_RDM) != 0;
}

}  // namespace

// The three maps are emptied under one lock, so no command thread finds a route whose endpoint
// state is gone. The command queue is not touched: what waits there finds no route and stays until
// a route returns or its deadline passes.
void ProtocolManager::clearRouting() {
    const std::lock_guard lock(routingMutex_);
    todRefreshTimes_.clear();
    endpointStates_.clear();
    uidRoutes_.clear();
}

// Removes a route only while it still points at this endpoint, so a UID that another endpoint has
// reported since keeps its newer route. It reads state.tod and leaves it as it is; a caller that
// replaces the list must clear it afterwards.
void ProtocolManager::dropRoutesTo(RdmEndpointState& state) {
    const EndpointKey key{state.tuid, state.endpoint};
    for (const RdmUidBytes& uid : state.tod) {
        const auto route = uidRoutes_.find(uid);
        if (route != uidRoutes_.end() && route->second == key) uidRoutes_.erase(route);
    }
}

void ProtocolManager::updateEndpointState(const DiscoveryUpdate& update) {
    const DiscoveredNode& node = update.node;
    const std::lock_guard lock(routingMutex_);
    if (update.kind == DiscoveryUpdateKind::Lost || update.kind == DiscoveryUpdateKind::TimedOut) {
        // Every UID these endpoints reported loses its route, wherever it points now.
        for (auto it = endpointStates_.begin(); it != endpointStates_.end();) {
            if (it->first.first != node.tuid) {
                ++it;
                continue;
            }
            for (const RdmUidBytes& uid : it->second.tod) uidRoutes_.erase(uid);
            it = endpointStates_.erase(it);
        }
        // The TOD refresh times of the node are erased by sendFollowUpQueries for the same two
        // kinds of update, and tickTodRefresh drops entries whose endpoint state is gone.
        return;
    }
    if (node.endpoint == 0) return;
    const EndpointKey key{node.tuid, node.endpoint};
    auto it = endpointStates_.find(key);
    if (it == endpointStates_.end()) {
        // At the cap a new endpoint is ignored and so gets no routes, while endpoints already in
        // the table are still updated.
        if (endpointStates_.size() >= MAX_ENDPOINT_STATES) return;
        it = endpointStates_.emplace(key, RdmEndpointState{}).first;
    }
    RdmEndpointState& state = it->second;
    state.tuid = node.tuid;
    state.endpoint = node.endpoint;
    state.scope = node.replyScope;
    state.keySetId = node.keySetId;
    // An update without a direction leaves the last known RDM setting in force.
    if (node.hasDirection) state.rdmEnabled = (node.direction & ENDPOINT_DIRECTION_RDM) != 0;
    // The merged node keeps an old report; taking it again would refill a budget the commands sent since
    // have used.
    if (update.rdmFlowControlReported) take_flow_control(state, node.rdmFifoCapacity, node.rdmFifoAvailable, now());
    // Forgetting the refresh time matters as much as dropping the routes: sendTodQueryIfDue skips
    // endpoints that have one, so without the erase the list would not be asked for at once when
    // RDM is switched on again.
    if (!state.rdmEnabled) {
        dropRoutesTo(state);
        todRefreshTimes_.erase(key);
    }
}

// Asks for an endpoint's TOD on first sight and again when the node's change count moves; the
// periodic repeats come from tickTodRefresh. The time is stored only after a successful send, so a
// failed first query is tried again at the next discovery update.
void ProtocolManager::sendTodQueryIfDue(const DiscoveryUpdate& update) {
    const DiscoveredNode& node = update.node;
    if (!service_ || !carries_rdm(node)) return;
    const EndpointKey key{node.tuid, node.endpoint};
    {
        const std::lock_guard lock(routingMutex_);
        if (todRefreshTimes_.contains(key) && !update.changeCountChanged) return;
    }
    // Sent without the routing lock: a send can block, and command threads read budgets under it.
    if (!service_->sendTodQuery(node.tuid, node.endpoint, node.replyScope, node.keySetId, TOD_QUERY_MESSAGE_ID)) return;
    const std::lock_guard lock(routingMutex_);
    todRefreshTimes_[key] = now();
}

// Takes a place in the endpoint's budget, sends, and gives the place back if the send fails. The
// scope and key set are copied out under the lock because the state may change once it is
// released.
bool ProtocolManager::sendRdmCommand(const RdmUidBytes& uid, Bytes rdm, std::uint16_t messageId) {
    if (!service_) return false;
    EndpointKey key;
    std::string scope, keySetId;
    std::uint8_t left = 0;
    {
        // The budget is taken under the lock and the command sent after it: a send can block, and
        // command threads read budgets under this lock.
        const std::lock_guard lock(routingMutex_);
        if (mode_ != ProtocolMode::Active) return false;
        const auto route = uidRoutes_.find(uid);
        if (route == uidRoutes_.end()) return false;
        const auto it = endpointStates_.find(route->second);
        if (it == endpointStates_.end()) return false;
        RdmEndpointState& state = it->second;
        if (!state.rdmEnabled || !state.flowControlKnown || state.fifoAvailable == 0) return false;
        key = route->second;
        scope = state.scope;
        keySetId = state.keySetId;
        const std::int64_t t = now();
        // The command counts as unanswered before it is sent, so a queue report handled from here
        // on already allows for it. handleRdmResponseUpdate removes the entry by the same message
        // id; otherwise it stops counting five seconds after t.
        state.unanswered[messageId] = t + RDM_UNANSWERED_LIMIT_US;
        // Using the last place starts the delay after which tickFifoRefresh asks the node for its
        // queue again.
        if (--state.fifoAvailable == 0) state.fifoExhaustedAt = t;
        left = state.fifoAvailable;
    }
    if (service_->sendRdmCommand(key.first, key.second, rdm, scope, keySetId, messageId)) return true;
    // Not sent: the place goes back, unless a report of the node's queue replaced the budget meanwhile.
    const std::lock_guard lock(routingMutex_);
    if (const auto it = endpointStates_.find(key); it != endpointStates_.end()) {
        it->second.unanswered.erase(messageId);
        // With a budget of 3, left is 2: if the send fails and the budget is still 2 it returns to
        // 3, but if a report has set it to 5 meanwhile it stays 5. The capacity check keeps the
        // budget from growing past the node's queue.
        if (it->second.fifoAvailable == left && left < it->second.fifoCapacity) ++it->second.fifoAvailable;
    }
    return false;
}

bool ProtocolManager::queueRdmCommand(const RdmUidBytes& uid, Bytes rdm, std::uint16_t messageId,
                                      std::uint32_t timeoutMs) {
    // A time-out of 0 would give a deadline already reached at the next pass, so it is refused
    // here.
    if (timeoutMs == 0 || !is_valid_rdm_packet(rdm)) return false;
    {
        const std::lock_guard lock(routingMutex_);
        if (mode_ != ProtocolMode::Active) return false;
        const auto route = uidRoutes_.find(uid);
        if (route == uidRoutes_.end()) return false;
        const auto it = endpointStates_.find(route->second);
        // An exhausted budget is no reason to refuse: the command waits in the queue until a place
        // is free. The route may also vanish after this check, so sendRdmCommand looks everything
        // up again on the tick.
        if (it == endpointStates_.end() || !it->second.rdmEnabled || !it->second.flowControlKnown) return false;
    }
    // The bytes are copied because the command outlives this call. The time-out is widened before
    // the multiplication, as more than 4,294,967 ms times 1000 no longer fits in 32 bits; 2000 ms
    // gives a deadline 2,000,000 microseconds from now.
    PendingRdmCommand command{uid, std::vector<std::uint8_t>(rdm.begin(), rdm.end()), messageId,
                              now() + static_cast<std::int64_t>(timeoutMs) * 1000};
    {
        const std::lock_guard lock(queueMutex_);
        if (rdmQueue_.size() >= MAX_QUEUED_RDM_COMMANDS) return false;
        rdmQueue_.push_back(std::move(command));
    }
    // The tick sends it.
    ks::tickwake::request();
    return true;
}

// Empty means that the UID has no route or its endpoint has not reported its queue yet; 0 means
// that the queue is known and has no place left.
std::optional<std::uint8_t> ProtocolManager::rdmFifoAvailable(const RdmUidBytes& uid) const {
    const std::lock_guard lock(routingMutex_);
    const auto route = uidRoutes_.find(uid);
    if (route == uidRoutes_.end()) return std::nullopt;
    const auto it = endpointStates_.find(route->second);
    if (it == endpointStates_.end() || !it->second.flowControlKnown) return std::nullopt;
    return it->second.fifoAvailable;
}

std::size_t ProtocolManager::queuedRdmCommandCount() const {
    const std::lock_guard lock(queueMutex_);
    return rdmQueue_.size();
}

std::size_t ProtocolManager::uidRouteCount() const {
    const std::lock_guard lock(routingMutex_);
    return uidRoutes_.size();
}

std::optional<ProtocolManager::EndpointKey> ProtocolManager::routeOf(const RdmUidBytes& uid) const {
    const std::lock_guard lock(routingMutex_);
    const auto route = uidRoutes_.find(uid);
    if (route == uidRoutes_.end()) return std::nullopt;
    return route->second;
}

void ProtocolManager::tickRdmQueue() {
    std::deque<PendingRdmCommand> work;
    {
        const std::lock_guard lock(queueMutex_);
        // The queue is taken out whole so that queueMutex_ is free while sendRdmCommand takes
        // routingMutex_ and sends; command threads can go on queueing meanwhile.
        work.swap(rdmQueue_);
    }
    const std::int64_t t = now();
    std::deque<PendingRdmCommand> kept;
    for (PendingRdmCommand& command : work) {
        if (t >= command.deadline) continue;  // the caller's own time-out reports it
        if (!sendRdmCommand(command.uid, command.data, command.messageId)) kept.push_back(std::move(command));
    }
    if (kept.empty()) return;
    const std::lock_guard lock(queueMutex_);
    // Unsent commands go back in front of those queued during this pass, so older commands are
    // still tried first.
    rdmQueue_.insert(rdmQueue_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

namespace {

// A query chosen under the routing lock and sent after it.
struct DueQuery {
    // These are copies, not references, because the endpoint's entry can change or disappear once
    // the lock is released.
    ProtocolManager::EndpointKey key;
    std::string scope;
    std::string keySetId;
    std::uint16_t messageId = 0;
};

}  // namespace

// Asks for the queue state of endpoints whose budget ran out, since without a new report
// sendRdmCommand would refuse them from then on. The answer comes back through updateEndpointState
// as a flow-control report.
void ProtocolManager::tickFifoRefresh() {
    if (!service_) return;
    const std::int64_t t = now();
    std::vector<DueQuery> due;
    {
        const std::lock_guard lock(routingMutex_);
        for (auto& [key, state] : endpointStates_) {
            // An endpoint that reported a capacity of 0 is never asked here, as it has no places
            // to wait for.
            if (!state.rdmEnabled || !state.flowControlKnown || state.fifoCapacity == 0 || state.fifoAvailable != 0 ||
                t - state.fifoExhaustedAt < FIFO_REFRESH_DELAY_US)
                continue;
            fifoMessageId_ = nextMessageId(fifoMessageId_);
            due.push_back({key, state.scope, state.keySetId, fifoMessageId_});
        }
    }
    const std::uint16_t tid = TID_RDM_FLOW_CONTROL;
    for (const DueQuery& query : due) {
        if (!service_->sendManagerQuery(query.key.first, query.key.second, std::span(&tid, 1), query.scope,
                                        query.keySetId, query.messageId))
            continue;
        const std::lock_guard lock(routingMutex_);
        // Only a query that went out restarts the delay; after a failed send the endpoint stays
        // due and is tried at the next pass.
        if (const auto it = endpointStates_.find(query.key); it != endpointStates_.end()) it->second.fifoExhaustedAt = t;
    }
}

void ProtocolManager::tickTodRefresh() {
    if (!service_) return;
    const std::int64_t t = now();
    std::vector<DueQuery> due;
    {
        const std::lock_guard lock(routingMutex_);
        for (auto it = todRefreshTimes_.begin(); it != todRefreshTimes_.end();) {
            const auto state = endpointStates_.find(it->first);
            // Times left behind by a lost endpoint, or by one with RDM off, are removed here so
            // that they cause no more queries.
            if (state == endpointStates_.end() || !state->second.rdmEnabled) {
                it = todRefreshTimes_.erase(it);
                continue;
            }
            if (t - it->second >= TOD_REFRESH_INTERVAL_US)
                due.push_back({it->first, state->second.scope, state->second.keySetId, TOD_QUERY_MESSAGE_ID});
            ++it;
        }
    }
    for (const DueQuery& query : due) {
        if (!service_->sendTodQuery(query.key.first, query.key.second, query.scope, query.keySetId, query.messageId))
            continue;
        const std::lock_guard lock(routingMutex_);
        // A lookup rather than operator[], so that an entry erased in the meantime is not created
        // again. After a failed send the old time stays and the query is due at the next pass.
        if (const auto it = todRefreshTimes_.find(query.key); it != todRefreshTimes_.end()) it->second = t;
    }
}

// Replaces the endpoint's whole list, so UIDs missing from the new one lose their route here. An
// update for an unknown endpoint, or one with RDM off, is ignored and does not reach the callback.
void ProtocolManager::handleRdmTodUpdate(const RdmTodUpdate& update) {
    const EndpointKey key{update.tuid, update.endpoint};
    bool dropped = false;
    {
        const std::lock_guard lock(routingMutex_);
        const auto it = endpointStates_.find(key);
        if (it == endpointStates_.end() || !it->second.rdmEnabled) return;
        RdmEndpointState& state = it->second;
        // Must run before the clear below, since the old list tells it which routes to remove.
        dropRoutesTo(state);
        state.tod.clear();
        for (const RdmUidBytes& uid : update.uids) {
            const auto route = uidRoutes_.find(uid);
            // The cap stops only UIDs that need a new entry. In a full table, a UID routed to
            // another endpoint still moves here, because its entry is reused.
            if (route == uidRoutes_.end() && uidRoutes_.size() >= MAX_UID_ROUTES) {
                dropped = true;
                continue;
            }
            state.tod.insert(uid);
            // The latest report wins when two endpoints list the same UID.
            uidRoutes_[uid] = key;
        }
        if (dropped) {
            const std::int64_t t = now();
            // From here on the flag means that a warning is to be logged, so a repeat within the
            // interval clears it. routeCapWarned_ lets the first warning through whatever the
            // clock reads.
            if (routeCapWarned_ && t - lastRouteCapWarning_ < ROUTE_CAP_WARNING_INTERVAL_US) dropped = false;
            else {
                routeCapWarned_ = true;
                lastRouteCapWarning_ = t;
            }
        }
    }
    if (dropped)
        NXLogging::logPlain(NXLogging::LogLevel::warning,
                            "SigNet: RDM route table full (" + std::to_string(MAX_UID_ROUTES) +
                                " UIDs); devices of " + tuid_to_hex(update.tuid) + " endpoint " +
                                std::to_string(update.endpoint) + " left without a route");
    // A single UID is the node's own identity only when it is the node's TUID read as an RDM UID (a node
    // answering RDM itself); one fixture behind a node keeps its own device.
    if (update.uids.size() == 1 && std::equal(update.uids[0].begin(), update.uids[0].end(), update.tuid.begin()))
        bridge_.applyRdmIdentity(update.tuid, RdmUid::fromWire(update.uids[0]));
    // Runs with the routing lock released, so the callback can call routeOf or rdmFifoAvailable,
    // which take that same non-recursive mutex.
    if (rdmTodCallback_) rdmTodCallback_(update);
}

void ProtocolManager::handleRdmResponseUpdate(const RdmResponseUpdate& update) {
    {
        const std::lock_guard lock(routingMutex_);
        const auto it = endpointStates_.find(EndpointKey{update.tuid, update.endpoint});
        if (it != endpointStates_.end()) {
            // The erase has to come before the report is taken. With capacity 4, four commands
            // unanswered and one place reported free, it leaves three unanswered and a budget of
            // 1; the other way round the budget would be 0.
            it->second.unanswered.erase(update.messageId);  // the command it answers has left the queue
            if (update.rdmFifoCapacity && update.rdmFifoAvailable)
                take_flow_control(it->second, *update.rdmFifoCapacity, *update.rdmFifoAvailable, now());
        }
    }
    // Responses from endpoints without a state are passed on too; only the budget update needs
    // one.
    if (rdmResponseCallback_) rdmResponseCallback_(update);
}

}  // namespace signet
