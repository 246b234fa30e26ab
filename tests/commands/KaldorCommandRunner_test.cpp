// The gateway command runner against scripted gateway clients: the real coordinator, a device object
// whose exchanges the test answers, and the unified device found again by id in every step.
// Here: the outcomes, settings, reboot and reset, a device gone mid-command and writes from many threads.
#include "KaldorRunnerTestSupport.h"

#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"

namespace {

using namespace kaldorrunnertest;

// The casts pin numeric results to texts: 0 gives a bare "Success" and drops the action name, 1,
// 2, 4 and 5 give the action, " failed: " and a reason, while 9 and -1 fall through to "Unknown
// error". An empty action still leaves the leading space.
TEST(KaldorCommandOutcomes, MessagesAndFetchFailureVerdicts) {
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(0), "Settings update"), "Success");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(1), "Identify"), "Identify failed: Unable to reach the device");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(2), ""), " failed: Device response timeout");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(4), "DMX merge update"),
              "DMX merge update failed: Endpoint not found (device may not support this feature)");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(5), "X"), "X failed: Authentication required");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(9), "Reboot command"), "Reboot command failed: Unknown error");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(-1), "Reboot command"), "Reboot command failed: Unknown error");

    // These verdicts apply when the write was sent and the read-back failed. Results 1 and 2 leave
    // open whether the update took effect, so they do not count as a failed write. Result 6 does,
    // and then nothing is reported as the actual state.
    const json expected = {{"deviceName", "A"}};
    const CommandCheckResult unreachable = verificationFetchFailureResult(HttpResult(1), expected);
    EXPECT_EQ(unreachable.status, CommandCheckStatus::PartialSuccess);
    // Nothing was read, so the actual side is filled with the expected values. A consumer must not
    // take it as data from the gateway.
    EXPECT_EQ(json(unreachable.actual), expected);
    EXPECT_EQ(json(unreachable.expected), expected);
    EXPECT_EQ(verificationFetchFailureResult(HttpResult(2), expected).message,
              "Update sent, but verification timed out while the device was applying changes");
    const CommandCheckResult broken = verificationFetchFailureResult(HttpResult(6), expected);
    EXPECT_EQ(broken.status, CommandCheckStatus::Failure);
    EXPECT_TRUE(json(broken.actual).is_null());
    EXPECT_EQ(broken.message, "Verification failed: Device internal error");
}

// All three matchers walk the expected value and ignore extra object keys in the actual one. Full
// also needs arrays of equal length, Prefix compares by position and lets the actual array run
// longer, and ByKey finds the partner of each element through its "index" value.
TEST(KaldorCommandOutcomes, MatchingRules) {
    enum Rule { Full, Prefix, ByKey };
    struct Case {
        Rule rule;
        const char* expected;
        const char* actual;
        bool matches;
    };
    // Numbers compare by value, so 1 matches 1.0 but not "1" or true, and -1 does not match
    // 4294967295, its 32-bit wrap. A null accepts any value, yet its key must exist. In sparse
    // arrays {} and null are placeholders: Prefix still needs a slot for them, so three expected
    // entries fail against two, while ByKey skips them even against []. With duplicate indexes a
    // later right value does not make up for an earlier wrong one.
    const Case cases[] = {
        {Full, R"({"universe":1})", R"({"universe":1.0,"label":"x"})", true},
        {Full, R"({"universe":1})", R"({"universe":"1"})", false},
        {Full, R"({"universe":1})", R"({"Universe":1})", false},
        {Full, R"({"label":null})", R"({})", false},
        {Full, R"({"label":null})", R"({"label":5})", true},
        {Full, "null", "5", true},
        {Full, "null", R"("x")", true},
        {Full, "null", "[1]", true},
        {Full, "null", "null", true},
        {Full, "{}", R"({"a":1})", true},
        {Full, "{}", "[]", false},
        {Full, "{}", "1", false},
        {Full, "true", "1", false},
        {Full, "[1,2]", "[1,2,3]", false},
        {Full, "[]", "[]", true},
        {Full, "-1", "4294967295", false},
        {Prefix, "[1,2]", "[1,2,3]", true},
        {Prefix, R"([{},{"mode":2}])", R"([{"mode":0},{"mode":2},{"mode":7}])", true},
        {Prefix, R"([null,null,{"mode":1}])", R"([{"mode":1},{"mode":1}])", false},
        {Prefix, "[]", "[]", true},
        {Prefix, R"({"mode":1})", R"([{"mode":1}])", false},
        {ByKey, R"([{"index":2,"value":1}])", R"([{"index":1,"value":0},{"index":2,"value":1}])", true},
        {ByKey, R"([{"index":2,"value":1}])", R"([{"index":2,"value":0},{"index":2,"value":1}])", false},
        {ByKey, R"([{"value":1}])", R"([{"index":2,"value":1}])", false},
        {ByKey, R"([{}, null])", R"([])", true},
        {ByKey, R"([{"index":3}])", R"([5, {"index":3}])", true},
    };
    for (const Case& c : cases) {
        const json expected = json::parse(c.expected);
        const json actual = json::parse(c.actual);
        bool got = false;
        switch (c.rule) {
        case Full: got = KaldorJsonMatcher::jsonMatchesExpected(expected, actual); break;
        case Prefix: got = KaldorJsonMatcher::jsonMatchesExpectedSparseArrayPrefix(expected, actual); break;
        case ByKey: got = KaldorJsonMatcher::jsonMatchesExpectedSparseArrayByKey(expected, actual, "index"); break;
        }
        EXPECT_EQ(got, c.matches) << "rule " << int(c.rule) << ": " << c.expected << " vs " << c.actual;
    }
}

