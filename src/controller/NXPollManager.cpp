/*
 * Keeps one field poller per RDM UID and hands out the requests that are due. Two time-ordered
 * queues, one for the next tick and one for the start of burst mode, spare each pass a walk over
 * every poller. They store pointers into pollers_ and keys copied from the entry, so whatever
 * changes a poller's timing must requeue it, and whatever removes it must clear its keys first. A
 * request goes out through getPendingRequests, and the protocol events then report its sending,
 * response or timeout back to the poller. One mutex guards all of it.
 */
#include "controller/NXPollManager.h"

#include <algorithm>
#include <atomic>

#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"

using rdm::RDMParameterID;

namespace {

// The polling table is logged for the first poller of the process only.
std::atomic<bool> tableLogged{false};

struct NamedPid {
    const char* name;
    RDMParameterID pid;
};

// Read by stringToPid only. It also names parameters that the polling table does not contain, such
// as INTERFACE_LABEL, so a name found here is not necessarily polled.
constexpr NamedPid kPidNames[] = {
    {"DEVICE_INFO", RDMParameterID::DEVICE_INFO},
    {"MANUFACTURER_LABEL", RDMParameterID::MANUFACTURER_LABEL},
    {"DEVICE_MODEL_DESCRIPTION", RDMParameterID::DEVICE_MODEL_DESCRIPTION},
    {"SOFTWARE_VERSION_LABEL", RDMParameterID::SOFTWARE_VERSION_LABEL},
    {"BOOT_SOFTWARE_VERSION_LABEL", RDMParameterID::BOOT_SOFTWARE_VERSION_LABEL},
    {"BOOT_SOFTWARE_VERSION_ID", RDMParameterID::BOOT_SOFTWARE_VERSION_ID},
    {"FACTORY_DEFAULTS", RDMParameterID::FACTORY_DEFAULTS},
    {"PRODUCT_DETAIL_ID_LIST", RDMParameterID::PRODUCT_DETAIL_ID_LIST},
    {"LANGUAGE_CAPABILITIES", RDMParameterID::LANGUAGE_CAPABILITIES},
    {"LIST_INTERFACES", RDMParameterID::LIST_INTERFACES},
    {"INTERFACE_LABEL", RDMParameterID::INTERFACE_LABEL},
    {"INTERFACE_HARDWARE_ADDRESS_TYPE1", RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1},
    {"DEVICE_LABEL", RDMParameterID::DEVICE_LABEL},
    {"DMX_START_ADDRESS", RDMParameterID::DMX_START_ADDRESS},
    {"DMX_PERSONALITY_DESCRIPTION", RDMParameterID::DMX_PERSONALITY_DESCRIPTION},
    {"IPV4_CURRENT_ADDRESS", RDMParameterID::IPV4_CURRENT_ADDRESS},
    {"IPV4_DHCP_MODE", RDMParameterID::IPV4_DHCP_MODE},
    {"DNS_HOSTNAME", RDMParameterID::DNS_HOSTNAME},
    {"IDENTIFY_DEVICE", RDMParameterID::IDENTIFY_DEVICE},
    {"SLOT_INFO", RDMParameterID::SLOT_INFO},
    {"SLOT_DESCRIPTION", RDMParameterID::SLOT_DESCRIPTION},
    {"DEFAULT_SLOT_VALUE", RDMParameterID::DEFAULT_SLOT_VALUE},
    {"DEVICE_HOURS", RDMParameterID::DEVICE_HOURS},
    {"LAMP_HOURS", RDMParameterID::LAMP_HOURS},
    {"LAMP_STRIKES", RDMParameterID::LAMP_STRIKES},
    {"LAMP_STATE", RDMParameterID::LAMP_STATE},
    {"LAMP_ON_MODE", RDMParameterID::LAMP_ON_MODE},
    {"DEVICE_POWER_CYCLES", RDMParameterID::DEVICE_POWER_CYCLES},
};

constexpr size_t transportSlot(RdmTransport transport) { return size_t(transport); }
// Guards the arrays indexed by transportSlot, so that a value outside 0 to 2 cast to the enum
// cannot index past them.
constexpr bool isKnownTransport(RdmTransport transport) { return uint8_t(transport) <= 2; }

// Pollers taken from a queue are visited in UID order, as a walk of every poller would.
template <class Pair>
void sortByUid(std::vector<Pair>& entries) {
    // The queues order by time before UID, so entries due as (5, B) and (7, A) arrive as B, A and
    // leave as A, B. The check first avoids a sort when the order is already right.
    const auto byUid = [](const Pair& a, const Pair& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), byUid))
        std::sort(entries.begin(), entries.end(), byUid);
}

}  // namespace

