// The live DMX viewer's subscription life cycle (reserve, connect, attach; stop), its pass (publishing,
// detaching, history writes) and its thread. Topics, intake, slot history, the event text and the overview
// have files of their own (DmxUniverseMonitorInternal.h names them).
#include "ws/DmxUniverseMonitorInternal.h"

#include "controller/NXControllerUniverseTaps.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/ThreadSignalStack.h"
#include "web/WebSocket.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <pthread.h>

#include <algorithm>

using dmx_monitor::kRecentWindow;

namespace {

constexpr const char* kCapacityCode = "CAPACITY_LIMIT";
constexpr const char* kCapacityMessage = "DMX universe monitor subscription limit reached";
constexpr const char* kForbiddenMessage = "This universe is outside the universes this Rig was opened on";
constexpr const char* kInactiveMessage = "Open a Rig before using this feature.";

DmxUniverseMonitor::SubscriptionResult refusal(const char* code, const char* message) {
    return {false, code, message};
}

DmxUniverseMonitor::SubscriptionResult inactive() { return refusal("runtime_inactive", kInactiveMessage); }

// The protocol's name in the monitor's messages.
std::string protocolName(uint8_t kind) {
    switch (kind) {
        case UniverseAddress::kKindArtNet: return "Art-Net";
        case UniverseAddress::kKindSacn: return "sACN";
        case UniverseAddress::kKindSignet: return "Sig-Net";
        default: return "DMX";
    }
}

} // namespace

DmxUniverseMonitor::DmxUniverseMonitor(INetworkLiveProvider& liveProvider, IUniverseTapController& controller,
                                       ks::ws::IWsSubscriptionStore& store, ks::ws::IWsBroadcaster& broadcaster)
    : DmxUniverseMonitor(liveProvider, controller, store, broadcaster, Config{}) {}

DmxUniverseMonitor::DmxUniverseMonitor(INetworkLiveProvider& liveProvider, IUniverseTapController& controller,
                                       ks::ws::IWsSubscriptionStore& store, ks::ws::IWsBroadcaster& broadcaster, Config config)
    : liveProvider_(liveProvider), controller_(controller), store_(store), broadcaster_(broadcaster),
      config_(std::move(config)) {}

DmxUniverseMonitor::DmxUniverseMonitor(INetworkLiveProvider& liveProvider, NXController& controller,
                                       ks::ws::IWsSubscriptionStore& store, ks::ws::IWsBroadcaster& broadcaster, Config config)
    : liveProvider_(liveProvider), ownedController_(std::make_unique<NXControllerUniverseTaps>(controller)),
      controller_(*ownedController_), store_(store), broadcaster_(broadcaster), config_(std::move(config)) {}

DmxUniverseMonitor::~DmxUniverseMonitor() {
    // At most 1,024 entries exist; each stays within 6 KiB (the interval queue holds 2 s of frames besides).
    static_assert(sizeof(Entry) <= 6 * 1024);
    stop();
}

DmxUniverseMonitor::SteadyTime DmxUniverseMonitor::steadyNow() const {
    if (config_.steadyNow) return config_.steadyNow();
    return SteadyTime(NXSystemTimeInterface::current().getMonotonicTime());
}

DmxUniverseMonitor::WallTime DmxUniverseMonitor::wallNow() const {
    if (config_.wallNow) return config_.wallNow();
    return WallTime(std::chrono::microseconds(NXSystemTimeInterface::current().getCurrentTimeInMicroseconds()));
}

void DmxUniverseMonitor::start() {
    std::lock_guard control(controlMutex_);
    if (running_.load() || stopped_.load()) return;
    running_ = true;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "dmx-monitor");
        ThreadSignalStack signalStack;
        runLoop();
    });
}