TEST_F(KaldorRunnerTest, WithoutGatewayHandleNothingIsSubmitted) {
    // Dropping the handle leaves the unified device in place, so the refusals below come from the
    // missing handle alone.
    resolved.kaldorDevice.reset();
    const std::vector<CommandResult> results = {
        runner.identify(resolved, 1, std::nullopt, {}),
        runner.setSettings(resolved, SettingsUpdate(), std::nullopt),
        runner.setIpConfig(resolved, IpUpdate()),
        runner.rebootDevice(resolved, std::nullopt),
        runner.factoryResetDevice(resolved, std::nullopt),
    };
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::Unsupported);
    }
    // The refusal is the return value itself. No command was started, so no verdict follows and a
    // caller must not wait for one.
    EXPECT_TRUE(observer.started.empty());
    EXPECT_TRUE(wire.exchanges.empty());
}

TEST_F(KaldorRunnerTest, SettingsWriteReadBackAndStore) {
    kaldor::DeviceSettings cached;
    cached.deviceName = "Old";
    // The model name decides about the PIN: for this model it stays out of the form and the
    // comparison, for the TQ10 used further down it is part of both.
    cached.deviceType = "KALDOR TZ12";
    info.settings = cached;
    SettingsUpdate update;
    update.setDeviceName("Stage left");
    update.setDisplayBrightness(3);
    update.setPinNumber(4321);  // not this model's: not sent, not compared

    // This is the record the read-back will find. It never receives PIN 4321, so the success below
    // also shows that the PIN was not compared.
    kaldor::DeviceSettings after = cached;
    after.deviceName = "Stage left";
    after.displayBrightness = 3;
    serve("/Setting.json", HttpResult::Success, json(after).dump());
    const std::string id = requestIdOf(runner.setSettings(resolved, update, std::string("req-set")));
    EXPECT_EQ(id, "req-set");
    // The write is already out when setSettings returns. It is exchange 0 because known settings
    // spare the read that would otherwise come first.
    ASSERT_EQ(wire.count("/save_setting"), 1u);
    for (const auto& [name, value] : wire.exchanges[0].form) EXPECT_NE(name, "PinNum");
    // The activity entry's two values in one vocabulary, the API's: the previous value as the client
    // record names it, with the PIN under the name the log masks.
    ASSERT_FALSE(observer.values.empty());
    const auto& [previous, asked] = observer.values.back();
    EXPECT_EQ(previous.value("deviceName", ""), "Old") << previous.dump();
    // Each key that was asked for needs a counterpart in the previous values, or the entry would
    // show a new value with no old one beside it.
    for (const auto& [key, value] : asked.items()) EXPECT_TRUE(previous.contains(key)) << key << " " << previous.dump();
    EXPECT_FALSE(previous.contains("DeviceName") || previous.contains("PinNum")) << previous.dump();
    // Answering the write sets off the read-back, which the body served above satisfies, so the
    // verdict is in when this call returns.
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(gatewayAdapter.calls, std::vector<std::string>{"clear:127.0.0.1:2"});
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success) << lastVerdict().message;
    EXPECT_EQ(lastVerdict().message, "Update successful");
    EXPECT_EQ(json(lastVerdict().actual).value("deviceName", ""), "Stage left");
    ASSERT_TRUE(info.settings);
    // The stored settings come from what was read back, so the cached "Old" is gone once the
    // verdict is in.
    EXPECT_EQ(info.settings->deviceName, "Stage left");
    EXPECT_EQ(info.settings->displayBrightness, 3);

    // The gateway kept another brightness: a partial success carrying both sides.
    update.setDisplayBrightness(4);
    // The served body still says brightness 3. Asking for 4 therefore differs in that one field
    // while the name agrees, and the accepted write becomes a partial success instead of a
    // failure.
    runner.setSettings(resolved, update, std::nullopt);
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(lastVerdict().message, "Settings verification mismatch after update");
    EXPECT_EQ(json(lastVerdict().expected).value("displayBrightness", 0), 4);
}

