// The network service's snapshot cache: what keeps a snapshot current, its texts, the inputs that
// invalidate it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ApiTestSupport.h"
#include "NetworkApiNXTestSupport.h"
#include "api/NetworkApiNX.h"
#include "catalogue/ProtocolErrorRegistry.h"
#include "foundation/CapturedLog.h"
#include "db/DatabaseResetRepository.h"
#include "db/DeviceRepository.h"
#include "db/GroupRepository.h"
#include "catalogue/UIDeviceFactory.h"
#include "db/SettingsRepository.h"
#include "db/StoreTestSupport.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/OwnIdentity.h"
#include "foundation/SessionContext.h"
#include "runtime/RigUniverseScope.h"
#include "rest/model/CreateDeviceGroup.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/LiveData.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/UpdateDeviceGroup.h"
#include "signet/CredentialTestSupport.h"
#include "support/Eventually.h"

using json = nlohmann::json;
using namespace apitest;

namespace {

const IPv4 kCacheTestLocal = *IPv4::tryParse("10.0.0.1");

} // namespace
TEST(ObservedDmxSignature, ListsArtNetSacnAndSignetButNotBroadcastOrPreview) {
    ObservedDmxUniverseMonitor::Snapshot snapshot;
    EXPECT_EQ(observedDmxSignature(snapshot), "dmx");
    snapshot.artNet = {{1, 512, 0, {}}, {0x7FFF, 512, 0, {}}};
    snapshot.sacn = {{7, 24, 0, {}}};
    snapshot.signet = {{3, 100, 0, {}}};
    snapshot.signetPreview = {{9, 512, 0, {}}};
    EXPECT_EQ(observedDmxSignature(snapshot), "dmx|a:1:512|s:7:24|g:3:100");
}

TEST_F(NetworkApiTest, CacheServesCopiesUntilStatusOrObservedUniversesChange) {
    const IPv4 source = *IPv4::tryParse("10.0.0.50");
    auto first = api->getNetworkLiveData();
    EXPECT_EQ(api->getNetworkLiveData(), first);
    EXPECT_EQ(controller.connectedReads, 1);

    // Art-Net broadcast universe and Sig-Net preview never cause a rebuild.
    dmx.observeArtNetUniverse(0x7FFF, 512, source, kCacheTestLocal);
    dmx.observeSignetPreviewUniverse(4, 512, source, kCacheTestLocal);
    api->getNetworkLiveData();
    EXPECT_EQ(controller.connectedReads, 1);

    dmx.observeArtNetUniverse(1, 512, source, kCacheTestLocal);
    api->getNetworkLiveData();
    EXPECT_EQ(controller.connectedReads, 2);
    dmx.observeArtNetUniverse(1, 24, source, kCacheTestLocal);
    api->getNetworkLiveData();
    EXPECT_EQ(controller.connectedReads, 3);
    api->getNetworkLiveData();
    EXPECT_EQ(controller.connectedReads, 3);

    controller.status = ServerStatusType::RESETTING;
    EXPECT_EQ(liveJson()["status"], "RESETTING");
    controller.status = ServerStatusType::RUNNING;
    api->getNetworkLiveData();
    EXPECT_EQ(controller.connectedReads, 4);
}

TEST_F(NetworkApiTest, BuildOverlappingAnInvalidationIsReturnedButNotStored) {
    controller.duringBuild = [this] {
        controller.duringBuild = nullptr;
        api->invalidateLiveDataCache();
    };
    const auto built = api->refreshNetworkLiveData();
    EXPECT_TRUE(built.getData().getMetadata().isIsValidGraph());
    api->getNetworkLiveData();
    EXPECT_EQ(controller.connectedReads, 2);
    api->getNetworkLiveData();
    EXPECT_EQ(controller.connectedReads, 2);
}

TEST_F(NetworkApiTest, NoticesInvalidateOnlyWhenTheirIdsChange) {
    ProtocolErrorEntry a{"a", "net", "first", "t"};
    ProtocolErrorEntry b{"b", "net", "second", "t"};
    api->setNetworkAccessNotices({a, b});
    auto live = liveJson();
    ASSERT_EQ(live["data"]["metadata"]["protocolErrors"].size(), 2u);
    EXPECT_EQ(controller.connectedReads, 1);

    a.message = "changed";
    api->setNetworkAccessNotices({a, b});
    live = liveJson();
    EXPECT_EQ(controller.connectedReads, 1);
    EXPECT_EQ(live["data"]["metadata"]["protocolErrors"][0]["message"], "first");
    api->refreshNetworkLiveData();
    EXPECT_EQ(liveJson()["data"]["metadata"]["protocolErrors"][0]["message"], "changed");

    const int before = controller.connectedReads;
    api->setNetworkAccessNotices({b, a});
    api->getNetworkLiveData();
    EXPECT_EQ(controller.connectedReads, before + 1);
}

TEST_F(NetworkApiTest, HttpPortConflictInvalidatesOnlyOnRealChange) {
    struct Step {
        std::optional<PortConflictEntry> conflict;
        bool rebuilds;
    };
    const PortConflictEntry conflict{"http:8765", 8765, "http", "t1"};
    PortConflictEntry later = conflict;
    later.timestamp = "t2";
    const Step steps[] = {{std::nullopt, false}, {conflict, true}, {later, false}, {std::nullopt, true}, {std::nullopt, false}};
    api->getNetworkLiveData();
    for (const Step& step : steps) {
        const int before = controller.connectedReads;
        api->setHttpPortConflict(step.conflict);
        api->getNetworkLiveData();
        EXPECT_EQ(controller.connectedReads - before, step.rebuilds ? 1 : 0);
    }
}

