#pragma once
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/AcnCid.h"
#include "foundation/IPv4.h"
#include "foundation/NXLogging.h"
#include "foundation/RdmUid.h"
#include "devicemodel/OwnArtNetIdentity.h"

// How the RDM UIDs written in a configuration are turned into the UIDs a device presents.
enum class RdmUidMode : uint8_t {
    absolute = 0,    // as written
    dynamic = 1,     // high half of every device id from the sum of the link's IPv4 octets
    persistent = 2,  // derived from the installation seed of the state directory
};

// The complete, value-type description of one simulated device. Built only by loadFromJson (or the
// loaders over it); a device keeps its own copy. Field names follow the keys of the configuration
// document that fill them.
//
// Key material (the Sig-Net *_key_hex fields) is held as text; nothing in this area logs or prints it.
struct ResponderConfig {
    struct NetworkSelection {
        std::string name;
        std::string ip;
        uint32_t advertised_mask = 0;  // host order; 0 = the selected link's own mask
    };

    struct RdmDeviceConfig;

    struct ArtNetPortConfig {
        uint16_t universe = 0;  // 0..15 within net/subnet, or a full Port-Address 0..32767
        std::string direction = "output";
        std::vector<RdmDeviceConfig> rdm_devices;
    };

    struct RdmDeviceConfig {
        struct PersonalityConfig {
            uint16_t dmx_footprint = 0;
            std::string label;
        };

        struct SensorSeriesPoint {
            uint32_t time_ms = 0;
            int16_t value = 0;
        };

        enum class SensorSimulationType : uint8_t {
            none = 0,
            constant = 1,
            series = 2,
            sine = 3,
            tangent = 4,
            saw = 5,
        };

        // One E1.20 sensor and its waveform.
        struct SensorConfig {
            uint8_t number = 0;  // unique within the device
            uint8_t type = 0;    // TEMPERATURE
            uint8_t unit = 1;    // CENTIGRADE
            uint8_t prefix = 0;  // NONE
            int16_t range_min = -100;
            int16_t range_max = 200;
            int16_t normal_min = 0;
            int16_t normal_max = 80;
            uint8_t recorded_supported = 3;
            std::string description = "Sensor";  // at most 32 bytes
            int16_t present_value = 0;
            int16_t lowest_detected_value = 0;
            int16_t highest_detected_value = 0;
            int16_t recorded_value = 0;

            // The waveform (the `simulation` object).
            SensorSimulationType simulation_type = SensorSimulationType::none;
            int16_t simulation_value = 0;  // level of a constant
            double offset = 0.0;           // centre of sine, tangent and saw
            double amplitude = 0.0;
            uint32_t period_ms = 1000;
            double phase_degrees = 0.0;
            std::vector<SensorSeriesPoint> points;  // ascending time_ms, unique
            bool repeat = true;
            bool interpolation = true;  // true: linear, false: step
        };

        RdmUid uid{OwnIdentity::kEstaManufacturerId, 268435457};
        uint16_t model_id = 1;
        uint16_t product_category = 0;
        uint32_t software_version = 1;
        std::string manufacturer_label = "Nolvar";
        std::string device_label = "KorvResponder";
        std::string model_description = "KorvResponder";
        std::string software_version_label = "1.0.0";
        uint16_t dmx_footprint = 0;
        uint16_t dmx_start_address = 1;
        uint8_t personality_count = 1;
        uint8_t current_personality = 1;
        std::vector<PersonalityConfig> personalities;  // personality n is entry n - 1
        uint8_t identify_state = 0;                    // non-zero: on
        std::vector<uint16_t> product_details;
        std::vector<SensorConfig> sensors;
        std::vector<std::string> disabled_pids;  // normalised PID names, sorted, unique
        bool hasOwnDisabledPids = false;
    };

    struct ArtNetDeviceConfig {
        uint16_t esta_man_id = OwnIdentity::kEstaManufacturerId;
        uint16_t oem_id = OwnIdentity::kArtNetOemCode;
        uint16_t firmware_version = 1;
        uint8_t net = 0;
        uint8_t subnet = 0;
        std::string short_name = "KorvResponder";
        std::string long_name = "KorvResponder - Art-Net/LLRP/RDM Responder";
        uint8_t acn_output_priority = 100;
        std::vector<ArtNetPortConfig> ports{ArtNetPortConfig{}};
    };

