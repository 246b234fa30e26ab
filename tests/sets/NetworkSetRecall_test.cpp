/*
 * Checks how a saved Set is compared with the live devices and written back to them. A comparison
 * classifies devices and fields and hands out a token; the recall takes that token, refuses it if
 * the Set, session, devices or time no longer fit, writes the reviewed groups and stores a record
 * of the outcomes for the Rig. Tests capture a Set, then change the fake network, the clock, the
 * open Rig or the session between these steps, or in the middle of one through the hooks of the
 * controller. Writes do not show up on the fake devices, so the live state stays as the test set
 * it.
 */
#include "sets/NetworkSetService.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SetsTestSupport.h"
#include "db/NetworkSetRepository.h"
#include "db/StoreTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDmxPort.h"
#include "rest/model/KaldorInfo.h"
#include "rest/model/KaldorIpConfig.h"
#include "sets/GatewayReads.h"
#include "support/FakeDeviceController.h"

namespace {

using nlohmann::json;
using namespace setstest;
using korvtest::DeviceShape;
using korvtest::FakeNetworkManagers;

// Session ids of the fake devices. Comparisons and records use stable ids instead: mac: and the
// digits of the MAC address for the node and the gateway, rdm: and the UID for the spots.
const std::string kNodeId = "00000000-0000-4000-8000-0000000000a0";
const std::string kSpot1Id = "00000000-0000-4000-8000-0000000000a1";
const std::string kSpot2Id = "00000000-0000-4000-8000-0000000000a2";
const std::string kSpot3Id = "00000000-0000-4000-8000-0000000000a3";
const std::string kGatewayId = "00000000-0000-4000-8000-0000000000b0";

// The scripted controller with a hook that runs after each label write was handed over.
class HookedController : public korvtest::FakeDeviceController {
public:
    using FakeDeviceController::FakeDeviceController;
    // The base call comes first, so the label write is already recorded when the hook changes the
    // surroundings. Tests use this to open or close a Rig between two writes of one recall.
    CommandResult setRdmDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                    const OptionalText& requestId) override {
        CommandResult result = FakeDeviceController::setRdmDeviceLabel(device, label, requestId);
        if (afterLabel) {
            afterLabel();
        }
        return result;
    }
    // Gateway reads asked for: the hook plays the gateway (reads into the live device, or lets time pass).
    bool requestKaldorEndpoints(const std::string& id, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                kaldor::EndpointDemandPriority priority) override {
        // The hook plays the gateway's answer, so it runs only for an accepted request. A refused
        // one returns false without any reading, as in quiet mode.
        const bool accepted = FakeDeviceController::requestKaldorEndpoints(id, endpoints, priority);
        if (accepted && onRead) {
            onRead(endpoints);
        }
        return accepted;
    }
    std::function<void()> afterLabel;
    std::function<void(const std::vector<kaldor::KaldorEndpoint>&)> onRead;
};

class NetworkSetRecallTest : public ::testing::Test {
protected:
    // Saved state of most tests: Node A feeds Spot 1 on port 0, universe 1, and Spot 2 stands
    // alone without ports. The order in this list matters, because the tests reach the devices by
    // index: 0 is the node, 1 and 2 are the spots.
    NetworkSetRecallTest() {
        network.connected = {
            device(kNodeId, NodeKind::NODE, "", "Node A", {{0, "Art-Net", 1, kSpot1Id}}),
            fixture(kSpot1Id, "7a70:1", "Spot 1", 1),
            fixture(kSpot2Id, "7a70:2", "Spot 2", 20),
        };
        // The MAC address gives the node its stable id, mac:001122334455. The spots get theirs
        // from the RDM UID.
        network.connected[0].setMacAddress("00:11:22:33:44:55");
        network.connected[2].setPorts({});
        controller.addDevice(kNodeId, {.artNet = true});
        controller.addDevice(kSpot1Id, {.rdm = true});
        controller.addDevice(kSpot2Id, {.rdm = true});
    }

    std::string capture() { return service.captureSet("Show", json::array(), false, false)["id"]; }
    // The number is the index in the network's list, which matches the spot's name because the
    // node sits at 0. The reference goes stale when a device is added to the list, so it is
    // fetched anew for each use.
    UIDevice& spot(int number) { return network.connected[number]; }
    // Spot 1 with another label, address and mode than saved.
    void changeSpot1() {
        // Label and name are changed together, since the name shown for a responder follows its
        // label. A comparison therefore lists four changed fields, of which two are restored by
        // the same label write.
        spot(1).setRdmDeviceLabel("Moved");
        spot(1).setDeviceName("Moved");
        spot(1).setDmxAddress(5);
        spot(1).setDmxPersonalityIndex(2);
    }
    // Looks up by stable id, so tests do not depend on the order of the devices. An absent device
    // gives null, and reading a key from the constant null value then throws instead of passing
    // quietly.
    json deviceEntry(const json& comparison, const std::string& stableId) {
        for (const json& entry : comparison["devices"]) {
            if (entry["stableDeviceId"] == stableId) {
                return entry;
            }
        }
        return nullptr;
    }
    // "path status possible|reason" per field entry that is not unchanged.
    std::vector<std::string> marks(const json& entry) {
        std::vector<std::string> texts;
        for (const json& field : entry["fields"]) {
            if (field["status"] == "unchanged") {
                continue;
            }
            const json& restore = field["restore"];
            // The restore group follows the status, because a field can be put back through
            // another one: a changed name reads "deviceName changed rdmDeviceLabel possible".
            // Where no restore is possible, the reason takes the last place.
            texts.push_back(field["path"].get<std::string>() + " " + field["status"].get<std::string>() + " " +
                            restore["group"].get<std::string>() + " " +
                            (restore["possible"].get<bool>() ? "possible" : restore["reason"].get<std::string>()));
        }
        return texts;
    }
    // A null selection means everything that was reviewed, which is not the same as an empty list
    // of fields. The consent flag lets a recall run although some saved settings cannot be
    // applied.
    json recall(const std::string& setId, const json& comparison, bool anyway = false, const json& selection = nullptr) {
        return service.recallSet(setId, comparison["comparisonToken"], anyway, selection);
    }
    std::vector<std::string> writes() {
        // Leaves out the resolve calls and keeps the rest in order. Requests and releases of
        // gateway reads therefore show up here too, between the writes.
        std::vector<std::string> ops;
        for (const auto& call : controller.calls) {
            if (call.op != "resolveDevice") {
                ops.push_back(call.op + "(" + call.args + ")");
            }
        }
        return ops;
    }

