/*
 * Puts devices, settings, groups and sightings in place, has the service build its live record,
 * and checks the JSON or text that comes out. Input goes in through the fake controller, as plain
 * devices or as published shared versions, and through the real repositories. A test that changes
 * input after a build refreshes or invalidates before the read that is to show the change. The
 * later tests run several builds in a row and hold the kept text against fullBuildText, so reuse
 * of earlier summaries must not alter the output.
 */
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
using namespace org::openapitools::server::model;

namespace {

// The second argument of the observeArtPoll calls below. The parse result is dereferenced
// unchecked during static initialisation, so the literal has to stay a valid address.
const IPv4 kLocal = *IPv4::tryParse("10.0.0.1");

} // namespace


TEST_F(NetworkApiTest, NotRunningGivesStatusAndSessionOnly) {
    controller.status = ServerStatusType::STARTING;
    const json live = liveJson();
    EXPECT_EQ(live["status"], "STARTING");
    EXPECT_EQ(live["sessionId"], SessionContext::currentSession().sessionId());
    EXPECT_FALSE(live.contains("data"));
    // Zero reads: the status is looked at before the connected devices are asked for, so the list
    // is not fetched and then dropped.
    EXPECT_EQ(controller.connectedReads, 0);
}

TEST_F(NetworkApiTest, ExternalControllersMergeDevicesAndSightings) {
    UIDevice console = device("console-1");
    console.setIpAddress("10.0.0.9");
    NodeType type;
    type.setValue(NodeType::eNodeType::EXTERNAL_CONTROLLER);
    console.setNodeType(type);
    controller.setDevices({console});
    controllers.observeArtPoll(*IPv4::tryParse("10.0.0.9"), kLocal, 0, 0);
    controllers.observeArtPoll(*IPv4::tryParse("10.0.0.10"), kLocal, OwnIdentity::kEstaManufacturerId, 0x00FF);

    const json data = liveJson()["data"];
    const json& artNet = data["metadata"]["externalControllers"]["artNet"];
    // Each address appears once, in text order and not numeric order: after the common "10.0.0."
    // the character '1' sorts before '9'.
    EXPECT_EQ(artNet["sourceIps"], json::array({"10.0.0.10", "10.0.0.9"}));
    EXPECT_TRUE(artNet["active"]);
    // The console and the entry made for 10.0.0.10. An assertion, because the lines below index
    // the second element.
    ASSERT_EQ(data["devices"].size(), 2u);
    EXPECT_EQ(data["devices"][1]["id"], "ext-controller-artnet-10.0.0.10");
    // No device was given for this address, so the name and label are derived from the sighting,
    // which carried the own manufacturer id.
    EXPECT_EQ(data["devices"][1]["deviceName"], "KorvSet Controller");
    EXPECT_EQ(data["devices"][1]["manufacturerLabel"], "Nolvar GmbH");
}

TEST_F(NetworkApiTest, TheOwnControllerIsListedOnlyWhenTheClientShowsIt) {
    UIDevice node = device("node-1");
    controller.setDevices({*UIDeviceFactory::createController("controller"), node});
    const std::vector<std::pair<std::optional<json>, bool>> cases = {
        {std::nullopt, false},  // "hideController" defaults to true
        {json{{"client", {{"hideController", true}}}}, false},
        {json{{"client", {{"hideController", false}}}}, true},
    };
    // The cases share one store and run in order. The one without a document has to come first,
    // since nothing removes a document once it is saved.
    for (const auto& [document, listed] : cases) {
        SCOPED_TRACE(document ? document->dump() : "no settings");
        if (document) {
            ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, *document));
        }
        // A refresh, not liveJson: the settings changed after the build of the case before, and
        // the record has to be built from the new ones.
        json live;
        to_json(live, api->refreshNetworkLiveData());
        std::vector<std::string> ids;
        for (const json& entry : live["data"]["devices"]) ids.push_back(entry["id"]);
        const std::vector<std::string> expected =
            listed ? std::vector<std::string>{"controller", "node-1"} : std::vector<std::string>{"node-1"};
        EXPECT_EQ(ids, expected);
        // Leaving the controller out of the list must not make the graph count as broken, so this
        // holds in all three cases.
        EXPECT_EQ(live["data"]["metadata"]["isValidGraph"], true);
    }
}

TEST_F(NetworkApiTest, NetworkStructureCheck) {
    // No devices at all is a valid structure, while a single device with an empty id is not.
    EXPECT_TRUE(validateNetworkStructure(std::vector<UIDevice>{}));
    EXPECT_FALSE(validateNetworkStructure({device("")}));
    UIDevice node = device("node");
    Port port;
    port.setTarget("gone");
    node.setPorts({port});
    // The port's target has to be the id of a device in the same list. "gone" is not there, so the
    // check fails; adding a device with that id, as the next line does, is enough to pass.
    EXPECT_FALSE(validateNetworkStructure({node}));
    EXPECT_TRUE(validateNetworkStructure({node, device("gone")}));
}

