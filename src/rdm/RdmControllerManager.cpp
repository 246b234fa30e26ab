/*
 * Builds RDM requests into buffers that the caller provides and passes response callbacks and
 * device clean-up on to the dispatcher and the store. The public builders first pass the
 * mayBuild() gate, directly or through a shared helper, then fill a RequestFields and end in
 * build(), which checks the sizes and assigns the transaction number. The label and table builders
 * also need a handler registered for their parameter, while the generic one takes any parameter
 * and command class. An empty span means that no request was built, whichever of these checks
 * failed.
 */
#include "rdm/RdmControllerManager.h"

#include "foundation/NXConfig.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmHandler.h"

using rdm::RDMCommandClass;
using rdm::RDMParameterID;

// The configuration is read here, at construction. The timeout goes into the store passed in, so
// it replaces the value there for everyone who shares that store.
RdmControllerManager::RdmControllerManager(RdmDeviceInfoManager& store, const NXSystemTimeInterface& timeSource)
    : RdmManager(store, timeSource), bridge(store), queriesEnabled_(NXConfig::instance()->protocolRdmQueriesEnabled()) {
    store.timeoutMs = NXConfig::instance()->protocolRdmTimeoutMs();
}

RdmControllerManager::~RdmControllerManager() = default;

void RdmControllerManager::addRdmResponseCallback(ResponseCallback callback) {
    dispatcher_.addCallback(std::move(callback));
}

// In Passive mode this returns before the store looks at `now`, so no device is timed out through
// this call.
void RdmControllerManager::removeTimeoutedDevices(std::chrono::microseconds now) {
    if (mode() == ProtocolMode::Passive)
        return;
    store_.checkDevicesForTimeouts(now);
}

// Unlike the timeout check, this does not depend on the mode.
void RdmControllerManager::clearRemoteDevices() { store_.clearAll(); }

// The last step of every builder here. `fields` is taken by value, so the number set below does
// not reach the caller's copy.
std::span<uint8_t> RdmControllerManager::build(std::span<uint8_t> buffer, rdm::RequestFields fields) {
    // The data length is bounded first, which keeps the sum in the last test small. One data byte
    // needs a buffer of at least kMinMessageSize + 1 bytes.
    if (fields.data.size() > rdm::kMaxParameterDataLength || buffer.data() == nullptr ||
        buffer.size() < fields.data.size() + rdm::kMinMessageSize)
        return {};
    // Every check has passed: this request takes the next number.
    fields.transactionNumber = transactionCounter_.fetch_add(1);
    // fetch_add gave the value before the increment, so two threads building at once get different
    // numbers. A request refused above uses none up, which leaves no gap in the sequence.
    return rdm::writeRequest(buffer, fields);
}

std::span<uint8_t> RdmControllerManager::buildGenericRequest(const RdmUid& destination, std::span<uint8_t> buffer,
                                                             RDMCommandClass commandClass, RDMParameterID pid,
                                                             std::span<const uint8_t> data,
                                                             std::optional<RdmUid> source, uint16_t subDevice) {
    if (!mayBuild())
        return {};
    rdm::RequestFields fields;
    fields.destination = destination;
    // Without an explicit source the request goes out under the local device's UID, as it does in
    // the builders that take no source.
    fields.source = source.value_or(store_.getLocalDevice().uid);
    fields.subDevice = subDevice;
    fields.commandClass = commandClass;
    fields.pid = pid;
    fields.data = data;
    return build(buffer, fields);
}

std::span<uint8_t> RdmControllerManager::buildGetQueuedMessageRequest(const RdmUid& destination,
                                                                      std::span<uint8_t> buffer,
                                                                      rdm::StatusType statusType,
                                                                      std::optional<RdmUid> source,
                                                                      uint16_t subDevice) {
    // The status type is the request's single data byte. The array is local, which is enough
    // because the request is written before the call below returns.
    const uint8_t data[1] = {static_cast<uint8_t>(statusType)};
    return buildGenericRequest(destination, buffer, RDMCommandClass::GET_COMMAND, RDMParameterID::QUEUED_MESSAGE, data,
                               source, subDevice);
}

