#include "rdm/RdmTypes.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace rdm {

namespace {

using NameEntry = std::pair<RDMParameterID, std::string_view>;

// Ascending by PID (checked below), searched by binary search.
constexpr NameEntry kParameterNames[] = {
    {RDMParameterID::DISC_UNIQUE_BRANCH, "DISC_UNIQUE_BRANCH"},
    {RDMParameterID::DISC_MUTE, "DISC_MUTE"},
    {RDMParameterID::DISC_UN_MUTE, "DISC_UN_MUTE"},
    {RDMParameterID::PROXIED_DEVICES, "PROXIED_DEVICES"},
    {RDMParameterID::PROXIED_DEVICE_COUNT, "PROXIED_DEVICE_COUNT"},
    {RDMParameterID::COMMS_STATUS, "COMMS_STATUS"},
    {RDMParameterID::QUEUED_MESSAGE, "QUEUED_MESSAGE"},
    {RDMParameterID::STATUS_MESSAGES, "STATUS_MESSAGES"},
    {RDMParameterID::STATUS_ID_DESCRIPTION, "STATUS_ID_DESCRIPTION"},
    {RDMParameterID::CLEAR_STATUS_ID, "CLEAR_STATUS_ID"},
    {RDMParameterID::SUB_DEVICE_STATUS_REPORT_THRESHOLD, "SUB_DEVICE_STATUS_REPORT_THRESHOLD"},
    {RDMParameterID::SUPPORTED_PARAMETERS, "SUPPORTED_PARAMETERS"},
    {RDMParameterID::PARAMETER_DESCRIPTION, "PARAMETER_DESCRIPTION"},
    {RDMParameterID::DEVICE_INFO, "DEVICE_INFO"},
    {RDMParameterID::PRODUCT_DETAIL_ID_LIST, "PRODUCT_DETAIL_ID_LIST"},
    {RDMParameterID::DEVICE_MODEL_DESCRIPTION, "DEVICE_MODEL_DESCRIPTION"},
    {RDMParameterID::MANUFACTURER_LABEL, "MANUFACTURER_LABEL"},
    {RDMParameterID::DEVICE_LABEL, "DEVICE_LABEL"},
    {RDMParameterID::FACTORY_DEFAULTS, "FACTORY_DEFAULTS"},
    {RDMParameterID::LANGUAGE_CAPABILITIES, "LANGUAGE_CAPABILITIES"},
    {RDMParameterID::LANGUAGE, "LANGUAGE"},
    {RDMParameterID::SOFTWARE_VERSION_LABEL, "SOFTWARE_VERSION_LABEL"},
    {RDMParameterID::BOOT_SOFTWARE_VERSION_ID, "BOOT_SOFTWARE_VERSION_ID"},
    {RDMParameterID::BOOT_SOFTWARE_VERSION_LABEL, "BOOT_SOFTWARE_VERSION_LABEL"},
    {RDMParameterID::DMX_PERSONALITY, "DMX_PERSONALITY"},
    {RDMParameterID::DMX_PERSONALITY_DESCRIPTION, "DMX_PERSONALITY_DESCRIPTION"},
    {RDMParameterID::DMX_START_ADDRESS, "DMX_START_ADDRESS"},
    {RDMParameterID::SLOT_INFO, "SLOT_INFO"},
    {RDMParameterID::SLOT_DESCRIPTION, "SLOT_DESCRIPTION"},
    {RDMParameterID::DEFAULT_SLOT_VALUE, "DEFAULT_SLOT_VALUE"},
    {RDMParameterID::DMX_BLOCK_ADDRESS, "DMX_BLOCK_ADDRESS"},
    {RDMParameterID::DMX_FAIL_MODE, "DMX_FAIL_MODE"},
    {RDMParameterID::DMX_STARTUP_MODE, "DMX_STARTUP_MODE"},
    {RDMParameterID::SENSOR_DEFINITION, "SENSOR_DEFINITION"},
    {RDMParameterID::SENSOR_VALUE, "SENSOR_VALUE"},
    {RDMParameterID::RECORD_SENSORS, "RECORD_SENSORS"},
    {RDMParameterID::DIMMER_INFO, "DIMMER_INFO"},
    {RDMParameterID::MINIMUM_LEVEL, "MINIMUM_LEVEL"},
    {RDMParameterID::MAXIMUM_LEVEL, "MAXIMUM_LEVEL"},
    {RDMParameterID::CURVE, "CURVE"},
    {RDMParameterID::CURVE_DESCRIPTION, "CURVE_DESCRIPTION"},
    {RDMParameterID::OUTPUT_RESPONSE_TIME, "OUTPUT_RESPONSE_TIME"},
    {RDMParameterID::OUTPUT_RESPONSE_TIME_DESCRIPTION, "OUTPUT_RESPONSE_TIME_DESCRIPTION"},
    {RDMParameterID::MODULATION_FREQUENCY, "MODULATION_FREQUENCY"},
    {RDMParameterID::MODULATION_FREQUENCY_DESCRIPTION, "MODULATION_FREQUENCY_DESCRIPTION"},
    {RDMParameterID::DEVICE_HOURS, "DEVICE_HOURS"},
    {RDMParameterID::LAMP_HOURS, "LAMP_HOURS"},
    {RDMParameterID::LAMP_STRIKES, "LAMP_STRIKES"},
    {RDMParameterID::LAMP_STATE, "LAMP_STATE"},
    {RDMParameterID::LAMP_ON_MODE, "LAMP_ON_MODE"},
    {RDMParameterID::DEVICE_POWER_CYCLES, "DEVICE_POWER_CYCLES"},
    {RDMParameterID::BURN_IN, "BURN_IN"},
    {RDMParameterID::DISPLAY_INVERT, "DISPLAY_INVERT"},
    {RDMParameterID::DISPLAY_LEVEL, "DISPLAY_LEVEL"},
    {RDMParameterID::PAN_INVERT, "PAN_INVERT"},
    {RDMParameterID::TILT_INVERT, "TILT_INVERT"},
    {RDMParameterID::PAN_TILT_SWAP, "PAN_TILT_SWAP"},
    {RDMParameterID::REAL_TIME_CLOCK, "REAL_TIME_CLOCK"},
    {RDMParameterID::LOCK_PIN, "LOCK_PIN"},
    {RDMParameterID::LOCK_STATE, "LOCK_STATE"},
    {RDMParameterID::LOCK_STATE_DESCRIPTION, "LOCK_STATE_DESCRIPTION"},
    {RDMParameterID::LIST_INTERFACES, "LIST_INTERFACES"},
    {RDMParameterID::INTERFACE_LABEL, "INTERFACE_LABEL"},
    {RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1, "INTERFACE_HARDWARE_ADDRESS_TYPE1"},
    {RDMParameterID::IPV4_DHCP_MODE, "IPV4_DHCP_MODE"},
    {RDMParameterID::IPV4_ZEROCONF_MODE, "IPV4_ZEROCONF_MODE"},
    {RDMParameterID::IPV4_CURRENT_ADDRESS, "IPV4_CURRENT_ADDRESS"},
    {RDMParameterID::IPV4_STATIC_ADDRESS, "IPV4_STATIC_ADDRESS"},
    {RDMParameterID::INTERFACE_RENEW_DHCP, "INTERFACE_RENEW_DHCP"},
    {RDMParameterID::INTERFACE_RELEASE_DHCP, "INTERFACE_RELEASE_DHCP"},
    {RDMParameterID::INTERFACE_APPLY_CONFIGURATION, "INTERFACE_APPLY_CONFIGURATION"},
    {RDMParameterID::IPV4_DEFAULT_ROUTE, "IPV4_DEFAULT_ROUTE"},
    {RDMParameterID::DNS_IPV4_NAME_SERVER, "DNS_IPV4_NAME_SERVER"},
    {RDMParameterID::DNS_HOSTNAME, "DNS_HOSTNAME"},
    {RDMParameterID::DNS_DOMAIN_NAME, "DNS_DOMAIN_NAME"},
    {RDMParameterID::IDENTIFY_TIMEOUT, "IDENTIFY_TIMEOUT"},
    {RDMParameterID::MANUFACTURER_URL, "MANUFACTURER_URL"},
    {RDMParameterID::PRODUCT_URL, "PRODUCT_URL"},
    {RDMParameterID::FIRMWARE_URL, "FIRMWARE_URL"},
    {RDMParameterID::SHIPPING_LOCK, "SHIPPING_LOCK"},
    {RDMParameterID::POWER_OFF_READY, "POWER_OFF_READY"},
    {RDMParameterID::SERIAL_NUMBER, "SERIAL_NUMBER"},
    {RDMParameterID::TEST_DATA, "TEST_DATA"},
    {RDMParameterID::COMMS_STATUS_NSC, "COMMS_STATUS_NSC"},
    {RDMParameterID::LIST_TAGS, "LIST_TAGS"},
    {RDMParameterID::ADD_TAG, "ADD_TAG"},
    {RDMParameterID::REMOVE_TAG, "REMOVE_TAG"},
    {RDMParameterID::CHECK_TAG, "CHECK_TAG"},
    {RDMParameterID::CLEAR_TAGS, "CLEAR_TAGS"},
    {RDMParameterID::DEVICE_UNIT_NUMBER, "DEVICE_UNIT_NUMBER"},
    {RDMParameterID::DMX_PERSONALITY_ID, "DMX_PERSONALITY_ID"},
    {RDMParameterID::DEVICE_INFO_OFFSTAGE, "DEVICE_INFO_OFFSTAGE"},
    {RDMParameterID::SENSOR_TYPE_CUSTOM, "SENSOR_TYPE_CUSTOM"},
    {RDMParameterID::SENSOR_UNIT_CUSTOM, "SENSOR_UNIT_CUSTOM"},
    {RDMParameterID::METADATA_PARAMETER_VERSION, "METADATA_PARAMETER_VERSION"},
    {RDMParameterID::METADATA_JSON, "METADATA_JSON"},
    {RDMParameterID::METADATA_JSON_URL, "METADATA_JSON_URL"},
    {RDMParameterID::IDENTIFY_DEVICE, "IDENTIFY_DEVICE"},
    {RDMParameterID::RESET_DEVICE, "RESET_DEVICE"},
    {RDMParameterID::POWER_STATE, "POWER_STATE"},
    {RDMParameterID::PERFORM_SELFTEST, "PERFORM_SELFTEST"},
    {RDMParameterID::SELF_TEST_DESCRIPTION, "SELF_TEST_DESCRIPTION"},
    {RDMParameterID::CAPTURE_PRESET, "CAPTURE_PRESET"},
    {RDMParameterID::PRESET_PLAYBACK, "PRESET_PLAYBACK"},
    {RDMParameterID::IDENTIFY_MODE, "IDENTIFY_MODE"},
    {RDMParameterID::PRESET_INFO, "PRESET_INFO"},
    {RDMParameterID::PRESET_STATUS, "PRESET_STATUS"},
    {RDMParameterID::PRESET_MERGEMODE, "PRESET_MERGEMODE"},
    {RDMParameterID::POWER_ON_SELF_TEST, "POWER_ON_SELF_TEST"},
    {RDMParameterID::FTC_INITIATE, "FTC_INITIATE"},
    {RDMParameterID::FTC_TRANSFER_UPLOAD, "FTC_TRANSFER_UPLOAD"},
    {RDMParameterID::FTC_COMMIT, "FTC_COMMIT"},
    {RDMParameterID::FTC_CANCEL, "FTC_CANCEL"},
    {RDMParameterID::FTC_FILELIST, "FTC_FILELIST"},
    {RDMParameterID::FTC_TRANSFER_DOWNLOAD, "FTC_TRANSFER_DOWNLOAD"},};

constexpr bool namesAscending() {
    for (size_t i = 1; i < std::size(kParameterNames); ++i)
        if (!(kParameterNames[i - 1].first < kParameterNames[i].first))
            return false;
    return true;
}
static_assert(namesAscending(), "the PID name table must be ascending");
static_assert(std::size(kParameterNames) == 115);

constexpr std::array<std::string_view, 12> kNackReasonNames = {
    "Unknown PID",
    "Format Error",
    "Hardware Fault",
    "Proxy Reject",
    "Write Protect",
    "Unsupported Command Class",
    "Data Out of Range",
    "Buffer Full",
    "Packet Size Unsupported",
    "Sub Device Out of Range",
    "Proxy Buffer Full",
    "Action Not Supported",
};

}  // namespace

std::string getRdmParameterIdName(RDMParameterID pid) {
    const auto* end = std::end(kParameterNames);
    const auto* it = std::lower_bound(std::begin(kParameterNames), end, pid,
                                      [](const NameEntry& entry, RDMParameterID key) { return entry.first < key; });
    if (it == end || it->first != pid)
        return "UNKNOWN_PARAMETER_ID";
    return std::string(it->second);
}

size_t rdmParameterIdNameCount() { return std::size(kParameterNames); }

std::string toLogString(const RDMParameterID& pid) { return getRdmParameterIdName(pid); }

std::string getNackReasonName(uint16_t reason) {
    if (reason < kNackReasonNames.size())
        return std::string(kNackReasonNames[reason]);
    return "Unknown NACK Reason";
}

}  // namespace rdm
