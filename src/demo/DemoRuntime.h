#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "demo/DemoClock.h"
#include "demo/NetworkFabric.h"
#include "foundation/AcnCid.h"
#include "foundation/IPv4.h"

class NXController;
class NXSystemTimeInterface;
class NetworkController;
class NXX86NetworkLinkManager;
class ResponderApp;

namespace demo {
class DemoNetworkLink;
class DemoNetworkLinkManager;
class DemoUdpSocket;
class DemoUdpSocketFactory;
}  // namespace demo

namespace ks::demo {

class DemoDeviceValueStore;
class DmxFrameTable;

// The simulated venue of the demo server: the fabric, the venue clock, one link for the server, one
// simulated device per scene device (each on its own thread) and the scene's DMX generators. The server
// core gets the link manager and a controller on the venue's network and runs unchanged.
//
// Threads: the owner's thread constructs, creates the link manager and the controller and shuts down;
// the tick thread calls waitWhilePaused and pumpNetwork; request threads pause, resume, reset, read the
// state and look up devices; one thread per device; one reset thread at a time. Any thread but the
// reset thread shuts down: once a shutdown began no reset starts, a running one ends at its next step and
// no device starts; every call returns once the reset thread has ended and the fleet is stopped.
// Lock order: the state mutex, then the fleet lock. Neither is held while devices are created, started,
// joined or freed, nor the state mutex while the reset thread is joined (it takes it). The fleet lock is
// taken exclusively only to swap the fleet lists in and out.
class DemoRuntime {
public:
    enum class State : int { starting = 0, running = 1, paused = 2, resetting = 3, failed = 4 };
    static const char* stateName(State state);

    struct DmxGenerator {
        nlohmann::json* spec = nullptr;  // owned copy of the scene's generator object
        // Its waveform's frames, shared by the generators of the same waveform (the venue's copies).
        std::shared_ptr<const DmxFrameTable> frames;
        std::string protocol;
        ::demo::DemoNetworkLink* link = nullptr;
        std::unique_ptr<::demo::DemoUdpSocketFactory> udpFactory;
        ::demo::DemoUdpSocket* socket = nullptr;
        uint8_t sequence = 0;
        std::array<uint8_t, 16> cid{};
        // Venue time of its last universe discovery (sACN) or announcement (Sig-Net) packet, -1: none yet.
        int64_t lastDiscoveryUs = -1;

        DmxGenerator();
        DmxGenerator(DmxGenerator&&) noexcept;
        DmxGenerator& operator=(DmxGenerator&&) noexcept;
        ~DmxGenerator();
    };

    // Throws std::runtime_error / the JSON library's errors for a scene it cannot build.
    DemoRuntime(nlohmann::json scene, std::filesystem::path stateDirectory);
    // Tests: the venue clock and the fabric run on `steady` (deliveries and venue time).
    DemoRuntime(nlohmann::json scene, std::filesystem::path stateDirectory, const ::demo::SteadyTimeSource& steady,
                int64_t wallBaseMicroseconds);
    ~DemoRuntime();
    DemoRuntime(const DemoRuntime&) = delete;
    DemoRuntime& operator=(const DemoRuntime&) = delete;

    // First call: the manager holding only the server's link. Later calls throw.
    std::unique_ptr<NXX86NetworkLinkManager> createLinkManager();
    // Starts the fleet when none runs, then a controller on the server's link and the venue clock.
    std::unique_ptr<NXController> createController(const AcnCid& llrpCid);

    void startFleet();
    void stopFleet();
    // Tick thread: the servers' sockets pumped, then one frame of every DMX generator at most every 50 ms of
    // venue time (ArtDmx broadcast, sACN multicast, Sig-Net open-mode levels to the universe's level group);
    // each sACN and Sig-Net generator also announces its universe every 10 s of venue time, as a standard
    // source does (E1.31 universe discovery, the Sig-Net universe announcement).
    void pumpNetwork();
    // Tick thread, beside pumpNetwork: ends the start's discovery window, or a reset's, as soon as the
    // server has found every device the venue brings online (and every RDM fixture behind them), and asks
    // for the first read of the online gateways' settings. The venue knows what it holds, so waiting out
    // the rest of the window would only keep the alerts' discovery grace open (the offline device shows
    // as unknown, not offline) and leave the gateways' names unread until a client opens them. A window a
    // client opens later runs its full length.
    void finishDiscoveryWhenComplete();
    // Tick thread, after a pass: the earliest venue time (monotonic µs of the venue clock) at which
    // pumpNetwork or finishDiscoveryWhenComplete has work: a datagram queued for the server's sockets
    // comes due, the generators' next frames, the next completeness check of an open discovery window.
    // Empty when none is planned. A datagram queued for the server from another thread wakes the tick
    // thread (ks::tickwake::request), so the tick need not look for one on a timer.
    std::optional<int64_t> nextPumpDueUs() const;
    void waitWhilePaused();
    void pause();
    void resume();
    bool beginReset();
    nlohmann::json stateJson() const;
    void shutdown();

