#pragma once
// The parts of the live DMX viewer that its source files share (DmxUniverseMonitor.cpp: the subscription
// life cycle, the pass and the thread; DmxUniverseTopics.cpp: topics and keys; DmxUniverseIntake.cpp: a
// frame's intake and its statistics; DmxUniverseSlotHistory.cpp: the slot history; DmxUniverseEnvelope.cpp:
// the frame event's text; DmxUniverseOverview.cpp: the overview). Included by those files only.
#include "ws/DmxUniverseMonitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace dmx_monitor {

inline constexpr size_t kSlots = 512;
// The framerate's window: the intervals of the last two seconds.
inline constexpr auto kRecentWindow = std::chrono::nanoseconds(2'000'000'000);

// The entry key of a parsed universe topic: its number without leading zeros, so that every spelling of
// one universe shares one entry and one tap.
std::string entryKey(const DmxUniverseMonitor::ParsedSubscription& parsed);

// The levels of slots [first, first + 8) of a frame of `length` slots as one word in memory order, read
// straight from the data (slots past its length read 0): one load for a run inside the frame.
inline uint64_t levelsAt(const uint8_t* data, size_t length, size_t first) {
    uint64_t levels = 0;
    if (first + 8 <= length)
        std::memcpy(&levels, data + first, 8);
    else if (first < length)
        std::memcpy(&levels, data + first, length - first);
    return levels;
}

} // namespace dmx_monitor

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
    std::array<uint8_t, dmx_monitor::kSlots> slots{};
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
    std::array<uint32_t, dmx_monitor::kSlots> slotChangedMs{};
    // One bit per slot, eight slots a byte, and for each run of eight the offset at which its first slot
    // not recorded yet has been held for `historyStableMs`: a frame skips each run of eight unchanged
    // slots that are recorded or not due yet.
    std::array<uint8_t, dmx_monitor::kSlots / 8> slotRecorded{};
    std::array<uint32_t, dmx_monitor::kSlots / 8> groupDueMs{};
    // The earliest due offset of the runs not all recorded (max: every slot recorded), as the last walk
    // left it: a whole frame equal to the held levels before then changes nothing and is not walked.
    uint32_t historyDueMs = 0;
    // The level each slot was last written to the history with (one bit a slot: written at all): a level
    // that settles where it was last written is not written again.
    std::array<uint8_t, dmx_monitor::kSlots> writtenLevels{};
    std::array<uint8_t, dmx_monitor::kSlots / 8> slotWritten{};
};
