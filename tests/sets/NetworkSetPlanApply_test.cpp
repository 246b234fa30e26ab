/*
 * Checks how a fixture plan of MVR origin is matched to live devices, reviewed and written to
 * them. The review compares the plan with the fake network and hands out a token; the apply takes
 * that token, checks that the devices and the age of the review still fit, and writes through the
 * scripted controller. Tests change the network, the manual clock or a hook between these steps,
 * then compare the refusal text or the outcome lines. Written values do not show up on the fake
 * devices, so a test that needs another live state sets it itself.
 */
#include "sets/NetworkSetService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SetsTestSupport.h"
#include "db/NetworkSetRepository.h"
#include "db/StoreTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "mvr/SetExchangeService.h"
#include "support/FakeDeviceController.h"

#include <algorithm>
#include <latch>
#include <map>
#include <thread>
#include <tuple>

namespace {

using nlohmann::json;
using namespace setstest;
using korvtest::FakeNetworkManagers;

// These are session ids, by which the fake network and the controller know a device. Matches,
// reviews and outcomes name it by a stable id made from its RDM UID instead: kPlanSpot1Id comes
// back as rdm:7a70:1.
const std::string kPlanSpot1Id = "00000000-0000-4000-8000-0000000000b1";
const std::string kPlanSpot2Id = "00000000-0000-4000-8000-0000000000b2";

// A planned GDTF fixture of manufacturer 0x7A70, model 257, at `address` of MVR universe 1.
json plannedFixture(const std::string& label, int address, const std::string& fixtureId) {
    // The model in the definition is what an assignment is checked against: manufacturer 0x7A70
    // agrees with UIDs such as 7a70:1, and 257 with the model id "257" of the live spots. The
    // tests on refused assignments break this agreement on one side or the other.
    return {{"memberId", label},
            {"plan",
             {{"label", label},
              {"fixtureId", fixtureId},
              {"gdtfMode", "Std"},
              {"definitionKind", "gdtf"},
              {"definition", {{"rdm", {{"manufacturerId", 0x7A70}, {"deviceModelId", 257}}}}},
              {"addresses", json::array({{{"break", 1}, {"universe", 1}, {"address", address}}})}}}};
}

// The scripted controller with a hook that runs before each label write.
class LabelHookedController : public korvtest::FakeDeviceController {
public:
    using FakeDeviceController::FakeDeviceController;
    // The hook runs before the base call, so a hook that throws keeps the label write from
    // reaching the scripted controller. A hook that returns normally lets the write go on as
    // usual.
    CommandResult setRdmDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                    const OptionalText& requestId) override {
        if (beforeLabel) {
            beforeLabel(device);
        }
        return FakeDeviceController::setRdmDeviceLabel(device, label, requestId);
    }
    // Empty by default, and then the write goes straight through. The hook gets the resolved
    // device, so a test can act on one spot and leave the other alone.
    std::function<void(const ResolvedDevice&)> beforeLabel;
};

class NetworkSetPlanApplyTest : public ::testing::Test {
protected:
    // Both live spots differ from the plan: Spot 1 is at address 1 and planned at 10, Spot 2 at 20
    // and planned at 30. Spot 2 is also marked for LLRP, which is why its planned address is later
    // skipped while its label can still be written.
    NetworkSetPlanApplyTest() {
        network.connected = {fixture(kPlanSpot1Id, "7a70:1", "Spot 1", 1), fixture(kPlanSpot2Id, "7a70:2", "Spot 2", 20)};
        controller.addDevice(kPlanSpot1Id, {.rdm = true});
        controller.addDevice(kPlanSpot2Id, {.rdm = true, .llrp = true});
        json members = {{"m1", plannedFixture("Spot 1", 10, "101")}, {"m2", plannedFixture("Spot 2", 30, "102")}};
        // The plan is put into the repository directly, without an import. Its origin "mvr" is
        // what lets the service match and apply it; a captured Set is refused by the same calls.
        planId = repository
                     .createSet("rig-1", "Plan", 2, "complete",
                                {{"origin", "mvr"}, {"devices", json::object()}, {"members", members}})
                     ->at("id")
                     .get<std::string>();
    }

