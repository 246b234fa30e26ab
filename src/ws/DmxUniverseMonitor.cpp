#include "ws/DmxUniverseMonitor.h"

#include "api/INetworkLiveProvider.h"
#include "controller/NXController.h"
#include "db/UniverseHistoryRepository.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "foundation/ThreadSignalStack.h"
#include "rest/model/LiveDataResponse.h"
#include "web/WebSocket.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

using json = nlohmann::json;

namespace {

constexpr size_t kSlots = 512;
// Slot-change offsets are kept below 2^31 ms (about 24 days) by moving the entry's base forward.
constexpr int64_t kHistoryRebaseMs = int64_t(1) << 31;
constexpr auto kRecentWindow = std::chrono::nanoseconds(2'000'000'000);
constexpr const char* kCapacityCode = "CAPACITY_LIMIT";
constexpr const char* kCapacityMessage = "DMX universe monitor subscription limit reached";
constexpr const char* kForbiddenMessage = "This universe is outside the universes this Rig was opened on";
constexpr const char* kInactiveMessage = "Open a Rig before using this feature.";

DmxUniverseMonitor::SubscriptionResult refusal(const char* code, const char* message) {
    return {false, code, message};
}

DmxUniverseMonitor::SubscriptionResult inactive() { return refusal("runtime_inactive", kInactiveMessage); }

// The entry key of a parsed universe topic: its number without leading zeros, so that every spelling of
// one universe shares one entry and one tap.
std::string entryKey(const DmxUniverseMonitor::ParsedSubscription& parsed) {
    return std::string(DmxUniverseMonitor::kUniversePrefix) + parsed.protocol + "/" +
           std::to_string(parsed.address.universe());
}

// Protocol word, universe range and kind code of a universe topic.
struct ProtocolRule {
    const char* word;
    uint32_t low;
    uint32_t high;
    uint8_t kind;
    uint8_t subIndex;
};
constexpr ProtocolRule kRules[] = {
    {"artnet", 0, 32767, UniverseAddress::kKindArtNet, 0},
    {"sacn", 1, 63999, UniverseAddress::kKindSacn, 0},
    {"signet", 1, 63999, UniverseAddress::kKindSignet, 0},
    {"signet-preview", 1, 63999, UniverseAddress::kKindSignet, 1},
};

// The protocol's name in the monitor's messages.
std::string protocolName(uint8_t kind) {
    switch (kind) {
        case UniverseAddress::kKindArtNet: return "Art-Net";
        case UniverseAddress::kKindSacn: return "sACN";
        case UniverseAddress::kKindSignet: return "Sig-Net";
        default: return "DMX";
    }
}

// True when each of the eight bytes of `a` differs from the same byte of `b`.
constexpr bool allBytesDiffer(uint64_t a, uint64_t b) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t x = a ^ b;
    // The high bit of each byte is set here exactly when the byte of x is not zero.
    return ((((x & kLow7) + kLow7) | x) & kHigh) == kHigh;
}
static_assert(allBytesDiffer(0x0102030405060708ull, 0x1112131415161718ull));
static_assert(!allBytesDiffer(0x0102030405060708ull, 0x1112131415161708ull));
static_assert(!allBytesDiffer(0x8000000000000000ull, 0x8011111111111111ull));
static_assert(allBytesDiffer(0x8000000000000000ull, 0x0011111111111111ull));

} // namespace

// The subscribers of a topic as a pass read them, with the store's mark of that list: while the mark
// stays, the store's list is this one and is not read again. The list is shared with the events of the
// pass that go out to it, and never changed.
struct DmxUniverseMonitor::Served {
    uint64_t mark = 0;
    SessionList sessions;
};

struct DmxUniverseMonitor::Entry {
    Entry(DmxUniverseMonitor& monitor, const ParsedSubscription& parsed, std::string key)
        : topic(std::move(key)), protocol(parsed.protocol), address(parsed.address), tap(monitor, *this) {
        spellings[parsed.topic];
    }