NXPollManager::NXPollManager(const NXConfig* config) : config_(config) {}

// Without an injected configuration the process-wide instance is looked up on every call instead
// of being stored.
const NXConfig& NXPollManager::config() const { return config_ ? *config_ : *NXConfig::instance(); }

// --- the polling table

const std::vector<NXPollManager::PidConfig>& NXPollManager::builtInPidTable() {
    // Built once, on first use, and never changed, so the returned reference stays valid. The
    // order of the rows is the order in which initializePoller registers the fields.
    static const std::vector<PidConfig> table = [] {
        constexpr auto S = FieldType::Static;
        constexpr auto D = FieldType::Dynamic;
        const std::pair<RDMParameterID, FieldType> rows[] = {
            {RDMParameterID::MANUFACTURER_LABEL, S},      {RDMParameterID::DEVICE_MODEL_DESCRIPTION, S},
            {RDMParameterID::SOFTWARE_VERSION_LABEL, S},  {RDMParameterID::BOOT_SOFTWARE_VERSION_LABEL, S},
            {RDMParameterID::BOOT_SOFTWARE_VERSION_ID, S}, {RDMParameterID::FACTORY_DEFAULTS, S},
            {RDMParameterID::PRODUCT_DETAIL_ID_LIST, S},  {RDMParameterID::LANGUAGE_CAPABILITIES, S},
            {RDMParameterID::LIST_INTERFACES, S},         {RDMParameterID::DEVICE_INFO, S},
            {RDMParameterID::DEVICE_LABEL, D},            {RDMParameterID::DMX_START_ADDRESS, D},
            {RDMParameterID::DNS_HOSTNAME, D},            {RDMParameterID::IDENTIFY_DEVICE, D},
            {RDMParameterID::SLOT_INFO, S},               {RDMParameterID::DEFAULT_SLOT_VALUE, S},
            {RDMParameterID::DEVICE_HOURS, D},            {RDMParameterID::LAMP_HOURS, D},
            {RDMParameterID::LAMP_STRIKES, D},            {RDMParameterID::LAMP_STATE, D},
            {RDMParameterID::LAMP_ON_MODE, D},            {RDMParameterID::DEVICE_POWER_CYCLES, D},
        };
        std::vector<PidConfig> result;
        for (const auto& [pid, type] : rows)
            result.push_back(PidConfig{pid, true, type, kDefaultInterval});
        return result;
    }();
    return table;
}

// Overlays the configuration on one built-in row. The settings are looked up by the parameter's
// name, and the row's own type and interval serve as defaults.
NXPollManager::PidConfig NXPollManager::loadPidConfig(const NXConfig& config, const PidConfig& defaults) {
    const std::string name = rdm::getRdmParameterIdName(defaults.pid);
    PidConfig row = defaults;
    row.enabled = config.protocolRdmPollingPidEnabled(name, true);
    const std::string type = config.protocolRdmPollingPidType(name, fieldTypeName(defaults.type));
    // Only the exact text "static" selects a static field; any other string makes it dynamic.
    row.type = type == "static" ? FieldType::Static : FieldType::Dynamic;
    row.interval = std::chrono::seconds(config.protocolRdmPollingPidIntervalS(name, int(defaults.interval.count())));
    return row;
}

