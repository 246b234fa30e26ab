#pragma once
#include <atomic>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The process-wide configuration: one JSON document read from the configuration file, looked up by
// dotted keys ("server.tick_interval_ms" is member tick_interval_ms of object server; arrays are never
// indexed), with one typed getter per setting and a built-in default for each. A missing or unreadable
// file, a file that does not parse, a missing key, a null and a value of another JSON type all give the
// default; values are never coerced between JSON types. Besides the document it holds the packet-capture
// settings of the running session.
//
// Threads: any thread may call anything. One mutex (not recursive) serialises every operation; the
// getters take it only inside their lookup. Nothing is cached here: each lookup walks the document in
// memory. A reader that keeps a value between passes keeps changeVersion() with it and reads again once
// that moves.
class NXConfig {
public:
    // The data areas of a Kaldor gateway that have their own refresh interval; the suffix of each is
    // appended to "protocols.kaldor.refresh_interval_s.".
    enum class KaldorRefreshTarget : int {
        index = 0,
        ipConfig = 1,
        settings = 2,
        dmxPorts = 3,
        dmxInputs = 4,
        dmxMerge = 5,
        networkPorts = 6,
        networkPortStatus = 7,
        networkQoS = 8,
        networkVlans = 9,
        networkIgmp = 10,
        networkIgmpGroups = 11,
        networkDefaultIgmp = 12,
        cues = 13,
        cueSettings = 14,
        cueStatus = 15,
        presets = 16,
        userPresets = 17,
        remoteInputs = 18,
        remoteInputSettings = 19,
        emergencyCue = 20,
        outputPorts = 21,
    };
    // The key suffix of a target ("index" … "outputPorts"); null for a value outside the enumeration.
    static const char* kaldorRefreshTargetSuffix(KaldorRefreshTarget target);

    // Capacity of each packet-capture text, terminating zero included.
    static constexpr size_t kCaptureTextSize = 512;
    // Documents nested deeper than this are refused when loading (copying a value recurses per level).
    static constexpr int kMaxNestingDepth = 128;

    // The singleton, created on first use (thread-safe) and kept until the process ends.
    static NXConfig* instance();

    NXConfig(const NXConfig&) = delete;
    NXConfig& operator=(const NXConfig&) = delete;

    // Reads and parses the file, replaces the document and records the path; reports one line on `report`
    // ("Configuration loaded successfully from: ", "Configuration file not found: " or "Failed to parse
    // configuration file: "). On failure the previous document and path stay. Only regular files are read.
    bool loadFromFile(const std::string& path, std::ostream& report);
    bool loadFromFile(const std::string& path);  // reports on standard output
    // The same for a document held in memory; `sourceName` takes the place of the path.
    bool loadFromString(std::string_view text, const std::string& sourceName, std::ostream& report);

    // A copy of the whole document (null when nothing loaded).
    nlohmann::json getFullConfig() const;
    // A copy of the value at the dotted key, or null.
    nlohmann::json getValue(const std::string& key) const;
    // Path of the last file (or source name) that loaded successfully; empty before.
    std::string getFilePath() const;
    // Moves whenever a document is installed (a load that succeeds), never otherwise; above 0. Lock-free:
    // a value read after the version answers for at least that version's document.
    uint64_t changeVersion() const { return changeVersion_.load(std::memory_order_acquire); }

    // Typed lookups: the default unless the value has the accepted JSON type.
    std::string svalue(const std::string& key, const std::string& defaultValue) const;  // string
    int ivalue(const std::string& key, int defaultValue) const;  // integer within the range of int
    double fvalue(const std::string& key, double defaultValue) const;  // integer or float
    bool bvalue(const std::string& key, bool defaultValue) const;  // boolean
    // True when the key leads to a value that is not null.
    bool hasKey(const std::string& key) const;

    // Packet capture of the running session. The text getters return the stored buffer: zero-terminated,
    // valid for the life of the process, changed only by the setters (set once, before capturing sockets
    // open). Texts longer than 511 characters are cut; a null pointer stores the empty text.
    void setPacketCaptureEnabled(bool enabled);
    bool isPacketCaptureEnabled() const;
    void setPacketCapturePath(const char* path);
    const char* getPacketCapturePath() const;
    void setPacketCaptureSessionId(const char* sessionId);
    const char* getPacketCaptureSessionId() const;
    // One locked step; a null path or session id leaves the stored one unchanged.
    void configurePacketCapture(bool enabled, const char* path);
    void configurePacketCapture(bool enabled, const char* path, const char* sessionId);