// One text per snapshot: every reader of the same snapshot gets the same text, a new snapshot a new one.
TEST_F(NetworkApiTest, LiveTextIsWrittenOncePerSnapshot) {
    // A stored manager identity: without one each build makes up its own.
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"protocols", {{"signet", {{"managerTuidHex", "7FF7800000AB"}}}}}}}}));
    controller.setDevices({device("node-1", "stable-node")});
    const std::shared_ptr<const std::string> first = api->getNetworkLiveText();
    EXPECT_EQ(api->getNetworkLiveText(), first);
    EXPECT_EQ(*first, json(api->getNetworkLiveData()).dump());
    EXPECT_EQ(controller.connectedReads, 1);

    api->refreshNetworkLiveData();
    const std::shared_ptr<const std::string> second = api->getNetworkLiveText();
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, *first);
    api->invalidateLiveDataCache();
    EXPECT_NE(api->getNetworkLiveText(), second);
    EXPECT_EQ(controller.connectedReads, 3);
}

// The I/O thread's read never writes a snapshot's text, nor waits for it: a snapshot whose text is not
// written yet is a miss there, also while a worker writes it; a reader that comes meanwhile waits for that
// one text, and the push texts are split from it.
TEST_F(NetworkApiTest, TheCachedTextIsWrittenOnceAndNeverByTheIoThreadsRead) {
    controller.setDevices({device("node-1", "stable-node")});
    std::mutex mutex;
    std::condition_variable changed;
    int writes = 0;
    bool waiting = false;
    api->onLiveTextWrite = [&] {
        std::unique_lock lock(mutex);
        ++writes;
        changed.notify_all();
        // The first writer holds on until a second reader waits for it (or, wrongly, writes too).
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting || writes > 1; });
    };
    api->onLiveTextWait = [&] {
        std::lock_guard lock(mutex);
        waiting = true;
        changed.notify_all();
    };
    api->refreshNetworkLiveData();  // the refresh pass: a current snapshot, its text not written
    EXPECT_EQ(api->cachedNetworkLiveText(), nullptr);
    EXPECT_EQ(writes, 0) << "the I/O thread's read writes no text";

    std::shared_ptr<const std::string> first;
    std::shared_ptr<const std::string> second;
    std::thread writer([&] { first = api->getNetworkLiveText(); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return writes > 0; }));
    }
    EXPECT_EQ(api->cachedNetworkLiveText(), nullptr) << "answered while the text is being written";
    std::thread reader([&] { second = api->getNetworkLiveText(); });
    writer.join();
    reader.join();
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(waiting);
    ASSERT_TRUE(first);
    EXPECT_EQ(second, first);
    EXPECT_EQ(*first, json(api->getNetworkLiveData()).dump());
    EXPECT_EQ(api->cachedNetworkLiveText(), first);
    EXPECT_TRUE(api->getNetworkLivePushTexts().record);
    EXPECT_EQ(writes, 1) << "the publisher's pass splits the text written";

    // The next snapshot is a miss again until its own text is written.
    api->refreshNetworkLiveData();
    EXPECT_EQ(api->cachedNetworkLiveText(), nullptr);
    EXPECT_EQ(writes, 1);
}

// The periodic push leaves the groups out and carries them apart: the record's text without "groups" and
// the groups' text, split once per snapshot.
TEST_F(NetworkApiTest, PushTextsLeaveTheGroupsOutAndAreSplitOncePerSnapshot) {
    controller.setDevices({device("node-1", "stable-node")});
    const json group = groups.createGroup("rig-1", "Front", std::string("#112233"));
    ASSERT_TRUE(groups.updateGroup("rig-1", group["id"], json{{"deviceIds", {"stable-node", "missing"}}}));
    const LivePushTexts texts = api->getNetworkLivePushTexts();
    ASSERT_TRUE(texts.record && texts.groups);
    json whole = json::parse(*api->getNetworkLiveText());
    EXPECT_EQ(json::parse(*texts.groups), whole["data"]["groups"]);
    EXPECT_EQ(json::parse(*texts.groups)[0]["deviceIds"], json::array({"node-1"}));
    whole["data"].erase("groups");
    EXPECT_EQ(json::parse(*texts.record), whole);
    EXPECT_EQ(texts.record->find("\"groups\""), std::string::npos);
    const LivePushTexts again = api->getNetworkLivePushTexts();
    EXPECT_EQ(again.record, texts.record);
    EXPECT_EQ(again.groups, texts.groups);

    // A rig without groups: the record's text as it is, and an empty list.
    ASSERT_TRUE(groups.deleteGroup("rig-1", group["id"]));
    api->invalidateLiveDataCache();
    const LivePushTexts none = api->getNetworkLivePushTexts();
    EXPECT_EQ(*none.groups, "[]");
    EXPECT_EQ(json::parse(*none.record)["data"].value("groups", json::array()), json::array());
}
