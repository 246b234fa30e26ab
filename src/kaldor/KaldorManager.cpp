/*
 * Keeps a table of gateways keyed by IP address and decides, tick by tick, which section of which
 * gateway is read next. A tick first runs the finished HTTP completions, then starts new reads,
 * then marks gateways that stayed silent too long. Demand counts, poll times, holds and in-flight
 * marks live in separate maps under one recursive mutex, so methods may call each other with it
 * held. A gateway has at most one read marked in flight, and the reply handler frees it for the
 * next pass. The planning methods work out when the next tick has something to do, and must follow
 * the same order and limits as the pass itself.
 */
#include "kaldor/KaldorManager.h"

#include <algorithm>
#include <iterator>
#include <cassert>
#include <charconv>
#include <utility>

#include "artnet/IStatisticsReporter.h"
#include "devicemodel/TickMutex.h"
#include "foundation/IPv4.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorUnifiedDeviceBridge.h"

// The device table, the liveness callback, the tick, the time-out rule, demand, holds and the refresh
// pass. The section steps are in KaldorManagerSections.cpp, address changes in KaldorManagerAddresses.cpp.

namespace kaldor {

namespace {

constexpr const char* kPollEvent = "protocol.kaldor.poll";

// Indexed by the numeric value of the endpoint, so the order here has to follow the enum. A name
// in the wrong place would be wrong in both lookups below.
constexpr const char* kEndpointNames[kKaldorEndpointCount] = {
    "index",        "ipConfig",    "settings",  "dmxPorts",           "dmxInputs",         "dmxMerge",
    "networkPorts", "networkPortStatus", "networkQoS", "networkVlans", "networkIgmp",       "networkIgmpGroups",
    "networkDefaultIgmp", "cues",  "cueSettings", "cueStatus",        "identify",          "presets",
    "userPresets",  "remoteInputs", "remoteInputSettings", "emergencyCue", "outputPorts",
};

}  // namespace

const char* endpointName(KaldorEndpoint endpoint) {
    // The cast to an unsigned type turns a negative value into a huge one, so the single
    // comparison below covers both ends of the range.
    const auto value = std::size_t(endpoint);
    return value < std::size_t(kKaldorEndpointCount) ? kEndpointNames[value] : "unknown";
}

std::optional<KaldorEndpoint> endpointFromName(std::string_view name) {
    // A linear search over the same table. The "unknown" that endpointName() gives for an
    // out-of-range value is not in it, so that text comes back as nullopt.
    for (int value = 0; value < kKaldorEndpointCount; ++value)
        if (name == kEndpointNames[value]) return KaldorEndpoint(value);
    return std::nullopt;
}

// ---------------------------------------------------------------- construction and configuration

KaldorManager::KaldorManager(const NXSystemTimeInterface* time)
    : time_(time ? *time : NXSystemTimeInterface::current()),
      bridge_(std::make_unique<KaldorUnifiedDeviceBridge>(*this)) {
    // The fall-back intervals until the controller configures its own.
    std::string text = "Kaldor refresh intervals: ";
    for (int value = 0; value < kKaldorEndpointCount; ++value) {
        refreshIntervals_[KaldorEndpoint(value)] = kDefaultRefreshInterval;
        if (value > 0) text += ", ";
        text += std::string(kEndpointNames[value]) + ": " + std::to_string(kDefaultRefreshInterval.count());
    }
    NXLOG_DEBUG().event(kPollEvent).message(text);
}

KaldorManager::~KaldorManager() {
    const std::lock_guard lock(stateMutex_);
    // No unified device may keep pointing at the records that go with this manager.
    bridge_->detachAll();
}

void KaldorManager::setRequestTimeout(std::chrono::milliseconds timeout) {
    const std::lock_guard lock(stateMutex_);
    const std::int64_t requested = timeout.count();
    const std::int64_t clamped = std::clamp(requested, kMinTimeoutMs, kMaxTimeoutMs);
    if (clamped != requested) {
        // 0 would mark every gateway disconnected at once; a huge value never.
        NXLOG_WARNING()
            .event(kPollEvent)
            .kv("requestedMs", requested)
            .kv("usedMs", clamped)
            .message("Kaldor request timeout out of range, clamped");
    }
    // Time-out deadlines and the stuck-read limit are both computed from this value, so the next
    // tick has to be planned again.
    timeoutMs_ = clamped;
    planAgain();
}

std::chrono::milliseconds KaldorManager::requestTimeout() const {
    const std::lock_guard lock(stateMutex_);
    return std::chrono::milliseconds(timeoutMs_);
}

void KaldorManager::setStatisticsReporter(IStatisticsReporter* reporter) {
    const std::lock_guard lock(stateMutex_);
    statisticsReporter_ = reporter;
}

void KaldorManager::setEndpointRefreshIntervals(EndpointIntervals intervals) {
    const std::lock_guard lock(stateMutex_);
    // Raised to the minimum here, and again on reading, because the map itself may lack an entry.
    for (auto& [endpoint, interval] : intervals) interval = std::max(interval, kMinRefreshInterval);
    // The whole map is replaced, not merged: an endpoint missing from the new one loses its old
    // interval and falls back to the minimum.
    refreshIntervals_ = std::move(intervals);
    planAgain();
}

void KaldorManager::setUseEndpointRefreshIntervals(bool use) {
    const std::lock_guard lock(stateMutex_);
    useRefreshIntervals_ = use;
    planAgain();
}

void KaldorManager::setActiveRefreshInterval(std::chrono::seconds interval) {
    const std::lock_guard lock(stateMutex_);
    activeRefreshInterval_ = std::max(interval, kMinRefreshInterval);
    planAgain();
}

void KaldorManager::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
    const std::lock_guard lock(stateMutex_);
    bridge_->setUnifiedDeviceManager(manager);
}

