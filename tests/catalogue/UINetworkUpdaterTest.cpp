#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "RefreshFakes.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/UINetworkUpdater.h"
#include "catalogue/UIDeviceRegistry.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmDevice.h"
#include "rest/UIDevice.h"
#include "rest/model/ProtocolStatus.h"

namespace {

using korvtest::linesWith;
using namespace refreshtest;
namespace model = org::openapitools::server::model;
using nlohmann::json;

constexpr int64_t kWall = 1797510000000000;  // 2026-12-17T12:20:00Z
constexpr int64_t kMono = 5000000000;

UUIDv4 updaterUuid(uint8_t n) { return testUuid(0x33, n); }

class UpdaterTest : public ::testing::Test {
protected:
    NXManualSystemTime clock{kWall, kMono};
    FakeManagers managers;
    UIDeviceRegistry registry;
    RecordingActivityLogger activity;
    UINetworkUpdater::StableIdIndex index;
    std::function<std::optional<std::string>(const std::string&)> resolve;
    std::unique_ptr<UINetworkUpdater> updater;
    std::deque<ArtNetRemoteDeviceInfo> nodes;
    std::deque<RdmDevice> responders;

    void SetUp() override {
        registry.addDevice(std::make_shared<UIDevice>("controller"));
        makeUpdater();
    }
    void makeUpdater() {
        updater = std::make_unique<UINetworkUpdater>(
            managers, registry, activity, "controller", index,
            [this](const std::string& stableId) { return resolve ? resolve(stableId) : std::nullopt; });
    }
    UnifiedDevice& root() { return managers.devices.getRootDevice(); }

    // An Art-Net node under the root with its MAC (its stable identity), address and long name.
    UnifiedDevice* addNode(uint8_t n, IPv4 ip, uint8_t macLast, const std::string& name = "Node",
                           IPv4 mask = IPv4::fromOctets(255, 0, 0, 0)) {
        nodes.emplace_back();
        auto& record = nodes.back();
        record.info.networkIp = ip;
        record.info.networkMask = mask;
        record.info.macAddress = MacAddress(0x02, 0, 0, 0, 0, macLast);
        record.info.setLongNameText(name);
        record.state = 1;
        record.lastSeen = kMono;
        UnifiedDevice device(UnifiedDeviceId(updaterUuid(n), ip, {}, {}));
        device.addDevice(UnifiedDevice::ARTNET, &record);
        EXPECT_TRUE(managers.devices.addDevice(std::move(device)));
        UnifiedDevice* stored = managers.devices.findDeviceByUuid(updaterUuid(n));
        EXPECT_TRUE(root().addChild(n, stored));
        return stored;
    }
    UnifiedDevice* addResponder(uint8_t n, UnifiedDevice* parent, uint32_t uidDevice) {
        responders.emplace_back(RdmUid(0x7a70, uidDevice));
        responders.back().state = 1;
        responders.back().lastSeen = kMono;
        UnifiedDevice device(UnifiedDeviceId(updaterUuid(n), {}, RdmUid(0x7a70, uidDevice), {}));
        device.addDevice(UnifiedDevice::RDM, &responders.back());
        EXPECT_TRUE(managers.devices.addDevice(std::move(device)));
        UnifiedDevice* stored = managers.devices.findDeviceByUuid(updaterUuid(n));
        if (parent) {
            EXPECT_TRUE(parent->addChild(1, stored));
        }
        return stored;
    }
    void remove(UnifiedDevice* device) { ASSERT_TRUE(managers.devices.deleteDevice(nullptr, device)); }
    std::string id(uint8_t n) { return uuidText(updaterUuid(n)); }
};

TEST_F(UpdaterTest, DiscoveredDisconnectedReconnectedAndDiscoveredAgainAfterClear) {
    UnifiedDevice* node = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    addResponder(2, node, 1);
    updater->processUnifiedDevices();
    EXPECT_EQ(activity.of<DeviceDiscoveredEvent>().size(), 2u);
    EXPECT_TRUE(registry.containsDevice(id(1)));
    EXPECT_TRUE(registry.containsDevice(id(2)));
    EXPECT_EQ(registry.getDevice(id(1))->getLastSeen(), "2026-12-17T12:20:00Z");
    EXPECT_EQ(updater->getLastRefreshStartTime().time_since_epoch().count(), kWall);

    activity.clear();
    remove(managers.devices.findDeviceByUuid(updaterUuid(2)));
    remove(managers.devices.findDeviceByUuid(updaterUuid(1)));
    updater->processUnifiedDevices();
    auto gone = activity.of<DeviceDisconnectedEvent>();
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_FALSE(registry.containsDevice(id(1)));
    EXPECT_TRUE(registry.containsDevice("controller"));  // never stale

    activity.clear();
    addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    updater->processUnifiedDevices();
    ASSERT_EQ(activity.of<DeviceReconnectedEvent>().size(), 1u);
    EXPECT_EQ(activity.of<DeviceReconnectedEvent>()[0].deviceId, id(1));
    EXPECT_TRUE(activity.of<DeviceDiscoveredEvent>().empty());

    activity.clear();
    registry.clearAll();
    updater->processUnifiedDevices();
    EXPECT_EQ(activity.of<DeviceDiscoveredEvent>().size(), 1u);
}

TEST_F(UpdaterTest, DeviceThatTimesOutInTheModelIsRecordedOfflineOnceAndBackOnce) {
    UnifiedDevice* node = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    updater->processUnifiedDevices();
    activity.clear();
    nodes.back().state = 2;  // timed out: the unified model keeps the device
    updater->processUnifiedDevices();
    updater->processUnifiedDevices();
    EXPECT_EQ(activity.of<DeviceDisconnectedEvent>().size(), 1u);
    nodes.back().state = 1;
    updater->processUnifiedDevices();
    updater->processUnifiedDevices();
    EXPECT_EQ(activity.of<DeviceReconnectedEvent>().size(), 1u);

    // Offline, then gone from the model: still one disconnect entry.
    activity.clear();
    nodes.back().state = 2;
    updater->processUnifiedDevices();
    remove(node);
    updater->processUnifiedDevices();
    EXPECT_FALSE(registry.containsDevice(id(1)));
    EXPECT_EQ(activity.of<DeviceDisconnectedEvent>().size(), 1u);
}

// Timed out in the model (every record in state 2): the device leaves the connected devices for the
// disconnected ones, keeping its last presentation, and comes back with its id once a record answers.
// A device whose records were never heard (state 0) and one still partly connected stay connected.
TEST_F(UpdaterTest, TimedOutDevicesMoveToTheDisconnectedListAndBack) {
    UnifiedDevice* node = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1, "Rack A");
    addResponder(2, node, 1);
    addNode(3, IPv4::fromOctets(10, 0, 0, 6), 3);
    nodes.back().state = 0;  // created, never heard
    updater->processUnifiedDevices();
    auto disconnectedIds = [&] {
        std::set<std::string> ids;
        for (const auto& device : registry.getDisconnectedDevicePtrs()) ids.insert(device->getId());
        return ids;
    };