    // Read from the service at each call, because a stored assignment gives the Set a new revision
    // and a value kept from before it is then refused.
    std::string revision() { return service.getSet(planId)["revision"]; }

    // The order of these members matters: the repository uses the opened store, and the service
    // uses the repository, network and controller, so it comes last and is destroyed first. The
    // clock is not handed to the service, yet the age of a review follows it when a test advances
    // it.
    NXManualSystemTime clock{dbtest::kMarch5, 1'000'000};
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    NetworkSetRepository repository{*store};
    FakeNetworkController network;
    FakeNetworkManagers managers;
    LabelHookedController controller{managers};
    std::string planId;
    NetworkSetService service{repository, network, &controller, [] { return true; }, [] { return std::string("rig-1"); },
                              [] { return std::string("session:user"); }};
};

// Follows one plan through the whole path. The label argument of the review is true here, so each
// device has two planned changes, its address and its label.
TEST_F(NetworkSetPlanApplyTest, MatchReviewAndApplyThePlannedChanges) {
    const json match = service.matchMvrSet(planId);
    EXPECT_EQ(match["summary"]["matched"], 2);
    EXPECT_EQ(match["devices"]["rdm:7a70:1"]["dmxAddress"], 1);
    // The match gives both ids: the stable id is the key of the entry, and the session id inside
    // it says which connected device stands behind it now.
    EXPECT_EQ(match["devices"]["rdm:7a70:1"]["sessionDeviceId"], kPlanSpot1Id);

    const json review = service.reviewMvrApply(planId, true);
    EXPECT_EQ(review["kind"], "mvr");
    // The review counts devices, not fields: two devices with changes give 2 here, while the apply
    // below counts their four fields one by one.
    EXPECT_EQ(review["summary"], json::parse(R"({"changes":2,"unchanged":0,"blocked":0,"unmatched":0})"));
    EXPECT_EQ(review["devices"][0]["changes"][0]["field"], "dmxAddress");
    EXPECT_EQ(review["devices"][0]["changes"][1], json::parse(R"({"field":"rdmDeviceLabel","current":"Spot 1","planned":"101"})"));
    // The label written is the plan's fixture ID: the review says which text, beside the fixture's name.
    for (const auto& [device, id, name] : {std::tuple{0, "101", "Spot 1"}, std::tuple{1, "102", "Spot 2"}}) {
        const json& notes = review["devices"][device]["notes"];
        // The quotation marks are written as escapes for the typographic characters U+201C and
        // U+201D, since the whole sentence is compared. For Spot 1 it names 101 as the label and
        // Spot 1 as the fixture name.
        const std::string expected = std::string("The device label will be \u201C") + id +
                                     "\u201D, the fixture ID in the plan, not the fixture name \u201C" + name + "\u201D.";
        // The sentence is searched for among the notes, so a device may carry other notes beside
        // it without failing the test.
        EXPECT_NE(std::find(notes.begin(), notes.end(), expected), notes.end()) << notes.dump();
    }
    // Without label writing there is nothing to explain, so the notes are empty. This second
    // review also shows that a newer review leaves the earlier token usable, because the apply
    // below still takes the first one.
    EXPECT_EQ(service.reviewMvrApply(planId, false)["devices"][0]["notes"], json::array());

    controller.calls.clear();
    const json applied = service.applyMvr(planId, review["token"]);
    // Spot 2 is reached over LLRP only: its address stays as it is.
    EXPECT_EQ(outcomeLines(applied), (std::vector<std::string>{
                                     "rdm:7a70:1 dmxAddress applied: Change accepted",
                                     "rdm:7a70:1 rdmDeviceLabel applied: Change accepted",
                                     "rdm:7a70:2 dmxAddress skipped: The device does not accept a DMX address change.",
                                     "rdm:7a70:2 rdmDeviceLabel applied: Change accepted"}));
    EXPECT_EQ(applied["status"], "partial");
    // Two fields on each of two devices make 4: both labels and the address of Spot 1 are applied,
    // the address of Spot 2 is skipped. One skipped field is enough to turn the status into
    // "partial".
    EXPECT_EQ(applied["summary"], json::parse(R"({"applied":3,"failed":0,"skipped":1,"total":4})"));
    // The apply used up the token. A second try is answered as if no review had been made, so one
    // review cannot write twice.
    EXPECT_EQ(refusal([&] { service.applyMvr(planId, review["token"]); }),
              "conflict: Review the planned changes before applying them.");
}

