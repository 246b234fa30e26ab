/*
 * Turns received level, preview and node packets into DMX frames for the subscribed inputs and
 * into entries of the observed-universe registry. A dispatcher callback sorts each packet by URI
 * class, checks it and leaves its result behind as a pending frame, a changed group count or a
 * registry report. The tick then expires old data, copies the pending frames out, brings the
 * socket's multicast groups in line with the counts and writes the frames. The two sides share the
 * maps behind mutex_, and the code that touches the socket's groups or an input runs after that
 * lock is released. Keys and scopes decide what is accepted, and replacing them drops what was
 * gathered under the old ones.
 */
#include "signet/manager/DmxMonitorService.h"

#include <algorithm>

#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/UniverseOwner.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXSocketManager.h"
#include "net/NXUdpSocket.h"
#include "signet/Crypto.h"
#include "signet/Multicast.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/Tid.h"
#include "signet/Tlv.h"
#include "signet/Uri.h"

namespace signet_monitor {
namespace {

using signet::Bytes;
using signet::DispatchContext;
using signet::Key32;
using signet::SecurityMode;
using signet::UriClass;

bool is_zero_key(const Key32& key) {
    return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_monitor_universe(std::uint16_t universe) { return universe >= 1 && universe <= signet::UNIVERSE_MAX; }

// The root endpoint 0 and the values above 0xFF00 do not count as level senders: 1 and 65280 pass,
// 0 and 65281 do not.
bool is_level_sender_endpoint(const signet::SenderId& id) {
    const std::uint16_t endpoint = signet::sender_endpoint(id);
    return endpoint >= 1 && endpoint <= 0xFF00;
}

// A connection without a link yields a default-constructed address, which the registry then
// receives as the local side.
IPv4 receiving_address(const ConnectionInfo& connection) {
    return connection.link ? connection.link->getIpAddress() : IPv4{};
}

// The clamp comes before the narrowing cast; without it a length of 65537 would wrap to 1 instead
// of giving 512.
std::uint16_t slot_count(std::size_t length) { return static_cast<std::uint16_t>(std::min<std::size_t>(length, 512)); }

}  // namespace

// merge_ calls back through `this`, so the service has to stay at one address; the deleted copy
// operations see to that. No socket is touched here: ensureSocketOpen does it on first use.
Service::Service(NXSocketManager& sockets, const NXSystemTimeInterface& time, ObservedDmxUniverseMonitor& observed)
    : socketManager_(&sockets), time_(time), observed_(observed), replay_(&time), merge_(&time) {
    merge_.onLevels = [this](std::uint16_t universe, Bytes levels) { keepMergedFrame(universe, levels); };
}

Service::Service(std::shared_ptr<signet::Dispatcher> dispatcher, const NXSystemTimeInterface& time,
                 ObservedDmxUniverseMonitor& observed)
    : dispatcher_(std::move(dispatcher)), time_(time), observed_(observed), replay_(&time), merge_(&time) {
    if (dispatcher_) socket_ = dispatcher_->socket;
    merge_.onLevels = [this](std::uint16_t universe, Bytes levels) { keepMergedFrame(universe, levels); };
}

// Only the newest frame is kept: two merges between two ticks leave the second one. Bytes past
// frameLength may be left over from a longer earlier frame, so readers must stop at frameLength.
// `levels` may hold at most the 512 bytes of `frame`, as the copy does not check it. The mutex
// must not be taken here, because the caller already holds it and it is not recursive.
void Service::keepMergedFrame(std::uint16_t universe, Bytes levels) {
    // Called by merge_, under mutex_: the tick writes the frame.
    const auto it = universes_.find(universe);
    // unsubscribeFromUniverse erases the entry before it tells the merge, and subscribeToUniverse
    // adds it after, so levels handed over in between find no entry and are dropped.
    if (it == universes_.end()) return;
    std::copy(levels.begin(), levels.end(), it->second.frame.begin());
    it->second.frameLength = levels.size();
    it->second.framePending = true;
    ks::tickwake::request();
}

Service::~Service() {
    // The listener captured `this`, so the subscription goes before the state it works on is taken
    // apart.
    subscription_.reset();
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [key, state] : announcedUniverses_) observed_.forgetSignetUniverse(state.universe, state.source);
        announcedUniverses_.clear();
        for (const auto& [number, state] : previewUniverses_) {
            // A state without data has no registry entry to remove: tick and configureSecurity
            // forget the entry when they clear hasData.
            if (state.hasData) observed_.forgetSignetPreviewUniverse(number);
        }
        multicastRefs_.clear();
        wipeKeys();
    }
    if (socket_) {
        // After forgetSocket, socket_ is null and joined_ empty, so neither the leaves here nor
        // the close below reach the freed socket.
        for (IPv4 group : joined_) socket_->unsubscribeMulticast(group, nullptr);
    }
    joined_.clear();
    if (ownsSocket_ && socketManager_ && socket_) {
        // The socket stops receiving before the dispatcher (which unhooks itself) goes, and the
        // dispatcher before the socket manager frees the socket.
        socket_->close();
        dispatcher_.reset();
        socketManager_->closeUdpSocket(signet::SIGNET_UDP_PORT);
    }
}

