#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kaldor/HttpResult.h"
#include "kaldor/IHttpClient.h"
#include "kaldor/KaldorCueRecords.h"
#include "kaldor/KaldorNetworkRecords.h"
#include "kaldor/KaldorRecords.h"

namespace kaldor {

// The client object of one gateway: where its web interface lives (IP text, port, base path), one
// HTTP client of the transport, and one operation per document or form of the gateway.
//
// Where requests go. Only a dotted IPv4 address (four decimal octets 0-255, no leading zeros) and a base
// path that is empty or starts with "/" and holds no "?", "#", "@", blank or control byte make a URL; any
// other target refuses every request with InternalError and sends nothing, so no caller can aim a gateway
// request at another host.
//
// Threads. Operations may be started from any thread: they copy what they need (IP text, base path,
// request id) under a small leaf mutex inside the device and queue the exchange on the client. The
// manager, the command runner and request threads may therefore share one device; the accessors and
// setHttpSuccessCallback take the same leaf mutex, which is never held while a callback runs.
//
// When callbacks run. Every operation calls its callback exactly once (unless destruction comes first;
// after cancelAll a request that had not started gets Unreachable):
// - a device without a client (none was made, the factory threw, or the device was moved from), and the
//   empty list of a list write, answer INSIDE THE CALL, on the caller's thread: do not hold a lock
//   there that the callback takes;
// - everything else, refusals included (a bad target, a preset number beyond 16 bits, cue names that
//   are not UTF-8), runs only from processPendingCallbacks, on the thread that drains the device (the
//   tick thread). A successful exchange runs the success callback first, then the operation's.
//
// Ownership. The device owns its client. A completion holds only its own copies, never the device; the
// transport may still queue the completion of an exchange that was running when cancelAll came, so a
// caller's closure queued on a device must hold the device by weak reference (a shared one would keep a
// removed gateway and its worker threads alive for good) and lock it when it runs.
class KaldorDevice {
public:
    using FormData = IHttpClient::FormFields;
    using ResultCallback = std::function<void(HttpResult)>;
    template <class T>
    using ReadCallback = std::function<void(HttpResult, const T&)>;
    template <class T>
    using Parser = std::optional<T> (*)(const std::string&);

    // Asks the transport for a client (createHttpClient); when there is none, or making it throws (the
    // client starts threads), the device stays without one and logs one error line.
    KaldorDevice(std::string ipAddress, std::uint16_t port, std::string basePath);
    // Cancels everything pending first: no completion of a destroyed device runs.
    ~KaldorDevice();
    KaldorDevice(KaldorDevice&& other) noexcept;
    // Cancels the pending work of this device's own client first.
    KaldorDevice& operator=(KaldorDevice&& other) noexcept;
    KaldorDevice(const KaldorDevice&) = delete;
    KaldorDevice& operator=(const KaldorDevice&) = delete;

    // --- configuration (any thread)
    void setTimeout(std::uint32_t timeoutMs);
    std::uint32_t timeout() const;
    // Also applies to exchanges already in flight: the client reads it when an exchange completes.
    void setHttpSuccessCallback(std::function<void()> callback);
    // Later requests only; queued ones keep their URL.
    void setIpAddress(std::string ipAddress);
    std::string ipAddress() const;
    std::uint16_t port() const;
    std::string basePath() const;
    void setBasePath(std::string basePath);
    // Whether the manager has settled where the gateway's index lives.
    bool basePathSettled() const;
    void setBasePathSettled(bool settled);
    // Handed to the transport as the request id of reads, postJson and setIpConfig.
    std::string requestId() const;
    void setRequestId(std::string requestId);
    bool hasClient() const { return client_ != nullptr; }

    // "http://" IP [":" port unless 80] base path + path, or nothing when the target is refused.
    std::optional<std::string> buildUrl(const std::string& path) const;