// Matches the exact, case-sensitive name. An unknown name is logged and yields DEVICE_INFO, so a
// caller can't tell it from a real request for that parameter.
RDMParameterID NXPollManager::stringToPid(const std::string& name) {
    for (const NamedPid& entry : kPidNames)
        if (name == entry.name)
            return entry.pid;
    NXLOG_WARNING().event("controller.poll.unknown_pid").kv("pid", name).message("");
    return RDMParameterID::DEVICE_INFO;
}

// Both field types share one default interval, so the argument has no influence.
std::chrono::seconds NXPollManager::getIntervalForType(FieldType) { return kDefaultInterval; }

// Gives a timeout that spans two rounds of the slowest enabled dynamic field plus one request
// timeout, so a single missed poll does not exceed it. With a longest interval of 60 s and a
// request timeout of 500 ms the result is 120500 ms. Static fields are left out.
std::chrono::milliseconds NXPollManager::deviceTimeoutCoveringPolls(const NXConfig& config) {
    std::chrono::seconds longest{0};
    for (const PidConfig& defaults : builtInPidTable()) {
        const PidConfig row = loadPidConfig(config, defaults);
        if (row.enabled && row.type == FieldType::Dynamic) longest = std::max(longest, row.interval);
    }
    // Zero means that no enabled dynamic field has a positive interval, so there is no polling
    // rhythm to derive a timeout from.
    if (longest.count() <= 0) return std::chrono::milliseconds(0);
    return 2 * std::chrono::milliseconds(longest) +
           std::chrono::milliseconds(config.protocolRdmPollingRequestTimeoutMs());
}

// The three discovery parameters are the ones whose answers have their own handlers below: they
// tell the poller about personalities, sensors, sub-devices, interfaces and slots.
FieldPriority NXPollManager::priorityOf(RDMParameterID pid) {
    return pid == RDMParameterID::DEVICE_INFO || pid == RDMParameterID::LIST_INTERFACES ||
                   pid == RDMParameterID::SLOT_INFO
               ? FieldPriority::Discovery
               : FieldPriority::Normal;
}

void NXPollManager::initializePoller(NXRdmFieldPoller& poller) const {
    // Read once before the loop and set after it, so the first poller logs the complete table and
    // not just its first row.
    const bool logTable = !tableLogged.load();
    const NXConfig& settings = config();
    for (const PidConfig& defaults : builtInPidTable()) {
        const PidConfig row = loadPidConfig(settings, defaults);
        const FieldPriority priority = priorityOf(row.pid);
        // A disabled row is not registered with the poller at all; it only shows up in the log.
        if (row.enabled) {
            if (row.type == FieldType::Dynamic)
                poller.registerDynamicField(row.pid, row.interval, priority);
            else
                poller.registerStaticField(row.pid, row.interval, priority);
        }
        if (!logTable)
            continue;
        if (row.enabled) {
            NXLOG_DEBUG()
                .event("controller.poll.pid_registered")
                .kv("pid", row.pid)
                .kv("type", fieldTypeName(row.type))
                .kv("intervalS", int64_t(row.interval.count()))
                .kv("priority", fieldPriorityName(priority))
                .message("");
        } else {
            NXLOG_DEBUG().event("controller.poll.pid_disabled").kv("pid", row.pid).message("");
        }
    }
    tableLogged.store(true);
}

// --- the due-time queues

void NXPollManager::rescheduleLocked(const RdmUid& uid, Entry& entry) {
    queueLocked(uid, entry, entry.poller.nextTickAt());
}

// Moves one entry between two keys of a queue, where nullopt on either side means "not queued". A
// missing `from` makes this an insert and a missing `to` a removal.
void NXPollManager::moveInQueue(Queue& queue, const RdmUid& uid, Entry& entry, std::optional<TimePoint> from,
                                std::optional<TimePoint> to) {
    if (!from) {
        if (to) queue.emplace(std::pair(*to, uid), &entry);
        return;
    }
    // Extracting the map node and changing its key reuses the allocation, which matters because
    // pollers are requeued after nearly every event. If the old key is not found, a new node is
    // inserted instead.
    auto node = queue.extract({*from, uid});
    if (!to) return;
    if (node.empty()) {
        queue.emplace(std::pair(*to, uid), &entry);
        return;
    }
    node.key().first = *to;
    queue.insert(std::move(node));
}