void KaldorManager::setTickMutex(const TickMutex* tickMutex) {
    const std::lock_guard lock(stateMutex_);
    tickMutex_ = tickMutex;
}

std::chrono::seconds KaldorManager::refreshInterval(KaldorEndpoint endpoint) const {
    const std::lock_guard lock(stateMutex_);
    return refreshIntervalLocked(endpoint);
}

// Methods ending in "Locked" expect the caller to hold stateMutex_. This one serves the refresh
// pass and the planning alike, so both judge a section by the same interval.
std::chrono::seconds KaldorManager::refreshIntervalLocked(KaldorEndpoint endpoint) const {
    // With the switch off, the configured intervals are kept but ignored, so switching it on again
    // needs no new configuration.
    if (!useRefreshIntervals_) return kDefaultRefreshInterval;
    // A section without an interval (identify, as the controller configures it) would be due at every
    // pass and, first in the demand loop, keep every other section of its gateway from being read.
    const auto it = refreshIntervals_.find(endpoint);
    return it == refreshIntervals_.end() ? kMinRefreshInterval : std::max(it->second, kMinRefreshInterval);
}

std::chrono::seconds KaldorManager::activeRefreshInterval() const {
    const std::lock_guard lock(stateMutex_);
    return activeRefreshInterval_;
}

void KaldorManager::setMode(ProtocolMode mode) {
    const std::lock_guard lock(stateMutex_);
    protocolMode_ = mode;
    planAgain();
}

ProtocolMode KaldorManager::mode() const {
    const std::lock_guard lock(stateMutex_);
    return protocolMode_;
}

std::chrono::microseconds KaldorManager::monotonicNow() const { return time_.getMonotonicTime(); }

void KaldorManager::assertTickLockHeld() const {
    // Checks nothing until a tick mutex has been set, and is compiled out when NDEBUG is defined.
    assert(!tickMutex_ || tickMutex_->isHeldByCurrentThread());
}

void KaldorManager::reportLocked(const char* category, bool success) {
    // A null category means the request is not to be counted.
    if (statisticsReporter_ && category) statisticsReporter_->recordHttpRequest(category, success);
}

// ---------------------------------------------------------------- the device table

std::shared_ptr<KaldorDevice> KaldorManager::addDevice(const std::string& ip, uint16_t port, const std::string& basePath) {
    const std::lock_guard lock(stateMutex_);
    // A duplicate address yields nullptr, not the existing device, so a caller can tell that
    // nothing was added.
    if (devices_.contains(ip)) return nullptr;
    if (!IPv4::tryParse(ip)) {
        // Any other text would be polled for ever: the device refuses every request it makes.
        NXLOG_WARNING().event(kPollEvent).kv("device", ip).message("Kaldor: refusing a gateway address that is not dotted IPv4");
        return nullptr;
    }
    if (devices_.size() >= kMaxTrackedGateways) {
        // One warning per time the table fills up: the flag is reset when a removal brings the
        // count below the limit, or by clear().
        if (!capReported_) {
            capReported_ = true;
            NXLOG_WARNING()
                .event(kPollEvent)
                .kv("device", ip)
                .kv("limit", std::uint32_t(kMaxTrackedGateways))
                .message("Kaldor: gateway limit reached; further gateways are not tracked");
        }
        return nullptr;
    }
    auto device = std::make_shared<KaldorDevice>(ip, port, basePath);
    device->setTimeout(std::uint32_t(timeoutMs_));
    bindHttpSuccessCallback(device);
    devices_[ip] = device;
    ++trackedSetVersion_;
    KaldorDeviceInfo& info = deviceInfos_[ip];
    // Starting the clock now gives a new gateway one full time-out to answer. Left at 0, the entry
    // would be passed over by the time-out rule.
    info.lastSeen = monotonicNow().count();
    info.state = 0;
    planAgain();
    return device;
}

