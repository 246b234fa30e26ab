// The alert monitoring document of a live record and the refresh that hands it out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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
using org::openapitools::server::model::LiveDataResponse;
using org::openapitools::server::model::ProtocolStatus;

namespace {

// The local address on which both tests let a controller's poll be observed. The result of the
// parse is dereferenced unchecked, which holds because the literal is a valid address.
const IPv4 kMonitoringTestLocal = *IPv4::tryParse("10.0.0.1");

} // namespace

// The alert monitor's document of a snapshot: of each record exactly the monitored members its JSON has,
// groups and metadata whole, the status and session; nothing but those.
TEST_F(NetworkApiTest, MonitoringDocumentHoldsTheMonitoredMembersAsTheRecordJsonHasThem) {
    // Builds the expected document from the full JSON of a record, apart from the code under test.
    // A key the record lacks is left out rather than set to null, so the comparison also catches
    // members that were added by mistake.
    const auto projected = [](const json& full) {
        json expected = json::object();
        for (const char* key : {"sessionId", "status"})
            if (full.contains(key)) expected[key] = full[key];
        // A record without data projects to its session and status alone, with no empty data
        // object.
        if (!full.contains("data")) return expected;
        json data = json::object();
        for (const char* list : {"devices", "disconnected"}) {
            data[list] = json::array();
            // Indexing a const json with a key it lacks is undefined, so a record that has data
            // must hold both lists. The optional keys are asked for with contains first.
            for (const json& entry : full["data"][list]) {
                json kept = json::object();
                for (const char* key : kMonitoredDeviceKeys)
                    if (entry.contains(key)) kept[key] = entry[key];
                data[list].push_back(kept);
            }
        }
        for (const char* key : {"groups", "metadata"})
            if (full["data"].contains(key)) data[key] = full["data"][key];
        expected["data"] = data;
        return expected;
    };
    UIDevice node = device("node-1", "stable-node", "", "00:11:22:33:44:55");
    // The quotes need escaping in JSON and the last letter takes two bytes in UTF-8, so the name
    // shows whether text reaches the document intact.
    node.setDeviceName("Node \"Stage\" \xC3\xA9");
    node.setConnectionStatus("connected");
    node.setWrongSubnet(true);
    UIDevice fixture = device("fixture-1", "", "7ff7:00000002");
    fixture.setRdmDeviceLabel("Wash");
    fixture.setSensorCount(3);
    UIDevice gone = device("gone-1", "", "", "AA:BB:CC:DD:EE:FF");
    gone.setConnectionStatus("disconnected");
    controller.setDevices({node, fixture}, {gone});
    controllers.observeArtPoll(*IPv4::tryParse("10.0.0.30"), kMonitoringTestLocal, 0, 0);
    api->setHttpPortConflict(PortConflictEntry{"conflict:8765", 8765, "http", "2026-01-01T00:00:00Z"});

    const LiveDataResponse withoutGroups = api->refreshNetworkLiveData();
    EXPECT_EQ(liveMonitoringDocument(withoutGroups), projected(json(withoutGroups)));
    // The members cover three cases: the node by its stable id, the disconnected device by the
    // identity made from its MAC address, and one that matches no device.
    json group = groups.createGroup("rig-1", "Front", std::string("#112233"));
    groups.updateGroup("rig-1", group["id"], json{{"deviceIds", {"stable-node", "mac:aabbccddeeff", "missing"}}});
    const LiveDataResponse withGroups = api->refreshNetworkLiveData();
    const json document = liveMonitoringDocument(withGroups);
    EXPECT_EQ(document, projected(json(withGroups)));
    // The two connected devices and the controller whose poll was observed make three.
    EXPECT_EQ(document["data"]["devices"].size(), 3u); // the sighting too
    // The projection has to hold for a server that is not running as well, whatever its record
    // then contains.
    controller.status = ServerStatusType::STARTING;
    const LiveDataResponse starting = api->refreshNetworkLiveData();
    EXPECT_EQ(liveMonitoringDocument(starting), projected(json(starting)));
}

