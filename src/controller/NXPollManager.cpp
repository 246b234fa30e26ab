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
constexpr bool isKnownTransport(RdmTransport transport) { return uint8_t(transport) <= 2; }

}  // namespace

NXPollManager::NXPollManager(const NXConfig* config) : config_(config) {}

const NXConfig& NXPollManager::config() const { return config_ ? *config_ : *NXConfig::instance(); }

// --- the polling table

const std::vector<NXPollManager::PidConfig>& NXPollManager::builtInPidTable() {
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

NXPollManager::PidConfig NXPollManager::loadPidConfig(const NXConfig& config, const PidConfig& defaults) {
    const std::string name = rdm::getRdmParameterIdName(defaults.pid);
    PidConfig row = defaults;
    row.enabled = config.protocolRdmPollingPidEnabled(name, true);
    const std::string type = config.protocolRdmPollingPidType(name, fieldTypeName(defaults.type));
    row.type = type == "static" ? FieldType::Static : FieldType::Dynamic;
    row.interval = std::chrono::seconds(config.protocolRdmPollingPidIntervalS(name, int(defaults.interval.count())));
    return row;
}

RDMParameterID NXPollManager::stringToPid(const std::string& name) {
    for (const NamedPid& entry : kPidNames)
        if (name == entry.name)
            return entry.pid;
    NXLOG_WARNING().event("controller.poll.unknown_pid").kv("pid", name).message("");
    return RDMParameterID::DEVICE_INFO;
}

std::chrono::seconds NXPollManager::getIntervalForType(FieldType) { return kDefaultInterval; }

std::chrono::milliseconds NXPollManager::deviceTimeoutCoveringPolls(const NXConfig& config) {
    std::chrono::seconds longest{0};
    for (const PidConfig& defaults : builtInPidTable()) {
        const PidConfig row = loadPidConfig(config, defaults);
        if (row.enabled && row.type == FieldType::Dynamic) longest = std::max(longest, row.interval);
    }
    if (longest.count() <= 0) return std::chrono::milliseconds(0);
    return 2 * std::chrono::milliseconds(longest) +
           std::chrono::milliseconds(config.protocolRdmPollingRequestTimeoutMs());
}

FieldPriority NXPollManager::priorityOf(RDMParameterID pid) {
    return pid == RDMParameterID::DEVICE_INFO || pid == RDMParameterID::LIST_INTERFACES ||
                   pid == RDMParameterID::SLOT_INFO
               ? FieldPriority::Discovery
               : FieldPriority::Normal;
}

void NXPollManager::initializePoller(NXRdmFieldPoller& poller) const {
    const bool logTable = !tableLogged.load();
    const NXConfig& settings = config();
    for (const PidConfig& defaults : builtInPidTable()) {
        const PidConfig row = loadPidConfig(settings, defaults);
        const FieldPriority priority = priorityOf(row.pid);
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

// --- poller lifetime

NXRdmFieldPoller* NXPollManager::findLocked(const RdmUid& uid) {
    auto it = pollers_.find(uid);
    return it == pollers_.end() ? nullptr : &it->second;
}

bool NXPollManager::updateCapabilities(const RdmUid& uid, bool artNetRdm, bool llrp, std::optional<bool> signet,
                                       TimePoint now) {
    std::lock_guard lock(mutex_);
    NXRdmFieldPoller* poller = findLocked(uid);
    if (!poller) {
        if (maxPollers_ != 0 && pollers_.size() >= maxPollers_) {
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
        for (RdmTransport transport : {RdmTransport::ArtNet, RdmTransport::Llrp, RdmTransport::SigNet}) {
            created.setTransportPollingEnabled(transport, transportPollingEnabled_[transportSlot(transport)]);
            created.setSensorPassiveTransportPollingEnabled(
                transport, sensorPassiveTransportPollingEnabled_[transportSlot(transport)]);
        }
        created.setSensorValuePollingInterval(sensorValuePollingInterval_);
        poller = &pollers_.emplace(uid, std::move(created)).first->second;
    } else {
        // Found again (a node's table lists the UID after its routes had expired, or another transport
        // reaches it): what timed out while it was away is read again now.
        poller->retryTimedOutFields(now);
    }
    poller->setTransportSupport(RdmTransport::ArtNet, artNetRdm);
    poller->setTransportSupport(RdmTransport::Llrp, llrp);
    if (signet)
        poller->setTransportSupport(RdmTransport::SigNet, *signet);
    poller->enterBurstMode(now);
    return true;
}

void NXPollManager::withdrawTransport(const RdmUid& uid, RdmTransport transport) {
    std::lock_guard lock(mutex_);
    NXRdmFieldPoller* poller = findLocked(uid);
    if (!poller) return;
    poller->setTransportSupport(transport, false);
    for (RdmTransport other : {RdmTransport::ArtNet, RdmTransport::Llrp, RdmTransport::SigNet})
        if (poller->supportsTransport(other)) return;
    // Reachable on no transport: the poller and its timeline go; found again, the UID starts afresh.
    NXLOG_DEBUG().event("controller.poll.poller_removed").kv("uid", uid).message("");
    pollers_.erase(uid);
    sensorTimelines_.erase(uid);
    if (maxPollers_ == 0 || pollers_.size() < maxPollers_) capReported_ = false;
}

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
    pollers_.erase(uid);
    sensorTimelines_.erase(uid);
    if (maxPollers_ == 0 || pollers_.size() < maxPollers_) capReported_ = false;
}

void NXPollManager::clear() {
    std::lock_guard lock(mutex_);
    pollers_.clear();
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
    for (auto& [uid, poller] : pollers_)
        poller.setTransportPollingEnabled(transport, enabled);
}

void NXPollManager::setSensorPassiveTransportPollingEnabled(RdmTransport transport, bool enabled) {
    if (!isKnownTransport(transport))
        return;
    std::lock_guard lock(mutex_);
    if (sensorPassiveTransportPollingEnabled_[transportSlot(transport)] == enabled)
        return;
    sensorPassiveTransportPollingEnabled_[transportSlot(transport)] = enabled;
    for (auto& [uid, poller] : pollers_)
        poller.setSensorPassiveTransportPollingEnabled(transport, enabled);
}

void NXPollManager::setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval) {
    std::lock_guard lock(mutex_);
    sensorValuePollingInterval_ = interval;
    for (auto& [uid, poller] : pollers_)
        poller.setSensorValuePollingInterval(interval);
}

void NXPollManager::enterBurstModeForAll(TimePoint now) {
    std::lock_guard lock(mutex_);
    for (auto& [uid, poller] : pollers_)
        poller.enterBurstMode(now);
}

void NXPollManager::requestSensorValueRefresh(const RdmUid& uid, bool overridePassive, TimePoint now) {
    std::lock_guard lock(mutex_);
    if (NXRdmFieldPoller* poller = findLocked(uid))
        poller->requestSensorValueRefresh(now, overridePassive);
}

// --- protocol events

void NXPollManager::onRequestSent(const RdmUid& uid, RdmTransport transport, RDMParameterID pid, TimePoint sentAt,
                                  std::optional<uint32_t> index) {
    std::lock_guard lock(mutex_);
    if (NXRdmFieldPoller* poller = findLocked(uid))
        poller->onRequestSent(transport, pid, sentAt, index);
}

void NXPollManager::onResponseReceived(const RdmUid& uid, RdmTransport transport, RDMParameterID pid,
                                       ResponseType type, TimePoint now,
                                       std::optional<std::chrono::milliseconds> ackTimerDelay,
                                       std::optional<uint32_t> index, uint8_t messageCount) {
    std::lock_guard lock(mutex_);
    if (NXRdmFieldPoller* poller = findLocked(uid))
        poller->onResponseReceived(transport, pid, type, now, ackTimerDelay, index, messageCount);
}

void NXPollManager::onTimeout(const RdmUid& uid, RdmTransport transport, RDMParameterID pid, TimePoint now,
                              std::optional<uint32_t> index) {
    std::lock_guard lock(mutex_);
    if (NXRdmFieldPoller* poller = findLocked(uid))
        poller->onTimeout(transport, pid, now, index);
}

void NXPollManager::onDeviceInfoReceived(const RdmUid& uid, uint8_t personalityCount, uint8_t sensorCount,
                                         uint16_t subDeviceCount) {
    std::lock_guard lock(mutex_);
    if (NXRdmFieldPoller* poller = findLocked(uid))
        poller->onDeviceInfoReceived(personalityCount, sensorCount, subDeviceCount);
}

void NXPollManager::onListInterfacesReceived(const RdmUid& uid, const std::vector<uint32_t>& interfaceIds) {
    std::lock_guard lock(mutex_);
    if (NXRdmFieldPoller* poller = findLocked(uid))
        poller->onListInterfacesReceived(interfaceIds);
}

void NXPollManager::onSlotInfoReceived(const RdmUid& uid, const std::vector<uint16_t>& slots) {
    std::lock_guard lock(mutex_);
    if (NXRdmFieldPoller* poller = findLocked(uid))
        poller->onSlotInfoReceived(slots);
}

// --- queries

FieldStatus NXPollManager::getFieldStatus(const RdmUid& uid, RDMParameterID pid, std::optional<uint32_t> index) const {
    std::lock_guard lock(mutex_);
    auto it = pollers_.find(uid);
    return it == pollers_.end() ? FieldStatus::Idle : it->second.getFieldStatus(pid, index);
}

std::optional<bool> NXPollManager::hasFieldSettled(const RdmUid& uid, RDMParameterID pid,
                                                   std::optional<uint32_t> index) const {
    std::lock_guard lock(mutex_);
    auto it = pollers_.find(uid);
    return it == pollers_.end() ? std::nullopt : it->second.hasFieldSettled(pid, index);
}

std::vector<NXPollManager::DevicePollRequest> NXPollManager::getPendingRequests(TimePoint now) {
    std::vector<DevicePollRequest> requests;
    std::lock_guard lock(mutex_);
    for (auto& [uid, poller] : pollers_)
        if (std::optional<PollRequest> request = poller.tick(now))
            requests.push_back(DevicePollRequest{uid, *request});
    return requests;
}

void NXPollManager::checkPollingMode(TimePoint now) {
    std::lock_guard lock(mutex_);
    for (auto& [uid, poller] : pollers_) {
        if (!poller.isInBurstMode())
            continue;
        const auto elapsed = now - poller.burstStartedAt();
        if (elapsed <= kBurstModeLimit)
            continue;
        NXLOG_DEBUG()
            .event("controller.poll.burst_mode_end")
            .kv("uid", uid)
            .kv("elapsedS", int64_t(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()))
            .message("");
        poller.exitBurstMode();
    }
}

// --- sensor timeline

void NXPollManager::recordSensorSample(const RdmUid& uid, uint8_t sensor, const SensorTimelineSample& sample) {
    std::lock_guard lock(mutex_);
    auto& samples = sensorTimelines_[uid][sensor];
    samples.push_back(sample);
    while (samples.size() > kMaxSensorSamples)
        samples.pop_front();
}

std::vector<NXPollManager::SensorTimelineSample> NXPollManager::getSensorTimeline(const RdmUid& uid,
                                                                                  uint8_t sensor) const {
    std::lock_guard lock(mutex_);
    auto device = sensorTimelines_.find(uid);
    if (device == sensorTimelines_.end())
        return {};
    auto samples = device->second.find(sensor);
    if (samples == device->second.end())
        return {};
    return {samples->second.begin(), samples->second.end()};
}
