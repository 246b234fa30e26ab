#pragma once
// Merges the Sig-Net level streams of several senders into one DMX output per subscribed universe:
// per slot the highest priority wins, the higher level breaks a tie. Checks each packet's security
// (Open packets only in open mode, else Secure packets with a valid HMAC under one of the sender keys,
// plus replay tracking), holds the output back while the winning senders synchronise with sync packets,
// and forgets sources silent for 3 s. At most 32 sources per universe; a 33rd is refused and reported.
//
// Threads: no lock. The owner (the node service) calls it from one thread at a time. Callbacks run on
// the caller's thread; the level bytes they get are valid only during the call.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/IPv4.h"
#include "signet/Datagram.h"
#include "signet/ReplayTracker.h"
#include "signet/Types.h"

class NXSystemTimeInterface;

namespace signet {

struct DispatchContext;

class LevelMergeReceiver {
public:
    using TimePoint = std::chrono::nanoseconds;  // monotonic

    static constexpr std::size_t MAX_SOURCES_PER_UNIVERSE = 32;
    static constexpr std::uint8_t DEFAULT_PRIORITY = 100;
    static constexpr std::uint8_t MAX_PRIORITY = 200;
    // Without a sync from a winner for this long, outputs are delivered as they come again.
    static constexpr TimePoint SYNC_TIMEOUT = std::chrono::milliseconds(250);
    // A source silent this long is removed.
    static constexpr TimePoint SOURCE_TIMEOUT = std::chrono::seconds(3);

    struct SourceState {
        std::array<std::uint8_t, 512> levels{};
        std::array<std::uint8_t, 512> priorities{};
        std::size_t levelCount = 0;
        std::uint32_t sessionId = 0;
        TimePoint lastLevelTime{};
        TimePoint lastSeen{};
        bool hasLevels = false;
        // What the merge reads, kept by prepareMerge: per slot priority + 1 and level for the slots below
        // levelCount, 0 and 0 beyond (so that the merge runs over all 512 slots without a branch).
        std::array<std::uint8_t, 512> mergePriority{};
        std::array<std::uint8_t, 512> mergeLevel{};

        SourceState() { priorities.fill(DEFAULT_PRIORITY); }
        void prepareMerge();
    };

    struct UniverseState {
        std::map<SenderId, SourceState> sources;  // ordered by sender id bytes; at most 32
        std::array<std::uint8_t, 512> levels{};   // the merged output
        std::size_t levelCount = 0;
        std::set<SenderId> winners;  // sources supplying at least one winning slot of the last merge
        TimePoint lastSync{};
        bool hasOutput = false;
        bool syncActive = false;
        bool outputPending = false;
    };

    // `time` feeds the replay tracker when it is asked without a time (not owned; null: process source).
    explicit LevelMergeReceiver(const NXSystemTimeInterface* time = nullptr) : replayTracker_(time), time_(time) {}
    LevelMergeReceiver(const LevelMergeReceiver&) = delete;
    LevelMergeReceiver& operator=(const LevelMergeReceiver&) = delete;
    ~LevelMergeReceiver();

    // Open mode accepts only Open packets; any other mode only Secure ones. All-zero and repeated keys
    // and invalid or repeated scopes are left out. Old keys are wiped. Sources and merges are dropped;
    // the subscriptions stay.
    void configure(SecurityMode mode, const std::vector<Key32>& keys, const std::vector<std::string>& scopes);
    // False for a universe without a multicast group (outside 1..63999).
    bool subscribe(std::uint16_t universe);
    bool unsubscribe(std::uint16_t universe);
    // A level or sync packet; true when it was used.
    bool handlePacket(const DispatchContext& context, TimePoint now);
    // Sync timeouts and source expiry; the number of sources removed.
    std::size_t tick(TimePoint now);
    // When tick() next has something to do: the earliest sync timeout or source expiry; empty when no
    // universe has a source.
    std::optional<TimePoint> nextDue() const;
    std::size_t sourceCount(std::uint16_t universe) const;
    const UniverseState* universe(std::uint16_t universe) const;
    bool openMode() const { return openMode_; }

    std::function<void(std::uint16_t universe, Bytes levels)> onLevels;
    // The last source with levels of a universe is gone.
    std::function<void(std::uint16_t universe)> onUniverseLost;
    // A new source was refused because its universe already has 32.
    std::function<void(IPv4 source)> onSourceLimit;

    // The merge and the delivery (public for measurement).
    void publish(std::uint16_t universe, UniverseState& state);
    void flush(std::uint16_t universe, UniverseState& state);

private:
    bool acceptSecurity(const DispatchContext& context) const;
    bool acceptReplay(const DispatchContext& context, TimePoint now);
    bool handleLevels(const DispatchContext& context, TimePoint now);
    bool handleSync(const DispatchContext& context, TimePoint now);
    void wipeKeys();

    std::map<std::uint16_t, UniverseState> universes_;
    std::vector<Key32> keys_;
    std::vector<std::string> scopes_;
    bool openMode_ = false;
    ReplayTracker replayTracker_;
    const NXSystemTimeInterface* time_;
};

}  // namespace signet
