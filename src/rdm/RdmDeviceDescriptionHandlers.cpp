#include "rdm/RdmDeviceDescriptionHandlers.h"

#include <algorithm>
#include <vector>

#include "rdm/RdmLog.h"

using rdm::PIDCommandClassCapability;
using rdm::RDMParameterID;
using rdm::ResponseNACKReasonCode;

// --- DeviceInfoData

DeviceInfoData DeviceInfoData::fromWire(const uint8_t* bytes) {
    DeviceInfoData data;
    data.rdmProtocolVersion = {bytes[0], bytes[1]};
    data.deviceModelId = rdm::readU16(bytes + 2);
    data.productCategory = rdm::readU16(bytes + 4);
    data.softwareVersionId = rdm::readU32(bytes + 6);
    data.dmxFootprint = rdm::readU16(bytes + 10);
    data.currentPersonality = bytes[12];
    data.personalityCount = bytes[13];
    data.dmxStartAddress = rdm::readU16(bytes + 14);
    data.subDeviceCount = rdm::readU16(bytes + 16);
    data.sensorCount = bytes[18];
    return data;
}

void DeviceInfoData::toWire(uint8_t* out) const {
    out[0] = rdmProtocolVersion[0];
    out[1] = rdmProtocolVersion[1];
    rdm::writeU16(out + 2, deviceModelId);
    rdm::writeU16(out + 4, productCategory);
    rdm::writeU32(out + 6, softwareVersionId);
    rdm::writeU16(out + 10, dmxFootprint);
    out[12] = currentPersonality;
    out[13] = personalityCount;
    rdm::writeU16(out + 14, dmxStartAddress);
    rdm::writeU16(out + 16, subDeviceCount);
    out[18] = sensorCount;
}

DeviceInfoData DeviceInfoData::fromDevice(const RdmDevice& device) {
    DeviceInfoData data;
    data.rdmProtocolVersion = device.rdmProtocolVersion;
    data.deviceModelId = device.deviceModelId;
    data.productCategory = device.productCategory;
    data.softwareVersionId = device.softwareVersionId;
    data.dmxFootprint = device.dmxFootprint;
    data.currentPersonality = device.currentPersonality;
    data.personalityCount = device.personalityCount;
    data.dmxStartAddress = device.dmxStartAddress;
    data.subDeviceCount = device.subDeviceCount;
    data.sensorCount = device.sensorCount;
    return data;
}

void DeviceInfoData::storeInto(RdmDevice& device) const {
    device.setField(device.rdmProtocolVersion, rdmProtocolVersion);
    device.setField(device.deviceModelId, deviceModelId);
    device.setField(device.productCategory, productCategory);
    device.setField(device.softwareVersionId, softwareVersionId);
    device.setField(device.dmxFootprint, dmxFootprint);
    device.setField(device.currentPersonality, currentPersonality);
    device.setField(device.personalityCount, personalityCount);
    device.setField(device.dmxStartAddress, dmxStartAddress);
    device.setField(device.subDeviceCount, subDeviceCount);
    device.setField(device.sensorCount, sensorCount);
}

DeviceInfoData rdm::detail::WireValue<DeviceInfoData>::read(std::span<const uint8_t> data) {
    uint8_t bytes[kSize] = {};
    std::copy_n(data.begin(), std::min(data.size(), kSize), bytes);
    return DeviceInfoData::fromWire(bytes);
}

// --- DEVICE_INFO

RdmDeviceInfoHandler::RdmDeviceInfoHandler()
    : RdmStructHandler<DeviceInfoData>(RDMParameterID::DEVICE_INFO, 0, 19, PIDCommandClassCapability::GET) {}

const RdmDeviceInfoHandler& RdmDeviceInfoHandler::instance() {
    static const RdmDeviceInfoHandler handler;
    return handler;
}

DeviceInfoData RdmDeviceInfoHandler::getResponseData(RdmDeviceInfoManager& store) const {
    return DeviceInfoData::fromDevice(store.getLocalDevice());
}