    activity.clear();
    nodes.front().state = 2;
    responders.back().state = 2;
    {
        CapturedLog log;
        updater->processUnifiedDevices();
        EXPECT_EQ(linesWith(log, "Moving timed-out UIDevice to the disconnected devices"), 2u);
    }
    EXPECT_FALSE(registry.containsDevice(id(1)));
    EXPECT_FALSE(registry.containsDevice(id(2)));
    EXPECT_FALSE(registry.findDeviceByRdmUid("7a70:00000001").has_value());
    EXPECT_EQ(disconnectedIds(), (std::set<std::string>{id(1), id(2)}));
    for (const auto& device : registry.getDisconnectedDevicePtrs()) {
        EXPECT_EQ(device->getConnectionStatus(), "disconnected") << device->getId();
        for (const auto& protocol : device->getProtocols()) EXPECT_EQ(protocol.getConnectionState(), "disconnected");
    }
    const auto stored = registry.getDisconnectedDevicePtrs();
    const auto nodeDevice = std::find_if(stored.begin(), stored.end(), [&](const auto& d) { return d->getId() == id(1); });
    ASSERT_NE(nodeDevice, stored.end());
    EXPECT_EQ((*nodeDevice)->getIpAddress(), "10.0.0.5") << "last presentation kept";
    EXPECT_TRUE(registry.containsDevice(id(3))) << "never heard is no time-out";
    EXPECT_EQ(activity.of<DeviceDisconnectedEvent>().size(), 2u);

    // Further passes while away change nothing and record nothing.
    updater->processUnifiedDevices();
    EXPECT_EQ(activity.of<DeviceDisconnectedEvent>().size(), 2u);
    EXPECT_EQ(disconnectedIds().size(), 2u);

    // The node answers again, its responder not yet: only the node returns.
    activity.clear();
    nodes.front().state = 1;
    updater->processUnifiedDevices();
    EXPECT_TRUE(registry.containsDevice(id(1)));
    EXPECT_EQ(registry.getDevice(id(1))->getConnectionStatus(), "connected");
    EXPECT_EQ(disconnectedIds(), (std::set<std::string>{id(2)}));
    responders.back().state = 1;
    updater->processUnifiedDevices();
    EXPECT_TRUE(registry.containsDevice(id(2)));
    EXPECT_TRUE(disconnectedIds().empty());
    EXPECT_EQ(activity.of<DeviceReconnectedEvent>().size(), 2u);
    EXPECT_TRUE(activity.of<DeviceDiscoveredEvent>().empty());
}