// The same error has two effects, depending on where it is thrown. Inside a write it becomes a
// failed outcome of that field and the record is still returned; in a device look-up it leaves
// applyMvr and the caller gets no record.
TEST_F(NetworkSetPlanApplyTest, ARuntimeThatStopsFailsTheWriteOrEndsTheApply) {
    // During the last device's label write: that write failed, the rest stands.
    controller.beforeLabel = [](const ResolvedDevice& device) {
        if (device.deviceId == kPlanSpot2Id) {
            throw KorvSetRuntimeUnavailableError();
        }
    };
    const json applied = service.applyMvr(planId, service.reviewMvrApply(planId, true)["token"]);
    EXPECT_EQ(outcomeLines(applied),
              (std::vector<std::string>{
                  "rdm:7a70:1 dmxAddress applied: Change accepted", "rdm:7a70:1 rdmDeviceLabel applied: Change accepted",
                  "rdm:7a70:2 dmxAddress skipped: The device does not accept a DMX address change.",
                  "rdm:7a70:2 rdmDeviceLabel failed: The device did not confirm the change. Check its connection and "
                  "try again."}));
    EXPECT_EQ(applied["status"], "partial");

    // Between two devices: the next look-up meets the stopped runtime, which ends the apply.
    bool stopped = false;
    // The flag is set during the label write of Spot 1, and that write still completes. The next
    // look-up, for Spot 2, then finds it set and throws.
    controller.beforeLabel = [&](const ResolvedDevice&) { stopped = true; };
    network.beforeLookup = [&] {
        if (stopped) {
            throw KorvSetRuntimeUnavailableError();
        }
    };
    // The look-up hook is already in place while this review runs, but the flag stays false until
    // a label is written, so the review itself succeeds.
    const json review = service.reviewMvrApply(planId, true);
    controller.calls.clear();
    EXPECT_EQ(refusal([&] { service.applyMvr(planId, review["token"]); }), "runtime stopped");
    // One resolve, one address and one label: these are the calls for Spot 1. Nothing for Spot 2
    // appears, not even a resolve, so the apply ended before it reached that device.
    EXPECT_EQ(controller.ops(), (std::vector<std::string>{"resolveDevice", "setDmxStartAddress", "setRdmDeviceLabel"}));
}