void RdmDeviceInfoHandler::setResponseData(RdmDeviceInfoManager&, const DeviceInfoData&) const {}

void RdmDeviceInfoHandler::handleGetResponse(RdmDevice& record, const DeviceInfoData& value, uint8_t length) const {
    if (length < DeviceInfoData::kWireSize) {
        rdm::detail::logShortResponse(getPid(), record.uid, length);
        return;
    }
    value.storeInto(record);
}

std::span<uint8_t> RdmDeviceInfoHandler::buildRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                                      std::span<uint8_t> buffer, uint8_t transactionNumber) {
    return instance().buildGetRequest(destination, store, buffer, transactionNumber);
}

// --- Function-field and label handlers

RdmIdentifyHandler::RdmIdentifyHandler()
    : RdmFunctionFieldHandler(0, 1, [](RdmDevice& device) -> uint8_t& { return device.identify; }) {}
const RdmIdentifyHandler& RdmIdentifyHandler::instance() {
    static const RdmIdentifyHandler handler;
    return handler;
}

RdmBootSoftwareVersionIdHandler::RdmBootSoftwareVersionIdHandler()
    : RdmFunctionFieldHandler(0, 4, [](RdmDevice& device) -> uint32_t& { return device.bootSoftwareVersionId; }) {}
const RdmBootSoftwareVersionIdHandler& RdmBootSoftwareVersionIdHandler::instance() {
    static const RdmBootSoftwareVersionIdHandler handler;
    return handler;
}

RdmBootSoftwareVersionLabelHandler::RdmBootSoftwareVersionLabelHandler()
    : RdmLabelHandler(0, 32, [](RdmDevice& device) -> RdmLabel& { return device.bootSoftwareVersionLabel; }) {}
const RdmBootSoftwareVersionLabelHandler& RdmBootSoftwareVersionLabelHandler::instance() {
    static const RdmBootSoftwareVersionLabelHandler handler;
    return handler;
}

RdmDeviceModelDescriptionHandler::RdmDeviceModelDescriptionHandler()
    : RdmLabelHandler(0, 32, [](RdmDevice& device) -> RdmLabel& { return device.deviceModelDescription; }) {}
const RdmDeviceModelDescriptionHandler& RdmDeviceModelDescriptionHandler::instance() {
    static const RdmDeviceModelDescriptionHandler handler;
    return handler;
}

RdmManufacturerLabelHandler::RdmManufacturerLabelHandler()
    : RdmLabelHandler(0, 32, [](RdmDevice& device) -> RdmLabel& { return device.manufacturerLabel; }) {}
const RdmManufacturerLabelHandler& RdmManufacturerLabelHandler::instance() {
    static const RdmManufacturerLabelHandler handler;
    return handler;
}

RdmDeviceLabelHandler::RdmDeviceLabelHandler()
    : RdmLabelHandler(0, 32, [](RdmDevice& device) -> RdmLabel& { return device.deviceLabel; }) {}
const RdmDeviceLabelHandler& RdmDeviceLabelHandler::instance() {
    static const RdmDeviceLabelHandler handler;
    return handler;
}

RdmSwVersionLabelHandler::RdmSwVersionLabelHandler()
    : RdmLabelHandler(0, 32, [](RdmDevice& device) -> RdmLabel& { return device.softwareVersionLabel; }) {}
const RdmSwVersionLabelHandler& RdmSwVersionLabelHandler::instance() {
    static const RdmSwVersionLabelHandler handler;
    return handler;
}

// --- FACTORY_DEFAULTS

RdmFactoryDefaultsHandler::RdmFactoryDefaultsHandler()
    : RdmFunctionFieldHandler(0, 1, [](RdmDevice& device) -> bool& { return device.factoryDefaults; }) {}
const RdmFactoryDefaultsHandler& RdmFactoryDefaultsHandler::instance() {
    static const RdmFactoryDefaultsHandler handler;
    return handler;
}

void RdmFactoryDefaultsHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                          RdmResponse& response) const {
    if (request->parameterDataLength == 1 && request->parameterData[0] != 0 && store.factoryDefaultsCallback &&
        !store.factoryDefaultsCallback()) {
        RDM_LOG_ERROR("RDM FACTORY_DEFAULTS request rejected");
        return createNackResponse(request, response, ResponseNACKReasonCode::ACTION_NOT_SUPPORTED);
    }
    RdmFunctionFieldHandler::handleSet(request, store, response);
}

// --- LANGUAGE_CAPABILITIES

RdmLanguageCapabilitiesHandler::RdmLanguageCapabilitiesHandler()
    : RdmHandler(RDMParameterID::LANGUAGE_CAPABILITIES, 0, 0) {}
const RdmLanguageCapabilitiesHandler& RdmLanguageCapabilitiesHandler::instance() {
    static const RdmLanguageCapabilitiesHandler handler;
    return handler;
}

void RdmLanguageCapabilitiesHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                               RdmResponse& response) const {
    if (request->parameterDataLength != 0)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const auto& codes = store.getLocalDevice().languageCapabilities;
    uint8_t data[rdm::kMaxParameterDataLength];
    size_t length = 0;
    if (codes.empty()) {
        data[0] = 'e';
        data[1] = 'n';
        length = 2;
    }
    // A longer list is cut to what fits one response.
    for (size_t i = 0; i < codes.size() && i < rdm::kMaxListEntriesPerResponse; ++i) {
        data[length++] = static_cast<uint8_t>(codes[i][0]);
        data[length++] = static_cast<uint8_t>(codes[i][1]);
    }
    createGetResponse(request, response, std::span<const uint8_t>(data, length));
}

namespace {

// Whether `list` holds exactly the two-byte entries of `data`, each decoded by `read`: a list answered
// again unchanged is neither rebuilt nor stamped.
template <class T, class Read>
bool holdsList(const std::vector<T>& list, std::span<const uint8_t> data, Read read) {
    if (list.size() != data.size() / 2)
        return false;
    for (size_t i = 0; i < list.size(); ++i)
        if (!(list[i] == read(data.data() + 2 * i)))
            return false;
    return true;
}

RdmLanguageCode readLanguageCode(const uint8_t* p) {
    return {static_cast<char>(p[0]), static_cast<char>(p[1])};
}

RDMParameterID readPid(const uint8_t* p) { return static_cast<RDMParameterID>(rdm::readU16(p)); }

// The list of language codes in `data` (pairs of characters) becomes the record's list.
void storeLanguageCapabilities(RdmDevice& record, std::span<const uint8_t> data) {
    if (holdsList(record.languageCapabilities, data, readLanguageCode))
        return;
    std::vector<RdmLanguageCode> codes;
    codes.reserve(data.size() / 2);
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const RdmLanguageCode code = readLanguageCode(data.data() + i);
        codes.push_back(code);
        // One line per responder and language: verbose, below the default level.
        if (NXLogging::isEnabled(NXLogging::LogLevel::verbose)) {
            std::string text;
            for (char c : code)
                if (c != '\0')
                    text += c;
            RDM_LOG_VERBOSE("Device " + record.uid.toString() + " language: " + text);
        }
    }
    record.setField(record.languageCapabilities, std::move(codes));
}

void storeProductDetailIds(RdmDevice& record, std::span<const uint8_t> data) {
    if (holdsList(record.productDetailIds, data, rdm::readU16))
        return;
    std::vector<uint16_t> ids;
    ids.reserve(data.size() / 2);
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        ids.push_back(rdm::readU16(data.data() + i));
    record.setField(record.productDetailIds, std::move(ids));
}

void storeSupportedParameters(RdmDevice& record, std::span<const uint8_t> data) {
    if (holdsList(record.supportedParameters, data, readPid))
        return;
    std::vector<RDMParameterID> pids;
    pids.reserve(data.size() / 2);
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        pids.push_back(readPid(data.data() + i));
    record.setField(record.supportedParameters, std::move(pids));
}