    // Runs fn with the device at `host` (bare dotted address, no port) or null, under the fleet lock.
    void withResponderForHost(const std::string& host, const std::function<void(ResponderApp*)>& fn) const;

    static uint32_t parseIp(const std::string& text);

    // Whether a shutdown has begun: a reset hook asks it to end a long step early (by throwing).
    bool stopRequested() const { return stopping_.load(); }

    // Set by the demo main: the re-seed, run by a reset once the fleet has stopped.
    void setResetHook(std::function<void()> hook);
    // Tests: called as a reset reaches each of its steps, on the reset thread with no lock of the runtime
    // held, and as a fleet start has built each device, on its thread under the fleet-change mutex. None
    // is set unless a test sets it.
    enum class ResetStep { begun, resetHook, rediscovery, fleetStart, deviceBuilt };
    void setResetStepHook(std::function<void(ResetStep)> hook);
    void setSimulationEpoch(std::optional<int64_t> epochUs);
    // Drops the values users set on the devices (kept across restarts): the next fleet start is the
    // scene's. The demo main calls it when the seed wrote the demo data anew, whose activity they were.
    void forgetDeviceValues();
    void setSeeded(bool seeded);
    // The server's network controller, which a reset makes rediscover the venue; cleared by shutdown.
    void setNetworkController(std::weak_ptr<NetworkController> controller);

    State state() const;
    bool paused() const { return paused_.load(); }
    ::demo::DemoClock& clock() { return *clock_; }
    ::demo::NetworkFabric& fabric() { return *fabric_; }
    const nlohmann::json& scene() const { return *scene_; }
    const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
    ::demo::DemoNetworkLink* serverLink() const { return serverLink_; }
    ::demo::DemoUdpSocketFactory& serverUdpFactory() { return *serverUdpFactory_; }
    const std::vector<::demo::DemoNetworkLink*>& deviceLinks() const { return deviceLinks_; }
    const std::vector<DmxGenerator>& dmxGenerators() const { return dmxGenerators_; }
    size_t runningDeviceCount() const;
    // The device link of scene device `id` (null when none): tests take links on- and offline with it.
    ::demo::DemoNetworkLink* deviceLink(const std::string& id) const;

private:
    void build();
    // Step of build(): the scene's generators, their links (after the device links) and sockets.
    void buildDmxGenerators(IPv4 mask);
    void resetWorker();
    // Calls the step hook (if any); true when a shutdown has begun, before or during it.
    bool stopAt(ResetStep step);
    void setPausedEverywhere(bool paused);
    void setStateUnlessBusy(State next);
    std::shared_ptr<NetworkController> currentNetworkController() const;

