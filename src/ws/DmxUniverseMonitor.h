#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/NXControllerUniverseTaps.h"
#include "dmx/UniverseAddress.h"
#include "dmx/UniverseOwner.h"

class INetworkLiveProvider;
class IUniverseHistoryRepository;
class NXController;
struct UniverseSample;

namespace ks::ws {
class IWsSubscriptionStore;
class IWsBroadcaster;
} // namespace ks::ws

// The live DMX viewer. A client subscribes to "network/dmx-universe/<protocol>/<universe>"; the monitor
// attaches a tap to that universe in the controller's graph (one entry and one tap per universe, however
// its number is written: each subscriber gets the events under the topic it wrote), keeps the last frame and its packet
// statistics, and sends the frame to the topic's subscribers at most once per pass (every 100 ms), never
// sooner than 50 ms after the previous one, and only when something changed; a session that subscribes to
// a universe already monitored is sent the frame as it stands in the next pass. "network/dmx-overview"
// receives once per second every universe the server knows of (device output ports, the wire, monitored
// topics). While a universe is monitored, each slot value that stays unchanged for `historyStableMs` is
// recorded once in the universe history of the open rig, unless it is the value the slot was last
// recorded with.
//
// Bounds: at most `maxUniverses` universes and `maxUniversesPerSession` per client session; and where the
// controller taps only so many universes of a protocol at once (`monitorCapacity`: 7 Art-Net, 16 sACN,
// 16 Sig-Net levels and preview together), one client session holds at most half of them, rounded up
// (`shareOf`), so that one client watching every universe leaves room for the others. A client session is
// every WebSocket of one client (`WsSession::client`, its host): a second connection adds no share. A
// universe that another client monitors already costs nothing more. Each refusal answers "CAPACITY_LIMIT" with a
// message that names the bound; an entry leaves with its last subscriber (the next pass).
//
// Threads:
// - the monitor thread runs the passes (publishing, detaching, the overview, history writes);
// - the web I/O thread subscribes (`ensureMonitoringForSubscription`) and builds first overviews;
// - the controller's delivery thread feeds frames and timeouts through the taps, under the tick lock;
// - the runtime's build/teardown thread constructs, starts, stops and destroys.
//
// Locks: the lock rules sit on the mutex members below; the order is the controller's tick lock, then the
// entries mutex (frame intake), and nothing is called out of the monitor while the entries mutex is held
// but the scope predicate, the subscription store and `onMonitoringStarted`. A subscription reserves its
// entry under the mutex (the reservation counts for both limits), releases it, connects, retakes it and
// marks the entry attached, or removes it ("ATTACH_FAILED"). A reservation that `stop` took out meanwhile
// is disconnected at once. Passes leave reservations alone. `stop` returns only once no subscription is
// between its reservation and its last (dis)connect: the runtime frees the controller right after it.
//
// History samples are made on the delivery thread but only queued there (with the rig id read when they
// are made); the monitor thread writes them after releasing the mutex, the batches of one rig in one
// `insertMany` per pass (a refused one again batch by batch), and `stop` writes what is left. A full
// queue drops its oldest batches, with one warning per episode and a count (`droppedHistorySamples`).
//
// Waiting: while a universe is monitored or the overview has subscribers, the monitor thread runs a pass
// every `loopIntervalMs`. With nothing watched it waits, without a time-out, for a subscription
// (`ensureMonitoringForSubscription`, `notifyOverviewSubscribed`), a scope change or `stop`.
//
// Time: empty `steadyNow`/`wallNow` read the process time source. The waits between passes are real-time
// condition-variable waits.
class DmxUniverseMonitor {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;
    using ScopePredicate = std::function<bool(int)>;

    static constexpr const char* kUniversePrefix = "network/dmx-universe/";
    static constexpr const char* kOverviewTopic = "network/dmx-overview";
    // The most universes of one protocol one session may hold when the controller taps `capacity` of
    // them at once.
    static constexpr size_t shareOf(size_t capacity) { return (capacity + 1) / 2; }
    // Most queued history samples; beyond, the oldest batches are dropped.
    static constexpr size_t kMaxQueuedHistorySamples = 64 * 512;

    struct Config {
        int64_t universeIntervalMs = 50;
        int64_t loopIntervalMs = 100;
        int64_t overviewIntervalMs = 1000;
        std::function<SteadyTime()> steadyNow;
        std::function<WallTime()> wallNow;
        std::function<void(const std::string&)> onMonitoringStarted;
        ScopePredicate isUniverseInScope;
        std::function<ScopePredicate()> scopeFilterFactory;
        uint64_t maxUniverses = 1024;
        uint64_t maxUniversesPerSession = 64;
        IUniverseHistoryRepository* historySink = nullptr;
        int64_t historyStableMs = 10000;
    };