void DmxUniverseMonitor::stop() {
    std::lock_guard control(controlMutex_);
    running_ = false;
    {
        std::lock_guard lock(wakeMutex_);
        ++wakeCounter_;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();

    std::map<std::string, std::shared_ptr<Entry>> taken;
    std::deque<HistoryBatch> history;
    {
        std::lock_guard lock(entriesMutex_);
        stopped_ = true;
        taken.swap(entries_);
        for (auto& [topic, entry] : taken) entry->listed = false;
        history.swap(historyQueue_);
        historyQueuedSamples_ = 0;
    }
    for (auto& [topic, entry] : taken) {
        // A reservation still connecting is disconnected by its subscriber when the connect returns.
        if (entry->attached) controller_.disconnectUniverseOutput(entry->address, &entry->tap);
    }
    taken.clear();
    {
        // The controller goes with the runtime once this returns: no subscriber may still be inside it.
        std::unique_lock lock(entriesMutex_);
        connectsDone_.wait(lock, [this] { return connectsInFlight_ == 0; });
    }
    writeHistory(history);
}

DmxUniverseMonitor::SubscriptionResult DmxUniverseMonitor::ensureMonitoringForSubscription(
    const std::string& topic, std::string& message, const std::string& sessionId) {
    SubscriptionResult result = ensureMonitoringForSubscription(topic, sessionId);
    message = result.message;
    return result;
}

DmxUniverseMonitor::SubscriptionResult DmxUniverseMonitor::ensureMonitoringForSubscription(
    const std::string& topic, const std::string& sessionId) {
    return ensureMonitoringForSubscription(topic, sessionId, sessionId);
}

void DmxUniverseMonitor::forgetSession(const std::string& sessionId) {
    std::lock_guard lock(entriesMutex_);
    clientOfSession_.erase(sessionId);
}

DmxUniverseMonitor::SubscriptionResult DmxUniverseMonitor::ensureMonitoringForSubscription(
    const std::string& topic, const std::string& sessionId, const std::string& client) {
    if (stopped_.load()) return inactive();
    const auto parsed = parseSubscription(topic);
    if (!parsed) return refusal("BAD_SUBSCRIPTION", "Invalid DMX universe subscription");
    if (config_.isUniverseInScope && !config_.isUniverseInScope(int(parsed->address.universe())))
        return refusal("FORBIDDEN", kForbiddenMessage);
    const std::string key = dmx_monitor::entryKey(*parsed);

    // Reserve under the entries mutex (the reservation counts for both limits).
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(entriesMutex_);
        if (stopped_.load()) return inactive();
        const auto found = entries_.find(key);
        const bool exists = found != entries_.end();
        // A topic that is new to its universe's entry is listed there: its subscribers get events under it.
        const auto accept = [&] {
            found->second->spellings.try_emplace(topic);
            return SubscriptionResult{true, {}, {}};
        };
        if (!sessionId.empty()) {
            if (client.empty() || client == sessionId) clientOfSession_.erase(sessionId);
            else clientOfSession_.insert_or_assign(sessionId, client);
        }
        const std::string& holder = client.empty() ? sessionId : client;
        const auto clientOf = [&](const std::string& session) -> const std::string& {
            const auto found = clientOfSession_.find(session);
            return found == clientOfSession_.end() ? session : found->second;
        };
        // The controller's inputs of this universe's kind: entries of that kind in use (reservations
        // too), and those this client holds through any of its sessions.
        const uint8_t kind = parsed->address.kind();
        const size_t capacity = controller_.monitorCapacity(kind);
        size_t kindInUse = 0, kindHeld = 0;
        if (!sessionId.empty() && (config_.maxUniversesPerSession != 0 || capacity != 0)) {
            uint64_t held = 0;
            const auto holds = [&](const std::string& spelling) {
                const auto subscribers = store_.snapshotSubscribers(spelling);
                return std::any_of(subscribers.begin(), subscribers.end(), [&](const std::string& subscriber) {
                    return subscriber == sessionId || clientOf(subscriber) == holder;
                });
            };
            for (const auto& [otherKey, value] : entries_) {
                // The topic being subscribed counts for its universe even before it is listed there.
                bool holding = otherKey == key && holds(topic);
                for (auto spelling = value->spellings.begin(); !holding && spelling != value->spellings.end(); ++spelling)
                    holding = holds(spelling->first);
                if (holding) ++held;
                if (value->address.kind() != kind) continue;
                ++kindInUse;
                if (holding && otherKey != key) ++kindHeld;
            }
            if (config_.maxUniversesPerSession != 0) {
                if (exists) {
                    if (held <= config_.maxUniversesPerSession) return accept();
                    return refusal(kCapacityCode, kCapacityMessage);
                }
                if (held >= config_.maxUniversesPerSession) return refusal(kCapacityCode, kCapacityMessage);
            }
        } else {
            for (const auto& [otherKey, value] : entries_) kindInUse += value->address.kind() == kind;
        }
        if (exists) return accept();
        if (entries_.size() >= config_.maxUniverses) return refusal(kCapacityCode, kCapacityMessage);
        if (capacity != 0) {
            const std::string protocol = protocolName(kind);
            if (!sessionId.empty() && kindHeld >= shareOf(capacity))
                return {false, kCapacityCode,
                        "A client may monitor at most " + std::to_string(shareOf(capacity)) + " " + protocol +
                            " universes at a time"};
            if (kindInUse >= capacity)
                return {false, kCapacityCode,
                        "All " + std::to_string(capacity) + " " + protocol + " monitor inputs are in use"};
        }
        entry = std::make_shared<Entry>(*this, *parsed, key);
        entries_.emplace(key, entry);
        if (config_.onMonitoringStarted) config_.onMonitoringStarted(topic);
        ++connectsInFlight_;
    }
    // Counted until the last call into the controller below has returned, whichever way this ends.
    struct InFlight {
        DmxUniverseMonitor& monitor;
        // Notifies under the mutex: a stop that sees the count drop may destroy the monitor at once.
        ~InFlight() {
            std::lock_guard lock(monitor.entriesMutex_);
            --monitor.connectsInFlight_;
            monitor.connectsDone_.notify_all();
        }
    } inFlight{*this};

    // Connect without the entries mutex: the controller takes its tick lock, under which delivery into the
    // taps takes the entries mutex.
    bool attached = false;
    try {
        attached = controller_.connectUniverseOutput(entry->address, &entry->tap);
    } catch (...) {
        std::lock_guard lock(entriesMutex_);
        const auto found = entries_.find(key);
        if (found != entries_.end() && found->second == entry) {
            entry->listed = false;
            entries_.erase(found);
        }
        throw;
    }

    bool kept = false;
    bool wasStopped = false;
    {
        std::lock_guard lock(entriesMutex_);
        const auto found = entries_.find(key);
        if (found != entries_.end() && found->second == entry) {
            if (attached) {
                entry->attached = true;
                entry->reserved = false;
                kept = true;
            } else {
                entry->listed = false;
                entries_.erase(found);
            }
        }
        wasStopped = stopped_.load();
    }
    if (kept) {
        notifyWork();
        return {true, {}, {}};
    }
    if (!attached) return refusal("ATTACH_FAILED", "Unable to subscribe to requested DMX universe");
    // The reservation was taken out meanwhile (stop): detach at once.
    controller_.disconnectUniverseOutput(entry->address, &entry->tap);
    if (wasStopped) return inactive();
    return refusal("ATTACH_FAILED", "Unable to subscribe to requested DMX universe");
}

