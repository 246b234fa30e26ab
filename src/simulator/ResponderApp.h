#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/IPv4.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "simulator/RdmQueuedResponseSimulator.h"
#include "simulator/RdmWireTransmissionSimulator.h"
#include "simulator/ResponderConfig.h"
#include "simulator/ResponderFailureInjector.h"
#include "simulator/ResponderRuntimeState.h"
#include "simulator/SimulatedRdmDevice.h"
#include "simulator/WebUiRecords.h"

class ArtNetNodeManager;
class KaldorCompatibility;
class WebServer;
class ExternalControllerMonitor;
class GatedUdpFactory;
class NXNetworkLinkInterface;
class NXSocketManager;
class NXX86NetworkLinkManager;
class ObservedDmxUniverseMonitor;
class ResponderArtNetDeviceInfoManager;
class ScriptExecutor;
class SimulationUdpFactory;
class UdpSocketFactory;
namespace NX::LLRP {
class LlrpResponderManager;
}
namespace signet {
class NodeReceiver;
class NodeService;
}

// What a host hands a simulated device (copied at construction).
struct ResponderPlatform {
    NXX86NetworkLinkManager* networkLinkManager = nullptr;  // required
    NXNetworkLinkInterface* networkLink = nullptr;          // set: init skips interface selection
    UdpSocketFactory* udpFactory = nullptr;                 // required
    uint32_t socketMode = 0;                                // non-zero: init leaves the enabled links alone
    std::function<void()> tickHook;                         // first thing of every tick pass
    // When the tick hook next has work (monotonic µs of the device's clock; at or before now: at once;
    // empty: nothing planned). Unset while a tick hook is set: the hook has work at every pass.
    std::function<std::optional<int64_t>()> tickHookDueUs;
    // Called (any thread) when the device was given work for its next pass from outside a pass, so that
    // the thread ticking it need not wait out its plan. Unset: nobody is told.
    std::function<void()> tickWake;
    // The Port-Addresses of the node's Art-Net ports: once before its socket opens, then after each
    // change (on the thread that made it). Unset: nobody is told.
    std::function<void(const std::vector<uint16_t>&)> artNetPortsHook;
    // The values a controller set on the device that a real device keeps across a power cycle
    // (ResponderDeviceValues.h): after each pass that changed them, on the ticking thread. Unset: the
    // device keeps nothing beyond its run.
    std::function<void(const nlohmann::json&)> deviceValuesHook;
    NXSystemTimeInterface* clock = nullptr;                 // null: the device's own clock
    std::optional<int64_t> simulationEpochUs;               // monotonic µs of the clock; absent: init's time
};

// One simulated lighting-network device: an Art-Net node whose ports carry simulated RDM fixtures, a
// root RDM responder with E1.37-2 interface 1 and E1.37-4 files, an LLRP responder, wire timing, queued
// responses and failure injection. A host builds it (hosted: the host's link, sockets, clock and tick
// hook; stand-alone: its own link manager and capturing sockets, every tick and datagram under
// deviceLock), calls init once, runs run() on a thread of its own and controls it with setPaused and
// requestStop.
//
// Threads: the run thread ticks; receive callbacks come on the socket layer's threads (hosted: from the
// tick hook). setPaused and requestStop touch only atomics and the condition variable. Locks: deviceLock
// (stand-alone ticks and datagrams), then devicesMutex (fixtures, index, sensor values), then the
// process-wide command log.
class ResponderApp {
public:
    ResponderApp(ResponderConfig config, const ResponderPlatform& platform);
    explicit ResponderApp(ResponderConfig config);
    ~ResponderApp();
    ResponderApp(const ResponderApp&) = delete;
    ResponderApp& operator=(const ResponderApp&) = delete;