    // Ends queued requests unsent (their callbacks get Unreachable) and aborts uploads in flight;
    // completions already due and refusals still run. Every command waiting on this gateway thus gets
    // its answer from the next processPendingCallbacks.
    void cancelAll() const;
    // Runs the completions that are ready, on the calling thread, in order.
    void processPendingCallbacks();
    // Whether processPendingCallbacks has something to run now (a refusal or a ready completion).
    bool hasPendingCallbacks() const;

    // --- shared request machinery
    // A GET parsed by `parser` after control bytes in the body are escaped; a reply that does not parse
    // answers InvalidResponse and logs a redacted preview of the body.
    template <class T>
    void getJson(const std::string& path, Parser<T> parser, const ReadCallback<T>& callback) const;
    // The record's JSON members in ascending key order (strings as they are, integers in decimal,
    // unsigned as unsigned, floating point with six decimals), then ("EndFlag", "1").
    template <class T>
    static FormData buildConfigFormData(const T& record);
    static void removeKeyInFormData(FormData& form, std::string_view name);
    // Posts `json` as the single field "json".
    void postJson(const std::string& path, const std::string& json, const ResultCallback& callback) const;

    // --- index, settings, identify, reboot, factory reset
    void getIndex(const ReadCallback<DeviceIndex>& callback) const;
    void getSettings(const ReadCallback<DeviceSettings>& callback) const;
    // PIN fields are sent only to the "KALDOR TQ10" model.
    void setSettings(const DeviceSettings& settings, const ResultCallback& callback) const;
    void getIdentify(const ReadCallback<IdentifyState>& callback) const;
    void setIdentify(bool on, const ResultCallback& callback, const std::string& requestId) const;
    void reboot(const ResultCallback& callback) const;
    void factoryReset(const ResultCallback& callback) const;

    // --- IP configuration
    void getIpConfig(const ReadCallback<IpConfig>& callback) const;
    // Sends what it is given (address, mask and gateway zero-filled to three digits per octet).
    void setIpConfig(const IpConfig& config, const ResultCallback& callback) const;

    // --- DMX ports, inputs and merger (all forms go to "/save_dmx_port"; "idx" first)
    // The port configuration with each port's live status merged in by position; once the configuration
    // has been read the result is Success, a missing or bad status page leaves the statuses at -1.
    void getDmxPorts(const ReadCallback<std::vector<DmxPort>>& callback) const;
    // The same; `onStatusStep` runs just before the status page is asked for (the read's second exchange).
    void getDmxPorts(const ReadCallback<std::vector<DmxPort>>& callback, std::function<void()> onStatusStep) const;
    // "idx" = position + 1 for each port; one combined result.
    void setDmxPorts(const std::vector<DmxPort>& ports, const ResultCallback& callback) const;
    // `position` counts from 0; "idx" = position + 1.
    void setDmxPort(std::uint64_t position, const DmxPort& port, const ResultCallback& callback) const;
    void getDmxInputs(const ReadCallback<std::vector<DmxInput>>& callback) const;
    // The TQ10 model's inputs page.
    void getDmxInputsTQ10(const ReadCallback<std::vector<DmxInput>>& callback) const;
    // `inputNumber` is posted as "idx" unchanged (the caller counts from 1).
    void setDmxInput(std::uint64_t inputNumber, const DmxInput& input, const ResultCallback& callback) const;
    void getDmxMerge(const ReadCallback<DmxMerge>& callback) const;
    // Always "idx" 3.
    void setDmxMerge(const DmxMerge& merge, const ResultCallback& callback) const;

    // --- output source and output ports
    void getOutputSource(const ReadCallback<OutputSource>& callback) const;
    void setOutputSource(const OutputSource& source, const ResultCallback& callback) const;
    void getOutputPorts(const ReadCallback<std::vector<OutputPort>>& callback) const;
    // `position` counts from 0; "idx" = position + 1 on "/save_dmx_port".
    void setOutputPort(std::uint64_t position, const OutputPort& port, const ResultCallback& callback) const;

