// The Set and Set exchange routes of the korvset-server program against real RDM responders, driven from
// outside with curl inside a test-bed namespace: OLA's moving-light responders behind the Art-Net input of
// an OLA node in a peer namespace. A Set captured, compared and recalled after ola_rdm_set changed two
// settings; an MVR plan generated for the responders previewed, committed, matched, assigned, reviewed
// and applied (ola_rdm_get reads the planned values back); its GDTF staged and attached, its plans saved,
// its export downloaded once and imported again by mvr-tool; afterwards no token is in the log.
#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "server/TestbedHttp.h"
#include "support/ControllerRun.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "support/OlaPeer.h"
#include "support/ResponderPlan.h"
#include "support/Peers.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds the wait for the server's exit after SIGINT at the end of the test. endsByDeadline turns
// it into the time actually waited.
constexpr std::chrono::milliseconds kOlaSetServerShutdownGrace{15000};

// The server in its namespace, asked with curl.
struct OlaSetServer {
    // Held by reference: the namespace belongs to the test bed, which has to outlive this struct.
    const korvtest::NetNamespace& ns;
    std::uint16_t port;

    // A null body, the default, sends no body at all, while json::object() is sent as "{}".
    test::HttpReply call(const std::string& method, const std::string& path, const json& body = nullptr) const {
        return test::namespaceRequest(ns, port, method, path, body.is_null() ? std::string() : body.dump());
    }
    // curl reads the file itself because of the "@", and --data-binary sends its bytes unchanged,
    // where plain --data would strip line breaks and damage the archive. The body argument stays
    // empty so that the file is the only body.
    test::HttpReply upload(const std::string& path, const std::string& file) const {
        return test::namespaceRequest(ns, port, "POST", path, {},
                                      {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + file});
    }
};

// The entry of the responder with that UID among a snapshot's devices, or null.
json responderEntry(const json& devices, std::uint64_t uid) {
    // Devices are keyed by stable id, so finding one by UID means walking them. UIDs are compared
    // as numbers, which makes their spelling irrelevant. Every entry needs a "display" object,
    // since indexing a const json does not create a missing key.
    for (const auto& [stableId, entry] : devices.items())
        if (korvtest::uidNumber(entry["display"].value("rdmUid", "")) == uid) return entry;
    // Callers have to check for null with is_object() unless an earlier step has proved that the
    // responder is there.
    return nullptr;
}