    bool init(std::ostream& out);
    int run();
    void tickOnce();
    // The ticking thread, after a pass: the first time (monotonic µs of the device's clock) at which the
    // next pass has work: a datagram for the tick hook, a wake asked from another thread, the end of a
    // reboot, an Art-Net packet the node's scheduler holds, a reply on the modelled wire, a controller's
    // time-out, the next sensor value the tick would change, a link address LLRP has not followed yet.
    // Parts without a due time of their own (Sig-Net, bindings that follow host links) and work that
    // could not go at its time count once per tick interval. At or before now: at once; empty: nothing
    // until a wake.
    std::optional<int64_t> nextTickDueUs();
    // Asks for a pass at once (any thread): the next plan is due now and the host's wake is called.
    void requestTick();
    void setPaused(bool paused);
    void requestStop();
    void shutdown();
    bool isPaused() const { return paused_.load(); }
    // A reboot the device simulates, where its scripts count as done without running (a host without an
    // operating system to script): for integration.reboot_gap_ms of the device's clock (a paused clock
    // holds it) the device hears nothing on any protocol, sends nothing of its own and its gateway
    // answers no request; then it comes back as it was. A reply already on its way still leaves. Any
    // thread; a reboot asked during one starts the gap again.
    void beginReboot(const char* context);
    bool isRebooting() const;

    // The emulated gateway. handleKaldorRequest is the in-process entry (the demo server's client, from its
    // own threads): POST "/upload.cgi…" goes to the upload (`body` is then the path of the file holding
    // the request body), everything else to the pages; nothing when no page takes it.
    struct KaldorUploadStatus {
        uint8_t state = 0;  // 0 idle, 1 receiving, 2 verifying, 3 stored, 4 failed
        std::string message = "idle";
        std::string sourceIp;
        std::string fileName;
        std::string storedPath;
        std::string sha256;
        uint64_t sizeBytes = 0;
    };
    std::optional<ks::webui::AuthResponse> handleKaldorRequest(const std::string& method, const std::string& path,
                                                              const std::string& contentType, const std::string& body,
                                                              const std::string& peer);
    ks::webui::AuthResponse handleKaldorUploadCgi(const std::string& contentType, const std::string& bodyFilePath,
                                                  const std::string& peer);
    // The gateway listener on protocols.kaldor.bind_address:http_port (nothing when Kaldor is off or one
    // runs); stop ends a request's injected delay or script wait first, then the listener.
    void startKaldorHttpServer();
    void stopKaldorHttpServer();
    std::string kaldorUpdateTipsHtml() const;
    std::string kaldorUploadInfoHtml() const;
    KaldorUploadStatus kaldorUploadStatus() const;
    KaldorCompatibility* kaldorPages() { return kaldorPages_.get(); }
    // The listener's port once it listens, else 0.
    uint16_t kaldorHttpPort() const;

    std::vector<PortConflictInfo> computePortConflicts() const;
    // Art-Net and LLRP switch their mode under deviceLock (the tick reads it); the gateway listener
    // starts and stops without it (stopping joins a thread that may be waiting for it).
    bool applyProtocolRuntimeState(const std::string& protocol, bool enabled);

    // The web UI's JSON API (the web UI server's thread). handleWebUiApi routes a request to the
    // configuration save, failure injection, identity, version and command log routes, then the sensors,
    // devices and runtime handlers; nothing when none takes it.
    std::optional<ks::webui::AuthResponse> handleWebUiApi(const std::string& method, const std::string& path,
                                                          const std::string& contentType, const std::string& body,
                                                          const std::string& peer);
    void resetFailureInjectionState();
    std::string devicesJson();
    std::optional<ks::webui::AuthResponse> handleDeviceWebUiApi(const std::string& method, const std::string& path,
                                                                const std::string& body);
    std::string sensorsJson();
    std::optional<ks::webui::AuthResponse> handleSensorWebUiApi(const std::string& method, const std::string& path,
                                                                const std::string& body);
    // Writes a fixture's own disabled PIDs (none: removes them) into the configuration file; false when
    // the file cannot be read or written or holds no entry of the UID.
    // Empty on success, otherwise what failed.
    std::string persistDeviceDisabledPids(const RdmUid& uid, const std::vector<std::string>* names);
    // The per-fixture lists on disk replace those of a document about to be saved.
    void reconcileDeviceDisabledPidsFromDisk(nlohmann::json& document) const;
    // The first copy of the configuration kept for the next launch (stand-alone devices only).
    void saveWebSettings();
    // The configuration file as GET /api/config/raw shows it: without the Sig-Net key members.
    std::string rawConfigText() const;
    // The web UI server on web.bind_address:web.port (init starts it for a stand-alone device with
    // web.enabled; a host or test may start it too). Nothing when one runs.
    void startWebUiServer();
    void stopWebUiServer();
    // The port the web UI server listens on, else 0.
    uint16_t webUiPort() const;
    std::optional<std::string> webUiUrl() const;
    ResponderRuntimeState& runtimeState() { return runtimeState_; }
    RuntimeApiHandler& runtimeApi() { return runtimeApi_; }
    void setAdvertisedNetworkConfig(IPv4 ip, IPv4 mask);
    IPv4 initialAdvertisedSubnetMask() const;
    void printInterfaces(std::ostream& out);