    NXManualSystemTime clock{dbtest::kMarch5, 1'000'000};
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    NetworkSetRepository repository{*store};
    FakeNetworkController network;
    FakeNetworkManagers managers;
    HookedController controller{managers};
    // The service asks for the Rig and the session through callbacks that read these strings at
    // the time of the call. Assigning another value is enough to open another Rig or become
    // another user, even during a recall.
    std::string rigId = "rig-1";
    std::string session = "session:user";
    // Declared last, because it uses the repository, network and controller above, and its
    // callbacks read the two strings.
    NetworkSetService service{repository, network, &controller, [] { return true; }, [this] { return rigId; },
                              [this] { return session; }};
};

TEST_F(NetworkSetRecallTest, ComparisonClassifiesDevicesAndMarksWhatRecallCanRestore) {
    const std::string id = capture();
    changeSpot1();
    network.connected[2] = fixture(kSpot3Id, "7a70:3", "Spot 3", 30);  // Spot 2 is off, Spot 3 is new
    const json comparison = service.compareSet(id);

    // The first four counts place each device once: the node, Spot 1, Spot 2 and Spot 3. The
    // blocked count lies across them and here counts the missing Spot 2 a second time.
    EXPECT_EQ(comparison["summary"], json::parse(R"({"unchanged":1,"changed":1,"missing":1,"extra":1,"blocked":1,"notRead":0})"));
    EXPECT_TRUE(comparison["hasBlockingItems"]);
    EXPECT_EQ(comparison["expiresInSeconds"], 300);
    EXPECT_EQ(comparison["topology"]["status"], "unchanged");
    EXPECT_EQ(comparison["comparisonToken"].get<std::string>().size(), 36u);
    // The name has no write of its own on a responder. It shares the group rdmDeviceLabel with the
    // label, so four changed fields need three writes.
    EXPECT_EQ(marks(deviceEntry(comparison, "rdm:7a70:1")),
              (std::vector<std::string>{"deviceName changed rdmDeviceLabel possible",
                                        "dmxAddress changed dmxAddress possible",
                                        "dmxPersonalityIndex changed dmxPersonalityIndex possible",
                                        "rdmDeviceLabel changed rdmDeviceLabel possible"}));
    // A missing device has a saved side but no live one, so the session id and the current display
    // are left out; an extra device has no saved display.
    const json missing = deviceEntry(comparison, "rdm:7a70:2");
    EXPECT_EQ(missing["status"], "missing");
    EXPECT_FALSE(missing.contains("sessionDeviceId"));
    EXPECT_FALSE(missing.contains("currentDisplay"));
    EXPECT_EQ(missing["fields"], json::array());
    const json extra = deviceEntry(comparison, "rdm:7a70:3");
    EXPECT_EQ(extra["status"], "extra");
    EXPECT_EQ(extra["sessionDeviceId"], kSpot3Id);
    EXPECT_FALSE(extra.contains("savedDisplay"));

    // Unreachable, read-only and incompatible devices carry their reasons.
    network.connected[2] = fixture(kSpot2Id, "7a70:2", "Spot 2", 20);
    network.connected[2].setPorts({});
    // Spot 1 is still listed by the network, but the controller no longer knows it. Its
    // differences stay visible as "changed" and carry the reason why they cannot be restored.
    controller.devices.erase(kSpot1Id);
    spot(2).setReadOnly(true);
    spot(2).setDmxAddress(21);
    const json second = service.compareSet(id);
    EXPECT_NE(second["comparisonToken"], comparison["comparisonToken"]);
    // The fields come in the order of their paths: deviceName, dmxAddress, dmxPersonalityIndex,
    // rdmDeviceLabel. Index 1 is therefore the address and index 3 the label.
    EXPECT_EQ(marks(deviceEntry(second, "rdm:7a70:1"))[1],
              "dmxAddress changed dmxAddress The device cannot be reached right now.");
    // Every present field of a read-only device is read-only, whether it differs or not.
    EXPECT_EQ(marks(deviceEntry(second, "rdm:7a70:2"))[1], "dmxAddress read-only dmxAddress This device is read-only.");
    EXPECT_EQ(marks(deviceEntry(second, "rdm:7a70:2"))[3],
              "rdmDeviceLabel read-only rdmDeviceLabel This device is read-only.");
    // Read-only is taken back first, so that the refusal that follows can come from the model
    // alone.
    spot(2).setReadOnly(false);
    spot(2).setModelId("999");
    EXPECT_EQ(marks(deviceEntry(service.compareSet(id), "rdm:7a70:2"))[1],
              "dmxAddress incompatible dmxAddress This device now reports a different model than the one saved in "
              "this set.");
}

