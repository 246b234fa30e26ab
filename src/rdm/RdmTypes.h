#pragma once
#include <cstdint>
#include <string>

// The RDM enumerations shared by all RDM code (ANSI E1.20 and its E1.37 extensions) and the naming of
// parameter ids for logs and JSON. All values are the wire values.

namespace rdm {

// One byte on the wire. A response class is always its request class + 1, so a command class with its
// lowest bit set is a response.
enum class RDMCommandClass : uint8_t {
    DISCOVERY_COMMAND = 0x10,
    DISCOVERY_COMMAND_RESPONSE = 0x11,
    GET_COMMAND = 0x20,
    GET_COMMAND_RESPONSE = 0x21,
    SET_COMMAND = 0x30,
    SET_COMMAND_RESPONSE = 0x31,
};

// The response type byte (offset 16) of a response.
enum class ResponseType : uint8_t {
    ACK = 0,
    ACK_TIMER = 1,
    NACK_REASON = 2,
    ACK_OVERFLOW = 3,
};

// Parameter ids (16-bit, big-endian on the wire).
enum class RDMParameterID : uint16_t {
    // E1.20 network management
    DISC_UNIQUE_BRANCH = 0x0001,
    DISC_MUTE = 0x0002,
    DISC_UN_MUTE = 0x0003,
    PROXIED_DEVICES = 0x0010,
    PROXIED_DEVICE_COUNT = 0x0011,
    COMMS_STATUS = 0x0015,
    // status collection
    QUEUED_MESSAGE = 0x0020,
    STATUS_MESSAGES = 0x0030,
    STATUS_ID_DESCRIPTION = 0x0031,
    CLEAR_STATUS_ID = 0x0032,
    SUB_DEVICE_STATUS_REPORT_THRESHOLD = 0x0033,
    // RDM information
    SUPPORTED_PARAMETERS = 0x0050,
    PARAMETER_DESCRIPTION = 0x0051,
    // product information
    DEVICE_INFO = 0x0060,
    PRODUCT_DETAIL_ID_LIST = 0x0070,
    DEVICE_MODEL_DESCRIPTION = 0x0080,
    MANUFACTURER_LABEL = 0x0081,
    DEVICE_LABEL = 0x0082,
    FACTORY_DEFAULTS = 0x0090,
    LANGUAGE_CAPABILITIES = 0x00A0,
    LANGUAGE = 0x00B0,
    SOFTWARE_VERSION_LABEL = 0x00C0,
    BOOT_SOFTWARE_VERSION_ID = 0x00C1,
    BOOT_SOFTWARE_VERSION_LABEL = 0x00C2,
    // DMX512 setup
    DMX_PERSONALITY = 0x00E0,
    DMX_PERSONALITY_DESCRIPTION = 0x00E1,
    DMX_START_ADDRESS = 0x00F0,
    SLOT_INFO = 0x0120,
    SLOT_DESCRIPTION = 0x0121,
    DEFAULT_SLOT_VALUE = 0x0122,
    DMX_BLOCK_ADDRESS = 0x0140,
    DMX_FAIL_MODE = 0x0141,
    DMX_STARTUP_MODE = 0x0142,
    // sensors
    SENSOR_DEFINITION = 0x0200,
    SENSOR_VALUE = 0x0201,
    RECORD_SENSORS = 0x0202,
    // dimmer settings (E1.37-1)
    DIMMER_INFO = 0x0340,
    MINIMUM_LEVEL = 0x0341,
    MAXIMUM_LEVEL = 0x0342,
    CURVE = 0x0343,
    CURVE_DESCRIPTION = 0x0344,
    OUTPUT_RESPONSE_TIME = 0x0345,
    OUTPUT_RESPONSE_TIME_DESCRIPTION = 0x0346,
    MODULATION_FREQUENCY = 0x0347,
    MODULATION_FREQUENCY_DESCRIPTION = 0x0348,
    // power and lamp settings
    DEVICE_HOURS = 0x0400,
    LAMP_HOURS = 0x0401,
    LAMP_STRIKES = 0x0402,
    LAMP_STATE = 0x0403,
    LAMP_ON_MODE = 0x0404,
    DEVICE_POWER_CYCLES = 0x0405,
    BURN_IN = 0x0440,
    // display settings
    DISPLAY_INVERT = 0x0500,
    DISPLAY_LEVEL = 0x0501,
    // configuration
    PAN_INVERT = 0x0600,
    TILT_INVERT = 0x0601,
    PAN_TILT_SWAP = 0x0602,
    REAL_TIME_CLOCK = 0x0603,
    LOCK_PIN = 0x0640,
    LOCK_STATE = 0x0641,
    LOCK_STATE_DESCRIPTION = 0x0642,
    // network interfaces (E1.37-2)
    LIST_INTERFACES = 0x0700,
    INTERFACE_LABEL = 0x0701,
    INTERFACE_HARDWARE_ADDRESS_TYPE1 = 0x0702,
    IPV4_DHCP_MODE = 0x0703,
    IPV4_ZEROCONF_MODE = 0x0704,
    IPV4_CURRENT_ADDRESS = 0x0705,
    IPV4_STATIC_ADDRESS = 0x0706,
    INTERFACE_RENEW_DHCP = 0x0707,
    INTERFACE_RELEASE_DHCP = 0x0708,
    INTERFACE_APPLY_CONFIGURATION = 0x0709,
    IPV4_DEFAULT_ROUTE = 0x070A,
    DNS_IPV4_NAME_SERVER = 0x070B,
    DNS_HOSTNAME = 0x070C,
    DNS_DOMAIN_NAME = 0x070D,
    // E1.37-5 parameters, in the consecutive draft numbering from 0x0800 that this system uses
    IDENTIFY_TIMEOUT = 0x0800,
    MANUFACTURER_URL = 0x0801,
    PRODUCT_URL = 0x0802,
    FIRMWARE_URL = 0x0803,
    SHIPPING_LOCK = 0x0804,
    POWER_OFF_READY = 0x0805,
    SERIAL_NUMBER = 0x0806,
    TEST_DATA = 0x0807,
    COMMS_STATUS_NSC = 0x0808,
    LIST_TAGS = 0x0809,
    ADD_TAG = 0x080A,
    REMOVE_TAG = 0x080B,
    CHECK_TAG = 0x080C,
    CLEAR_TAGS = 0x080D,
    DEVICE_UNIT_NUMBER = 0x080E,
    DMX_PERSONALITY_ID = 0x080F,
    DEVICE_INFO_OFFSTAGE = 0x0810,
    SENSOR_TYPE_CUSTOM = 0x0811,
    SENSOR_UNIT_CUSTOM = 0x0812,
    METADATA_PARAMETER_VERSION = 0x0813,
    METADATA_JSON = 0x0814,
    METADATA_JSON_URL = 0x0815,
    // control
    IDENTIFY_DEVICE = 0x1000,
    RESET_DEVICE = 0x1001,
    POWER_STATE = 0x1010,
    PERFORM_SELFTEST = 0x1020,
    SELF_TEST_DESCRIPTION = 0x1021,
    CAPTURE_PRESET = 0x1030,
    PRESET_PLAYBACK = 0x1031,
    IDENTIFY_MODE = 0x1040,
    PRESET_INFO = 0x1041,
    PRESET_STATUS = 0x1042,
    PRESET_MERGEMODE = 0x1043,
    POWER_ON_SELF_TEST = 0x1044,
    // file transfer (E1.37-4)
    FTC_INITIATE = 0x1200,
    FTC_TRANSFER_UPLOAD = 0x1201,
    FTC_COMMIT = 0x1202,
    FTC_CANCEL = 0x1203,
    FTC_FILELIST = 0x1204,
    FTC_TRANSFER_DOWNLOAD = 0x1205,
    // manufacturer-specific: the calibration byte; has no standard name
    MANUFACTURER_CALIBRATION = 0x8080,
};

// The reason of a NACK_REASON response: its two big-endian parameter data bytes.
enum class ResponseNACKReasonCode : uint16_t {
    UNKNOWN_PID = 0,
    FORMAT_ERROR = 1,
    HARDWARE_FAULT = 2,
    PROXY_REJECT = 3,
    WRITE_PROTECT = 4,
    UNSUPPORTED_COMMAND_CLASS = 5,
    DATA_OUT_OF_RANGE = 6,
    BUFFER_FULL = 7,
    PACKET_SIZE_UNSUPPORTED = 8,
    SUB_DEVICE_OUT_OF_RANGE = 9,
    PROXY_BUFFER_FULL = 10,
    ACTION_NOT_SUPPORTED = 11,
};

// The E1.20 status types: the one parameter data byte of a GET QUEUED_MESSAGE.
enum class StatusType : uint8_t {
    STATUS_NONE = 0x00,
    STATUS_GET_LAST_MESSAGE = 0x01,
    STATUS_ADVISORY = 0x02,
    STATUS_WARNING = 0x03,
    STATUS_ERROR = 0x04,
    STATUS_ADVISORY_CLEARED = 0x12,
    STATUS_WARNING_CLEARED = 0x13,
    STATUS_ERROR_CLEARED = 0x14,
};

// Which request classes a parameter handler accepts.
enum class PIDCommandClassCapability : uint8_t {
    GET = 1,
    SET = 2,
    GET_SET = 3,
};

// The standard name of a PID ("DEVICE_LABEL"), or "UNKNOWN_PARAMETER_ID" for a value not listed
// (0x8080 included).
std::string getRdmParameterIdName(RDMParameterID pid);
// The number of PIDs that getRdmParameterIdName names.
size_t rdmParameterIdNameCount();

// Log field text of a PID: its name.
std::string toLogString(const RDMParameterID& pid);

// "Unknown PID" … "Action Not Supported"; "Unknown NACK Reason" above 11.
std::string getNackReasonName(uint16_t reason);

}  // namespace rdm

// The path an RDM exchange takes. Every received message is tagged with it so that command completion
// and polling know where a reply came from.
enum class RdmTransport : uint8_t {
    ArtNet = 0,  // ArtRdm
    Llrp = 1,
    SigNet = 2,
};