    // IP request file and scripts.
    bool writeIpRequestFile(IPv4 ip, IPv4 mask, const char* context) const;
    bool requestKaldorIpConfig(IPv4 ip, IPv4 mask);
    // The gateway page changed DMX port `position`'s universe: the Art-Net node's port follows (hosted:
    // on the next tick pass). False for a universe no Art-Net port can carry.
    bool requestKaldorPortUniverse(std::size_t position, uint16_t universe);
    void applyPortUniverse(std::size_t position, uint16_t universe);
    void reportArtNetPorts() const;
    void applyRdmInterfaceNetworkConfig(uint32_t interfaceId, const E137_2::Interface& interface);
    bool executeConfiguredScript(const std::string& path, const char* keyName, const char* context,
                                 const std::vector<std::string>& arguments, bool blocking);
    bool requestFactoryResetScript(const char* context);
    bool requestShutdownScript(const char* context, uint8_t resetMode, bool blocking);
    bool requestSoftwareUpdateScript(const char* context, const std::string& file);

    // Hook 16 (LLRP RDM preprocessor), also for tests.
    bool llrpRdmPreprocess(std::span<const uint8_t> request, RdmResponse& response);
    // The queued-message rules for a request that reached the root device over LLRP; false when no rule
    // is configured (the LLRP responder then answers it itself).
    bool queueOverLlrp(std::span<const uint8_t> request, RdmResponse& response);

    // The device's kept values as they are now (responder::applyDeviceValues reads them back). On the
    // ticking thread, or while the device does not run; takes devicesMutex.
    nlohmann::json deviceValues();