    struct RdmQueuedMessageRule {
        uint16_t pid = 0;
        uint32_t delay_ms = 0;  // > 0
    };

    struct RdmFtcFileConfig {
        uint8_t file_id = 1;
        std::string path = "software-update.bin";  // relative to the file-transfer directory
        std::string description = "Software update";
        std::string suffix = "bin";
        bool writable = true;
        bool run_software_update_on_commit = true;
        std::optional<uint32_t> capabilities;
        bool download_available = true;
        bool upload_compatible = true;
        bool validation_accept = true;
        bool commit_accept = true;
        bool write_protected = false;
        bool download_key_required = false;
        std::string download_key;  // at most 16 bytes
        bool corrupt_first_download_packet = false;
    };

    struct RdmFtcConfig {
        std::string directory;
        uint8_t upload_block_size = 224;
        uint8_t download_block_size = 223;
        uint32_t initial_delay_ms = 0;
        uint16_t inter_packet_delay_ms = 0;
        uint32_t accumulated_byte_count = 0;
        uint16_t accumulated_byte_delay_ms = 0;
        uint16_t validation_delay_ms = 0;
        uint16_t max_inter_packet_delay_ms = 0;
        std::vector<RdmFtcFileConfig> files{RdmFtcFileConfig{}};
    };

    struct KaldorConfig {
        bool enabled = false;
        std::string bind_address = "0.0.0.0";
        uint16_t http_port = 80;
        std::string device_name;
        std::string device_type;
        uint16_t device_id = 1;
        std::string firmware_version;
        std::string web_version;
        std::string boot_version;
        // What the gateway model has beside its DMX ports (0: none, and no pages for them).
        uint16_t dmx_inputs = 0;     // inputs A and B: at most 2
        uint16_t output_ports = 0;   // DMX outputs with levels and curves: at most 64
        uint16_t remote_inputs = 0;  // remote trigger inputs: at most 16
        uint16_t switch_ports = 0;   // Ethernet switch ports (and the switch pages): at most 8
    };

    struct SignetConfig {
        bool enabled = false;
        bool securityModeOpen = false;
        std::string scope = "local";
        uint16_t manufacturer_code = 0;
        uint16_t product_variant_id = 0;
        std::string tuid_hex;
        // Key material as hex text; empty = absent. Never logged or printed.
        std::string k0_hex;
        std::string manager_global_key_hex;
        std::string manager_local_key_hex;
        std::string sender_key_hex;
        std::string citizen_key_hex;
        uint32_t firmware_version_id = 0;
        std::string firmware_version;
        uint8_t protocol_version = 1;
        std::string device_label;
        std::string model_name;
        uint16_t endpoint_universe = 0;
        std::string endpoint_label;
        std::string session_state_path;
        std::string credential_store_path;
    };

    struct IntegrationConfig {
        std::string ip_request_file_path = "/opt/nolvar/ip";
        std::string factory_reset_script_path = "/opt/nolvar/scripts/factory_reset.sh";
        std::string shutdown_script_path = "/opt/nolvar/scripts/shutdown.sh";
        std::string software_update_script_path = "/opt/nolvar/scripts/software_update.sh";
        std::string software_extraction_path = "/opt/nolvar/update";
        bool apply_ip_to_link = false;
        // Set by a host that runs the device without an operating system to script (the demo venue),
        // never read from a file: a script path left empty then counts as a script that ran and succeeded,
        // so a reboot, factory reset, firmware update or file commit completes instead of failing.
        bool unconfigured_scripts_succeed = false;
        // How long a reboot or factory reset that counted as done keeps the device off every protocol
        // (integration.reboot_gap_ms): by default a few seconds past the longest silence (32 s) after
        // which a server counts a device as gone, so that it sees the device leave and come back.
        int32_t reboot_gap_ms = 36000;
    };

    enum class WireCollisionPolicy : uint8_t {
        discard_new = 0,
        queue_new = 1,
        corrupt_current = 2,
    };