// Brings both queues in line with the poller. The entry remembers the keys it is queued under, and
// these are updated only after the move, since the move needs the old ones to find the node.
void NXPollManager::queueLocked(const RdmUid& uid, Entry& entry, TimePoint due) {
    if (due != entry.dueAt) {
        // TimePoint::max() stands for "nothing due" and is not queued. An entry going from max to
        // 50 is inserted, from 50 to 80 is re-keyed, and from 80 to max is removed.
        const auto queued = [](TimePoint at) { return at == TimePoint::max() ? std::nullopt : std::optional(at); };
        moveInQueue(dueQueue_, uid, entry, queued(entry.dueAt), queued(due));
        entry.dueAt = due;
    }
    // Keyed by the start of the burst, so a burst started at another time moves the entry, and the
    // end of burst mode takes it out.
    const std::optional<TimePoint> burst =
        entry.poller.isInBurstMode() ? std::optional(entry.poller.burstStartedAt()) : std::nullopt;
    if (burst != entry.burstSince) {
        moveInQueue(burstQueue_, uid, entry, entry.burstSince, burst);
        entry.burstSince = burst;
    }
}

void NXPollManager::rescheduleAllLocked() {
    for (auto& [uid, entry] : pollers_)
        rescheduleLocked(uid, entry);
}

// The order matters: the queue keys are read from the entry and the UID from the iterator, so the
// poller itself goes last. A queue node left behind would point to a destroyed entry.
void NXPollManager::eraseLocked(std::map<RdmUid, Entry>::iterator it) {
    if (it->second.dueAt != TimePoint::max()) dueQueue_.erase({it->second.dueAt, it->first});
    if (it->second.burstSince) burstQueue_.erase({*it->second.burstSince, it->first});
    sensorTimelines_.erase(it->first);
    firstRound_.erase(it->first);
    pollers_.erase(it);
    // Once there is room again, the next refusal is worth a new warning.
    if (maxPollers_ == 0 || pollers_.size() < maxPollers_) capReported_ = false;
}

// --- poller lifetime

bool NXPollManager::updateCapabilities(const RdmUid& uid, bool artNetRdm, bool llrp, std::optional<bool> signet,
                                       TimePoint now) {
    // Creates the poller for a new UID or refreshes a known one, then applies the transports and
    // enters burst mode in either case. Returns false only when the cap refuses a new UID.
    std::lock_guard lock(mutex_);
    auto it = pollers_.find(uid);
    if (it == pollers_.end()) {
        // A cap of 0 means no limit. With a cap of 2 and two pollers, a third UID is refused while
        // the two known ones are still updated.
        if (maxPollers_ != 0 && pollers_.size() >= maxPollers_) {
            // One warning per full period, since refused UIDs may be offered again and again.
            if (!capReported_) {
                NXLOG_WARNING()
                    .event("controller.poll.poller_cap")
                    .kv("uid", uid)
                    .kv("maxPollers", int64_t(maxPollers_))
                    .message("RDM poller cap reached: new UIDs are not polled");
            }
            capReported_ = true;
            return false;
        }
        NXRdmFieldPoller created(uid);
        initializePoller(created);
        // The setters below reach only pollers that already exist, so a new one has to take over
        // the current settings here.
        for (RdmTransport transport : {RdmTransport::ArtNet, RdmTransport::Llrp, RdmTransport::SigNet}) {
            created.setTransportPollingEnabled(transport, transportPollingEnabled_[transportSlot(transport)]);
            created.setSensorPassiveTransportPollingEnabled(
                transport, sensorPassiveTransportPollingEnabled_[transportSlot(transport)]);
        }
        created.setSensorValuePollingInterval(sensorValuePollingInterval_);
        // The entry starts in neither queue; the rescheduleLocked call at the end queues it once
        // its transports and burst mode are set.
        it = pollers_.emplace(uid, Entry{std::move(created), TimePoint::max(), std::nullopt}).first;
        firstRound_.insert(uid);
    } else {
        // Found again (a node's table lists the UID after its routes had expired, or another transport
        // reaches it): what timed out while it was away is read again now.
        it->second.poller.retryTimedOutFields(now);
    }
    NXRdmFieldPoller& poller = it->second.poller;
    poller.setTransportSupport(RdmTransport::ArtNet, artNetRdm);
    poller.setTransportSupport(RdmTransport::Llrp, llrp);
    // Without a value the Sig-Net support stays as it was, so a caller that knows nothing about
    // that transport does not withdraw it.
    if (signet)
        poller.setTransportSupport(RdmTransport::SigNet, *signet);
    poller.enterBurstMode(now);
    rescheduleLocked(it->first, it->second);
    return true;
}

