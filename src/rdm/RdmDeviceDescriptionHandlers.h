#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rdm/RdmHandler.h"

// Handlers of the parameters that describe a device: DEVICE_INFO, IDENTIFY_DEVICE, the labels,
// BOOT_SOFTWARE_VERSION_ID, LANGUAGE_CAPABILITIES, PRODUCT_DETAIL_ID_LIST, FACTORY_DEFAULTS and
// SUPPORTED_PARAMETERS. Each class has one process-wide instance (instance()), which the handler table
// lists.

// The 19-byte parameter data of DEVICE_INFO, in host order. On the wire (big-endian): protocol version
// (2, as stored), device model id (2), product category (2), software version id (4), DMX footprint (2),
// current personality (1), personality count (1), DMX start address (2), sub-device count (2), sensor
// count (1).
struct DeviceInfoData {
    static constexpr size_t kWireSize = 19;

    std::array<uint8_t, 2> rdmProtocolVersion{};
    uint16_t deviceModelId = 0;
    uint16_t productCategory = 0;
    uint32_t softwareVersionId = 0;
    uint16_t dmxFootprint = 0;
    uint8_t currentPersonality = 0;
    uint8_t personalityCount = 0;
    uint16_t dmxStartAddress = 0;
    uint16_t subDeviceCount = 0;
    uint8_t sensorCount = 0;

    // `bytes` holds 19 bytes.
    static DeviceInfoData fromWire(const uint8_t* bytes);
    void toWire(uint8_t* out) const;
    static DeviceInfoData fromDevice(const RdmDevice& device);
    void storeInto(RdmDevice& device) const;

    friend bool operator==(const DeviceInfoData&, const DeviceInfoData&) = default;
};

template <>
struct rdm::detail::WireValue<DeviceInfoData> {
    static constexpr size_t kSize = DeviceInfoData::kWireSize;
    static bool fitsSet(size_t length) { return length == kSize; }
    static void write(uint8_t* out, const DeviceInfoData& value) { value.toWire(out); }
    static DeviceInfoData read(std::span<const uint8_t> data);
    static DeviceInfoData readResponse(std::span<const uint8_t> data) { return read(data); }
};

// DEVICE_INFO (0x0060), GET only. A response shorter than 19 bytes is logged and stores nothing.
class RdmDeviceInfoHandler : public RdmStructHandler<DeviceInfoData> {
public:
    RdmDeviceInfoHandler();
    static const RdmDeviceInfoHandler& instance();

    using RdmStructHandler<DeviceInfoData>::handleGetResponse;
    DeviceInfoData getResponseData(RdmDeviceInfoManager& store) const override;
    void setResponseData(RdmDeviceInfoManager& store, const DeviceInfoData& value) const override;
    void handleGetResponse(RdmDevice& record, const DeviceInfoData& value, uint8_t length) const override;
    uint8_t getParameterDataLength(const DeviceInfoData&) const override { return DeviceInfoData::kWireSize; }

    // GET DEVICE_INFO from the store's local UID; 26 bytes.
    static std::span<uint8_t> buildRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                           std::span<uint8_t> buffer, uint8_t transactionNumber);
};

class RdmIdentifyHandler
    : public rdm::RdmFunctionFieldHandler<uint8_t, rdm::RDMParameterID::IDENTIFY_DEVICE,
                                          rdm::PIDCommandClassCapability::GET_SET> {
public:
    RdmIdentifyHandler();
    static const RdmIdentifyHandler& instance();
};

class RdmBootSoftwareVersionIdHandler
    : public rdm::RdmFunctionFieldHandler<uint32_t, rdm::RDMParameterID::BOOT_SOFTWARE_VERSION_ID,
                                          rdm::PIDCommandClassCapability::GET> {
public:
    RdmBootSoftwareVersionIdHandler();
    static const RdmBootSoftwareVersionIdHandler& instance();
};

class RdmBootSoftwareVersionLabelHandler
    : public rdm::RdmLabelHandler<rdm::RDMParameterID::BOOT_SOFTWARE_VERSION_LABEL, rdm::PIDCommandClassCapability::GET> {
public:
    RdmBootSoftwareVersionLabelHandler();
    static const RdmBootSoftwareVersionLabelHandler& instance();
};