// The check is made again for every version that differs in more than its times from the one checked
// before (a port that names a device no longer there), and kept for one that differs in its times (or its
// protocols' times) only.
TEST_F(NetworkApiTest, NetworkStructureIsCheckedAgainForEveryVersionThatChangesMore) {
    // Publishes the versions, builds, and reads the flag from the kept text. The refresh has to
    // come between the other two steps, or the text would still be that of the versions before.
    const auto publish = [&](std::vector<std::shared_ptr<const UIDevice>> devices) {
        controller.setPublishedDevices(std::move(devices));
        api->refreshNetworkLiveData();
        return json::parse(*api->getNetworkLiveText())["data"]["metadata"]["isValidGraph"];
    };
    // Which mark the new version gets: none, one for differing in its times only, or one for
    // differing in its protocols' times as well.
    enum Mark { None, Times, ProtocolTimes };
    const auto pointingAt = [](const std::shared_ptr<const UIDevice>& from, const char* target, Mark mark) {
        auto next = std::make_shared<UIDevice>(*from);
        Port port;
        port.setTarget(target);
        next->setPorts({port});
        // Unmarked versions get second 1 and marked ones second 2, so a marked version does differ
        // in time from the unmarked one it was copied from.
        next->Device::setLastSeen("2026-01-01T00:00:0" + std::to_string(mark == None ? 1 : 2) + "Z");
        // The mark names the version the copy was made from, which is the one published just
        // before it. It is a claim by the caller: a changed port target does not stop it from
        // being set.
        if (mark == Times) next->markTimesOnlySince(*from);
        if (mark == ProtocolTimes) next->markProtocolTimesOnlySince(*from);
        return std::shared_ptr<const UIDevice>(std::move(next));
    };
    const auto fixture = std::make_shared<const UIDevice>(device("fixture-1"));
    const auto node = pointingAt(std::make_shared<const UIDevice>(device("node-1")), "fixture-1", None);
    EXPECT_EQ(publish({node, fixture}), true);
    // Unmarked, so the structure is checked again and the result turns from true to false.
    const auto dangling = pointingAt(node, "gone", None);
    EXPECT_EQ(publish({dangling, fixture}), false);
    // The port still names "gone", so the kept result and a new check would agree here. The
    // version after this one tells the two apart.
    const auto kept = pointingAt(dangling, "gone", Times);
    EXPECT_EQ(publish({kept, fixture}), false);
    // Marked against the rules: its port names a device that is there. The result kept stands.
    EXPECT_EQ(publish({pointingAt(kept, "fixture-1", ProtocolTimes), fixture}), false);
    // The same target as the version before, but unmarked: now the check runs, finds fixture-1 in
    // the list and gives true.
    EXPECT_EQ(publish({pointingAt(dangling, "fixture-1", None), fixture}), true);
}

TEST_F(NetworkApiTest, GroupsResolveStoredIdentitiesToCurrentIds) {
    // dev-a is connected and has a stable id. dev-c is in the disconnected list and can be matched
    // by its RDM id only.
    controller.setDevices({device("dev-a", "stable-a")}, {device("dev-c", "", "7ff7:00000003")});
    json group = groups.createGroup("rig-1", "Stage", std::nullopt);
    // Four stored entries: a stable id, one that matches nothing, a number, and an RDM id with its
    // "rdm:" prefix.
    ASSERT_TRUE(groups.updateGroup("rig-1", group["id"], json{{"deviceIds", json::array({"stable-a", "vanished", 7, "rdm:7ff7:00000003"})}}));
    const json resolved = liveJson()["data"]["groups"][0];
    // Only entries that match a known device appear, under the device's current id. The list below
    // keeps "vanished" as well, and the number 7 is in neither.
    EXPECT_EQ(resolved["deviceIds"], json::array({"dev-a", "dev-c"}));
    EXPECT_EQ(resolved["stableDeviceIds"], json::array({"stable-a", "vanished", "rdm:7ff7:00000003"}));
    // dev-c is known but offline: listed, yet not present.
    EXPECT_EQ(resolved["presentCount"], 1);
    // Counted over all stored entries, the number included: 4 entries less 1 present gives 3,
    // namely "vanished", 7 and the offline dev-c.
    EXPECT_EQ(resolved["missingCount"], 3);
}

TEST_F(NetworkApiTest, MetadataOmitsEmptyErrorListsAndReadsOnlyIntegerPollingIntervals) {
    // 30.5 is a number but no integer, so the interval is left out while the mode beside it is
    // still read.
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", 30.5}}}}}}));
    json metadata = liveJson()["data"]["metadata"];
    EXPECT_FALSE(metadata.contains("protocolErrors"));
    EXPECT_FALSE(metadata.contains("portConflicts"));
    EXPECT_EQ(metadata["sensorPolling"]["mode"], "interval");
    EXPECT_FALSE(metadata["sensorPolling"].contains("intervalSeconds"));
    // Nothing is stored for the startup duration, so its default of 60 shows.
    EXPECT_EQ(metadata["discovery"]["startupDurationSeconds"], 60);

    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"sensorPolling", {{"intervalSeconds", 30}}}, {"discovery", {{"startupDurationSeconds", 400}}}}}}));
    // Reads the interval through the typed record instead of the JSON. The refresh is needed for
    // the document just saved to be seen, and the build it makes also serves the liveJson call
    // below.
    metadata = api->refreshNetworkLiveData().getData().getMetadata().getSensorPolling().getIntervalSeconds() == 30
                   ? json(true)
                   : json(false);
    EXPECT_EQ(metadata, true);
    // The stored 400 is above the upper bound and comes out as 300.
    EXPECT_EQ(liveJson()["data"]["metadata"]["discovery"]["startupDurationSeconds"], 300);
}