// A confirmed write's value is in the client device as soon as the device is refreshed, before any pass.
// A pass that finds a device unchanged leaves the version it published as it is (neither copied nor
// published again): that version follows the pass time, so its times, its JSON and its summary show each
// pass's time, while a copy made of it keeps the time it showed then. A change publishes a new version.
TEST_F(UpdaterTest, UnchangedDeviceStaysThePublishedVersionAndShowsEachPassTime) {
    addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1, "Node");
    updater->processUnifiedDevices();
    std::shared_ptr<const UIDevice> before = registry.getDevice(id(1));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->getLastSeen(), "2026-12-17T12:20:00Z");

    struct Pass {
        const char* change;
        std::function<void()> apply;
        bool sameVersion;
        const char* lastSeen;
    };
    const Pass passes[] = {
        {"nothing", [] {}, true, "2026-12-17T12:20:01Z"},
        {"nothing, within the same second", [] {}, true, "2026-12-17T12:20:01Z"},
        {"the long name", [&] { nodes.front().info.setLongNameText("Renamed"); }, false, "2026-12-17T12:20:02Z"},
        {"nothing again", [] {}, true, "2026-12-17T12:20:03Z"},
    };
    for (const Pass& pass : passes) {
        if (std::string(pass.change) != "nothing, within the same second") clock.advance(std::chrono::seconds(1));
        const UIDevice heldCopy = *before;
        const std::string heldTime = heldCopy.getLastSeen();
        pass.apply();
        updater->processUnifiedDevices();
        const std::shared_ptr<const UIDevice> after = registry.getDevice(id(1));
        ASSERT_TRUE(after);
        EXPECT_EQ(after == before, pass.sameVersion) << pass.change;
        EXPECT_EQ(updater->lastPassApplied().kept, pass.sameVersion ? 1u : 0u) << pass.change;
        EXPECT_EQ(after->getLastSeen(), pass.lastSeen) << pass.change;
        EXPECT_EQ(after->getLastPolled(), pass.lastSeen) << pass.change;
        const json written = *after;
        EXPECT_EQ(written["lastSeen"], pass.lastSeen) << pass.change;
        EXPECT_EQ(written["lastPolled"], pass.lastSeen) << pass.change;
        EXPECT_EQ(after->toSummaryJson()["lastSeen"], pass.lastSeen) << pass.change;
        EXPECT_EQ(heldCopy.getLastSeen(), heldTime) << pass.change << ": a copy keeps the time it was made with";
        EXPECT_EQ(json(heldCopy)["lastPolled"], heldTime) << pass.change;
        before = after;
    }

    // A version another writer published (a copy) is written again by the next pass, marked as differing
    // in its times only, and left as it is from the pass after.
    ASSERT_TRUE(updater->refreshDevice(id(1)));
    const std::shared_ptr<const UIDevice> refreshed = registry.getDevice(id(1));
    EXPECT_FALSE(refreshed->followsPassTime());
    clock.advance(std::chrono::seconds(1));
    updater->processUnifiedDevices();
    const std::shared_ptr<const UIDevice> marked = registry.getDevice(id(1));
    ASSERT_NE(marked, refreshed);
    EXPECT_TRUE(marked->differsOnlyInTimesFrom(refreshed.get()));
    EXPECT_EQ(marked->getLastSeen(), "2026-12-17T12:20:04Z");
    EXPECT_EQ(refreshed->getLastSeen(), "2026-12-17T12:20:03Z");
    clock.advance(std::chrono::seconds(1));
    updater->processUnifiedDevices();
    EXPECT_EQ(registry.getDevice(id(1)), marked);
    EXPECT_EQ(marked->getLastSeen(), "2026-12-17T12:20:05Z");
}

// A device that leaves the connected ones, or that a reset pause leaves where it is, keeps the time of the
// last pass that saw it; the others show the new pass's time.
struct UnseenCase {
    const char* change;
    bool removed;  // from the model; else its record timed out
    bool paused;
    bool connectedAfter;
    const char* lastSeen;
};

class UpdaterUnseenDeviceTest : public UpdaterTest, public ::testing::WithParamInterface<UnseenCase> {};

