/*
 * Exercises two registries that hold the current problems for display: port conflicts keyed by
 * port number and protocol errors keyed by a text id. Both keep the time of the first report while
 * an entry stands, forget it on clearing, and hand out sorted snapshots. The conflict registry
 * also writes one log line per real change, which the tests count through CapturedLog.
 */
#include <gtest/gtest.h>

#include "catalogue/PortConflictRegistry.h"
#include "catalogue/ProtocolErrorRegistry.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using korvtest::linesWith;

constexpr int64_t kRegistryWall = 1797510000000000;  // 2026-12-17T12:20:00Z

TEST(PortConflictRegistry, FirstReportWinsAndOneWarning) {
    // The registry is given no clock, yet its timestamps come from this one, so the clock has to
    // exist before the first report.
    NXManualSystemTime clock(kRegistryWall, 1);
    CapturedLog log;
    PortConflictRegistry registry;
    registry.setConflict(6454, true);
    // Three seconds pass so that a second report which replaced the timestamp would show as
    // 12:20:03.
    clock.advance(std::chrono::seconds(3));
    registry.setConflict(6454, true);
    auto entries = registry.snapshotConflicts();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "conflict:6454");
    EXPECT_EQ(entries[0].protocol, "artnet");
    EXPECT_EQ(entries[0].timestamp, "2026-12-17T12:20:00Z");
    EXPECT_EQ(linesWith(log, "PortConflictRegistry: recorded conflict on port 6454 (artnet)"), 1u);

    // Clearing a port without conflict logs nothing; clearing one that has logs once.
    registry.setConflict(5568, false);
    registry.setConflict(6454, false);
    registry.setConflict(6454, false);
    EXPECT_EQ(linesWith(log, "cleared conflict"), 1u);
    EXPECT_EQ(linesWith(log, "PortConflictRegistry: cleared conflict on port 6454"), 1u);
    EXPECT_TRUE(registry.snapshotConflicts().empty());
}

TEST(PortConflictRegistry, LabelsAndPortOrder) {
    NXManualSystemTime clock(kRegistryWall, 1);
    PortConflictRegistry registry;
    // Reported out of order on purpose: the snapshot is sorted by port number, and a port without
    // a known protocol is labelled "unknown".
    for (uint16_t port : {6454, 5569, 9999, 5683, 5568}) registry.setConflict(port, true);
    std::vector<std::pair<uint16_t, std::string>> got;
    for (const auto& e : registry.snapshotConflicts()) got.emplace_back(e.port, e.protocol);
    EXPECT_EQ(got, (std::vector<std::pair<uint16_t, std::string>>{
                       {5568, "sacn"}, {5569, "llrp"}, {5683, "sig-net"}, {6454, "artnet"}, {9999, "unknown"}}));
}

TEST(ProtocolErrorRegistry, UpdateKeepsFirstTimestampAndOrder) {
    ProtocolErrorRegistry registry;
    registry.raiseError({"bind:6454", "system", "first", "2026-12-17T12:00:00Z"});
    // The same id replaces protocol and message but keeps the older 12:00 timestamp.
    registry.raiseError({"bind:6454", "artnet", "second", "2026-12-17T12:05:00Z"});
    auto errors = registry.snapshotErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].protocol, "artnet");
    EXPECT_EQ(errors[0].message, "second");
    EXPECT_EQ(errors[0].timestamp, "2026-12-17T12:00:00Z");

    // Clearing forgets the first timestamp, so the next report of this id starts afresh at 12:09.
    // Clearing an id that was never raised does nothing.
    registry.clearError("bind:6454");
    registry.clearError("never-raised");
    registry.raiseError({"bind:6454", "system", "again", "2026-12-17T12:09:00Z"});
    registry.raiseError({"b", "system", "x", "2026-12-17T12:01:00Z"});
    registry.raiseError({"a", "system", "y", "2026-12-17T12:01:00Z"});
    // Sorted by timestamp, then by id: "a" and "b" share 12:01, and "a" comes first although it
    // was raised later.
    std::vector<std::string> ids;
    for (const auto& e : registry.snapshotErrors()) ids.push_back(e.id + "@" + e.timestamp);
    EXPECT_EQ(ids, (std::vector<std::string>{"a@2026-12-17T12:01:00Z", "b@2026-12-17T12:01:00Z",
                                             "bind:6454@2026-12-17T12:09:00Z"}));
}

}  // namespace
