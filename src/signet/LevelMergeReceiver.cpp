/*
 * Merges the DMX-like levels of several senders into one output per subscribed universe, slot by
 * slot, by highest priority and then highest level. Packets are checked for structure, then
 * security, then replay, and change a universe's state only after passing all three. Level packets
 * update one source and merge again; the result goes out at once, or is held for the next sync
 * packet while sync is active. tick must be called regularly, as it alone ends a silent sync and
 * drops silent sources; nextDue tells when it next has work.
 */
#include "signet/LevelMergeReceiver.h"

#include <algorithm>

#include "signet/Crypto.h"
#include "signet/Dispatcher.h"
#include "signet/Multicast.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/Tid.h"
#include "signet/Tlv.h"
#include "signet/Uri.h"

namespace signet {
namespace {

bool all_zero(const Key32& key) {
    return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

bool valid_sender_endpoint(const SenderId& id) {
    // Accepts 1 to 65280 inclusive; endpoint 0 and those from 0xFF01 up are refused.
    const std::uint16_t endpoint = sender_endpoint(id);
    return endpoint >= 1 && endpoint <= 0xFF00;
}

}  // namespace

LevelMergeReceiver::~LevelMergeReceiver() { wipeKeys(); }

void LevelMergeReceiver::wipeKeys() {
    // clear() alone would leave the key bytes in the freed memory, so they are overwritten first.
    for (Key32& key : keys_) secure_wipe(key);
    keys_.clear();
}

void LevelMergeReceiver::configure(SecurityMode mode, const std::vector<Key32>& keys,
                                   const std::vector<std::string>& scopes) {
    openMode_ = mode == SecurityMode::Open;
    wipeKeys();
    for (const Key32& key : keys) {
        // Duplicates are left out so that acceptSecurity does not compute the same HMAC twice for
        // a packet.
        if (!all_zero(key) && std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
    }
    scopes_.clear();
    for (const std::string& scope : scopes) {
        if (is_valid_scope(scope) && std::find(scopes_.begin(), scopes_.end(), scope) == scopes_.end()) {
            scopes_.push_back(scope);
        }
    }
    replayTracker_ = ReplayTracker(time_);
    // Subscriptions survive a new configuration, but their sources, output and sync state start
    // empty. onUniverseLost is not called for this.
    for (auto& [number, state] : universes_) state = UniverseState{};
}

bool LevelMergeReceiver::subscribe(std::uint16_t universe) {
    if (!universe_to_multicast_ip(universe)) return false;
    // An existing subscription keeps its merge state, and subscribing again still returns true.
    universes_.try_emplace(universe);
    return true;
}

bool LevelMergeReceiver::unsubscribe(std::uint16_t universe) { return universes_.erase(universe) > 0; }

std::size_t LevelMergeReceiver::sourceCount(std::uint16_t universe) const {
    const auto it = universes_.find(universe);
    return it == universes_.end() ? 0 : it->second.sources.size();
}

const LevelMergeReceiver::UniverseState* LevelMergeReceiver::universe(std::uint16_t universe) const {
    const auto it = universes_.find(universe);
    // The pointer leads into universes_ and must not be kept beyond an unsubscribe of that
    // universe.
    return it == universes_.end() ? nullptr : &it->second;
}

bool LevelMergeReceiver::handlePacket(const DispatchContext& context, TimePoint now) {
    if (!uses_standard_manufacturer_code(context.packet)) return false;
    if (context.uri.uri_class == UriClass::Sync) return handleSync(context, now);
    return handleLevels(context, now);
}

bool LevelMergeReceiver::acceptSecurity(const DispatchContext& context) const {
    const SecurityMode mode = context.packet.security.mode;
    // The mode must match exactly: an open receiver refuses secured packets just as a secure one
    // refuses open packets.
    if (openMode_ ? mode != SecurityMode::Open : mode != SecurityMode::Secure) return false;
    if (std::find(scopes_.begin(), scopes_.end(), context.uri.scope) == scopes_.end()) return false;
    if (openMode_) return true;
    // The HMAC is the costly part and comes last; one matching key is enough.
    return std::any_of(keys_.begin(), keys_.end(),
                       [&](const Key32& key) { return verify_packet_hmac(context.packet, key); });
}

bool LevelMergeReceiver::acceptReplay(const DispatchContext& context, TimePoint now) {
    // Open mode does not consult the tracker. Callers run acceptSecurity first, so a packet with a
    // wrong HMAC does not reach the replay state.
    return openMode_ || replayTracker_.evaluate(context.packet.security, now) == ReplayVerdict::Accepted;
}

bool LevelMergeReceiver::handleLevels(const DispatchContext& context, TimePoint now) {
    if (context.uri.uri_class != UriClass::Level || !context.uri.universe) return false;
    const std::uint16_t number = *context.uri.universe;
    const auto universeIt = universes_.find(number);
    if (universeIt == universes_.end()) return false;
    const SenderId& senderId = context.packet.security.senderId;
    if (!valid_sender_endpoint(senderId)) return false;

    std::optional<Bytes> priorities;
    std::optional<Bytes> levels;
    for (const ParsedTlv& tlv : context.packet.tlvs) {
        if (tlv.type == TID_PRIORITY) {
            // Priorities may appear once, must come before the levels and must hold 1 to
            // SLOT_COUNT_MAX values.
            if (priorities || levels || tlv.value.empty() || tlv.value.size() > SLOT_COUNT_MAX) return false;
            if (std::any_of(tlv.value.begin(), tlv.value.end(), [](std::uint8_t p) { return p > MAX_PRIORITY; })) {
                return false;
            }
            priorities = tlv.value;
        } else if (tlv.type == TID_LEVEL) {
            if (levels) return false;
            levels = parse_tid_level(tlv.value);
            if (!levels) return false;
        } else if (tid_metadata(tlv.type)) {
            return false;
        }
    }
    if (!priorities && !levels) return false;
    if (!acceptSecurity(context) || !acceptReplay(context, now)) return false;

    UniverseState& state = universeIt->second;
    auto sourceIt = state.sources.find(senderId);
    if (sourceIt == state.sources.end()) {
        // The limit applies to new senders only; a source already in the table keeps updating when
        // the table is full.
        if (state.sources.size() >= MAX_SOURCES_PER_UNIVERSE) {
            if (onSourceLimit) onSourceLimit(context.connection.sourceIp);
            return false;
        }
        sourceIt = state.sources.try_emplace(senderId).first;
        sourceIt->second.sessionId = context.packet.security.sessionId;
    }
    SourceState& source = sourceIt->second;
    // A new session means the sender started afresh, so its old levels and priorities must not mix
    // with the new ones.
    if (source.sessionId != context.packet.security.sessionId) {
        source = SourceState{};
        source.sessionId = context.packet.security.sessionId;
    }
    source.lastSeen = now;
    if (priorities) {
        // One value applies to all slots. With three values, slots 0 to 2 take them and the rest
        // get DEFAULT_PRIORITY. A packet without priorities leaves the earlier ones in force.
        if (priorities->size() == 1) {
            source.priorities.fill((*priorities)[0]);
        } else {
            std::copy(priorities->begin(), priorities->end(), source.priorities.begin());
            std::fill(source.priorities.begin() + static_cast<std::ptrdiff_t>(priorities->size()),
                      source.priorities.end(), DEFAULT_PRIORITY);
        }
    }
    if (levels) {
        std::copy(levels->begin(), levels->end(), source.levels.begin());
        // Slots beyond a shorter frame keep old bytes in source.levels; levelCount makes
        // prepareMerge ignore them. After 512 and then 100 levels, slots 100 to 511 no longer take
        // part.
        source.levelCount = levels->size();
        source.lastLevelTime = now;
        source.hasLevels = true;
    } else if (!source.hasLevels) {
        return true;
    }
    source.prepareMerge();
    publish(number, state);
    return true;
}

bool LevelMergeReceiver::handleSync(const DispatchContext& context, TimePoint now) {
    std::size_t syncs = 0;
    for (const ParsedTlv& tlv : context.packet.tlvs) {
        if (tlv.type == TID_SYNC) {
            if (!parse_tid_sync(tlv.value)) return false;
            ++syncs;
        } else if (tid_metadata(tlv.type)) {
            return false;
        }
    }
    if (syncs != 1) return false;
    const SenderId& senderId = context.packet.security.senderId;
    if (!valid_sender_endpoint(senderId)) return false;
    if (!acceptSecurity(context) || !acceptReplay(context, now)) return false;

    bool matched = false;
    for (auto& [number, state] : universes_) {
        // A sync counts only for universes where its sender currently wins at least one slot, so a
        // source that is fully overruled cannot time the output.
        if (!state.winners.contains(senderId)) continue;
        matched = true;
        // The first sync merely switches to held output. Levels arriving after it wait here until
        // the next sync releases them.
        if (state.syncActive && state.outputPending) flush(number, state);
        state.syncActive = true;
        state.lastSync = now;
    }
    return matched;
}

void LevelMergeReceiver::SourceState::prepareMerge() {
    const std::size_t n = hasLevels ? std::min<std::size_t>(levelCount, 512) : 0;
    for (std::size_t i = 0; i < 512; ++i) {
        const bool active = i < n;
        // The shift by one frees 0 to mean "no source": priority 0 becomes 1 and still beats an
        // absent slot. It fits a byte as long as MAX_PRIORITY is below 255.
        mergePriority[i] = active ? static_cast<std::uint8_t>(priorities[i] + 1) : 0;
        mergeLevel[i] = active ? levels[i] : 0;
    }
}

void LevelMergeReceiver::publish(std::uint16_t number, UniverseState& state) {
    // Winning priority per slot as priority + 1 (0: no source), and the winning level. The loops run
    // over all 512 slots without branches so that the compiler can vectorise them.
    alignas(32) std::array<std::uint8_t, 512> winning{};
    alignas(32) std::array<std::uint8_t, 512> merged{};
    std::size_t largest = 0;
    for (const auto& [id, source] : state.sources) {
        if (!source.hasLevels) continue;
        largest = std::max(largest, source.levelCount);
        const std::uint8_t* p = source.mergePriority.data();
        const std::uint8_t* l = source.mergeLevel.data();
        std::uint8_t* w = winning.data();
        std::uint8_t* m = merged.data();
        for (std::size_t i = 0; i < 512; ++i) {
            // Higher priority wins, and the level decides between equals. If priority 100 (stored
            // as 101) holds level 200, a source at 120 with level 10 takes the slot with 10;
            // another at 120 with level 30 then raises it to 30. The order of the sources does not
            // change the result.
            const unsigned take = unsigned(p[i] > w[i]) | (unsigned(p[i] == w[i]) & unsigned(l[i] > m[i]));
            w[i] = take ? p[i] : w[i];
            m[i] = take ? l[i] : m[i];
        }
    }
    state.levels = merged;
    state.winners.clear();
    for (const auto& [id, source] : state.sources) {
        if (!source.hasLevels) continue;
        const std::uint8_t* p = source.mergePriority.data();
        const std::uint8_t* l = source.mergeLevel.data();
        std::uint8_t wins = 0;
        for (std::size_t i = 0; i < 512; ++i) {
            // Sources that tie in both priority and level all count as winners. The test for 0
            // keeps out slots without a source, where the other two comparisons would hold for
            // everyone.
            wins |= static_cast<std::uint8_t>(unsigned(p[i] != 0) & unsigned(p[i] == winning[i]) &
                                              unsigned(l[i] == merged[i]));
        }
        if (wins) state.winners.insert(id);
    }
    if (largest == 0) return;
    state.levelCount = largest;
    state.hasOutput = true;
    if (state.syncActive) {
        // Later merges overwrite state.levels while it waits, so a sync releases the newest merge
        // and not each one in between.
        state.outputPending = true;
    } else {
        state.outputPending = false;
        flush(number, state);
    }
}

void LevelMergeReceiver::flush(std::uint16_t number, UniverseState& state) {
    state.outputPending = false;
    // The callback gets a view of state.levels, not a copy. It must not subscribe or unsubscribe
    // universes, since handleSync and tick may be walking through universes_ at this moment.
    if (state.levelCount != 0 && onLevels) onLevels(number, Bytes{state.levels.data(), state.levelCount});
}

// The earliest deadline of all syncs and sources, or nothing when none is running. The times used
// must match those in tick, otherwise the caller would wake too early or too late.
std::optional<LevelMergeReceiver::TimePoint> LevelMergeReceiver::nextDue() const {
    std::optional<TimePoint> due;
    const auto at = [&](TimePoint time) { due = due ? std::min(*due, time) : time; };
    for (const auto& [number, state] : universes_) {
        if (state.syncActive) at(state.lastSync + SYNC_TIMEOUT);
        for (const auto& [sender, source] : state.sources)
            at((source.hasLevels ? source.lastLevelTime : source.lastSeen) + SOURCE_TIMEOUT);
    }
    return due;
}

std::size_t LevelMergeReceiver::tick(TimePoint now) {
    std::size_t removed = 0;
    for (auto& [number, state] : universes_) {
        // When syncs stop, the universe returns to immediate output and the frame still held goes
        // out instead of being stuck.
        if (state.syncActive && now - state.lastSync >= SYNC_TIMEOUT) {
            state.syncActive = false;
            if (state.outputPending) flush(number, state);
        }
        const std::size_t before = state.sources.size();
        std::erase_if(state.sources, [&](const auto& entry) {
            const SourceState& source = entry.second;
            // Once a source has sent levels, only new levels keep it alive; packets with
            // priorities alone do not.
            const TimePoint reference = source.hasLevels ? source.lastLevelTime : source.lastSeen;
            return now - reference >= SOURCE_TIMEOUT;
        });
        const std::size_t gone = before - state.sources.size();
        removed += gone;
        if (gone == 0) continue;
        const bool anyLevels = std::any_of(state.sources.begin(), state.sources.end(),
                                           [](const auto& entry) { return entry.second.hasLevels; });
        // The remaining sources are merged again, so slots held by the lost one fall to the next
        // best.
        if (anyLevels) {
            publish(number, state);
        } else if (state.hasOutput) {
            // Clearing hasOutput first makes the loss reported once, until levels are published
            // again. It also applies when the sources left have sent only priorities. The universe
            // stays subscribed.
            state.hasOutput = false;
            state.syncActive = false;
            state.outputPending = false;
            state.winners.clear();
            if (onUniverseLost) onUniverseLost(number);
        }
    }
    return removed;
}

}  // namespace signet
