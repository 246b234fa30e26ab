/*
 * Keeps the universe graph: a table of owners by address, and edges from a source node to the
 * processors told of its changes. Network data is written to an owner's buffer, or held until a
 * sync, and then travels along the edges within the same call. checkTimeout tells the processors
 * when data has gone stale, and nextTimeoutDue says when that check can next have something to do.
 * Owners reach the manager through the registered pointer; without one they still store data but
 * notify nobody. The tables are not locked here, so callers must serialise access to them.
 */
#include "dmx/UniverseManager.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

std::atomic<UniverseManager*> UniverseManager::registered_{nullptr};
std::atomic<uint32_t> UniverseManager::rollingCounter{0};
std::atomic<uint64_t> UniverseManager::versions_{0};

// Universe 7 of an sACN input port (kind 5, sub-index 0) gives 5 × 16777216 + 7 = 83886087.
std::string toLogString(const UniverseAddress& address) { return std::to_string(address.logNumber()); }

int64_t universeGraphNowMicroseconds() {
    if (const UniverseManager* manager = UniverseManager::instance()) return manager->nowMicroseconds();
    return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
}

void universeGraphTimeoutArmed() {
    if (UniverseManager* manager = UniverseManager::instance()) manager->noteTimeoutArmed();
}

namespace {
std::string pointerText(const void* pointer) {
    std::ostringstream out;
    out << pointer;
    return out.str();
}
}  // namespace

UniverseManager::UniverseManager(NXSystemTimeInterface& time)
    : time_(time), version_(versions_.fetch_add(1, std::memory_order_relaxed) + 1) {
    // The newest manager takes over even when one is registered; the older one is only reported.
    UniverseManager* previous = registered_.exchange(this, std::memory_order_acq_rel);
    if (previous) {
        NXLogging::logPlain(NXLogging::LogLevel::error,
                            "Created at least two instances of UniverseManager. Outside of tests, this should "
                            "never happen. " +
                                pointerText(previous) + " " + pointerText(this));
    }
}