TEST_F(NetworkApiTest, SignetViewShowsPresenceOnlyAndSurvivesADocumentThatDoesNotNormalise) {
    signet::test::ScriptedCredentialStore credentials;
    // A credential under the reference the key set below names. Its bytes play no part in the
    // checks; that there is one is what hasK0 reports.
    credentials.contents["ref-1"] = std::vector<std::uint8_t>(32, 1);
    api->signetCredentialStore = &credentials;
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, json{{"server", {{"protocols", {{"signet",
        {{"managerTuidHex", "7FF7800000AB"}, {"managerSessionId", 4u},
         {"keySets", {{{"id", "main"}, {"credentialReference", "ref-1"}, {"k0SetAt", "2024-05-06T07:08:09Z"}}}}}}}}}}}));
    json signet = liveJson()["data"]["metadata"]["discovery"]["signet"];
    EXPECT_EQ(signet["hasK0"], true);
    EXPECT_EQ(signet["k0SetAt"], "2024-05-06T07:08:09Z");
    EXPECT_EQ(signet["managerTuidHex"], "7FF7800000AB");
    // Searches the whole dumped view, so the credential reference must not turn up under any key,
    // not just the one it is stored under.
    EXPECT_EQ(signet.dump().find("ref-1"), std::string::npos);
    EXPECT_FALSE(signet.contains("managerSessionId"));

    // Edited by hand into something normalisation refuses: the view is built from the stored form.
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, json{{"server", {{"protocols", {{"signet",
        {{"managerTuidHex", "7FF7800000AB"}, {"securityMode", "maybe"}, {"scope", "bad scope"},
         {"keySets", {{{"id", 5}, {"credentialReference", "ref-1"}}}}}}}}}}}));
    // The record built for the first half is still kept. Without this call the next read could be
    // answered from it, and the new document would go untested.
    api->invalidateLiveDataCache();
    const json live = liveJson();
    signet = live["data"]["metadata"]["discovery"]["signet"];
    // Each refused value gives way to a default: "maybe" to "secure", "bad scope" to "local", and
    // the numeric id 5 to "default".
    EXPECT_EQ(signet["securityMode"], "secure");
    EXPECT_EQ(signet["scopes"], json({"local"}));
    ASSERT_EQ(signet["keySets"].size(), 1u);
    EXPECT_EQ(signet["keySets"][0]["id"], "default");
    // The stored reference is still followed even though the id beside it was replaced, so the key
    // set goes on showing that it has a key.
    EXPECT_EQ(signet["keySets"][0]["hasK0"], true);
    // The rest of the metadata is built as usual: a bad signet section does not cost the record
    // its other parts.
    EXPECT_EQ(live["data"]["metadata"]["discovery"]["startupDurationSeconds"], 60);
}

TEST_F(NetworkApiTest, ProtocolModesFollowTheManagers) {
    managers.modes[UnifiedDevice::Protocol::RDM] = ::ProtocolMode::Passive;
    managers.modes[UnifiedDevice::Protocol::SIGNET] = ::ProtocolMode::Disabled;
    // Modes are set for two protocols only. The other three read as active, and the whole array is
    // compared, so its order is fixed too.
    const json modes = liveJson()["data"]["metadata"]["protocolModes"];
    EXPECT_EQ(modes, json::parse(R"([{"name":"artnet","mode":"active"},{"name":"rdm","mode":"passive"},
        {"name":"llrp","mode":"active"},{"name":"kaldor","mode":"active"},{"name":"signet","mode":"disabled"}])"));
}

TEST_F(NetworkApiTest, ConcurrentRefreshReadersSettersAndWindowsStayConsistent) {
    controller.setDevices({device("dev-a", "stable-a"), device("dev-b")});
    // Ends every loop below. It is atomic because the main thread writes it while the others read
    // it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) api->refreshNetworkLiveData();
    });
    for (int i = 0; i < 4; ++i) {
        // Each reader must see both devices on every read, so a record that is half built or
        // emptied for a rebuild must never be visible.
        threads.emplace_back([&] {
            while (!stop) {
                const auto live = api->getNetworkLiveData();
                EXPECT_EQ(live.getData().getDevices().size(), 2u);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            // The id cycles through n0, n1 and n2, so each call brings a list that differs from
            // the one before.
            api->setNetworkAccessNotices({ProtocolErrorEntry{"n" + std::to_string(i % 3), "net", "m", "t"}});
            // Odd rounds set a conflict and even rounds clear it, so the field keeps appearing and
            // vanishing under the readers.
            api->setHttpPortConflict(i % 2 ? std::optional<PortConflictEntry>(PortConflictEntry{"h", 80, "http", "t"}) : std::nullopt);
            api->invalidateLiveDataCache();
        }
    });
    threads.emplace_back([&] {
        // The fake tick thread: windows open and run out.
        while (!stop) {
            // Each round opens a discovery window and lets it expire at once, so the end of a
            // window keeps meeting the refreshes and setters of the other threads.
            api->networkRediscoverPost(FasterDiscoveryRequest());
            managers.expireWindow();
        }
    });
    // At least 1.5 s of it, and until something was published.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // An expectation and not an assertion: returning here would destroy threads that are still
    // joinable, which terminates the process.
    EXPECT_TRUE(korvtest::eventually([&] { return !publisher.copy().empty(); }, std::chrono::seconds(30)));
    // Must come before the joins, since each thread runs until it sees the flag.
    stop = true;
    for (auto& thread : threads) thread.join();
}