    std::unique_ptr<nlohmann::json> scene_;
    std::filesystem::path stateDirectory_;
    // The values users set on the devices, kept across a restart; outlives the devices that report to it.
    std::unique_ptr<DemoDeviceValueStore> deviceValues_;
    // Guards state_, failureMessage_, seeded_, pausedBeforeReset_, the hooks, simulationEpoch_,
    // networkController_ and the reset threads; held to raise stopping_. Taken before the fleet lock, never
    // after it; never held while a device is built, started, joined or freed, while a reset thread is joined,
    // across a hook's call or a send (pumpNetwork copies the epoch out).
    mutable std::mutex stateMutex_;
    State state_ = State::starting;
    std::string failureMessage_;
    bool seeded_ = false;
    bool pausedBeforeReset_ = false;  // the pause state a running reset ends in: as it began, or as last asked since
    std::unique_ptr<::demo::DemoClock> clock_;
    std::unique_ptr<::demo::NetworkFabric> fabric_;
    std::unique_ptr<::demo::DemoNetworkLinkManager> linkManager_;
    ::demo::DemoNetworkLinkManager* linkManagerView_ = nullptr;
    ::demo::DemoNetworkLink* serverLink_ = nullptr;
    std::vector<std::unique_ptr<::demo::DemoNetworkLink>> ownedLinks_;
    std::unique_ptr<::demo::DemoUdpSocketFactory> serverUdpFactory_;
    std::vector<::demo::DemoNetworkLink*> deviceLinks_;
    // Scene device index by id and by address (as the scene writes it), built with the venue, read only.
    std::unordered_map<std::string, size_t> deviceIndexById_;
    std::unordered_map<std::string, size_t> deviceIndexByHost_;
    // The fleet lock: guards deviceUdpFactories_, responders_ and responderTickers_. Shared for readers
    // (stateJson, pause/resume, withResponderForHost, whose caller holds the router mutex before it);
    // exclusive only to swap the lists in and out, so devices are built, started and freed outside it.
    // Taken after the state mutex; a device's own locks come after it.
    mutable std::shared_mutex fleetMutex_;
    std::vector<std::unique_ptr<::demo::DemoUdpSocketFactory>> deviceUdpFactories_;
    std::vector<std::unique_ptr<ResponderApp>> responders_;
    // A few threads tick the fleet, each a slice of its devices; stop() joins one after its devices
    // have shut down. A thread sleeps until the first device's next pass has work (ResponderApp::
    // nextTickDueUs) or a device is woken: a datagram queued for it, work given to it from another
    // thread, a resume.
    struct DeviceTicker {
        struct Device {
            ResponderApp* app = nullptr;
        };
        // What wakes the thread; shared with the fabric's delivery watches and the devices' wakes, which
        // may still run while the thread ends.
        struct Wakeup {
            std::mutex mutex;  // guards the three below; a leaf lock, never held across a device's pass
            std::condition_variable condition;
            bool stopping = false;
            bool woken = false;
            std::vector<uint8_t> asked;  // per device: a pass at once

            void wake(size_t device);
            void wakeAll();
        };
        std::vector<Device> devices;
        const NXSystemTimeInterface* clock = nullptr;  // the devices' clock (venue time)
        std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
        std::thread thread;

        void run();
        void wake();
        void stop();
        ~DeviceTicker();
    };
    std::vector<std::unique_ptr<DeviceTicker>> responderTickers_;
    // One startFleet/stopFleet at a time; taken before the fleet lock and held while devices are built
    // (the deviceBuilt step hook runs under it).
    std::mutex fleetChangeMutex_;
    // Tick thread only (pumpNetwork, nextPumpDueUs): no lock.
    std::vector<DmxGenerator> dmxGenerators_;
    uint64_t lastPumpUs_ = 0;
    // Under the state mutex: the reset thread, and the one before it until the new one joins it. The
    // state mutex is also held to raise stopping_ (read without it where a stale false is harmless).
    std::thread resetThread_;
    std::thread endedResetThread_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopping_{false};
    // One shutdown at a time (later and concurrent calls wait for the first); taken before the state mutex,
    // never by the reset thread.
    std::mutex shutdownMutex_;
    std::function<void()> resetHook_;
    std::function<void(ResetStep)> resetStepHook_;
    std::optional<int64_t> simulationEpoch_;
    std::weak_ptr<NetworkController> networkController_;
    // Set by createController (before the tick thread starts); used on the tick thread only, which ends
    // before the controller goes.
    std::atomic<NXController*> controller_{nullptr};
    // Per scene device: the RDM UIDs discovery must find (the device's own, then its ports' fixtures) and
    // the address of a Kaldor gateway (empty for other devices). Built with the venue, read only.
    std::vector<std::vector<uint64_t>> venueUids_;
    std::vector<std::string> gatewayHosts_;
    // Raised at the start and by a reset (which counts its windows), lowered once the tick thread has
    // seen that window end.
    std::atomic<bool> endWindowWhenComplete_{true};
    std::atomic<uint64_t> resetWindows_{0};
    // Tick thread only: the last completeness check, the reset windows counted then, and when the open
    // window was first seen (venue µs).
    int64_t lastDiscoveryCheckUs_ = 0;
    uint64_t resetWindowsSeen_ = 0;
    std::optional<int64_t> windowSeenSinceUs_;
};

}  // namespace ks::demo