void KaldorManager::bindHttpSuccessCallback(const std::shared_ptr<KaldorDevice>& device) {
    // The device stores this callback, so a shared pointer captured in it would make the device
    // own itself and never be freed.
    std::weak_ptr<KaldorDevice> weak = device;
    device->setHttpSuccessCallback([this, weak] {
        const std::shared_ptr<KaldorDevice> alive = weak.lock();
        if (!alive) return;
        const std::lock_guard lock(stateMutex_);
        // Asked at call time, not captured, so the entry updated is that of the address the device
        // has now.
        const std::string ip = alive->ipAddress();
        // A replaced or removed object must not make another gateway at the same address look
        // alive.
        if (!stillTrackedLocked(ip, alive)) return;
        const auto it = deviceInfos_.find(ip);
        if (it == deviceInfos_.end()) return;
        const std::int64_t now = monotonicNow().count();
        it->second.lastSeen = now;
        it->second.lastHttpSuccess = now;
        // Also brings back a gateway in state 2, whether the time-out rule or a failed index read
        // put it there.
        it->second.state = 1;
    });
}

bool KaldorManager::hasDevice(const std::string& ip) const {
    const std::lock_guard lock(stateMutex_);
    return devices_.contains(ip);
}

// The raw pointer does not keep the device alive: it is good only while something else, such as
// the table, still owns the object. Use getDeviceShared() to hold on to it.
KaldorDevice* KaldorManager::getDevice(const std::string& ip) { return trackedDevice(ip).get(); }

std::shared_ptr<KaldorDevice> KaldorManager::getDeviceShared(const std::string& ip) const { return trackedDevice(ip); }

std::shared_ptr<KaldorDevice> KaldorManager::trackedDevice(const std::string& ip) const {
    const std::lock_guard lock(stateMutex_);
    const auto it = devices_.find(ip);
    return it == devices_.end() ? nullptr : it->second;
}

bool KaldorManager::stillTrackedLocked(const std::string& ip, const std::shared_ptr<KaldorDevice>& expected) const {
    const auto it = devices_.find(ip);
    // Compares the object, not just the address: a gateway removed and added again under the same
    // IP is a different device, and replies for the old one must not count for it.
    return expected && it != devices_.end() && it->second == expected;
}

// The lock ends with this call. A caller that goes on using the pointer has to hold
// acquireStateLock() for as long, and must drop the pointer once the gateway is erased.
KaldorDeviceInfo* KaldorManager::findMutableDeviceInfo(const std::string& ip) {
    const std::lock_guard lock(stateMutex_);
    const auto it = deviceInfos_.find(ip);
    return it == deviceInfos_.end() ? nullptr : &it->second;
}

std::vector<std::shared_ptr<KaldorDevice>> KaldorManager::getAllDevices() const {
    const std::lock_guard lock(stateMutex_);
    // The shared pointers in the copy keep the devices alive after the lock is released, even if
    // they leave the table.
    std::vector<std::shared_ptr<KaldorDevice>> list;
    list.reserve(devices_.size());
    for (const auto& [ip, device] : devices_)
        if (device) list.push_back(device);
    return list;
}

std::vector<std::string> KaldorManager::trackedIps() const {
    const std::lock_guard lock(stateMutex_);
    std::vector<std::string> list;
    for (const auto& [ip, device] : devices_) list.push_back(ip);
    return list;
}

void KaldorManager::eraseGatewayLocked(const std::string& ip) {
    // Must come before the erase below: the bridge is given the address of the record, which is
    // gone afterwards.
    if (const auto it = deviceInfos_.find(ip); it != deviceInfos_.end()) bridge_->detachRecord(&it->second);
    // The version moves only when a device really left the table, so erasing an unknown address
    // does not look like a change.
    if (devices_.erase(ip) != 0) ++trackedSetVersion_;
    deviceInfos_.erase(ip);
    // Per-address state has to go with the gateway, or one added later under the same IP would
    // inherit its poll times, holds and demand. A new map keyed by address needs a line here and
    // in clear().
    pollTimes_.erase(ip);
    requestInFlight_.erase(ip);
    eraseCommandMarksLocked(ip);
    pollSuppressedUntil_.erase(ip);
    normalDemand_.erase(ip);
    activeDemand_.erase(ip);
    pendingFirstReads_.erase(ip);
    if (devices_.size() < kMaxTrackedGateways) capReported_ = false;
}

bool KaldorManager::removeDevice(const std::string& ip) {
    assertTickLockHeld();
    const std::lock_guard lock(stateMutex_);
    if (!devices_.contains(ip)) return false;
    eraseGatewayLocked(ip);
    return true;
}

void KaldorManager::clear() {
    assertTickLockHeld();
    const std::lock_guard lock(stateMutex_);
    // Detached while the records still exist, as in eraseGatewayLocked().
    for (const auto& [ip, info] : deviceInfos_) bridge_->detachRecord(&info);
    devices_.clear();
    ++trackedSetVersion_;
    deviceInfos_.clear();
    pollTimes_.clear();
    requestInFlight_.clear();
    commandMarks_.clear();
    commandMarkIps_.clear();
    pollSuppressedUntil_.clear();
    normalDemand_.clear();
    activeDemand_.clear();
    pendingFirstReads_.clear();
    capReported_ = false;
}