TEST_P(UpdaterUnseenDeviceTest, KeepsTheTimeItHad) {
    const UnseenCase& c = GetParam();
    UnifiedDevice* node = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    addNode(2, IPv4::fromOctets(10, 0, 0, 6), 2);
    updater->processUnifiedDevices();
    clock.advance(std::chrono::seconds(1));
    updater->processUnifiedDevices();
    clock.advance(std::chrono::seconds(1));
    if (c.removed) remove(node);
    else nodes.front().state = 2;
    const auto pass = [&] {
        managers.paused = c.paused;
        updater->processUnifiedDevices();
        managers.paused = false;
    };
    pass();

    EXPECT_EQ(registry.containsDevice(id(1)), c.connectedAfter);
    const auto shown = [&] {
        std::shared_ptr<const UIDevice> found = registry.getDevice(id(1));
        for (const auto& gone : registry.getDisconnectedDevicePtrs())
            if (!found && gone->getId() == id(1)) found = gone;
        return found;
    };
    ASSERT_TRUE(shown());
    EXPECT_EQ(shown()->getLastSeen(), c.lastSeen);
    EXPECT_EQ(json(*shown())["lastPolled"], c.lastSeen);
    EXPECT_EQ(registry.getDevice(id(2))->getLastSeen(), "2026-12-17T12:20:02Z");
    // And it keeps it through the next pass of the same kind.
    clock.advance(std::chrono::seconds(1));
    pass();
    ASSERT_TRUE(shown());
    EXPECT_EQ(shown()->getLastSeen(), c.lastSeen);
    EXPECT_EQ(registry.getDevice(id(2))->getLastSeen(), "2026-12-17T12:20:03Z");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, UpdaterUnseenDeviceTest,
    ::testing::Values(UnseenCase{"removed", true, false, false, "2026-12-17T12:20:01Z"},
                      UnseenCase{"timedOut", false, false, false, "2026-12-17T12:20:02Z"},
                      UnseenCase{"timedOutDuringResetPause", false, true, true, "2026-12-17T12:20:01Z"},
                      UnseenCase{"removedDuringResetPause", true, true, true, "2026-12-17T12:20:01Z"}),
    [](const ::testing::TestParamInfo<UnseenCase>& info) { return std::string(info.param.change); });

TEST_F(UpdaterTest, RefreshingOneDeviceTakesTheModelsValueNowAndRecordsNothing) {
    addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1, "Old name");
    addNode(3, IPv4::fromOctets(10, 0, 0, 6), 3, "Other");
    updater->processUnifiedDevices();
    const auto other = registry.getDevice(id(3));
    activity.clear();

    nodes.front().info.setLongNameText("New name");  // the write's read-back reached the record
    EXPECT_EQ(registry.getDevice(id(1))->getDeviceName(), "Old name");
    EXPECT_TRUE(updater->refreshDevice(id(1)));
    EXPECT_EQ(registry.getDevice(id(1))->getDeviceName(), "New name");
    EXPECT_EQ(registry.getDevice(id(3)), other) << "other devices untouched";
    EXPECT_TRUE(activity.events.empty());

    // An addressing change is left to the pass, which records it.
    ASSERT_EQ(registry.getDevice(id(1))->getIpConfig(), "static");
    nodes.front().info.status2 |= 0x02;  // the node reports DHCP now
    EXPECT_TRUE(updater->refreshDevice(id(1)));
    EXPECT_EQ(registry.getDevice(id(1))->getIpConfig(), "static");
    EXPECT_EQ(registry.getDevice(id(1))->getIpAddress(), "10.0.0.5");
    updater->processUnifiedDevices();
    EXPECT_EQ(registry.getDevice(id(1))->getIpConfig(), "dhcp");
    EXPECT_EQ(activity.of<DetectedDeviceChangeEvent>().size(), 1u);
    activity.clear();
    {
        // Also from a thread that already holds the tick lock (the command completion's).
        TickLock tick = managers.lockTickExecution();
        nodes.front().info.setLongNameText("Third name");
        EXPECT_TRUE(updater->refreshDevice(id(1)));
    }
    EXPECT_EQ(registry.getDevice(id(1))->getDeviceName(), "Third name");

    // Nothing to refresh: an unknown or malformed id, a device that timed out (a pass moves it).
    EXPECT_FALSE(updater->refreshDevice(id(9)));
    EXPECT_FALSE(updater->refreshDevice("not-an-id"));
    nodes.front().state = 2;
    EXPECT_FALSE(updater->refreshDevice(id(1)));
    EXPECT_TRUE(registry.containsDevice(id(1)));
    EXPECT_TRUE(activity.events.empty());
}

