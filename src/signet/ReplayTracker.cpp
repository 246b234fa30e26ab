/*
 * Decides whether a packet is new by comparing its session and sequence with what was last
 * accepted from its device and its sender. evaluate() looks both up in the packed key arrays,
 * rejects old packets, lets makeRoom() free a place for an unknown sender, and only then writes
 * the records. Records and keys live in parallel vectors, so each insertion or removal must touch
 * both at the same index. A device record stays as long as one of its senders is in the table.
 */
#include "signet/ReplayTracker.h"

#include <algorithm>

#include "foundation/NXSystemTimeInterface.h"

namespace signet {
namespace {

// Packs the id with its first byte highest, which leaves the endpoint in the low 16 bits;
// device_key() shifts these out, so two endpoints of one device give different sender keys but the
// same device key.
std::uint64_t sender_key(const SenderId& id) {
    std::uint64_t key = 0;
    for (std::uint8_t b : id) key = key << 8 | b;
    return key;
}

// The TUID part of a sender key.
std::uint64_t device_key(std::uint64_t senderKey) { return senderKey >> 16; }

}  // namespace

const char* to_string(ReplayVerdict verdict) {
    switch (verdict) {
        case ReplayVerdict::Accepted: return "accepted";
        case ReplayVerdict::StaleSession: return "stale_session";
        case ReplayVerdict::ReplayedSequence: return "replayed_sequence";
        case ReplayVerdict::TrackerFull: return "tracker_full";
    }
    return "unknown";
}

ReplayTracker::ReplayTracker(ReplayTracker&& other) noexcept { *this = std::move(other); }

// The source is cleared explicitly because a moved-from vector has unspecified contents, and its
// records and keys must stay equally long. It keeps its time source and limits and can be used
// again as an empty tracker.
ReplayTracker& ReplayTracker::operator=(ReplayTracker&& other) noexcept {
    if (this != &other) {
        timeSource_ = other.timeSource_;
        limits_ = other.limits_;
        devices_ = std::move(other.devices_);
        senders_ = std::move(other.senders_);
        deviceKeys_ = std::move(other.deviceKeys_);
        senderKeys_ = std::move(other.senderKeys_);
        other.devices_.clear();
        other.senders_.clear();
        other.deviceKeys_.clear();
        other.senderKeys_.clear();
    }
    return *this;
}

// A miss returns the table size, which callers test as "not found"; findDevice() does the same.
std::size_t ReplayTracker::findSender(std::uint64_t key) const {
    const std::size_t n = senderKeys_.size();
    const std::uint64_t* keys = senderKeys_.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] == key) return i;
    }
    return n;
}

std::size_t ReplayTracker::findDevice(std::uint64_t key) const {
    const auto it = std::find(deviceKeys_.begin(), deviceKeys_.end(), key);
    return static_cast<std::size_t>(it - deviceKeys_.begin());
}

void ReplayTracker::removeSender(std::size_t index) {
    senders_.erase(senders_.begin() + static_cast<std::ptrdiff_t>(index));
    senderKeys_.erase(senderKeys_.begin() + static_cast<std::ptrdiff_t>(index));
}

template <typename Select>
std::size_t ReplayTracker::oldestSender(Select select) const {
    // The oldest acceptance; among equal times the first in the table.
    std::size_t oldest = senders_.size();
    for (std::size_t i = 0; i < senders_.size(); ++i) {
        if (select(senderKeys_[i]) && (oldest == senders_.size() || senders_[i].lastSeen < senders_[oldest].lastSeen))
            oldest = i;
    }
    return oldest;
}