TEST_F(NetworkApiTest, FixtureNetworkGivesAGoldenSnapshotThatPythonReads) {
    UIDevice node = device("node-1", "stable-node", "7ff7:00000001", "00:11:22:33:44:55");
    // A quote, which JSON has to escape, and a two-byte UTF-8 character. Both have to come through
    // the writer and a foreign parser unchanged.
    node.setDeviceName("Node \"Stage\" \xC3\xA9");
    node.setIpAddress("10.0.0.20");
    Port port;
    port.setTarget("fixture-1");
    node.setPorts({port});
    UIDevice fixture = device("fixture-1", "", "7ff7:00000002");
    // gone-1 has a MAC address as its only further identity, so the group can reach it in no other
    // way.
    controller.setDevices({node, fixture}, {device("gone-1", "", "", "AA:BB:CC:DD:EE:FF")});
    json group = groups.createGroup("rig-1", "Front", std::string("#112233"));
    // The stored form is lower case without colons, while the device has "AA:BB:CC:DD:EE:FF". The
    // match has to work across the two spellings.
    groups.updateGroup("rig-1", group["id"], json{{"deviceIds", {"stable-node", "mac:aabbccddeeff", "missing"}}});
    // Matches neither device's address, so it adds the third entry counted below.
    controllers.observeArtPoll(*IPv4::tryParse("10.0.0.30"), kLocal, 0, 0);
    // A registry that reports one fixed error and ignores changes, so the snapshot does not depend
    // on which ports are free on the machine.
    struct Errors : IProtocolErrorRegistry {
        void raiseError(ProtocolErrorEntry) override {}
        void clearError(const std::string&) override {}
        std::vector<ProtocolErrorEntry> snapshotErrors() const override {
            return {{"bind:6454", "artnet", "Port 6454 is in use", "2026-01-01T00:00:00Z"}};
        }
    } errors;
    api->protocolErrorRegistry = &errors;
    api->setHttpPortConflict(PortConflictEntry{"conflict:8765", 8765, "http", "2026-01-01T00:00:00Z"});

    std::string text;
    // Uses the text writer instead of to_json, as the same bytes are parsed here and handed to
    // Python further down.
    writeJsonText(text, api->refreshNetworkLiveData());
    const json live = json::parse(text);
    EXPECT_EQ(live["status"], "RUNNING");
    EXPECT_EQ(live["data"]["devices"].size(), 3u);
    EXPECT_EQ(live["data"]["disconnected"][0]["id"], "gone-1");
    EXPECT_EQ(live["data"]["groups"][0]["deviceIds"], json::array({"node-1", "gone-1"}));
    EXPECT_EQ(live["data"]["groups"][0]["missingCount"], 2); // "missing" and the disconnected gone-1
    EXPECT_EQ(live["data"]["metadata"]["isValidGraph"], true);
    EXPECT_EQ(live["data"]["metadata"]["protocolErrors"][0]["id"], "bind:6454");
    EXPECT_EQ(live["data"]["metadata"]["portConflicts"][0]["port"], 8765);
    // No settings were saved, so the record shows this default and nothing else.
    EXPECT_EQ(live["data"]["settings"], json({{"hideController", true}}));

    const auto file = root.root() / "live.json";
    dbtest::writeBytes(file, text);
    // A second, independent JSON parser reads the file. It prints the device count and the first
    // name, so wrong escaping or broken UTF-8 shows up as different output.
    const auto python = dbtest::runCommand("python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                                           "print(len(d['data']['devices']), d['data']['devices'][0]['deviceName'])\" " +
                                           file.string());
    EXPECT_EQ(python.exitCode, 0) << python.output;
    EXPECT_EQ(python.output, "3 Node \"Stage\" \xC3\xA9\n");
}