bool DmxUniverseMonitor::hasMonitoringForSubscription(const std::string& topic) const {
    const std::string key = keyOf(topic);
    std::lock_guard lock(entriesMutex_);
    return entries_.contains(key);
}

std::string DmxUniverseMonitor::buildOverviewEnvelope() const { return buildOverviewEnvelope(steadyNow()); }

std::vector<DmxUniverseMonitor::MonitoredUniverse> DmxUniverseMonitor::monitoredUniverses() const {
    std::vector<MonitoredUniverse> result;
    std::lock_guard lock(entriesMutex_);
    result.reserve(entries_.size());
    for (const auto& [topic, entry] : entries_)
        result.push_back({entry->protocol, entry->address.universe(), entry->stale, entry->length});
    return result;
}

void DmxUniverseMonitor::notifyAuthorizationChanged() {
    {
        std::lock_guard lock(wakeMutex_);
        ++wakeCounter_;
    }
    wake_.notify_all();
}

void DmxUniverseMonitor::notifyOverviewSubscribed() { notifyWork(); }

void DmxUniverseMonitor::notifyWork() {
    {
        std::lock_guard lock(wakeMutex_);
        ++workCounter_;
    }
    wake_.notify_all();
}

bool DmxUniverseMonitor::watching() {
    {
        std::lock_guard lock(entriesMutex_);
        if (!entries_.empty()) return true;
    }
    return store_.latestSubscription(kOverviewTopic) != 0;
}