    std::string topic; // the key: the universe's topic without leading zeros
    std::string protocol;
    UniverseAddress address;
    UniverseTap tap;
    std::array<uint8_t, kSlots> slots{};
    uint16_t length = 0;
    bool stale = true;
    bool dirty = true;
    bool attached = false;
    bool reserved = true; // connect in progress: passes leave it alone
    bool listed = true;   // in the entries map; a tap still attached after it was taken out delivers nothing
    bool published = false;
    SteadyTime lastPublishedAt{};
    // Each topic a subscriber wrote for this universe ("…/7", "…/007") with its subscribers as the last
    // pass saw them: each of them has the entry's state (it got the last event, or subscribed after it and
    // was sent the state as it stood). Events go out under each topic as written. A topic stays listed
    // while it has subscribers; the store bounds how many a session holds.
    std::map<std::string, Served> spellings;
    bool hasFrame = false;
    SteadyTime lastFrameAt{};
    int64_t lastFrameWallUs = 0;
    uint64_t packetCount = 0;
    uint64_t intervalCount = 0;
    int64_t intervalSumUs = 0;
    int64_t minIntervalUs = 0;
    int64_t maxIntervalUs = 0;
    std::deque<std::pair<SteadyTime, int64_t>> recentIntervals;
    int64_t recentSumUs = 0; // the sum of recentIntervals' intervals
    // Slot history: when each slot last changed, in milliseconds since `historyBase` (moved forward before
    // the offsets outgrow 32 bits), and whether its held level has been recorded. Compact on purpose: at
    // most 1,024 entries exist and each stays within 6 KiB with its tap, topic and subscription.
    SteadyTime historyBase{};
    std::array<uint32_t, kSlots> slotChangedMs{};
    // One bit per slot, eight slots a byte, and for each run of eight the offset at which its first slot
    // not recorded yet has been held for `historyStableMs`: a frame skips each run of eight unchanged
    // slots that are recorded or not due yet.
    std::array<uint8_t, kSlots / 8> slotRecorded{};
    std::array<uint32_t, kSlots / 8> groupDueMs{};
};

size_t NXControllerUniverseTaps::monitorCapacity(uint8_t kind) const {
    switch (kind) {
        case UniverseAddress::kKindArtNet: return NXController::kArtNetMonitorSlots;
        case UniverseAddress::kKindSacn: return NXController::kSacnMonitorSlots;
        case UniverseAddress::kKindSignet: return NXController::kSignetMonitorSlots;
        default: return 0;
    }
}

bool NXControllerUniverseTaps::connectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) {
    return controller_.connectUniverseOutput(address, tap);
}

void NXControllerUniverseTaps::disconnectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) {
    controller_.disconnectUniverseOutput(address, tap);
}

void DmxUniverseMonitor::UniverseTap::handleChangedData(const DataChangeInfo* info) {
    if (!info) return;
    std::lock_guard lock(monitor_.entriesMutex_);
    monitor_.ingestLocked(entry_, info->view.data, info->view.data ? info->view.length : 0);
}

void DmxUniverseMonitor::UniverseTap::handleTimeout(const UniverseOwner* /*owner*/) {
    std::lock_guard lock(monitor_.entriesMutex_);
    monitor_.markStaleLocked(entry_);
}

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

bool DmxUniverseMonitor::isDmxUniverseOp(const std::string& topic) const { return topic.starts_with(kUniversePrefix); }

bool DmxUniverseMonitor::isDmxOverviewOp(const std::string& topic) const { return topic == kOverviewTopic; }

std::optional<DmxUniverseMonitor::ParsedSubscription> DmxUniverseMonitor::parseSubscription(
    const std::string& topic) const {
    if (!isDmxUniverseOp(topic)) return std::nullopt;
    const std::string_view rest = std::string_view(topic).substr(std::char_traits<char>::length(kUniversePrefix));
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view word = rest.substr(0, slash);
    const std::string_view number = rest.substr(slash + 1);
    if (number.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
        if (value >= 65536) return std::nullopt;
    }
    for (const ProtocolRule& rule : kRules) {
        if (word != rule.word) continue;
        if (value < rule.low || value > rule.high) return std::nullopt;
        return ParsedSubscription{topic, rule.word, UniverseAddress::make(rule.kind, rule.subIndex, uint16_t(value))};
    }
    return std::nullopt;
}

std::optional<uint16_t> DmxUniverseMonitor::logicalUniverseForSubscription(const std::string& topic) const {
    auto parsed = parseSubscription(topic);
    if (!parsed) return std::nullopt;
    return parsed->address.universe();
}

DmxUniverseMonitor::SubscriptionResult DmxUniverseMonitor::ensureMonitoringForSubscription(
    const std::string& topic, std::string& message, const std::string& sessionId) {
    SubscriptionResult result = ensureMonitoringForSubscription(topic, sessionId);
    message = result.message;
    return result;
}