    struct ParsedSubscription {
        std::string topic;
        std::string protocol;
        UniverseAddress address;
    };

    struct SubscriptionResult {
        bool ok = false;
        std::string code;
        std::string message;
    };

    struct EntrySnapshot {
        std::string topic;
        std::string protocol;
        uint16_t universeId = 0;
        uint16_t length = 0;
        bool stale = true;
        std::array<uint8_t, 512> slots{};
        uint64_t packetCount = 0;
        uint64_t intervalCount = 0;
        uint64_t receivedAtMs = 0;
        double minIntervalMs = 0;
        double maxIntervalMs = 0;
        double meanIntervalMs = 0;
        double framerate = 0;
        uint64_t recentIntervalCount = 0;
    };

private:
    struct Entry;
    struct Served;
    // A list of session ids shared by the events that go out to it; never changed once made.
    using SessionList = std::shared_ptr<const std::vector<std::string>>;

public:
    // Part of its entry: frames and time-outs go straight to it, without looking the universe up.
    class UniverseTap final : public UniverseGraphNode {
    public:
        UniverseTap(DmxUniverseMonitor& monitor, Entry& entry) : monitor_(monitor), entry_(entry) {}
        void handleChangedData(const DataChangeInfo* info) override;
        void handleTimeout(const UniverseOwner* owner) override;

    private:
        DmxUniverseMonitor& monitor_;
        Entry& entry_;
    };

    DmxUniverseMonitor(INetworkLiveProvider& liveProvider, IUniverseTapController& controller,
                       ks::ws::IWsSubscriptionStore& store, ks::ws::IWsBroadcaster& broadcaster);
    DmxUniverseMonitor(INetworkLiveProvider& liveProvider, IUniverseTapController& controller,
                       ks::ws::IWsSubscriptionStore& store, ks::ws::IWsBroadcaster& broadcaster, Config config);
    // Over the production controller (the monitor holds the adapter).
    DmxUniverseMonitor(INetworkLiveProvider& liveProvider, NXController& controller, ks::ws::IWsSubscriptionStore& store,
                       ks::ws::IWsBroadcaster& broadcaster, Config config);
    ~DmxUniverseMonitor();
    DmxUniverseMonitor(const DmxUniverseMonitor&) = delete;
    DmxUniverseMonitor& operator=(const DmxUniverseMonitor&) = delete;

    void start();
    // Stops the thread, marks the monitor stopped for good, detaches every entry, waits for the connects
    // of subscriptions in flight (each detaches its own tap) and writes the queued history. Safe to call
    // more than once. Never call it from inside the tap controller (a connect in flight would wait for it).
    void stop();

    // True once stop() has begun taking the entries: every later subscription answers "runtime_inactive".
    bool stopped() const { return stopped_.load(); }
    bool isDmxUniverseOp(const std::string& topic) const;
    bool isDmxOverviewOp(const std::string& topic) const;
    std::optional<ParsedSubscription> parseSubscription(const std::string& topic) const;
    std::optional<uint16_t> logicalUniverseForSubscription(const std::string& topic) const;

    // `client` is the client the WebSocket session belongs to: the bounds count what all of that client's
    // sessions hold. The forms without it take the session as a client of its own.
    SubscriptionResult ensureMonitoringForSubscription(const std::string& topic, const std::string& sessionId,
                                                       const std::string& client);
    SubscriptionResult ensureMonitoringForSubscription(const std::string& topic, const std::string& sessionId);
    SubscriptionResult ensureMonitoringForSubscription(const std::string& topic, std::string& message,
                                                       const std::string& sessionId);
    // The session's connection closed: its client is forgotten (its subscriptions left the store).
    void forgetSession(const std::string& sessionId);
    bool hasMonitoringForSubscription(const std::string& topic) const;

    bool handleUniverseData(const std::string& topic, const DataChangeInfo* info);
    bool recordUniverseDataForSubscription(const std::string& topic, UniverseView view);
    bool handleUniverseTimeout(const std::string& topic);
    bool markUniverseStaleForSubscription(const std::string& topic);

    std::optional<std::string> buildUniverseEnvelopeForSubscription(const std::string& topic) const;
    static std::string buildEnvelope(const EntrySnapshot& snapshot);
    std::string buildOverviewEnvelope() const;
    std::string buildOverviewEnvelope(SteadyTime now) const;

    void notifyAuthorizationChanged();
    // A session subscribed to the overview: a monitor waiting with nothing watched runs its passes again.
    void notifyOverviewSubscribed();