// A recall and an imported plan's apply write the same devices: whichever runs second was reviewed before
// the first one's writes, which the fake devices never show (as devices not polled again yet), so it is
// refused as stale, in either order and when both are released together.
TEST_F(NetworkSetPlanApplyTest, ARecallAndAnApplyReviewedTogetherNeverBothWrite) {
    const std::string saved = service.captureSet("Show", json::array(), false, false)["id"];
    // Address 5 differs from both targets, so the recall has to write 1 and the apply has to write
    // 10. The written value therefore tells which of the two ran.
    network.connected[0].setDmxAddress(5);  // the Set saves 1, the plan says 10
    const std::string recallStale = "conflict: The devices changed after this review. Compare them again before applying.";
    const std::string applyStale = "conflict: Devices changed after the review. Review the planned changes again.";
    // Collects the arguments of the address writes since the calls were last cleared. Comparing
    // the full list with one value also catches a second write by the side that should have been
    // refused.
    const auto addressWrites = [&] {
        std::vector<std::string> values;
        for (const auto& call : controller.calls)
            if (call.op == "setDmxStartAddress")
                values.push_back(call.args);
        return values;
    };
    const auto doRecall = [&](const json& comparison) {
        return refusal([&] { service.recallSet(saved, comparison["comparisonToken"], false, nullptr); });
    };
    const auto doApply = [&](const json& review) { return refusal([&] { service.applyMvr(planId, review["token"]); }); };

    // Both orders start from the same state, because the fake device stays at 5 after a write. The
    // reviews are made anew in each round: the winner's token is spent and the loser's review is
    // stale.
    for (const bool recallFirst : {true, false}) {
        SCOPED_TRACE(recallFirst ? "recall, then apply" : "apply, then recall");
        const json comparison = service.compareSet(saved);
        const json review = service.reviewMvrApply(planId, false);
        controller.calls.clear();
        if (recallFirst) {
            EXPECT_EQ(doRecall(comparison), "accepted");
            EXPECT_EQ(doApply(review), applyStale);
            EXPECT_EQ(addressWrites(), std::vector<std::string>{"1"});
        } else {
            EXPECT_EQ(doApply(review), "accepted");
            EXPECT_EQ(doRecall(comparison), recallStale);
            EXPECT_EQ(addressWrites(), std::vector<std::string>{"10"});
        }
    }

    const json comparison = service.compareSet(saved);
    const json review = service.reviewMvrApply(planId, false);
    controller.calls.clear();
    // The latch holds both threads until the second one arrives, so the two calls start as close
    // together as possible. Which one wins is left open.
    std::latch start(2);
    std::string recallResult, applyResult;
    std::thread recalling([&] {
        start.arrive_and_wait();
        recallResult = doRecall(comparison);
    });
    std::thread applying([&] {
        start.arrive_and_wait();
        applyResult = doApply(review);
    });
    // The result strings are written by the threads and read here without a lock; joining both
    // threads first is what makes that read well defined.
    recalling.join();
    applying.join();
    // Either winner is accepted, but the loser must get its own stale text and the address must
    // have been written once, with the winner's value.
    if (recallResult == "accepted") {
        EXPECT_EQ(applyResult, applyStale);
        EXPECT_EQ(addressWrites(), std::vector<std::string>{"1"});
    } else {
        EXPECT_EQ(recallResult, recallStale);
        EXPECT_EQ(applyResult, "accepted");
        EXPECT_EQ(addressWrites(), std::vector<std::string>{"10"});
    }
}

TEST_F(NetworkSetPlanApplyTest, ReviewsAreCheckedBeforeAnyWrite) {
    const std::string captured = service.captureSet("Show", json::array(), false, false)["id"];
    const std::string notPlan = "conflict: Only imported fixture plans can be matched to devices.";
    // A captured Set is refused for its kind in all three calls. For the assignment this check
    // comes before the one for an empty list, which would otherwise answer "No assignments given".
    EXPECT_EQ(refusal([&] { service.matchMvrSet(captured); }), notPlan);
    EXPECT_EQ(refusal([&] { service.reviewMvrApply(captured, false); }), notPlan);
    EXPECT_EQ(refusal([&] { service.assignMvrDevices(captured, "", json::object()); }), notPlan);

    // A comparison token never serves an apply, nor an apply review a recall.
    const json comparison = service.compareSet(captured);
    // The two kinds of token are kept apart. Each call answers a token of the other kind with the
    // same text as for one it does not know, not with a hint that it belongs elsewhere.
    EXPECT_EQ(refusal([&] { service.applyMvr(planId, comparison["comparisonToken"]); }),
              "conflict: Review the planned changes before applying them.");
    const json review = service.reviewMvrApply(planId, false);
    EXPECT_EQ(refusal([&] { service.recallSet(captured, review["token"], true, nullptr); }),
              "conflict: This review is no longer valid. Compare the devices again before applying.");

    // Cleared so that the empty list checked below covers both refusals: neither the stale nor the
    // outdated review may even resolve a device.
    controller.calls.clear();
    network.connected[0].setDmxAddress(2);
    EXPECT_EQ(refusal([&] { service.applyMvr(planId, review["token"]); }),
              "conflict: Devices changed after the review. Review the planned changes again.");
    // With the address back at its reviewed value, age is the one reason left to refuse. That the
    // answer is "out of date" also shows the stale attempt before did not use up the token.
    network.connected[0].setDmxAddress(1);
    // One microsecond past the limit is too old, while the fresh review further down is applied at
    // exactly 300 seconds. Together the two fix the limit as inclusive.
    clock.advance(std::chrono::seconds(300) + std::chrono::microseconds(1));
    EXPECT_EQ(refusal([&] { service.applyMvr(planId, review["token"]); }),
              "conflict: The review is out of date. Review the planned changes again.");
    EXPECT_TRUE(controller.calls.empty());

    const json fresh = service.reviewMvrApply(planId, false);
    clock.advance(std::chrono::seconds(300));
    // One field is applied: labels were not asked for, so the addresses remain, and that of Spot 2
    // is skipped as in the first test.
    EXPECT_EQ(service.applyMvr(planId, fresh["token"])["summary"]["applied"], 1);
}

