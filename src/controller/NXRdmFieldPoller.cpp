/*
 * Keeps the set of RDM values to read from one responder, with each value's configuration and poll
 * state, and decides which transports may carry a request for it. Fields sit in fields_ in
 * registration order, and index_ maps a PID with its optional index to a position there. Table
 * rows are registered from outside, while answers about the device (its info, interfaces and
 * slots) add indexed fields once their counts or ids are known. Transport support, polling
 * switches and sensor overrides are separate flags, combined only when a field is about to be
 * asked. Nothing here locks; NXPollManager runs its pollers under its own mutex.
 */
#include "controller/NXRdmFieldPoller.h"

#include <algorithm>
#include <string>

#include "controller/NXRdmFieldPollerDetail.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"

// The registry (fields and their configuration, the fields derived from the device facts), the
// transport flags and the queries. The round order and the next tick are in NXRdmFieldPollerRounds.cpp,
// what requests, answers and time-outs do in NXRdmFieldPollerAnswers.cpp.

using rdm::RDMParameterID;
using namespace rdmpoller;

// These four PIDs get extra patience in hasFieldSettled: one time-out does not yet count as a
// final outcome for them.
bool NXRdmFieldPoller::isCriticalField(RDMParameterID pid) {
    return pid == RDMParameterID::DEVICE_INFO || pid == RDMParameterID::DEVICE_MODEL_DESCRIPTION ||
           pid == RDMParameterID::MANUFACTURER_LABEL || pid == RDMParameterID::DEVICE_LABEL;
}

NXRdmFieldPoller::NXRdmFieldPoller(const RdmUid& uid) : uid_(uid) {
    // The time-out is read once, at construction, and raised to at least 1 ms, so a configured 0
    // or negative value becomes 1.
    const int timeoutMs = NXConfig::instance()->protocolRdmPollingRequestTimeoutMs();
    requestTimeout_ = Milliseconds(std::max(timeoutMs, 1));
}

// --- registry

NXRdmFieldPoller::Field* NXRdmFieldPoller::find(const IndexedPidKey& key) {
    // index_ holds positions, not pointers, so its entries stay right while fields_ grows.
    // Removing or reordering fields would require rebuilding index_.
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &fields_[it->second];
}

const NXRdmFieldPoller::Field* NXRdmFieldPoller::find(const IndexedPidKey& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &fields_[it->second];
}

// A key is the PID plus the optional index, so SENSOR_VALUE with index 0 and with index 1 are two
// fields, and a PID without an index is a third. Registering an existing key changes only its
// configuration, which makes repeated registration harmless.
void NXRdmFieldPoller::registerField(RDMParameterID pid, const RdmFieldConfig& config) {
    const IndexedPidKey key{pid, config.index};
    if (Field* field = find(key)) {
        field->config = config;  // the state, counters and schedule stay
        return;
    }
    // The size before the push is the position the new field gets: with 5 fields present, the key
    // maps to 5. Pushing first would make the index point one past the field.
    index_.emplace(key, uint32_t(fields_.size()));
    // Whether LLRP allows a GET depends on the PID alone, so the answer is stored with the field
    // and usableTransports need not look it up again.
    fields_.push_back(Field{key, config, RdmFieldPollState{}, llrpAllowsGet(pid)});
}

void NXRdmFieldPoller::registerStaticField(RDMParameterID pid, Seconds interval, FieldPriority priority) {
    registerField(pid, RdmFieldConfig{interval, FieldType::Static, priority, std::nullopt});
}

void NXRdmFieldPoller::registerDynamicField(RDMParameterID pid, Seconds interval, FieldPriority priority) {
    registerField(pid, RdmFieldConfig{interval, FieldType::Dynamic, priority, std::nullopt});
}

void NXRdmFieldPoller::registerFields(const std::vector<RDMParameterID>& pids, const RdmFieldConfig& config) {
    for (RDMParameterID pid : pids)
        registerField(pid, config);
}

void NXRdmFieldPoller::registerStaticFields(const std::vector<RDMParameterID>& pids) {
    for (RDMParameterID pid : pids)
        registerStaticField(pid, Seconds(10), FieldPriority::Normal);
}

void NXRdmFieldPoller::registerDynamicFields(const std::vector<RDMParameterID>& pids, Seconds interval) {
    for (RDMParameterID pid : pids)
        registerDynamicField(pid, interval, FieldPriority::Normal);
}