std::span<uint8_t> RdmControllerManager::buildSetDeviceLabelRequest(const RdmUid& destination,
                                                                    std::span<uint8_t> buffer, const RdmLabel& label) {
    // Asked before the handler lookup, so with building disabled the dispatcher is not touched.
    if (!mayBuild())
        return {};
    const RdmHandler* handler = dispatcher_.findHandler(static_cast<uint32_t>(RDMParameterID::DEVICE_LABEL));
    if (handler == nullptr)
        return {};
    rdm::RequestFields fields;
    fields.destination = destination;
    fields.source = store_.getLocalDevice().uid;
    fields.commandClass = RDMCommandClass::SET_COMMAND;
    fields.pid = handler->getPid();
    // A view into the caller's label, with the length that textLength reports and not the label's
    // full capacity. The label is only read during this call.
    fields.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()),
                                           rdm::detail::textLength(label));
    return build(buffer, fields);
}

// Shared body of the GET builders generated below. It sets neither data nor sub-device, so both
// keep the defaults of RequestFields.
std::span<uint8_t> RdmControllerManager::buildTableGet(RDMParameterID pid, const RdmUid& destination,
                                                       std::span<uint8_t> buffer) {
    if (!mayBuild())
        return {};
    // A parameter without a registered handler is not requested at all: the caller gets an empty
    // span and no transaction number is used.
    const RdmHandler* handler = dispatcher_.findHandler(static_cast<uint32_t>(pid));
    if (handler == nullptr)
        return {};
    rdm::RequestFields fields;
    fields.destination = destination;
    fields.source = store_.getLocalDevice().uid;
    fields.commandClass = RDMCommandClass::GET_COMMAND;
    fields.pid = handler->getPid();
    return build(buffer, fields);
}

// Defines one member function per use: the row for LAMP_HOURS becomes buildGetLampHoursRequest,
// which calls buildTableGet with RDMParameterID::LAMP_HOURS. It only defines, so each name must
// also be declared in the class.
#define KORV_RDM_GET_BUILDER(Name, Pid)                                                                      \
    std::span<uint8_t> RdmControllerManager::Name(const RdmUid& destination, std::span<uint8_t> buffer) {   \
        return buildTableGet(RDMParameterID::Pid, destination, buffer);                                     \
    }

// The order of the rows has no effect. A new row yields requests only once the dispatcher has a
// handler for its parameter; until then its builder returns an empty span.
KORV_RDM_GET_BUILDER(buildGetIdentifyRequest, IDENTIFY_DEVICE)
KORV_RDM_GET_BUILDER(buildGetDeviceLabelRequest, DEVICE_LABEL)
KORV_RDM_GET_BUILDER(buildGetDmxStartAddressRequest, DMX_START_ADDRESS)
KORV_RDM_GET_BUILDER(buildGetManufacturerLabelRequest, MANUFACTURER_LABEL)
KORV_RDM_GET_BUILDER(buildGetDeviceModelDescriptionRequest, DEVICE_MODEL_DESCRIPTION)
KORV_RDM_GET_BUILDER(buildGetSoftwareVersionLabelRequest, SOFTWARE_VERSION_LABEL)
KORV_RDM_GET_BUILDER(buildGetBootSoftwareVersionIdRequest, BOOT_SOFTWARE_VERSION_ID)
KORV_RDM_GET_BUILDER(buildGetBootSoftwareVersionLabelRequest, BOOT_SOFTWARE_VERSION_LABEL)
KORV_RDM_GET_BUILDER(buildGetDnsHostnameRequest, DNS_HOSTNAME)
KORV_RDM_GET_BUILDER(buildGetFactoryDefaultsRequest, FACTORY_DEFAULTS)
KORV_RDM_GET_BUILDER(buildGetDeviceHoursRequest, DEVICE_HOURS)
KORV_RDM_GET_BUILDER(buildGetLampHoursRequest, LAMP_HOURS)
KORV_RDM_GET_BUILDER(buildGetLampStrikesRequest, LAMP_STRIKES)
KORV_RDM_GET_BUILDER(buildGetLampStateRequest, LAMP_STATE)
KORV_RDM_GET_BUILDER(buildGetLampOnModeRequest, LAMP_ON_MODE)
KORV_RDM_GET_BUILDER(buildGetDevicePowerCyclesRequest, DEVICE_POWER_CYCLES)

#undef KORV_RDM_GET_BUILDER