// The microseconds widen to the nanoseconds of TimePoint without loss: 3,000,000 from the time
// source becomes 3,000,000,000.
Service::TimePoint Service::now() const {
    return std::chrono::microseconds(time_.getMonotonicTimeInMicroseconds());
}

// Clearing a vector does not overwrite its bytes, so each key is wiped first. Call it before the
// vectors are refilled, with mutex_ held.
void Service::wipeKeys() {
    for (Key32& key : levelKeys_) signet::secure_wipe(key);
    for (Key32& key : citizenKeys_) signet::secure_wipe(key);
    levelKeys_.clear();
    citizenKeys_.clear();
}

// The dispatcher object stays, so a later ensureSocketOpen reads its socket pointer instead of
// asking the socket manager again. multicastRefs_ is left alone: it records which groups are
// wanted, not which are joined.
void Service::forgetSocket() {
    if (dispatcher_) dispatcher_->forgetSocket();
    socket_ = nullptr;
    ownsSocket_ = false;
    joined_.clear();
}

// With a dispatcher present, its socket is read anew on each call. Otherwise a socket already open
// on the port is shared, and only one opened here sets ownsSocket_, which decides whether the
// destructor closes it. Calling again is cheap, as the subscription and the preview group are each
// set up once.
bool Service::ensureSocketOpen() {
    if (dispatcher_) {
        socket_ = dispatcher_->socket;
    } else {
        if (!socket_ && socketManager_) {
            socket_ = socketManager_->socketForPort(signet::SIGNET_UDP_PORT);
            ownsSocket_ = false;
            if (!socket_) {
                socket_ = socketManager_->openUdpSocket(signet::SIGNET_UDP_PORT);
                ownsSocket_ = socket_ != nullptr;
            }
        }
        if (!socket_) return false;
        dispatcher_ = std::make_shared<signet::Dispatcher>(socket_);
    }
    if (!subscribed_) {
        subscription_ = dispatcher_->subscribe({UriClass::Level, UriClass::Node, UriClass::Preview},
                                               [this](const DispatchContext& context) { handlePacket(context); });
        // An empty subscription leaves the flag false, so the next call tries again.
        subscribed_ = !subscription_.empty();
    }
    bool joinPreview = false;
    {
        const std::lock_guard lock(mutex_);
        if (socket_ && !previewJoined_) {
            retainMulticast(signet::preview_multicast_ip());
            previewJoined_ = true;
            joinPreview = true;
        }
    }
    // applyMembership locks mutex_ itself, so it has to wait until the block above has released
    // it.
    if (joinPreview) applyMembership();
    return socket_ != nullptr;
}