void NXRdmFieldPoller::registerIndexedStaticField(RDMParameterID pid, uint32_t index, Seconds interval) {
    registerField(pid, RdmFieldConfig{interval, FieldType::Static, FieldPriority::Normal, index});
}

void NXRdmFieldPoller::registerIndexedDynamicField(RDMParameterID pid, uint32_t index, Seconds interval) {
    registerField(pid, RdmFieldConfig{interval, FieldType::Dynamic, FieldPriority::Normal, index});
}

// --- device facts

void NXRdmFieldPoller::onDeviceInfoReceived(uint8_t personalityCount, uint8_t sensorCount, uint16_t subDeviceCount) {
    // The device info is read again every poll cycle: only the first answer and a change are logged.
    const bool changed = !deviceInfoReceived_ || personalityCount_ != personalityCount ||
                         sensorCount_ != sensorCount || subDeviceCount_ != subDeviceCount;
    // The old facts are overwritten only after `changed` has been computed from them.
    personalityCount_ = personalityCount;
    sensorCount_ = sensorCount;
    subDeviceCount_ = subDeviceCount;
    // Must be set before registerSensorFields below, which returns early while it is false.
    deviceInfoReceived_ = true;
    // One line per responder: at verbose level, so a rig of hundreds being named keeps the default log
    // to a few KB a minute.
    if (changed) {
        NXLOG_VERBOSE()
            .event("protocol.rdm.device_info")
            .kv("uid", uid_)
            .kv("personalities", int(personalityCount))
            .kv("sensors", int(sensorCount))
            .kv("subdevices", subDeviceCount)
            .message("");
    }
    // Personalities are numbered from 1: a count of 3 registers descriptions 1, 2 and 3. The flag
    // keeps the repeated device info answers from walking the list again.
    if (!personalityFieldsRegistered_) {
        for (uint32_t n = 1; n <= personalityCount; ++n)
            registerIndexedStaticField(RDMParameterID::DMX_PERSONALITY_DESCRIPTION, n, kDerivedStaticInterval);
        personalityFieldsRegistered_ = true;
    }
    registerSensorFields();
}

// Called both when device info arrives and when the sensor interval is set, so it has to cope with
// either order. A sensor count of 0 leaves the flag unset, and a later device info with sensors
// still registers them.
void NXRdmFieldPoller::registerSensorFields() {
    if (!deviceInfoReceived_ || sensorCount_ == 0 || sensorFieldsRegistered_)
        return;
    const Seconds valueInterval = sensorValuePollingInterval_.value_or(kSensorValueOnRequestInterval);
    // Sensors are numbered from 0, unlike personalities: a count of 2 gives indexes 0 and 1, each
    // with a static definition and a dynamic value.
    for (uint32_t s = 0; s < sensorCount_; ++s) {
        registerIndexedStaticField(RDMParameterID::SENSOR_DEFINITION, s, kDerivedStaticInterval);
        registerIndexedDynamicField(RDMParameterID::SENSOR_VALUE, s, valueInterval);
    }
    sensorFieldsRegistered_ = true;
}

void NXRdmFieldPoller::registerInterfaceFields(uint32_t interfaceId) {
    registerIndexedStaticField(RDMParameterID::INTERFACE_LABEL, interfaceId, kDerivedStaticInterval);
    registerIndexedStaticField(RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1, interfaceId, kDerivedStaticInterval);
    registerIndexedDynamicField(RDMParameterID::IPV4_CURRENT_ADDRESS, interfaceId, kInterfaceDynamicInterval);
    registerIndexedDynamicField(RDMParameterID::IPV4_DHCP_MODE, interfaceId, kInterfaceDynamicInterval);
}

void NXRdmFieldPoller::onListInterfacesReceived(const std::vector<uint32_t>& interfaceIds) {
    // Set for every answer, also an empty list or one that comes after the fields exist.
    listInterfacesReceived_ = true;
    // One line per responder, as its device info: verbose, so a rig being read keeps the default log small.
    NXLOG_VERBOSE().event("protocol.rdm.list_interfaces").kv("uid", uid_).kv("count", interfaceIds.size()).message("");
    if (interfaceFieldsRegistered_)
        return;
    for (uint32_t id : interfaceIds)
        registerInterfaceFields(id);
    interfaceFieldsRegistered_ = true;
}