    // --- cues and emergency cue
    void getCues(const ReadCallback<std::vector<Cue>>& callback) const;
    // The list as compact JSON in the single field "json"; a name that is not UTF-8 is refused
    // (InternalError, nothing sent).
    void setCues(const std::vector<Cue>& cues, const ResultCallback& callback) const;
    void runCue(std::uint16_t cueNumber, bool resendEthernet, const ResultCallback& callback) const;
    void saveCueSettings(bool resendEthernet, std::uint16_t fadeOffTime, std::uint16_t resendPriority,
                         const ResultCallback& callback) const;
    void getCueSettings(const ReadCallback<CueSettings>& callback) const;
    void getCueStatus(const ReadCallback<CueStatus>& callback) const;
    void saveCueNumber(std::uint16_t cueNumber, const ResultCallback& callback) const;
    // "idx" (the cue's own index), name, fade, hold and link; never the DMX levels.
    void editCue(const Cue& cue, const ResultCallback& callback) const;
    void getEmergencyCue(const ReadCallback<EmergencyCue>& callback) const;
    void setEmergencyCue(const EmergencyCue& cue, const ResultCallback& callback) const;
    void testEmergencyCue(const ResultCallback& callback) const;

    // --- factory and user presets. Preset numbers on the wire are sums (user preset + 99 or + 100,
    // 101 + list position); a sum beyond 16 bits is refused (InternalError, nothing sent) rather than
    // wrapped onto another preset.
    void getPresets(const ReadCallback<std::vector<KaldorPreset>>& callback) const;
    void getUserPresets(const ReadCallback<std::vector<UserPreset>>& callback) const;
    void loadFactoryPreset(std::uint16_t presetIndex, std::uint16_t universe, const ResultCallback& callback) const;
    void loadFactoryPresetTQ10(std::uint16_t presetIndex, std::uint16_t universeA, std::uint16_t universeB,
                               const ResultCallback& callback) const;
    void loadFactoryPresetTZ12Preset16(std::uint16_t presetIndex, std::uint16_t universe, std::uint16_t universe2,
                                       std::uint16_t universe3, const ResultCallback& callback) const;
    void loadUserPreset(std::uint16_t presetNumber, bool withIp, const ResultCallback& callback) const;
    void saveUserPreset(std::uint16_t presetNumber, const std::string& name, const ResultCallback& callback) const;
    void setPresets(const std::vector<KaldorPreset>& presets, const ResultCallback& callback) const;
    void setUserPresets(const std::vector<UserPreset>& presets, const ResultCallback& callback) const;

    // --- remote inputs
    void getRemoteInputs(const ReadCallback<std::vector<RemoteInput>>& callback) const;
    // One form per input, "idx" = the input's own index + 1; `usesSendLevel` picks the send-level layout.
    void setRemoteInputs(const std::vector<RemoteInput>& inputs, const ResultCallback& callback) const;
    void getRemoteInputSettings(const ReadCallback<RemoteInputSettings>& callback) const;
    void setRemoteInputSettings(const RemoteInputSettings& settings, const ResultCallback& callback) const;

    // --- switch network settings (all writes go to "/save_network_port")
    void getNetworkPorts(const ReadCallback<std::vector<NetworkPort>>& callback) const;
    void getNetworkPortStatus(const ReadCallback<std::vector<NetworkPortStatus>>& callback) const;
    void getNetworkQoS(const ReadCallback<NetworkQoS>& callback) const;
    void getNetworkVlans(const ReadCallback<std::vector<NetworkVlan>>& callback) const;
    void getNetworkIgmp(const ReadCallback<NetworkIgmp>& callback) const;
    void getNetworkIgmpGroups(const ReadCallback<std::vector<NetworkIgmpGroup>>& callback) const;
    void getNetworkDefaultIgmp(const ReadCallback<NetworkIgmp>& callback) const;
    // "idx" = 1-based list position; one debug event per port; one combined result.
    void setNetworkPorts(const std::vector<NetworkPort>& ports, const ResultCallback& callback) const;
    void setNetworkQoS(const NetworkQoS& qos, const ResultCallback& callback) const;
    // "idx" only when the VLAN has one.
    void setNetworkVlan(const NetworkVlan& vlan, const ResultCallback& callback) const;
    void setNetworkIgmp(const NetworkIgmp& igmp, const ResultCallback& callback) const;