// A stored value the live record cannot read (saved before patches were checked, or edited by hand) is left
// out, with one warning naming it, instead of failing every snapshot of the network.
TEST_F(NetworkApiTest, StoredValuesTheRecordCannotReadAreLeftOutWithOneWarning) {
    struct Case {
        // The document to save, and the dotted path the warning has to name. The path also tells
        // where to look for the member: its first part picks the section, its last part is the
        // key.
        json document;
        std::string skipped;
    };
    // One unreadable value per case, mostly of the wrong type. 4294967296 is an integer but one
    // more than 32 unsigned bits can hold, so it is left out for its size.
    const std::vector<Case> cases = {
        {json{{"client", {{"hideController", "no"}, {"edgeStyle", "round"}}}}, "client.hideController"},
        {json{{"client", {{"horizontalSpacing", "wide"}}}}, "client.horizontalSpacing"},
        {json{{"server", {{"sensorPolling", {{"mode", 1}}}}}}, "server.sensorPolling.mode"},
        {json{{"server", {{"sensorPolling", {{"mode", "on_demand"}, {"intervalSeconds", 4294967296LL}}}}}},
         "server.sensorPolling.intervalSeconds"},
        {json{{"server", {{"sensorPolling", {{"allowPassiveTransport", "yes"}}}}}},
         "server.sensorPolling.allowPassiveTransport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skipped);
        ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, c.document));
        // Made anew for each case, so the count below covers the two refreshes of this document
        // and no warnings of earlier cases.
        CapturedLog log(NXLogging::LogLevel::warning);
        json live;
        ASSERT_NO_THROW(to_json(live, api->refreshNetworkLiveData()));
        // A second build from the same document. It must neither throw nor warn again, which is
        // why one line is expected after two builds.
        ASSERT_NO_THROW(api->refreshNetworkLiveData());
        EXPECT_EQ(live["status"], "RUNNING");
        // Left out, or for the polling members every record has, its default.
        const std::string member = c.skipped.substr(c.skipped.rfind('.') + 1);
        const json shown = c.skipped.starts_with("client") ? live["data"]["settings"] : live["data"]["metadata"]["sensorPolling"];
        const json defaults = {{"mode", "on_demand"}, {"allowPassiveTransport", false}};
        // A null value stands for a missing member on both sides. A wrong mode must show as
        // "on_demand", while a wrong horizontalSpacing must be absent.
        EXPECT_EQ(shown.contains(member) ? shown[member] : json(), defaults.contains(member) ? defaults[member] : json());
        EXPECT_EQ(korvtest::linesWith(log, c.skipped), 1u);
    }
    // The document of the last case is still stored; its "yes" shows as the default false.
    EXPECT_EQ(liveJson()["data"]["metadata"]["sensorPolling"],
              json({{"mode", "on_demand"}, {"allowPassiveTransport", false}}));

    // Groups whose stored members are no list: the other groups still show.
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, json::object()));
    groups.createGroup("rig-1", "Stage", std::nullopt);
    {
        // The rows are written past the repository, so the store's lock is taken by hand. The
        // block gives it back before the refresh reads the groups.
        const auto lock = store->lock();
        // Both member lists are valid JSON but no arrays: one is a string, the other an object.
        // Plain SQL puts them there without going through updateGroup.
        store->database().exec("INSERT INTO groups (id, rigId, name, deviceIds) VALUES ('g-text', 'rig-1', 'Odd', '\"x\"'),"
                               " ('g-object', 'rig-1', 'Odd', '{\"a\": 1}')");
    }
    CapturedLog log(NXLogging::LogLevel::warning);
    json live;
    ASSERT_NO_THROW(to_json(live, api->refreshNetworkLiveData()));
    // Only the well-formed group is left. The two others are dropped whole, not shown with an
    // empty member list, and each is named in a warning by its id.
    ASSERT_EQ(live["data"]["groups"].size(), 1u);
    EXPECT_EQ(live["data"]["groups"][0]["name"], "Stage");
    EXPECT_EQ(korvtest::linesWith(log, "groups.g-text"), 1u);
    EXPECT_EQ(korvtest::linesWith(log, "groups.g-object"), 1u);
}