void NXRdmFieldPoller::onSlotInfoReceived(const std::vector<uint16_t>& slots) {
    // One line per responder (verbose, as above).
    NXLOG_VERBOSE().event("protocol.rdm.slot_info").kv("uid", uid_).kv("slots", slots.size()).message("");
    if (slotFieldsRegistered_)
        return;
    // A slot listed twice ends up as one field, since registerField finds the key the second time.
    for (uint16_t slot : slots)
        registerIndexedStaticField(RDMParameterID::SLOT_DESCRIPTION, slot, kDerivedStaticInterval);
    slotFieldsRegistered_ = true;
}

// --- transports

void NXRdmFieldPoller::setTransportSupport(RdmTransport transport, bool supported) {
    // The enum value becomes an array index below, so unknown transports must be turned away
    // first.
    if (!isKnownTransport(transport))
        return;
    const size_t t = size_t(transport);
    // Only the change from unsupported to supported resets the field. Repeating the call with true
    // leaves DEVICE_INFO's state alone; otherwise each rediscovery would throw away its progress.
    if (t == kArtNet && supported && !transportSupported_[kArtNet]) {
        // Art-Net now reaches the device: read its DEVICE_INFO again at once.
        if (Field* field = find({RDMParameterID::DEVICE_INFO, std::nullopt}))
            field->state = RdmFieldPollState{};
    }
    // Stored last, because the check above compares against the previous value.
    transportSupported_[t] = supported;
}

bool NXRdmFieldPoller::supportsTransport(RdmTransport transport) const {
    return isKnownTransport(transport) && transportSupported_[size_t(transport)];
}

// Independent of support: a transport switched on here still carries nothing until the device is
// known to be reachable over it.
void NXRdmFieldPoller::setTransportPollingEnabled(RdmTransport transport, bool enabled) {
    if (isKnownTransport(transport))
        transportPollingEnabled_[size_t(transport)] = enabled;
}

bool NXRdmFieldPoller::isTransportPollingEnabled(RdmTransport transport) const {
    return isKnownTransport(transport) && transportPollingEnabled_[size_t(transport)];
}

// Lets sensor parameters through on a transport whose general polling is off. It does not replace
// support for that transport.
void NXRdmFieldPoller::setSensorPassiveTransportPollingEnabled(RdmTransport transport, bool enabled) {
    if (isKnownTransport(transport))
        sensorPassivePollingEnabled_[size_t(transport)] = enabled;
}

void NXRdmFieldPoller::setSensorValuePollingInterval(std::optional<Seconds> interval) {
    sensorValuePollingInterval_ = interval;
    // Fields may be created here if device info came first; the loop below then sets the interval
    // on new and existing ones alike. Only the interval changes, so answers and attempts are kept.
    registerSensorFields();
    const Seconds value = interval.value_or(kSensorValueOnRequestInterval);
    for (Field& field : fields_)
        if (field.key.pid == RDMParameterID::SENSOR_VALUE)
            field.config.interval = value;
}

bool NXRdmFieldPoller::isSensorPassiveTransportPollingEnabled(RdmTransport transport) const {
    return isKnownTransport(transport) && sensorPassivePollingEnabled_[size_t(transport)];
}

bool NXRdmFieldPoller::sensorOverride(RdmTransport transport) const {
    // An unknown transport reads the Sig-Net flag, matching the fallback in canUseTransportForPid.
    // The refresh flag counts for all transports at once.
    const size_t t = isKnownTransport(transport) ? size_t(transport) : kSignet;
    return sensorPassivePollingEnabled_[t] || sensorRefreshOverridesPassive_;
}

// Looks at the general switches only; the sensor override is left out, so this can be false where
// canUseTransportForPid is true for a sensor parameter.
bool NXRdmFieldPoller::transportSupportedAndEnabled(RdmTransport transport) const {
    return isKnownTransport(transport) && transportSupported_[size_t(transport)] &&
           transportPollingEnabled_[size_t(transport)];
}