// The result of ensureSocketOpen is ignored on purpose of order: keys and scopes are stored even
// when no socket is there yet. Everything from the wipe to the cleared announcements happens under
// one lock, so no packet is judged by a mix of old and new settings.
void Service::configureSecurity(const std::vector<Key32>& levelKeys, const std::vector<Key32>& citizenKeys,
                                const std::vector<std::string>& scopes, std::uint8_t securityMode) {
    ensureSocketOpen();
    {
        const std::lock_guard lock(mutex_);
        openMode_ = securityMode == SECURITY_MODE_OPEN;
        wipeKeys();
        const auto keep = [](std::vector<Key32>& into, const std::vector<Key32>& from) {
            for (const Key32& key : from) {
                if (!is_zero_key(key) && std::find(into.begin(), into.end(), key) == into.end()) into.push_back(key);
            }
        };
        keep(levelKeys_, levelKeys);
        keep(citizenKeys_, citizenKeys);
        scopes_.clear();
        for (const std::string& scope : scopes) {
            if (signet::is_valid_scope(scope) && std::find(scopes_.begin(), scopes_.end(), scope) == scopes_.end())
                scopes_.push_back(scope);
        }
        replay_ = signet::ReplayTracker(&time_);
        merge_.configure(openMode_ ? SecurityMode::Open : SecurityMode::Secure, levelKeys_, scopes_);
        // Runs after merge_.configure, so a frame kept up to this point under the old settings is
        // not written by the next tick.
        for (auto& [number, state] : universes_) state.framePending = false;
        // An entry with an input is a subscription and is only emptied; one without an input
        // existed for its data alone and is erased. The iterator moves on by std::next or by what
        // erase returns.
        for (auto it = previewUniverses_.begin(); it != previewUniverses_.end();) {
            PreviewState& state = it->second;
            if (state.hasData) observed_.forgetSignetPreviewUniverse(it->first);
            state.levels.fill(0);
            state.length = 0;
            state.hasData = false;
            state.framePending = false;
            it = state.input ? std::next(it) : previewUniverses_.erase(it);
        }
        // Each announcement took one reference on its group, so each gives one back. Two nodes
        // announcing the same group bring its count down by 2; a watched universe's own reference
        // keeps the group joined.
        for (const auto& [key, state] : announcedUniverses_) {
            observed_.forgetSignetUniverse(state.universe, state.source);
            releaseMulticast(state.group);
        }
        announcedUniverses_.clear();
    }
    applyMembership();
}

bool Service::subscribeToUniverse(std::uint16_t universe, UniverseInput& input) {
    if (!is_monitor_universe(universe) || !ensureSocketOpen()) return false;
    input.setDataTimeout(INPUT_DATA_TIMEOUT_US);
    {
        const std::lock_guard lock(mutex_);
        const auto it = universes_.find(universe);
        if (it != universes_.end()) {
            // Only the pointer changes. Taking no second merge subscription or group reference
            // keeps one later unsubscribe enough to undo everything.
            it->second.input = &input;
            return true;
        }
        // A refusal by the merge leaves nothing behind: the entry and the group reference are
        // added only after it succeeds.
        if (!merge_.subscribe(universe)) return false;
        universes_.emplace(universe, UniverseState{&input, {}, 0, false});
        // Dereferenced without a test; the range check at the top of the function is the
        // precondition for that.
        retainMulticast(*signet::universe_to_multicast_ip(universe));
    }
    applyMembership();
    return true;
}

// An unwatched universe returns false before the release, so a repeated call cannot take away a
// reference that belongs to an announcement. If a node announced the same group, the count goes
// from 2 to 1 and the group stays joined.
bool Service::unsubscribeFromUniverse(std::uint16_t universe) {
    if (!is_monitor_universe(universe)) return false;
    {
        const std::lock_guard lock(mutex_);
        if (universes_.erase(universe) == 0) return false;
        merge_.unsubscribe(universe);
        releaseMulticast(*signet::universe_to_multicast_ip(universe));
    }
    applyMembership();
    return true;
}