// Keeps the poller as long as one other transport still reaches the device; it is then requeued,
// because losing a transport can change its next tick. An unknown UID is ignored.
void NXPollManager::withdrawTransport(const RdmUid& uid, RdmTransport transport) {
    std::lock_guard lock(mutex_);
    auto it = pollers_.find(uid);
    if (it == pollers_.end()) return;
    NXRdmFieldPoller& poller = it->second.poller;
    poller.setTransportSupport(transport, false);
    for (RdmTransport other : {RdmTransport::ArtNet, RdmTransport::Llrp, RdmTransport::SigNet}) {
        if (poller.supportsTransport(other)) {
            rescheduleLocked(it->first, it->second);
            return;
        }
    }
    // Reachable on no transport: the poller and its timeline go; found again, the UID starts afresh.
    NXLOG_DEBUG().event("controller.poll.poller_removed").kv("uid", uid).message("");
    eraseLocked(it);
}

// A lower cap removes no poller. It only refuses new UIDs until enough of the existing ones are
// gone.
void NXPollManager::setMaxPollers(size_t count) {
    std::lock_guard lock(mutex_);
    maxPollers_ = count;
}

bool NXPollManager::hasPoller(const RdmUid& uid) const {
    std::lock_guard lock(mutex_);
    return pollers_.contains(uid);
}

size_t NXPollManager::getPollerCount() const {
    std::lock_guard lock(mutex_);
    return pollers_.size();
}

void NXPollManager::removePoller(const RdmUid& uid) {
    std::lock_guard lock(mutex_);
    if (auto it = pollers_.find(uid); it != pollers_.end()) {
        eraseLocked(it);
        return;
    }
    // A timeline can exist without a poller, because recordSensorSample does not ask for one, so
    // it is erased here as well.
    sensorTimelines_.erase(uid);
    if (maxPollers_ == 0 || pollers_.size() < maxPollers_) capReported_ = false;
}

// The queues point into pollers_, so they are emptied under the same lock. Settings and the poller
// cap survive.
void NXPollManager::clear() {
    std::lock_guard lock(mutex_);
    pollers_.clear();
    dueQueue_.clear();
    burstQueue_.clear();
    firstRound_.clear();
    sensorTimelines_.clear();
    capReported_ = false;
}

// --- settings

void NXPollManager::setTransportPollingEnabled(RdmTransport transport, bool enabled) {
    if (!isKnownTransport(transport))
        return;
    std::lock_guard lock(mutex_);
    // Called on every controller pass: pollers take the flag when created, so only a change walks them.
    if (transportPollingEnabled_[transportSlot(transport)] == enabled)
        return;
    transportPollingEnabled_[transportSlot(transport)] = enabled;
    for (auto& [uid, entry] : pollers_)
        entry.poller.setTransportPollingEnabled(transport, enabled);
    // The flag can change when a poller has something to do, so every poller gets a new place in
    // the queue.
    rescheduleAllLocked();
}