// Support is required in every case; after that either general polling or, for sensor parameters,
// the override opens the transport. Example: Art-Net supported, its polling off and its passive
// flag on gives true for a sensor parameter and false for other PIDs.
bool NXRdmFieldPoller::canUseTransportForPid(RdmTransport transport, RDMParameterID pid) const {
    const bool sensor = isSensorParameter(pid);
    if (transport == RdmTransport::Llrp) {
        if (!transportSupported_[kLlrp])
            return false;
        // LLRP has one more condition than the others: even with polling on, the PID must be one
        // that may be read over it.
        if (transportPollingEnabled_[kLlrp] || (sensor && sensorOverride(RdmTransport::Llrp)))
            return llrpAllowsGet(pid);
        return false;
    }
    // Art-Net RDM, and Sig-Net for every other value.
    const size_t t = transport == RdmTransport::ArtNet ? kArtNet : kSignet;
    const RdmTransport flags = t == kArtNet ? RdmTransport::ArtNet : RdmTransport::SigNet;
    if (!transportSupported_[t])
        return false;
    if (transportPollingEnabled_[t])
        return true;
    return sensor && sensorOverride(flags);
}

// Applies the rule of canUseTransportForPid to all three transports in one go, using the stored
// llrpGet. A change to the rule has to be made in both places, or the two will disagree.
NXRdmFieldPoller::Usable NXRdmFieldPoller::usableTransports(const Field& field) const {
    const RDMParameterID pid = field.key.pid;
    const bool sensor = isSensorParameter(pid);
    Usable usable;
    usable.artNet = transportSupported_[kArtNet] &&
                    (transportPollingEnabled_[kArtNet] || (sensor && sensorOverride(RdmTransport::ArtNet)));
    usable.llrp = transportSupported_[kLlrp] && field.llrpGet &&
                  (transportPollingEnabled_[kLlrp] || (sensor && sensorOverride(RdmTransport::Llrp)));
    usable.signet = transportSupported_[kSignet] &&
                    (transportPollingEnabled_[kSignet] || (sensor && sensorOverride(RdmTransport::SigNet)));
    return usable;
}

// --- queries

bool NXRdmFieldPoller::isFieldRegistered(RDMParameterID pid, std::optional<uint32_t> index) const {
    return find({pid, index}) != nullptr;
}

// Keys come in registration order; registering a field again does not move it.
std::vector<IndexedPidKey> NXRdmFieldPoller::getRegisteredFields() const {
    std::vector<IndexedPidKey> keys;
    keys.reserve(fields_.size());
    for (const Field& field : fields_)
        keys.push_back(field.key);
    return keys;
}

// An unregistered field also reads as Idle. Callers that must tell the two apart can use
// isFieldRegistered or hasFieldSettled.
FieldStatus NXRdmFieldPoller::getFieldStatus(RDMParameterID pid, std::optional<uint32_t> index) const {
    const Field* field = find({pid, index});
    return field ? field->state.status : FieldStatus::Idle;
}

// Tells whether waiting longer for a first result makes sense: absent for an unregistered field,
// true once there is an outcome, false while none has come.
std::optional<bool> NXRdmFieldPoller::hasFieldSettled(RDMParameterID pid, std::optional<uint32_t> index) const {
    const Field* field = find({pid, index});
    if (!field)
        return std::nullopt;
    const RdmFieldPollState& state = field->state;
    // A default time point means no answer has been recorded. One earlier answer keeps the field
    // settled while it is being asked again.
    const bool everAnswered = state.lastResponseAt != TimePoint{};
    switch (state.status) {
    case FieldStatus::Received:
    case FieldStatus::Final:
        return true;
    case FieldStatus::TimedOut:
        // A critical field that never answered stays unsettled up to and including
        // kCriticalAttemptLimit attempts; one attempt more and the time-out counts as the outcome.
        // Other fields settle at their first time-out.
        if (isCriticalField(pid) && state.attempts <= kCriticalAttemptLimit)
            return everAnswered;
        return true;
    default:
        return everAnswered;
    }
}

// Gives a pointer into fields_, not a copy, and null for an unregistered field. Use it before
// further fields are registered.
const RdmFieldConfig* NXRdmFieldPoller::fieldConfig(RDMParameterID pid, std::optional<uint32_t> index) const {
    const Field* field = find({pid, index});
    return field ? &field->config : nullptr;
}

// The same terms as fieldConfig: null when unregistered, otherwise the field's own state rather
// than a snapshot.
const RdmFieldPollState* NXRdmFieldPoller::fieldState(RDMParameterID pid, std::optional<uint32_t> index) const {
    const Field* field = find({pid, index});
    return field ? &field->state : nullptr;
}