// The snapshot keeps each device's summary and rebuilds only devices that changed in more than the times a
// pass stamps. Over a recorded sequence of passes its text must be the text a build from nothing gives for
// the same state, and the text of the record it serves.
TEST_F(NetworkApiTest, KeptSummariesGiveTheTextOfAFullBuildOverASequenceOfChanges) {
    // A stored manager identity: without one each build makes up its own.
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"protocols", {{"signet", {{"managerTuidHex", "7FF7800000AB"}}}}}}}}));
    // Gives a copy the times of one pass, padded to two digits: 7 becomes "07" and 12 stays "12".
    // Good for up to 59 passes.
    const auto stamped = [](UIDevice d, int second) {
        const std::string time = "2026-01-01T00:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z";
        d.Device::setLastSeen(time);
        d.Device::setLastPolled(time);
        return d;
    };
    // Takes pairs of universe and target. The index of a port is its place in the list, so
    // swapping two pairs gives each target another index.
    const auto withPorts = [](UIDevice d, std::vector<std::pair<int, std::string>> ports) {
        std::vector<Port> list;
        for (const auto& [universe, target] : ports) {
            Port port;
            port.setIndex(static_cast<int>(list.size()));
            port.setUniverse(universe);
            port.setTarget(target);
            list.push_back(port);
        }
        d.setPorts(list);
        return d;
    };
    UIDevice node = device("node-1", "stable-node", "", "00:11:22:33:44:55");
    node.setIpAddress("10.0.0.20");
    node.setConnectionStatus("connected");
    UIDevice first = device("fixture-1", "", "7ff7:00000001");
    first.setPosition(1);
    UIDevice second = device("fixture-2", "", "7ff7:00000002");
    second.setPosition(2);
    UIDevice third = device("fixture-3", "stable-three", "7ff7:00000003");
    json group = groups.createGroup("rig-1", "Front", std::string("#112233"));
    // Members are named by stable id and by RDM id, so the group's counts and ids also have to
    // follow devices that come, go and move to the disconnected list.
    groups.updateGroup("rig-1", group["id"], json{{"deviceIds", {"stable-node", "rdm:7ff7:00000002", "stable-three"}}});

    struct Pass {
        const char* what;
        std::vector<UIDevice> connected;
        std::vector<UIDevice> disconnected;
        const char* sightedController = nullptr;  // an Art-Net controller seen polling before the pass
    };
    // Variants that each differ from their base in one respect, so that a pass which swaps one in
    // shows the effect of that change alone.
    UIDevice moved = node;
    moved.setIpAddress("10.0.1.20");
    UIDevice relabelled = second;
    relabelled.setRdmDeviceLabel("Wash 2");
    UIDevice reordered = first;
    reordered.setPosition(3);
    UIDevice detailed = third;
    detailed.setSensorCount(4);
    // An empty time leaves the timestamp unset, which is not the same as an empty text in the
    // record.
    const auto seenOver = [](UIDevice d, const char* protocol, const char* state, const std::string& seen) {
        ProtocolStatus status;
        status.setProtocol(protocol);
        status.setConnectionState(state);
        if (!seen.empty()) status.setLastSeenTimestamp(seen);
        d.setProtocols({status});
        return d;
    };
    // The first three differ in the timestamp only. timedOut keeps the time of answeredAgain and
    // changes the state; unseen then keeps that state and loses the time.
    const UIDevice answered = seenOver(relabelled, "RDM", "connected", "2026-01-01T00:00:10.250Z");
    const UIDevice answeredAgain = seenOver(relabelled, "RDM", "connected", "2026-01-01T00:00:11.500Z");
    const UIDevice answeredOnceMore = seenOver(relabelled, "RDM", "connected", "2026-01-01T00:00:12.750Z");
    const UIDevice timedOut = seenOver(relabelled, "RDM", "timedOut", "2026-01-01T00:00:11.500Z");
    const UIDevice unseen = seenOver(relabelled, "RDM", "timedOut", "");
    // The order carries meaning: each pass is a change from the one before, and some also depend
    // on the one before that. Moving or removing an entry changes what its neighbours test.
    const std::vector<Pass> passes = {
        {"first pass", {withPorts(node, {{1, "fixture-1"}}), first, second}, {}},
        {"nothing changed but the times", {withPorts(node, {{1, "fixture-1"}}), first, second}, {}},
        {"a device appears", {withPorts(node, {{1, "fixture-1"}}), first, second, third}, {}},
        {"a device goes offline", {withPorts(node, {{1, "fixture-1"}}), first, third}, {second}},
        {"ports change", {withPorts(node, {{1, "fixture-1"}, {2, "fixture-3"}}), first, third}, {second}},
        {"the chain is reordered", {withPorts(node, {{1, "fixture-3"}, {2, "fixture-1"}}), third, reordered}, {second}},
        {"a device moves to another address", {withPorts(moved, {{1, "fixture-3"}}), third, reordered}, {second}},
        {"a device returns changed", {withPorts(moved, {{1, "fixture-3"}}), third, reordered, relabelled}, {}},
        {"a detail outside the summary changes", {withPorts(moved, {{1, "fixture-3"}}), detailed, reordered, relabelled}, {}},
        {"a device is listed twice", {withPorts(moved, {{1, "fixture-3"}}), detailed, reordered, relabelled, relabelled}, {}},
        {"a device goes for good", {withPorts(moved, {{1, "fixture-3"}}), detailed, relabelled}, {}},
        {"a device returns as it was", {withPorts(moved, {{1, "fixture-3"}}), detailed, reordered, relabelled}, {}},
        {"a protocol is seen", {withPorts(moved, {{1, "fixture-3"}}), detailed, reordered, answered}, {}},
        {"the protocol is seen again", {withPorts(moved, {{1, "fixture-3"}}), detailed, reordered, answeredAgain}, {}},
        // Its record is written over the one of two passes before, which an earlier time was written to.
        {"the protocol is seen once more", {withPorts(moved, {{1, "fixture-3"}}), detailed, reordered, answeredOnceMore}, {}},
        {"the protocol's state changes", {withPorts(moved, {{1, "fixture-3"}}), detailed, reordered, timedOut}, {}},
        {"the protocol's time goes", {withPorts(moved, {{1, "fixture-3"}}), detailed, reordered, unseen}, {}},
        // Its entry takes the place a device's summary had two passes before.
        {"a controller is sighted as a device goes", {withPorts(moved, {{1, "fixture-3"}}), detailed}, {}, "10.0.0.30"},
    };
    int secondOfPass = 0;
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.what);
        ++secondOfPass;
        // Has to be observed before the refresh, so that this pass already lists the controller.
        if (pass.sightedController) controllers.observeArtPoll(*IPv4::tryParse(pass.sightedController), kLocal, 0, 0);
        std::vector<UIDevice> connected, disconnected;
        // Every pass stamps a new second, so even the pass where nothing else changed hands over
        // devices that are not equal to those before.
        for (const UIDevice& d : pass.connected) connected.push_back(stamped(d, secondOfPass));
        // A disconnected device keeps the times it was last seen.
        for (const UIDevice& d : pass.disconnected) disconnected.push_back(stamped(d, 1));
        controller.setDevices(connected, disconnected);

        api->refreshNetworkLiveData();
        const std::shared_ptr<const std::string> kept = api->getNetworkLiveText();
        // Built after the kept text was taken, from the same controller state and by another
        // service, so it cannot draw on the summaries under test.
        const std::string fromNothing = fullBuildText();
        EXPECT_EQ(*kept, fromNothing);
        // The text and the typed record are both kept, and a patch could reach one and miss the
        // other. dump writes sorted keys without spaces, so the kept text has to do so too.
        EXPECT_EQ(*kept, json(api->getNetworkLiveData()).dump());
    }
}

