#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rest/model/DeviceNetworkInterface.h"
#include "rest/model/DmxPersonality.h"
#include "rest/model/NodeType.h"
#include "rest/model/Sensor.h"
#include "rest/model/SlotInfo.h"

// The part of a device snapshot that one protocol (Art-Net, RDM, LLRP) contributes. Each member feeds
// the client device field of the same name; an empty member means the protocol has no value for it, so
// the snapshot application falls back to another protocol or keeps the device's last known value.
// A plain movable value.
struct ProtocolData {
    using NodeType = org::openapitools::server::model::NodeType;

    std::optional<std::string> artnetLongName;
    std::optional<std::string> manufacturerLabel;
    std::optional<std::string> modelDescription;
    std::optional<std::string> ipAddress;
    std::optional<std::string> subnetMask;
    std::optional<std::string> defaultGateway;
    std::optional<std::string> ipConfig;  // "dhcp", "static" or "zeroconf"
    std::optional<bool> dhcpCapable;
    std::optional<std::string> macAddress;
    std::optional<std::string> rdmUid;
    std::optional<std::string> rdmDeviceLabel;
    std::optional<uint16_t> dmxAddress;
    std::optional<std::string> modelId;
    std::optional<std::string> softwareLabel;
    std::optional<uint8_t> dmxPersonalityIndex;
    std::optional<std::string> dmxPersonalityLabel;
    std::optional<uint32_t> deviceHours;
    std::optional<uint32_t> lampHours;
    std::optional<uint32_t> lampStrikes;
    std::optional<uint32_t> devicePowerCycles;
    std::optional<uint16_t> dmxPersonalityCount;
    std::optional<uint16_t> dmxFootprint;
    std::optional<uint16_t> subDeviceCount;
    std::optional<uint8_t> sensorCount;
    std::optional<std::string> productCategory;
    std::optional<std::string> bootSoftwareVersion;
    std::optional<bool> factoryDefaults;
    std::optional<std::vector<std::string>> productDetails;
    std::optional<std::vector<std::string>> availableLanguages;
    std::optional<NodeType> nodeType;
    // Set only to true: a protocol that sees no identify leaves it empty.
    std::optional<bool> identifying;
    std::optional<std::vector<org::openapitools::server::model::DeviceNetworkInterface>> networkInterfaces;
    // The E1.37-2 id of the first (lowest) interface: 32 bits, as the device reports it. The client
    // field is a signed 32-bit integer, so an id above 2147483647 is left out when applied.
    std::optional<uint32_t> primaryInterfaceId;
    std::optional<std::vector<org::openapitools::server::model::DmxPersonality>> dmxPersonalities;
    std::optional<std::vector<org::openapitools::server::model::SlotInfo>> slots;
    std::optional<std::vector<org::openapitools::server::model::Sensor>> sensors;
    // The sensor numbers whose definition and current value have both arrived (only these are sampled).
    std::vector<int> sampledSensorIds;
    std::optional<uint8_t> lampState;
    std::optional<uint8_t> lampOnMode;

    bool operator==(const ProtocolData&) const = default;
};