// Lets a caller keep several calls and the use of a record pointer in one locked stretch. The
// mutex is recursive, so the holder can still call the other methods.
std::unique_lock<std::recursive_mutex> KaldorManager::acquireStateLock() { return std::unique_lock(stateMutex_); }

// ---------------------------------------------------------------- the tick

void KaldorManager::tick() {
    processHttpCallbacks();
    // After the completions: replies handled above count as signs of life for the time-out rule.
    const TimePoint now = monotonicNow();
    cleanupExpiredIpChangeMappings();
    refreshDevices("");
    // Uses the time taken before the refresh pass. A reply that arrived during the pass gives a
    // negative silence, which is within the limit.
    removeTimeoutedDevices(now);
}

// Returns the earliest time at which a tick would have work, or nullopt if nothing is scheduled.
// The result may lie in the past, which means that a tick is overdue. It has to mirror
// refreshDevices() and removeTimeoutedDevices(): too late a time delays the work, too early a one
// causes ticks that do nothing.
std::optional<std::chrono::microseconds> KaldorManager::nextTickDue() {
    const std::lock_guard lock(stateMutex_);
    const TimePoint now = monotonicNow();
    std::optional<TimePoint> due;
    // Keeps the earliest of the times offered, and an empty one changes nothing.
    const auto at = [&](std::optional<TimePoint> time) {
        if (time) due = due ? std::min(*due, *time) : *time;
    };
    for (const auto& [ip, device] : devices_)
        if (device && device->hasClient() && device->hasPendingCallbacks()) return now;
    for (const auto& [newIp, change] : ipChangeMappings_) at(change.expiresAt);
    // The time-out rule marks a gateway once it has been silent for longer than the limit.
    if (protocolMode_ != ProtocolMode::Passive) {
        // One microsecond is added below because the time-out rule wants strictly more than the
        // limit. With 5000 ms and a last sign of life at 1000000 us, the due time is 6000001 us; a
        // tick at 6000000 us would mark nothing.
        const TimePoint limit = std::chrono::milliseconds(timeoutMs_);
        for (const auto& [ip, info] : deviceInfos_)
            if (info.lastSeen != 0 && info.state != 2) at(TimePoint(info.lastSeen) + limit + TimePoint(1));
    }
    // The same conditions under which refreshDevices() goes past its early returns.
    const bool refreshes =
        protocolMode_ != ProtocolMode::Disabled &&
        (protocolMode_ != ProtocolMode::Passive || !normalDemand_.empty() || !activeDemand_.empty() ||
         !pendingFirstReads_.empty());
    if (refreshes) {
        for (const auto& [ip, device] : devices_) {
            if (!device) continue;
            std::optional<TimePoint> gateway = refreshDueLocked(ip, now);
            if (!gateway) continue;
            // A held gateway is passed over until its hold ends.
            if (const auto it = pollSuppressedUntil_.find(ip); it != pollSuppressedUntil_.end())
                gateway = std::max(*gateway, it->second);
            at(gateway);
        }
    }
    return due;
}

// Asks the questions of the refresh pass in the same order: read in flight, command out, first
// reads, then demand and index. The first three decide alone, since they stop the pass from
// getting any further with this gateway.
std::optional<KaldorManager::TimePoint> KaldorManager::refreshDueLocked(const std::string& ip, TimePoint now) const {
    if (const auto it = requestInFlight_.find(ip); it != requestInFlight_.end() && it->second.inFlight) {
        // Its completion wakes the tick; one that never comes is released when the limit has passed.
        return it->second.since + std::chrono::milliseconds(timeoutMs_) + kStuckReadGrace + TimePoint(1);
    }
    // A command's completion clears its mark on the tick thread, in the same pass's drain; a mark whose
    // release never comes ends at its limit.
    if (const auto held = commandHoldEndsLocked(ip, now)) return *held;
    const bool hasActive = activeDemand_.contains(ip);
    // Each pending first read is read or dropped by the next pass.
    if (!hasActive && pendingFirstReads_.contains(ip)) return now;
    std::optional<TimePoint> due = demandDueLocked(ip, now);
    // Only active mode reads the index on its own; in passive mode a gateway without demand or
    // pending first reads has no due time here.
    if (protocolMode_ == ProtocolMode::Active) {
        const TimePoint index =
            sectionDueLocked(ip, KaldorEndpoint::index, refreshIntervalLocked(KaldorEndpoint::index), now);
        due = due ? std::min(*due, index) : index;
    }
    return due;
}

// The planning side of isDueLocked(). A section never read, or whose poll time was cleared, is due
// now; one read at 10 s with an interval of 30 s is due at 40 s. No extra microsecond is needed,
// because isDueLocked() accepts exactly the interval.
KaldorManager::TimePoint KaldorManager::sectionDueLocked(const std::string& ip, KaldorEndpoint endpoint,
                                                        std::chrono::seconds interval, TimePoint now) const {
    const auto times = pollTimes_.find(ip);
    if (times == pollTimes_.end()) return now;
    const auto it = times->second.find(endpoint);
    if (it == times->second.end()) return now;
    return it->second + interval;
}

