/*
 * Tests the store of RDM device records: creation, caps, time-outs, clearing and the callbacks
 * around them. Times are passed in by the tests as microseconds, so no test waits, while the
 * time-out setting is in milliseconds. The last test runs the same scripted steps on two stores
 * and compares the store's own time-out pass and next due time with a plain walk over every
 * record. That walk is the reference, so a change to the time-out rules has to be made in it as
 * well.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/CapturedLog.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using rdm::RDMParameterID;

namespace {

// Counts the lines that contain the text, so a line holding it twice counts once.
size_t countLines(const CapturedLog& log, const std::string& needle) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

}  // namespace

TEST(RdmDeviceInfoManager, CreatesOneRecordPerUidAndNotifiesOnlyTheCreatingCall) {
    CapturedLog log;
    RdmDeviceInfoManager store(100);
    std::vector<RdmUid> told;
    // Called only when a call both creates the record and passes true. The callback looks the UID
    // up again, so the record has to be in the table before it runs.
    store.newDeviceCallback = [&](const RdmUid& uid) {
        told.push_back(uid);
        EXPECT_NE(store.getRemoteDevice(uid), nullptr);  // inserted before the call
    };
    RdmDevice* first = store.getOrCreateRemoteDevice(kDeviceUid, true);
    RdmDevice* second = store.getOrCreateRemoteDevice(kDeviceUid, true);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->uid, kDeviceUid);
    EXPECT_EQ(countLines(log, "New RDM UID 1234:ab"), 1u);
    EXPECT_EQ(told.size(), 1u);

    // Created without notice first. The second call asks for notice but finds the record already
    // there, so the count stays at 1.
    const RdmUid quiet{0x1234, 0xAC};
    store.getOrCreateRemoteDevice(quiet, false);
    store.getOrCreateRemoteDevice(quiet, true);
    EXPECT_EQ(told.size(), 1u);

    // The initial record: protocol version 1.0, everything else empty.
    EXPECT_EQ(first->rdmProtocolVersion[0], 1);
    EXPECT_EQ(first->rdmProtocolVersion[1], 0);
    EXPECT_EQ(first->state, 0);
    // The local record has its own UID from the start and is kept apart from the remote ones.
    EXPECT_EQ(store.getLocalDevice().uid, RdmUid(0x7FF7, 1));
}

// The constructor argument is the limit that counts: 301 records fit under 400, while a store made
// for 3 refuses the fourth.
TEST(RdmDeviceInfoManager, NominalCapacityIsNotACapButTheConfiguredCapIs) {
    RdmDeviceInfoManager store(400);
    for (uint32_t i = 1; i <= 301; ++i)
        ASSERT_NE(store.getOrCreateRemoteDevice(RdmUid(0x1111, i), false), nullptr) << i;
    EXPECT_EQ(store.getRemoteDevices().size(), 301u);

    CapturedLog log;
    RdmDeviceInfoManager capped(3);
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_NE(capped.getOrCreateRemoteDevice(RdmUid(0x1111, i), true), nullptr);
    // A refused UID gives a null pointer, so callers have to check the result before using it.
    EXPECT_EQ(capped.getOrCreateRemoteDevice(RdmUid(0x1111, 4), true), nullptr);
    EXPECT_EQ(capped.getOrCreateRemoteDevice(RdmUid(0x1111, 5), true), nullptr);
    EXPECT_NE(capped.getOrCreateRemoteDevice(RdmUid(0x1111, 2), true), nullptr);  // known UIDs still found
    // Two UIDs were refused but the full table is logged once, which keeps a busy network from
    // flooding the log.
    EXPECT_EQ(countLines(log, "RDM device table is full"), 1u);
    // Clearing makes room again, so a UID that was refused before now gets a record.
    capped.clearAll();
    EXPECT_NE(capped.getOrCreateRemoteDevice(RdmUid(0x1111, 4), true), nullptr);
    EXPECT_EQ(RdmDeviceInfoManager::configuredMaxRemoteDevices(), 20000u);
}

TEST(RdmDeviceInfoManager, TimeoutPassMarksOnceAtTheBoundary) {
    CapturedLog log;
    RdmDeviceInfoManager store(10);
    store.timeoutMs = 32000;
    RdmDevice* record = store.getOrCreateRemoteDevice(kDeviceUid, false);
    // In microseconds. With the 32000 ms time-out the last moment still in time is 5,000,000 +
    // 32,000,000 = 37,000,000.
    record->lastSeen = 5'000'000;
    record->state = 1;
    store.checkDevicesForTimeouts(std::chrono::microseconds(5'000'000 + 32'000'000));
    EXPECT_EQ(record->state, 1);
    // One microsecond past the limit: the comparison is strictly greater, so exactly 32 s of
    // silence is still accepted.
    store.checkDevicesForTimeouts(std::chrono::microseconds(5'000'000 + 32'000'001));
    EXPECT_EQ(record->state, 2);
    // The record is already in state 2, so this later pass neither changes it nor logs it a second
    // time.
    store.checkDevicesForTimeouts(std::chrono::microseconds(99'000'000));
    EXPECT_EQ(countLines(log, "RDM device 1234:ab timed out"), 1u);
    EXPECT_EQ(store.getRemoteDevices().size(), 1u);  // only marked

    // A record that was created but never seen counts as last seen at 0, so it times out just
    // after 32 s on the clock.
    RdmDevice* never = store.getOrCreateRemoteDevice(RdmUid(1, 1), false);
    store.checkDevicesForTimeouts(std::chrono::microseconds(32'000'001));
    EXPECT_EQ(never->state, 2);
}

TEST(RdmDeviceInfoManager, ClearAllKeepsTheLocalRecord) {
    RdmDeviceInfoManager store(10);
    store.getLocalDevice().deviceLabel = makeRdmLabel("local");
    store.getOrCreateRemoteDevice(kDeviceUid, false);
    int cleared = 0;
    // Runs while the records still exist, so that others holding pointers to them can let go in
    // time.
    store.remoteDevicesClearingCallback = [&] {
        ++cleared;
        EXPECT_EQ(store.getRemoteDevices().size(), 1u);  // told before the records go
    };
    // Clearing raises the change counter once for the whole table, not once per record.
    const uint32_t before = store.changeCounter.load();
    store.clearAll();
    EXPECT_TRUE(store.getRemoteDevices().empty());
    EXPECT_EQ(store.changeCounter.load(), before + 1);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(text(store.getLocalDevice().deviceLabel), "local");
}

TEST(RdmDeviceInfoManager, DisabledPidsShapeTheLocalList) {
    RdmDeviceInfoManager store(10);
    store.setAllSupportedPids({RDMParameterID::DEVICE_LABEL, RDMParameterID::DMX_START_ADDRESS,
                               RDMParameterID::LAMP_HOURS});
    // Disabling filters the list that is given out and does not alter the full list. That is why
    // an empty set of disabled ids brings all three back below, and the remaining ids keep their
    // order.
    store.setDisabledPids({RDMParameterID::DMX_START_ADDRESS});
    EXPECT_TRUE(store.isPidDisabled(RDMParameterID::DMX_START_ADDRESS));
    EXPECT_FALSE(store.isPidDisabled(RDMParameterID::DEVICE_LABEL));
    EXPECT_EQ(store.copyLocalSupportedParameters(),
              (std::vector{RDMParameterID::DEVICE_LABEL, RDMParameterID::LAMP_HOURS}));
    store.setDisabledPids({});
    EXPECT_EQ(store.copyLocalSupportedParameters().size(), 3u);
}

TEST(RdmDeviceInfoManager, FieldResponseCallbackReachesOldAndNewRemoteRecordsOnly) {
    RdmDeviceInfoManager store(10);
    RdmDevice* old = store.getOrCreateRemoteDevice(kDeviceUid, false);
    std::vector<RdmUid> calls;
    // The callback is put on the records that exist now and on those created later. No response is
    // delivered here, so only its presence is checked.
    store.setRdmFieldResponseCallback(
        [&](const RdmUid& uid, RDMParameterID, const void*, size_t) { calls.push_back(uid); });
    RdmDevice* later = store.getOrCreateRemoteDevice(RdmUid(2, 2), false);
    ASSERT_TRUE(old->fieldResponseCallback);
    ASSERT_TRUE(later->fieldResponseCallback);
    EXPECT_FALSE(store.getLocalDevice().fieldResponseCallback);
}

TEST(RdmDevice, NameAndIdentityForTheDeviceModel) {
    RdmDevice device(kDeviceUid);
    device.deviceLabel = makeRdmLabel("Spot 1");
    // The device model sees a record through this base class, so the checks go through it rather
    // than through RdmDevice.
    const util::DeviceInfoBase& base = device;
    EXPECT_EQ(base.displayName(), "Spot 1");
    // The manufacturer is the upper 16 bits of the UID, 0x1234 in 1234:ab.
    EXPECT_EQ(base.hardwareIdentity().estaManufacturer, 0x1234);
    // A label holds at most 32 characters, so 40 end up as 32.
    device.deviceLabel = makeRdmLabel(std::string(40, 'x'));
    EXPECT_EQ(base.displayName(), std::string(32, 'x'));

    RdmDevice copy = device;  // copies every module
    EXPECT_EQ(copy.uid, kDeviceUid);
    EXPECT_EQ(copy.deviceLabel, device.deviceLabel);
}

namespace {

// One step of a time-out sequence, at `atMs` (monotonic ms). `device` is the UID's device id.
struct TimeoutStep {
    // Created makes a record without marking it seen, while Seen also notes the time. Marked sets
    // the timed-out state from outside, and Cleared and TimeoutMs act on the whole store and
    // ignore the device.
    enum Kind { Created, Seen, Listed, Unlisted, Marked, Cleared, TimeoutMs } kind;
    int64_t atMs;
    uint32_t device = 0;
    // Listed: when the advertisement was committed, in ms (0: atMs); Unlisted: the state another transport
    // leaves (-1: untouched); TimeoutMs: the new value.
    int64_t value = 0;
};

// Steps are applied in the order listed, not sorted by time; the last sequence goes from 1001 ms
// back to 1000 ms.
struct TimeoutSequence {
    const char* name;
    std::vector<TimeoutStep> steps;
};

// The manufacturer part is fixed, so UIDs sort by their device number.
RdmUid sequenceUid(uint32_t device) { return RdmUid(0x4C41, device); }

// What the callers of the store do for each step (the RDM receive path, the Art-Net listing, the end of a
// listing, another transport's verdict, the table being cleared).
void applyStep(RdmDeviceInfoManager& store, const TimeoutStep& step) {
    // Steps are written in milliseconds and the store counts in microseconds.
    const int64_t at = step.atMs * 1000;
    const RdmUid uid = sequenceUid(step.device);
    switch (step.kind) {
    case TimeoutStep::Created:
        store.getOrCreateRemoteDevice(uid, false);
        break;
    case TimeoutStep::Seen:
        if (RdmDevice* record = store.getOrCreateRemoteDevice(uid, true)) store.markSeen(*record, at);
        break;
    case TimeoutStep::Listed:
        // A given value stands for an older advertisement: the step at 2150 ms with value 1500
        // passes 1,500,000 instead of 2,150,000.
        if (RdmDevice* record = store.getOrCreateRemoteDevice(uid, false)) record->noteListedByNode(step.value ? step.value * 1000 : at);
        break;
    case TimeoutStep::Unlisted:
        if (RdmDevice* record = store.getRemoteDevice(uid)) {
            // Fields written directly on the record are unknown to the store, so refreshTimeout
            // has to follow each change. Otherwise the next due time would still rest on the old
            // values.
            record->listedByNode = false;
            store.refreshTimeout(uid);
            if (step.value >= 0) {
                record->state = uint8_t(step.value);
                store.refreshTimeout(uid);
            }
        }
        break;
    case TimeoutStep::Marked:
        // No refresh follows here on purpose of the comparison: the store has to notice by itself
        // that the record is no longer due.
        if (RdmDevice* record = store.getRemoteDevice(uid)) record->state = 2;
        break;
    case TimeoutStep::Cleared:
        store.clearAll();
        break;
    case TimeoutStep::TimeoutMs:
        store.timeoutMs = step.value;
        break;
    }
}

// The pass as a walk over every record: the behaviour the store's pass has to keep.
std::vector<std::string> referencePass(RdmDeviceInfoManager& store, int64_t now) {
    // Collects the messages in the table's order, so the comparison also covers the order in which
    // the store logs several time-outs of one pass.
    std::vector<std::string> timedOut;
    for (auto& [uid, record] : store.getRemoteDevices()) {
        // A record that a node lists does not age, however long ago it was last seen.
        if (record.listedByNode) continue;
        if (now - record.lastSeen > store.timeoutMs * 1000 && record.state != 2) {
            timedOut.push_back("RDM device " + uid.toString() + " timed out");
            record.state = 2;
        }
    }
    return timedOut;
}

// Gives the earliest time at which a pass would mark some record, or nullopt when each record is
// listed or already timed out.
std::optional<int64_t> referenceDue(const RdmDeviceInfoManager& store) {
    std::optional<int64_t> due;
    for (const auto& [uid, record] : store.getRemoteDevices()) {
        if (record.listedByNode || record.state == 2) continue;
        // The extra 1 matches the strictly-greater test of the pass: last seen at 1,000,000 with a
        // 1000 ms time-out is due at 2,000,001.
        const int64_t at = record.lastSeen + store.timeoutMs * 1000 + 1;
        due = due ? std::min(*due, at) : at;
    }
    return due;
}

std::vector<std::pair<RdmUid, uint8_t>> states(const RdmDeviceInfoManager& store) {
    std::vector<std::pair<RdmUid, uint8_t>> out;
    for (const auto& [uid, record] : store.getRemoteDevices()) out.emplace_back(uid, record.state);
    return out;
}

}  // namespace

// Every sequence runs on two stores: one with the store's own pass and due time, one with a walk over
// every record. Passes run at each event and, in the stepping run, also just before and at each due time.
TEST(RdmDeviceInfoManager, TimeoutPassMatchesAWalkOverEveryRecord) {
    using S = TimeoutStep;
    // Each step is kind, time in ms, device and value. In "seen again at the time-out" the record
    // is due at 2,000,001 µs, so being seen at 2,000,000 is just in time. Its next due time,
    // 3,000,001, passes before it is seen at 3001 ms, and only the stepping run has a pass in that
    // gap.
    const std::vector<TimeoutSequence> sequences = {
        {"seen, then silent", {{S::Seen, 1000, 1}, {S::Seen, 1500, 2}, {S::Seen, 1500, 3}}},
        {"never seen", {{S::Created, 500, 1}, {S::Seen, 600, 2}}},
        {"seen again before the time-out",
         {{S::Seen, 1000, 1}, {S::Seen, 1000, 2}, {S::Seen, 1800, 1}, {S::Seen, 2600, 1}, {S::Seen, 2601, 3}}},
        {"seen again after the time-out",
         {{S::Seen, 1000, 1}, {S::Seen, 2500, 1}, {S::Seen, 2700, 2}, {S::Seen, 3400, 2}, {S::Seen, 5000, 1}}},
        {"seen again at the time-out", {{S::Seen, 1000, 1}, {S::Seen, 2000, 1}, {S::Seen, 3001, 1}}},
        {"listed by a node, then unlisted",
         {{S::Seen, 1000, 1}, {S::Listed, 1500, 1}, {S::Seen, 1500, 2}, {S::Unlisted, 4000, 1, -1},
          {S::Listed, 4200, 2}, {S::Unlisted, 4300, 2, -1}}},
        {"unlisted, another transport decides",
         {{S::Listed, 1000, 1}, {S::Listed, 1000, 2}, {S::Unlisted, 1200, 1, 2}, {S::Unlisted, 1300, 2, 1},
          {S::Seen, 1500, 1}}},
        {"listed again after the time-out",
         {{S::Seen, 1000, 1}, {S::Listed, 3000, 1}, {S::Listed, 3900, 1}, {S::Unlisted, 4500, 1, -1}}},
        {"listed with an older advertisement", {{S::Seen, 2000, 1}, {S::Listed, 2100, 1}, {S::Listed, 2150, 1, 1500},
                                                {S::Unlisted, 2200, 1, -1}}},
        {"marked by another transport, then seen",
         {{S::Seen, 1000, 1}, {S::Seen, 1000, 2}, {S::Marked, 1400, 1}, {S::Seen, 1700, 1}, {S::Marked, 1800, 2}}},
        {"removed, then re-added",
         {{S::Seen, 1000, 1}, {S::Seen, 1100, 2}, {S::Cleared, 1200}, {S::Seen, 1900, 1}, {S::Created, 2300, 2},
          {S::Cleared, 2950}, {S::Listed, 3000, 1}, {S::Unlisted, 3500, 1, -1}}},
        {"removed while timed out",
         {{S::Seen, 1000, 1}, {S::Seen, 2500, 2}, {S::Cleared, 2600}, {S::Seen, 2700, 1}}},
        {"time-out changed",
         {{S::Seen, 1000, 1}, {S::Seen, 1100, 2}, {S::Seen, 1100, 3}, {S::TimeoutMs, 1500, 0, 2000},
          {S::Seen, 2000, 3}, {S::TimeoutMs, 3050, 0, 500}, {S::Seen, 3060, 1}, {S::TimeoutMs, 3100, 0, 1000}}},
        {"many at once, in UID order",
         {{S::Seen, 1000, 3}, {S::Seen, 1000, 1}, {S::Seen, 1001, 2}, {S::Seen, 1000, 5}, {S::Seen, 1500, 4},
          {S::Seen, 1999, 5}}},
    };
    // The last step is at 5000 ms and the longest time-out is 2000 ms, so whatever is still
    // pending has run out by then.
    constexpr int64_t kEndMs = 9000;
    for (const TimeoutSequence& sequence : sequences) {
        // Passes at events alone can come late and find several records overdue at once; stepping
        // meets each due time exactly.
        for (const bool stepping : {true, false}) {
            SCOPED_TRACE(std::string(sequence.name) + (stepping ? ", stepping through due times" : ", passes at events"));
            CapturedLog log;
            RdmDeviceInfoManager queued(100);
            RdmDeviceInfoManager walked(100);
            queued.timeoutMs = walked.timeoutMs = 1000;
            int64_t last = 0;
            const auto pass = [&](int64_t now) {
                SCOPED_TRACE("pass at " + std::to_string(now) + " µs");
                // The log keeps growing, so remembering its length limits the comparison to lines
                // written by this pass.
                const size_t before = log.lines().size();
                queued.checkDevicesForTimeouts(std::chrono::microseconds(now));
                const auto lines = log.lines();
                std::vector<std::string> logged;
                for (size_t i = before; i < lines.size(); ++i)
                    if (lines[i].find("timed out") != std::string::npos) logged.push_back(lines[i]);
                // The walked store never runs its own pass. The reference changes its states and
                // returns the text instead of logging it, so the log holds time-out lines from the
                // queued store only.
                const std::vector<std::string> expected = referencePass(walked, now);
                ASSERT_EQ(logged.size(), expected.size());
                for (size_t i = 0; i < logged.size(); ++i)
                    EXPECT_NE(logged[i].find(expected[i]), std::string::npos) << logged[i];
                EXPECT_EQ(states(queued), states(walked));
                // An exact match is needed: a due time that is too late would delay a time-out,
                // and one that is too early would cause a pass with nothing to do.
                EXPECT_EQ(queued.nextTimeoutDue(), referenceDue(walked));
                last = now;
            };
            const auto runUntil = [&](int64_t until) {
                if (!stepping) return;
                // The due time is read again after each pass, because marking the due records
                // moves it on to the next one or leaves none.
                for (auto due = referenceDue(walked); due && *due <= until; due = referenceDue(walked)) {
                    // The pass one microsecond earlier must mark nothing. It is left out when a
                    // pass has already run at that time or later.
                    if (*due - 1 > last) pass(*due - 1);
                    pass(*due);
                }
            };
            for (const TimeoutStep& step : sequence.steps) {
                // Due times up to the step are handled first, so a record that runs out before the
                // step is marked before the step can renew it.
                runUntil(step.atMs * 1000);
                applyStep(queued, step);
                applyStep(walked, step);
                // Compared before the pass too, so that the pass cannot hide a due time which the
                // step itself left wrong.
                EXPECT_EQ(queued.nextTimeoutDue(), referenceDue(walked));
                pass(step.atMs * 1000);
                // A failed assertion inside the pass lambda only leaves the lambda. Without this
                // check the two stores would go on from different states and report follow-on
                // errors.
                if (HasFatalFailure()) return;
            }
            runUntil(kEndMs * 1000);
            // The closing pass runs in both modes; without stepping it is the one that finds the
            // time-outs left after the last step.
            pass(kEndMs * 1000);
        }
    }
}
