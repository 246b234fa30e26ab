#pragma once
#include <array>
#include <cstdint>

// The RDM parameters an LLRP target of this system answers over LLRP. A request for any other PID is
// answered with NACK UNKNOWN_PID (reason 0) without reaching the RDM responder. Other readers use the
// get and set flags.
namespace LlrpCapabilities {

struct SupportedPid {
    uint16_t pid;
    bool get;
    bool set;
};

inline constexpr std::array<SupportedPid, 17> supportedPids = {{
    {0x0060, true, false},   // DEVICE_INFO
    {0x1001, false, true},   // RESET_DEVICE
    {0x0090, false, true},   // FACTORY_DEFAULTS
    {0x0082, true, true},    // DEVICE_LABEL
    {0x0081, true, false},   // MANUFACTURER_LABEL
    {0x0080, true, false},   // DEVICE_MODEL_DESCRIPTION
    {0x1000, true, true},    // IDENTIFY_DEVICE
    {0x0642, true, false},   // LOCK_STATE_DESCRIPTION
    {0x0641, true, true},    // LOCK_STATE
    {0x0700, true, false},   // LIST_INTERFACES
    {0x0701, true, false},   // INTERFACE_LABEL
    {0x0702, true, false},   // INTERFACE_HARDWARE_ADDRESS_TYPE1
    {0x0703, true, true},    // IPV4_DHCP_MODE
    {0x0705, true, false},   // IPV4_CURRENT_ADDRESS
    {0x0706, true, true},    // IPV4_STATIC_ADDRESS
    {0x0709, false, true},   // INTERFACE_APPLY_CONFIGURATION
    {0x070C, true, false},   // DNS_HOSTNAME
}};

constexpr bool isSupported(uint16_t pid) {
    for (const SupportedPid& entry : supportedPids)
        if (entry.pid == pid) return true;
    return false;
}

}  // namespace LlrpCapabilities