// Right after a start a device has not reported everything a comparison judges: its name before its
// label (the name shown is the model, a stand-in), its model before the texts that name it. Neither is
// judged: the device is "notRead" until they are read, never "changed" or "incompatible".
TEST_F(NetworkSetRecallTest, WhatADeviceHasNotReportedYetIsNeverJudged) {
    const std::string id = capture();
    const std::string kNotRead = "The device had not reported this setting yet. Compare again in a moment.";
    struct Case {
        const char* what;
        bool identifying;
        bool modelUnread;
        std::function<void(UIDevice&)> live;
        std::string status;
        std::vector<std::string> marks;
    };
    // The second and fourth case both show another model text, and only the unread flag tells them
    // apart: with it the device is "notRead", without it "incompatible". The third sets the flag
    // while the text equals the saved one, and then there is nothing to hold back.
    const Case cases[] = {
        {"label not read, the model's name shown", true, false,
         [](UIDevice& d) {
             // As the catalogue lists a responder whose DEVICE_LABEL is not in: named after its model.
             UIDevice unnamed = device(kSpot1Id, NodeKind::FIXTURE, "7a70:1", "Dummy Model");
             // Address 1 and personality 1 are the saved values, so the name and the label are the
             // two fields left to report as unavailable.
             unnamed.setDmxAddress(1);
             unnamed.setDmxPersonalityIndex(1);
             unnamed.setModelId("257");
             unnamed.setModelDescription("Dummy Model");
             unnamed.setManufacturerLabel("Open Lighting");
             unnamed.sharesParentIp = true;
             d = unnamed;
         },
         "notRead",
         {"deviceName unavailable rdmDeviceLabel " + kNotRead, "rdmDeviceLabel unavailable rdmDeviceLabel " + kNotRead}},
        {"model texts not read, a stand-in shown", false, true,
         [](UIDevice& d) { d.setModelDescription("Node product"); }, "notRead",
         {"deviceName unavailable deviceName " + kNotRead, "dmxAddress unavailable dmxAddress " + kNotRead,
          "dmxPersonalityIndex unavailable dmxPersonalityIndex " + kNotRead,
          "rdmDeviceLabel unavailable rdmDeviceLabel " + kNotRead}},
        {"model not read but as saved", false, true, [](UIDevice&) {}, "unchanged", {}},
        {"model read, another one", false, false, [](UIDevice& d) { d.setModelDescription("Other Model"); },
         "incompatible",
         {"deviceName incompatible deviceName This device now reports a different model than the one saved in "
          "this set.",
          "dmxAddress incompatible dmxAddress This device now reports a different model than the one saved in this set.",
          "dmxPersonalityIndex incompatible dmxPersonalityIndex This device now reports a different model than the "
          "one saved in this set.",
          "rdmDeviceLabel incompatible rdmDeviceLabel This device now reports a different model than the one saved "
          "in this set."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the saved Spot 1 and with both progress lists empty; otherwise a
        // change or flag of the case before would decide this one.
        spot(1) = fixture(kSpot1Id, "7a70:1", "Spot 1", 1);
        c.live(spot(1));
        network.progress.identifyingDeviceIds.clear();
        network.progress.modelUnreadDeviceIds.clear();
        if (c.identifying) network.progress.identifyingDeviceIds.push_back(kSpot1Id);
        if (c.modelUnread) network.progress.modelUnreadDeviceIds.push_back(kSpot1Id);
        const json comparison = service.compareSet(id);
        const json entry = deviceEntry(comparison, "rdm:7a70:1");
        EXPECT_EQ(entry["status"], c.status);
        EXPECT_EQ(marks(entry), c.marks);
        // Holds for the incompatible case as well: a device of another model is not counted as
        // changed.
        EXPECT_EQ(comparison["summary"]["changed"], 0);
        EXPECT_EQ(comparison["summary"]["notRead"], c.status == "notRead" ? 1 : 0);
    }
}

// A gateway whose sections are read on demand: those given are read, the others not (yet).
UIDevice gateway(std::optional<int> universe, bool ipConfigRead) {
    UIDevice result = device(kGatewayId, NodeKind::NODE, "", "Gateway");
    result.setMacAddress("00:11:22:33:44:66");
    result.setIsKaldor(true);
    org::openapitools::server::model::KaldorInfo info;
    if (universe) {
        org::openapitools::server::model::KaldorDmxPort port;
        port.setUniverse(*universe);
        info.setDmxPorts({port});
    }
    if (ipConfigRead) {
        org::openapitools::server::model::KaldorIpConfig ip;
        ip.setIpAddress("10.0.0.30");
        ip.setSubnetMask("255.255.255.0");
        ip.setIsDhcp(false);
        info.setIpConfig(ip);
    }
    result.setKaldorInfo(info);
    return result;
}

// Compare and recall wait for a gateway's sections with the Set lock let go, so other Set operations run
// meanwhile; once the lock is theirs again they check what those changed (the Set, its review).
TEST_F(NetworkSetRecallTest, GatewaySectionsAreWaitedForWithoutTheSetLock) {
    network.connected.push_back(gateway(4, true));
    controller.addDevice(kGatewayId, {.gateway = true, .gatewayRecord = true});
    const std::string id = capture();
    // The Set was saved with both sections read. From here the gateway has reported neither, as
    // after a restart, so a comparison has to ask for them.
    network.connected.back() = gateway(std::nullopt, false);
    // Another request's Set operation, run while the read is awaited; false when the Set lock was held.
    const auto meanwhile = [](const std::function<void()>& operation) {
        bool ran = false;
        std::thread other([&] {
            std::unique_lock lock(ks::sets::setStateMutex(), std::try_to_lock);
            if (lock.owns_lock()) {
                operation();
                ran = true;
            }
        });
        // Joining before returning makes sure the operation has finished before the hook goes on
        // and the waiting request resumes.
        other.join();
        return ran;
    };
    // Plays a gateway that does not answer. Moving the manual clock one second past the limit ends
    // the wait at once, without real time passing.
    const auto silent = [this](const std::vector<kaldor::KaldorEndpoint>&) {
        clock.advance(ks::sets::kGatewayReadLimit + std::chrono::seconds(1));
    };

    // A rename while the comparison waits: the comparison is made of the renamed Set.
    bool ran = false;
    // The rename happens during the wait, then the gateway answers as saved. Being "unchanged"
    // afterwards shows that the comparison went on with the Set as stored by then.
    controller.onRead = [&](const std::vector<kaldor::KaldorEndpoint>& pages) {
        ran = meanwhile([&] { service.renameSet(id, std::string("Renamed"), std::nullopt); });
        network.connected.back() = gateway(4, true);
        silent(pages);
    };
    const json comparison = service.compareSet(id);
    EXPECT_TRUE(ran) << "the Set lock was held through the wait";
    // The saved sections and the answer agree, universe 4 and the same IP settings, so the rename
    // of the Set does not show as a difference of the device.
    EXPECT_EQ(deviceEntry(comparison, "mac:001122334466")["status"], "unchanged");
    EXPECT_EQ(json(service.getSet(id))["name"], "Renamed");

    // A review of a gateway not read; its recall asks again and waits, and a rename meanwhile makes it
    // stale.
    network.connected.back() = gateway(std::nullopt, false);
    controller.onRead = silent;
    const json review = service.compareSet(id);
    // Set back before each step, since true from the step before would hide a hook that found the
    // lock held.
    ran = false;
    controller.onRead = [&](const std::vector<kaldor::KaldorEndpoint>& pages) {
        ran = meanwhile([&] { service.renameSet(id, std::string("Renamed again"), std::nullopt); });
        silent(pages);
    };
    try {
        // Consent is given, so unread settings are not what stops this recall. The rename during
        // its wait gave the Set a newer revision than the one reviewed, and that is reported as an
        // expired review.
        recall(id, review, true);
        ADD_FAILURE() << "the recall of a review older than the rename ran";
    } catch (const ks::sets::NetworkSetConflictError& error) {
        EXPECT_STREQ(error.what(), "This review has expired. Compare the devices again before applying.");
    }
    EXPECT_TRUE(ran) << "the Set lock was held through the wait";

    // A delete while the comparison waits: the Set is gone when the lock is taken again.
    controller.onRead = [&](const std::vector<kaldor::KaldorEndpoint>& pages) {
        // The live gateway is still unread from the step before, so this comparison waits as well
        // and gives the delete its chance to run.
        ran = meanwhile([&] { service.deleteSet(id); });
        silent(pages);
    };
    ran = false;
    EXPECT_THROW(service.compareSet(id), ks::sets::NetworkSetNotFoundError);
    EXPECT_TRUE(ran);
}

// Compare asks a gateway for the saved sections it has not reported since the start and judges after the
// read; a section still not read is neither changed nor unchanged, and neither is a device of which
// nothing read differs.
TEST_F(NetworkSetRecallTest, GatewaySectionsNotReadAreAskedForAndNeverJudged) {
    network.connected.push_back(gateway(4, true));
    controller.addDevice(kGatewayId, {.gateway = true, .gatewayRecord = true});
    const std::string id = capture();
    const std::string kNotRead = "The device had not reported this setting yet. Compare again in a moment.";
    // The three IP fields share one restore group, kaldor.ipConfig, since they are read and
    // written as one section.
    const std::vector<std::string> ipNotRead = {"kaldor.ipConfig.ipAddress unavailable kaldor.ipConfig " + kNotRead,
                                                "kaldor.ipConfig.isDhcp unavailable kaldor.ipConfig " + kNotRead,
                                                "kaldor.ipConfig.subnetMask unavailable kaldor.ipConfig " + kNotRead};
    std::vector<std::string> allNotRead = ipNotRead;
    // Put in front because fields are listed by path, and kaldor.dmxPorts comes before
    // kaldor.ipConfig.
    allNotRead.insert(allNotRead.begin(), "kaldor.dmxPorts unavailable kaldor.dmxPorts " + kNotRead);
    // The gateway does not answer: the wait ends at its limit.
    const auto silent = [this](const std::vector<kaldor::KaldorEndpoint>&) {
        clock.advance(ks::sets::kGatewayReadLimit + std::chrono::seconds(1));
    };
    struct Case {
        const char* what;
        UIDevice live;
        std::function<void(const std::vector<kaldor::KaldorEndpoint>&)> gatewayReads;
        bool quiet;
        std::string asked;  // the request the gateway got, "" for none
        std::string status;
        std::vector<std::string> marks;
    };
    // The number after the bar is how many sections were asked for: 2 when neither is read, 1 when
    // the ports are already known, and no request when both are. A known difference outranks a
    // gap: universe 5 against the saved 4 makes the device "changed" although its IP section is
    // unread, while universe 4 with the same gap leaves it "notRead".
    const Case cases[] = {
        {"nothing read since a restart, the gateway silent", gateway(std::nullopt, false), silent, false,
         kGatewayId + "|2", "notRead", allNotRead},
        {"nothing read, a firmware update keeps the reads off", gateway(std::nullopt, false), nullptr, true,
         kGatewayId + "|2", "notRead", allNotRead},
        {"nothing read, the gateway answers as saved", gateway(std::nullopt, false),
         [this](const std::vector<kaldor::KaldorEndpoint>&) { network.connected.back() = gateway(4, true); }, false,
         kGatewayId + "|2", "unchanged", {}},
        {"nothing read, the gateway answers changed", gateway(std::nullopt, false),
         [this](const std::vector<kaldor::KaldorEndpoint>&) { network.connected.back() = gateway(5, true); }, false,
         kGatewayId + "|2", "changed", {"kaldor.dmxPorts changed kaldor.dmxPorts possible"}},
        {"one section read, as saved, the other silent", gateway(4, false), silent, false, kGatewayId + "|1",
         "notRead", ipNotRead},
        {"one section read, changed, the other silent", gateway(5, false), silent, false, kGatewayId + "|1",
         "changed", [&] {
             std::vector<std::string> marks = ipNotRead;
             marks.insert(marks.begin(), "kaldor.dmxPorts changed kaldor.dmxPorts possible");
             return marks;
         }()},
        {"everything read", gateway(4, true), silent, false, "", "unchanged", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        network.connected.back() = c.live;
        controller.onRead = c.gatewayReads;
        // In quiet mode the controller refuses the request. No read comes and nothing has to be
        // released.
        controller.quietMode = c.quiet;
        controller.calls.clear();
        const json comparison = service.compareSet(id);
        const json entry = deviceEntry(comparison, "mac:001122334466");
        EXPECT_EQ(entry["status"], c.status);
        EXPECT_EQ(comparison["summary"]["changed"], c.status == "changed" ? 1 : 0);
        // The node and the two spots are unchanged in each case, which gives 3; the gateway makes
        // it 4 when its sections are read and as saved.
        EXPECT_EQ(comparison["summary"]["unchanged"], c.status == "unchanged" ? 4 : 3);
        EXPECT_EQ(comparison["summary"]["notRead"], c.status == "notRead" ? 1 : 0);
        EXPECT_EQ(marks(entry), c.marks);
        for (const json& field : entry["fields"])
            EXPECT_EQ(field.value("notRead", false), field["status"] == "unavailable") << field.dump();
        std::vector<std::string> demands;
        // Picks both the request and the release by the common end of their names, so their order
        // is checked too.
        for (const auto& call : controller.calls) {
            if (call.op.ends_with("KaldorEndpoints")) {
                demands.push_back(call.op + " " + call.args);
            }
        }
        // Every demand made is let go again; a refused one holds nothing.
        std::vector<std::string> expected;
        if (!c.asked.empty()) {
            expected.push_back("requestKaldorEndpoints " + c.asked);
            if (!c.quiet) {
                expected.push_back("releaseKaldorEndpoints " + c.asked);
            }
        }
        EXPECT_EQ(demands, expected);
    }
    // The loop leaves behind the settings of its last case, so the steps below start again from a
    // gateway that accepts requests and does not answer them.
    controller.quietMode = false;
    controller.onRead = silent;

    // Recall writes what it could compare and says what it could not.
    network.connected.back() = gateway(5, false);
    const json changedReview = service.compareSet(id);
    controller.calls.clear();
    json record = recall(id, changedReview, true);
    // The recall asks once more for the one unread section, lets that demand go when the wait
    // ends, and only then writes the ports. Nothing is written for the IP section, whose live
    // values are unknown.
    EXPECT_EQ(writes(), (std::vector<std::string>{"requestKaldorEndpoints(" + kGatewayId + "|1)",
                                                  "releaseKaldorEndpoints(" + kGatewayId + "|1)",
                                                  "setKaldorDmxPorts()"}));
    const std::string kNotWritten = "The device did not report this setting when asked, so it was not compared or "
                                    "written. Compare again in a moment.";
    std::vector<std::string> lines;
    for (const std::string& line : outcomeLines(record)) {
        // Keeps the lines of the gateway alone; the other devices match the Set and would add
        // lines of their own.
        if (line.starts_with("mac:001122334466")) {
            lines.push_back(line);
        }
    }
    // Unread fields are reported one by one, each as skipped. They come before the applied ports
    // and turn the status into "partial".
    EXPECT_EQ(lines, (std::vector<std::string>{"mac:001122334466 kaldor.ipConfig.ipAddress skipped: " + kNotWritten,
                                               "mac:001122334466 kaldor.ipConfig.isDhcp skipped: " + kNotWritten,
                                               "mac:001122334466 kaldor.ipConfig.subnetMask skipped: " + kNotWritten,
                                               "mac:001122334466 kaldor.dmxPorts applied: Change accepted"}))
        << record.dump();
    EXPECT_EQ(record["status"], "partial");

    // A device of which nothing read differs is not passed over as matching the set.
    network.connected.back() = gateway(std::nullopt, false);
    // With neither section read there is nothing to write, yet the device is not reported as
    // "Already matches the set". It gets a single line for the whole device in place of one for
    // each field.
    record = recall(id, service.compareSet(id), true);
    lines.clear();
    for (const std::string& line : outcomeLines(record)) {
        if (line.starts_with("mac:001122334466")) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, std::vector<std::string>{"mac:001122334466 device skipped: The device did not report some saved "
                                              "settings when asked, so they were not compared. Compare again in a "
                                              "moment."});
    EXPECT_EQ(record["status"], "partial");

    // A section that arrives between the review and the recall makes the review stale.
    const json review = service.compareSet(id);
    controller.onRead = [this](const std::vector<kaldor::KaldorEndpoint>&) { network.connected.back() = gateway(4, true); };
    // The section arrives with its saved values, so nothing would differ any more, and still the
    // recall is refused: the state reviewed was the unread one, and a recall runs only on the
    // state that was reviewed.
    EXPECT_EQ(refusal([&] { recall(id, review, true); }),
              "conflict: The devices changed after this review. Compare them again before applying.");
}

// A gateway's name is the name of its general settings: the settings write puts it back.
TEST_F(NetworkSetRecallTest, ARenamedGatewayGetsItsNameBackWithItsSettings) {
    // The name is set in two places, on the device and in its general settings, since both are
    // saved and compared.
    const auto named = [](const std::string& name) {
        UIDevice result = device(kGatewayId, NodeKind::NODE, "", name);
        result.setMacAddress("00:11:22:33:44:66");
        result.setIsKaldor(true);
        org::openapitools::server::model::KaldorDeviceSettings settings;
        settings.setDeviceName(name);
        settings.setDeviceType("KALDOR TQ10");
        org::openapitools::server::model::KaldorInfo info;
        info.setSettings(settings);
        result.setKaldorInfo(info);
        return result;
    };
    network.connected.push_back(named("Gateway"));
    controller.addDevice(kGatewayId, {.gateway = true, .gatewayRecord = true});
    const std::string id = capture();
    network.connected.back() = named("Renamed");
    const json comparison = service.compareSet(id);
    // Two fields differ, but both belong to the group kaldor.settings, so the single settings
    // write below puts both back.
    EXPECT_EQ(marks(deviceEntry(comparison, "mac:001122334466")),
              (std::vector<std::string>{"deviceName changed kaldor.settings possible",
                                        "kaldor.settings.deviceName changed kaldor.settings possible"}));
    controller.calls.clear();
    const json record = recall(id, comparison);
    EXPECT_EQ(writes(), std::vector<std::string>{"setKaldorSettings()"});
    EXPECT_EQ(record["status"], "completed");
    // The name must not get an outcome of its own. It was restored along with the settings, and a
    // separate line would count the same write twice or report it as left undone.
    for (const json& outcome : record["outcomes"]) {
        EXPECT_NE(outcome["field"], "deviceName") << outcome.dump();
    }
    // Chosen in a review, the name comes with the settings too.
    network.connected.back() = named("Renamed");
    // A selection names the device by stable id and the restore group, not the field path, so the
    // name cannot be chosen apart from the settings.
    const json selected = recall(id, service.compareSet(id), false,
                                 json::parse(R"({"fields":[{"stableDeviceId":"mac:001122334466","group":"kaldor.settings"}]})"));
    EXPECT_EQ(outcomeLines(selected),
              std::vector<std::string>{"mac:001122334466 kaldor.settings applied: Change accepted"});
    EXPECT_EQ(selected["status"], "completed");
}

TEST_F(NetworkSetRecallTest, RecallWritesTheReviewedSettingsOnce) {
    const std::string id = capture();
    changeSpot1();
    const json comparison = service.compareSet(id);
    // Drops what the comparison did, so the list below holds the recall's own calls.
    controller.calls.clear();
    const json record = recall(id, comparison);

    // The whole list is compared, so the order counts too: label, then personality, then start
    // address.
    EXPECT_EQ(writes(), (std::vector<std::string>{"setRdmDeviceLabel(Spot 1|-)", "setDmxPersonality(1)",
                                                  "setDmxStartAddress(1)"}));
    EXPECT_EQ(record["status"], "completed");
    // Written settings count one by one, and a device that already matches counts once as skipped:
    // three writes on Spot 1 plus the node and Spot 2 make 5. Skips of this kind leave the status
    // at "completed".
    EXPECT_EQ(record["summary"], json::parse(R"({"applied":3,"failed":0,"skipped":2,"total":5})"));
    EXPECT_EQ(outcomeLines(record)[0], "mac:001122334455 device skipped: Already matches the set.");
    EXPECT_EQ(record["outcomes"][0]["reason"], "unchanged");
    EXPECT_EQ(outcomeLines(record)[1], "rdm:7a70:1 rdmDeviceLabel applied: Change accepted");
    EXPECT_EQ(record["rigId"], "rig-1");
    EXPECT_EQ(record["setId"], id);
    // The manual clock does not move during the recall, so both times are the same.
    EXPECT_EQ(record["startedAt"], record["completedAt"]);
    EXPECT_EQ(record["progress"], 100);
    EXPECT_EQ(service.getOperation(record["operationId"]), record);

    // A finished recall uses up its token, and a repeat is told that the review is no longer
    // valid.
    EXPECT_EQ(refusal([&] { recall(id, comparison); }),
              "conflict: This review is no longer valid. Compare the devices again before applying.");
    rigId = "rig-2";
    // The record belongs to the Rig whose devices were written. With another Rig open it is
    // answered like an unknown id.
    EXPECT_EQ(refusal([&] { service.getOperation(record["operationId"]); }), "not found: Set operation not found");
    // An unknown id is not found whether or not a Rig is open.
    for (const std::string open : {"rig-1", ""}) {
        rigId = open;
        EXPECT_EQ(refusal([&] { service.getOperation("no-such-operation"); }), "not found: Set operation not found")
            << open;
    }
}

TEST_F(NetworkSetRecallTest, RefusedRecallsWriteNothingAndKeepTheToken) {
    const std::string id = capture();
    const std::string other = service.captureSet("Other", json::array(), false, false)["id"];
    changeSpot1();
    const json comparison = service.compareSet(id);
    // Stored directly, without an import. The origin "mvr" marks it as a plan, which can be
    // neither compared nor recalled.
    const json plan = *repository.createSet("rig-1", "Plan", 2, "complete",
                                            json::parse(R"({"origin":"mvr","devices":{},"members":{}})"));
    // Two texts for two situations: "no longer valid" is for a token that is not known for this
    // Set, "expired" for a known one whose session, revision or age no longer fits.
    const std::string invalid = "conflict: This review is no longer valid. Compare the devices again before applying.";
    const std::string expired = "conflict: This review has expired. Compare the devices again before applying.";
    // All attempts share the one comparison, so each puts back the Rig, session or address it
    // changed; otherwise the next would be refused for the wrong reason.
    const std::vector<std::pair<std::function<std::string()>, std::string>> cases = {
        {[&] { return refusal([&] { service.recallSet(id, "no-such-token", false, nullptr); }); }, invalid},
        {[&] { return refusal([&] { recall(other, comparison); }); }, invalid},
        {[&] {
             rigId = "rig-2";
             const std::string text = refusal([&] { recall(id, comparison); });
             rigId = "rig-1";
             return text;
         },
         "not found: Set not found"},
        {[&] {
             session = "session:other";
             const std::string text = refusal([&] { recall(id, comparison); });
             session = "session:user";
             return text;
         },
         expired},
        {[&] {
             // The reviewed address is 5. Going to 6 makes the review stale, and going back to 5
             // makes it fit again.
             spot(1).setDmxAddress(6);
             const std::string text = refusal([&] { recall(id, comparison); });
             spot(1).setDmxAddress(5);
             return text;
         },
         "conflict: The devices changed after this review. Compare them again before applying."},
        {[&] { return refusal([&] { recall(plan["id"], comparison); }); },
         "conflict: This Set contains planned fixtures. Hardware matching is not available yet."},
        {[&] { return refusal([&] { service.compareSet(plan["id"]); }); },
         "conflict: Planned fixtures must be associated with devices before recall is available."},
    };
    controller.calls.clear();
    for (const auto& [attempt, expected] : cases) {
        EXPECT_EQ(attempt(), expected);
    }
    // Covers all attempts of the loop, as the calls were last cleared before it.
    EXPECT_EQ(writes(), std::vector<std::string>{});
    service.renameSet(id, "Renamed", std::nullopt);
    // A rename gives the Set a new revision and so ends reviews made before it. The text is
    // "expired" and not "no longer valid", so the refusals above had left the token in place.
    EXPECT_EQ(refusal([&] { recall(id, comparison); }), expired);
    EXPECT_EQ(recall(id, service.compareSet(id))["status"], "completed");
}

TEST_F(NetworkSetRecallTest, AReviewLivesExactlyThreeHundredSeconds) {
    const std::string id = capture();
    changeSpot1();
    const json first = service.compareSet(id);
    const json second = service.compareSet(id);
    // Both reviews were made at the same moment, so one advance brings both to their limit. At
    // exactly 300 seconds the first is still taken; one microsecond later the second is not.
    clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(recall(id, first)["status"], "completed");
    clock.advance(std::chrono::microseconds(1));
    // The recall just made would also have turned this review stale, but the answer names its age:
    // the age is checked first.
    EXPECT_EQ(refusal([&] { recall(id, second); }),
              "conflict: This review has expired. Compare the devices again before applying.");
    // Pruned by the next comparison: the token is gone for good.
    service.compareSet(id);
    EXPECT_EQ(refusal([&] { recall(id, second); }),
              "conflict: This review is no longer valid. Compare the devices again before applying.");
}

TEST_F(NetworkSetRecallTest, BlockingItemsNeedConsentOrASelection) {
    const std::string id = capture();
    changeSpot1();
    // Spot 2 is the last device in the list, so this takes it off the network while the Set still
    // has it.
    network.connected.pop_back();  // Spot 2 is off
    const json comparison = service.compareSet(id);
    // The refusal keeps the token: the next call uses the same comparison with consent and
    // succeeds.
    EXPECT_EQ(refusal([&] { recall(id, comparison); }),
              "conflict: Some saved settings cannot be applied. Choose the changes to apply in the review.");
    const json record = recall(id, comparison, true);
    EXPECT_EQ(outcomeLines(record).back(), "rdm:7a70:2 device skipped: The device is not connected.");
    EXPECT_EQ(record["status"], "partial");

    // Only the chosen groups, and no word about devices outside the selection.
    controller.calls.clear();
    const json selection = json::parse(R"({"fields":[{"stableDeviceId":"rdm:7a70:1","group":"dmxAddress"}]})");
    // Spot 2 is still missing, yet no consent is needed, since the selection does not touch it.
    // The label and personality of Spot 1 differ too and are left alone.
    const json chosen = recall(id, service.compareSet(id), false, selection);
    EXPECT_EQ(writes(), std::vector<std::string>{"setDmxStartAddress(1)"});
    EXPECT_EQ(outcomeLines(chosen), std::vector<std::string>{"rdm:7a70:1 dmxAddress applied: Change accepted"});
    EXPECT_EQ(chosen["status"], "completed");
    // An empty list of fields chooses nothing. It gives a completed record without outcomes,
    // whereas a null selection would have recalled everything.
    const json nothing = recall(id, service.compareSet(id), false, json::parse(R"({"fields":[]})"));
    EXPECT_EQ(nothing["summary"]["total"], 0);
    EXPECT_EQ(nothing["status"], "completed");
}

TEST_F(NetworkSetRecallTest, OverallStatusFollowsTheOutcomes) {
    const std::string id = capture();
    changeSpot1();
    const auto fail = korvtest::fail(DeviceError{DeviceError::InvalidParameter});
    // A single failed write out of three gives "partial". The script is set again for the next
    // recall, where all three writes fail.
    controller.scripted["setRdmDeviceLabel"] = {fail};
    EXPECT_EQ(recall(id, service.compareSet(id))["status"], "partial");
    controller.scripted["setRdmDeviceLabel"] = {fail};
    controller.scripted["setDmxPersonality"] = {fail};
    controller.scripted["setDmxStartAddress"] = {fail};
    const json failed = recall(id, service.compareSet(id));
    // The node and Spot 2 are still skipped as matching, but such skips do not soften the result:
    // with no write applied and three failed, the status is "failed".
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["summary"]["failed"], 3);
}

TEST_F(NetworkSetRecallTest, AnotherRigOpenedMidRecallKeepsTheRecordWhereItsWritesHappened) {
    const std::string id = capture();
    changeSpot1();
    // Gives Spot 2 something to restore as well, so that the recall still has a device ahead of it
    // when the Rig changes.
    spot(2).setDmxAddress(21);
    const json comparison = service.compareSet(id);
    // The Rig changes right after the first write. That label stays applied, the two remaining
    // writes of Spot 1 count as failed, and Spot 2 is skipped as a whole.
    controller.afterLabel = [this] { rigId = "rig-2"; };
    const json record = recall(id, comparison);
    EXPECT_EQ(outcomeLines(record),
              (std::vector<std::string>{
                  "mac:001122334455 device skipped: Already matches the set.",
                  "rdm:7a70:1 rdmDeviceLabel applied: Change accepted",
                  "rdm:7a70:1 dmxPersonalityIndex failed: The device did not confirm the change. Check its connection "
                  "and try again.",
                  "rdm:7a70:1 dmxAddress failed: The device did not confirm the change. Check its connection and try "
                  "again.",
                  "rdm:7a70:2 device skipped: The open Rig changed. Compare again before applying."}));
    // The record is filed under the Rig the recall began in. It cannot be found while rig-2 is
    // open and is there again once rig-1 is back.
    EXPECT_EQ(record["rigId"], "rig-1");
    EXPECT_EQ(refusal([&] { service.getOperation(record["operationId"]); }), "not found: Set operation not found");
    rigId = "rig-1";
    controller.afterLabel = nullptr;
    EXPECT_EQ(service.getOperation(record["operationId"]), record);
    // The recall ended with a record, so its token is used up even though part of the writes
    // failed.
    EXPECT_EQ(refusal([&] { recall(id, comparison); }),
              "conflict: This review is no longer valid. Compare the devices again before applying.");

    // A Rig that closes mid-recall ends it: the writes stay handed over, nothing is stored.
    const json again = service.compareSet(id);
    controller.afterLabel = [this] { rigId.clear(); };
    controller.calls.clear();
    // With no Rig open there is no place for a record, so the recall ends with an error instead of
    // returning outcomes.
    EXPECT_EQ(refusal([&] { recall(id, again); }), "conflict: Open a Rig before working with Sets.");
    EXPECT_EQ(writes().front(), "setRdmDeviceLabel(Spot 1|-)");
    rigId = "rig-1";
    controller.afterLabel = nullptr;
    // The same review is accepted again: a recall that ended without a record neither used up its
    // token nor made its review stale.
    EXPECT_EQ(recall(id, again)["status"], "completed");
}

TEST_F(NetworkSetRecallTest, APortThatChangedDirectionIsSkippedNotWritten) {
    // Builds Node A with the given ports but the same id and MAC address, so each variant is a new
    // state of the same device. The last value of a port, where given as false, makes it an input.
    const auto node = [](const std::vector<PortSpec>& ports) {
        UIDevice result = device(kNodeId, NodeKind::NODE, "", "Node A", ports);
        result.setMacAddress("00:11:22:33:44:55");
        return result;
    };
    network.connected[0] = node({{0, "Art-Net", 1, kSpot1Id}, {1, "Art-Net", 2, ""}});
    const std::string id = capture();
    // Output port 0 is an input now, on another universe; output port 1 only moved to another universe.
    network.connected[0] = node({{0, "Art-Net", 3, kSpot1Id, false}, {1, "Art-Net", 4, ""}});
    const json comparison = service.compareSet(id);
    // The index of the port is part of the path, so each port is judged and restored by itself.
    // Port 0 also moved from universe 1 to 3, but its changed direction decides and rules out the
    // restore.
    EXPECT_EQ(marks(deviceEntry(comparison, "mac:001122334455")),
              (std::vector<std::string>{"ports.0 changed ports.0 KorvSet cannot switch a port between input and output.",
                                        "ports.1 changed ports.1 possible"}));
    controller.calls.clear();
    // Runs without consent: a port that cannot be restored is skipped, but it does not block the
    // recall the way a missing device does.
    const json record = recall(id, comparison);
    // Port 1 goes back from universe 4 to the saved 2.
    EXPECT_EQ(writes(), std::vector<std::string>{"setArtNetPort(1|-|2|artnet)"});
    EXPECT_EQ(outcomeLines(record),
              (std::vector<std::string>{
                  "mac:001122334455 ports.0 skipped: KorvSet cannot switch a port between input and output.",
                  "mac:001122334455 ports.1 applied: Change accepted",
                  "rdm:7a70:1 device skipped: Already matches the set.",
                  "rdm:7a70:2 device skipped: Already matches the set."}));
    EXPECT_EQ(record["status"], "partial");
}

// Saved: Node A port 0 -> Spot 1 -> Spot 2. Live: the two spots swapped on the line.
TEST_F(NetworkSetRecallTest, TheSavedDeviceOrderComesBackWithoutASelectionOrWhenChosen) {
    // Spot 1 gets one port, the RDM line that leads on to Spot 2. This is the order the Set saves.
    spot(1).setPorts({});
    UIDevice::Port line;
    line.setIndex(0);
    line.setProtocol("RDM");
    line.setTarget(kSpot2Id);
    spot(1).setPorts({line});
    const std::string id = capture();
    // Now the node leads to Spot 2 and Spot 2 to Spot 1. The ports of Spot 1 are cleared below, or
    // the two spots would point at each other.
    network.connected[0] = device(kNodeId, NodeKind::NODE, "", "Node A", {{0, "Art-Net", 1, kSpot2Id}});
    network.connected[0].setMacAddress("00:11:22:33:44:55");
    line.setTarget(kSpot1Id);
    spot(2).setPorts({line});
    spot(1).setPorts({});
    const json comparison = service.compareSet(id);
    // The cases below mean nothing unless the new order was noticed, so the test stops here if it
    // was not.
    ASSERT_EQ(comparison["topology"]["status"], "changed") << comparison["topology"].dump();
    // The expected call names the node, its port and the responders in their saved order, nearest
    // first.
    const std::string restored = "[" + kSpot1Id + "," + kSpot2Id + "]";
    struct Case {
        const char* what;
        json selection;
        std::vector<std::string> reorders;
    };
    // Without a selection the order is restored along with everything else. With one, it has to be
    // asked for through restoreOrder, even if no field is chosen; a selection that leaves it out
    // does not touch the order.
    const Case cases[] = {
        {"no selection", nullptr, {kNodeId + ":0" + restored}},
        {"chosen", json::parse(R"({"fields":[],"restoreOrder":true})"), {kNodeId + ":0" + restored}},
        {"not chosen", json::parse(R"({"fields":[{"stableDeviceId":"rdm:7a70:1","group":"dmxAddress"}]})"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        network.reorders.clear();
        const json record = recall(id, service.compareSet(id), false, c.selection);
        EXPECT_EQ(network.reorders, c.reorders);
        EXPECT_EQ(record["status"], "completed");
    }
}

TEST_F(NetworkSetRecallTest, TwoRecallsReleasedTogetherNeverBothWrite) {
    // Two Sets that save Spot 1 differently, both reviewed against a third state of it.
    const std::string first = capture();
    // The second Set saves Spot 1 as Moved, at address 5 and in personality 2, the first as Spot
    // 1, at address 1 and in personality 1.
    changeSpot1();
    const std::string second = service.captureSet("Other", json::array(), false, false)["id"];
    // The live label and address now differ from both Sets, so either recall has something to
    // write. Personality 2 stays, so the first recall makes three writes and the second only two.
    spot(1).setRdmDeviceLabel("Third");
    spot(1).setDeviceName("Third");
    spot(1).setDmxAddress(9);
    const json firstReview = service.compareSet(first);
    const json secondReview = service.compareSet(second);
    controller.calls.clear();

    // The fake devices never show a write, as a device that has not been polled again yet.
    std::latch start(2);
    // Each string is written by one thread and read after both joins, so no lock is needed. The
    // latch lets the two recalls start together.
    std::string firstResult, secondResult;
    std::thread one([&] {
        start.arrive_and_wait();
        firstResult = refusal([&] { recall(first, firstReview); });
    });
    std::thread other([&] {
        start.arrive_and_wait();
        secondResult = refusal([&] { recall(second, secondReview); });
    });
    one.join();
    other.join();
    const std::string stale = "conflict: The devices changed after this review. Compare them again before applying.";
    const std::vector<std::string> firstWrites = {"setRdmDeviceLabel(Spot 1|-)", "setDmxPersonality(1)",
                                                  "setDmxStartAddress(1)"};
    const std::vector<std::string> secondWrites = {"setRdmDeviceLabel(Moved|-)", "setDmxStartAddress(5)"};
    // The order is left to the threads. Whichever wins, the calls must be its writes alone, in
    // full, and the other must be refused as stale, although its review fitted when both started.
    if (firstResult == "accepted") {
        EXPECT_EQ(secondResult, stale);
        EXPECT_EQ(writes(), firstWrites);
    } else {
        EXPECT_EQ(firstResult, stale);
        EXPECT_EQ(secondResult, "accepted");
        EXPECT_EQ(writes(), secondWrites);
    }

    // A review made after the writes is judged by the network as it is then.
    controller.calls.clear();
    // The fake spot still shows the third state, so the new comparison finds the same two
    // differences and the recall writes them, whichever side won before.
    EXPECT_EQ(recall(second, service.compareSet(second))["status"], "completed");
    EXPECT_EQ(writes(), secondWrites);
}

TEST_F(NetworkSetRecallTest, StoresAreBounded) {
    const std::string id = capture();
    std::vector<std::string> operations;
    // Nothing differs from the Set, so these recalls write nothing, but each still leaves an
    // operation record.
    for (int i = 0; i < 20; ++i) {
        operations.push_back(recall(id, service.compareSet(id))["operationId"]);
    }
    for (int i = 0; i < 20; ++i) {
        // Of 20 records the latest 16 are kept: the oldest four, 0 to 3, are gone, and 4 is the
        // oldest still found.
        EXPECT_EQ(refusal([&] { service.getOperation(operations[i]); }),
                  i < 4 ? "not found: Set operation not found" : "accepted")
            << i;
    }
    rigId = "rig-2";
    EXPECT_EQ(refusal([&] { service.getOperation(operations.back()); }), "not found: Set operation not found");
    rigId = "rig-1";

    // The 65th review pushes the first out.
    std::vector<json> comparisons;
    for (int i = 0; i < 65; ++i) {
        comparisons.push_back(service.compareSet(id));
    }
    // 64 reviews are kept. The earlier ones were used up by their recalls, so these 65 are one too
    // many and the first is dropped; the second is still accepted below.
    EXPECT_EQ(refusal([&] { recall(id, comparisons[0]); }),
              "conflict: This review is no longer valid. Compare the devices again before applying.");
    EXPECT_EQ(refusal([&] { recall(id, comparisons[1]); }), "accepted");
}

} // namespace