TEST_F(NetworkSetPlanApplyTest, AssignmentsAreCheckedAsAWhole) {
    const std::string rev = revision();
    // Each case pairs an assignment list with the refusal it must get. In the fourth, both
    // fixtures name the same device, so the list is wrong as a whole although each entry alone
    // would fit. In the last, a number stands where a stable id or null is expected, and the
    // helper reports the resulting JSON error as "json".
    const std::vector<std::pair<json, std::string>> cases = {
        {json::object(), "invalid: No assignments given"},
        {{{"m9", "rdm:7a70:1"}}, "not found: This fixture is no longer in the set. Match again before assigning devices."},
        {{{"m1", "rdm:7a70:9"}},
         "conflict: The chosen device is no longer on the network. Match again and choose another device."},
        {{{"m1", "rdm:7a70:2"}, {"m2", "rdm:7a70:2"}},
         "conflict: A device can be assigned to only one fixture. Unassign it from the other fixture first."},
        {{{"m1", 7}}, "json"},
    };
    for (const auto& [assignments, expected] : cases) {
        EXPECT_EQ(refusal([&] { service.assignMvrDevices(planId, rev, assignments); }), expected) << assignments;
    }
    // An unchanged revision shows that none of the refused lists was stored, not even in part.
    EXPECT_EQ(revision(), rev);
    // The device now reports model 999 where the plan has 257. The revision is still current, so
    // the model is the one thing that can be refused here.
    network.connected[1].setModelId("999");
    EXPECT_EQ(refusal([&] { service.assignMvrDevices(planId, rev, {{"m1", "rdm:7a70:2"}}); }),
              "conflict: The chosen device is a different model from the planned fixture.");
    network.connected[1].setModelId("257");

    // Swapped by assignment: the match follows it.
    const json swapped = service.assignMvrDevices(planId, rev, {{"m1", "rdm:7a70:2"}, {"m2", "rdm:7a70:1"}});
    EXPECT_EQ(swapped["set"]["snapshot"]["members"]["m1"]["assignment"],
              json::parse(R"({"stableId":"rdm:7a70:2","deviceName":"Spot 2","rdmUid":"7a70:2"})"));
    EXPECT_EQ(swapped["match"]["members"][0]["basis"], "assigned");
    // The swap stored a new revision, so the one read at the start is outdated and the request is
    // refused before anything is cleared.
    EXPECT_EQ(refusal([&] { service.assignMvrDevices(planId, rev, {{"m1", nullptr}}); }),
              "conflict: This set changed elsewhere. Match again before assigning devices.");
    // Null takes an assignment away. The key is removed from the member, not left behind with a
    // null value.
    const json cleared = service.assignMvrDevices(planId, revision(), {{"m1", nullptr}});
    EXPECT_FALSE(cleared["set"]["snapshot"]["members"]["m1"].contains("assignment"));
}