    // For the host, tools and tests.
    const ResponderConfig& config() const { return config_; }
    RdmControllerManager& rootController() { return rootController_; }
    RdmDeviceInfoManager& rootDevice() { return rootDevice_; }
    std::mutex& devicesMutex() { return devicesMutex_; }
    const std::vector<std::unique_ptr<SimulatedRdmDevice>>& fixtures() const { return fixtures_; }
    const SimulatedFixtureIndex& fixtureIndex() const { return fixtureIndex_; }
    ResponderFailureInjector& failureInjector() { return failureInjector_; }
    RdmWireTransmissionSimulator& wireTiming() { return wireTiming_; }
    RdmQueuedResponseSimulator& queuedResponses() { return queuedResponses_; }
    ResponderArtNetDeviceInfoManager* artNetInfoManager() { return artnetManager_.get(); }
    ArtNetNodeManager* artNetNode() { return node_.get(); }
    NX::LLRP::LlrpResponderManager* llrpResponder() { return llrp_.get(); }
    NXSocketManager& socketManager() { return *sockets_; }
    NXNetworkLinkInterface* selectedLink() const { return selectedLink_; }
    ScriptExecutor& scriptExecutor() { return *scriptExecutor_; }
    ExternalControllerMonitor& controllerMonitor() { return *controllerMonitor_; }
    ObservedDmxUniverseMonitor& universeMonitor() { return *universeMonitor_; }
    std::recursive_timed_mutex& deviceLock() { return deviceLock_; }
    bool isStandalone() const { return standalone_; }
    // The Sig-Net node (nothing when protocols.signet is off or before init). Use under the device's
    // serialisation (deviceLock for a stand-alone device).
    signet::NodeReceiver* signetReceiver();
    signet::NodeService* signetService();
    // The levels last received on the node's endpoint; nothing before any. Any thread.
    std::optional<std::vector<uint8_t>> lastSignetLevels() const;

private:
    uint64_t nowUs() const;
    // Asks for a pass as a request from another thread returns (the web UI's and the gateway's entries).
    struct TickAfterRequest {
        ResponderApp& app;
        ~TickAfterRequest() { app.requestTick(); }
    };
    // The first point of the tick-interval grid after `elapsedMs` at which a simulated sensor value
    // differs from its value at `elapsedMs` (device clock µs, `nowUs` being that time), looked for over
    // kSensorLookAheadMs; past that a pass looks again. Empty when no sensor ever changes. Under
    // devicesMutex_.
    std::optional<int64_t> nextSensorChangeUsLocked(int64_t nowUs, int64_t elapsedMs) const;
    // Whether a reboot or factory reset whose script counted as done is for the device to simulate.
    bool simulatesScript(const std::string& path) const;
    // The tick's end of a simulated reboot whose gap is over.
    void finishRebootWhenDue();
    void tickPass();
    // The end of init: the kept values the device was built with, which the passes compare with.
    void noteDeviceValuesBuilt();
    // The tick's end: tells the device-values hook when a kept value changed since the last pass.
    void reportDeviceValuesWhenChanged();
    // A digest of the kept values; devicesMutex held.
    uint64_t deviceValuesDigestLocked() const;
    void installRootDeviceHooks();
    void buildFixtures();
    void reportPortConflictsAtStart();
    E137_4::CommitResult commitUpload(uint8_t fileId, std::span<const uint8_t> data, uint16_t flags);
    const ResponderConfig::RdmFtcFileConfig* ftcFile(uint8_t fileId) const;
    void buildKaldorPages(IPv4 ip, IPv4 mask);
    std::optional<ks::webui::AuthResponse> kaldorFailureOverride(const std::string& page);
    std::optional<ks::webui::AuthResponse> handleKaldorListenerRequest(const ks::webui::AuthRequest& request);
    // What the gateway listener answers while the device reboots.
    static ks::webui::AuthResponse kaldorRebootingReply();
    ks::webui::AuthResponse failKaldorUpload(uint16_t status, const std::string& message, const std::string& peer);
    // Waits up to `duration` unless the gateway's waits are cancelled; false when cancelled.
    bool waitUnlessKaldorCancelled(std::chrono::milliseconds duration);
    bool kaldorWaitsCancelled() const { return kaldorCancel_.load(); }
    void cancelKaldorWaits(bool cancelled);
    void applyPendingAdvertisedConfig();
    struct SignetNode;
    struct SignetNodeDeleter {
        void operator()(SignetNode* node) const;
    };
    bool initSignet(std::ostream& out);
    void tickSignet();
    // When tickSignet next has work (venue µs): the node's own timers and a running RDM continuation.
    std::optional<int64_t> signetTickDueUs() const;
    void shutdownSignet();
    std::optional<std::vector<uint8_t>> answerSignetRdm(std::span<const uint8_t> request);
    // The root label a Sig-Net manager set, as the root RDM device's label (cut to 32 bytes).
    void applyRootLabelToRdm(const std::string& label);
    static void receiveSignetLevels(SignetNode* node, std::span<const uint8_t> levels);
    std::optional<ks::webui::AuthResponse> saveConfigFromWeb(const std::string& body);
    void applySavedConfig(const ResponderConfig& saved);
    ks::webui::AuthResponse artNetIdentityReply() const;