void NXPollManager::setSensorPassiveTransportPollingEnabled(RdmTransport transport, bool enabled) {
    if (!isKnownTransport(transport))
        return;
    std::lock_guard lock(mutex_);
    if (sensorPassiveTransportPollingEnabled_[transportSlot(transport)] == enabled)
        return;
    sensorPassiveTransportPollingEnabled_[transportSlot(transport)] = enabled;
    for (auto& [uid, entry] : pollers_)
        entry.poller.setSensorPassiveTransportPollingEnabled(transport, enabled);
    rescheduleAllLocked();
}

// Unlike the transport setters, this has no check for an unchanged value, so each call walks and
// requeues all pollers.
void NXPollManager::setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval) {
    std::lock_guard lock(mutex_);
    sensorValuePollingInterval_ = interval;
    for (auto& [uid, entry] : pollers_)
        entry.poller.setSensorValuePollingInterval(interval);
    rescheduleAllLocked();
}

void NXPollManager::enterBurstModeForAll(TimePoint now) {
    std::lock_guard lock(mutex_);
    for (auto& [uid, entry] : pollers_)
        entry.poller.enterBurstMode(now);
    rescheduleAllLocked();
}

void NXPollManager::requestSensorValueRefresh(const RdmUid& uid, bool overridePassive, TimePoint now) {
    std::lock_guard lock(mutex_);
    updateLocked(uid, [&](NXRdmFieldPoller& poller) { poller.requestSensorValueRefresh(now, overridePassive); });
}

// --- protocol events

void NXPollManager::onRequestSent(const RdmUid& uid, RdmTransport transport, RDMParameterID pid, TimePoint sentAt,
                                  std::optional<uint32_t> index) {
    // tickLocked leaves a poller at the earliest possible time after handing out its request. This
    // event moves it to its real next time; without it the poller would come up again on each
    // pass.
    std::lock_guard lock(mutex_);
    updateLocked(uid, [&](NXRdmFieldPoller& poller) { poller.onRequestSent(transport, pid, sentAt, index); });
}

void NXPollManager::onResponseReceived(const RdmUid& uid, RdmTransport transport, RDMParameterID pid,
                                       ResponseType type, TimePoint now,
                                       std::optional<std::chrono::milliseconds> ackTimerDelay,
                                       std::optional<uint32_t> index, uint8_t messageCount) {
    std::lock_guard lock(mutex_);
    updateLocked(uid, [&](NXRdmFieldPoller& poller) {
        poller.onResponseReceived(transport, pid, type, now, ackTimerDelay, index, messageCount);
    });
}

void NXPollManager::onTimeout(const RdmUid& uid, RdmTransport transport, RDMParameterID pid, TimePoint now,
                              std::optional<uint32_t> index) {
    std::lock_guard lock(mutex_);
    updateLocked(uid, [&](NXRdmFieldPoller& poller) { poller.onTimeout(transport, pid, now, index); });
}

void NXPollManager::onDeviceInfoReceived(const RdmUid& uid, uint8_t personalityCount, uint8_t sensorCount,
                                         uint16_t subDeviceCount) {
    std::lock_guard lock(mutex_);
    updateLocked(uid, [&](NXRdmFieldPoller& poller) {
        poller.onDeviceInfoReceived(personalityCount, sensorCount, subDeviceCount);
    });
}

void NXPollManager::onListInterfacesReceived(const RdmUid& uid, const std::vector<uint32_t>& interfaceIds) {
    std::lock_guard lock(mutex_);
    updateLocked(uid, [&](NXRdmFieldPoller& poller) { poller.onListInterfacesReceived(interfaceIds); });
}

void NXPollManager::onSlotInfoReceived(const RdmUid& uid, const std::vector<uint16_t>& slots) {
    std::lock_guard lock(mutex_);
    updateLocked(uid, [&](NXRdmFieldPoller& poller) { poller.onSlotInfoReceived(slots); });
}

// --- queries

FieldStatus NXPollManager::getFieldStatus(const RdmUid& uid, RDMParameterID pid, std::optional<uint32_t> index) const {
    std::lock_guard lock(mutex_);
    auto it = pollers_.find(uid);
    // An unknown UID reads as Idle, the same as a field with nothing going on; use hasPoller to
    // tell them apart.
    return it == pollers_.end() ? FieldStatus::Idle : it->second.poller.getFieldStatus(pid, index);
}