// No group is retained per universe, since all preview traffic uses the one group joined in
// ensureSocketOpen. MAX_PREVIEW_STATES is not applied here: it limits only entries created by
// packets.
bool Service::subscribeToPreviewUniverse(std::uint16_t universe, UniverseInput& input) {
    if (!is_monitor_universe(universe) || !ensureSocketOpen()) return false;
    input.setDataTimeout(INPUT_DATA_TIMEOUT_US);
    std::vector<FrameWrite> writes;
    {
        const std::lock_guard lock(mutex_);
        PreviewState& state = previewUniverses_[universe];
        state.input = &input;
        // The held frame is written directly below, so a pending flag would make the next tick
        // write it a second time.
        state.framePending = false;
        if (state.hasData) writes.push_back(FrameWrite{&input, state.levels, state.length});
    }
    write(writes);
    return true;
}

// An entry that still has data outlives its watcher, so a new subscription gets the frame at once;
// tick removes it when the data expires. Without data it goes immediately. A second call finds no
// input and returns false.
bool Service::unsubscribeFromPreviewUniverse(std::uint16_t universe) {
    const std::lock_guard lock(mutex_);
    const auto it = previewUniverses_.find(universe);
    if (it == previewUniverses_.end() || !it->second.input) return false;
    it->second.input = nullptr;
    it->second.framePending = false;
    if (!it->second.hasData) previewUniverses_.erase(it);
    return true;
}

std::optional<Service::TimePoint> Service::nextTickDue() const {
    const std::lock_guard lock(mutex_);
    if (membershipChanged_) return now();
    std::optional<TimePoint> due = merge_.nextDue();
    // Keeps the earliest time. If the merge is due at 12 s and a preview frame arrived at 10 s,
    // the candidates are 12 s and 13 s and the result is 12 s.
    const auto at = [&](TimePoint time) { due = due ? std::min(*due, time) : time; };
    for (const auto& [number, state] : universes_)
        if (state.framePending) return now();
    for (const auto& [number, state] : previewUniverses_) {
        if (state.framePending) return now();
        if (state.hasData) at(state.lastPacketAt + PREVIEW_TIMEOUT);
    }
    return due;
}

void Service::tick(TimePoint now) {
    std::vector<FrameWrite> writes;
    {
        const std::lock_guard lock(mutex_);
        // Sources silent for 3 s go; the rest are merged again (a universe left without sources is not
        // written: its input's own timeout ends it).
        merge_.tick(now);
        for (auto it = previewUniverses_.begin(); it != previewUniverses_.end();) {
            PreviewState& state = it->second;
            // The comparison includes equality to match nextTickDue: a frame from 10 s is due at
            // 13 s, and a tick at exactly 13 s must expire it or the same due time would be
            // returned again.
            if (state.hasData && now - state.lastPacketAt >= PREVIEW_TIMEOUT) {
                state.hasData = false;
                state.framePending = false;
                observed_.forgetSignetPreviewUniverse(it->first);
                if (!state.input) {
                    it = previewUniverses_.erase(it);
                    continue;
                }
            }
            ++it;
        }
        // Collected after merge_.tick, so frames that merging the remaining sources produced go
        // out in this same tick. The frames are copied, because the receive thread may overwrite
        // the originals once the lock is released.
        for (auto& [number, state] : universes_) {
            if (!state.framePending) continue;
            state.framePending = false;
            if (state.input) writes.push_back(FrameWrite{state.input, state.frame, state.frameLength});
        }
        for (auto& [number, state] : previewUniverses_) {
            if (!state.framePending) continue;
            state.framePending = false;
            if (state.input) writes.push_back(FrameWrite{state.input, state.levels, state.length});
        }
    }
    applyMembership();
    write(writes);
}

// Call without mutex_, on copies. An empty frame is skipped, so it neither reaches the input nor
// counts as fresh data there.
void Service::write(std::vector<FrameWrite>& writes) {
    for (const FrameWrite& w : writes) {
        if (w.length != 0) w.input->processDmxDataFromNetwork(std::span<const std::uint8_t>(w.levels.data(), w.length));
    }
}

// Only the step from 0 to 1 needs a join on the socket; further references just count. The join
// itself is left to applyMembership, as this may run on the receive thread.
void Service::retainMulticast(IPv4 group) {
    if (++multicastRefs_[group] == 1) {
        membershipChanged_ = true;
        ks::tickwake::request();
    }
}