TEST_F(UpdaterTest, EventsAndRegistryWritesHappenWithTheTickLockReleased) {
    struct LockWatch : IDeviceActivityLogger {
        TickMutex* mutex = nullptr;
        int underLock = 0, calls = 0;
        void log(DeviceActivityEvent) override {
            ++calls;
            underLock += mutex->isHeldByCurrentThread();
        }
    } watch;
    watch.mutex = &managers.mutex;
    UINetworkUpdater watched(managers, registry, watch, "controller", index, {});
    UnifiedDevice* node = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    addResponder(2, node, 1);
    watched.processUnifiedDevices();
    remove(managers.devices.findDeviceByUuid(updaterUuid(2)));
    watched.processUnifiedDevices();
    EXPECT_EQ(watch.calls, 3);
    EXPECT_EQ(watch.underLock, 0);
    EXPECT_FALSE(managers.mutex.isHeldByCurrentThread());
}

TEST_F(UpdaterTest, DetectedIpChangeOnlyBetweenTwoAddresses) {
    UnifiedDevice* node = addNode(1, IPv4{}, 1);
    (void)node;
    updater->processUnifiedDevices();
    activity.clear();
    nodes.back().info.networkIp = IPv4::fromOctets(10, 0, 0, 4);
    updater->processUnifiedDevices();
    EXPECT_TRUE(activity.of<DetectedDeviceChangeEvent>().empty());  // from empty: no event
    nodes.back().info.networkIp = IPv4::fromOctets(10, 0, 0, 5);
    updater->processUnifiedDevices();
    auto changes = activity.of<DetectedDeviceChangeEvent>();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].property, DevicePropertyType::IpConfig);
    EXPECT_EQ(changes[0].summary, "Detected IP change from 10.0.0.4 to 10.0.0.5");
    EXPECT_EQ(changes[0].previousValue, "10.0.0.4");
    EXPECT_EQ(changes[0].newValue, "10.0.0.5");
}

// A responder that answers again changes its protocol's time only: nothing is recorded, and the version
// is marked so. A protocol that changes its state is recorded once.
TEST_F(UpdaterTest, ProtocolStateChangeIsRecordedAndAnAnswerIsNot) {
    addResponder(2, addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1), 0x100);
    updater->processUnifiedDevices();
    const std::shared_ptr<const UIDevice> first = registry.getDevice(id(2));
    ASSERT_TRUE(first);
    activity.clear();
    clock.advance(std::chrono::seconds(2));
    responders.back().lastSeen = kMono + 1500000;
    updater->processUnifiedDevices();
    // The version published is marked as differing in the protocol's time (and the pass times) only.
    const std::shared_ptr<const UIDevice> answered = registry.getDevice(id(2));
    EXPECT_EQ(answered->protocolsView().at(0).getConnectionState(), "connected");
    EXPECT_NE(answered->protocolsView().at(0).getLastSeenTimestamp(), first->protocolsView().at(0).getLastSeenTimestamp());
    EXPECT_FALSE(answered->differsOnlyInTimesFrom(first.get()));
    EXPECT_TRUE(answered->differsOnlyInTimesOrProtocolTimesFrom(first.get()));
    EXPECT_FALSE(UIDevice(*answered).differsOnlyInTimesOrProtocolTimesFrom(first.get()));
    EXPECT_TRUE(activity.of<DetectedDeviceChangeEvent>().empty());

    // An answer with a new label is more than that.
    clock.advance(std::chrono::seconds(1));
    responders.back().lastSeen = kMono + 2500000;
    responders.back().deviceLabel = makeRdmLabel("Relabelled");
    updater->processUnifiedDevices();
    const std::shared_ptr<const UIDevice> relabelled = registry.getDevice(id(2));
    EXPECT_EQ(relabelled->getRdmDeviceLabel(), "Relabelled");
    EXPECT_FALSE(relabelled->differsOnlyInTimesOrProtocolTimesFrom(answered.get()));
    EXPECT_TRUE(activity.of<DetectedDeviceChangeEvent>().empty());

    responders.back().state = 0;
    updater->processUnifiedDevices();
    EXPECT_FALSE(registry.getDevice(id(2))->differsOnlyInTimesOrProtocolTimesFrom(relabelled.get()));
    const auto changes = activity.of<DetectedDeviceChangeEvent>();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].deviceId, id(2));
    EXPECT_EQ(changes[0].property, DevicePropertyType::PortProtocol);
    EXPECT_EQ(changes[0].summary, "RDM changed from connected to unknown");

    // A protocol that changes its state while the device stays as it was ("limited") is more than an
    // answer as well.
    UnifiedDevice* node = managers.devices.findDeviceByUuid(updaterUuid(1));
    responders.emplace_back(RdmUid(0x7a70, 0x200));
    responders.back().lastSeen = kMono;
    node->addDevice(UnifiedDevice::RDM, &responders.back());
    updater->processUnifiedDevices();
    const std::shared_ptr<const UIDevice> limited = registry.getDevice(id(1));
    ASSERT_EQ(limited->getConnectionStatus(), "limited");
    activity.clear();
    responders.back().state = 2;
    updater->processUnifiedDevices();
    const std::shared_ptr<const UIDevice> timedOut = registry.getDevice(id(1));
    EXPECT_EQ(timedOut->getConnectionStatus(), "limited");
    EXPECT_FALSE(timedOut->differsOnlyInTimesOrProtocolTimesFrom(limited.get()));
    ASSERT_EQ(activity.of<DetectedDeviceChangeEvent>().size(), 1u);
    EXPECT_EQ(activity.of<DetectedDeviceChangeEvent>()[0].summary, "RDM disconnected");
}