// Called after changes that can bring work forward, so that a tick planned for later does not
// delay it.
void KaldorManager::planAgain() { ks::tickwake::request(); }

void KaldorManager::processHttpCallbacks() {
    // Completions run unlocked, on a private list: a removal during the drain cannot destroy a device
    // whose completions are running.
    const std::vector<std::shared_ptr<KaldorDevice>> list = getAllDevices();
    for (const auto& device : list)
        if (device->hasClient()) device->processPendingCallbacks();
}

// Marks silent gateways with state 2 and erases nothing: the device stays in the table with its
// demand and is still read, so a later successful request can bring it back.
void KaldorManager::removeTimeoutedDevices(std::chrono::microseconds now) {
    const std::lock_guard lock(stateMutex_);
    // Passive mode reads a gateway only on demand, so silence there says nothing about its health.
    if (protocolMode_ == ProtocolMode::Passive) return;
    // The limit is kept in milliseconds and the clock runs in microseconds: 5000 becomes 5000000.
    const std::int64_t limitUs = timeoutMs_ * 1000;
    for (auto& [ip, info] : deviceInfos_) {
        // Skipping state 2 limits the warning to one per outage.
        if (info.lastSeen == 0 || info.state == 2) continue;
        const std::int64_t elapsedUs = now.count() - info.lastSeen;
        if (elapsedUs <= limitUs) continue;
        NXLOG_WARNING()
            .event(kPollEvent)
            .kv("device", ip)
            .kv("elapsedSeconds", elapsedUs / 1000000)
            .kv("timeoutSeconds", timeoutMs_ / 1000)
            .message("Kaldor device timed out");
        info.state = 2;
    }
}

// ---------------------------------------------------------------- demand and holds

void KaldorManager::requestEndpoints(const std::string& ip, const std::vector<KaldorEndpoint>& endpoints,
                                     EndpointDemandPriority priority) {
    const std::lock_guard lock(stateMutex_);
    const bool active = priority == EndpointDemandPriority::active;
    // An empty active list still creates the entry: the gateway then counts as actively demanded.
    auto& demand = (active ? activeDemand_ : normalDemand_)[ip];
    for (const KaldorEndpoint endpoint : endpoints) {
        // Demand is counted, so two requests for a section need two releases before it is dropped.
        ++demand[endpoint];
        if (!active) pendingFirstReads_[ip].insert(endpoint);
        // Forgetting the last read makes the section due at once, even if it was read a moment
        // ago. The nested lock works because the mutex is recursive.
        clearPollTime(ip, endpoint);
    }
    // New demand ends a polling hold early; marks of commands still out are left in place.
    pollSuppressedUntil_.erase(ip);
    planAgain();
}

void KaldorManager::releaseEndpoints(const std::string& ip, const std::vector<KaldorEndpoint>& endpoints,
                                     EndpointDemandPriority priority) {
    const std::lock_guard lock(stateMutex_);
    const bool active = priority == EndpointDemandPriority::active;
    DemandMap& map = active ? activeDemand_ : normalDemand_;
    const auto entry = map.find(ip);
    // Releasing what was never requested is harmless, here and for single endpoints in the loop
    // below.
    if (entry == map.end()) return;
    auto& demand = entry->second;
    for (const KaldorEndpoint endpoint : endpoints) {
        const auto it = demand.find(endpoint);
        if (it == demand.end()) continue;
        if (it->second > 1)
            --it->second;
        else
            demand.erase(it);
    }
    // A first read is dropped only when nobody wants the section any more. With cues requested
    // twice and released once, the count is 1 and a pending first read stays.
    if (!active) {
        if (const auto pending = pendingFirstReads_.find(ip); pending != pendingFirstReads_.end()) {
            for (const KaldorEndpoint endpoint : endpoints)
                if (!demand.contains(endpoint)) pending->second.erase(endpoint);
            if (pending->second.empty()) pendingFirstReads_.erase(pending);
        }
    }
    // The mere presence of an entry counts as active demand, so an empty one must not stay behind.
    // This also lets an empty list release an entry that an empty list created.
    if (demand.empty()) map.erase(entry);
}

bool KaldorManager::isEndpointActive(const std::string& ip, KaldorEndpoint endpoint) const {
    const std::lock_guard lock(stateMutex_);
    const auto it = activeDemand_.find(ip);
    return it != activeDemand_.end() && it->second.contains(endpoint);
}

bool KaldorManager::isEndpointDemanded(const std::string& ip, KaldorEndpoint endpoint) const {
    const std::lock_guard lock(stateMutex_);
    const auto it = normalDemand_.find(ip);
    return (it != normalDemand_.end() && it->second.contains(endpoint)) || isEndpointActive(ip, endpoint);
}

bool KaldorManager::hasActiveDemand(const std::string& ip) const {
    const std::lock_guard lock(stateMutex_);
    return activeDemand_.contains(ip);
}