// Settings the record has not read yet: the write reads them first, and its verdict reports what the
// gateway then served as the previous value (the activity entry's "from"), never the defaults.
TEST_F(KaldorRunnerTest, SettingsWriteOverUnreadSettingsReportsWhatTheGatewayServed) {
    info.settings.reset();
    kaldor::DeviceSettings served;
    served.deviceName = "Served";
    served.deviceType = "KALDOR TZ12";
    // The served brightness equals the one asked for, so a single body can answer both the read
    // before the write and the read-back after it.
    served.displayBrightness = 5;
    serve("/Setting.json", HttpResult::Success, json(served).dump());
    SettingsUpdate update;
    update.setDisplayBrightness(5);
    runner.setSettings(resolved, update, std::nullopt);
    // Delivers the answer to the first read. The write goes out after that, which is why
    // /save_setting can be answered below.
    pump();
    ASSERT_EQ(wire.count("/Setting.json"), 1u) << "read before the write";
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success) << lastVerdict().message;
    // The record was empty at submission, so the old values travel with the verdict. The name
    // "Served" proves they came from the gateway, since a default-built record would not hold it.
    ASSERT_TRUE(lastVerdict().previous);
    const json previous = *lastVerdict().previous;
    EXPECT_EQ(previous.value("deviceName", ""), "Served") << previous.dump();
    EXPECT_EQ(previous.value("displayBrightness", 0), 5) << previous.dump();
    EXPECT_FALSE(previous.contains("tk8")) << previous.dump();
}

// A failed write decides the verdict by itself. After an accepted write the read-back decides:
// unreachable or timed out leaves the outcome open, a missing endpoint is a failure.
TEST_F(KaldorRunnerTest, SettingsVerdictsByWriteAndReadBackResult) {
    struct Case {
        HttpResult write;
        HttpResult read;
        CommandCheckStatus status;
        const char* message;
    };
    const Case cases[] = {
        {HttpResult::Timeout, HttpResult::Success, CommandCheckStatus::Failure,
         "Settings update failed: Device response timeout"},
        {HttpResult::Success, HttpResult::Unreachable, CommandCheckStatus::PartialSuccess,
         "Update sent, but verification could not be completed because the device was temporarily unreachable"},
        {HttpResult::Success, HttpResult::Timeout, CommandCheckStatus::PartialSuccess,
         "Update sent, but verification timed out while the device was applying changes"},
        {HttpResult::Success, HttpResult::NotFound, CommandCheckStatus::Failure,
         "Verification failed: Endpoint not found (device may not support this feature)"},
    };
    SettingsUpdate update;
    update.setDeviceName("Stage left");
    // Known settings keep the runner from reading before the write. The reads counted at the end
    // are thus read-backs alone: four cases, three of them with an accepted write, make 3.
    kaldor::DeviceSettings known;
    known.deviceName = "Known";
    info.settings = known;
    for (const Case& c : cases) {
        serve("/Setting.json", c.read);
        runner.setSettings(resolved, update, std::nullopt);
        answer("/save_setting", c.write);
        EXPECT_EQ(lastVerdict().status, c.status) << c.message;
        EXPECT_EQ(lastVerdict().message, c.message);
        EXPECT_EQ(info.settings->deviceName, "Known");  // nothing read, nothing stored
    }
    EXPECT_EQ(wire.count("/Setting.json"), 3u);  // no read-back after a failed write
}