DmxUniverseMonitor::SubscriptionResult DmxUniverseMonitor::ensureMonitoringForSubscription(
    const std::string& topic, const std::string& sessionId) {
    if (stopped_.load()) return inactive();
    const auto parsed = parseSubscription(topic);
    if (!parsed) return refusal("BAD_SUBSCRIPTION", "Invalid DMX universe subscription");
    if (config_.isUniverseInScope && !config_.isUniverseInScope(int(parsed->address.universe())))
        return refusal("FORBIDDEN", kForbiddenMessage);
    const std::string key = entryKey(*parsed);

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
        // The controller's inputs of this universe's kind: entries of that kind in use (reservations
        // too), and those this session holds.
        const uint8_t kind = parsed->address.kind();
        const size_t capacity = controller_.monitorCapacity(kind);
        size_t kindInUse = 0, kindHeld = 0;
        if (!sessionId.empty() && (config_.maxUniversesPerSession != 0 || capacity != 0)) {
            uint64_t held = 0;
            const auto holds = [&](const std::string& spelling) {
                const auto subscribers = store_.snapshotSubscribers(spelling);
                return std::find(subscribers.begin(), subscribers.end(), sessionId) != subscribers.end();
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

std::string DmxUniverseMonitor::keyOf(const std::string& topic) const {
    const auto parsed = parseSubscription(topic);
    return parsed ? entryKey(*parsed) : topic;
}

bool DmxUniverseMonitor::hasMonitoringForSubscription(const std::string& topic) const {
    const std::string key = keyOf(topic);
    std::lock_guard lock(entriesMutex_);
    return entries_.contains(key);
}

bool DmxUniverseMonitor::handleUniverseData(const std::string& topic, const DataChangeInfo* info) {
    if (!info) return false;
    return ingest(keyOf(topic), info->view.data, info->view.data ? info->view.length : 0);
}

bool DmxUniverseMonitor::recordUniverseDataForSubscription(const std::string& topic, UniverseView view) {
    return ingest(keyOf(topic), view.data, view.data ? view.length : 0);
}

bool DmxUniverseMonitor::ingest(const std::string& topic, const uint8_t* data, size_t count) {
    std::lock_guard lock(entriesMutex_);
    const auto found = entries_.find(topic);
    return found != entries_.end() && ingestLocked(*found->second, data, count);
}

bool DmxUniverseMonitor::ingestLocked(Entry& entry, const uint8_t* data, size_t count) {
    if (!entry.listed) return false;
    const SteadyTime now = steadyNow();
    const WallTime wall = wallNow();

    if (entry.hasFrame && now - entry.lastFrameAt >= std::chrono::microseconds(1)) {
        const int64_t interval =
            std::chrono::duration_cast<std::chrono::microseconds>(now - entry.lastFrameAt).count();
        entry.intervalSumUs += interval;
        if (entry.intervalCount == 0) {
            entry.minIntervalUs = entry.maxIntervalUs = interval;
        } else {
            entry.minIntervalUs = std::min(entry.minIntervalUs, interval);
            entry.maxIntervalUs = std::max(entry.maxIntervalUs, interval);
        }
        entry.recentIntervals.emplace_back(now, interval);
        entry.recentSumUs += interval;
        ++entry.intervalCount;
    }
    const bool firstFrame = !entry.hasFrame;
    entry.hasFrame = true;
    entry.lastFrameAt = now;
    const int64_t wallUs = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    entry.lastFrameWallUs = wallUs;
    ++entry.packetCount;

    const size_t length = std::min(count, kSlots);
    // The frame is read eight slots at a time straight from the data (slots past its length read 0), and
    // a run of eight that differs is written into the entry at once: no copy of the whole frame is made.
    const auto levelsOf = [data, length](size_t first, uint8_t (&bytes)[8]) {
        std::memset(bytes, 0, 8);
        if (first < length) std::memcpy(bytes, data + first, std::min<size_t>(8, length - first));
        uint64_t levels = 0;
        std::memcpy(&levels, bytes, 8);
        return levels;
    };

    // The controller hands over every received frame, changed or not: only a change (first frame, new
    // levels or length, the end of a stale spell) makes the entry due, so a held universe stays quiet.
    bool changed = firstFrame || entry.stale || entry.length != length;
    if (config_.historySink) {
        std::vector<UniverseSample> samples;
        const int64_t stableMs = std::clamp<int64_t>(config_.historyStableMs, 0, kHistoryRebaseMs / 2);
        if (firstFrame) entry.historyBase = now;
        int64_t sinceBase = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.historyBase).count();
        if (sinceBase >= kHistoryRebaseMs) {
            // Move the base up to `stableMs` before now: offsets within that window stay exact, older ones
            // become 0, which is still at least `stableMs` ago.
            const int64_t shift = std::max<int64_t>(sinceBase - stableMs, 0);
            entry.historyBase += std::chrono::milliseconds(shift);
            for (auto& changedAt : entry.slotChangedMs)
                changedAt = static_cast<uint32_t>(std::max<int64_t>(int64_t(changedAt) - shift, 0));
            for (auto& due : entry.groupDueMs) due = static_cast<uint32_t>(std::max<int64_t>(int64_t(due) - shift, 0));
            sinceBase -= shift;
        }
        const auto nowMs = static_cast<uint32_t>(sinceBase);
        for (size_t group = 0; group < kSlots / 8; ++group) {
            const size_t first = group * 8;
            uint8_t bytes[8];
            const uint64_t levels = levelsOf(first, bytes);
            uint64_t held = 0;
            std::memcpy(&held, &entry.slots[first], 8);
            uint8_t& recorded = entry.slotRecorded[group];
            if (!firstFrame && levels == held && (recorded == 0xFF || nowMs < entry.groupDueMs[group])) continue;
            changed = changed || levels != held;
            if (firstFrame || allBytesDiffer(levels, held)) {
                // Every slot of the run changed (a universe in motion changes them all each frame): each
                // is held from now and none recorded, as the slot-by-slot walk below would leave them.
                std::fill_n(&entry.slotChangedMs[first], 8, nowMs);
                recorded = 0;
                entry.groupDueMs[group] = static_cast<uint32_t>(int64_t(nowMs) + stableMs);
                std::memcpy(&entry.slots[first], bytes, 8);
                continue;
            }
            uint32_t due = std::numeric_limits<uint32_t>::max();
            for (size_t i = first; i < first + 8; ++i) {
                const uint8_t bit = uint8_t(1u << (i - first));
                const uint8_t level = bytes[i - first];
                if (firstFrame || level != entry.slots[i]) {
                    entry.slotChangedMs[i] = nowMs;
                    recorded = uint8_t(recorded & ~bit);
                } else if (!(recorded & bit) && int64_t(nowMs) - int64_t(entry.slotChangedMs[i]) >= stableMs) {
                    samples.push_back(UniverseSample{entry.protocol, int32_t(entry.address.universe()), int32_t(i),
                                                     wallUs / 1000, int32_t(level)});
                    recorded = uint8_t(recorded | bit);
                }
                if (!(recorded & bit)) due = std::min(due, uint32_t(entry.slotChangedMs[i] + stableMs));
            }
            entry.groupDueMs[group] = due;
            if (levels != held) std::memcpy(&entry.slots[first], bytes, 8);
        }
        if (!samples.empty()) {
            const size_t made = samples.size();
            historyQueue_.push_back(HistoryBatch{SessionContext::currentSession().rigId(), std::move(samples)});
            historyQueuedSamples_ += made;
            uint64_t dropped = 0;
            while (historyQueuedSamples_ > kMaxQueuedHistorySamples && historyQueue_.size() > 1) {
                dropped += historyQueue_.front().samples.size();
                historyQueuedSamples_ -= historyQueue_.front().samples.size();
                historyQueue_.pop_front();
            }
            if (dropped) {
                historyDropped_ += dropped;
                if (!historyDropWarned_) {
                    historyDropWarned_ = true;
                    NXLOG_WARNING()
                        .kv("dropped", dropped)
                        .message("DMX universe history queue full; oldest samples dropped");
                }
            }
        }
    } else {
        for (size_t first = 0; first < kSlots; first += 8) {
            uint8_t bytes[8];
            const uint64_t levels = levelsOf(first, bytes);
            uint64_t held = 0;
            std::memcpy(&held, &entry.slots[first], 8);
            if (levels == held) continue;
            changed = true;
            std::memcpy(&entry.slots[first], bytes, 8);
        }
    }

    // The entry's slots hold the frame now; a changed one is due.
    if (changed) entry.dirty = true;
    entry.length = uint16_t(length);
    entry.stale = false;
    return true;
}

bool DmxUniverseMonitor::markStale(const std::string& topic) {
    std::lock_guard lock(entriesMutex_);
    const auto found = entries_.find(topic);
    return found != entries_.end() && markStaleLocked(*found->second);
}

bool DmxUniverseMonitor::markStaleLocked(Entry& entry) {
    if (!entry.listed) return false;
    entry.stale = true;
    entry.dirty = true;
    return true;
}

bool DmxUniverseMonitor::handleUniverseTimeout(const std::string& topic) { return markStale(keyOf(topic)); }

bool DmxUniverseMonitor::markUniverseStaleForSubscription(const std::string& topic) {
    return markStale(keyOf(topic));
}

DmxUniverseMonitor::EntrySnapshot DmxUniverseMonitor::snapshotOf(const Entry& entry, const std::string& topic,
                                                                 SteadyTime now, bool prune) {
    EntrySnapshot s;
    s.topic = topic;
    s.protocol = entry.protocol;
    s.universeId = entry.address.universe();
    s.length = entry.length;
    s.stale = entry.stale;
    s.slots = entry.slots;
    s.packetCount = entry.packetCount;
    s.intervalCount = entry.intervalCount;
    if (entry.packetCount > 0) s.receivedAtMs = uint64_t(entry.lastFrameWallUs / 1000);
    if (entry.intervalCount > 0) {
        s.minIntervalMs = double(entry.minIntervalUs) / 1000.0;
        s.maxIntervalMs = double(entry.maxIntervalUs) / 1000.0;
        s.meanIntervalMs = double(entry.intervalSumUs) / 1000.0 / double(entry.intervalCount);
    }
    // Pruned, the whole queue is the window and its sum is kept; otherwise the intervals that fell out of
    // the window (the oldest, at its front) are taken off the kept sum.
    int64_t sum = entry.recentSumUs;
    uint64_t count = entry.recentIntervals.size();
    if (!prune) {
        for (const auto& [at, interval] : entry.recentIntervals) {
            if (now - at <= kRecentWindow) break;
            sum -= interval;
            --count;
        }
    }
    s.recentIntervalCount = count;
    if (count) {
        const double mean = double(sum) / 1000.0 / double(count);
        if (mean > 0) s.framerate = 1000.0 / mean;
    }
    return s;
}

std::optional<std::string> DmxUniverseMonitor::buildUniverseEnvelopeForSubscription(const std::string& topic) const {
    const std::string key = keyOf(topic);
    EntrySnapshot snapshot;
    {
        std::lock_guard lock(entriesMutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        snapshot = snapshotOf(*found->second, topic, steadyNow(), false);
    }
    return buildEnvelope(snapshot);
}

namespace {

// Each slot value as the envelope writes it, with its comma ("7,", "42,", "255,"), padded to four bytes.
struct SlotText {
    char chars[4];
    uint8_t length;
};
constexpr std::array<SlotText, 256> kSlotTexts = [] {
    std::array<SlotText, 256> texts{};
    for (unsigned value = 0; value < 256; ++value) {
        SlotText& text = texts[value];
        uint8_t n = 0;
        if (value >= 100) text.chars[n++] = char('0' + value / 100);
        if (value >= 10) text.chars[n++] = char('0' + value / 10 % 10);
        text.chars[n++] = char('0' + value % 10);
        text.chars[n++] = ',';
        text.length = n;
    }
    return texts;
}();

void appendUnsigned(std::string& out, uint64_t value) {
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count) out += digits[--count];
}

// A number as the JSON library writes it (shortest round-trip form, ".0" on whole numbers, null for what
// JSON cannot hold), through the library's own conversion but without a JSON value and its dump.
void appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char digits[64];
    const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, size_t(end - digits));
}

} // namespace

