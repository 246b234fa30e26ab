// Device update events: the three report forms, wire values, time text and delivery to subscribers.
#include "WsTestSupport.h"

#include "foundation/CapturedLog.h"
#include "ws/DeviceUpdateEventPublisher.h"
#include "ws/WsSubscriptionStore.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using wstest::json;
using namespace std::chrono_literals;

// Checks device update events in two steps: first as JSON text built straight from a state, then
// as pushes recorded by a broadcaster. sampleState gives both tests the same started report, which
// each test changes in its own copy. The first test carries one state through start, progress,
// completion and failure, so its blocks depend on their order. The second publishes once before a
// session subscribes and twice after, because the store decides whether the broadcaster is called.
PropertyUpdateState sampleState() {
    PropertyUpdateState state;
    state.requestId = "req-1";
    state.deviceId = "dev-1";
    state.property = DevicePropertyType::DmxAddress;
    state.event = "api.device.property_change";
    state.phase = "started";
    // The 999 ms make rounding visible: the expected text ends in 23:59:07Z, so the fraction is
    // cut off and not rounded up to :08.
    state.startedAt = PropertyUpdateState::WallTime(1'738'367'947'999'000us); // 2025-01-31T23:59:07.999Z
    return state;
}

TEST(DeviceUpdateEvents, StartProgressAndCompletionForms) {
    PropertyUpdateState state = sampleState();
    // The flag false marks a report that is still running. The op is the same for every form, so a
    // client tells them apart by the completed member.
    json start = json::parse(DeviceUpdateEventPublisher::buildEnvelope(state, false));
    EXPECT_EQ(start["op"], "device/update/completed");
    EXPECT_EQ(start["type"], "event");
    EXPECT_EQ(start["id"], "");
    const json& p = start["payload"];
    EXPECT_EQ(p["requestId"], "req-1");
    EXPECT_EQ(p["deviceId"], "dev-1");
    EXPECT_EQ(p["property"], devicePropertyTypeToString(DevicePropertyType::DmxAddress));
    EXPECT_EQ(p["startedAt"], "2025-01-31T23:59:07Z");
    EXPECT_FALSE(p["completed"].get<bool>());
    EXPECT_EQ(p["phase"], "started");
    // The keys must be missing altogether; a null or an empty string would fail here.
    for (const char* absent : {"result", "completedAt", "fields", "message"}) EXPECT_FALSE(p.contains(absent)) << absent;

    state.phase.clear();
    state.message = "accepted by the gateway";
    json progress = json::parse(DeviceUpdateEventPublisher::buildEnvelope(state, false));
    EXPECT_FALSE(progress["payload"].contains("phase"));
    EXPECT_EQ(progress["payload"]["message"], "accepted by the gateway");

    state.message.clear();
    state.result = UpdateResult::Success;
    // A default WallTime is the epoch, and it must still be written out as a time, not taken for a
    // missing one.
    state.completedAt = PropertyUpdateState::WallTime{};
    json done = json::parse(DeviceUpdateEventPublisher::buildEnvelope(state, true));
    EXPECT_TRUE(done["payload"]["completed"].get<bool>());
    EXPECT_EQ(done["payload"]["result"], "success");
    EXPECT_EQ(done["payload"]["completedAt"], "1970-01-01T00:00:00Z");
    // A completion carries fields even when there are none, while the start form leaves the member
    // out.
    EXPECT_EQ(done["payload"]["fields"], json::array());
    EXPECT_FALSE(done["payload"].contains("message"));

    // A number cast into the enum stands in for a result without a wire name of its own; it must
    // come out as failure.
    state.result = static_cast<UpdateResult>(7);
    state.fields = {{"a", UpdateResult::Success, ""}, {"b", UpdateResult::Timeout, "no reply"}};
    json failed = json::parse(DeviceUpdateEventPublisher::buildEnvelope(state, true));
    EXPECT_EQ(failed["payload"]["result"], "failure");
    EXPECT_EQ(failed["payload"]["fields"],
              json::parse(R"([{"message":"","name":"a","result":"success"},{"message":"no reply","name":"b","result":"timeout"}])"));
    // The summary keeps name and result only: the message "no reply" of b does not show up.
    EXPECT_EQ(DeviceUpdateEventPublisher::fieldsSummary(state.fields), "[a=success, b=timeout]");
    EXPECT_EQ(DeviceUpdateEventPublisher::fieldsSummary({}), "[]");
    EXPECT_STREQ(DeviceUpdateEventPublisher::toWireValue(UpdateResult::PartialSuccess), "partial_success");
}

TEST(DeviceUpdateEvents, DeliveryToSubscribers) {
    ks::ws::WsSubscriptionStore store;
    wstest::RecordingBroadcaster broadcaster;
    DeviceUpdateEventPublisher publisher(store, broadcaster);
    {
        // The inner block ends the capture before the subscribed reports below are published.
        CapturedLog log;
        publisher.publishStarted(sampleState());
        EXPECT_TRUE(broadcaster.pushes().empty());
        bool debugLine = false;
        for (const auto& line : log.lines()) {
            if (line.find("DeviceUpdateEvent: no subscribers") != std::string::npos) debugLine = true;
            EXPECT_EQ(line.find("DeviceUpdateEvent: publishing"), std::string::npos);
        }
        EXPECT_TRUE(debugLine);
    }
    store.subscribe("device/update/completed", "ws-1");
    store.subscribe("device/update/completed", "ws-2");
    PropertyUpdateState state = sampleState();
    publisher.publishProgress(state);
    state.completedAt = state.startedAt + 2s;
    state.result = UpdateResult::Timeout;
    publisher.publishCompleted(state);
    const auto pushes = broadcaster.pushes();
    // Two reports to two sessions give two pushes, not four, since one push lists all its
    // sessions. The fatal check also guards the indexing below.
    ASSERT_EQ(pushes.size(), 2u) << "one broadcaster call per report";
    auto sessions = pushes[0].sessions;
    // Sorting keeps the test independent of the order in which the store lists its subscribers.
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(sessions, (std::vector<std::string>{"ws-1", "ws-2"}));
    EXPECT_FALSE(json::parse(pushes[0].text)["payload"]["completed"].get<bool>());
    EXPECT_EQ(json::parse(pushes[1].text)["payload"]["result"], "timeout");
}

} // namespace