// A group whose count reaches 0 is erased rather than kept at 0, because applyMembership takes
// each key of the map as wanted.
void Service::releaseMulticast(IPv4 group) {
    const auto it = multicastRefs_.find(group);
    if (it == multicastRefs_.end()) return;
    if (--it->second == 0) {
        multicastRefs_.erase(it);
        membershipChanged_ = true;
        ks::tickwake::request();
    }
}

// The flag is cleared and the groups copied under the same lock, so a change made by the receive
// thread afterwards sets the flag again and is handled by the next call.
void Service::applyMembership() {
    std::set<IPv4> wanted;
    {
        const std::lock_guard lock(mutex_);
        if (!membershipChanged_) return;
        membershipChanged_ = false;
        for (const auto& [group, count] : multicastRefs_) wanted.insert(group);
    }
    if (!socket_) return;
    // Link null: every binding of the socket, now and after the host's links change.
    for (auto it = joined_.begin(); it != joined_.end();) {
        // Comparing sets instead of replaying changes means a group released and retained again
        // since the last call causes no leave and no join.
        if (wanted.contains(*it)) {
            ++it;
            continue;
        }
        socket_->unsubscribeMulticast(*it, nullptr);
        it = joined_.erase(it);
    }
    for (IPv4 group : wanted) {
        if (joined_.insert(group).second) socket_->subscribeMulticast(group, nullptr);
    }
}

// Call after the announcement was erased or given its new address, or it would find itself. If
// endpoints 1 and 2 of a node both announce universe 5 from one address, withdrawing the first
// keeps the registry entry and withdrawing the second removes it.
void Service::forgetAnnouncedSource(std::uint16_t universe, IPv4 source) {
    const bool stillAnnounced = std::any_of(announcedUniverses_.begin(), announcedUniverses_.end(), [&](const auto& e) {
        return e.second.universe == universe && e.second.source == source;
    });
    if (!stillAnnounced) observed_.forgetSignetUniverse(universe, source);
}

void Service::handlePacket(const DispatchContext& context) { handlePacket(context, now()); }

void Service::handlePacket(const DispatchContext& context, TimePoint now) {
    switch (context.uri.uri_class) {
        case UriClass::Preview:
            handlePreviewPacket(context, now);
            break;
        case UriClass::Level:
            handleLevelPacket(context, now);
            break;
        default:
            handleUniversePacket(context);
            break;
    }
}

// The cheap comparisons come first and the HMAC last, tried with one key after another until one
// verifies. Open mode checks no signature, yet still demands an open packet and a configured
// scope. In secure mode an empty key list accepts nothing, and so does an empty scope list in
// either mode.
bool Service::acceptsSecurity(const DispatchContext& context, const std::vector<Key32>& keys) const {
    const SecurityMode mode = context.packet.security.mode;
    if (openMode_ ? mode != SecurityMode::Open : mode != SecurityMode::Secure) return false;
    if (std::find(scopes_.begin(), scopes_.end(), context.uri.scope) == scopes_.end()) return false;
    if (openMode_) return true;
    return std::any_of(keys.begin(), keys.end(),
                       [&](const Key32& key) { return signet::verify_packet_hmac(context.packet, key); });
}

// The fields that need no shared state are tested before the lock. The lock then covers the whole
// merge call, during which keepMergedFrame stores the result.
void Service::handleLevelPacket(const DispatchContext& context, TimePoint now) {
    if (!context.uri.universe || !signet::uses_standard_manufacturer_code(context.packet) ||
        !is_level_sender_endpoint(context.packet.security.senderId))
        return;
    const std::uint16_t universe = *context.uri.universe;
    const std::lock_guard lock(mutex_);
    if (!universes_.contains(universe)) {
        // Nobody watches it, but a sender announced it (the group is joined for that): its traffic is
        // listed once the packet authenticates, as a watched universe's is. Nothing is merged or kept.
        if (isAnnounced(universe) && acceptsSecurity(context, levelKeys_)) observeLevelTraffic(context, universe);
        return;
    }
    // The merge checks mode, scope, signature, TLV order and priorities, then replay, before it changes
    // anything: a bad packet leaves every source as it was.
    if (!merge_.handlePacket(context, now)) return;
    // The merge's state changed (a source, a sync): its due times may now be sooner than planned.
    ks::tickwake::request();
    observeLevelTraffic(context, universe);
}