    // One pass of the monitor thread, run on the caller's thread (tools and tests drive the monitor with
    // it instead of `start`).
    void runPass();
    // History samples dropped because the queue was full.
    uint64_t droppedHistorySamples() const;
    // Runs of eight slots the history intake has walked so far (what the frames cost it).
    uint64_t historyRunsWalked() const;

private:
    struct HistoryBatch {
        std::string rigId;
        std::vector<UniverseSample> samples;
    };
    struct PassState {
        bool overviewBuilt = false;
        SteadyTime lastOverviewAt{};
        std::string lastOverviewText;
        // The store-wide subscriptions mark the last pass began with: while it stays, the topics' own marks
        // are not looked up again.
        bool storeMarkRead = false;
        uint64_t storeMark = 0;
        // Each pass's working lists, empty between passes: kept here so that their room stays.
        // Each text is encoded once and shared by every connection it goes to.
        std::vector<std::pair<SessionList, std::shared_ptr<const std::string>>> queued;
        std::vector<std::pair<SessionList, EntrySnapshot>> due;
        std::deque<HistoryBatch> history; // the queue's batches taken by the pass; written, then emptied
    };

    // What the overview shows of a monitored universe.
    struct MonitoredUniverse {
        std::string protocol;
        uint16_t universe = 0;
        bool stale = true;
        uint16_t length = 0;
    };
    // Every universe entry, under the entries mutex.
    std::vector<MonitoredUniverse> monitoredUniverses() const;

    SubscriptionResult ensureLocked(const std::string& topic, const std::string& sessionId);
    // The entry key of a universe topic in any spelling; the text itself when it is no universe topic.
    std::string keyOf(const std::string& topic) const;
    bool ingest(const std::string& topic, const uint8_t* data, size_t count);
    bool markStale(const std::string& topic);
    // Under the entries mutex; false for an entry no longer listed.
    bool ingestLocked(Entry& entry, const uint8_t* data, size_t count);
    // Under the entries mutex: takes the frame's levels into the entry, finds the slot values held for
    // `historyStableMs` since they changed and queues them. True when a level changed.
    bool takeLevelsWithHistoryLocked(Entry& entry, const uint8_t* data, size_t length, SteadyTime now, int64_t wallUs,
                                     bool firstFrame);
    bool markStaleLocked(Entry& entry);
    SteadyTime steadyNow() const;
    WallTime wallNow() const;
    void runLoop();
    // True while a universe entry exists or the overview has subscribers: the passes have work.
    bool watching();
    // Wakes a monitor thread that waits with nothing watched; a thread pacing its passes keeps its pace.
    void notifyWork();
    void writeHistory(std::deque<HistoryBatch>& batches);
    // The entry's state as an event under `topic` (the spelling its subscribers wrote).
    static EntrySnapshot snapshotOf(const Entry& entry, const std::string& topic, SteadyTime now, bool prune);

    INetworkLiveProvider& liveProvider_;
    std::unique_ptr<IUniverseTapController> ownedController_;
    IUniverseTapController& controller_;
    ks::ws::IWsSubscriptionStore& store_;
    ks::ws::IWsBroadcaster& broadcaster_;
    Config config_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    // Serialises start and stop; taken before every other lock of the monitor, never by a pass or a tap.
    std::mutex controlMutex_;
    std::thread thread_;
    // Guards the wake counters only; a leaf: never taken while the entries mutex is held.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    uint64_t wakeCounter_ = 0; // a pass now: stop, scope changes
    uint64_t workCounter_ = 0; // something to watch: ends the untimed wait only

    // Guards `entries_` (and every entry's state), the history queue and `connectsInFlight_`. Taken by the
    // delivery thread under the controller's tick lock, so never held across `connectUniverseOutput` or
    // `disconnectUniverseOutput` (they take the tick lock), a send, the live provider, the observed
    // registry or a history write.
    mutable std::mutex entriesMutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_; // by universe topic without leading zeros
    std::deque<HistoryBatch> historyQueue_; // entries mutex
    size_t historyQueuedSamples_ = 0;       // entries mutex
    bool historyDropWarned_ = false;        // entries mutex
    int connectsInFlight_ = 0;              // entries mutex: reservations still connecting or detaching
    // Entries mutex: the client of each open session that subscribed as part of another client (one per
    // open WebSocket at most; a session leaves with `forgetSession`). A session not listed is its own.
    std::map<std::string, std::string> clientOfSession_;
    std::condition_variable connectsDone_;  // with the entries mutex
    std::atomic<uint64_t> historyDropped_{0};
    uint64_t historyRunsWalked_ = 0;  // under the entries mutex

    // One pass at a time (the thread or runPass); guards `pass_`. Taken before the entries mutex and
    // held across the pass's sends and history writes (nothing that sends or writes takes it).
    std::mutex passMutex_;
    PassState pass_;
};