bool KaldorManager::hasPendingFirstRead(const std::string& ip, KaldorEndpoint endpoint) const {
    const std::lock_guard lock(stateMutex_);
    const auto it = pendingFirstReads_.find(ip);
    return it != pendingFirstReads_.end() && it->second.contains(endpoint);
}

void KaldorManager::clearPollTime(const std::string& ip, KaldorEndpoint endpoint) {
    const std::lock_guard lock(stateMutex_);
    if (const auto it = pollTimes_.find(ip); it != pollTimes_.end()) it->second.erase(endpoint);
    planAgain();
}

// Makes the gateway readable from scratch: no poll times, no read in flight, no hold. Command
// marks are kept, so a command still out goes on blocking the pass.
void KaldorManager::clearAllPollTimes(const std::string& ip) {
    const std::lock_guard lock(stateMutex_);
    if (const auto it = pollTimes_.find(ip); it != pollTimes_.end()) it->second.clear();
    requestInFlight_[ip] = InFlight{};
    pollSuppressedUntil_.erase(ip);
    planAgain();
}

void KaldorManager::suppressPolling(const std::string& ip, std::chrono::milliseconds duration) {
    const std::lock_guard lock(stateMutex_);
    // A new hold replaces the old one, even if it ends sooner. No planning is needed: a hold only
    // moves reads later, and a tick that comes too early passes the gateway over.
    pollSuppressedUntil_[ip] = monotonicNow() + std::chrono::duration_cast<TimePoint>(duration);
}

std::uint64_t KaldorManager::markCommandInFlight(const std::string& ip, std::chrono::milliseconds limit) {
    const std::lock_guard lock(stateMutex_);
    // One mark per command: the first of two to finish does not let a pass read the gateway while the
    // other is still out, and a release finds its mark by id wherever the gateway moved meanwhile.
    const std::uint64_t mark = nextCommandMark_++;
    commandMarks_[ip][mark] = monotonicNow() + std::chrono::duration_cast<TimePoint>(limit);
    // The way back from mark to address, which lets a release work with the id alone. Both maps
    // must be changed together.
    commandMarkIps_[mark] = ip;
    return mark;
}

void KaldorManager::releaseCommandMark(std::uint64_t mark) {
    const std::lock_guard lock(stateMutex_);
    const auto owner = commandMarkIps_.find(mark);
    // The mark may already be gone, through its limit or with its gateway; a late release then
    // does nothing.
    if (owner == commandMarkIps_.end()) return;
    const auto marks = commandMarks_.find(owner->second);
    // Erased only after the lookup above, which still needed the address stored in it.
    commandMarkIps_.erase(owner);
    if (marks == commandMarks_.end()) return;
    marks->second.erase(mark);
    if (marks->second.empty()) {
        commandMarks_.erase(marks);
        planAgain();  // the gateway is back in the refresh pass
    }
}

std::optional<KaldorManager::TimePoint> KaldorManager::commandHoldEndsLocked(const std::string& ip,
                                                                             TimePoint now) const {
    const auto marks = commandMarks_.find(ip);
    if (marks == commandMarks_.end()) return std::nullopt;
    std::optional<TimePoint> ends;
    for (const auto& [mark, expiresAt] : marks->second) {
        // A mark ending exactly now no longer holds, as in dropSpentCommandMarksLocked(). The
        // earliest end is returned: with marks ending at 4 s and 9 s, the tick wakes at 4 s, drops
        // the first and then waits for the second.
        if (expiresAt > now) ends = ends ? std::min(*ends, expiresAt) : expiresAt;
    }
    return ends;
}

void KaldorManager::dropSpentCommandMarksLocked(const std::string& ip, TimePoint now) {
    const auto marks = commandMarks_.find(ip);
    if (marks == commandMarks_.end()) return;
    for (auto it = marks->second.begin(); it != marks->second.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        NXLOG_WARNING().kv("ip", ip).message("Kaldor command mark released at the command's limit");
        // The id is read from the iterator, so this has to happen before the erase below.
        commandMarkIps_.erase(it->first);
        it = marks->second.erase(it);
    }
    if (marks->second.empty()) commandMarks_.erase(marks);
}

void KaldorManager::eraseCommandMarksLocked(const std::string& ip) {
    const auto marks = commandMarks_.find(ip);
    if (marks == commandMarks_.end()) return;
    for (const auto& [mark, expiresAt] : marks->second) commandMarkIps_.erase(mark);
    commandMarks_.erase(marks);
}

bool KaldorManager::isRequestInFlight(const std::string& ip) const {
    const std::lock_guard lock(stateMutex_);
    const auto it = requestInFlight_.find(ip);
    return it != requestInFlight_.end() && it->second.inFlight;
}

void KaldorManager::setInFlightLocked(const std::string& ip, bool inFlight, TimePoint now) {
    requestInFlight_[ip] = InFlight{inFlight, now};
}