UniverseManager::~UniverseManager() {
    UniverseManager* self = this;
    // Clears the registration only if it is still this manager's, so destroying an older instance
    // leaves a newer one in place.
    registered_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

int64_t UniverseManager::nowMicroseconds() const { return time_.getMonotonicTimeInMicroseconds(); }

// Versions come from one process-wide counter, so a number is not reused by another manager: with
// managers at 1 and 2, the next change to either gives 3. A route cached under one manager
// therefore cannot pass as current under another. Relaxed order is enough because only the
// uniqueness of the number matters.
void UniverseManager::changed() { version_ = versions_.fetch_add(1, std::memory_order_relaxed) + 1; }

bool UniverseManager::addOwner(UniverseOwner* owner) {
    if (!owner) return false;
    const UniverseAddress address = owner->getUniverseAddress();
    // An address has one owner. A duplicate is refused and the version stays as it was, so cached
    // routes remain valid.
    if (owners_.findEntry(address)) {
        NXLogging::logPlain(NXLogging::LogLevel::error,
                            "UniverseManager: Tried to add universe owner with already existing address" +
                                std::to_string(address.logNumber()) + "(" + std::to_string(address.universe()) +
                                ")");
        return false;
    }
    owners_.insert(address, owner);
    changed();
    return true;
}

bool UniverseManager::removeOwner(UniverseOwner* owner) {
    if (!owner) return false;
    // The entry is found by the owner's current address, so remove an owner before changing that
    // address.
    if (owners_.erase(owner->getUniverseAddress()) == 0) return false;
    changed();
    return true;
}

UniverseOwner* UniverseManager::getUniverseOwner(UniverseAddress address) const {
    const auto* entry = owners_.findEntry(address);
    return entry ? entry->second : nullptr;
}

// The request is logged even when no owner has the old address; in that case nothing else happens.
void UniverseManager::changeInputUniverse(UniverseAddress from, UniverseAddress to) {
    NXLogging::logPlain(NXLogging::LogLevel::info, "changeInputUniverse: OLD=" + std::to_string(from.logNumber()) +
                                                       " NEW=" + std::to_string(to.logNumber()));
    if (UniverseOwner* owner = getUniverseOwner(from)) owner->setUniverseAddress(to);
}

void UniverseManager::addProcessingEdge(UniverseGraphNode* source, UniverseGraphNode* processor) {
    // A repeated edge is ignored, so a processor is told once per change and one removal
    // disconnects it.
    if (!source || !processor || hasProcessingEdge(source, processor)) return;
    edges_.insert(source, processor);
    changed();
}

void UniverseManager::removeProcessingEdge(UniverseGraphNode* source, UniverseGraphNode* processor) {
    if (edges_.eraseEntry(source, processor)) changed();
}

void UniverseManager::removeProcessingEdgesToNode(UniverseGraphNode* processor) {
    if (!processor) return;
    // Edges are keyed by source, so finding those that lead to a processor takes a walk over the
    // whole table. The version moves only if something was erased.
    if (std::erase_if(edges_, [processor](const auto& edge) { return edge.second == processor; }) > 0) changed();
}

void UniverseManager::removeProcessingEdgesFromNode(UniverseGraphNode* source) {
    if (source && edges_.erase(source) > 0) changed();
}

// Scans the edges in table order and returns the first match, or null when nothing feeds the
// processor.
UniverseGraphNode* UniverseManager::getFirstSourceNode(UniverseGraphNode* processor) const {
    if (!processor) return nullptr;
    for (const auto& [source, target] : edges_)
        if (target == processor) return source;
    return nullptr;
}

bool UniverseManager::hasProcessingEdge(UniverseGraphNode* source, UniverseGraphNode* processor) const {
    auto [first, last] = edges_.equal_range(source);
    for (auto it = first; it != last; ++it)
        if (it->second == processor) return true;
    return false;
}

template <class Fn>
void UniverseManager::forEachProcessor(const UniverseGraphNode* source, Fn&& fn) {
    // A processor may change the edges while it is told (a consumer letting go of a universe): tell the
    // processors connected when the notification started, from a copy.
    constexpr size_t kInline = UniverseGraphNode::kRouteCapacity;
    UniverseGraphNode* inlineTargets[kInline];
    // Fast path: the source remembers its targets from an earlier walk, good as long as the graph
    // version has not moved. They are copied out first because a nested notification may rewrite
    // the cache while this loop runs.
    if (source->routeVersion_ == version_) {
        const size_t count = source->routeCount_;
        std::copy_n(source->routeTargets_.begin(), count, inlineTargets);
        for (size_t i = 0; i < count; ++i) fn(inlineTargets[i]);
        return;
    }
    std::vector<UniverseGraphNode*> moreTargets;
    size_t count = 0;
    auto [first, last] = edges_.equal_range(const_cast<UniverseGraphNode*>(source));
    for (auto it = first; it != last; ++it) {
        if (count < kInline)
            inlineTargets[count] = it->second;
        else
            moreTargets.push_back(it->second);
        ++count;
    }
    // Cached only when the targets fit; a source with more walks its edges on each notification.
    // This must come before the calls below: if a processor changed the edges, the old target list
    // would be stored under the new version.
    if (count <= kInline) {
        std::copy_n(inlineTargets, count, source->routeTargets_.begin());
        source->routeCount_ = count;
        source->routeVersion_ = version_;
    }
    for (size_t i = 0; i < count; ++i) fn(i < kInline ? inlineTargets[i] : moreTargets[i - kInline]);
}

void UniverseManager::notifyProcessorsOfUniverseChange(const DataChangeInfo* info) {
    if (!info || !info->owner) return;
    forEachProcessor(info->owner, [info](UniverseGraphNode* processor) { processor->handleChangedData(info); });
}

void UniverseManager::notifyProcessorsOfUniverseTimeout(const UniverseOwner* owner) {
    if (!owner) return;
    forEachProcessor(owner, [owner](UniverseGraphNode* processor) { processor->handleTimeout(owner); });
}

void UniverseManager::checkTimeout() {
    // Owners may be unregistered by what their timeout sets off: walk a copy.
    std::vector<UniverseOwner*> owners;
    owners.reserve(owners_.size());
    for (const auto& entry : owners_) owners.push_back(entry.second);
    for (UniverseOwner* owner : owners)
        if (owners_.findEntry(owner->getUniverseAddress())) owner->checkTimeout();
}

std::optional<int64_t> UniverseManager::nextTimeoutDue() const {
    std::optional<int64_t> due;
    // The earliest due time of the owners, or empty when none has a time-out running.
    for (const auto& entry : owners_)
        if (const auto at = entry.second->nextTimeoutDue()) due = due ? std::min(*due, *at) : *at;
    return due;
}

void UniverseManager::resetTimeout() {
    for (const auto& entry : owners_) entry.second->resetTimeout();
}

// --- UniverseOwner and its families -------------------------------------------------------------------

void UniverseOwner::notifyProcessors() {
    UniverseManager* manager = UniverseManager::instance();
    if (!manager) return;
    // Lives on the stack and views the owner's own bytes, so a processor that needs the data later
    // must copy it.
    const DataChangeInfo info{getOwnedUniverseData(), this, nullptr};
    manager->notifyProcessorsOfUniverseChange(&info);
}

void UniverseOwner::setUniverseAddress(UniverseAddress address) {
    UniverseManager* manager = UniverseManager::instance();
    if (manager && manager->getUniverseOwner(getUniverseAddress())) {
        // The table is keyed by address, so the owner leaves under the old one and returns under
        // the new one. Edges refer to nodes, not addresses, and stay connected.
        manager->removeOwner(this);
        setUniverseAddressInternally(address);
        manager->addOwner(this);
    } else {
        setUniverseAddressInternally(address);
    }
}

void BufferedUniverseOwner::checkTimeout() {
    const int64_t now = universeGraphNowMicroseconds();
    // The comparison is strict: written at 1000 with a timeout of 500, data is still good at 1500
    // and times out at 1501. The flag is set before the processors are told, and it keeps the next
    // check from telling them again.
    if (!universe_.timedOut && universe_.lastDataWriteTime + dataTimeout_ < now) {
        universe_.timedOut = true;
        if (UniverseManager* manager = UniverseManager::instance()) manager->notifyProcessorsOfUniverseTimeout(this);
    }
    if (lastSync_ >= 1 && lastSync_ + syncTimeout_ < now) {
        // Reset before syncLost() so that one loss is reported once and the callback already finds
        // the owner unsynchronised.
        lastSync_ = 0;
        syncLost();
    }
}

std::optional<int64_t> BufferedUniverseOwner::nextTimeoutDue() const {
    std::optional<int64_t> due;
    // The extra microsecond matches the strict comparison in checkTimeout: for a write at 1000 and
    // a timeout of 500 this gives 1501, the first moment the check would act.
    if (!universe_.timedOut) due = universe_.lastDataWriteTime + dataTimeout_ + 1;
    if (lastSync_ >= 1) due = std::min(due.value_or(lastSync_ + syncTimeout_ + 1), lastSync_ + syncTimeout_ + 1);
    return due;
}

void BufferedUniverseOwner::sync() {
    UniverseSyncBuffer* held = getSyncData();
    if (!held) return;
    // Held data is released only if the owner is already in sync mode. Otherwise the packet just
    // records the sync time and calls synced().
    if (isSyncEnabled()) {
        universe_.writeUniverseData(std::span<const uint8_t>(held->data.data(), held->length));
        notifyProcessors();
    }
    // 0 means "not synchronised": a clock that reads 0 still enters synchronised mode.
    if (lastSync_ < 1) universeGraphTimeoutArmed();
    lastSync_ = std::max<int64_t>(universeGraphNowMicroseconds(), 1);
    synced();
}

void BufferedUniverseOwner::updateUniverseAndNotify(UniverseView view) {
    universe_.writeUniverseData(view.bytes());
    notifyProcessors();
}

void UniverseInput::processDmxDataFromNetwork(std::span<const uint8_t> data, uint8_t) {
    if (isSyncEnabled()) {
        const uint16_t count = uint16_t(std::min<size_t>(data.size(), kDmxUniverseSize));
        if (count) std::memcpy(syncBuffer_.data.data(), data.data(), count);
        syncBuffer_.length = count;
        // Held data counts as received: the write time moves on so that the universe does not time
        // out while waiting, yet its bytes and length stay as they were and nobody is notified. A
        // second packet before the sync replaces the held one.
        universe_.updateLastDataWriteTime();
        return;
    }
    universe_.writeUniverseData(data);
    notifyProcessors();
}