// An assembled list of two-byte entries: stored when its length is even.
template <class Store>
void storeAssembledList(const RdmPacketMembers* last, std::span<const uint8_t> data, RdmDeviceInfoManager& store,
                        const char* name, Store&& storeList) {
    if (data.size() % 2 != 0) {
        RDM_TRAFFIC_LOG_ERROR(std::string("rdm.length.") + name, last->getSource().toNumber(),
                              std::string("Invalid ") + name + " response length: " + std::to_string(data.size()));
        return;
    }
    RdmDevice* record = store.getOrCreateRemoteDevice(last->getSource(), true);
    if (record != nullptr)
        storeList(*record, data);
}

}  // namespace

void RdmLanguageCapabilitiesHandler::handleGetResponse(const RdmPacketMembers* message,
                                                       RdmDeviceInfoManager& store) const {
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    const size_t length = message->parameterDataLength;
    if (length > 230)
        RDM_TRAFFIC_LOG_ERROR("rdm.language_capabilities.long", message->getSource().toNumber(),
                              "Invalid LANGUAGE_CAPABILITIES response length: " + std::to_string(length) +
                                  " (must be <= 230)");
    if (length % 2 != 0) {
        RDM_TRAFFIC_LOG_ERROR("rdm.language_capabilities.length", message->getSource().toNumber(),
                              "Invalid LANGUAGE_CAPABILITIES response length: " + std::to_string(length));
        return;
    }
    storeLanguageCapabilities(*record, std::span<const uint8_t>(message->parameterData, length));
}

void RdmLanguageCapabilitiesHandler::handleAssembledGetResponse(const RdmPacketMembers* last,
                                                                std::span<const uint8_t> data,
                                                                RdmDeviceInfoManager& store) const {
    storeAssembledList(last, data, store, "LANGUAGE_CAPABILITIES", storeLanguageCapabilities);
}

std::span<uint8_t> RdmLanguageCapabilitiesHandler::buildGetRequest(const RdmUid& destination,
                                                                   const RdmDeviceInfoManager& store,
                                                                   std::span<uint8_t> buffer,
                                                                   uint8_t transactionNumber) {
    return buildRequest(RDMParameterID::LANGUAGE_CAPABILITIES, rdm::RDMCommandClass::GET_COMMAND, destination, store,
                        buffer, transactionNumber);
}

// --- PRODUCT_DETAIL_ID_LIST

RdmProductDetailIdListHandler::RdmProductDetailIdListHandler()
    : RdmHandler(RDMParameterID::PRODUCT_DETAIL_ID_LIST, 0, 0) {}
const RdmProductDetailIdListHandler& RdmProductDetailIdListHandler::instance() {
    static const RdmProductDetailIdListHandler handler;
    return handler;
}

void RdmProductDetailIdListHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                              RdmResponse& response) const {
    if (request->parameterDataLength != 0)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const auto& ids = store.getLocalDevice().productDetailIds;
    uint8_t data[rdm::kMaxParameterDataLength];
    size_t length = 0;
    if (ids.empty()) {
        rdm::writeU16(data, 0x0000);
        length = 2;
    }
    for (size_t i = 0; i < ids.size() && i < rdm::kMaxListEntriesPerResponse; ++i, length += 2)
        rdm::writeU16(data + length, ids[i]);
    createGetResponse(request, response, std::span<const uint8_t>(data, length));
}

void RdmProductDetailIdListHandler::handleGetResponse(const RdmPacketMembers* message,
                                                      RdmDeviceInfoManager& store) const {
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    const size_t length = message->parameterDataLength;
    if (length == 0 || length > 230)
        RDM_TRAFFIC_LOG_ERROR("rdm.product_detail_id_list.range", message->getSource().toNumber(),
                              "Invalid PRODUCT_DETAIL_ID_LIST response length: " + std::to_string(length) +
                                  " (must be between 2 and 230)");
    if (length % 2 != 0) {
        RDM_TRAFFIC_LOG_ERROR("rdm.product_detail_id_list.length", message->getSource().toNumber(),
                              "Invalid PRODUCT_DETAIL_ID_LIST response length: " + std::to_string(length));
        return;
    }
    storeProductDetailIds(*record, std::span<const uint8_t>(message->parameterData, length));
}