// A refused assignment says what keeps the device from the fixture: the plan's missing model, the device's,
// or two models that differ.
TEST_F(NetworkSetPlanApplyTest, ARefusedAssignmentSaysWhy) {
    json generic = plannedFixture("Spot 1", 10, "101");
    // With the definition erased the plan has no RDM model to compare, whatever the device
    // reports.
    generic["plan"]["definitionKind"] = "generic";
    generic["plan"].erase("definition");
    const std::string genericPlan = repository
                                        .createSet("rig-1", "Generic", 2, "complete",
                                                   {{"origin", "mvr"}, {"devices", json::object()}, {"members", {{"m1", generic}}}})
                                        ->at("id");
    struct Case {
        const char* what;
        std::string setId;
        std::string modelId;  // of the chosen device, rdm:7a70:2
        std::string expected;
    };
    // The first case leaves the device at model 257, which the usual plan would accept, so the
    // refusal can come from the plan alone. The other two use the usual plan and change the
    // device.
    const std::vector<Case> cases = {
        {"no model in the plan", genericPlan, "257",
         "conflict: This planned fixture has no RDM model in its fixture definition. Attach a GDTF file with RDM ids to "
         "match it."},
        {"no model reported by the device", planId, "", "conflict: The chosen device does not report an RDM model."},
        {"two models", planId, "999", "conflict: The chosen device is a different model from the planned fixture."},
    };
    for (const Case& c : cases) {
        network.connected[1].setModelId(c.modelId);
        // The cases use two different Sets, so the revision is read for the one at hand; a wrong
        // revision would be refused with another text.
        const std::string rev = service.getSet(c.setId)["revision"];
        EXPECT_EQ(refusal([&] { service.assignMvrDevices(c.setId, rev, {{"m1", "rdm:7a70:2"}}); }), c.expected) << c.what;
    }
}

