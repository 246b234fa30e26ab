#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "devicemodel/DevicePropertyType.h"

// What happened to a device, as the per-device activity history records it. Producers (the network
// updater, the RDM chain resolver, the property update tracker, the device REST service) describe an
// event with one of the records below; the activity logger (DeviceActivityLogger in `commands`) turns it
// into one stored activity entry of the open rig.

struct DeviceDiscoveredEvent {
    std::string deviceId;
};

struct DeviceDisconnectedEvent {
    std::string deviceId;
};

struct DeviceReconnectedEvent {
    std::string deviceId;
};

struct IdentificationChangedEvent {
    std::string deviceId;
    bool identifying = false;
    std::string requestId;
};

struct ChainReorderedEvent {
    std::string deviceId;
    std::vector<std::string> order;  // RDM UIDs as text, in the chain's new order
    std::string requestId;
};

struct PropertyChangedEvent {
    std::string deviceId;
    DevicePropertyType property = DevicePropertyType::Identify;
    nlohmann::json previousValue;
    nlohmann::json newValue;
    std::string requestId;
};

struct DetectedDeviceChangeEvent {
    std::string deviceId;
    DevicePropertyType property = DevicePropertyType::Identify;
    nlohmann::json previousValue;
    nlohmann::json newValue;
    std::string summary;  // empty: the logger computes one from the property and values
};

struct DeviceRebootedEvent {
    std::string deviceId;
    std::string requestId;
};

struct DeviceFactoryResetEvent {
    std::string deviceId;
    std::string requestId;
};

struct DeviceRdmResetEvent {
    std::string deviceId;
    std::string requestId;
};

struct CueRunEvent {
    std::string deviceId;
    int32_t cueNumber = 0;
    std::string requestId;
};

struct UserPresetLoadedEvent {
    std::string deviceId;
    int32_t presetNumber = 0;
    std::string requestId;
};

struct FactoryPresetLoadedEvent {
    std::string deviceId;
    int32_t presetIndex = 0;
    std::string requestId;
};

struct FirmwareUpdatedEvent {
    std::string deviceId;
    std::string filename;
    std::string requestId;
};

struct WebInterfaceUpdatedEvent {
    std::string deviceId;
    std::string filename;
    std::string requestId;
};

struct UserActionFailedEvent {
    std::string deviceId;
    DevicePropertyType property = DevicePropertyType::Identify;
    std::string action;
    std::string message;
    std::string requestId;
    std::string outcome;  // "timeout", "failure" or "rejected"
};

// The alternative order is the event's index; keep it.
using DeviceActivityEvent = std::variant<DeviceDiscoveredEvent,      // 0
                                         DeviceDisconnectedEvent,    // 1
                                         DeviceReconnectedEvent,     // 2
                                         IdentificationChangedEvent, // 3
                                         ChainReorderedEvent,        // 4
                                         PropertyChangedEvent,       // 5
                                         DetectedDeviceChangeEvent,  // 6
                                         DeviceRebootedEvent,        // 7
                                         DeviceFactoryResetEvent,    // 8
                                         DeviceRdmResetEvent,        // 9
                                         CueRunEvent,                // 10
                                         UserPresetLoadedEvent,      // 11
                                         FactoryPresetLoadedEvent,   // 12
                                         FirmwareUpdatedEvent,       // 13
                                         WebInterfaceUpdatedEvent,   // 14
                                         UserActionFailedEvent>;     // 15

// The single entry point of the activity history. log() never fails towards the producer and never
// blocks on the database: it may be called on the tick thread, with the tick lock held.
class IDeviceActivityLogger {
public:
    virtual void log(DeviceActivityEvent event) = 0;
    virtual ~IDeviceActivityLogger() = default;
};