std::string DmxUniverseMonitor::buildEnvelope(const EntrySnapshot& s) {
    // Written straight out, members in name order as the JSON library's compact dump has them: ten frames a
    // second per universe would otherwise build and free a JSON value per slot.
    std::string out;
    out.reserve(s.topic.size() + s.protocol.size() + kSlots * 4 + 320);
    out += "{\"id\":\"\",\"op\":";
    ws_helpers::appendJsonString(out, s.topic);
    out += ",\"payload\":{\"length\":";
    appendUnsigned(out, s.length);
    out += ",\"protocol\":";
    ws_helpers::appendJsonString(out, s.protocol);
    out += ",\"slots\":[";
    // At most four characters a slot ("255,"): written through a pointer, the string cut to length after.
    const size_t slotsAt = out.size();
    out.resize(slotsAt + kSlots * 4);
    char* cursor = out.data() + slotsAt;
    for (size_t i = 0; i < kSlots; ++i) {
        const SlotText& text = kSlotTexts[s.slots[i]];
        std::memcpy(cursor, text.chars, 4); // what follows the comma is overwritten by the next slot
        cursor += text.length;
    }
    out.resize(size_t(cursor - out.data()) - 1); // without the last comma
    out += "],\"stale\":";
    out += s.stale ? "true" : "false";
    out += ",\"stats\":";
    if (s.packetCount > 0) {
        const auto number = [&out](bool present, double value) {
            if (present)
                appendDouble(out, value);
            else
                out += "null";
        };
        const bool intervals = s.intervalCount > 0;
        out += "{\"framerate\":";
        number(s.recentIntervalCount > 0 && s.framerate > 0, s.framerate);
        out += ",\"maxIntervalMs\":";
        number(intervals, s.maxIntervalMs);
        out += ",\"meanIntervalMs\":";
        number(intervals, s.meanIntervalMs);
        out += ",\"minIntervalMs\":";
        number(intervals, s.minIntervalMs);
        out += ",\"packetCount\":";
        appendUnsigned(out, s.packetCount);
        out += ",\"receivedAtMs\":";
        appendUnsigned(out, s.receivedAtMs);
        out += '}';
    } else {
        out += "null";
    }
    out += ",\"universeId\":";
    appendUnsigned(out, s.universeId);
    out += "},\"type\":\"event\"}";
    return out;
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

uint64_t DmxUniverseMonitor::droppedHistorySamples() const { return historyDropped_.load(); }

void DmxUniverseMonitor::writeHistory(std::deque<HistoryBatch>& batches) {
    if (!config_.historySink) return;
    const auto insert = [this](const std::string& rigId, const std::vector<UniverseSample>& samples) {
        try {
            return config_.historySink->insertMany(rigId, samples);
        } catch (const std::exception& e) {
            NXLOG_WARNING().errorMessage(e.what()).message("DMX universe history write failed");
        } catch (...) {
            NXLOG_WARNING().message("DMX universe history write failed");
        }
        return false;
    };
    // The batches of a pass that belong to one rig go in one transaction, in queue order. A refused
    // write is retried batch by batch, so that one bad batch does not cost the others.
    for (auto first = batches.begin(); first != batches.end();) {
        auto last = std::next(first);
        while (last != batches.end() && last->rigId == first->rigId) ++last;
        if (std::next(first) == last) {
            insert(first->rigId, first->samples);
        } else {
            std::vector<UniverseSample> samples;
            size_t total = 0;
            for (auto batch = first; batch != last; ++batch) total += batch->samples.size();
            samples.reserve(total);
            for (auto batch = first; batch != last; ++batch)
                samples.insert(samples.end(), batch->samples.begin(), batch->samples.end());
            if (!insert(first->rigId, samples))
                for (auto batch = first; batch != last; ++batch) insert(batch->rigId, batch->samples);
        }
        first = last;
    }
    batches.clear();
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
                                            ws_helpers::buildPlainError("", topic, "FORBIDDEN", kForbiddenMessage));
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
        for (auto& [sessions, snapshot] : due) queued.emplace_back(std::move(sessions), buildEnvelope(snapshot));

        // Overview.
        auto overviewSubscribers = store_.snapshotSubscribers(kOverviewTopic);
        if (!overviewSubscribers.empty() &&
            (!pass_.overviewBuilt || now - pass_.lastOverviewAt >= std::chrono::milliseconds(config_.overviewIntervalMs))) {
            std::string text = buildOverviewEnvelope(now);
            pass_.overviewBuilt = true;
            pass_.lastOverviewAt = now;
            if (text != pass_.lastOverviewText) {
                queued.emplace_back(std::make_shared<const std::vector<std::string>>(std::move(overviewSubscribers)),
                                    text);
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
            for (const auto& [sessions, text] : queued) broadcaster_.publishToSessions(*sessions, text);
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