    // Settings. "0 or below give N": the value read is used when above 0, else N.
    bool protocolLlrpEnabled() const;                  // protocols.llrp.enabled, true
    bool protocolLlrpResponderEnabled() const;         // protocols.llrp.responder.enabled, false
    bool protocolLlrpProbeRequestEnabled() const;      // protocols.llrp.proberequest.enabled, true
    int protocolLlrpProbeRequestIntervalMs() const;    // protocols.llrp.proberequest.interval_ms, 15000
    int protocolLlrpTimeoutMs() const;                 // protocols.llrp.timeout_ms, 20000
    bool protocolRdmQueriesEnabled() const;            // protocols.rdm.queries_enabled, true
    int protocolRdmTimeoutMs() const;                  // protocols.rdm.timeout_ms, 32000
    int protocolRdmPollingRequestTimeoutMs() const;    // protocols.rdm.polling.request_timeout_ms, 2000 (0 or below give 2000)
    // protocols.rdm.polling.pids.<pid>.enabled / .type / .interval_s (the last: 0 or below give the default)
    bool protocolRdmPollingPidEnabled(const std::string& pid, bool defaultValue) const;
    std::string protocolRdmPollingPidType(const std::string& pid, const std::string& defaultValue) const;
    int protocolRdmPollingPidIntervalS(const std::string& pid, int defaultValue) const;
    bool protocolArtNetTodRequestEnabled() const;            // protocols.artnet.todrequest.enabled, true
    bool protocolArtNetTodControlAtcFlushEnabled() const;    // protocols.artnet.todcontrol.atc_flush.enabled, true
    bool protocolArtNetTodControlAtcInconEnabled() const;    // protocols.artnet.todcontrol.atc_incon.enabled, true
    int protocolArtNetTimeoutMs() const;                     // protocols.artnet.timeout_ms, 16000 (0 or below: warned, default)
    int protocolArtNetTodTimeoutMs() const;                  // protocols.artnet.tod_timeout_ms, 65000 (0 or below: warned, default)
    int protocolArtNetMinPacketDelayPerIpMs() const;         // protocols.artnet.min_packet_delay_per_ip_ms, 15
    bool protocolArtNetEnabled() const;                      // protocols.artnet.enabled, true
    bool protocolArtNetRdmFilterEnabled() const;             // protocols.artnet.rdm.filter_enabled, false
    bool protocolArtNetArtPollEnabled() const;               // protocols.artnet.artpoll.enabled, true
    int protocolArtNetArtPollIntervalMs() const;             // protocols.artnet.artpoll.interval_ms, 2900 (0 or below: warned, default)
    int protocolKaldorTimeoutMs() const;                     // protocols.kaldor.timeout_ms, 32000
    int protocolKaldorDefaultRefreshIntervalS() const;       // protocols.kaldor.default_refresh_interval_s, 30
    int protocolKaldorActiveRefreshIntervalS() const;        // protocols.kaldor.active_refresh_interval_s, 3
    // protocols.kaldor.refresh_interval_s.<suffix>, default protocolKaldorDefaultRefreshIntervalS()
    int protocolKaldorRefreshIntervalS(KaldorRefreshTarget target) const;
    std::string protocolPresentationColor(const std::string& protocol) const;     // protocols.<p>.color, "#008800"
    int protocolPresentationOrder(const std::string& protocol, int defaultValue) const;  // protocols.<p>.order
    bool halUsbCoapProbeAllComPorts() const;           // hal.usbcoap.probe_all_com_ports, false
    bool serverVenueCentralMode() const;               // server.venue_central_mode, false
    int serverTickIntervalMs() const;                  // server.tick_interval_ms, 10 (0 or below give 10)
    int serverProtocolTickMaxDurationMs() const;       // server.protocol_tick_max_duration_ms, 4 (0 or below give 4)
    int serverRunningDelayMs() const;                  // server.running_delay_ms, 200 (0 or below give 200)
    int serverPacketCaptureWindowS() const;            // server.packet_capture_window_s, 900 (0 or below give 900)
    std::string serverLoggingLevel() const;            // server.logging.level, "debug"
    int serverUsbCoapScanIntervalMs() const;           // server.usb_coap_scan_interval_ms, 1000 (0 or below give 1000)
    std::string serverDeviceProfilesPath() const;      // server.device_profiles.path, "data/profiles/device_profiles.json"
    bool serverWsPayloadEnabled() const;               // server.logging.ws_payload.enabled, true
    int serverWsPayloadNetworkLiveIntervalMs() const;  // server.logging.ws_payload.network_live_interval_ms, 30000 (0 or below give 30000)
    int serverWsPayloadMaxPayloadBytes() const;        // server.logging.ws_payload.max_payload_bytes, 65536 (0 or below give 65536)

private:
    NXConfig();
    ~NXConfig();

    // The integer at `key` when above 0; else the default, with one warning per key and value.
    int positiveOrWarn(const char* key, int defaultValue) const;
    // The value at the dotted key inside the document, or null; the caller holds mutex_.
    const nlohmann::json* find(std::string_view key) const;
    // Parses `text` and installs it; the caller holds mutex_.
    bool installLocked(std::string_view text, const std::string& sourceName, std::ostream& report);

    // Guards the document and its path, the capture texts and the warned keys; every operation, a load
    // included, holds it from start to end. A leaf lock: no callback or log sink is called while it is held.
    mutable std::mutex mutex_;
    // Written under mutex_; read without it (every captured datagram asks).
    std::atomic<bool> captureEnabled_{false};
    std::atomic<uint64_t> changeVersion_{1};  // moved under mutex_, after the document
    char capturePath_[kCaptureTextSize] = {};
    char captureSessionId_[kCaptureTextSize] = {};
    std::unique_ptr<nlohmann::json> document_;  // never null; holds a JSON null until a load succeeds
    std::string filePath_;
    mutable std::map<std::string, int, std::less<>> nonPositiveWarned_;  // key -> the value warned about
};