    ResponderConfig config_;
    std::unique_ptr<ScriptExecutor> scriptExecutor_;
    // Guards `uploadStatus_`; a leaf lock.
    mutable std::mutex uploadStatusMutex_;
    KaldorUploadStatus uploadStatus_;
    ResponderFailureInjector failureInjector_;
    std::unique_ptr<NXSystemTimeInterface> ownClock_;
    NXSystemTimeInterface* clock_ = nullptr;
    bool standalone_ = false;
    // The device lock: a stand-alone device's serialisation of the tick pass, every received datagram
    // (SimulationUdpSocket), the web UI's changes that the tick reads and the gateway listener's pages
    // and uploads; a hosted device is serialised by its host and takes it only for those changes.
    // Outermost of the device's locks: before devicesMutex_, then the command log's mutex. Recursive, so
    // an entry that takes it may be reached from code already holding it; a receive thread takes it by
    // short try-lock polls, so a closing socket never waits for it. Never held while the listener or the
    // web UI server starts or stops: their threads may be waiting for it.
    std::recursive_timed_mutex deviceLock_;
    std::unique_ptr<NXX86NetworkLinkManager> ownLinkManager_;
    NXX86NetworkLinkManager* linkManager_ = nullptr;
    NXNetworkLinkInterface* selectedLink_ = nullptr;
    std::unique_ptr<UdpSocketFactory> ownFactory_;
    UdpSocketFactory* factory_ = nullptr;
    uint32_t socketMode_ = 0;
    std::function<void()> tickHook_;
    std::function<std::optional<int64_t>()> tickHookDueUs_;
    std::function<void()> tickWake_;
    // The ticking thread's plan: when the last pass began (device µs), the sensors' next change, the
    // link address LLRP last followed.
    std::optional<int64_t> lastPassUs_;
    std::optional<int64_t> sensorDueUs_;
    std::pair<uint32_t, uint32_t> llrpFollowedLink_{0, 0};
    std::atomic<bool> tickRequested_{false};
    // The last plan was due at once; the pass it asked for was one such (so what it leaves due at once
    // could not go).
    bool plannedAtOnce_ = false;
    bool passForWorkAtOnce_ = false;
    std::function<void(const std::vector<uint16_t>&)> artNetPortsHook_;
    std::function<void(const nlohmann::json&)> deviceValuesHook_;
    std::optional<uint64_t> deviceValuesDigest_;  // ticking thread: the kept values last seen
    std::optional<int64_t> simulationEpochUs_;
    std::unique_ptr<SimulationUdpFactory> simulationFactory_;
    // The protocols' sockets, deaf while the device reboots.
    std::unique_ptr<GatedUdpFactory> gatedFactory_;
    std::unique_ptr<NXSocketManager> sockets_;
    RdmDeviceInfoManager rootDevice_;
    RdmControllerManager rootController_;
    RdmQueuedResponseSimulator queuedResponses_;
    RdmWireTransmissionSimulator wireTiming_;
    std::vector<std::unique_ptr<SimulatedRdmDevice>> fixtures_;
    SimulatedFixtureIndex fixtureIndex_;
    // Guards the fixtures and their index; taken after the device lock and before the command-log mutex.
    std::mutex devicesMutex_;
    std::unique_ptr<ExternalControllerMonitor> controllerMonitor_;
    std::unique_ptr<ObservedDmxUniverseMonitor> universeMonitor_;
    std::unique_ptr<ResponderArtNetDeviceInfoManager> artnetManager_;
    std::unique_ptr<ArtNetNodeManager> node_;
    std::unique_ptr<NX::LLRP::LlrpResponderManager> llrp_;
    std::unique_ptr<SignetNode, SignetNodeDeleter> signet_;
    std::unique_ptr<KaldorCompatibility> kaldorPages_;
    // Start and stop of the listener come from init, the run-time switch and shutdown.
    mutable std::mutex kaldorServerMutex_;
    std::unique_ptr<WebServer> kaldorServer_;
    std::atomic<bool> kaldorCancel_{false};
    // Only the gateway listener's waits on `kaldorWaitCondition_`; guards no data.
    std::mutex kaldorWaitMutex_;
    std::condition_variable kaldorWaitCondition_;
    // A hosted device's address change from a gateway form, applied on its next tick pass.
    std::mutex pendingAdvertisedMutex_;
    std::optional<std::pair<IPv4, IPv4>> pendingAdvertised_;
    std::map<std::size_t, uint16_t> pendingPortUniverses_;  // by port position; under pendingAdvertisedMutex_
    // The fixtures' UIDs as the configuration file writes them (before the UID mode resolves them), in
    // pairing order.
    std::vector<RdmUid> writtenFixtureUids_;
    ResponderRuntimeState runtimeState_;
    RuntimeApiHandler runtimeApi_;
    // Writers of the configuration file (configuration save, a fixture's disabled PIDs) one at a time.
    std::mutex configFileMutex_;
    // Guards `webUiServer_` (start, stop and the port); a leaf lock, let go before the server is stopped.
    mutable std::mutex webUiServerMutex_;
    std::unique_ptr<WebServer> webUiServer_;
    int64_t simulationStartUs_ = 0;
    std::vector<uint16_t> startupConflicts_;
    // The device clock's monotonic µs at which a simulated reboot ends; 0: none.
    std::atomic<int64_t> rebootEndsUs_{0};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> shutDown_{false};
    // Only the run loop's waits on `runCondition_` (stop and resume wake it); the flags above are atomics.
    std::mutex runMutex_;
    std::condition_variable runCondition_;
};
