#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/IPv4.h"
#include "foundation/MacAddress.h"
#include "foundation/RdmUid.h"
#include "kaldor/KaldorCueRecords.h"
#include "kaldor/KaldorNetworkRecords.h"
#include "kaldor/KaldorRecords.h"
#include "simulator/ResponderConfig.h"
#include "simulator/WebUiRecords.h"

class NXSystemTimeInterface;

// The emulated gateway's HTTP interface of one simulated device: the JSON pages the server's gateway
// client reads (written by the gateway records' own writers, so every key is the one the client parses)
// and the urlencoded form posts that change the address, the settings, identify, the DMX ports, inputs and
// merger, the outputs, the remote inputs, the switch, the cues, the user presets and the emergency cue,
// load a preset or ask for a reboot or a factory reset. A form number is stored in its field's width and
// sign, or the form is refused (400) and changes nothing; a form leaves every field it does not carry. The outputs, remote inputs and switch exist (with
// their pages) only when the configuration gives the model some. It knows nothing of sockets: `handleRequest` takes method, path and body as text.
// The firmware upload ("/upload.cgi") is the device's, not this object's.
//
// Threads: `handleRequest` from several threads at once (the gateway listener, the demo server's client
// threads); `setNetworkState` from the device's thread. One mutex guards the state; it is never held
// around a hook call (the address hook calls `setNetworkState` back).
class KaldorCompatibility {
public:
    using Response = ks::webui::AuthResponse;

    struct Hooks {
        std::function<bool(IPv4 ip, IPv4 mask)> applyIpConfig;  // POST /save_info; false: not applied
        std::function<bool()> reboot;                           // POST /Reboot_Device
        // POST /Reset_Default; true: the device resets (the device restores the pages with
        // restoreFactorySettings).
        std::function<bool()> factoryReset;
        // POST /save_setting changed DeviceName: the device's other faces take the name.
        std::function<void(const std::string& name)> setDeviceName;
        std::function<bool(bool on)> setIdentify;               // POST /set_identify
        // POST /save_dmx_port changing DMX port `position`'s universe (the Art-Net node's port of the same
        // position); false: refused, the page keeps its universe.
        std::function<bool(std::size_t position, uint16_t universe)> setPortUniverse;
        // Every request whose path is longer than "/": the path without its "/"; a value replaces the
        // normal handling.
        std::function<std::optional<Response>(const std::string& page)> requestOverride;
    };

    KaldorCompatibility(const ResponderConfig& config, Hooks hooks, NXSystemTimeInterface* clock);
    explicit KaldorCompatibility(const ResponderConfig& config);
    KaldorCompatibility(const KaldorCompatibility&) = delete;
    KaldorCompatibility& operator=(const KaldorCompatibility&) = delete;

    void initializeFromConfig(const ResponderConfig& config);
    bool isEnabled() const { return enabled_; }
    void setNetworkState(IPv4 ip, IPv4 mask, const MacAddress& mac);
    void resetIdentify();
    // The universe of DMX port `position` (from 0) changed on the Art-Net face: the page shows it.
    void setPortUniverse(std::size_t position, uint16_t universe);
    // The device was renamed on another face (a Sig-Net manager): the settings page shows it.
    void setDeviceName(const std::string& name);
    std::string deviceName() const;
    // A factory reset: every section as a gateway built from `config` starts with it (identify off, no
    // cues or presets); the address and the versions stay.
    void restoreFactorySettings(const ResponderConfig& config);

    // Nothing when disabled or when no page or form matches (method and path compared exactly).
    std::optional<Response> handleRequest(const std::string& method, const std::string& path,
                                          const std::string& contentType, const std::string& body,
                                          const std::string& peer);
    // The two halves of handleRequest, for a caller that must consult the override before taking a lock
    // of its own: the override alone (nothing when disabled, for "/" or without a hook), and the pages
    // and forms without it.
    std::optional<Response> checkOverride(const std::string& path);
    std::optional<Response> handleRoutes(const std::string& method, const std::string& path, const std::string& body);