// A published version that follows the pass time stays the same version from pass to pass: its summary
// is kept and shows each pass's time, the record's text is that of a full build, and the alert service's
// document is the very one handed out before.
TEST_F(NetworkApiTest, AVersionThatFollowsThePassTimeShowsEachPassTimeInItsKeptSummary) {
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"protocols", {{"signet", {{"managerTuidHex", "7FF7800000AB"}}}}}}}}));
    // Shared by the test and the device: setting it changes the time the device reports without a
    // new version being made.
    auto passTime = std::make_shared<PassTimeText>();
    auto made = std::make_shared<UIDevice>(device("fixture-1", "", "7ff7:00000001"));
    made->setConnectionStatus("connected");
    // Done while the object can still be changed; after this it is only held as const.
    made->followPassTime(passTime);
    const std::shared_ptr<const UIDevice> published = made;
    // Published once, before the loop. Each pass therefore meets the very same pointer, and only
    // the shared time has moved.
    controller.setPublishedDevices({published});
    std::shared_ptr<const json> handedOut;
    for (int second = 1; second <= 3; ++second) {
        const std::string time = "2026-01-01T00:00:0" + std::to_string(second) + "Z";
        passTime->set(time);
        const NetworkApiNX::LiveRefresh refresh = api->refreshNetworkMonitoring();
        const json devices = json::parse(*api->getNetworkLiveText())["data"]["devices"];
        // An assertion, as the next lines index the first element.
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0]["lastSeen"], time);
        EXPECT_EQ(devices[0]["lastPolled"], time);
        // Reads the same shared time through the same version, so both texts must show the second
        // set in this round.
        const std::string fromNothing = fullBuildText();
        EXPECT_EQ(*api->getNetworkLiveText(), fromNothing) << time;
        if (handedOut) {
            // Compares pointers, not contents: an equal document made anew would fail. The first
            // pass has no earlier one to compare with.
            EXPECT_EQ(refresh.monitoring, handedOut) << "no new document for new times";
        }
        handedOut = refresh.monitoring;
    }
}

