#include "rdm/RdmSensorHandlers.h"

#include <algorithm>
#include <cstring>

#include "rdm/RdmLog.h"

using rdm::RDMCommandClass;
using rdm::RDMParameterID;
using rdm::ResponseNACKReasonCode;

namespace {

constexpr size_t kDefinitionMinLength = 13;  // without description
constexpr size_t kDefinitionMaxLength = 45;  // with a 32-character description
constexpr size_t kValueLength = 9;
constexpr uint8_t kSupportRecorded = 0x01;
constexpr uint8_t kSupportLowHigh = 0x02;

SensorDefinition* findSensor(RdmDevice& device, uint8_t number) {
    auto* entry = device.sensors.findEntry(number);
    return entry ? &entry->second : nullptr;
}

// The entry of `number` of a remote record, inserted (zeroed, the record stamped as changed) when
// missing.
SensorDefinition& sensorEntry(RdmDevice& device, uint8_t number) {
    if (SensorDefinition* sensor = findSensor(device, number))
        return *sensor;
    device.sensors.insert(number, SensorDefinition{});
    device.noteChanged();
    return *findSensor(device, number);
}

int16_t readI16(const uint8_t* p) { return static_cast<int16_t>(rdm::readU16(p)); }
void writeI16(uint8_t* p, int16_t v) { rdm::writeU16(p, static_cast<uint16_t>(v)); }

// The 9-byte SENSOR_VALUE answer; the lowest/highest and recorded values only where supported.
void writeValue(uint8_t* out, uint8_t number, const SensorDefinition* sensor) {
    out[0] = number;
    const bool lowHigh = sensor && (sensor->recordedValueSupport & kSupportLowHigh);
    const bool recorded = sensor && (sensor->recordedValueSupport & kSupportRecorded);
    writeI16(out + 1, sensor ? sensor->presentValue : 0);
    writeI16(out + 3, lowHigh ? sensor->lowestValue : 0);
    writeI16(out + 5, lowHigh ? sensor->highestValue : 0);
    writeI16(out + 7, recorded ? sensor->recordedValue : 0);
}

void resetSensor(SensorDefinition& sensor) {
    if (sensor.recordedValueSupport & kSupportLowHigh)
        sensor.lowestValue = sensor.highestValue = sensor.presentValue;
    if (sensor.recordedValueSupport & kSupportRecorded)
        sensor.recordedValue = sensor.presentValue;
}

void recordSensor(SensorDefinition& sensor) {
    if (sensor.recordedValueSupport & kSupportRecorded)
        sensor.recordedValue = sensor.presentValue;
}

// A GET or SET response of SENSOR_VALUE.
void storeValueResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) {
    const RdmUid source = message->getSource();
    if (message->parameterDataLength != kValueLength) {
        RDM_TRAFFIC_LOG_WARNING("rdm.sensor_value.length", source.toNumber(), "SENSOR_VALUE response has invalid length from " + source.toString());
        return;
    }
    RdmDevice* record = store.getOrCreateRemoteDevice(source, true);
    if (record == nullptr)
        return;
    const uint8_t* data = message->parameterData;
    if (data[0] == rdm::kAllSensors)
        return;
    SensorDefinition& sensor = sensorEntry(*record, data[0]);
    SensorDefinition next = sensor;
    next.presentValue = readI16(data + 1);
    next.lowestValue = readI16(data + 3);
    next.highestValue = readI16(data + 5);
    next.recordedValue = readI16(data + 7);
    next.valueValid = true;
    record->setField(sensor, next);
}

}  // namespace

// --- SENSOR_DEFINITION

RdmSensorDefinitionHandler::RdmSensorDefinitionHandler() : RdmHandler(RDMParameterID::SENSOR_DEFINITION, 1, 45) {}
const RdmSensorDefinitionHandler& RdmSensorDefinitionHandler::instance() {
    static const RdmSensorDefinitionHandler handler;
    return handler;
}

void RdmSensorDefinitionHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                           RdmResponse& response) const {
    if (request->parameterDataLength != 1)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const uint8_t number = request->parameterData[0];
    const SensorDefinition* sensor = number == rdm::kAllSensors ? nullptr : findSensor(store.getLocalDevice(), number);
    if (sensor == nullptr)
        return createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
    uint8_t data[kDefinitionMaxLength];
    data[0] = number;
    data[1] = sensor->type;
    data[2] = sensor->unit;
    data[3] = sensor->prefix;
    writeI16(data + 4, sensor->rangeMin);
    writeI16(data + 6, sensor->rangeMax);
    writeI16(data + 8, sensor->normalMin);
    writeI16(data + 10, sensor->normalMax);
    data[12] = sensor->recordedValueSupport & (kSupportRecorded | kSupportLowHigh);
    const size_t textLength =
        std::find(sensor->description.begin(), sensor->description.begin() + 32, '\0') - sensor->description.begin();
    std::memcpy(data + kDefinitionMinLength, sensor->description.data(), textLength);
    createGetResponse(request, response, std::span<const uint8_t>(data, kDefinitionMinLength + textLength));
}

void RdmSensorDefinitionHandler::handleGetResponse(const RdmPacketMembers* message,
                                                   RdmDeviceInfoManager& store) const {
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    const size_t length = message->parameterDataLength;
    if (length < kDefinitionMinLength) {
        RDM_TRAFFIC_LOG_WARNING("rdm.sensor_definition.length", record->uid.toNumber(), "SENSOR_DEFINITION response too short from " + record->uid.toString());
        return;
    }
    uint8_t data[kDefinitionMaxLength] = {};
    std::memcpy(data, message->parameterData, std::min(length, kDefinitionMaxLength));
    if (data[0] == rdm::kAllSensors) {
        RDM_TRAFFIC_LOG_WARNING("rdm.sensor_definition.number", record->uid.toNumber(),
                                "SENSOR_DEFINITION response invalid sensor number from " + record->uid.toString());
        return;
    }
    SensorDefinition& sensor = sensorEntry(*record, data[0]);
    SensorDefinition next = sensor;
    next.type = data[1];
    next.unit = data[2];
    next.prefix = data[3];
    next.rangeMin = readI16(data + 4);
    next.rangeMax = readI16(data + 6);
    next.normalMin = readI16(data + 8);
    next.normalMax = readI16(data + 10);
    next.recordedValueSupport = data[12] & (kSupportRecorded | kSupportLowHigh);
    next.description.fill('\0');
    std::memcpy(next.description.data(), data + kDefinitionMinLength, kDefinitionMaxLength - kDefinitionMinLength);
    next.definitionValid = true;
    record->setField(sensor, next);
}

std::span<uint8_t> RdmSensorDefinitionHandler::buildGetRequest(const RdmUid& destination,
                                                               const RdmDeviceInfoManager& store,
                                                               std::span<uint8_t> buffer, uint8_t sensor,
                                                               uint8_t transactionNumber) {
    const uint8_t data[1] = {sensor};
    return buildRequest(RDMParameterID::SENSOR_DEFINITION, RDMCommandClass::GET_COMMAND, destination, store, buffer,
                        transactionNumber, data);
}

// --- SENSOR_VALUE

RdmSensorValueHandler::RdmSensorValueHandler() : RdmHandler(RDMParameterID::SENSOR_VALUE, 1, 9) {}
const RdmSensorValueHandler& RdmSensorValueHandler::instance() {
    static const RdmSensorValueHandler handler;
    return handler;
}

void RdmSensorValueHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                      RdmResponse& response) const {
    if (request->parameterDataLength != 1)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const uint8_t number = request->parameterData[0];
    const SensorDefinition* sensor = number == rdm::kAllSensors ? nullptr : findSensor(store.getLocalDevice(), number);
    if (sensor == nullptr)
        return createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
    uint8_t data[kValueLength];
    writeValue(data, number, sensor);
    createGetResponse(request, response, data);
}

void RdmSensorValueHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                      RdmResponse& response) const {
    if (request->parameterDataLength != 1)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const uint8_t number = request->parameterData[0];
    RdmDevice& local = store.getLocalDevice();
    uint8_t data[kValueLength];
    if (number == rdm::kAllSensors) {
        for (auto& [key, sensor] : local.sensors)
            resetSensor(sensor);
        writeValue(data, number, nullptr);
    } else {
        SensorDefinition* sensor = findSensor(local, number);
        if (sensor == nullptr)
            return createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
        resetSensor(*sensor);
        writeValue(data, number, sensor);
    }
    createGetResponse(request, response, data);
}