TEST(ProtocolChangeSummary, Table) {
    auto device = [](std::vector<std::pair<std::string, std::string>> statuses) {
        UIDevice d("x");
        std::vector<model::ProtocolStatus> list;
        for (auto& [protocol, state] : statuses) {
            model::ProtocolStatus s;
            s.setProtocol(protocol);
            s.setConnectionState(state);
            list.push_back(s);
        }
        d.setProtocols(list);
        return d;
    };
    struct Case {
        std::vector<std::pair<std::string, std::string>> before, after;
        std::string summary;
    } cases[] = {
        {{{"ARTNET", "connected"}, {"RDM", "connected"}}, {{"ARTNET", "disconnected"}, {"RDM", "connected"}}, "Art-Net disconnected"},
        {{{"ARTNET", "connected"}, {"RDM", "connected"}}, {{"RDM", "connected"}}, "Art-Net disconnected"},
        {{{"RDM", "connected"}}, {{"LLRP", "connected"}, {"RDM", "connected"}}, "LLRP connected"},
        {{{"RDM", "connected"}}, {{"RDM", "unknown"}}, "RDM changed from connected to unknown"},
        {{{"RDM", "unknown"}}, {{"RDM", "connected"}}, "RDM connected"},
        {{{"SACN", "connected"}, {"SIGNET", "unknown"}}, {{"SACN", "unknown"}, {"SIGNET", "connected"}},
         "Protocols changed: sACN changed from connected to unknown, SigNet connected"},
        {{{"KALDOR", "connected"}}, {{"KALDOR", "connected"}}, "Detected protocol connection change"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ks::network::summarizeProtocolChanges(device(c.before), device(c.after)), c.summary);
    }
    EXPECT_EQ(ks::network::protocolSnapshot(device({{"RDM", "connected"}, {"ARTNET", "unknown"}})),
              (std::vector<std::string>{"ARTNET:unknown", "RDM:connected"}));
}

TEST_F(UpdaterTest, OneArtIpProgQueryPerNodeOverTheUpdatersLife) {
    CapturedLog log;
    RecordingIpProgSender sender;
    sender.failing = true;
    updater->setArtNetIpQuerySender(&sender);
    UnifiedDevice* masked = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    UnifiedDevice* bare = addNode(2, IPv4::fromOctets(10, 0, 0, 6), 2, "Node", IPv4{});
    (void)masked;
    updater->processUnifiedDevices();
    ASSERT_EQ(sender.targets.size(), 1u);
    EXPECT_EQ(sender.targets[0], IPv4::fromOctets(10, 0, 0, 6));
    EXPECT_EQ(sender.requestIds[0], "");
    const auto& bytes = sender.packets[0].bytes;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 8), std::string("Art-Net\0", 8));
    EXPECT_EQ(bytes[8], 0x00);
    EXPECT_EQ(bytes[9], 0xF8);
    EXPECT_EQ(bytes[10], 0);
    EXPECT_EQ(bytes[11], 14);
    EXPECT_EQ(bytes[14], 0);  // query only
    EXPECT_EQ(linesWith(log, "Failed to send discovery-time Art-Net IP query"), 1u);

    updater->processUnifiedDevices();
    remove(bare);
    updater->processUnifiedDevices();
    addNode(2, IPv4::fromOctets(10, 0, 0, 6), 2, "Node", IPv4{});
    updater->processUnifiedDevices();
    EXPECT_EQ(sender.targets.size(), 1u);
}