bool Service::isAnnounced(std::uint16_t universe) const {
    return std::any_of(announcedUniverses_.begin(), announcedUniverses_.end(),
                       [universe](const auto& entry) { return entry.second.universe == universe; });
}

// The first level TLV decides: its byte count is the slot count, so 24 bytes list 24 slots, and
// one that does not parse reports nothing. A packet without a level TLV leaves the registry as it
// is.
void Service::observeLevelTraffic(const DispatchContext& context, std::uint16_t universe) {
    for (const signet::ParsedTlv& tlv : context.packet.tlvs) {
        if (tlv.type != signet::TID_LEVEL) continue;
        if (!signet::parse_tid_level(tlv.value)) return;
        observed_.observeSignetUniverse(universe, slot_count(tlv.value.size()), context.connection.sourceIp,
                                        receiving_address(context.connection));
        return;
    }
}

void Service::handlePreviewPacket(const DispatchContext& context, TimePoint now) {
    if (!context.uri.universe || !signet::uses_standard_manufacturer_code(context.packet) ||
        !is_level_sender_endpoint(context.packet.security.senderId))
        return;
    std::optional<Bytes> levels;
    // Exactly one preview TLV is required. A second one, or another TID the catalogue knows, drops
    // the packet, while unknown TIDs are passed over.
    for (const signet::ParsedTlv& tlv : context.packet.tlvs) {
        if (tlv.type == signet::TID_PREVIEW) {
            if (levels) return;
            levels = signet::parse_tid_level(tlv.value);
            if (!levels) return;
        } else if (signet::tid_metadata(tlv.type)) {
            return;
        }
    }
    if (!levels) return;
    const std::uint16_t universe = *context.uri.universe;
    const std::lock_guard lock(mutex_);
    if (!acceptsSecurity(context, levelKeys_)) return;
    auto it = previewUniverses_.find(universe);
    // The cap applies only to a universe without an entry; known ones keep updating when 256
    // exist. The entry itself is created after the replay check, so a replayed packet adds no
    // state.
    if (it == previewUniverses_.end() && previewUniverses_.size() >= MAX_PREVIEW_STATES) return;
    if (!openMode_ && replay_.evaluate(context.packet.security, now) != signet::ReplayVerdict::Accepted) return;
    if (it == previewUniverses_.end()) it = previewUniverses_.try_emplace(universe).first;
    PreviewState& state = it->second;
    std::copy(levels->begin(), levels->end(), state.levels.begin());
    state.length = levels->size();
    state.lastPacketAt = now;
    state.hasData = true;
    // Without a watcher the frame is only held, for a later subscription to pick up. The tick is
    // woken either way, as the new data also has an expiry to plan.
    state.framePending = state.input != nullptr;
    ks::tickwake::request();
    observed_.observeSignetPreviewUniverse(universe, slot_count(levels->size()), context.connection.sourceIp,
                                           receiving_address(context.connection));
}

