#pragma once
#include <cstdint>
#include <span>

#include "rdm/RdmHandler.h"

// Handlers of the sensor parameters (SENSOR_DEFINITION, SENSOR_VALUE, RECORD_SENSORS), the power and
// lamp counters (DEVICE_HOURS, LAMP_HOURS, LAMP_STRIKES, LAMP_STATE, LAMP_ON_MODE,
// DEVICE_POWER_CYCLES) and the manufacturer-specific calibration byte (PID 0x8080). Each class has one
// process-wide instance (instance()), which the handler table lists.
//
// Wire records (big-endian): sensor definition = number (1), type (1), unit (1), prefix (1), range
// min/max and normal min/max (2 each, signed), recorded value support (1), description (0..32): 13 to
// 45 bytes; sensor value = number (1), present, lowest, highest, recorded (2 each, signed): 9 bytes.

namespace rdm {
// Sensor number 0xFF stands for every sensor in requests; it is never stored.
inline constexpr uint8_t kAllSensors = 0xFF;
}  // namespace rdm

// SENSOR_DEFINITION (0x0200), GET only.
class RdmSensorDefinitionHandler : public RdmHandler {
public:
    RdmSensorDefinitionHandler();
    static const RdmSensorDefinitionHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t sensor, uint8_t transactionNumber);
};

// SENSOR_VALUE (0x0201): GET reads, SET resets (0xFF: every sensor); GET and SET responses are stored
// alike.
class RdmSensorValueHandler : public RdmHandler {
public:
    RdmSensorValueHandler();
    static const RdmSensorValueHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    void handleSetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t sensor, uint8_t transactionNumber);
    static std::span<uint8_t> buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t sensor, uint8_t transactionNumber);
};

// RECORD_SENSORS (0x0202), SET only.
class RdmRecordSensorsHandler : public RdmHandler {
public:
    RdmRecordSensorsHandler();
    static const RdmRecordSensorsHandler& instance();
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    static std::span<uint8_t> buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t sensor, uint8_t transactionNumber);
};

#define KORV_RDM_FIELD_HANDLER(Class, Type, Pid)                                                              \
    class Class : public rdm::RdmFunctionFieldHandler<Type, rdm::RDMParameterID::Pid,                      \
                                                      rdm::PIDCommandClassCapability::GET_SET> {             \
    public:                                                                                                 \
        Class();                                                                                            \
        static const Class& instance();                                                                     \
    };

// Counters and the calibration byte: GET and SET of one field; every value is accepted.
KORV_RDM_FIELD_HANDLER(RdmDeviceHoursHandler, uint32_t, DEVICE_HOURS)
KORV_RDM_FIELD_HANDLER(RdmLampHoursHandler, uint32_t, LAMP_HOURS)
KORV_RDM_FIELD_HANDLER(RdmLampStrikesHandler, uint32_t, LAMP_STRIKES)
KORV_RDM_FIELD_HANDLER(RdmLampStateHandler, uint8_t, LAMP_STATE)
KORV_RDM_FIELD_HANDLER(RdmLampOnModeHandler, uint8_t, LAMP_ON_MODE)
KORV_RDM_FIELD_HANDLER(RdmDevicePowerCyclesHandler, uint32_t, DEVICE_POWER_CYCLES)
KORV_RDM_FIELD_HANDLER(RdmUserPid_CalibrationHandler, uint8_t, MANUFACTURER_CALIBRATION)

#undef KORV_RDM_FIELD_HANDLER