void RdmSensorValueHandler::handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    storeValueResponse(message, store);
}

void RdmSensorValueHandler::handleSetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    storeValueResponse(message, store);
}

std::span<uint8_t> RdmSensorValueHandler::buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                                          std::span<uint8_t> buffer, uint8_t sensor,
                                                          uint8_t transactionNumber) {
    const uint8_t data[1] = {sensor};
    return buildRequest(RDMParameterID::SENSOR_VALUE, RDMCommandClass::GET_COMMAND, destination, store, buffer,
                        transactionNumber, data);
}

std::span<uint8_t> RdmSensorValueHandler::buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                                          std::span<uint8_t> buffer, uint8_t sensor,
                                                          uint8_t transactionNumber) {
    const uint8_t data[1] = {sensor};
    return buildRequest(RDMParameterID::SENSOR_VALUE, RDMCommandClass::SET_COMMAND, destination, store, buffer,
                        transactionNumber, data);
}

// --- RECORD_SENSORS

RdmRecordSensorsHandler::RdmRecordSensorsHandler() : RdmHandler(RDMParameterID::RECORD_SENSORS, 1, 1) {}
const RdmRecordSensorsHandler& RdmRecordSensorsHandler::instance() {
    static const RdmRecordSensorsHandler handler;
    return handler;
}

void RdmRecordSensorsHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                        RdmResponse& response) const {
    if (request->parameterDataLength != 1)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const uint8_t number = request->parameterData[0];
    RdmDevice& local = store.getLocalDevice();
    if (number == rdm::kAllSensors) {
        for (auto& [key, sensor] : local.sensors)
            recordSensor(sensor);
    } else {
        SensorDefinition* sensor = findSensor(local, number);
        if (sensor == nullptr)
            return createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
        recordSensor(*sensor);
    }
    rdm::writeAckHeader(*request, response.buffer);
    response.answered = true;
}

std::span<uint8_t> RdmRecordSensorsHandler::buildSetRequest(const RdmUid& destination,
                                                            const RdmDeviceInfoManager& store,
                                                            std::span<uint8_t> buffer, uint8_t sensor,
                                                            uint8_t transactionNumber) {
    const uint8_t data[1] = {sensor};
    return buildRequest(RDMParameterID::RECORD_SENSORS, RDMCommandClass::SET_COMMAND, destination, store, buffer,
                        transactionNumber, data);
}

// --- Counters and calibration

#define KORV_RDM_FIELD_HANDLER_IMPL(Class, Type, Field, MaxLength)                                           \
    Class::Class() : RdmFunctionFieldHandler(0, MaxLength, [](RdmDevice& device) -> Type& { return device.Field; }) {} \
    const Class& Class::instance() {                                                                        \
        static const Class handler;                                                                         \
        return handler;                                                                                     \
    }

KORV_RDM_FIELD_HANDLER_IMPL(RdmDeviceHoursHandler, uint32_t, deviceHours, 4)
KORV_RDM_FIELD_HANDLER_IMPL(RdmLampHoursHandler, uint32_t, lampHours, 4)
KORV_RDM_FIELD_HANDLER_IMPL(RdmLampStrikesHandler, uint32_t, lampStrikes, 4)
KORV_RDM_FIELD_HANDLER_IMPL(RdmLampStateHandler, uint8_t, lampState, 1)
KORV_RDM_FIELD_HANDLER_IMPL(RdmLampOnModeHandler, uint8_t, lampOnMode, 1)
KORV_RDM_FIELD_HANDLER_IMPL(RdmDevicePowerCyclesHandler, uint32_t, devicePowerCycles, 4)
KORV_RDM_FIELD_HANDLER_IMPL(RdmUserPid_CalibrationHandler, uint8_t, calibration, 1)

#undef KORV_RDM_FIELD_HANDLER_IMPL