TEST_F(UpdaterTest, GatewayCandidatesAreProbedOnlyWithGatewaysEnabled) {
    addNode(1, IPv4::fromOctets(10, 0, 0, 7), 1, "KALDOR TK8");
    addNode(2, IPv4::fromOctets(10, 0, 0, 8), 2, "Plain node");
    updater->processUnifiedDevices();
    EXPECT_TRUE(managers.gateways.added.empty());
    EXPECT_EQ(managers.gateways.stateLocks, 0);  // no gateway manager: no lock taken

    managers.kaldorEnabled = true;
    updater->processUnifiedDevices();
    EXPECT_EQ(managers.gateways.added, (std::vector<std::string>{"10.0.0.7"}));
    EXPECT_EQ(managers.gateways.ports, (std::vector<uint16_t>{80}));
    updater->processUnifiedDevices();
    EXPECT_EQ(managers.gateways.added.size(), 1u);  // tracked already

    UIDevice brasken("b");
    brasken.setManufacturerLabel("BrAsKeN Lighting");
    EXPECT_TRUE(ks::network::isGatewayCandidateLabel(brasken));
    UIDevice other("o");
    other.setManufacturerLabel("Kaldorish");
    other.setModelDescription("x");
    EXPECT_TRUE(ks::network::isGatewayCandidateLabel(other));
    UIDevice plain("p");
    plain.setManufacturerLabel("Acme");
    plain.setModelDescription("Tormalin box");  // the maker tokens count only in the manufacturer label
    EXPECT_FALSE(ks::network::isGatewayCandidateLabel(plain));
}

TEST_F(UpdaterTest, PausedPassRemovesNothing) {
    UnifiedDevice* node = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    updater->processUnifiedDevices();
    remove(node);
    managers.paused = true;
    updater->processUnifiedDevices();
    EXPECT_TRUE(registry.containsDevice(id(1)));
    managers.paused = false;
    updater->processUnifiedDevices();
    EXPECT_FALSE(registry.containsDevice(id(1)));

    // Nor does it move a device that timed out, or record it offline.
    addNode(2, IPv4::fromOctets(10, 0, 0, 6), 2);
    updater->processUnifiedDevices();
    activity.clear();
    nodes.back().state = 2;
    managers.paused = true;
    {
        CapturedLog log;
        updater->processUnifiedDevices();
        EXPECT_EQ(linesWith(log, "Moving timed-out UIDevice to the disconnected devices"), 0u);
    }
    EXPECT_TRUE(registry.containsDevice(id(2)));
    EXPECT_TRUE(activity.of<DeviceDisconnectedEvent>().empty());
    managers.paused = false;
    updater->processUnifiedDevices();
    EXPECT_FALSE(registry.containsDevice(id(2)));
    EXPECT_EQ(activity.of<DeviceDisconnectedEvent>().size(), 1u);
}

TEST_F(UpdaterTest, RediscoveredDeviceAdoptsItsEarlierId) {
    CapturedLog log;
    UnifiedDevice* node = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    updater->processUnifiedDevices();
    ASSERT_EQ(index.at("mac:020000000001"), id(1));
    remove(node);
    updater->processUnifiedDevices();

    // Same hardware, new unified id (a restart or a new discovery): it gets the earlier id back.
    addNode(9, IPv4::fromOctets(10, 0, 0, 5), 1);
    activity.clear();
    updater->processUnifiedDevices();
    EXPECT_TRUE(registry.containsDevice(id(1)));
    EXPECT_FALSE(registry.containsDevice(id(9)));
    EXPECT_NE(managers.devices.findDeviceByUuid(updaterUuid(1)), nullptr);
    EXPECT_EQ(activity.of<DeviceReconnectedEvent>().size(), 1u);
    EXPECT_EQ(linesWith(log, "UnifiedDevice adopted canonical device id"), 1u);

    // The resolver's and the index's answers change with no device written: the next full pass of the
    // snapshot cache looks them up.
    // A resolver answer equal to the current id is written into the index.
    index["mac:020000000001"] = "stale";
    clock.advance(UIDeviceSnapshotCache::kDefaultFullPassInterval);
    resolve = [&](const std::string& stableId) -> std::optional<std::string> {
        if (stableId == "mac:020000000001") return id(1);
        return std::nullopt;
    };
    updater->processUnifiedDevices();
    EXPECT_EQ(index.at("mac:020000000001"), id(1));

    // An index value that is no UUID keeps the discovered id.
    resolve = nullptr;
    index["mac:020000000001"] = "not-a-uuid";
    clock.advance(UIDeviceSnapshotCache::kDefaultFullPassInterval);
    updater->processUnifiedDevices();
    EXPECT_EQ(linesWith(log, "Resolved device id is not a UUID, keeping discovered id"), 1u);
    EXPECT_TRUE(registry.containsDevice(id(1)));
}