// A version that a refresh pass marks as taking the pass time only keeps the summary built before, with
// the new times in it: the text is that of a full build. (Shown by one marked against the rules: its
// label changed too, and the summary keeps the old one.)
TEST_F(NetworkApiTest, AVersionThatOnlyTakesThePassTimeKeepsItsSummaryWithTheNewTimes) {
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"protocols", {{"signet", {{"managerTuidHex", "7FF7800000AB"}}}}}}}}));
    // Copies a version and gives it a time and a label. The mark claims that only the times
    // differ, so with a new label it is false, and that shows whether the summary was kept or
    // rebuilt.
    const auto version = [](const std::shared_ptr<const UIDevice>& previous, int second, bool marked,
                            const std::string& label) {
        auto next = std::make_shared<UIDevice>(*previous);
        const std::string time = "2026-01-01T00:00:0" + std::to_string(second) + "Z";
        next->Device::setLastSeen(time);
        next->Device::setLastPolled(time);
        next->setRdmDeviceLabel(label);
        if (marked) next->markTimesOnlySince(*previous);
        return std::shared_ptr<const UIDevice>(std::move(next));
    };
    UIDevice base = device("fixture-1", "", "7ff7:00000001");
    base.setConnectionStatus("connected");
    const auto summaryOf = [&](const std::shared_ptr<const UIDevice>& published) {
        controller.setPublishedDevices({published});
        api->refreshNetworkLiveData();
        const json devices = json::parse(*api->getNetworkLiveText())["data"]["devices"];
        // An assertion cannot be used in a lambda that returns a value, so the size is expected
        // and the empty case is handled on the next line.
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? json() : devices[0];
    };
    auto v1 = version(std::make_shared<const UIDevice>(base), 1, false, "Wash 1");
    EXPECT_EQ(summaryOf(v1)["lastSeen"], "2026-01-01T00:00:01Z");

    // A truthful mark: the label is unchanged, so the kept summary with its new times has to equal
    // a full build.
    auto v2 = version(v1, 2, true, "Wash 1");
    summaryOf(v2);
    const std::string fromNothing = fullBuildText();
    EXPECT_EQ(*api->getNetworkLiveText(), fromNothing);
    // Without this, two texts that both missed the new time would count as equal.
    EXPECT_NE(fromNothing.find("2026-01-01T00:00:02Z"), std::string::npos);

    // Marked although the label changed. The summary keeps "Wash 1" but takes second 3, so it was
    // patched and not rebuilt.
    const json kept = summaryOf(version(v2, 3, true, "Renamed"));
    EXPECT_EQ(kept["rdmDeviceLabel"], "Wash 1") << "a marked version is not summarised again";
    EXPECT_EQ(kept["lastSeen"], "2026-01-01T00:00:03Z");
    EXPECT_EQ(kept["lastPolled"], "2026-01-01T00:00:03Z");
    // Copied from v2 and left unmarked, so nothing vouches for the summary kept for the version
    // published before it, and a new one is built.
    const auto v4 = version(v2, 4, false, "Third");
    const json rebuilt = summaryOf(v4);
    EXPECT_EQ(rebuilt["rdmDeviceLabel"], "Third") << "an unmarked version that differs is summarised again";
    EXPECT_EQ(rebuilt["lastSeen"], "2026-01-01T00:00:04Z");

    // One marked as differing in its protocols' times as well takes those too.
    auto v5 = std::make_shared<UIDevice>(*version(v4, 5, false, "Fourth"));
    ProtocolStatus status;
    status.setProtocol("RDM");
    status.setConnectionState("connected");
    status.setLastSeenTimestamp("2026-01-01T00:00:04.500Z");
    v5->setProtocols({status});
    v5->markProtocolTimesOnlySince(*v4);
    const json answered = summaryOf(v5);
    EXPECT_EQ(answered["rdmDeviceLabel"], "Third") << "a marked version is not summarised again";
    // The protocol's time and the pass time both arrive while the label stays "Third": the wider
    // mark brings in more times, but still no new summary.
    EXPECT_EQ(answered["protocols"][0]["lastSeenTimestamp"], "2026-01-01T00:00:04.500Z");
    EXPECT_EQ(answered["lastSeen"], "2026-01-01T00:00:05Z");
}

// A device that answers again each pass moves its protocols' last-seen times only: its record is patched
// in those times and the pass times, never written whole again, and the text is that of a full build.
TEST_F(NetworkApiTest, AnAnsweringDeviceKeepsItsRecordPatchedInItsProtocolTimes) {
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"protocols", {{"signet", {{"managerTuidHex", "7FF7800000AB"}}}}}}}}));
    UIDevice base = device("fixture-1", "", "7ff7:00000001");
    base.setConnectionStatus("connected");
    UIDevice still = device("fixture-2", "", "7ff7:00000002");
    still.setConnectionStatus("connected");
    auto previous = std::make_shared<const UIDevice>(base);
    // The same pointer is published in every pass, so this device needs no new record either.
    const auto stillVersion = std::make_shared<const UIDevice>(still);
    for (int pass = 1; pass <= 6; ++pass) {
        SCOPED_TRACE(pass);
        auto next = std::make_shared<UIDevice>(*previous);
        const std::string time = "2026-01-01T00:00:0" + std::to_string(pass) + "Z";
        next->Device::setLastSeen(time);
        next->Device::setLastPolled(time);
        ProtocolStatus status;
        status.setProtocol("RDM");
        status.setConnectionState("connected");
        // The fraction sets this time apart from the pass time, so the search for ".250Z" below
        // can only find the protocol's.
        status.setLastSeenTimestamp("2026-01-01T00:00:0" + std::to_string(pass) + ".250Z");
        next->setProtocols({status});
        // The first version has no published one before it to be marked against, and it is also
        // the one that brings in the protocol.
        if (pass > 1) next->markProtocolTimesOnlySince(*previous);
        // The next round copies and marks against the version just published, so each mark spans
        // exactly one pass.
        previous = next;
        controller.setPublishedDevices({previous, stillVersion});
        api->refreshNetworkLiveData();
        // From the third build on, the lists of the one two builds before are written over.
        if (pass >= 3) {
            // The first two builds are not checked, as they have no earlier lists to write over.
            // From the third on, patching must do, for the unchanged device as well.
            EXPECT_EQ(api->lastBuildWholeSummaryWrites(), 0u);
        }
        // A separate service makes this text, so its whole writes do not count in the number
        // checked above.
        const std::string fromNothing = fullBuildText();
        EXPECT_EQ(*api->getNetworkLiveText(), fromNothing);
        // Shows that the protocol's time is in the text at all, so the equality above does not
        // rest on both sides leaving it out.
        EXPECT_NE(fromNothing.find(".250Z"), std::string::npos);
    }
}