void RdmProductDetailIdListHandler::handleAssembledGetResponse(const RdmPacketMembers* last,
                                                               std::span<const uint8_t> data,
                                                               RdmDeviceInfoManager& store) const {
    storeAssembledList(last, data, store, "PRODUCT_DETAIL_ID_LIST", storeProductDetailIds);
}

std::span<uint8_t> RdmProductDetailIdListHandler::buildGetRequest(const RdmUid& destination,
                                                                  const RdmDeviceInfoManager& store,
                                                                  std::span<uint8_t> buffer,
                                                                  uint8_t transactionNumber) {
    return buildRequest(RDMParameterID::PRODUCT_DETAIL_ID_LIST, rdm::RDMCommandClass::GET_COMMAND, destination, store,
                        buffer, transactionNumber);
}

// --- SUPPORTED_PARAMETERS

RdmSupportedParametersHandler::RdmSupportedParametersHandler()
    : RdmHandler(RDMParameterID::SUPPORTED_PARAMETERS, 0, 0) {}
const RdmSupportedParametersHandler& RdmSupportedParametersHandler::instance() {
    static const RdmSupportedParametersHandler handler;
    return handler;
}

void RdmSupportedParametersHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                              RdmResponse& response) const {
    if (request->parameterDataLength != 0)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const std::vector<RDMParameterID> pids = store.copyLocalSupportedParameters();
    uint8_t data[rdm::kMaxParameterDataLength];
    size_t length = 0;
    for (size_t i = 0; i < pids.size() && i < rdm::kMaxListEntriesPerResponse; ++i, length += 2)
        rdm::writeU16(data + length, static_cast<uint16_t>(pids[i]));
    createGetResponse(request, response, std::span<const uint8_t>(data, length));
}

void RdmSupportedParametersHandler::handleGetResponse(const RdmPacketMembers* message,
                                                      RdmDeviceInfoManager& store) const {
    const size_t length = message->parameterDataLength;
    if (length > 230 || length % 2 != 0) {
        RDM_TRAFFIC_LOG_ERROR("rdm.supported_parameters.length", message->getSource().toNumber(),
                              "Invalid SUPPORTED_PARAMETERS response length: " + std::to_string(length));
        return;
    }
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    storeSupportedParameters(*record, std::span<const uint8_t>(message->parameterData, length));
}

void RdmSupportedParametersHandler::handleAssembledGetResponse(const RdmPacketMembers* last,
                                                               std::span<const uint8_t> data,
                                                               RdmDeviceInfoManager& store) const {
    storeAssembledList(last, data, store, "SUPPORTED_PARAMETERS", storeSupportedParameters);
}

std::span<uint8_t> RdmSupportedParametersHandler::buildGetRequest(const RdmUid& destination,
                                                                  const RdmDeviceInfoManager& store,
                                                                  std::span<uint8_t> buffer,
                                                                  uint8_t transactionNumber) {
    return buildRequest(RDMParameterID::SUPPORTED_PARAMETERS, rdm::RDMCommandClass::GET_COMMAND, destination, store,
                        buffer, transactionNumber);
}

// --- STATUS_MESSAGES

RdmStatusMessagesHandler::RdmStatusMessagesHandler() : RdmHandler(RDMParameterID::STATUS_MESSAGES, 0, 231) {}
const RdmStatusMessagesHandler& RdmStatusMessagesHandler::instance() {
    static const RdmStatusMessagesHandler handler;
    return handler;
}

void RdmStatusMessagesHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager&,
                                         RdmResponse& response) const {
    createNackResponse(request, response, ResponseNACKReasonCode::UNKNOWN_PID);
}

void RdmStatusMessagesHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager&,
                                         RdmResponse& response) const {
    createNackResponse(request, response, ResponseNACKReasonCode::UNKNOWN_PID);
}