// A pass looks up for a canonical id only the devices that are new or written since their last look-up;
// the full pass of the snapshot cache looks every device up (an answer of the resolver may change alone).
TEST_F(UpdaterTest, CanonicalIdsAreLookedUpForNewAndWrittenDevicesAndOnFullPasses) {
    CapturedLog log;
    UnifiedDevice* node = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    addResponder(2, node, 0x10);
    updater->processUnifiedDevices();
    EXPECT_EQ(updater->lastPassAdoptionChecks(), 2u);
    clock.advance(std::chrono::seconds(1));
    updater->processUnifiedDevices();
    EXPECT_EQ(updater->lastPassAdoptionChecks(), 0u) << "still devices are not looked up again";

    // Answered again: the answer stamps move, nothing the look-up reads.
    clock.advance(std::chrono::seconds(1));
    responders.back().lastSeen = clock.getMonotonicTimeInMicroseconds();
    responders.back().noteAnswered();
    updater->processUnifiedDevices();
    EXPECT_EQ(updater->lastPassAdoptionChecks(), 0u);

    // A record written (the node's MAC: its stable id).
    nodes.front().info.macAddress = MacAddress(0x02, 0, 0, 0, 0, 7);
    nodes.front().info.noteChanged();
    clock.advance(std::chrono::seconds(1));
    updater->processUnifiedDevices();
    EXPECT_EQ(updater->lastPassAdoptionChecks(), 1u);
    EXPECT_EQ(index.at("mac:020000000007"), id(1));

    // A device new to the tree moves the manager's change version: every device is looked up.
    addResponder(3, node, 0x11);
    clock.advance(std::chrono::seconds(1));
    updater->processUnifiedDevices();
    EXPECT_EQ(updater->lastPassAdoptionChecks(), 3u);
    clock.advance(std::chrono::seconds(1));
    updater->processUnifiedDevices();
    EXPECT_EQ(updater->lastPassAdoptionChecks(), 0u);

    // A resolver that now names another id for the still responder: adopted on the next full pass.
    const std::string canonical = uuidText(updaterUuid(40));
    resolve = [&](const std::string& stableId) -> std::optional<std::string> {
        if (stableId == "rdm:7A70:00000010") return canonical;
        return std::nullopt;
    };
    clock.advance(std::chrono::seconds(1));
    updater->processUnifiedDevices();
    EXPECT_EQ(updater->lastPassAdoptionChecks(), 0u);
    clock.advance(UIDeviceSnapshotCache::kDefaultFullPassInterval);
    updater->processUnifiedDevices();
    EXPECT_EQ(updater->lastPassAdoptionChecks(), 3u);
    EXPECT_EQ(linesWith(log, "UnifiedDevice adopted canonical device id"), 1u);
    EXPECT_NE(managers.devices.findDeviceByUuid(updaterUuid(40)), nullptr);
    EXPECT_TRUE(registry.containsDevice(canonical));
    EXPECT_FALSE(registry.containsDevice(id(2)));
}

TEST_F(UpdaterTest, StableIndexSeededFromDisconnectedDevices) {
    auto known = std::make_shared<UIDevice>(id(1));
    known->stableId = "MAC:020000000001";
    registry.addDevice(known);
    registry.removeDevice(id(1));
    makeUpdater();
    EXPECT_EQ(index.at("mac:020000000001"), id(1));
    addNode(5, IPv4::fromOctets(10, 0, 0, 5), 1);
    updater->processUnifiedDevices();
    EXPECT_TRUE(registry.containsDevice(id(1)));
    EXPECT_EQ(activity.of<DeviceReconnectedEvent>().size(), 1u);
}

TEST_F(UpdaterTest, CycleIsBrokenAndOrphanIsRemovedOnce) {
    CapturedLog log;
    UnifiedDevice* node = addNode(1, IPv4::fromOctets(10, 0, 0, 5), 1);
    UnifiedDevice* fixture = addResponder(2, node, 1);
    // The fixture's port points back at the node (found through the manager by id): a loop.
    UnifiedDevice::PortInformation back;
    back.setTarget(node->getId());
    back.setDeviceManager(&managers.devices);
    fixture->addPort(4, back);
    updater->processUnifiedDevices();
    EXPECT_GE(linesWith(log, "Cycle detected: device already visited"), 1u);
    EXPECT_EQ(activity.of<DeviceDiscoveredEvent>().size(), 2u);

    // A merged RDM device without a parent is removed once, with one disconnect event.
    fixture->removePort(4);
    node->removeChild(fixture);
    activity.clear();
    updater->processUnifiedDevices();
    EXPECT_FALSE(registry.containsDevice(id(2)));
    EXPECT_EQ(activity.of<DeviceDisconnectedEvent>().size(), 1u);
    EXPECT_GE(linesWith(log, "Found orphaned merged RDM device"), 1u);
}

}  // namespace