TEST_F(KaldorRunnerTest, OutOfRangeValuesAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::function<void(SettingsUpdate&)> set;
    };
    // Each value would turn into a plausible one if it were narrowed first: 300 becomes 44 in 8
    // bits, 70000 becomes 4464 and -1 becomes 65535 in 16 bits. The check has to see the full
    // value.
    const Case cases[] = {
        {"brightness 300", [](SettingsUpdate& u) { u.setDisplayBrightness(300); }},
        {"device id 70000", [](SettingsUpdate& u) { u.setDeviceId(70000); }},
        {"device id -1", [](SettingsUpdate& u) { u.setDeviceId(-1); }},
    };
    for (const Case& c : cases) {
        SettingsUpdate update;
        // A valid field goes along in each case: one bad value refuses the whole update, and the
        // good part is not sent alone.
        update.setDeviceName("fine");
        c.set(update);
        const auto result = runner.setSettings(resolved, update, std::nullopt);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter) << c.what;
    }
    EXPECT_TRUE(wire.exchanges.empty());
    EXPECT_TRUE(observer.started.empty());
}

// Counterpart to the write above that leaves the PIN out. This model is sent PinNum=4321, and
// because the read-back says 1234 the accepted write ends as a partial success.
TEST_F(KaldorRunnerTest, PinIsSentToTheModelThatKeepsOneAndComparedThere) {
    kaldor::DeviceSettings cached;
    cached.deviceType = "KALDOR TQ10";
    info.settings = cached;
    SettingsUpdate update;
    update.setPinNumber(4321);
    kaldor::DeviceSettings after = cached;
    after.pinNumber = 1234;  // the gateway kept another PIN
    serve("/Setting.json", HttpResult::Success, json(after).dump());
    runner.setSettings(resolved, update, std::nullopt);
    ASSERT_EQ(wire.count("/save_setting"), 1u);
    bool sent = false;
    for (const auto& [name, value] : wire.exchanges[0].form) sent |= name == "PinNum" && value == "4321";
    EXPECT_TRUE(sent);
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
}

// Neither command has a read-back here: the answer to the request alone makes the verdict, and on
// success the actual side is a plain sentence instead of settings.
TEST_F(KaldorRunnerTest, RebootAndFactoryResetVerdicts) {
    int resets = 0;
    // The callback counts factory resets reported for this device id. The count must stay 0 after
    // the timed-out reset and reach 1 after the accepted one, so whatever hangs on it runs for a
    // confirmed reset.
    runner.setCallbacks(commandtest::resetCountingCallbacks(resets, resolved.deviceId));

    runner.rebootDevice(resolved, std::nullopt);
    answer("/Reboot_Device", HttpResult::Unreachable);
    EXPECT_EQ(lastVerdict().message, "Reboot command failed: Unable to reach the device");
    runner.rebootDevice(resolved, std::nullopt);
    answer("/Reboot_Device", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success);
    EXPECT_EQ(json(lastVerdict().actual), json("Device rebooted successfully"));

    runner.factoryResetDevice(resolved, std::nullopt);
    answer("/Reset_Default", HttpResult::Timeout);
    EXPECT_EQ(lastVerdict().message, "Factory reset command failed: Device response timeout");
    EXPECT_EQ(resets, 0);
    runner.factoryResetDevice(resolved, std::nullopt);
    answer("/Reset_Default", HttpResult::Success);
    EXPECT_EQ(json(lastVerdict().actual), json("Device factory reset successfully"));
    EXPECT_EQ(resets, 1);
}