void DmxUniverseMonitor::runPass() {
    std::lock_guard passLock(passMutex_);
    std::vector<std::shared_ptr<Entry>> detached;
    auto& queued = pass_.queued;
    auto& due = pass_.due;
    // Emptied whichever way the pass ends; their room is kept for the next.
    struct ClearLists {
        PassState& pass;
        ~ClearLists() {
            pass.queued.clear();
            pass.due.clear();
            pass.history.clear();
        }
    } clearLists{pass_};
    // Swapped with the queue: a deque allocates even when empty, so the pass keeps one.
    std::deque<HistoryBatch>& history = pass_.history;
    try {
        const SteadyTime now = steadyNow();
        ScopePredicate filter = config_.isUniverseInScope;
        if (config_.scopeFilterFactory) filter = config_.scopeFilterFactory();
        // The subscribers under each topic written for an entry, by its place in the entry's topics, with
        // the store's mark of them.
        using Spellings = decltype(Entry::spellings);
        struct Read {
            Spellings::iterator spelling;
            uint64_t mark;
            SessionList subscribers;
        };
        std::vector<Read> bySpelling;
        // Read ahead of the topics' marks: a change after it moves it again for the next pass.
        const uint64_t storeMark = store_.subscriptionsMark();
        const bool storeUnchanged = pass_.storeMarkRead && storeMark == pass_.storeMark;
        {
            std::lock_guard lock(entriesMutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                Entry& entry = *it->second;
                if (entry.reserved) {
                    ++it;
                    continue;
                }
                // The subscribers under each topic written for this universe; a topic nobody holds any
                // more is dropped, the entry with the last one.
                bySpelling.clear();
                for (auto spelling = entry.spellings.begin(); spelling != entry.spellings.end();) {
                    // The mark is read first: a change after it moves the mark again for the next pass. While
                    // the store-wide mark stays, each topic read before keeps its mark and list; a topic
                    // listed since (no mark yet) is read whatever the store-wide mark says.
                    const bool kept = storeUnchanged && spelling->second.mark != 0;
                    const uint64_t mark = kept ? spelling->second.mark : store_.subscribersMark(spelling->first);
                    SessionList subscribers;
                    if (mark != 0 && mark == spelling->second.mark) {
                        subscribers = spelling->second.sessions;
                    } else if (mark != 0) {
                        auto read = store_.snapshotSubscribers(spelling->first);
                        if (!read.empty()) subscribers = std::make_shared<const std::vector<std::string>>(std::move(read));
                    }
                    if (!subscribers) {
                        spelling = entry.spellings.erase(spelling);
                        continue;
                    }
                    bySpelling.push_back(Read{spelling, mark, std::move(subscribers)});
                    ++spelling;
                }
                if (bySpelling.empty()) {
                    entry.listed = false;
                    detached.push_back(it->second);
                    it = entries_.erase(it);
                    continue;
                }
                if (filter && !filter(int(entry.address.universe()))) {
                    for (auto& [spelling, mark, subscribers] : bySpelling) {
                        const std::string& topic = spelling->first;
                        for (const std::string& session : *subscribers) store_.unsubscribe(topic, session);
                        queued.emplace_back(std::move(subscribers),
                                            std::make_shared<const std::string>(ws_helpers::buildPlainError(
                                                "", topic, "FORBIDDEN", kForbiddenMessage)));
                    }
                    entry.listed = false;
                    detached.push_back(it->second);
                    it = entries_.erase(it);
                    continue;
                }
                const bool isDue = !entry.published ||
                                   (entry.dirty && now - entry.lastPublishedAt >=
                                                       std::chrono::milliseconds(config_.universeIntervalMs));
                while (!entry.recentIntervals.empty() && now - entry.recentIntervals.front().first > kRecentWindow) {
                    entry.recentSumUs -= entry.recentIntervals.front().second;
                    entry.recentIntervals.pop_front();
                }
                // The intervals are pruned above: each topic's event is made from the state as it stands.
                const auto eventFor = [&](const std::string& spelling) { return snapshotOf(entry, spelling, now, true); };
                for (auto& [spelling, mark, subscribers] : bySpelling) {
                    Served& served = spelling->second;
                    if (isDue) {
                        due.emplace_back(subscribers, eventFor(spelling->first));
                    } else if (served.sessions != subscribers &&
                               (!served.sessions || *served.sessions != *subscribers)) {
                        // A session that subscribed to a universe already monitored has seen nothing of it,
                        // and a held universe sends nothing more: it gets the state as it stands, alone,
                        // without changing the others' pace.
                        std::vector<std::string> newcomers;
                        for (const std::string& session : *subscribers) {
                            if (!served.sessions || std::find(served.sessions->begin(), served.sessions->end(),
                                                              session) == served.sessions->end())
                                newcomers.push_back(session);
                        }
                        if (!newcomers.empty())
                            due.emplace_back(std::make_shared<const std::vector<std::string>>(std::move(newcomers)),
                                             eventFor(spelling->first));
                    }
                    served.mark = mark;
                    served.sessions = std::move(subscribers);
                }
                if (isDue) {
                    entry.published = true;
                    entry.lastPublishedAt = now;
                    entry.dirty = false;
                }
                ++it;
            }
            history.swap(historyQueue_);
            historyQueuedSamples_ = 0;
            historyDropWarned_ = false;
        }
        pass_.storeMark = storeMark;
        pass_.storeMarkRead = true;
        // Frame events are written outside the mutex; queue order is kept.
        for (auto& [sessions, snapshot] : due)
            queued.emplace_back(std::move(sessions), std::make_shared<const std::string>(buildEnvelope(snapshot)));

        // Overview.
        auto overviewSubscribers = store_.snapshotSubscribers(kOverviewTopic);
        if (!overviewSubscribers.empty() &&
            (!pass_.overviewBuilt || now - pass_.lastOverviewAt >= std::chrono::milliseconds(config_.overviewIntervalMs))) {
            std::string text = buildOverviewEnvelope(now);
            pass_.overviewBuilt = true;
            pass_.lastOverviewAt = now;
            if (text != pass_.lastOverviewText) {
                queued.emplace_back(std::make_shared<const std::vector<std::string>>(std::move(overviewSubscribers)),
                                    std::make_shared<const std::string>(text));
                pass_.lastOverviewText = std::move(text);
            }
        }

        while (!detached.empty()) {
            const std::shared_ptr<Entry> entry = std::move(detached.back());
            detached.pop_back();
            if (entry->attached) controller_.disconnectUniverseOutput(entry->address, &entry->tap);
        }
        writeHistory(history);
        {
            // The pass's frames go to the I/O thread together.
            const web::WebSocketSendBatch batch;
            for (const auto& [sessions, text] : queued) broadcaster_.publishSharedToSessions(*sessions, text);
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("DMX universe monitor loop error");
    } catch (...) {
        NXLOG_ERROR().message("DMX universe monitor loop error (unknown exception)");
    }
    // Entries taken out in a failed pass are still detached before they are destroyed.
    while (!detached.empty()) {
        const std::shared_ptr<Entry> entry = std::move(detached.back());
        detached.pop_back();
        try {
            if (entry->attached) controller_.disconnectUniverseOutput(entry->address, &entry->tap);
        } catch (...) {
        }
    }
    try {
        writeHistory(history);
    } catch (...) {
    }
}

void DmxUniverseMonitor::runLoop() {
    while (running_.load()) {
        uint64_t counter = 0;
        uint64_t work = 0;
        {
            std::lock_guard lock(wakeMutex_);
            counter = wakeCounter_;
            work = workCounter_;
        }
        runPass();
        // Read after the pass: a subscription that the pass or this look missed has moved the counter.
        const bool paced = watching();
        std::unique_lock lock(wakeMutex_);
        if (paced) {
            wake_.wait_for(lock, std::chrono::milliseconds(config_.loopIntervalMs),
                           [&] { return !running_.load() || wakeCounter_ != counter; });
        } else {
            wake_.wait(lock, [&] { return !running_.load() || wakeCounter_ != counter || workCounter_ != work; });
            // Woken by a subscription: its first pass comes one interval later, as while paced, so that the
            // subscriber's acknowledgement (sent once the subscription returns) leaves before its first frame.
            if (workCounter_ != work) {
                wake_.wait_for(lock, std::chrono::milliseconds(config_.loopIntervalMs), [&] { return !running_.load(); });
            }
        }
    }
}