// Decides whether a reply may still be stored. The shared pointer returned also keeps the device
// alive while the caller handles the reply.
std::shared_ptr<KaldorDevice> KaldorManager::replyTargetLocked(const std::string& ip,
                                                               const std::weak_ptr<KaldorDevice>& weak) {
    std::shared_ptr<KaldorDevice> device = weak.lock();
    if (device && stillTrackedLocked(ip, device)) return device;
    // A reply of an object that is no longer tracked here stores nothing; it frees only an address that
    // nothing else is tracked under.
    if (!devices_.contains(ip)) releaseInFlightLocked(ip);
    return nullptr;
}

void KaldorManager::releaseInFlightLocked(const std::string& ip) {
    // Resets an existing entry and never creates one, so a late reply leaves nothing behind for a
    // gateway that has been erased.
    if (const auto it = requestInFlight_.find(ip); it != requestInFlight_.end()) it->second = InFlight{};
}

// Restarts the clock for the next exchange of the same read, so it gets a full time-out of its
// own. If the mark was cleared meanwhile, it stays cleared.
void KaldorManager::startNextStepLocked(const std::string& ip) {
    if (const auto it = requestInFlight_.find(ip); it != requestInFlight_.end() && it->second.inFlight)
        it->second.since = monotonicNow();
}

void KaldorManager::dropStuckReadLocked(const std::string& ip, TimePoint now) {
    const auto it = requestInFlight_.find(ip);
    if (it == requestInFlight_.end() || !it->second.inFlight) return;
    // A read whose completion never runs (its work was cancelled) would hold the gateway for good. Each
    // exchange ends within the time-out, so only a step that has run past it (and the grace) is stuck;
    // a read of two exchanges is not judged by the time its first one started.
    const TimePoint limit = std::chrono::milliseconds(timeoutMs_) + kStuckReadGrace;
    // Exactly the limit is still allowed, which is why refreshDueLocked() plans one microsecond
    // later.
    if (now - it->second.since <= limit) return;
    NXLOG_WARNING()
        .event(kPollEvent)
        .kv("device", ip)
        .kv("heldSeconds", std::int64_t((now - it->second.since).count() / 1000000))
        .message("Kaldor read never completed, releasing the gateway for the next read");
    it->second = InFlight{};
}

// ---------------------------------------------------------------- the refresh pass

bool KaldorManager::isDueLocked(const std::string& ip, KaldorEndpoint endpoint, std::chrono::seconds interval,
                                TimePoint now) {
    auto& times = pollTimes_[ip];
    const auto it = times.find(endpoint);
    if (it == times.end()) return true;
    // Reaching the interval exactly is enough; sectionDueLocked() relies on this.
    return now - it->second >= interval;
}

void KaldorManager::refreshDevices(const std::string& requestContext) {
    const std::lock_guard lock(stateMutex_);
    if (protocolMode_ == ProtocolMode::Disabled) return;
    // Passive mode has work only while somebody asks for a section.
    if (protocolMode_ == ProtocolMode::Passive && normalDemand_.empty() && activeDemand_.empty() &&
        pendingFirstReads_.empty())
        return;
    // A copy: a read that completes inside the pass (a device without a client) may merge or remove
    // entries through the bridge.
    std::vector<std::pair<std::string, std::shared_ptr<KaldorDevice>>> gateways(devices_.begin(), devices_.end());
    if (gateways.empty()) return;
    const TimePoint now = monotonicNow();
    for (const auto& [ip, device] : gateways) {
        // The list is a copy, so a gateway handled earlier in this pass may have caused this one
        // to be removed or replaced.
        if (!device || !stillTrackedLocked(ip, device)) continue;
        device->setRequestId(requestContext);
        if (const auto it = pollSuppressedUntil_.find(ip); it != pollSuppressedUntil_.end()) {
            if (now < it->second) continue;
            pollSuppressedUntil_.erase(it);
        }
        // Comes before the in-flight check, so a gateway freed here can be read again in this very
        // pass.
        dropStuckReadLocked(ip, now);
        if (const auto it = requestInFlight_.find(ip); it != requestInFlight_.end() && it->second.inFlight) continue;
        // Spent marks are cleared before the hold is tested, which also removes them from the way
        // back by id.
        dropSpentCommandMarksLocked(ip, now);
        if (commandHoldEndsLocked(ip, now)) continue;
        const auto active = activeDemand_.find(ip);
        const bool hasActive = active != activeDemand_.end();
        // Each step that starts a read ends the gateway's turn, so the steps rank as first reads,
        // index, demand. Active demand skips the first reads and leaves them pending.
        if (!hasActive && runPendingFirstReadsLocked(ip, device, now)) continue;
        if (protocolMode_ == ProtocolMode::Active && runIndexReadLocked(ip, device, now)) continue;
        // Looked up again: a read that completed inside this pass may have changed the maps.
        const auto normal = normalDemand_.find(ip);
        const auto activeNow = activeDemand_.find(ip);
        // A null pointer stands for no demand of that priority.
        runDemandLoopLocked(ip, device, normal == normalDemand_.end() ? nullptr : &normal->second,
                            activeNow == activeDemand_.end() ? nullptr : &activeNow->second, now);
    }
}