TEST_F(KaldorRunnerTest, DeviceDeletedMidCommandStillGetsItsVerdict) {
    // The update below asks for brightness 5 and expects success against this default-built
    // record. The test therefore leans on 5 being the default; with another default the verdict
    // would be a mismatch.
    serve("/Setting.json", HttpResult::Success, json(kaldor::DeviceSettings{}).dump());
    kaldor::DeviceSettings known;
    known.deviceName = "Known";
    info.settings = known;
    SettingsUpdate update;
    update.setDisplayBrightness(5);
    runner.setSettings(resolved, update, std::nullopt);
    serve("/Identify.json", HttpResult::Success, R"({"IdentifyStatus":2})");
    // One gateway's commands run in turn, so this one waits behind the settings write. Its request
    // can be answered only after that write has its verdict.
    runner.identify(resolved, 1, std::nullopt, {});
    // The delete comes while both commands are pending. They look the device up by id when a reply
    // arrives, so they find nothing and skip their stores. The gateway handle stays, and replies
    // can still be delivered.
    ASSERT_TRUE(devices.deleteDevice(nullptr, resolved.unifiedDevice));
    // The pointer would dangle after the delete, so it is cleared before anything can follow it.
    resolved.unifiedDevice = nullptr;
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success);
    EXPECT_EQ(info.settings->deviceName, "Known");  // the store was skipped
    answer("/set_identify", HttpResult::Success);
    EXPECT_EQ(lastVerdict().message, "KALDOR identify verified");
    // The identify was verified from the reply, yet its state has no device to go to and stays
    // unset.
    EXPECT_FALSE(info.identifyState);
    EXPECT_EQ(observer.completed.size(), 2u);
}

// Four request threads issue writes, each under the tick lock as the device controller takes it, while
// the tick thread answers the gateway and runs the completions: every command ends with its verdict.
TEST_F(KaldorRunnerTest, WritesFromManyThreadsWhileTheTickDeliversReplies) {
    // Assigning an empty lock releases the one the fixture holds. Without this the threads would
    // block on the tick lock for good.
    held = TickLock();  // the threads below take it in turn
    serve("/Setting.json", HttpResult::Success, json(kaldor::DeviceSettings{}).dump());
    serve("/Identify.json", HttpResult::Success, R"({"IdentifyStatus":2})");
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::atomic<int> submitted{0};
    std::vector<std::thread> requesters;
    for (int t = 0; t < kThreads; ++t) {
        requesters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const TickLock lock = network.lockTickExecution();
                SettingsUpdate update;
                update.setDisplayBrightness(5);
                // Even threads write settings and odd ones identify, which gives 50 commands of
                // each kind, all to the same gateway.
                const bool ok = (t % 2 == 0) ? runner.setSettings(resolved, update, std::nullopt).has_value()
                                             : runner.identify(resolved, 1, std::nullopt, {}).has_value();
                if (ok) ++submitted;
            }
        });
    }
    std::thread tick([&] {
        // The limit turns a lost verdict into a failed count further down; without it the loop
        // would never end and the joins would hang.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            {
                const TickLock lock = network.lockTickExecution();
                // The size is read anew on each pass and entries are reached by index, so the loop
                // tolerates exchanges added while it answers.
                for (size_t i = 0; i < wire.exchanges.size(); ++i)
                    if (!wire.exchanges[i].answered) wire.answer(i, HttpResult::Success);
                pump();
                if (observer.completed.size() == size_t(kThreads * kPerThread)) return;
            }
            std::this_thread::yield();  // let the requesters in between two ticks
        }
    });
    for (auto& requester : requesters) requester.join();
    tick.join();
    // The threads are gone, so the counts can be read without a race. Taking the lock back
    // restores the state the fixture started with.
    held = network.lockTickExecution();
    EXPECT_EQ(submitted.load(), kThreads * kPerThread);
    ASSERT_EQ(observer.completed.size(), size_t(kThreads * kPerThread));
    for (const auto& [commandId, verdict] : observer.completed)
        EXPECT_EQ(verdict.status, CommandCheckStatus::Success) << verdict.message;
}

}  // namespace