// Accepts announcements only from a node's root endpoint, with the sender's TUID equal to the one
// in the URI. All TLVs are parsed before the lock, so a malformed one rejects the packet before
// any announcement is applied.
void Service::handleUniversePacket(const DispatchContext& context) {
    const auto& address = context.uri.endpoint_address;
    const signet::SenderId& sender = context.packet.security.senderId;
    if (context.uri.uri_class != UriClass::Node || !address || address->endpoint != 0 ||
        !signet::uses_standard_manufacturer_code(context.packet) || signet::sender_tuid(sender) != address->tuid ||
        signet::sender_endpoint(sender) != 0)
        return;
    // Only a packet of universe TLVs is an announcement; anything else a node says is the protocol
    // manager's.
    std::vector<signet::UniverseAnnouncementInfo> announcements;
    for (const signet::ParsedTlv& tlv : context.packet.tlvs) {
        if (tlv.type == signet::TID_UNIVERSE) {
            const auto info = signet::parse_tid_universe(tlv.value);
            if (!info) return;
            announcements.push_back(*info);
        } else if (signet::tid_metadata(tlv.type)) {
            return;
        }
    }
    if (announcements.empty()) return;
    const IPv4 source = context.connection.sourceIp;
    const IPv4 local = receiving_address(context.connection);
    const std::lock_guard lock(mutex_);
    if (!acceptsSecurity(context, citizenKeys_)) return;
    if (!openMode_ && replay_.evaluate(context.packet.security, now()) != signet::ReplayVerdict::Accepted) return;
    for (const signet::UniverseAnnouncementInfo& info : announcements) {
        // The announcing endpoint is part of the key, so one node can announce a universe from
        // several endpoints. Universe 5 on endpoint 2 gives 5 + 2 * 65536 = 131077; a 16-bit
        // universe cannot spill into the endpoint part.
        const AnnouncementKey key{sender, std::uint32_t(info.universe) + std::uint32_t(info.endpoint) * 65536u};
        const auto it = announcedUniverses_.find(key);
        if (info.state == signet::UNIVERSE_STATE_WITHDRAW) {
            if (it == announcedUniverses_.end()) continue;
            // Copied because the erase destroys the entry, while its universe and source are
            // needed afterwards.
            const AnnouncedUniverseState gone = it->second;
            releaseMulticast(gone.group);
            announcedUniverses_.erase(it);
            forgetAnnouncedSource(gone.universe, gone.source);
            continue;
        }
        if (info.state != signet::UNIVERSE_STATE_ANNOUNCE) continue;
        const auto standard = signet::universe_to_multicast_ip(info.universe);
        if (!standard) continue;
        // A non-zero override replaces the standard group, but the universe must still have a
        // standard one to get this far.
        const IPv4 group = info.multicast_override.value != 0 ? info.multicast_override : *standard;
        if (it == announcedUniverses_.end()) {
            // At the cap only new announcements are skipped; known ones can still change their
            // group or address, and withdrawals still free places.
            if (announcedUniverses_.size() >= MAX_ANNOUNCED_UNIVERSES) continue;
            announcedUniverses_.emplace(key, AnnouncedUniverseState{group, source, info.universe});
            retainMulticast(group);
        } else {
            AnnouncedUniverseState& state = it->second;
            if (state.group != group) {
                releaseMulticast(state.group);
                retainMulticast(group);
                state.group = group;
            }
            // The new address is stored before the old one is looked up, so this entry no longer
            // counts as a user of the old address.
            if (state.source != source) {
                const IPv4 old = state.source;
                state.source = source;
                forgetAnnouncedSource(info.universe, old);
            }
        }
        // Reported with 0 slots, since an announcement carries no levels. A repeated announcement
        // gets here too and reports the universe again.
        observed_.observeSignetUniverse(info.universe, 0, source, local);
    }
}

std::size_t Service::sourceCount(std::uint16_t universe) const {
    const std::lock_guard lock(mutex_);
    return merge_.sourceCount(universe);
}

// A universe that is watched and also announced once on its standard group counts 2; a group
// nobody references gives 0.
std::size_t Service::groupReferences(IPv4 group) const {
    const std::lock_guard lock(mutex_);
    const auto it = multicastRefs_.find(group);
    return it == multicastRefs_.end() ? 0 : it->second;
}

std::set<IPv4> Service::joinedGroups() const { return joined_; }

std::size_t Service::announcedUniverseCount() const {
    const std::lock_guard lock(mutex_);
    return announcedUniverses_.size();
}

std::size_t Service::previewStateCount() const {
    const std::lock_guard lock(mutex_);
    return previewUniverses_.size();
}

bool Service::openMode() const {
    const std::lock_guard lock(mutex_);
    return openMode_;
}

}  // namespace signet_monitor
