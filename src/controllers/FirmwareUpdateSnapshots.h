#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The client-facing state of one device's gateway firmware update, and of the quiet update session
// (sent to the subscribers of "device/firmware-state/<id>" and "server/firmware-update-session").
// The defaults are the idle answers.
struct FirmwareUpdateSessionSnapshot {
    std::string deviceId;
    std::string requestId;
    std::string kind;
    std::string stage = "idle";
    std::string phase = "idle";
    std::string result;
    std::string message;
    std::string ipAddress = "-";
    std::string firmwareVersion = "-";
    std::string webVersion = "-";
    std::string connectionStatus = "unknown";
    int32_t progress = 0;
};

struct QuietFirmwareUpdateItemSnapshot {
    std::string deviceId;
    std::string requestId;
    std::string kind;
    std::string stage;
    std::string phase;
    std::string message;
    std::string firmwareFilename;
    std::string webFilename;
    int32_t progress = 0;
};

struct QuietFirmwareUpdateSessionSnapshot {
    bool active = false;
    std::string sessionId;
    int32_t progress = 0;
    std::vector<QuietFirmwareUpdateItemSnapshot> items;
};