    static std::string ipToString(IPv4 ip);
    static std::string rdmUidToString(RdmUid uid);
    // 3600 s and above: hours ("25h"); below 60 s: seconds ("59s"); otherwise minutes ("1m").
    static std::string formatOnTime(int64_t seconds);
    // "a=1&b=x+y&c=%32%30": pieces split at "&" (empty ones skipped), each at its first "="; "+" is a
    // blank, "%" with two hex digits that byte, any other "%" stays. A repeated key keeps the last value.
    static std::unordered_map<std::string, std::string> parseFormFields(std::string_view body);
    // A dotted quad whose octets may carry leading zeros ("192.168.001.050"), as the gateway client
    // zero-fills them: four groups of one to three decimal digits, each at most 255; nothing otherwise.
    static std::optional<IPv4> parseZeroFilledIpv4(std::string_view text);
    static Response makeJsonResponse(const nlohmann::json& document);
    static Response makeTextResponse(uint16_t status, std::string body, std::string contentType);

private:
    Response handleIndex();
    Response handleSettings();
    Response handleStatus();
    Response handleIpConfig();
    Response handleDmxPorts();
    Response handleDmxInputs();
    Response handleDmxMerge();
    Response handleGetIdentify();
    Response handleSaveInfo(const std::string& body);
    Response handleSaveSetting(const std::string& body);
    Response handleReboot();
    Response handleFactoryReset();
    Response handleSetIdentify(const std::string& body);
    Response handleSaveDmxPort(const std::string& body);
    Response handleCuePages(const std::string& path);
    Response handleRunCues(const std::string& body);
    Response handleSaveCue(const std::string& body);
    Response handleEditCue(const std::string& body);
    Response handleUserPresets();
    Response handleSaveUserPreset(const std::string& body);
    Response handleLoadUserPreset(const std::string& body);
    Response handleLoadFactoryPreset(const std::string& body);
    Response handleEmergencyCue();
    Response handleSaveEmergencyCue(const std::string& body);
    std::optional<Response> handleModelPages(const std::string& path);
    std::optional<Response> handleSaveOutputSource(const std::string& body);
    std::optional<Response> handleSaveInput(const std::string& body);
    std::optional<Response> handleSaveNetworkPort(const std::string& body);
    int64_t elapsedSeconds() const;

    // Guards the gateway state below (settings, pages, identify, versions, network values).
    mutable std::mutex mutex_;
    const bool enabled_;
    bool identifyActive_ = false;
    Hooks hooks_;
    NXSystemTimeInterface* clock_ = nullptr;
    int64_t startTimeUs_ = 0;
    std::string firmwareVersion_;
    std::string webVersion_;
    std::string bootVersion_;
    RdmUid rdmUid_;
    kaldor::DeviceSettings settings_;
    kaldor::IpConfig ipConfig_;
    std::vector<kaldor::DmxPort> dmxPorts_;
    std::vector<kaldor::DmxInput> dmxInputs_;
    kaldor::DmxMerge merge_;
    // Cue n and user preset n sit at position n - 1, as the gateway lists them.
    std::vector<kaldor::Cue> cues_;
    kaldor::CueSettings cueSettings_;
    std::string runningCue_;
    std::vector<kaldor::UserPreset> userPresets_;
    kaldor::EmergencyCue emergencyCue_;
    kaldor::OutputSource outputSource_;
    std::vector<kaldor::OutputPort> outputPorts_;
    std::vector<kaldor::RemoteInput> remoteInputs_;
    kaldor::RemoteInputSettings remoteInputSettings_;
    std::vector<kaldor::NetworkPort> networkPorts_;  // empty: no switch
    kaldor::NetworkQoS qos_;
    std::vector<kaldor::NetworkVlan> vlans_;  // numbered by position, stored without "idx"
    kaldor::NetworkIgmp igmp_;
    std::string macText_;
    std::string lastError_;
};
