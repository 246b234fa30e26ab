// The slot history of a monitored universe: which slot values have held for `historyStableMs` (found on
// the delivery thread as a frame is taken in), the bounded queue of samples they make, and its writer (the
// monitor thread, outside the entries mutex).
#include "ws/DmxUniverseMonitorInternal.h"

#include "db/UniverseHistoryRepository.h"
#include "foundation/NXLogging.h"
#include "foundation/SessionContext.h"

#include <algorithm>
#include <iterator>
#include <limits>

using dmx_monitor::kSlots;

namespace {

// Slot-change offsets are kept below 2^31 ms (about 24 days) by moving the entry's base forward.
constexpr int64_t kHistoryRebaseMs = int64_t(1) << 31;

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

bool DmxUniverseMonitor::takeLevelsWithHistoryLocked(Entry& entry, const uint8_t* data, size_t length, SteadyTime now,
                                                     int64_t wallUs, bool firstFrame) {
    bool changed = false;
    std::vector<UniverseSample> samples;
    const int64_t stableMs = std::clamp<int64_t>(config_.historyStableMs, 0, kHistoryRebaseMs / 2);
    if (firstFrame) entry.historyBase = now;
    int64_t sinceBase = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.historyBase).count();
    // A held universe (the usual case) sends the same full frame again and again: nothing to walk until
    // its next due slot.
    if (!firstFrame && length == kSlots && sinceBase < kHistoryRebaseMs && sinceBase < int64_t(entry.historyDueMs) &&
        std::memcmp(data, entry.slots.data(), kSlots) == 0)
        return false;
    const bool rebased = sinceBase >= kHistoryRebaseMs;
    if (rebased) {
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
    // Before the earliest due offset no run has a level to record: a run whose levels stayed has nothing
    // to do, and only the runs that changed are walked (a universe in motion in a few slots changes a few
    // runs a frame). The earliest due offset is then kept as a bound that may come early (a walked run's
    // own due moved later), never late: the walk at that offset finds it exact again. A rebase moved the
    // runs' offsets but not that bound: its frame is walked whole.
    const bool noneDue = !firstFrame && !rebased && sinceBase < int64_t(entry.historyDueMs);
    uint32_t nextDue = noneDue ? entry.historyDueMs : std::numeric_limits<uint32_t>::max();
    const auto noteDue = [&](size_t group) {
        if (entry.slotRecorded[group] != 0xFF) nextDue = std::min(nextDue, entry.groupDueMs[group]);
    };
    for (size_t group = 0; group < kSlots / 8; ++group) {
        const size_t first = group * 8;
        const uint64_t levels = dmx_monitor::levelsAt(data, length, first);
        uint64_t held = 0;
        std::memcpy(&held, &entry.slots[first], 8);
        if (noneDue && levels == held) continue;
        ++historyRunsWalked_;
        uint8_t& recorded = entry.slotRecorded[group];
        if (!firstFrame && levels == held && (recorded == 0xFF || nowMs < entry.groupDueMs[group])) {
            noteDue(group);
            continue;
        }
        changed = changed || levels != held;
        if (firstFrame || allBytesDiffer(levels, held)) {
            // Every slot of the run changed (a universe in motion changes them all each frame): each
            // is held from now and none recorded, as the slot-by-slot walk below would leave them.
            std::fill_n(&entry.slotChangedMs[first], 8, nowMs);
            recorded = 0;
            entry.groupDueMs[group] = static_cast<uint32_t>(int64_t(nowMs) + stableMs);
            std::memcpy(&entry.slots[first], &levels, 8);
            noteDue(group);
            continue;
        }
        uint8_t bytes[8];
        std::memcpy(bytes, &levels, 8);
        uint32_t due = std::numeric_limits<uint32_t>::max();
        for (size_t i = first; i < first + 8; ++i) {
            const uint8_t bit = uint8_t(1u << (i - first));
            const uint8_t level = bytes[i - first];
            if (firstFrame || level != entry.slots[i]) {
                entry.slotChangedMs[i] = nowMs;
                recorded = uint8_t(recorded & ~bit);
            } else if (!(recorded & bit) && int64_t(nowMs) - int64_t(entry.slotChangedMs[i]) >= stableMs) {
                // Held long enough: written unless it is the level the slot was last written with (it
                // came back after a spell too short to be recorded).
                uint8_t& written = entry.slotWritten[group];
                if (!(written & bit) || entry.writtenLevels[i] != level) {
                    if (samples.empty()) samples.reserve(kSlots - i);
                    samples.push_back(UniverseSample{entry.protocol, int32_t(entry.address.universe()), int32_t(i),
                                                     wallUs / 1000, int32_t(level)});
                    entry.writtenLevels[i] = level;
                    written = uint8_t(written | bit);
                }
                recorded = uint8_t(recorded | bit);
            }
            if (!(recorded & bit)) due = std::min(due, uint32_t(entry.slotChangedMs[i] + stableMs));
        }
        entry.groupDueMs[group] = due;
        if (levels != held) std::memcpy(&entry.slots[first], &levels, 8);
        noteDue(group);
    }
    entry.historyDueMs = nextDue;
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
    return changed;
}

uint64_t DmxUniverseMonitor::droppedHistorySamples() const { return historyDropped_.load(); }

uint64_t DmxUniverseMonitor::historyRunsWalked() const {
    std::lock_guard lock(entriesMutex_);
    return historyRunsWalked_;
}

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
            // The batches are moved into one list (the pass empties them after this anyway); only a refused
            // write copies each batch's part back out for its retry.
            std::vector<UniverseSample> samples;
            std::vector<size_t> counts;
            size_t total = 0;
            for (auto batch = first; batch != last; ++batch) total += batch->samples.size();
            samples.reserve(total);
            for (auto batch = first; batch != last; ++batch) {
                counts.push_back(batch->samples.size());
                samples.insert(samples.end(), std::make_move_iterator(batch->samples.begin()),
                               std::make_move_iterator(batch->samples.end()));
            }
            if (!insert(first->rigId, samples)) {
                auto from = samples.begin();
                for (const size_t count : counts) {
                    insert(first->rigId, std::vector<UniverseSample>(from, from + std::ptrdiff_t(count)));
                    from += std::ptrdiff_t(count);
                }
            }
        }
        first = last;
    }
    batches.clear();
}