// The server's own export of a captured Set, imported again, leads back to the devices it came from: each
// fixture with a patch matches its device by patch, the apply review finds nothing to change, and a fixture
// can be assigned to its own device. A responder that uses no DMX channel needs no patch in the file.
TEST_F(NetworkSetPlanApplyTest, OwnExportImportedAgainMatchesItsDevices) {
    const std::string sensorId = "00000000-0000-4000-8000-0000000000b3";
    UIDevice node = device("00000000-0000-4000-8000-0000000000a1", NodeKind::NODE, "", "Node",
                           {{0, "Art-Net", 0, kPlanSpot1Id}});
    node.setMacAddress("00:11:22:33:44:55");
    UIDevice spot1 = fixture(kPlanSpot1Id, "7a70:1", "Spot 1", 1);
    UIDevice spot2 = fixture(kPlanSpot2Id, "7a70:2", "Spot 2", 20);
    // 65535 is the start address RDM gives for a responder that occupies no DMX slots, which
    // agrees with the footprint of 0 set below.
    UIDevice sensor = fixture(sensorId, "7a70:3", "Sensor", 65535, "4");
    // Builds the RDM line behind the node: its port leads to Spot 1, Spot 1 to Spot 2 and Spot 2
    // to the sensor.
    for (auto& [responder, next] : {std::pair{&spot1, kPlanSpot2Id}, std::pair{&spot2, sensorId}}) {
        UIDevice::Port port;
        port.setIndex(0);
        port.setProtocol("RDM");
        port.setUniverse(1);
        port.setTarget(next);
        responder->setPorts({port});
    }
    // The footprints keep the patches apart: Spot 1 takes channels 1 to 10, Spot 2 channels 20 to
    // 35.
    spot1.setDmxFootprint(10);
    spot2.setDmxFootprint(16);
    spot2.setDmxPersonalityCount(3);
    spot2.setDmxPersonalityIndex(2);
    sensor.setDmxFootprint(0);
    network.connected = {node, spot1, spot2, sensor};
    controller.addDevice(sensorId, {.rdm = true});
    const std::string capturedId = service.captureSet("Show", json::array(), false, false)["id"];

    // The exchange service works on the same store and repository as the Set service, so the plan
    // it commits can be matched and assigned there at once.
    SetExchangeService exchange(*store, repository, [] { return std::string("rig-1"); },
                                [] { return std::string("session:user"); });
    const json prepared =
        exchange.prepareExport(capturedId, {{"revision", exchange.load(capturedId)["revision"]}, {"excluded", json::array()}});
    // The steps below need the token, so the test stops here if the export was not prepared, and
    // prints the answer with what stood in its way.
    ASSERT_TRUE(prepared.contains("token")) << prepared.dump();
    const json preview = exchange.preview(exchange.download(prepared["token"]));
    const std::string planAgain = exchange.commit(preview["token"], "Show again", false)["id"];

    std::map<std::string, std::string> matched;  // label: "stable id basis"
    std::map<std::string, std::string> memberOf;
    const json match = service.matchMvrSet(planAgain);
    for (const json& member : match["members"]) {
        // A member without a basis shows its status instead, so a failed match appears in the
        // compared map with its reason. The fallback is computed for each member, which therefore
        // must carry a status.
        matched[member["label"]] = member.value("stableId", "") + " " + member.value("basis", member["status"].get<std::string>());
        memberOf[member["label"]] = member["memberId"];
    }
    EXPECT_EQ(matched, (std::map<std::string, std::string>{{"Sensor", "rdm:7a70:3 label"},
                                                           {"Spot 1", "rdm:7a70:1 patch"},
                                                           {"Spot 2", "rdm:7a70:2 patch"}}));
    const json review = service.reviewMvrApply(planAgain, false);
    EXPECT_EQ(review["summary"], json::parse(R"({"changes":0,"unchanged":3,"blocked":0,"unmatched":0})")) << review.dump();
    for (const json& entry : review["devices"]) {
        EXPECT_EQ(entry["changes"], json::array()) << entry.dump();
        // Spot 2 is in the personality the file names for its mode.
        if (entry["label"] != "Sensor") {
            EXPECT_EQ(entry["notes"], json::array()) << entry.dump();
        }
    }
    // The member id comes from the match, looked up by label, because the import decides it and
    // the test cannot know it beforehand.
    const json assigned = service.assignMvrDevices(planAgain, service.getSet(planAgain)["revision"],
                                                   {{memberOf["Spot 1"], "rdm:7a70:1"}});
    EXPECT_EQ(assigned["set"]["snapshot"]["members"][memberOf["Spot 1"]]["assignment"]["stableId"], "rdm:7a70:1");

    // The file imported again exports without a blocker too.
    const json again = exchange.prepareExport(planAgain, {{"revision", exchange.load(planAgain)["revision"]}});
    EXPECT_EQ(again["blockers"], json::array()) << again.dump();
}

// The mode name "Huge" leads to personality 300 through the table in the definition. RDM carries a
// personality number in one byte, so values above 255 cannot be sent.
TEST_F(NetworkSetPlanApplyTest, PlannedValuesTheDeviceCannotHoldAreNotWritten) {
    json members = {{"m1", plannedFixture("Spot 1", 1, "101")}};
    members["m1"]["plan"]["gdtfMode"] = "Huge";
    members["m1"]["plan"]["definition"]["rdm"]["personalities"] = {{"Huge", 300}};
    const std::string id = repository
                               .createSet("rig-1", "Wide", 2, "complete",
                                          {{"origin", "mvr"}, {"devices", json::object()}, {"members", members}})
                               ->at("id");
    // The device claims 400 personalities, so 300 lies within what it reports. The value is thus
    // refused for the size of the field, not for being beyond the device's count.
    network.connected[0].setDmxPersonalityCount(400);
    const json review = service.reviewMvrApply(id, false);
    // The planned address equals the live one, so the personality comes first in the list. The
    // review still shows it as a change; it is skipped when applied.
    ASSERT_EQ(review["devices"][0]["changes"][0]["planned"], 300);
    controller.calls.clear();
    EXPECT_EQ(outcomeLines(service.applyMvr(id, review["token"])),
              std::vector<std::string>{
                  "rdm:7a70:1 dmxPersonalityIndex skipped: The planned value cannot be written to this device."});
    for (const auto& call : controller.calls) {
        EXPECT_NE(call.op, "setDmxPersonality");
    }
}

} // namespace