std::optional<bool> NXPollManager::hasFieldSettled(const RdmUid& uid, RDMParameterID pid,
                                                   std::optional<uint32_t> index) const {
    std::lock_guard lock(mutex_);
    auto it = pollers_.find(uid);
    // No value means that there is no poller for the UID, which differs from a field that has not
    // settled.
    return it == pollers_.end() ? std::nullopt : it->second.poller.hasFieldSettled(pid, index);
}

void NXPollManager::tickLocked(const RdmUid& uid, Entry& entry, TimePoint now,
                               std::vector<DevicePollRequest>& requests) {
    if (std::optional<PollRequest> request = entry.poller.tick(now)) {
        requests.push_back(DevicePollRequest{uid, *request, entry.poller.inFirstRound(now)});
        // Due until the request is sent (onRequestSent queues it at its next time): at once, without
        // walking its fields again.
        queueLocked(uid, entry, TimePoint::min());
        return;
    }
    // With nothing to send, the poller waits for its own next time, or leaves the queue if it has
    // none.
    rescheduleLocked(uid, entry);
}

std::vector<NXPollManager::DevicePollRequest> NXPollManager::getPendingRequests(TimePoint now) {
    std::vector<DevicePollRequest> requests;
    getPendingRequests(now, requests);
    return requests;
}

void NXPollManager::getPendingRequests(TimePoint now, std::vector<DevicePollRequest>& requests) {
    // The caller's vector is emptied but keeps its capacity, so passing the same one on each pass
    // avoids repeated allocations.
    requests.clear();
    std::lock_guard lock(mutex_);
    if (scanEveryPoller_) {
        for (auto& [uid, entry] : pollers_)
            if (std::optional<PollRequest> request = entry.poller.tick(now))
                requests.push_back(DevicePollRequest{uid, *request, entry.poller.inFirstRound(now)});
        return;  // the queue is not kept: nothing reads it in this mode
    }
    // The due pollers are taken first: a poller's tick queues it again, maybe still due now.
    dueScratch_.clear();
    // Keys are in time order, so the walk stops at the first later one. At time 100, entries due
    // at 90 and 100 are taken and one due at 130 ends the loop.
    for (auto it = dueQueue_.begin(); it != dueQueue_.end() && it->first.first <= now; ++it)
        dueScratch_.emplace_back(it->first.second, it->second);
    sortByUid(dueScratch_);
    requests.reserve(dueScratch_.size());
    // The stored pointers hold during this loop: ticking moves queue nodes but erases no poller,
    // and std::map keeps its elements in place.
    for (const auto& [uid, entry] : dueScratch_)
        tickLocked(uid, *entry, now, requests);
}

// Delays a queued poller without changing the poller itself, so the next reschedule computes its
// time afresh.
void NXPollManager::postpone(const RdmUid& uid, TimePoint until) {
    std::lock_guard lock(mutex_);
    auto it = pollers_.find(uid);
    if (it == pollers_.end() || scanEveryPoller_) return;
    // It can only delay. With `until` at 80, an entry due at 50 moves to 80 and one due at 100
    // stays. An unqueued entry is skipped, as queueing it would wake a poller that has nothing to
    // do.
    if (it->second.dueAt == TimePoint::max() || it->second.dueAt >= until) return;
    queueLocked(uid, it->second, until);
}

// Lists the pollers now in their first round and, on the way, forgets those that have finished it,
// so later calls get shorter.
std::vector<RdmUid> NXPollManager::uidsInFirstRound(TimePoint now) {
    std::vector<RdmUid> uids;
    std::lock_guard lock(mutex_);
    for (auto it = firstRound_.begin(); it != firstRound_.end();) {
        // Every UID in firstRound_ must have a poller, since at() throws otherwise. eraseLocked
        // and clear keep this by removing the UID from both.
        const NXRdmFieldPoller& poller = pollers_.at(*it).poller;
        if (poller.firstRoundOver(now)) {
            it = firstRound_.erase(it);
            continue;
        }
        // A poller can be neither in its first round nor past it; it is not listed now but stays
        // in the set for a later call.
        if (poller.inFirstRound(now)) uids.push_back(*it);
        ++it;
    }
    return uids;
}