    // --- transfers. Images go to "/upload.cgi" as two parts ("webUpgradeFile" with the image, then
    // "uploadfile" = "Start Upgrade"); the file variants hand the path to the transport, which streams
    // it (the device never opens the file). Progress and completion run from processPendingCallbacks.
    using Progress = IHttpClient::Progress;
    using BytesCallback = std::function<void(HttpResult, const std::vector<std::uint8_t>&)>;
    using TextCallback = std::function<void(HttpResult, const std::string&)>;
    void uploadFirmware(const std::vector<std::uint8_t>& image, const std::string& fileName, const Progress& progress,
                        const ResultCallback& callback) const;
    void uploadFirmware(const std::vector<std::uint8_t>& image, const Progress& progress,
                        const ResultCallback& callback) const;
    void uploadFirmwareFile(const std::string& path, const std::string& fileName, const Progress& progress,
                            const ResultCallback& callback) const;
    void uploadWebInterface(const std::vector<std::uint8_t>& image, const std::string& fileName,
                            const Progress& progress, const ResultCallback& callback) const;
    void uploadWebInterface(const std::vector<std::uint8_t>& image, const Progress& progress,
                            const ResultCallback& callback) const;
    void uploadWebInterfaceFile(const std::string& path, const std::string& fileName, const Progress& progress,
                                const ResultCallback& callback) const;
    void uploadRecoveryImage(const std::vector<std::uint8_t>& image, const std::string& fileName,
                             const Progress& progress, const ResultCallback& callback) const;
    void uploadRecoveryImage(const std::vector<std::uint8_t>& image, const Progress& progress,
                             const ResultCallback& callback) const;
    // The two status pages, as text (no cleaning or parsing). The upload page's path carries the time
    // source's wall reading in milliseconds, so no cache answers it.
    void getUpdateTipsHtml(const TextCallback& callback) const;
    void getUploadInfoHtml(const TextCallback& callback) const;
    // The gateway's whole settings file, as bytes.
    void downloadSettings(const BytesCallback& callback) const;
    void uploadSettings(const std::vector<std::uint8_t>& settings, const ResultCallback& callback) const;

    // The shared leaf state (target, request id, time-out, success callback, refusals waiting to be
    // delivered); shared with the client wrapper. Defined in the source.
    struct Shared;

private:
    // The form forms of the writes: one form to `path` (or a refusal), with the given request id.
    void postForm(const std::string& path, const FormData& form, const ResultCallback& callback,
                  const std::string& requestId) const;
    // One form per item, all queued at once; one combined result after the last reply.
    void postList(const std::string& path, const std::vector<FormData>& forms, const ResultCallback& callback) const;
    // The two-part image upload; `path` empty: the bytes are sent.
    void uploadImage(const std::vector<std::uint8_t>& image, const std::string& path, const std::string& fileName,
                     const Progress& progress, const ResultCallback& callback) const;
    // The URL of `path`; when the target is refused, a warning line, `onRefused` queued for the next
    // processPendingCallbacks, and nothing.
    std::optional<std::string> urlOrRefuse(const std::string& path, std::function<void()> onRefused) const;
    // Queues `callback(InternalError)` for the next processPendingCallbacks.
    void refuse(std::function<void()> callback) const;

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<IHttpClient> client_;
};

// JSON-safe text: every byte below 0x20 other than tab, line feed and carriage return becomes \u00XX
// (lowercase hex); everything else is copied. One pass, inside and outside strings.
std::string sanitizeJsonControlChars(std::string_view text);

// A dotted address with every octet zero-filled to three digits ("10.0.0.1" -> "010.000.000.001"; one
// trailing dot allowed); any text that is not four octets of 1-3 digits below 256 comes back unchanged.
std::string toLegacyPaddedIp(std::string_view text);

} // namespace kaldor