// Call it after the sender has been removed: a device that still has a sender key in the table is
// left alone.
void ReplayTracker::forgetDeviceIfUnused(std::uint64_t deviceKey) {
    const bool stillKnown = std::any_of(senderKeys_.begin(), senderKeys_.end(),
                                        [&](std::uint64_t k) { return device_key(k) == deviceKey; });
    if (stillKnown) return;
    const std::size_t index = findDevice(deviceKey);
    if (index == devices_.size()) return;
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(index));
    deviceKeys_.erase(deviceKeys_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Checks the device's share or the device limit first, then the total. When the first step removes
// a sender, the table is already below maxSenders, so a refusal by the last check never follows a
// removal.
bool ReplayTracker::makeRoom(std::uint64_t deviceKey, bool knownDevice, TimePoint now) {
    const auto idle = [&](std::size_t index) { return now - senders_[index].lastSeen >= EVICTION_IDLE_TIME; };
    const auto evict = [&](std::size_t index) {
        const std::uint64_t evictedDevice = device_key(senderKeys_[index]);
        removeSender(index);
        forgetDeviceIfUnused(evictedDevice);
    };
    // The device's own share first: it gives way among its own senders only.
    if (knownDevice) {
        const auto own = [&](std::uint64_t k) { return device_key(k) == deviceKey; };
        if (static_cast<std::size_t>(std::count_if(senderKeys_.begin(), senderKeys_.end(), own)) >=
            limits_.maxSendersPerDevice) {
            const std::size_t oldest = oldestSender(own);
            if (oldest == senders_.size() || !idle(oldest)) return false;
            removeSender(oldest);  // the device keeps its other senders
        }
    } else if (devices_.size() >= limits_.maxDevices) {
        // A new device replaces the device whose newest acceptance is the oldest, all of it idle.
        std::size_t victim = devices_.size();
        // A device is as recent as its newest sender. With A seen at 100 s and 5000 s and B at
        // 2000 s, B is the victim, although A has the older single entry, and B can go from 5600 s
        // on.
        TimePoint victimSeen{};
        for (std::size_t d = 0; d < deviceKeys_.size(); ++d) {
            const std::uint64_t key = deviceKeys_[d];
            TimePoint seen{};
            bool any = false;
            for (std::size_t i = 0; i < senders_.size(); ++i) {
                if (device_key(senderKeys_[i]) != key) continue;
                if (!any || senders_[i].lastSeen > seen) seen = senders_[i].lastSeen;
                any = true;
            }
            if (victim == devices_.size() || seen < victimSeen) {
                victim = d;
                victimSeen = seen;
            }
        }
        if (victim == devices_.size() || now - victimSeen < EVICTION_IDLE_TIME) return false;
        const std::uint64_t victimKey = deviceKeys_[victim];
        // Runs backwards because removeSender() shifts the later entries down; a forward loop
        // would skip the one after each removal.
        for (std::size_t i = senders_.size(); i-- > 0;) {
            if (device_key(senderKeys_[i]) == victimKey) removeSender(i);
        }
        forgetDeviceIfUnused(victimKey);
    }
    if (senders_.size() >= limits_.maxSenders) {
        const std::size_t oldest = oldestSender([](std::uint64_t) { return true; });
        if (oldest == senders_.size() || !idle(oldest)) return false;
        evict(oldest);
    }
    return true;
}

ReplayVerdict ReplayTracker::evaluate(const SecurityOptions& security) {
    const NXSystemTimeInterface& clock = timeSource_ ? *timeSource_ : NXSystemTimeInterface::current();
    return evaluate(security, std::chrono::duration_cast<TimePoint>(clock.getMonotonicTime()));
}

// The checks come before any write, so a rejected packet neither raises the stored session nor
// refreshes lastSeen, and replays cannot keep a sender from becoming idle.
ReplayVerdict ReplayTracker::evaluate(const SecurityOptions& security, TimePoint now) {
    const std::uint64_t senderKey = sender_key(security.senderId);
    const std::uint64_t deviceKey = device_key(senderKey);
    std::size_t device = findDevice(deviceKey);
    std::size_t sender = findSender(senderKey);
    const bool knownSender = sender < senders_.size();

    if (device < devices_.size()) {
        const DeviceRecord& d = devices_[device];
        if (security.sessionId < d.sessionId) return ReplayVerdict::StaleSession;
        // Sequences are compared only within one session. With the device at session 6 and this
        // sender last accepted in session 5 at sequence 40, a packet with session 6 and sequence 3
        // passes; a second one with sequence 3 is then a replay.
        if (security.sessionId == d.sessionId && knownSender && senders_[sender].sessionId == security.sessionId &&
            security.sequence <= senders_[sender].sequence) {
            return ReplayVerdict::ReplayedSequence;
        }
    }

    if (!knownSender) {
        if (!makeRoom(deviceKey, device < devices_.size(), now)) return ReplayVerdict::TrackerFull;
        // Making room can erase device records, even this device's own when its last sender was
        // the one evicted, so the index found earlier may be out of date.
        device = findDevice(deviceKey);
        sender = senders_.size();
    }

    // The session is never lowered here, since a smaller one was already refused as stale. Raising
    // it makes packets of the earlier session stale for the device's other endpoints too.
    if (device < devices_.size()) {
        devices_[device].sessionId = security.sessionId;
    } else {
        devices_.push_back(DeviceRecord{sender_tuid(security.senderId), security.sessionId});
        deviceKeys_.push_back(deviceKey);
    }
    if (sender < senders_.size()) {
        SenderRecord& s = senders_[sender];
        s.sessionId = security.sessionId;
        s.sequence = security.sequence;
        s.lastSeen = now;
    } else {
        senders_.push_back(SenderRecord{sender_tuid(security.senderId), security.senderId, security.sessionId,
                                        security.sequence, now});
        senderKeys_.push_back(senderKey);
    }
    return ReplayVerdict::Accepted;
}

}  // namespace signet