// Takes line ends off the end only, so that a value printed by a script can be compared with a
// JSON string.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// One long scenario in which each stage feeds the next: the captured Set supplies the display data
// from which the plan is made, and the recall puts back the address and label by which the plan's
// fixtures are matched. Stages cannot be reordered or dropped on their own. Preconditions use
// ASSERT, because later stages index into the replies.
TEST(SetRoutesOlaProgram, CaptureCompareRecallAndAnImportedPlanOverCurl) {
    if (const std::string reason = korvtest::OlaPeer::missing({"ola_rdm_set", "curl", "sqlite3", "python3"});
        !reason.empty())
        KORV_NEEDS_PEER(reason);
    // The tool is built along with the tests, so its absence is a failure and not a reason to
    // skip, unlike the peer programs above.
    const std::string mvrTool = KORV_BINARY_DIR "/tests/tools/mvr-tool";
    ASSERT_TRUE(fs::exists(mvrTool)) << "mvr-tool not built";

    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    // The last part of the file name is the --sessionId given to the server below; change both
    // together.
    const fs::path log = root / "logs" / "korvset-server-set-ola.log";
    const std::string database = (root / "data" / "rideduvez.db").string();
    const std::string dir = tmp.path().string();
    // Group and others may list and enter the directory but not write to it, so a peer process
    // running as another user can reach the files below it.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& serverSide = bed.addNamespace("srv");
    korvtest::NetNamespace& nodeSide = bed.addNamespace("ola");
    // The node's namespace is passed second, so addressB is its end of the link and addressA the
    // server's.
    const korvtest::VethLink veth = bed.connect(serverSide, nodeSide, 48);

    // Three moving lights (OLA's plain dummy refuses a label SET), told apart by address and label.
    korvtest::OlaPeerOptions olaOptions;
    olaOptions.address = veth.addressB;
    olaOptions.dummy = korvtest::OlaDummyResponders{.movingLight = 3}.lines();
    korvtest::OlaPeer ola(nodeSide, dir, olaOptions);
    ASSERT_TRUE(ola.ready()) << ola.log();
    // OLA universe 1 from here on: discovery, ola_rdm_set and the rdmGet calls all name the same
    // number.
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1)) << ola.log();
    const std::vector<std::string> uids = ola.discover(1);
    ASSERT_EQ(uids.size(), 3u);
    // Gives the responders their known start. For uids[0] this includes the label "Alpha" and
    // address 1, which the recall has to bring back further down.
    ASSERT_TRUE(korvtest::setResponderPlanStart(ola, uids));

    // The current personality is part of DEVICE_INFO, which the server reads once unless told to poll it.
    std::ofstream(dir + "/korvset.json")
        << R"({"protocols":{"rdm":{"polling":{"pids":{"DEVICE_INFO":{"type":"dynamic","interval_s":5}}}}}})";
    const OlaSetServer server{serverSide, 3080};  // the namespace's own port space
    // KORVSET_WRITABLE_ROOT decides where the database and the log checked by this test are
    // written. With the console log off, server.out holds only what the program prints otherwise,
    // and it serves as the message of a failed start or exit.
    korvtest::Process program = serverSide.spawn(
        {KORVSET_SERVER_PROGRAM, "--sessionId", "set-ola", "--no-console-log", "--listen-port", "3080", "--config",
         dir + "/korvset.json"},
        "", {"KORVSET_WRITABLE_ROOT=" + root.string()}, dir + "/server.out");
    ASSERT_TRUE(test::waitForLogMessage(log, test::kServerListening, test::kServerStartTimeout))
        << test::readText(dir + "/server.out");

    ASSERT_EQ(server.call("POST", "/api/server/session/user", {{"guest", true}}).status, 200);
    const test::HttpReply rig =
        server.call("POST", "/api/rigs", {{"name", "Stage"}, {"scopeMode", "all"}, {"selectedUniverses", json::array()}});
    ASSERT_EQ(rig.status, 201) << rig.text;
    // Discovery starts with the runtime in active mode, so the wait below would run out its 90
    // seconds without this call.
    const test::HttpReply opened =
        server.call("POST", "/api/rig/runtime", {{"mode", "active"}, {"rigId", rig.body.value("id", "")}});
    ASSERT_EQ(opened.status, 200) << opened.text;
    // A reply without "settled" counts as not settled, and the next attempt follows half a second
    // later.
    ASSERT_TRUE(korvtest::waitFor(
        [&] {
            const test::HttpReply state = server.call("GET", "/api/sets/discovery");
            return state.status == 200 && state.body.value("settled", false);
        },
        90s, 500ms))
        << "discovery never settled";

    // Captured once every responder reported its address, label and modes; a Set captured earlier is
    // deleted again.
    json show;
    // Every attempt captures a new Set under the same name. An incomplete one is deleted before
    // the retry, so exactly one is left when the wait succeeds, and only that one is copied to
    // show.
    ASSERT_TRUE(korvtest::waitFor(
        [&] {
            const test::HttpReply captured = server.call("POST", "/api/sets/capture", {{"name", "Show A"}});
            if (captured.status != 200) return false;
            for (const std::string& uid : uids) {
                const json entry = responderEntry(captured.body["snapshot"]["devices"], korvtest::uidNumber(uid));
                // is_object() has to come first: a responder not yet in the snapshot gives null,
                // which has no "configuration" to look into.
                if (!entry.is_object() || !entry["configuration"].contains("dmxAddress") ||
                    !entry["configuration"].contains("rdmDeviceLabel") || !entry["display"].contains("dmxPersonalities")) {
                    server.call("DELETE", "/api/sets/" + captured.body.value("id", ""));
                    return false;
                }
            }
            show = captured.body;
            return true;
        },
        60s, 1s));
    const std::string setId = show["id"];
    // The script gets nothing but the database and the Set's id, so the revision in the server's
    // reply is checked against what was really stored.
    EXPECT_EQ(trimmed(korvtest::runCommand(
                          {"python3", KORV_SOURCE_DIR "/tests/sets/data/set_revision.py", database, setId})
                          .output),
              show.value("revision", ""));
    EXPECT_EQ(test::databaseQuery(database, "SELECT snapshot_version FROM network_sets WHERE id = '" + setId + "'"), "2");

    // An address and a label changed behind the server's back, seen by a comparison.
    const std::string& changedUid = uids[0];
    // Both writes go through OLA straight to the responder, so the server can learn of them only
    // by reading the device again. That is why the comparison below is repeated until it shows
    // them.
    ASSERT_EQ(ola.exec({"ola_rdm_set", "-u", "1", "--uid", changedUid, "dmx_start_address", "300"}).exitCode, 0);
    ASSERT_EQ(ola.exec({"ola_rdm_set", "-u", "1", "--uid", changedUid, "device_label", "Changed"}).exitCode, 0);
    json comparison;
    std::set<std::string> restorable;
    ASSERT_TRUE(korvtest::waitFor(
        [&] {
            const test::HttpReply compared = server.call("POST", "/api/sets/" + setId + "/compare");
            if (compared.status != 200) return false;
            comparison = compared.body;
            // Emptied for each attempt, so that the set describes the last comparison alone and
            // not the sum of all of them.
            restorable.clear();
            for (const json& device : comparison["devices"]) {
                if (korvtest::uidNumber(device["currentDisplay"].value("rdmUid", "")) != korvtest::uidNumber(changedUid))
                    continue;
                // A field counts only if it differs and can also be written back; a changed field
                // that cannot be restored is left out.
                for (const json& field : device["fields"])
                    if (field["status"] == "changed" && field["restore"]["possible"] == true)
                        restorable.insert(field["path"].get<std::string>());
            }
            // The two changes may be noticed at different times, so the wait goes on until one
            // comparison shows both. The exact content is checked after it.
            return restorable.contains("dmxAddress") && restorable.contains("rdmDeviceLabel");
        },
        60s, 1s))
        << comparison.dump(2);
    // The device name follows the label.
    EXPECT_EQ(restorable, (std::set<std::string>{"deviceName", "dmxAddress", "rdmDeviceLabel"}));

    // The token ties the recall to the comparison just read. The second value agrees to go on
    // despite blocking items exactly when the comparison reported some, so their presence does not
    // stop the recall.
    const json recallBody = {{"comparisonToken", comparison["comparisonToken"]},
                             {"applyAvailableChangesAnyway", comparison["hasBlockingItems"]}};
    const test::HttpReply recalled = server.call("POST", "/api/sets/" + setId + "/recall", recallBody);
    ASSERT_EQ(recalled.status, 200) << recalled.text;
    EXPECT_EQ(recalled.body.value("status", ""), "completed") << recalled.text;
    std::vector<std::string> applied;
    for (const json& outcome : recalled.body["outcomes"])
        if (outcome["status"] == "applied") applied.push_back(outcome["field"]);
    // A vector, so the order counts too: label before address. Three fields were restorable but
    // two are applied, because deviceName gets no applied outcome of its own.
    EXPECT_EQ(applied, (std::vector<std::string>{"rdmDeviceLabel", "dmxAddress"})) << recalled.text;
    // Asks the responder itself and not the server: the label goes from "Changed" back to "Alpha"
    // and the address from 300 back to 1.
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            return ola.rdmGet(1, changedUid, "device_label") == "Alpha" &&
                   ola.field(ola.rdmGet(1, changedUid, "dmx_start_address"), "DMX Address") == 1;
        },
        10s, 200ms));
    // The finished operation can be fetched by its id, and the reply has to equal that of the
    // recall in full.
    const test::HttpReply operation =
        server.call("GET", "/api/sets/operations/" + recalled.body.value("operationId", "none"));
    EXPECT_EQ(operation.status, 200);
    EXPECT_EQ(operation.body, recalled.body);
    // The identical body a second time: the token was used up by the first recall, so a repeated
    // request cannot write to the devices again.
    const test::HttpReply again = server.call("POST", "/api/sets/" + setId + "/recall", recallBody);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body.value("message", ""), "This review is no longer valid. Compare the devices again before applying.");

    const test::HttpReply renamed = server.call("POST", "/api/sets/" + setId, {{"name", "Show B"}, {"abbreviation", "A1"}});
    EXPECT_EQ(renamed.status, 200) << renamed.text;
    EXPECT_EQ(renamed.body.value("abbreviation", ""), "A1");
    // The new snapshot has to produce a new revision, compared here with the one returned by the
    // rename.
    const test::HttpReply recaptured = server.call("POST", "/api/sets/" + setId + "/snapshot", json::object());
    EXPECT_EQ(recaptured.status, 200) << recaptured.text;
    EXPECT_NE(recaptured.body.value("revision", ""), renamed.body.value("revision", ""));
    const test::HttpReply deleted = server.call("DELETE", "/api/sets/" + setId);
    EXPECT_EQ(deleted.body, (json{{"status", "ok"}, {"message", "Set deleted"}})) << deleted.text;

    // The plan for the responders (support/ResponderPlan.h).
    const json display = responderEntry(show["snapshot"]["devices"], korvtest::uidNumber(uids[0]))["display"];
    // show is the test's own copy, so its data remains usable after the Set was deleted. The GDTF
    // uploads below read plan.gdtf from the same directory.
    const korvtest::CommandResult made = korvtest::makeResponderPlan(display, dir + "/plan.mvr");
    ASSERT_EQ(made.exitCode, 0) << made.output;

    const test::HttpReply preview = server.upload("/api/sets/mvr/preview", dir + "/plan.mvr");
    ASSERT_EQ(preview.status, 200) << preview.text;
    const std::string previewToken = preview.body.value("token", "");
    // The token stands for the previewed file, which is therefore not uploaded again. The commit
    // returns the new Set with its id and revision.
    const test::HttpReply committed =
        server.call("POST", "/api/sets/mvr/commit", {{"token", previewToken}, {"name", "Plan"}});
    ASSERT_EQ(committed.status, 200) << committed.text;
    const std::string planId = committed.body["id"];
    // The server may read the recalled address back a moment after the write.
    const std::map<std::string, std::string> expectedBasis = {{"Bravo", "label"}, {"Spot A", "patch"}, {"Spot C", "universe"}};
    std::map<std::string, std::string> basisByLabel;
    std::map<std::string, json> matchedByLabel;
    test::HttpReply match;
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            match = server.call("GET", "/api/sets/" + planId + "/mvr/match");
            // Only the bases are cleared, since they are compared as a whole map. Entries of
            // matchedByLabel are simply overwritten by label.
            basisByLabel.clear();
            for (const json& member : match.body["members"]) {
                basisByLabel[member["label"]] = member.value("basis", "");
                matchedByLabel[member["label"]] = member;
            }
            // Each fixture has to be matched by a different rule, so all three rules are exercised
            // at once.
            return match.status == 200 && basisByLabel == expectedBasis;
        },
        30s, 1s))
        << match.text;
    // The fixture left to the universe is assigned by hand to the device it was matched with.
    const json spotC = matchedByLabel["Spot C"];
    // In the json initializer a list of pairs that begin with a string becomes an object, so
    // "assignments" is sent as {memberId: stableId} and not as an array. "definitions" and "plans"
    // below rely on the same rule.
    const test::HttpReply assigned = server.call(
        "POST", "/api/sets/" + planId + "/mvr/assignments",
        {{"revision", committed.body["revision"]}, {"assignments", {{spotC.value("memberId", ""), spotC["stableId"]}}}});
    ASSERT_EQ(assigned.status, 200) << assigned.text;
    EXPECT_EQ(assigned.body["set"]["snapshot"]["members"][spotC.value("memberId", "")]["assignment"]["stableId"],
              spotC["stableId"]);

    const test::HttpReply review = server.call("POST", "/api/sets/" + planId + "/mvr/apply/review", {{"writeLabels", true}});
    ASSERT_EQ(review.status, 200) << review.text;
    // Collects the changed fields by fixture label in sets, so neither the order of the devices
    // nor that of their changes matters.
    std::map<std::string, std::set<std::string>> changed;
    for (const json& entry : review.body["devices"])
        for (const json& change : entry["changes"]) changed[entry["label"]].insert(change["field"]);
    EXPECT_EQ(changed, (std::map<std::string, std::set<std::string>>{{"Spot A", {"dmxPersonalityIndex", "rdmDeviceLabel"}},
                                                                     {"Bravo", {"dmxAddress", "rdmDeviceLabel"}},
                                                                     {"Spot C", {"dmxAddress", "rdmDeviceLabel"}}}))
        << review.text;
    const std::string reviewToken = review.body.value("token", "");
    const test::HttpReply appliedPlan = server.call("POST", "/api/sets/" + planId + "/mvr/apply", {{"token", reviewToken}});
    ASSERT_EQ(appliedPlan.status, 200) << appliedPlan.text;
    EXPECT_EQ(appliedPlan.body.value("status", ""), "completed") << appliedPlan.text;
    // Three fixtures with two changes each in the review above make 6. A change to the plan has to
    // adjust both expectations.
    EXPECT_EQ(appliedPlan.body["summary"]["applied"], 6) << appliedPlan.text;
    EXPECT_TRUE(korvtest::waitFor(
        [&] { return korvtest::responderPlanApplied(ola, uids); },
        10s, 200ms));
    // The review token works once as well: a second apply needs a new review.
    const test::HttpReply applyAgain = server.call("POST", "/api/sets/" + planId + "/mvr/apply", {{"token", reviewToken}});
    EXPECT_EQ(applyAgain.status, 409) << applyAgain.text;
    EXPECT_EQ(applyAgain.body.value("message", ""), "Review the planned changes before applying them.");

    // The fixture type's GDTF staged for one member and saved with the plans, attached to another.
    json plan = server.call("GET", "/api/sets/" + planId).body;
    const std::string spotA = matchedByLabel["Spot A"].value("memberId", "");
    const std::string bravo = matchedByLabel["Bravo"].value("memberId", "");
    // The file takes up the request body, so the revision travels in the query. Staging returns a
    // token, and the save below names it as the definition for Spot A.
    const test::HttpReply staged = server.upload(
        "/api/sets/" + planId + "/members/" + spotA + "/gdtf/stage?revision=" + plan.value("revision", ""),
        dir + "/plan.gdtf");
    ASSERT_EQ(staged.status, 200) << staged.text;
    const std::string stageToken = staged.body.value("token", "");
    const test::HttpReply saved =
        server.call("POST", "/api/sets/" + planId + "/plans",
                    {{"revision", plan["revision"]},
                     {"definitions", {{spotA, stageToken}}},
                     {"plans", {{bravo, {{"fixtureId", "202"}}}}}});
    ASSERT_EQ(saved.status, 200) << saved.text;
    EXPECT_EQ(saved.body["snapshot"]["members"][bravo]["plan"]["fixtureId"], "202");
    // Uses the revision returned by the save and not the one in plan, which dates from before it.
    const test::HttpReply attached = server.upload(
        "/api/sets/" + planId + "/members/" + bravo + "/gdtf?revision=" + saved.body.value("revision", ""),
        dir + "/plan.gdtf");
    ASSERT_EQ(attached.status, 200) << attached.text;
    // From here plan holds the newest state, which supplies the export's revision and the plans
    // expected after the import.
    plan = attached.body;
    EXPECT_EQ(test::databaseQuery(database, "SELECT count(*) > 0 FROM network_set_assets WHERE set_id = '" + planId + "'"),
              "1");

    // The export downloaded once; python3 reads the file and mvr-tool imports it to the same plans.
    const test::HttpReply prepared =
        server.call("POST", "/api/sets/" + planId + "/mvr/export", {{"revision", plan["revision"]}, {"excluded", json::array()}});
    ASSERT_EQ(prepared.status, 200) << prepared.text;
    const std::string downloadToken = prepared.body.value("token", "");
    const std::string download = "/api/sets/mvr/downloads/" + downloadToken;
    // Calls curl without the helper to pass two more options: -D keeps the raw headers, with their
    // CRLF line ends, and -o puts the binary body in a file.
    const test::HttpReply file =
        test::namespaceRequest(serverSide, 3080, "GET", download, {}, {"-D", dir + "/download.headers", "-o", dir + "/download.mvr"});
    ASSERT_EQ(file.status, 200);
    const std::string headers = test::readText(dir + "/download.headers");
    EXPECT_NE(headers.find("Content-Disposition: attachment; filename=KorvSet.mvr\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("application/octet-stream"), std::string::npos) << headers;
    // testzip() returns None when every entry's checksum is right. A failed assert makes python3
    // exit with a non-zero status.
    EXPECT_EQ(korvtest::runCommand({"python3", "-c",
                                    "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                    "assert z.testzip() is None and 'GeneralSceneDescription.xml' in z.namelist()",
                                    dir + "/download.mvr"})
                  .exitCode,
              0);
    // With exceptions off, output that is no JSON gives a discarded value, which the next line
    // reports as an ordinary failure.
    const json reread = json::parse(korvtest::runCommand({mvrTool, "import", dir + "/download.mvr"}).output, nullptr, false);
    ASSERT_TRUE(reread.is_object());
    // Keyed by exportUuid, which identifies a fixture on both sides of the export without relying
    // on equal member ids.
    std::map<std::string, json> before, after;
    for (const auto& [id, member] : plan["snapshot"]["members"].items()) before[member.value("exportUuid", "")] = member["plan"];
    for (const auto& [id, member] : reread["snapshot"]["members"].items()) after[member.value("exportUuid", "")] = member["plan"];
    EXPECT_EQ(after, before);
    // The first download used up the token, so the same path is now refused.
    EXPECT_EQ(server.call("GET", download).status, 409);

    const test::HttpReply planDeleted = server.call("DELETE", "/api/sets/" + planId);
    EXPECT_EQ(planDeleted.body, (json{{"status", "ok"}, {"message", "Set deleted"}})) << planDeleted.text;
    // Counts are never negative, so a sum of 0 proves that both the Set and its assets are gone.
    EXPECT_EQ(test::databaseQuery(database, "SELECT (SELECT count(*) FROM network_sets WHERE id = '" + planId +
                                                "') + (SELECT count(*) FROM network_set_assets WHERE set_id = '" +
                                                planId + "')"),
              "0");

    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    EXPECT_EQ(program.waitFor(int(korvtest::endsByDeadline(kOlaSetServerShutdownGrace).count())), 0)
        << test::readText(dir + "/server.out");
    // No review, comparison or download token reaches the log.
    const std::string logText = test::readText(log);
    // Checked after the server has exited, so that lines written during shutdown are covered too.
    for (const std::string& token : {comparison.value("comparisonToken", ""), previewToken, reviewToken, stageToken,
                                    downloadToken}) {
        // An empty string is found in any text, so a missing token would otherwise be reported as
        // a leaked one.
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(logText.find(token), std::string::npos) << "a token is in the log";
    }
}

} // namespace