namespace {

using namespace kaldorrunnertest;

// A write on the gateway's own page that can change what its Art-Net node reports completes once that
// node answered the ArtPoll its verdict sends, so the completion finds the Art-Net face showing it,
// whatever the verdict. A node that does not answer holds it for the limit only; a node that could not be
// asked holds nothing; a write that leaves the face alone, or a gateway without one, asks nothing.
TEST_F(KaldorWriteTest, AWriteThatCanMoveTheArtNetFaceCompletesOnceTheNodeAnswered) {
    const IPv4 nodeIp = IPv4::fromOctets(10, 0, 0, 85);
    UUIDv4 uuid{};
    uuid[0] = 0x4C;
    uuid[15] = 0x08;
    // The device is given pointers to these two records, so they are declared outside the block
    // and have to outlive the commands below.
    kaldor::KaldorDeviceInfo facedInfo;
    ArtNetRemoteDeviceInfo node;
    node.info.networkIp = nodeIp;
    {
        UnifiedDevice device(UnifiedDeviceId(uuid, nodeIp, RdmUid(0x4B44, 2), AcnCid{}));
        device.addDevice(UnifiedDevice::KALDOR, &facedInfo);
        device.addDevice(UnifiedDevice::ARTNET, &node);
        ASSERT_TRUE(devices.addDevice(device));
    }
    ResolvedDevice faced = resolved;
    // The local device ends with the block above. Commands need the manager's own entry, so it is
    // looked up again and the id is taken from there.
    faced.unifiedDevice = devices.findDeviceByUuid(uuid);
    faced.deviceId = faced.unifiedDevice->getIdAsString();

    std::vector<std::string> asked;
    // The callback captures this by reference, so changing it later switches the same callback
    // from "asked, wait for the node" to "could not ask, do not wait".
    bool nodeAsked = true;
    KaldorCallbacks callbacks;
    callbacks.askArtNetFace = [&](const std::string& deviceId, const std::string&) {
        asked.push_back(deviceId);
        return nodeAsked;
    };
    runner.setCallbacks(callbacks);
    ArtPollReplyMembers reply;
    reply.setIpAddress(nodeIp);
    const auto portWrite = [&](const ResolvedDevice& d) {
        return runner.setDmxPorts(d, listOf<model::KaldorDmxPortUpdate>(R"([{"universe":85}])"));
    };

    // The node answers: the write completes with its own verdict.
    ASSERT_TRUE(portWrite(faced));
    drain();
    // The gateway's exchanges are done by now, but the tick sends the question and completes
    // nothing. A second tick changes nothing either: ticks alone do not release the verdict before
    // the limit.
    coordinator.tick();
    EXPECT_EQ(asked, std::vector<std::string>{faced.deviceId});
    EXPECT_TRUE(observer.completed.empty()) << "completed before the Art-Net node answered";
    coordinator.tick();
    EXPECT_TRUE(observer.completed.empty());
    // The reply carries the address stored in the node's record. It completes the command at once,
    // with no further tick. The held verdict is a failure, which shows that the wait is not
    // reserved for successful writes.
    coordinator.onArtPollReply(reply);
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::Failure) << "the write's verdict stands";

    // A node that stays silent holds the verdict for the limit only.
    ASSERT_TRUE(portWrite(faced));
    drain();
    coordinator.tick();
    EXPECT_EQ(asked.size(), 2u);
    // Brackets the limit: 1 ms short of it the verdict is still held, and 2 ms later, at the limit
    // plus 1 ms, the tick lets it go without a reply.
    clocks.advanceMs(KaldorCommandRunner::kArtNetFaceRefreshLimitMs - 1);
    coordinator.tick();
    EXPECT_EQ(observer.completed.size(), 1u);
    clocks.advanceMs(2);
    coordinator.tick();
    ASSERT_EQ(observer.completed.size(), 2u);

    // A node that could not be asked holds nothing.
    nodeAsked = false;
    ASSERT_TRUE(portWrite(faced));
    drain();
    coordinator.tick();
    EXPECT_EQ(asked.size(), 3u);
    // The clock was not moved here, so this completion cannot come from the limit running out.
    EXPECT_EQ(observer.completed.size(), 3u);

    // A gateway without an Art-Net face, and a write that leaves the face alone, ask nothing and complete
    // with their answer.
    ASSERT_TRUE(portWrite(resolved));
    drain();
    // No tick was needed: without a question to the node the verdict completes as soon as the
    // gateway has answered.
    EXPECT_EQ(observer.completed.size(), 4u);
    ASSERT_TRUE(runner.setNetworkVlan(faced, recordOf<model::KaldorNetworkVlan>(
        R"({"idx":3,"ptNetVlanId":30,"ptNetVlanName":"c","ptNetVlanColor":1,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"",)"
        R"("ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":1})")));
    drain();
    EXPECT_EQ(observer.completed.size(), 5u);
    // Five writes completed but three questions were sent. The VLAN write used the device that has
    // an Art-Net face, so there it is the kind of write that decides, not the device.
    EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