// The monitoring document of a refresh is always the one of its own record; while that stays the same it
// is the very document handed out before (the alert service keeps its frame on that alone).
TEST_F(NetworkApiTest, RefreshMonitoringDocumentIsItsRecordsAndTheSameOneWhileNothingInItChanged) {
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"protocols", {{"signet", {{"managerTuidHex", "7FF7800000AB"}}}}}}}}));
    // Replaces the protocol list with a single RDM entry. Two calls on the same device differ only
    // in the time last seen, which must not count as a change of the document.
    const auto seenOver = [](UIDevice& d, const std::string& seen) {
        ProtocolStatus status;
        status.setProtocol("RDM");
        status.setConnectionState("connected");
        status.setLastSeenTimestamp(seen);
        d.setProtocols({status});
    };
    UIDevice node = device("node-1", "stable-node", "", "00:11:22:33:44:55");
    node.setConnectionStatus("connected");
    UIDevice first = device("fixture-1", "", "7ff7:00000001");
    first.setDeviceName("Wash 1");
    seenOver(first, "2026-01-01T00:00:00.100Z");
    UIDevice second = device("fixture-2", "", "7ff7:00000002");
    std::vector<UIDevice> connected = {node, first, second};
    std::vector<UIDevice> disconnected;
    const json group = groups.createGroup("rig-1", "Front", std::string("#112233"));

    // Each refresh follows a pass that publishes every connected device stamped with its time; a version
    // the same as the one published before apart from the times is marked so, as the catalogue does.
    std::vector<std::shared_ptr<const UIDevice>> published, versions;
    // The pass number gives each publication its own time: the first is stamped 00:01:11, the
    // second 00:01:12. The 17 passes of this test end at 27, so the seconds keep two digits.
    int pass = 0;
    const auto publish = [&] {
        const std::string time = "2026-01-01T00:01:" + std::to_string(10 + ++pass) + "Z";
        std::vector<std::shared_ptr<const UIDevice>> next;
        // The device is copied, so the stamps stay out of the connected list that the steps edit.
        // The qualified calls run the setters of the Device base.
        for (UIDevice d : connected) {
            d.Device::setLastSeen(time);
            d.Device::setLastPolled(time);
            auto version = std::make_shared<UIDevice>(d);
            // The older version is given the new times and then compared, so the two are equal
            // only if nothing but the times differs. The search goes through the whole earlier
            // list and not by position, because devices swap places and drop out between passes.
            for (const auto& before : published) {
                UIDevice probe = *before;
                probe.Device::setLastSeen(time);
                probe.Device::setLastPolled(time);
                if (probe == *version) version->markTimesOnlySince(*before);
            }
            next.push_back(version);
            versions.push_back(version);  // every version stays: a mark names an address
        }
        published = next;
        controller.setPublishedDevices(next, disconnected);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        // True when the refresh must hand out the same document object as the one before, false
        // when it must be a new one.
        bool same;
    };
    // The steps build on one another and cannot be reordered freely. After the swap, for example,
    // the last connected device is fixture-1; it is the one that goes offline and is later
    // relabelled.
    const Step steps[] = {
        {"first refresh", [] {}, false},
        {"nothing changed but the times", [] {}, true},
        {"a protocol is seen again", [&] { seenOver(connected[1], "2026-01-01T00:01:11.500Z"); }, true},
        {"a member that is not monitored changes", [&] { connected[2].setIpAddress("10.0.0.9"); }, true},
        {"a monitored member changes", [&] { connected[1].setDeviceName("Wash one"); }, false},
        {"two devices swap places", [&] { std::swap(connected[1], connected[2]); }, false},
        {"a change that a build in between saw",
         [&] {
             // An extra pass and build take in the new name before the loop publishes again. The
             // last pass then differs from the one before only in its times, but the document last
             // handed out still has the old name, so a new one is due. Looking only at the latest
             // marks would miss this.
             connected[0].setDeviceName("Node");
             publish();
             api->refreshNetworkLiveData();
         },
         false},
        {"a device goes offline",
         [&] {
             // The copy has to be made before pop_back destroys the element.
             disconnected.push_back(connected.back());
             disconnected.back().setConnectionStatus("disconnected");
             connected.pop_back();
         },
         false},
        {"another device takes its place", [&] { connected.push_back(device("fixture-3", "", "7ff7:00000003")); }, false},
        {"the offline device is relabelled", [&] { disconnected.back().setRdmDeviceLabel("Spare"); }, false},
        {"a group's members change",
         [&] { groups.updateGroup("rig-1", group["id"], json{{"deviceIds", {"stable-node"}}}); }, false},
        {"a discovery window opens", [&] { managers.windowOpen = true; }, false},
        {"a controller is sighted", [&] { controllers.observeArtPoll(*IPv4::tryParse("10.0.0.30"), kMonitoringTestLocal, 0, 0); }, false},
        {"the server stops", [&] { controller.status = ServerStatusType::STARTING; }, false},
        {"it runs again", [&] { controller.status = ServerStatusType::RUNNING; }, false},
        {"nothing changed but the times again", [] {}, true},
    };
    // Empty at the start, so the first refresh counts as a new document.
    std::shared_ptr<const json> before;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The change comes first, then the pass that publishes it, then the refresh; in another
        // order the refresh would answer from the state before the change.
        step.change();
        publish();
        const NetworkApiNX::LiveRefresh refresh = api->refreshNetworkMonitoring();
        ASSERT_TRUE(refresh.record && refresh.monitoring);
        // Checked at each step, also where the document is reused, so a kept document with
        // outdated content would fail here.
        EXPECT_EQ(*refresh.monitoring, liveMonitoringDocument(*refresh.record));
        // Comparing shared pointers compares addresses, not contents. An equal document in a new
        // object fails a step that expects the same one.
        EXPECT_EQ(refresh.monitoring == before, step.same);
        // Keeping the pointer also keeps the old document alive, so a new one cannot be placed at
        // its address and pass for it.
        before = refresh.monitoring;
    }
}