bool KaldorManager::runPendingFirstReadsLocked(const std::string& ip, const std::shared_ptr<KaldorDevice>& device,
                                               TimePoint now) {
    // The order is the priority: at most one of these reads starts per pass, and those further
    // down wait for a later one.
    static constexpr KaldorEndpoint kFirstReadOrder[] = {
        KaldorEndpoint::cueStatus, KaldorEndpoint::identify,    KaldorEndpoint::ipConfig,
        KaldorEndpoint::settings,  KaldorEndpoint::dmxPorts,    KaldorEndpoint::cueSettings,
        KaldorEndpoint::cues,      KaldorEndpoint::presets,     KaldorEndpoint::userPresets,
    };
    const auto pending = pendingFirstReads_.find(ip);
    if (pending == pendingFirstReads_.end()) return false;
    bool started = false;
    for (const KaldorEndpoint endpoint : kFirstReadOrder) {
        // Looked up in each round, because a read that completes inside the call may have changed
        // the map.
        auto set = pendingFirstReads_.find(ip);
        // Taken off the list before the read is tried, so a section that cannot be started is not
        // tried here again; the loop moves on to the next one.
        if (set == pendingFirstReads_.end() || !set->second.erase(endpoint)) continue;
        if (fetchSectionLocked(ip, device, endpoint, refreshIntervalLocked(endpoint), "other", now)) {
            started = true;
            break;
        }
    }
    // A section outside the order is read by the demand loop (its poll time was cleared with the
    // request): left pending, it would keep the gateway due at every pass until it is released.
    if (const auto set = pendingFirstReads_.find(ip); set != pendingFirstReads_.end()) {
        std::erase_if(set->second, [](KaldorEndpoint endpoint) {
            return std::find(std::begin(kFirstReadOrder), std::end(kFirstReadOrder), endpoint) == std::end(kFirstReadOrder);
        });
        if (set->second.empty()) pendingFirstReads_.erase(set);
    }
    return started;
}

bool KaldorManager::runIndexReadLocked(const std::string& ip, const std::shared_ptr<KaldorDevice>& device,
                                       TimePoint now) {
    if (!isDueLocked(ip, KaldorEndpoint::index, refreshIntervalLocked(KaldorEndpoint::index), now)) return false;
    // Set when the read is sent, not when it succeeds, so a failing gateway is asked once per
    // interval and not at every pass.
    pollTimes_[ip][KaldorEndpoint::index] = now;
    // Must come before getIndex(): a device without a client may complete inside that call, and a
    // mark set afterwards would then block the gateway until the stuck-read limit.
    setInFlightLocked(ip, true, now);
    std::weak_ptr<KaldorDevice> weak = device;
    device->getIndex([this, ip, weak](HttpResult result, const DeviceIndex& index) {
        onIndexReply(ip, weak, result, index, false);
    });
    return true;
}

// Handles both the first reply and the one retry under the other base path. Every way out frees
// the gateway, except the one that starts the retry, which is still the same read.
void KaldorManager::onIndexReply(const std::string& ip, const std::weak_ptr<KaldorDevice>& weak, HttpResult result,
                                 const DeviceIndex& index, bool retry) {
    const std::lock_guard lock(stateMutex_);
    const std::shared_ptr<KaldorDevice> device = replyTargetLocked(ip, weak);
    if (!device) return;
    const bool success = result == HttpResult::Success;
    // The retry is not reported, so one index read counts once, with the result of its first try.
    if (!retry) reportLocked("index", success);
    KaldorDeviceInfo& info = deviceInfos_[ip];
    if (success) {
        device->setBasePathSettled(true);
        if (onDeviceIndexRefreshed_) {
            // The callback may merge entries away; it runs with the object alive (held above).
            const DeviceIndexRefreshedCallback callback = onDeviceIndexRefreshed_;
            // The record is not touched after this call, since the callback may have erased it.
            callback(*device, index, info);
        }
    } else if (!retry && !device->basePathSettled()) {
        // Some gateways serve their interface under "/web-api" only: one more try there settles it.
        device->setBasePath("/web-api");
        startNextStepLocked(ip);
        device->getIndex([this, ip, weak](HttpResult again, const DeviceIndex& retried) {
            onIndexReply(ip, weak, again, retried, true);
        });
        // Leaves without releasing the gateway, so no other read starts between the two tries.
        return;
    } else if (retry) {
        // Both paths failed: the base path goes back to empty and counts as settled, so later
        // failures do not start another retry.
        device->setBasePathSettled(true);
        device->setBasePath("");
        if (result != HttpResult::InvalidResponse) info.state = 2;
    } else if (result != HttpResult::InvalidResponse) {
        // With the path already settled, a failed read puts the gateway in state 2 at once,
        // without waiting for the time-out rule.
        info.lastSeen = monotonicNow().count();
        info.state = 2;
    }
    if (retry && success) device->setBasePathSettled(true);
    // Does nothing if the callback merged this address away, because its in-flight entry went with
    // it.
    releaseInFlightLocked(ip);
}

}  // namespace kaldor