    struct WireSimulationConfig {
        bool enabled = false;
        uint32_t baud = 250000;
        uint32_t bits_per_slot = 11;
        uint32_t break_us = 176;
        uint32_t mab_us = 12;
        uint32_t responder_turnaround_us = 176;
        uint32_t queue_limit = 16;
        WireCollisionPolicy collision_policy = WireCollisionPolicy::discard_new;
    };

    // The `protocols.*` switches that are not part of a listener's own record.
    struct ProtocolSwitches {
        struct {
            bool enabled = true;
            bool rdm_filter_enabled = false;  // protocols.artnet.rdm.filter_enabled
        } artnet;
        struct {
            bool enabled = true;
            bool responder_enabled = false;  // protocols.llrp.responder.enabled
        } llrp;
        struct {
            bool enabled = true;
        } rdm;
    };
    struct WebConfig {
        bool enabled = false;
        // Loopback unless the configuration opens it wider: the web UI changes the device.
        std::string bind_address = "127.0.0.1";
        uint16_t port = 8080;
    };

    std::string configPath;
    int32_t tick_interval_ms = 1;
    NXLogging::LogLevel level = NXLogging::LogLevel::info;
    ProtocolSwitches protocols;
    WebConfig web;
    bool failure_injection_enabled = false;
    NetworkSelection network;
    ArtNetDeviceConfig artnet;
    RdmDeviceConfig rdm;  // the RDM root device
    std::vector<std::string> rdmDefaultsDisabledPids;
    std::vector<RdmQueuedMessageRule> queued_messages;
    RdmFtcConfig ftc;
    RdmUidMode uidMode = RdmUidMode::absolute;
    uint8_t component_type = 0;
    std::string cid;
    KaldorConfig kaldor;
    SignetConfig signet;
    IntegrationConfig integration;
    WireSimulationConfig wire;
    AcnCid llrpCid = AcnCid::invalid();
    bool signetTuidFromRdmUid = false;  // tuid_hex was filled from the root UID
    bool uidModeApplied = false;

    // Reads a parsed document into a default configuration. On any failure exactly one line (ending in a
    // line feed) goes to `errors` and the result is empty; a non-object `rdm_devices` entry fails without
    // a line. A value of the wrong JSON kind keeps its default and is never an error. Never throws for bad
    // content; `configPath` may be any name the caller gives the document.
    static std::optional<ResponderConfig> loadFromJson(const nlohmann::json& document, const std::string& configPath,
                                                       std::ostream& errors);
    // Loads the file into the process-wide NXConfig, then loadFromJson over its whole document. Writes
    // nothing on success; on a read or parse failure the configuration service's one line.
    static std::optional<ResponderConfig> loadFromNxConfig(const std::string& path, std::ostream& errors);

    // Writes the embedded default document to `path` (temporary file, fsync, rename) and loads it.
    static std::optional<ResponderConfig> installAndLoadPublicDefault(const std::string& path, std::ostream& errors);
    // Checks that the saved document at `savedPath` loads, installs it at `path` and loads it; a document
    // that does not load never replaces the installed one.
    static std::optional<ResponderConfig> installAndLoadSaved(const std::string& savedPath, const std::string& path,
                                                              std::ostream& errors);

    // Both listeners on: the same port on the same address, or on one address and the wildcard (the
    // loader compares the texts; init, once wildcards are resolved to the link, asks this).
    bool webAndKaldorListenersOverlap() const;

    // "verbose" … "none" in any case; nothing for other text.
    static std::optional<NXLogging::LogLevel> parseLogLevel(const std::string& text);
    // Lower-case name of levels 0..5; "none" for every higher value.
    static const char* logLevelName(NXLogging::LogLevel level);
    static NXLogging::LogLevel resolveLogLevel(NXLogging::LogLevel base, std::optional<NXLogging::LogLevel> override);

    // Resolves dynamic or persistent UIDs once per configuration; at most one line to `errors`. `ip` is
    // the host-order address of the device's link. The two-argument form uses the state directory's
    // installation identity.
    bool applyResolvedUidMode(IPv4 ip, std::ostream& errors);
    bool applyResolvedUidMode(IPv4 ip, const std::string& identityPath, std::ostream& errors);
};