class RdmDeviceModelDescriptionHandler
    : public rdm::RdmLabelHandler<rdm::RDMParameterID::DEVICE_MODEL_DESCRIPTION, rdm::PIDCommandClassCapability::GET> {
public:
    RdmDeviceModelDescriptionHandler();
    static const RdmDeviceModelDescriptionHandler& instance();
};

class RdmManufacturerLabelHandler
    : public rdm::RdmLabelHandler<rdm::RDMParameterID::MANUFACTURER_LABEL, rdm::PIDCommandClassCapability::GET> {
public:
    RdmManufacturerLabelHandler();
    static const RdmManufacturerLabelHandler& instance();
};

class RdmDeviceLabelHandler
    : public rdm::RdmLabelHandler<rdm::RDMParameterID::DEVICE_LABEL, rdm::PIDCommandClassCapability::GET_SET> {
public:
    RdmDeviceLabelHandler();
    static const RdmDeviceLabelHandler& instance();
};

class RdmSwVersionLabelHandler
    : public rdm::RdmLabelHandler<rdm::RDMParameterID::SOFTWARE_VERSION_LABEL, rdm::PIDCommandClassCapability::GET> {
public:
    RdmSwVersionLabelHandler();
    static const RdmSwVersionLabelHandler& instance();
};

// FACTORY_DEFAULTS (0x0090). A SET with a non-zero byte first asks the store's factoryDefaultsCallback;
// false is answered NACK ACTION_NOT_SUPPORTED.
class RdmFactoryDefaultsHandler
    : public rdm::RdmFunctionFieldHandler<bool, rdm::RDMParameterID::FACTORY_DEFAULTS,
                                          rdm::PIDCommandClassCapability::GET_SET> {
public:
    RdmFactoryDefaultsHandler();
    static const RdmFactoryDefaultsHandler& instance();
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

// STATUS_MESSAGES (0x0030): a device's answer (also the answer to GET QUEUED_MESSAGE when nothing is
// queued) is a valid message of a known parameter; the status readings take its data from the
// dispatcher's callbacks, the store files nothing. The local responder keeps no status messages and
// does not offer the parameter: requests are answered NACK UNKNOWN_PID.
class RdmStatusMessagesHandler : public RdmHandler {
public:
    RdmStatusMessagesHandler();
    static const RdmStatusMessagesHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

// LANGUAGE_CAPABILITIES (0x00A0), GET only: two bytes per code; an empty list answers "en".
class RdmLanguageCapabilitiesHandler : public RdmHandler {
public:
    RdmLanguageCapabilitiesHandler();
    static const RdmLanguageCapabilitiesHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    bool assemblesOverflowParts() const override { return true; }
    void handleAssembledGetResponse(const RdmPacketMembers* last, std::span<const uint8_t> data,
                                    RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t transactionNumber);
};

// PRODUCT_DETAIL_ID_LIST (0x0070), GET only: big-endian ids; an empty list answers 0x0000.
class RdmProductDetailIdListHandler : public RdmHandler {
public:
    RdmProductDetailIdListHandler();
    static const RdmProductDetailIdListHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    bool assemblesOverflowParts() const override { return true; }
    void handleAssembledGetResponse(const RdmPacketMembers* last, std::span<const uint8_t> data,
                                    RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t transactionNumber);
};

// SUPPORTED_PARAMETERS (0x0050), GET only: the local list (copied under the store's mutex), at most
// the first 115 PIDs.
class RdmSupportedParametersHandler : public RdmHandler {
public:
    RdmSupportedParametersHandler();
    static const RdmSupportedParametersHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    bool assemblesOverflowParts() const override { return true; }
    void handleAssembledGetResponse(const RdmPacketMembers* last, std::span<const uint8_t> data,
                                    RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t transactionNumber);
};

namespace rdm {
// Entries of a list answer that fit one response: 115 two-byte entries (230 of the 231 bytes).
inline constexpr size_t kMaxListEntriesPerResponse = kMaxParameterDataLength / 2;
}  // namespace rdm