void NXPollManager::endBurstLocked(const RdmUid& uid, Entry& entry, TimePoint now) {
    // Taken before exitBurstMode, while the poller is still in the burst being measured.
    const auto elapsed = now - entry.poller.burstStartedAt();
    NXLOG_VERBOSE()
        .event("controller.poll.burst_mode_end")
        .kv("uid", uid)
        .kv("elapsedS", int64_t(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()))
        .message("");
    entry.poller.exitBurstMode();
    rescheduleLocked(uid, entry);
}

// Ends each burst that has lasted longer than the limit. One that has lasted exactly the limit
// goes on, which is why nextDueTime adds one clock step.
void NXPollManager::checkPollingMode(TimePoint now) {
    std::lock_guard lock(mutex_);
    if (scanEveryPoller_) {
        for (auto& [uid, entry] : pollers_)
            if (entry.poller.isInBurstMode() && now - entry.poller.burstStartedAt() > kBurstModeLimit)
                endBurstLocked(uid, entry, now);
        return;
    }
    dueScratch_.clear();
    // Entries are collected first, because endBurstLocked removes them from the very queue being
    // walked. The scratch vector is shared with getPendingRequests, which is fine as both hold the
    // mutex.
    for (auto it = burstQueue_.begin(); it != burstQueue_.end() && now - it->first.first > kBurstModeLimit; ++it)
        dueScratch_.emplace_back(it->first.second, it->second);
    sortByUid(dueScratch_);
    for (const auto& [uid, entry] : dueScratch_)
        endBurstLocked(uid, *entry, now);
}

// Tells when the next pass has work: the earlier of the first due tick and the first end of a
// burst, or no value when both queues are empty. The time may lie in the past, as for a poller
// whose request has not been sent yet.
std::optional<NXPollManager::TimePoint> NXPollManager::nextDueTime() const {
    std::lock_guard lock(mutex_);
    std::optional<TimePoint> due;
    if (!dueQueue_.empty())
        due = dueQueue_.begin()->first.first;
    if (!burstQueue_.empty()) {
        // A burst mode ends at the first pass more than the limit after its start.
        const TimePoint burstEnd = burstQueue_.begin()->first.first + kBurstModeLimit + TimePoint::duration(1);
        // If the next tick is due at 500 and the oldest burst ends at 300, the result is 300, so
        // that a burst ends on time even when no poller is due.
        due = due ? std::min(*due, burstEnd) : burstEnd;
    }
    return due;
}

void NXPollManager::setScanEveryPoller(bool scan) {
    std::lock_guard lock(mutex_);
    scanEveryPoller_ = scan;
}

// --- sensor timeline

void NXPollManager::recordSensorSample(const RdmUid& uid, uint8_t sensor, const SensorTimelineSample& sample) {
    std::lock_guard lock(mutex_);
    // The first sample of a device or sensor creates its timeline.
    auto& samples = sensorTimelines_[uid][sensor];
    samples.push_back(sample);
    // Dropping from the front discards the oldest sample, so the timeline keeps the latest
    // kMaxSensorSamples.
    while (samples.size() > kMaxSensorSamples)
        samples.pop_front();
}

std::vector<NXPollManager::SensorTimelineSample> NXPollManager::getSensorTimeline(const RdmUid& uid,
                                                                                  uint8_t sensor) const {
    // Returns a copy, oldest sample first, which the caller can use without the lock. Looking up
    // with find keeps a query from creating empty timelines.
    std::lock_guard lock(mutex_);
    auto device = sensorTimelines_.find(uid);
    if (device == sensorTimelines_.end())
        return {};
    auto samples = device->second.find(sensor);
    if (samples == device->second.end())
        return {};
    return {samples->second.begin(), samples->second.end()};
}
