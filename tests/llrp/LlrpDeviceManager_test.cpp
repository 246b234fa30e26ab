#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "llrp/LlrpDeviceManager.h"

using namespace NX::LLRP;

namespace {

constexpr int64_t kTimeoutMs = 2000;

// What a walk of the whole table answers: the first time a target can time out, and the targets a
// time-out pass at `now` marks (in UID order).
std::optional<int64_t> walkNextTimeout(const LlrpDeviceManager& targets) {
    std::optional<int64_t> due;
    for (const auto& [uid, record] : targets.getRemoteDevices()) {
        if (record.info.state == 2) continue;
        const int64_t at = record.info.lastSeen + kTimeoutMs * 1000 + 1;
        due = due ? std::min(*due, at) : at;
    }
    return due;
}

std::vector<RdmUid> walkDueAt(const LlrpDeviceManager& targets, int64_t now) {
    std::vector<RdmUid> due;
    for (const auto& [uid, record] : targets.getRemoteDevices())
        if (record.info.state != 2 && now - record.info.lastSeen > kTimeoutMs * 1000) due.push_back(uid);
    return due;
}

}  // namespace

// A random run of arrivals, replies, returns after a time-out, direct record writes, removals, clears and
// time-out passes: after every step the indexed next time-out is the walk's, and every pass marks exactly
// the targets the walk finds due, in UID order. A path that changes a target without the index fails here.
TEST(LlrpTargetTable, TimeOutIndexAnswersAsAWalkOfTheTable) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        LlrpDeviceManager targets(LlrpLocalDeviceInfo{}, kTimeoutMs, 64);
        std::vector<RdmUid> marked;
        targets.onDeviceTimedOut = [&](const RdmUid& uid, const LlrpTargetRecord&) { marked.push_back(uid); };
        int64_t now = 1'000'000;
        const auto pick = [&] { return RdmUid(0x7FF7, uint32_t(random() % 40)); };
        for (int step = 0; step < 2000; ++step) {
            now += int64_t(random() % 400'000);
            const RdmUid uid = pick();
            switch (random() % 9) {
                case 0:
                case 1:
                    if (targets.addRemoteDevice(uid, IPv4::fromOctets(10, 0, 0, uint8_t(1 + random() % 3))))
                        targets.markSeen(uid, now);
                    break;
                case 2:
                case 3:
                    targets.markSeen(uid, now);  // a reply: also the return of a timed-out target
                    break;
                case 4:
                    // Written in place, as a reply handler of old did: seen later, index not told.
                    if (LlrpTargetRecord* record = targets.getRemoteDevice(uid); record && record->info.state != 2)
                        record->info.lastSeen = now;
                    break;
                case 5:
                    targets.removeRemoteDevice(uid);
                    break;
                case 6:
                    if (random() % 40 == 0) targets.clearAll();
                    // Put into the table directly (zeroed: it can time out at once).
                    else if (!targets.getRemoteDevice(uid))
                        targets.getRemoteDevices()[uid].info.lastSeen = now - int64_t(random() % 3'000'000);
                    break;
                default: {
                    const std::vector<RdmUid> expected = walkDueAt(targets, now);
                    marked.clear();
                    targets.checkDevicesForTimeouts(std::chrono::microseconds(now));
                    ASSERT_EQ(marked, expected) << "seed " << seed << " step " << step;
                    for (const RdmUid& timedOut : marked) EXPECT_EQ(targets.getRemoteDevice(timedOut)->info.state, 2);
                    break;
                }
            }
            ASSERT_EQ(targets.nextTimeoutDue(kTimeoutMs), walkNextTimeout(targets)) << "seed " << seed << " step " << step;
        }
    }
}
